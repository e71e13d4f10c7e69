#!/bin/sh
# Every test: the unit, program, fault-injection and install tests under the
# sanitizers, then each fuzz target for a bounded time.
set -e
cd "$(dirname "$0")/.."
cmake --workflow --preset dev
cmake --workflow --preset fuzz
