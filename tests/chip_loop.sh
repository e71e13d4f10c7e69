#!/usr/bin/env bash
# From a whole-chip read to a verified image, with the tools people run
# beside ours: flashrom's dummy programmer reads an emulated 8 MiB chip
# holding other bytes, the image at 0x10000 and erased flash; two reads,
# each with other damage, leave a record that neither holds right;
# romrepair names it in a flashrom layout and a GNU ddrescue map; flashrom
# reads just that region again; romrepair with the three reads gives the
# image byte for byte, and ddrescuelog reads the map. The re-read runs the
# very command romrepair prints, its -p and -c filled in. Then an A/B chip,
# taken with --at, and an image followed by another partition, taken with
# --records.
#   chip_loop.sh DIR   the directory holding romencode, rominfo, romrepair
# Exit 77 (skipped) where flashrom or ddrescuelog is not installed.
set -euo pipefail
bin=$(cd "$1" && pwd)
flashrom=$(command -v flashrom || echo /usr/sbin/flashrom)
if [ ! -x "$flashrom" ] || ! command -v ddrescuelog >/dev/null; then
    echo "flashrom or ddrescuelog is not installed (Debian: flashrom, gddrescue): skipped"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
fail() {
    echo "chip loop: $*" >&2
    echo "the files are kept in $work" >&2
    trap - EXIT
    exit 1
}

chip_size=$((8 * 1024 * 1024))
offset=$((0x10000))
record=4098
head -c $((100 * 4096)) /dev/urandom > fw.bin
"$bin/romencode" fw.bin fw.rom 2>/dev/null
image_size=$(stat -c %s fw.rom)
{
    head -c "$offset" /dev/urandom
    cat fw.rom
    head -c $((chip_size - offset - image_size)) /dev/zero | tr '\0' '\377'
} > good.bin

# The chip offset of byte N of record K.
at() { echo $((offset + 256 + record * $1 + $2)); }
# XORs the byte at chip offset $1 of chip.bin with $2.
flip() {
    local old
    old=$(od -An -tu1 -j "$1" -N 1 chip.bin | tr -d ' ')
    printf "\\$(printf %03o $((old ^ $2)))" | dd of=chip.bin bs=1 seek="$1" conv=notrunc status=none
}
programmer=dummy:emulate=MX25L6436,image=chip.bin
chip=MX25L6436E/MX25L6445E/MX25L6465E/MX25L6473E/MX25L6473F
flashrom_read() {
    "$flashrom" -p "$programmer" -c "$chip" "$@" > flashrom.log 2>&1 ||
        fail "flashrom $* failed: $(tail -n 3 flashrom.log)"
}

# Two reads of a chip that reads wrong in other places each time: record 7
# is wrong in both, in two whole bytes each; records 20 and 40 in one each.
cp good.bin chip.bin
flip "$(at 7 100)" 255
flip "$(at 7 200)" 255
flip "$(at 20 5)" 1
flashrom_read -r read1.bin
cp good.bin chip.bin
flip "$(at 7 2000)" 255
flip "$(at 7 3000)" 255
flip "$(at 40 9)" 16
flashrom_read -r read2.bin

"$bin/rominfo" --scan read1.bin > scan.txt || fail "rominfo --scan: exit $?"
grep -q "^  at byte 65536 (0x00010000): 100 records" scan.txt || fail "rominfo --scan: $(cat scan.txt)"

set +e
"$bin/romrepair" --layout reread.layout --mapfile image.map --programmer "$programmer" --chip "$chip" \
    read1.bin read2.bin > report.txt 2>&1
status=$?
set -e
[ "$status" -eq 1 ] || fail "romrepair of two reads: exit $status, expected 1: $(cat report.txt)"
grep -q "^  record 7: unresolved, image offset 28942, firmware offset 28672, chip offset $(at 7 0), from dumps 1, 2$" report.txt ||
    fail "romrepair does not name record 7: $(cat report.txt)"
expected=$(printf '0x%08X:0x%08X record_7' "$(at 7 0)" "$(at 7 $((record - 1)))")
[ "$(cat reread.layout)" = "$expected" ] || fail "the layout: $(cat reread.layout), expected $expected"

# The map: ddrescuelog reads it, and its bad area is the record.
ddrescuelog -t image.map > map.txt 2>&1 || fail "ddrescuelog -t: $(cat map.txt)"
bad=$(awk '/bad-sector:/ { print $2 }' map.txt)
[ "$bad" = "$record" ] || fail "ddrescuelog counts $bad bad bytes, expected $record: $(cat map.txt)"

# Read just the named regions again from the chip, which reads right now,
# with the command as printed.
cp good.bin chip.bin
command=$(sed -n 's/^read them again: \(flashrom .*\), then add reread\.bin to the dumps$/\1/p' report.txt)
[ "$command" = "flashrom -p $programmer -c $chip -l reread.layout -i record_7 -r reread.bin" ] ||
    fail "romrepair prints the re-read command: $(grep 'read them again' report.txt)"
