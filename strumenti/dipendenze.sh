#!/usr/bin/env bash
# The Debian packages that the stages of make test need. Run as root, installs those missing (and
# only those); run as anyone else, names them in the one apt-get line to run and fails at once, so
# that make test does not stop halfway through. Nothing missing: silent, status 0.
set -uo pipefail

mancanti=()
manca() { mancanti+=("$1"); }
comando() { command -v "$1" >/dev/null 2>&1; }

comando g++ || manca g++
comando cmake || manca cmake
comando make || manca make
comando pkg-config || manca pkg-config
[ -f /usr/include/gtest/gtest.h ] || manca libgtest-dev
[ -f /usr/include/benchmark/benchmark.h ] || manca libbenchmark-dev
[ -f /usr/include/nlohmann/json.hpp ] || manca nlohmann-json3-dev
[ -f /usr/include/sodium.h ] || manca libsodium-dev
[ -f /usr/include/qrencode.h ] || manca libqrencode-dev
# The fuzz targets: clang and its libFuzzer runtime.
comando clang++ || manca clang
compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' >/dev/null || manca libclang-rt-dev
# The model, the browser tests and the box office behind a proxy.
comando spin || manca spin
comando chromium || manca chromium
comando node || manca nodejs
comando npm || manca npm
comando nginx || [ -x /usr/sbin/nginx ] || manca nginx-light

[ ${#mancanti[@]} -eq 0 ] && exit 0
riga="apt-get install -y --no-install-recommends ${mancanti[*]}"
if [ "$EUID" -ne 0 ]; then
    echo "dipendenze: mancano i pacchetti Debian ${mancanti[*]}; per installarli, da root:" >&2
    echo "$riga" >&2
    exit 1
fi
echo "dipendenze: installo ${mancanti[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q && $riga -q
