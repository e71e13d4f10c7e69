#!/usr/bin/env bash
# Builds the Release programs, makes a 256 MiB firmware file and its image,
# and prints each program's wall time beside cat's reading the same file
# (best of several runs, file in the page cache), with the peak resident
# memory for a 1 MiB and a 256 MiB input.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset release >/dev/null
bin=build/release
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-7}

head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
head -c $((1024 * 1024)) /dev/urandom > "$work/small.bin"
"$bin/romencode" "$work/big.bin" "$work/big.rom" 2>/dev/null
"$bin/romencode" "$work/small.bin" "$work/small.rom" 2>/dev/null

best() {  # best wall time in seconds of `runs` runs of the command
    local best=999 t
    for _ in $(seq "$runs"); do
        t=$( { TIMEFORMAT=%R; time "$@" >/dev/null 2>/dev/null; } 2>&1 )
        best=$(echo "$t $best" | awk '{print ($1 < $2) ? $1 : $2}')
    done
    echo "$best"
}
peak_kib() { /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1; cat "$work/peak"; }

cat_rom=$(best cat "$work/big.rom")
cat_bin=$(best cat "$work/big.bin")
dec=$(best "$bin/romdecode" "$work/big.rom" /dev/null)
enc=$(best "$bin/romencode" "$work/big.bin" /dev/null)

printf '%-40s %8s %8s %7s\n' "256 MiB, page-cached, best of $runs" "seconds" "cat" "ratio"
printf '%-40s %8s %8s %7.2f\n' "romdecode big.rom /dev/null" "$dec" "$cat_rom" "$(echo "$dec $cat_rom" | awk '{print $1 / $2}')"
printf '%-40s %8s %8s %7.2f\n' "romencode big.bin /dev/null" "$enc" "$cat_bin" "$(echo "$enc $cat_bin" | awk '{print $1 / $2}')"
echo
printf '%-40s %10s %10s\n' "peak resident memory (KiB)" "1 MiB" "256 MiB"
printf '%-40s %10s %10s\n' "romdecode" "$(peak_kib "$bin/romdecode" "$work/small.rom" /dev/null)" \
    "$(peak_kib "$bin/romdecode" "$work/big.rom" /dev/null)"
printf '%-40s %10s %10s\n' "romencode" "$(peak_kib "$bin/romencode" "$work/small.bin" /dev/null)" \
    "$(peak_kib "$bin/romencode" "$work/big.bin" /dev/null)"
