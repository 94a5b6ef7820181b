#!/usr/bin/env bash
# Decompression with N threads against the bare decompressors, side by side
# (farm-bench takes turns and prints the ratio of each pair; quote the
# median). The dumps are read as both programs read them (bench/dumpcat),
# output to /dev/null:
#   - the bzip2 RIB: dumpcat -j N against bzcat, and against lbzip2 -d -n N;
#   - the gzip update file: dumpcat -j N against zcat, and against igzip -d;
#   - the same with -j 1, for the overhead of the reading layer;
#   - the bzip2 RIB printed (mrtsift behind dumpcat -j N) against bzcat,
#     and the scaling of dumpcat over 1, 2, 4 and 8 threads;
#   - the gzip update file printed by mrtsift against zcat and, when
#     KELVRA_BASELINE names another build's mrtsift, against that one.
#     bench/decompress.sh BUILD_DIR [JOBS]
# BUILD_DIR is a Release build configured with -DKELVRA_BENCH=ON. The zlib
# against ISA-L inflater figures come from BUILD_DIR/bench/inflate_bench.
set -euo pipefail
build=$(cd "${1:?usage: bench/decompress.sh BUILD_DIR [JOBS]}" && pwd)
jobs=${2:-8}
here=$(cd "$(dirname "$0")" && pwd)
mrt=${KELVRA_TEST_DATA_DIR:-$here/../tests/data}
cat=$build/bench/dumpcat
rib=$mrt/routeviews.route-views.jinx.ribs.1401487200.bz2
upd=$mrt/rrc01.updates.20241001.0055.gz
for t in farm-bench bzcat lbzip2 zcat igzip; do
    command -v "$t" >/dev/null || { echo "bench: missing $t" >&2; exit 2; }
done
[ -x "$cat" ] || { echo "bench: no $cat (configure with -DKELVRA_BENCH=ON)" >&2; exit 2; }

row() { # label, A, B
    echo "== $1"
    farm-bench -n 7 --timeout 600 --vs "sh -c 'exec $3 >/dev/null'" -- sh -c "exec $2 >/dev/null" |
        grep -E '^(A wall|B wall|A/B wall|A/B cpu)'
}
echo "load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
row "bzip2 RIB: dumpcat -j $jobs / bzcat" "$cat -j $jobs $rib" "bzcat $rib"
row "bzip2 RIB: dumpcat -j $jobs / lbzip2 -d -n $jobs" "$cat -j $jobs $rib" "lbzip2 -d -n $jobs -c $rib"
row "bzip2 RIB: dumpcat -j 1 / bzcat" "$cat -j 1 $rib" "bzcat $rib"
# Printing, until the programs take -j themselves: the reading in a
# process of its own ahead of mrtsift reading a pipe.
row "bzip2 RIB printed: dumpcat -j $jobs | mrtsift - / bzcat" "sh -c '$cat -j $jobs $rib | $build/mrtsift -'" "bzcat $rib"
row "bzip2 RIB printed: mrtsift / bzcat" "$build/mrtsift $rib" "bzcat $rib"
for j in 1 2 4 8; do
    [ "$j" -le "$jobs" ] || break
    row "scaling, bzip2 RIB: dumpcat -j $j / bzcat" "$cat -j $j $rib" "bzcat $rib"
done
row "gzip updates: dumpcat -j $jobs / zcat" "$cat -j $jobs $upd" "zcat $upd"
row "gzip updates: dumpcat -j $jobs / igzip -d" "$cat -j $jobs $upd" "igzip -d -c $upd"
row "gzip updates: dumpcat -j 1 / zcat" "$cat -j 1 $upd" "zcat $upd"
row "gzip updates printed: mrtsift / zcat" "$build/mrtsift $upd" "zcat $upd"
if [ -n "${KELVRA_BASELINE:-}" ]; then
    row "gzip updates printed: mrtsift / $KELVRA_BASELINE" "$build/mrtsift $upd" "$KELVRA_BASELINE $upd"
fi
if [ -x "$build/bench/inflate_bench" ]; then
    echo "== inflaters from memory (zlib, ISA-L)"
    "$build/bench/inflate_bench" 2>/dev/null | grep -E "^(Zlib|Isal)"
fi
