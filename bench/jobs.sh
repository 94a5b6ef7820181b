#!/usr/bin/env bash
# The threaded runs (-j N) side by side with the one-thread run in one run,
# each figure a ratio between two rows of this run: the plain RIB filtered
# with a selective -aspath and printed whole, -j 1 against an earlier build,
# peak memory at -j 8 on ten copies of the RIB (and on one, to show it
# flat), and the scaling of the bzip2 RIB, the gzip updates and the plain
# RIB over 1, 2, 4 and 8 threads with the bare decompressors and Debian's
# bgpdump -m beside them. Builds nothing.
#
#     bench/jobs.sh BUILD_DIR [BASELINE_MRTSIFT] [REPEATS]
#
# BASELINE_MRTSIFT is mrtsift built from before the threads (the -j 1 row
# is skipped without it). Every time is the median wall time of REPEATS runs
# (default 5), output to /dev/null. The targets are for 8 free cores: on a
# machine with fewer (J), the threaded rows use J threads; sections 1 and 5
# run pinned to the first J cores. Section 4 runs the default thread count
# against -j 1 on every dump of the shared folder, section 5 -j J against
# -j J/2, filtered and printed whole, with four busy loops on the same
# cores.
set -euo pipefail

build=${1:?usage: bench/jobs.sh BUILD_DIR [BASELINE_MRTSIFT] [REPEATS]}
baseline=${2:-}
repeats=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
mrt=${KELVRA_TEST_DATA_DIR:-$here/../tests/data}
build=$(cd "$build" && pwd)
mrtsift=$build/mrtsift

# shellcheck source=bench/bench_lib.sh
. "$here/bench_lib.sh"

[ -x "$mrtsift" ] || die "no mrtsift in $build (build it first)"
for tool in bzcat zcat /usr/bin/time bc; do
    command -v "$tool" >/dev/null || die "missing tool: $tool"
done

rib_bz=$mrt/routeviews.route-views.jinx.ribs.1401487200.bz2
upd_gz=$mrt/rrc01.updates.20241001.0055.gz
for f in "$rib_bz" "$upd_gz"; do
    [ -r "$f" ] || die "missing input $f"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-jobs.XXXXXX")
busy=() # the busy loops of section 5, stopped whatever ends the run
trap 'rm -rf "$tmp"; [ ${#busy[@]} = 0 ] || kill "${busy[@]}" 2>/dev/null' EXIT
rib=$tmp/jinx.ribs.mrt
rib10=$tmp/jinx.ribs.x10.mrt
bzcat "$rib_bz" >"$rib"
for _ in 1 2 3 4 5 6 7 8 9 10; do cat "$rib"; done >"$rib10"

cores=$(nproc)
J=$((cores < 8 ? cores : 8))
# The threaded rows run on J cores, as the targets are set for J cores.
pin="taskset -c 0-$((J - 1))"
command -v taskset >/dev/null || pin=""
TARGETS=()
MISSED=0

echo "kelvra threaded runs: $(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, $J threads, median of $repeats runs"
echo "build: $build"
echo

section "1. the plain RIB, ten copies back to back (output to /dev/null)"
header
one=($pin "$mrtsift" -j 1 "$rib10" -aspath 65000)
many=($pin "$mrtsift" -j "$J" "$rib10" -aspath 65000)
measure_pair many one
row "-aspath 65000" "-j $J" "$P_SECS_A" "$P_RSS_A" "$P_LINES_A" ""
row "-aspath 65000" "-j 1" "$P_SECS_B" "$P_RSS_B" "" ""
filter_speedup=$(ratio "$P_SECS_B" "$P_SECS_A")
one=($pin "$mrtsift" -j 1 "$rib10")
many=($pin "$mrtsift" -j "$J" "$rib10")
measure_pair many one
row "print all" "-j $J" "$P_SECS_A" "$P_RSS_A" "$P_LINES_A" ""
row "print all" "-j 1" "$P_SECS_B" "$P_RSS_B" "" ""
print_speedup=$(ratio "$P_SECS_B" "$P_SECS_A")
want_filter=5 want_print=4
if [ "$J" -lt 8 ]; then
    # 1.3/J of the one-thread time at most, where that is the larger.
    want_filter=$(printf '%.2f' "$(echo "r = $J / 1.3; if (r < 5) r else 5" | bc -l)")
    want_print=$(printf '%.2f' "$(echo "r = $J / 1.3; if (r < 4) r else 4" | bc -l)")
fi
target "-aspath: -j 1 time / -j $J time" "$filter_speedup" ge "$want_filter"
target "print all: -j 1 time / -j $J time" "$print_speedup" ge "$want_print"
if [ -n "$baseline" ]; then
    one=("$mrtsift" -j 1 "$rib10")
    base=("$baseline" "$rib10")
    measure_pair one base
    row "print all" "-j 1" "$P_SECS_A" "$P_RSS_A" "$P_LINES_A" ""
    row "print all" "before" "$P_SECS_B" "$P_RSS_B" "" ""
    target "print all: -j 1 / the build before" "$(ratio "$P_SECS_A" "$P_SECS_B")" le 1.03
    one=("$mrtsift" -j 1 "$rib10" -aspath 65000)
    base=("$baseline" "$rib10" -aspath 65000)
    measure_pair one base
    row "-aspath 65000" "-j 1" "$P_SECS_A" "$P_RSS_A" "$P_LINES_A" ""
    row "-aspath 65000" "before" "$P_SECS_B" "$P_RSS_B" "" ""
    target "-aspath: -j 1 / the build before" "$(ratio "$P_SECS_A" "$P_SECS_B")" le 1.03
