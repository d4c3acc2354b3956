# Turns the page into a C++ header: cmake -DINGRESSO=pagina.html -DUSCITA=pagina.h -P incorpora.cmake
file(READ ${INGRESSO} esadecimale HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," byte ${esadecimale})
file(WRITE ${USCITA} "// Generated from botteghino/pagina.html at build time.\n#pragma once\n#include <string_view>\n"
  "inline constexpr unsigned char PAGINA_BYTE[] = {${byte}};\n"
  "inline const std::string_view PAGINA(reinterpret_cast<const char *>(PAGINA_BYTE), sizeof PAGINA_BYTE);\n")
