#!/bin/sh
# A first run: builds the programs, decodes the sample image and checks the
# result against the sample firmware. Installs cmake, g++ and make, and the
# CLI11 and nlohmann/json headers some programs need, first where they are
# missing. Everything it makes is under build/.
set -eu
cd "$(dirname "$0")/.."
sh cmake/install-missing.sh cmake=cmake g++=g++ make=make \
    /usr/include/CLI/CLI.hpp=libcli11-dev /usr/include/nlohmann/json.hpp=nlohmann-json3-dev

# The presets need CMake 3.25 or later.
version=$(cmake --version | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')
set -- $version
if [ "${1:-0}" -lt 3 ] || { [ "$1" -eq 3 ] && [ "${2:-0}" -lt 25 ]; }; then
    echo "cmake $1.$2 is too old: these builds need CMake 3.25 or later." >&2
    exit 1
fi

cmake --workflow --preset release
build/release/romdecode examples/firmware.rom build/release/firmware.bin
cmp build/release/firmware.bin examples/firmware.bin
build/release/rominfo examples/firmware.rom >/dev/null
echo
echo "examples/firmware.rom decodes to exactly examples/firmware.bin; the programs are in build/release/."