fi
echo

section "2. peak memory at -j 8, printing everything"
header
measure_once rib "-j 8" "$mrtsift" -j 8 "$rib"
row "RIB" "-j 8" "$M_SECS" "$M_RSS" - ""
small=$M_RSS
measure_once rib10 "-j 8" "$mrtsift" -j 8 "$rib10"
row "RIB x10" "-j 8" "$M_SECS" "$M_RSS" - "$(mb_diff "$M_RSS" "$small") MB more than one copy"
target "peak MB at -j 8, RIB x10" "$(mb "$M_RSS")" le 64
echo

section "3. scaling (output to /dev/null; bare decompressors and bgpdump -m beside)"
header
scale() { # label, file, decompressor command...
    local label=$1 file=$2
    shift 2
    local j
    for j in 1 2 4 8; do
        [ "$j" -le "$cores" ] || break
        measure "$label" "-j $j" "$mrtsift" -j "$j" "$file"
        row "$label" "-j $j" "$M_SECS" "$M_RSS" "$M_LINES" ""
    done
    if [ $# -gt 0 ]; then
        measure "$label" "$1" "$@" "$file"
        row "$label" "$1" "$M_SECS" "$M_RSS" - ""
    fi
}
scale "bzip2 RIB" "$rib_bz" bzcat
if command -v lbzip2 >/dev/null; then
    measure "bzip2 RIB" lbzip2 lbzip2 -d -c -n "$J" "$rib_bz"
    row "bzip2 RIB" "lbzip2 -n $J" "$M_SECS" "$M_RSS" - ""
fi
scale "gzip updates" "$upd_gz" zcat
scale "plain RIB" "$rib"
if command -v bgpdump >/dev/null; then
    measure "bzip2 RIB" bgpdump bgpdump -m "$rib_bz"
    row "bzip2 RIB" "bgpdump -m" "$M_SECS" "$M_RSS" "$M_LINES" ""
    measure "gzip updates" bgpdump bgpdump -m "$upd_gz"
    row "gzip updates" "bgpdump -m" "$M_SECS" "$M_RSS" "$M_LINES" ""
fi
echo

section "4. the default thread count against -j 1 on every dump (taking turns)"
header
for f in "$mrt"/*; do
    case $f in *.md) continue ;; esac
    dflt=("$mrtsift" "$f")
    one=("$mrtsift" -j 1 "$f")
    measure_pair dflt one
    name=$(basename "$f")
    row "${name:0:26}" default "$P_SECS_A" "$P_RSS_A" "$P_LINES_A" "-j 1: $P_SECS_B s"
    # Below a few milliseconds the clock's steps are the difference.
    if [ "$(echo "$P_SECS_B >= 0.005" | bc -l)" = 1 ]; then
        target "default / -j 1, ${name:0:30}" "$(ratio "$P_SECS_A" "$P_SECS_B")" le 1.03
    fi
done
echo

section "5. under load: four busy loops on the same $J cores, the plain RIB x10"
header
for _ in 1 2 3 4; do
    $pin sh -c 'while :; do :; done' &
    busy+=($!)
done
many=($pin "$mrtsift" -j "$J" "$rib10" -aspath 65000)
half=($pin "$mrtsift" -j $((J / 2 > 0 ? J / 2 : 1)) "$rib10" -aspath 65000)
measure_pair many half
filter_loaded=$(ratio "$P_SECS_A" "$P_SECS_B")
row "-aspath 65000, loaded" "-j $J" "$P_SECS_A" "$P_RSS_A" "$P_LINES_A" ""
row "-aspath 65000, loaded" "-j $((J / 2))" "$P_SECS_B" "$P_RSS_B" "" ""
many=($pin "$mrtsift" -j "$J" "$rib10")
half=($pin "$mrtsift" -j $((J / 2 > 0 ? J / 2 : 1)) "$rib10")
measure_pair many half
kill "${busy[@]}"
busy=()
row "print all, loaded" "-j $J" "$P_SECS_A" "$P_RSS_A" "$P_LINES_A" ""
row "print all, loaded" "-j $((J / 2))" "$P_SECS_B" "$P_RSS_B" "" ""
target "loaded -aspath: -j $J / -j $((J / 2))" "$filter_loaded" le 1.1
target "loaded print all: -j $J / -j $((J / 2))" "$(ratio "$P_SECS_A" "$P_SECS_B")" le 1.1
echo

echo "targets:"
for t in "${TARGETS[@]}"; do echo "   $t"; done
echo "$MISSED missed"
