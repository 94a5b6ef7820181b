#!/usr/bin/env bash
# Runs one fuzz target for a bounded time, seeded with the saved inputs of
# fuzz/corpus/NAME and, for the targets that read dumps, with the start of
# each real dump of $KELVRA_TEST_DATA_DIR (default: the project's tests/data).
#   fuzz/run.sh BUILD_DIR NAME SECONDS
# A crash, leak or hang leaves its input in fuzz/corpus/NAME/ (to be
# committed, so that the replay test keeps it) and the exit status is
# non-zero. New inputs the run finds are discarded.
set -euo pipefail
build=$1 name=$2 secs=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/seeds" "$here/corpus/$name"
shared=${KELVRA_TEST_DATA_DIR:-$here/../tests/data}

# The first $seed_bytes of each real dump, behind the mode bytes given
# (none for a target that takes plain records).
seed_bytes=65536
seed_dumps() {
    local n=0
    [ -d "$shared" ] || return 0
    for f in "$shared"/*; do
        case $f in *.md) continue ;; esac
        local data="$work/plain"
        case $f in
        *.gz) zcat "$f" >"$data" 2>/dev/null || true ;;
        *.bz2) bzcat "$f" >"$data" 2>/dev/null || true ;;
        *.xz) xzcat "$f" >"$data" 2>/dev/null || true ;;
        *) cp "$f" "$data" ;;
        esac
        for mode in "$@"; do
            { printf "$mode"; head -c "$seed_bytes" "$data"; } >"$work/seeds/$n"
            n=$((n + 1))
        done
        [ $# -gt 0 ] || { head -c "$seed_bytes" "$data" >"$work/seeds/$n"; n=$((n + 1)); }
    done
}
# The start of each real compressed dump, behind the codec byte of the
# decompress target.
seed_compressed() {
    local n=0 codec
    [ -d "$shared" ] || return 0
    for f in "$shared"/*; do
        case $f in
        *.gz) codec='\xa0' ;;
        *.bz2) codec='\xa3' ;;
        *.xz) codec='\xa4' ;;
        *) continue ;;
        esac
        { printf "$codec\x40"; head -c 65536 "$f"; } >"$work/seeds/$n"
        n=$((n + 1))
    done
}
max_len=131072
case $name in
decompress) seed_compressed ;;
# Each input is decoded twice (by the two block decoders, or the second
# time on threads): short inputs keep it at many inputs a second.
bzip2par | bzip2block) max_len=40000 ;;
mrt_stream) seed_dumps '\x00' '\x01' '\x02' '\x03' '\x36' '\x7a' ;;
pipeline)
    # Each input is read six times, three of them by threads started anew.
    seed_bytes=8192 max_len=32768
    seed_dumps '\x00' '\x15' '\x2a' '\x3f' '\x4d' '\x9a' '\xe6'
    ;;
mrt_record | filter_output | output_formats)
    # These print every record, several times over: a few records per
    # input keep them at thousands of inputs a second.
    seed_bytes=4096 max_len=16384
    seed_dumps
    ;;
esac

status=0
"$build/fuzz/${name}_fuzz" -max_total_time="$secs" -close_fd_mask=3 -max_len="$max_len" -timeout=10 \
    -artifact_prefix="$here/corpus/$name/" -print_final_stats=1 \
    "$work/seeds" "$here/corpus/$name" >"$work/log" 2>&1 || status=$?
grep -E '^(stat::|#[0-9]+ +DONE)' "$work/log" | tail -n 5 || true
# The rate tells a target that has grown slow from one that finds nothing.
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log")
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/log")
[ -z "$runs" ] || echo "$name: $runs runs in ${secs}s, $rate runs/s"
[ $status -eq 0 ] || tail -n 60 "$work/log"
exit $status
