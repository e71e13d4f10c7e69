#!/bin/sh
# Every test: the unit, program, fault-injection and install tests under the
# sanitizers; each fuzz target for a bounded time; then the Windows build's
# tests under Wine, in a Wine prefix of the build's own.
set -e
cd "$(dirname "$0")/.."
cmake --workflow --preset dev
cmake --workflow --preset fuzz
WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all cmake --workflow --preset windows
