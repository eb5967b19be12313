#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Writing and verifying an image on a loop device: `tobra-installer --write-helper … --verify`
# against `dd bs=4M conv=fsync` followed by a cache-bypassing read-back (`dd iflag=direct`)
# piped into `openssl dgst -sha256`, in the same run. Prints the median of interleaved rounds of
# each and their ratio (target: at most 1.00); the helper's peak memory for the normal and a large
# image (target: the same for both, under 32 MB); the helper's read-back against `dd iflag=direct
# bs=4M` of the same card in the same round, on the loop device and on a loop device over the FUSE
# disk of the tests (target: at most 1.05); and, on a slow card (the FUSE disk holding writes to
# about 20 MB/s), how long the helper stays silent between its last "write" line and its first
# "verify" line. The check for fake cards that runs before the write is timed on its own
# (bench_capacity), on the plain loop device and on the slow card (target: at most about 2 s).
# The helper's read-back is timed from its first "verify" line to its last, one chunk's share added.
#
#   TOBRA_BENCH_BUILD       release build folder (default: build/release)
#   TOBRA_BENCH_SIZE_MIB    image size for the comparison and the slow card (default: 1024)
#   TOBRA_BENCH_LARGE_MIB   image size for the second memory figure (default: 4096; 0 skips it)
#   TOBRA_BENCH_ROUNDS      rounds per program (default: 5)
#   TOBRA_BENCH_SLOW_RATE   bytes per second of the slow card (default: 20000000; 0 skips it)
#   TMPDIR                  where the files go (needs twice the large size free)
# Needs root (loop devices), /usr/bin/time, openssl and, for the slow card, python3-fusepy.
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOBRA_BENCH_BUILD:-$root/build/release}
size_mib=${TOBRA_BENCH_SIZE_MIB:-1024}
large_mib=${TOBRA_BENCH_LARGE_MIB:-4096}
rounds=${TOBRA_BENCH_ROUNDS:-5}
slow_rate=${TOBRA_BENCH_SLOW_RATE:-20000000}
for tool in dd openssl losetup /usr/bin/time /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool (scripts/install-deps.sh bench)" >&2; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "needs root for loop devices" >&2; exit 1; }

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOBRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tobra-installer bench_capacity >/dev/null
installer=$build/app/tobra-installer
capacity_check=$build/bench/bench_capacity

