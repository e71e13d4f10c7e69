#!/usr/bin/env bash
# Builds the Release programs, makes a 256 MiB firmware file and its image,
# and times each program beside cat reading the same page-cached file, as a
# user runs them: standard error into a pipe (a log, `2>&1 | tee`), the
# output to /dev/null. The runs of a program and of cat alternate, and the
# table gives the median of each and their ratio, with the spread of the
# ratios of paired runs; then the peak resident memory for a 1 MiB and a
# 256 MiB input. romrepair is timed on three 64 MiB dumps, each damaged in
# other records, beside cat reading the three, and with -o beside reading
# them, writing the image and syncing it. Then whole-chip reads: rominfo
# and rominfo --scan on a 64 MiB one, romrepair on three, and the peak
# memory for 8 and 64 MiB chips.
#   RUNS=N    runs of each command (default 21)
#   BIN=DIR   time the programs in DIR instead of building build/release
#   ONLY=chip time the whole-chip rows alone; ONLY=repair the romrepair rows
#             and the chip rows
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${BIN:-}" ]; then
    cmake --workflow --preset release >/dev/null
    BIN=build/release
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-21}

head -c $((256 * 1024 * 1024)) /dev/urandom > "$work/big.bin"
head -c $((1024 * 1024)) /dev/urandom > "$work/small.bin"
"$BIN/romencode" "$work/big.bin" "$work/big.rom" 2>/dev/null
"$BIN/romencode" "$work/small.bin" "$work/small.rom" 2>/dev/null

# Wall time of one run in seconds, standard error read by another process.
seconds() {
    local start=$EPOCHREALTIME
    { "$@" 2>&1 >/dev/null; } | cat >/dev/null
    awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.6f\n", b - a }'
}
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# compare NAME FILES PROGRAM ARGS...: `runs` runs of the program interleaved
# with `runs` of cat on FILES (one or more paths, blank-separated); prints
# one row of the table.
compare() {
    local name=$1
    local -a files
    read -r -a files <<< "$2"
    shift 2
    local prog=$work/prog.$RANDOM cat=$work/cat.$RANDOM ratios=$work/ratio.$RANDOM
    local -a base=(cat "${files[@]}")
    [ -n "${baseline:-}" ] && base=("$baseline")
    "$@" >/dev/null 2>&1 || true; cat "${files[@]}" >/dev/null  # warm the cache
    for _ in $(seq "$runs"); do
        local p c
        p=$(seconds "$@")
        c=$(seconds "${base[@]}")
        echo "$p" >> "$prog"
        echo "$c" >> "$cat"
        awk -v p="$p" -v c="$c" 'BEGIN { print p / c }' >> "$ratios"
    done
    local mp mc
    mp=$(median < "$prog")
    mc=$(median < "$cat")
    printf '| %-28s | %8.4f | %8.4f | %5.2f | %5.2f-%4.2f |\n' "$name" "$mp" "$mc" \
        "$(awk -v p="$mp" -v c="$mc" 'BEGIN { print p / c }')" \
        "$(sort -g "$ratios" | head -n 1)" "$(sort -g "$ratios" | tail -n 1)"
}

peak_kib() { /usr/bin/time -f %M -o "$work/peak" "$@" >/dev/null 2>&1 || true; cat "$work/peak"; }

echo "256 MiB (romrepair: three 64 MiB dumps), page-cached, median of $runs runs each, interleaved with cat's"
echo "reading the same files; standard error into a pipe"
echo
echo "| command                      |  seconds |      cat | ratio | paired ratios |"
echo "|---|---|---|---|---|"
if [ "${ONLY:-}" != chip ]; then
if [ "${ONLY:-}" != repair ]; then
compare "romdecode big.rom /dev/null" "$work/big.rom" "$BIN/romdecode" "$work/big.rom" /dev/null
compare "romencode big.bin /dev/null" "$work/big.bin" "$BIN/romencode" "$work/big.bin" /dev/null
if [ -x "$BIN/rominfo" ]; then
    compare "rominfo big.rom" "$work/big.rom" "$BIN/rominfo" "$work/big.rom"
fi
fi
if [ -x "$BIN/romrepair" ]; then
    # Three dumps of a 64 MiB image, each with a byte changed in other records.
    head -c $((64 * 1024 * 1024)) "$work/big.bin" > "$work/mid.bin"
    "$BIN/romencode" "$work/mid.bin" "$work/mid.rom" 2>/dev/null
    dumps=()
    for n in 1 2 3; do
        cp "$work/mid.rom" "$work/dump$n.rom"
        for record in $((n * 100)) $((n * 1000 + 7)) $((n * 5000 + 11)); do
            printf '\125' | dd of="$work/dump$n.rom" bs=1 seek=$((256 + 4098 * record + 100 * n)) conv=notrunc status=none
        done
        dumps+=("$work/dump$n.rom")
    done
    compare "romrepair 3 dumps (report)" "${dumps[*]}" "$BIN/romrepair" "${dumps[@]}"
    compare "romrepair 3 dumps -o out" "${dumps[*]}" "$BIN/romrepair" --force -o "$work/repaired.rom" "${dumps[@]}"
    cmp -s "$work/repaired.rom" "$work/mid.rom" || { echo "romrepair did not give the image back" >&2; exit 1; }
    # Three noisy reads: each bit flipped with probability 1e-5 (about
    # 5,400 flips in each), so that most records differ somewhere.
    noisy=()
    for n in 1 2 3; do
        python3 - "$work/mid.rom" "$work/noisy$n.rom" "$n" <<'PY'
