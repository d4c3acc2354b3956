# Turns the page's files into one C++ header of byte arrays:
#   cmake "-DINGRESSI=pagina.html;pagina.js" "-DNOMI=PAGINA;SCRIPT" -DUSCITA=statici.h -P incorpora.cmake
set(testo "// Generated from the box office's page files at build time.\n#pragma once\n#include <string_view>\n")
foreach(ingresso nome IN ZIP_LISTS INGRESSI NOMI)
  file(READ ${ingresso} esadecimale HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," byte "${esadecimale}")
  string(APPEND testo "inline constexpr unsigned char ${nome}_BYTE[] = {${byte}};\n"
    "inline const std::string_view ${nome}(reinterpret_cast<const char *>(${nome}_BYTE), sizeof ${nome}_BYTE);\n")
endforeach()
file(WRITE ${USCITA} "${testo}")
