#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Makes the seed images of the block map fuzz target: small ext2/ext4 and FAT12 file systems, bare,
# behind an MBR (primary and logical) and behind a GPT, each with a few files. Each is stored
# without its trailing zeros, which the fuzz target puts back. Run once; the results are committed
# in fuzz/corpus/blockmap.
set -euo pipefail
out=${1:-$(dirname "$0")/corpus/blockmap}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/tree/dir"
head -c 3000 /dev/urandom >"$work/tree/a"
head -c 9000 /dev/urandom >"$work/tree/dir/b"
export E2FSPROGS_FAKE_TIME=1700000000

# fs <image> <kind> <KiB>: a file system with the tree in the file image
fs() {
    local img=$1 kind=$2 kib=$3
    rm -f "$img"
    case $kind in
    fat12) mkfs.fat -F 12 -s 1 --invariant -C "$img" "$kib" >/dev/null && mcopy -s -i "$img" "$work/tree/a" "$work/tree/dir" ::/ ;;
    ext2) mkfs.ext2 -q -b 1024 -N 32 -d "$work/tree" "$img" "${kib}k" >/dev/null 2>&1 ;;
    ext4) mkfs.ext4 -q -b 1024 -N 32 -g 1024 -O ^has_journal -d "$work/tree" "$img" "${kib}k" >/dev/null 2>&1 ;;
    ext4-meta_bg) mkfs.ext4 -q -b 1024 -N 32 -g 1024 -O ^has_journal,meta_bg,^resize_inode -d "$work/tree" "$img" "${kib}k" >/dev/null 2>&1 ;;
    esac
}

# place <name> <fs image> <sfdisk script (@IMG@ stands for the image) or "bare"> <start sector>
place() {
    local name=$1 fsimg=$2 table=$3 start=$4 img=$work/$1.img
    if [ "$table" = bare ]; then
        cp "$fsimg" "$img"
    else
        truncate -s $(( start * 512 + $(stat -c %s "$fsimg") + 64 * 512 )) "$img"
        printf '%b' "${table//@IMG@/$img}" | sfdisk -q "$img"
        dd if="$fsimg" of="$img" bs=512 seek="$start" conv=notrunc status=none
    fi
    python3 - "$img" "$out/$name" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
end = (len(data.rstrip(b'\0')) + 511) // 512 * 512
open(sys.argv[2], 'wb').write(data[:end])
PY
}

fs "$work/fat12" fat12 160
fs "$work/ext2" ext2 200
fs "$work/ext4" ext4 200
fs "$work/meta" ext4-meta_bg 200
place fat12-bare "$work/fat12" bare 0
place ext2-bare "$work/ext2" bare 0
place ext4-meta_bg-bare "$work/meta" bare 0
place mbr-fat12 "$work/fat12" 'label: dos\nstart=8, type=1\n' 8
place mbr-ext4 "$work/ext4" 'label: dos\nstart=8, type=83\n' 8
place mbr-logical-fat12 "$work/fat12" 'label: dos\nstart=8, type=5\n@IMG@5 : start=16, type=1\n' 16
place gpt-ext2 "$work/ext2" 'label: gpt\nfirst-lba: 34\nstart=40, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\n' 40