import random, sys
data = bytearray(open(sys.argv[1], 'rb').read())
rng = random.Random(int(sys.argv[3]))
bits = len(data) * 8
at = int(rng.expovariate(1e-5))
while at < bits:
    data[at // 8] ^= 1 << (at % 8)
    at += 1 + int(rng.expovariate(1e-5))
open(sys.argv[2], 'wb').write(data)
PY
        noisy+=("$work/noisy$n.rom")
    done
    compare "romrepair 3 noisy dumps 1e-5" "${noisy[*]}" "$BIN/romrepair" "${noisy[@]}"
    # Beside what -o cannot do without: read the three dumps, write the
    # image and sync it to disk.
    printf '#!/bin/sh\ncat "$@" >/dev/null && cat "$1" > "%s" && sync "%s"\n' "$work/copy.rom" "$work/copy.rom" > "$work/read-write-sync"
    chmod +x "$work/read-write-sync"
    printf '#!/bin/sh\nexec "%s" %s\n' "$work/read-write-sync" "${dumps[*]}" > "$work/baseline"
    chmod +x "$work/baseline"
    baseline="$work/baseline" compare "romrepair -o, beside read+write+sync" "${dumps[*]}" \
        "$BIN/romrepair" --force -o "$work/repaired.rom" "${dumps[@]}"
fi
fi
# Whole-chip reads: 1 MiB of other bytes, a 40 MiB image, erased flash to
# 64 MiB; and an 8 MiB chip, 64 KiB of other bytes, a 4 MiB image, erased
# flash. Three reads of the 64 MiB chip, each damaged in other records.
chip() {  # chip SIZE BEFORE IMAGE > FILE
    head -c "$2" /dev/urandom
    cat "$3"
    head -c $(($1 - $2 - $(stat -c %s "$3"))) /dev/zero | tr '\0' '\377'
}
head -c $((40 * 1024 * 1024)) "$work/big.bin" > "$work/chipfw.bin"
"$BIN/romencode" "$work/chipfw.bin" "$work/chipfw.rom" 2>/dev/null
head -c $((4 * 1024 * 1024)) "$work/big.bin" > "$work/chipfw8.bin"
"$BIN/romencode" "$work/chipfw8.bin" "$work/chipfw8.rom" 2>/dev/null
chip $((64 * 1024 * 1024)) $((1024 * 1024)) "$work/chipfw.rom" > "$work/chip64.bin"
chip $((8 * 1024 * 1024)) 65536 "$work/chipfw8.rom" > "$work/chip8.bin"
chips=()
chips8=()
for n in 1 2 3; do
    cp "$work/chip64.bin" "$work/chip64-$n.bin"
    cp "$work/chip8.bin" "$work/chip8-$n.bin"
    for record in $((n * 100)) $((n * 1000 + 7)) $((n * 2000 + 11)); do
        printf '\125' | dd of="$work/chip64-$n.bin" bs=1 seek=$((1024 * 1024 + 256 + 4098 * record + 100 * n)) conv=notrunc status=none
    done
    chips+=("$work/chip64-$n.bin")
    chips8+=("$work/chip8-$n.bin")
done
if [ -x "$BIN/rominfo" ]; then
    compare "rominfo chip64.bin" "$work/chip64.bin" "$BIN/rominfo" "$work/chip64.bin"
    compare "rominfo --scan chip64.bin" "$work/chip64.bin" "$BIN/rominfo" --scan "$work/chip64.bin"
fi
if [ -x "$BIN/romrepair" ]; then
    compare "romrepair 3 chip reads (report)" "${chips[*]}" "$BIN/romrepair" "${chips[@]}"
fi
echo
if [ -x /usr/bin/time ]; then
    printf '%-28s %10s %10s\n' "peak resident memory (KiB)" "8 MiB" "64 MiB"
    [ -x "$BIN/rominfo" ] && printf '%-28s %10s %10s\n' "rominfo, chip read" "$(peak_kib "$BIN/rominfo" "$work/chip8.bin")" \
        "$(peak_kib "$BIN/rominfo" "$work/chip64.bin")"
    [ -x "$BIN/romrepair" ] && printf '%-28s %10s %10s\n' "romrepair, 3 chip reads" "$(peak_kib "$BIN/romrepair" "${chips8[@]}")" \
        "$(peak_kib "$BIN/romrepair" "${chips[@]}")"
fi
[ "${ONLY:-}" = chip ] && exit 0
echo
if [ -x /usr/bin/time ]; then
    printf '%-28s %10s %10s\n' "peak resident memory (KiB)" "1 MiB" "256 MiB"
    printf '%-28s %10s %10s\n' "romdecode" "$(peak_kib "$BIN/romdecode" "$work/small.rom" /dev/null)" \
        "$(peak_kib "$BIN/romdecode" "$work/big.rom" /dev/null)"
    printf '%-28s %10s %10s\n' "romencode" "$(peak_kib "$BIN/romencode" "$work/small.bin" /dev/null)" \
        "$(peak_kib "$BIN/romencode" "$work/big.bin" /dev/null)"
    if [ -x "$BIN/romrepair" ]; then
        # Three copies: a file named thrice is read once.
        cp "$work/small.rom" "$work/small2.rom"
        cp "$work/small.rom" "$work/small3.rom"
        printf '%-28s %10s %10s\n' "romrepair, 3 dumps" \
            "$(peak_kib "$BIN/romrepair" "$work/small.rom" "$work/small2.rom" "$work/small3.rom")" \
            "$(peak_kib "$BIN/romrepair" "${dumps[@]}") (64 MiB each)"
    fi
fi