work=$(mktemp -d "${TMPDIR:-/tmp}/tobra-bench.XXXXXX")
loops=()
fuse_pid=
cleanup() {
    for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
    if [ -n "$fuse_pid" ]; then
        umount "$work/fuse" 2>/dev/null || umount -l "$work/fuse" 2>/dev/null || true
        wait "$fuse_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# Attaches a file to a free loop device; other users may take the same free device meanwhile.
attach() {
    local loop
    for _ in $(seq 50); do
        if loop=$(losetup -f --show "$1" 2>/dev/null); then
            loops+=("$loop")
            echo "$loop"
            return
        fi
        sleep 0.2
    done
    echo "no free loop device" >&2
    exit 1
}

detach() {
    losetup -d "$1"
    local kept=()
    for loop in "${loops[@]}"; do [ "$loop" = "$1" ] || kept+=("$loop"); done
    loops=("${kept[@]+"${kept[@]}"}")
}

make_image() { head -c "$2M" /dev/urandom >"$1"; }

# Runs the helper with the loop device shown removable; peak memory in KiB goes to the file $3.
run_helper() {
    PATH="$root/tests/support/removable-lsblk:$PATH" TOBRA_REMOVABLE_DEVICES="$2" \
        /usr/bin/time -f %M -o "$3" "$installer" --write-helper "$1" "$2" --verify </dev/null
}

now() { date +%s.%N; }
calc() { awk "BEGIN { print $1 }"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
range() { printf '%s\n' "$@" | sort -g | awk 'NR == 1 { low = $1 } { high = $1 } END { printf "%.2f-%.2f", low, high }'; }

# Writes the image $1 to the card $2 with the helper, each line it prints stamped with the time it
# came, into the file $3.
run_stamped() {
    run_helper "$1" "$2" "$work/rss" | while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done >"$3"
    grep -q ' DONE$' "$3" || { echo "helper failed: $(tail -n 1 "$3")" >&2; exit 1; }
}

# The read-back's seconds in the stamped lines $1: from the first verify line (one chunk read) to
# the last, scaled to every chunk.
readback_time() {
    awk '/ PROGRESS verify / { if (!n++) first = $1; last = $1 } END { print (last - first) * n / (n - 1) }' "$1"
}

# Rounds of the helper's write and read-back of the image $1 ($2 MiB) on the card $3, each followed
# by `dd iflag=direct bs=4M` reading the same bytes of the card; prints the times, named $4.
compare_readback() {
    local helper=() direct=() start
    for round in $(seq "$rounds"); do
        sync
        run_stamped "$1" "$3" "$work/lines"
        helper+=("$(readback_time "$work/lines")")
        start=$(now)
        dd if="$3" of=/dev/null bs=4M count=$(($2 / 4)) iflag=direct status=none
        direct+=("$(calc "$(now) - $start")")
        printf 'round %d: read-back on %s: helper %.2f s, dd iflag=direct bs=4M %.2f s (%.3f)\n' "$round" "$4" \
            "${helper[-1]}" "${direct[-1]}" "$(calc "${helper[-1]} / ${direct[-1]}")"
    done
    local median_helper median_direct
    median_helper=$(median "${helper[@]}") median_direct=$(median "${direct[@]}")
    printf 'read-back on %s, %d MiB: helper %.2f s (%s), dd iflag=direct bs=4M %.2f s (%s), ratio %.3f (target <= 1.05)\n' \
        "$4" "$2" "$median_helper" "$(range "${helper[@]}")" "$median_direct" "$(range "${direct[@]}")" \
        "$(calc "$median_helper / $median_direct")"
}

echo "write and verify $size_mib MiB onto a loop device, $rounds rounds each"
make_image "$work/image" "$size_mib"
truncate -s "${size_mib}M" "$work/card"
card=$(attach "$work/card")
cat "$work/image" >/dev/null
dd_times=()
helper_times=()
for round in $(seq "$rounds"); do
    sync
    start=$(now)
    dd if="$work/image" of="$card" bs=4M conv=fsync status=none
    dd if="$card" bs=4M count=$((size_mib / 4)) iflag=direct status=none | openssl dgst -sha256 >/dev/null
    dd_time=$(calc "$(now) - $start")
    sync
    start=$(now)
    last=$(run_helper "$work/image" "$card" "$work/rss" | tail -n 1)
    helper_time=$(calc "$(now) - $start")
    [ "$last" = DONE ] || { echo "helper failed: $last" >&2; exit 1; }
    printf 'round %d: dd + dd|openssl %.2f s, helper %.2f s\n' "$round" "$dd_time" "$helper_time"
    dd_times+=("$dd_time")
    helper_times+=("$helper_time")
done
rss_normal=$(cat "$work/rss")
median_dd=$(median "${dd_times[@]}")
median_helper=$(median "${helper_times[@]}")
printf 'median: dd + dd|openssl %.2f s, helper %.2f s, ratio helper / dd %.3f (target <= 1.00)\n' \
    "$median_dd" "$median_helper" "$(calc "$median_helper / $median_dd")"
printf 'check for fake cards on the loop device: %.3f s\n' "$("$capacity_check" "$card")"
compare_readback "$work/image" "$size_mib" "$card" "the loop device"
detach "$card"
rm -f "$work/card"

if [ "$large_mib" -gt 0 ]; then
    make_image "$work/large" "$large_mib"
    truncate -s "${large_mib}M" "$work/card"
    card=$(attach "$work/card")
    last=$(run_helper "$work/large" "$card" "$work/rss" | tail -n 1)
    [ "$last" = DONE ] || { echo "helper failed: $last" >&2; exit 1; }
    detach "$card"
    rm -f "$work/card" "$work/large"
    printf 'helper peak memory: %d KiB for %d MiB, %d KiB for %d MiB (target: equal, < 32 MB)\n' \
        "$rss_normal" "$size_mib" "$(cat "$work/rss")" "$large_mib"
else
    printf 'helper peak memory: %d KiB for %d MiB\n' "$rss_normal" "$size_mib"
fi

# A loop device over the FUSE disk of the tests, big enough for the image, writes held to $1 bytes
# per second (0: not held); sets card.
start_fuse_card() {
    mkdir -p "$work/fuse"
    truncate -s "$((size_mib + 1))M" "$work/fuse.data"
    /usr/bin/python3 "$root/tests/support/faultydisk.py" "$work/fuse" --backing "$work/fuse.data" \
        --write-rate "$1" &
    fuse_pid=$!
    for _ in $(seq 100); do [ -e "$work/fuse/disk.img" ] && break; sleep 0.1; done
    card=$(attach "$work/fuse/disk.img")
}

stop_fuse_card() {
    detach "$card"
    umount "$work/fuse" 2>/dev/null || umount -l "$work/fuse"
    wait "$fuse_pid" 2>/dev/null || true
    fuse_pid=
    rm -f "$work/fuse.data"
}

start_fuse_card 0
compare_readback "$work/image" "$size_mib" "$card" "the FUSE disk"
stop_fuse_card

if [ "$slow_rate" -gt 0 ]; then
    start_fuse_card "$slow_rate"
    printf 'check for fake cards on the slow card: %.3f s (target: about 2 s at most)\n' \
        "$("$capacity_check" "$card" 3)"
    start=$EPOCHREALTIME
    run_stamped "$work/image" "$card" "$work/lines"
    stop_fuse_card
    last_write=$(grep ' PROGRESS write ' "$work/lines" | tail -n 1 | cut -d' ' -f1)
    first_verify=$(grep ' PROGRESS verify ' "$work/lines" | head -n 1 | cut -d' ' -f1)
    done_at=$(tail -n 1 "$work/lines" | cut -d' ' -f1)
    printf 'slow card (%d B/s), %d MiB: last write line after %.1f s, then %.1f s silent until the first verify line, DONE after %.1f s\n' \
        "$slow_rate" "$size_mib" "$(calc "$last_write - $start")" "$(calc "$first_verify - $last_write")" \
        "$(calc "$done_at - $start")"
fi
