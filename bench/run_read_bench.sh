#!/bin/sh
# Runs the read benchmark binary given as $1 over the large dumps of tests/data and
# times the system decompressors (zcat, bzcat, xzcat) on the same files in
# the same run, then prints each of our timings as a ratio to theirs.
# Builds nothing.
#
#     bench/run_read_bench.sh BUILD/read_bench [REPEATS]
set -eu

bench=${1:?usage: run_read_bench.sh READ_BENCH_BINARY [REPEATS]}
repeats=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
mrt=${KELVRA_TEST_DATA_DIR:-$here/../tests/data}

gz=$mrt/rrc01.updates.20241001.0055.gz
bz=$mrt/routeviews.route-views.jinx.ribs.1401487200.bz2
xz=$mrt/routeviews.route-views.jinx.ribs.1401487200.xz
for f in "$gz" "$bz" "$xz"; do
    [ -r "$f" ] || { echo "missing input $f" >&2; exit 2; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
plain=$tmp/jinx.ribs.mrt
bzcat "$bz" >"$plain"

# Median wall time of $repeats runs of a command, in seconds.
med() {
    ts=""
    i=0
    while [ "$i" -lt "$repeats" ]; do
        s=$(date +%s.%N)
        "$@" >/dev/null
        e=$(date +%s.%N)
        ts="$ts $(echo "$e - $s" | bc -l)"
        i=$((i + 1))
    done
    # shellcheck disable=SC2086 # the times, one word each
    printf '%s\n' $ts | sort -g | awk '{ v[NR] = $1 }
        END { printf "%.4f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

"$bench" -n "$repeats" "$gz" "$bz" "$xz" "$plain" >"$tmp/ours"

t_zcat=$(med zcat "$gz")
t_bzcat=$(med bzcat "$bz")
t_xzcat=$(med xzcat "$xz")
t_cat=$(med cat "$plain")

printf '%-48s %-14s %8s %9s %9s %11s %9s\n' file mode seconds MB/s records records/s ratio
while read -r file mode secs bytes recs mbs rps rest; do
    case $file in
    "$gz") ref=$t_zcat refname=zcat ;;
    "$bz") ref=$t_bzcat refname=bzcat ;;
    "$xz") ref=$t_xzcat refname=xzcat ;;
    *) ref=$t_cat refname=cat ;;
    esac
    ratio=$(echo "$secs / $ref" | bc -l)
    printf '%-48s %-14s %8s %9s %9s %11s %6.2fx %s %s\n' "$(basename "$file")" "$mode" "$secs" \
        "$mbs" "$recs" "$rps" "$ratio" "$refname" "$rest"
done <"$tmp/ours"
echo
echo "reference: zcat ${t_zcat}s, bzcat ${t_bzcat}s, xzcat ${t_xzcat}s, cat ${t_cat}s (median of $repeats)"
echo "ratio = our time / reference time on the same file (below 1 is faster)"