"$flashrom" ${command#flashrom } > flashrom.log 2>&1 || fail "$command failed: $(tail -n 3 flashrom.log)"
cmp -s <(head -c "$(at 7 0)" reread.bin | tr -d '\0') /dev/null ||
    fail "flashrom read more than the region"

"$bin/romrepair" -o repaired.rom read1.bin read2.bin reread.bin > final.txt 2>&1 || fail "romrepair with the re-read: exit $?: $(cat final.txt)"
cmp -s repaired.rom fw.rom || fail "the repaired image differs from the one written to the chip"

# Three re-reads beside the two reads: what they did not read never
# outvotes what the reads hold.
cp reread.bin reread2.bin
cp reread.bin reread3.bin
"$bin/romrepair" -o again.rom read1.bin read2.bin reread.bin reread2.bin reread3.bin > again.txt 2>&1 ||
    fail "romrepair with three re-reads: exit $?: $(cat again.txt)"
cmp -s again.rom fw.rom || fail "with three re-reads, the repaired image differs"

# An A/B chip: two copies back to back at 0x10000, the second of newer
# firmware. Each ends where the next begins; --at takes copy B.
head -c $((20 * 4096)) /dev/urandom > fwb.bin
"$bin/romencode" fwb.bin fwb.rom 2>/dev/null
b_size=$(stat -c %s fwb.rom)
b_at=$((offset + image_size))
{
    head -c "$offset" /dev/urandom
    cat fw.rom fwb.rom
    head -c $((chip_size - b_at - b_size)) /dev/zero | tr '\0' '\377'
} > chip.bin
flashrom_read -r ab1.bin
flashrom_read -r ab2.bin
"$bin/rominfo" --scan ab1.bin > abscan.txt || fail "rominfo --scan of an A/B chip: exit $?"
grep -q "^  at byte $b_at ($(printf 0x%08X "$b_at")): 20 records" abscan.txt || fail "rominfo --scan of an A/B chip: $(cat abscan.txt)"
"$bin/romrepair" -o a.rom ab1.bin ab2.bin > a.txt 2>&1 || fail "romrepair of an A/B chip: exit $?: $(cat a.txt)"
cmp -s a.rom fw.rom || fail "copy A differs from the one written"
"$bin/romrepair" --at "$(printf 0x%X "$b_at")" -o b.rom ab1.bin ab2.bin > b.txt 2>&1 || fail "romrepair --at copy B: exit $?: $(cat b.txt)"
cmp -s b.rom fwb.rom || fail "copy B differs from the one written"

# The image, then another partition (64 KiB of other bytes), then erased
# flash: the report says where the image probably ends; --records takes
# that end, and bounds the plan to the image.
{
    head -c "$offset" /dev/urandom
    cat fwb.rom
    head -c 65536 /dev/urandom
    head -c $((chip_size - offset - b_size - 65536)) /dev/zero | tr '\0' '\377'
} > chip.bin
flashrom_read -r part1.bin
flashrom_read -r part2.bin
set +e
"$bin/rominfo" part1.bin > partinfo.txt
status=$?
"$bin/romrepair" part1.bin part2.bin > part.txt 2>&1
repair_status=$?
set -e
[ "$status" -eq 1 ] || fail "rominfo of an image before another partition: exit $status: $(cat partinfo.txt)"
grep -q -- "--records 20 takes that end" partinfo.txt || fail "rominfo names no end: $(cat partinfo.txt)"
[ "$repair_status" -eq 1 ] || fail "romrepair of an image before another partition: exit $repair_status: $(cat part.txt)"
grep -q -- "--records 20 takes that end" part.txt || fail "romrepair names no end: $(cat part.txt)"
"$bin/romrepair" --at "$offset" --records 20 -o part.rom part1.bin part2.bin > part.txt 2>&1 ||
    fail "romrepair --records 20: exit $?: $(cat part.txt)"
cmp -s part.rom fwb.rom || fail "with --records, the image differs from the one written"
# One record of the first read damaged: the plan names it alone.
cp part1.bin chip.bin
flip "$(at 5 100)" 255
cp chip.bin part1.bin
set +e
"$bin/rominfo" --records 20 --layout part.layout part1.bin > partinfo.txt
status=$?
set -e
[ "$status" -eq 1 ] || fail "rominfo --records 20 of a damaged read: exit $status: $(cat partinfo.txt)"
expected=$(printf '0x%08X:0x%08X record_5' "$(at 5 0)" "$(at 5 $((record - 1)))")
[ "$(cat part.layout)" = "$expected" ] || fail "the layout with --records: $(cat part.layout), expected $expected"
echo "chip loop: the image at 0x10000 of an 8 MiB chip, repaired after reading one record again; copy B of an A/B chip; an image before another partition"
