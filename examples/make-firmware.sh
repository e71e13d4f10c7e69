#!/bin/sh
# Writes the sample firmware: three 4096-byte blocks of numbered text lines.
# The sample image beside it is `romencode firmware.bin firmware.rom`.
i=0
while [ $i -lt 384 ]; do
    printf 'VARNIX SAMPLE FIRMWARE %08X\n' $((i * 32))
    i=$((i + 1))
done
