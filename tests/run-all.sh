#!/bin/sh
# Every test, after installing what they need where it is missing: the unit,
# program, fault-injection, install and package tests under the sanitizers,
# and the loop from chip reads to an image with flashrom and ddrescuelog;
# each fuzz target for a bounded time; romrepair's tests under
# ThreadSanitizer, since it reads on two threads; then the Windows build's
# tests under Wine, in a Wine prefix of the build's own.
set -e
cd "$(dirname "$0")/.."
sh cmake/install-missing.sh cmake=cmake g++=g++ make=make gzip=gzip \
    /usr/include/gtest/gtest.h=libgtest-dev \
    /usr/include/CLI/CLI.hpp=libcli11-dev /usr/include/nlohmann/json.hpp=nlohmann-json3-dev \
    groff=groff-base mandoc=mandoc dpkg-shlibdeps=dpkg-dev lintian=lintian \
    clang++=clang '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a=libclang-rt-14-dev' \
    x86_64-w64-mingw32-g++-posix=g++-mingw-w64-x86-64-posix /usr/lib/wine/wine64=wine64 zip=zip \
    /usr/sbin/flashrom=flashrom ddrescuelog=gddrescue
cmake --workflow --preset dev
cmake --workflow --preset fuzz
cmake --workflow --preset threads
WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all cmake --workflow --preset windows
