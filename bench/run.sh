#!/usr/bin/env bash
# Runs every performance comparison of the project side by side in one run
# and prints one table: mrtsift against Debian's bgpdump -m and against the
# bare decompressors on the largest real dumps, peak memory on a dump ten
# times that size, the filters over ten copies of the largest RIB, the headline
# figures of the micro-benchmarks, the value terms, the output formats, and
# peak memory on damaged record lengths. Builds nothing.
#
#     bench/run.sh BUILD_DIR [REPEATS]
#
# BUILD_DIR is a Release build configured with -DKELVRA_BENCH=ON (the
# micro-benchmark rows are skipped when its bench/ holds no binaries).
# Every time is the median wall time of REPEATS runs (default 3), output to
# /dev/null; a ratio is always between two rows of this same run. Peak
# memory is the largest max RSS over those runs (GNU time's %M). Section 5
# runs every row on one thread; section 6 times the output formats side by
# side.
# Environment: KELVRA_TEST_DATA_DIR overrides the folder of the dumps;
# BENCH_SECTIONS lists the sections to run (default "1 2 3 4 5 6 7");
# BENCH_MIN_TIME sets the micro-benchmarks' --benchmark_min_time (default
# 0.2 seconds).
set -euo pipefail

build=${1:?usage: bench/run.sh BUILD_DIR [REPEATS]}
repeats=${2:-3}
here=$(cd "$(dirname "$0")" && pwd)
mrt=${KELVRA_TEST_DATA_DIR:-$here/../tests/data}
build=$(cd "$build" && pwd)
mrtsift=$build/mrtsift

# shellcheck source=bench/bench_lib.sh
. "$here/bench_lib.sh"

[ -x "$mrtsift" ] || die "no mrtsift in $build (build it first)"
for tool in bzcat zcat xzcat /usr/bin/time bc; do
    command -v "$tool" >/dev/null || die "missing tool: $tool"
done
ensure_bgpdump

rib_bz=$mrt/routeviews.route-views.jinx.ribs.1401487200.bz2
rib_xz=$mrt/routeviews.route-views.jinx.ribs.1401487200.xz
upd_gz=$mrt/rrc01.updates.20241001.0055.gz
for f in "$rib_bz" "$rib_xz" "$upd_gz"; do
    [ -r "$f" ] || die "missing input $f"
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
rib=$tmp/jinx.ribs.mrt
upd=$tmp/rrc01.updates.mrt
bzcat "$rib_bz" >"$rib"
zcat "$upd_gz" >"$upd"

echo "kelvra benchmarks: $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, median of $repeats runs"
echo "build: $build"
echo "bgpdump: $(bgpdump_version)"
echo

# ---------------------------------------------------------------------------
# 1. Printing every entry, against bgpdump -m and the bare decompression.
if want 1; then
section "1. print everything (output to /dev/null)"
header

# print_case LABEL FILE DECOMPRESSOR BGPDUMP_COMMAND: three rows, mrtsift
# first; leaves the three times in CASE_OURS, CASE_BGP and CASE_DEC.
# mrtsift and the bare decompression take turns; bgpdump runs on its own.
print_case() {
    local label=$1 file=$2 decomp=$3 bgp_cmd=$4
    local ours=("$mrtsift" "$file") dec=("$decomp" "$file")
    measure_pair ours dec
    local t_ours=$P_SECS_A rss_ours=$P_RSS_A lines_ours=$P_LINES_A t_dec=$P_SECS_B rss_dec=$P_RSS_B
    row "$label" mrtsift "$t_ours" "$rss_ours" "$lines_ours" "" ""

    measure "$label" bgpdump sh -c "$bgp_cmd"
    local t_bgp=$M_SECS
    row "$label" "bgpdump -m" "$t_bgp" "$M_RSS" "$M_LINES" \
        "$(ratio "$t_bgp" "$t_ours")x slower than mrtsift" ""

    row "$label" "$decomp" "$t_dec" "$rss_dec" "" "mrtsift = $(ratio "$t_ours" "$t_dec")x $decomp" ""
    CASE_OURS=$t_ours CASE_BGP=$t_bgp CASE_DEC=$t_dec
}

print_case "RIB .bz2" "$rib_bz" bzcat "bgpdump -m '$rib_bz'"
target "RIB .bz2: mrtsift <= 1.25x bzcat" "$(ratio "$CASE_OURS" "$CASE_DEC")" le 1.25
print_case "RIB plain" "$rib" cat "bgpdump -m '$rib'"
target "RIB plain: bgpdump -m >= 8x mrtsift" "$(ratio "$CASE_BGP" "$CASE_OURS")" ge 8
print_case "RIB .xz" "$rib_xz" xzcat "xzcat '$rib_xz' | bgpdump -m -"
print_case "updates .gz" "$upd_gz" zcat "bgpdump -m '$upd_gz'"
print_case "updates plain" "$upd" cat "bgpdump -m '$upd'"
echo "   (mrtsift prints one line per UPDATE, bgpdump -m one per prefix: the line counts differ on updates)"
echo
fi

# ---------------------------------------------------------------------------
# 2. Peak memory must not grow with the size of the dump.
if want 2; then
section "2. peak memory against dump size"
header
big=$tmp/jinx.ribs.x10.mrt
big_bz=$tmp/jinx.ribs.x10.mrt.bz2
for _ in 1 2 3 4 5 6 7 8 9 10; do cat "$rib"; done >"$big"
for _ in 1 2 3 4 5 6 7 8 9 10; do cat "$rib_bz"; done >"$big_bz"
measure_once "RIB plain x1" mrtsift "$mrtsift" "$rib"
row "RIB plain x1" mrtsift "$M_SECS" "$M_RSS" "$M_LINES" "" ""
rss1=$M_RSS
measure_once "RIB plain x10" mrtsift "$mrtsift" "$big"
row "RIB plain x10" mrtsift "$M_SECS" "$M_RSS" "$M_LINES" "$(($(wc -c <"$big") / 1048576)) MB input" ""
rss10=$M_RSS
measure_once "RIB .bz2 x1" mrtsift "$mrtsift" "$rib_bz"
row "RIB .bz2 x1" mrtsift "$M_SECS" "$M_RSS" "$M_LINES" "" ""
rss1bz=$M_RSS
measure_once "RIB .bz2 x10" mrtsift "$mrtsift" "$big_bz"
row "RIB .bz2 x10" mrtsift "$M_SECS" "$M_RSS" "$M_LINES" "ten bzip2 streams back to back" ""
rss10bz=$M_RSS
rm -f "$big" "$big_bz"
target "peak RSS growth, plain x10 over x1 (MB)" "$(mb_diff "$rss10" "$rss1")" le 1
target "peak RSS growth, .bz2 x10 over x1 (MB)" "$(mb_diff "$rss10bz" "$rss1bz")" le 1
target "peak RSS of mrtsift on any dump above (MB)" "$(mb_max "$rss10" "$rss10bz")" le 8
echo
fi

# ---------------------------------------------------------------------------
# 3. Filters over the largest RIB.
if want 3; then
section "3. filters over the plain RIB, ten copies back to back (output to /dev/null)"
header
# Ten copies, so that each run lasts long enough to time the filters apart.
rib10=$tmp/jinx.ribs.x10.mrt
for _ in 1 2 3 4 5 6 7 8 9 10; do cat "$rib"; done >"$rib10"
pfx100k=$tmp/prefixes.100k
# The dump's own prefixes, every fifth distinct one, so that a -subnet list
# shaped like a real one matches part of the table.
"$mrtsift" "$rib" | cut -d'|' -f2 | awk 'NR % 5 == 0' | sort -u | awk 'NR <= 100000' >"$pfx100k"

# The rows take turns, one run each per round, and keep their median time:
# a slow spell of a shared machine then hurts every row alike.
labels=("no filter" "-exact 1.0.0.0/24" "-exact ( 3 prefixes )" "-subnet 100k-prefix file"
    "-supernet 193.0.0.0/8" "-loops -or -bogon-asn" "-peer 196.223.14.22"
    "-aspath \"3356 .* 15169\"" "-communities ( 3356:2 )" "-aspath 65000"
    "-aspath \".* x30 65000\"" "-aspath \"^ .? x100 \$\"")
# AS path expressions whose alternatives pile up: 30 times ".* " then
# 65000, and "^", 100 times ".? ", "$" (every path up to 100 ASNs).
many_stars=$(printf '.* %.0s' $(seq 30))65000
many_quests="^ $(printf '.? %.0s' $(seq 100))\$"
args_of() { # row index: the filter words in A
    case $1 in
    0) A=() ;;
    1) A=(-exact 1.0.0.0/24) ;;
    2) A=(-exact "(" 1.0.0.0/24 8.8.8.0/24 2001:db8::/32 ")") ;;
    3) A=(-subnet "$pfx100k") ;;
    4) A=(-supernet 193.0.0.0/8) ;;
    5) A=(-loops -or -bogon-asn) ;;
    6) A=(-peer 196.223.14.22) ;;
    7) A=(-aspath "3356 .* 15169") ;;
    8) A=(-communities "(" 3356:2 ")") ;;
    9) A=(-aspath 65000) ;;
    10) A=(-aspath "$many_stars") ;;
    11) A=(-aspath "$many_quests") ;;
    esac
}
declare -a f_lines f_secs f_rss
for ((i = 0; i < ${#labels[@]}; i++)); do
    args_of "$i"
    f_lines[i]=$("$mrtsift" "$rib10" "${A[@]}" 2>/dev/null | wc -l) || true
    f_secs[i]="" f_rss[i]=0
done
declare -A f_times
for ((r = 0; r < repeats; r++)); do
    for ((i = 0; i < ${#labels[@]}; i++)); do
        args_of "$i"
        run_once "$mrtsift" -j 1 "$rib10" "${A[@]}"
        f_times[$i]="${f_times[$i]:-} $T"
        [ "$R" -gt "${f_rss[i]}" ] && f_rss[i]=$R
    done
done
for ((i = 0; i < ${#labels[@]}; i++)); do
    # shellcheck disable=SC2086 # the times, one word each
    f_secs[i]=$(median ${f_times[$i]})
done
t_all=$(printf '%.3f' "${f_secs[0]}") lines_all=${f_lines[0]}
row "no filter" mrtsift "$t_all" "${f_rss[0]}" "$lines_all" "" ""
for ((i = 1; i < ${#labels[@]}; i++)); do
    secs=$(printf '%.3f' "${f_secs[i]}")
    row "${labels[i]}" mrtsift "$secs" "${f_rss[i]}" "${f_lines[i]}" "print-all is $(ratio "$t_all" "$secs")x this" ""
    # Rejecting nearly everything (under 1% passing) must pay off; the AS
    # path rows from 9 on have targets of their own below.
    if [ "$i" -lt 9 ] && [ "${f_lines[i]}" -lt $((lines_all / 100)) ]; then
        target "${labels[i]}: print-all / filter" "$(ratio "$t_all" "$secs")" ge 2
    fi
done
# One ASN costs less than printing; piled-up alternatives stay within a
# small factor of it.
target "-aspath 65000 / print-all" "$(ratio "${f_secs[9]}" "${f_secs[0]}")" le 0.8
target "-aspath \".* x30 65000\" / -aspath 65000" "$(ratio "${f_secs[10]}" "${f_secs[9]}")" le 3
target "-aspath \"^ .? x100 \$\" / -aspath 65000" "$(ratio "${f_secs[11]}" "${f_secs[9]}")" le 3
rm -f "$rib10"
echo
fi

# ---------------------------------------------------------------------------
# 4. Micro-benchmarks, briefly.
if want 4; then
section "4. micro-benchmarks (headline figures)"
micro_benchmarks "$build/bench" "${BENCH_MIN_TIME:-0.2}"
echo
fi

if want 5; then
section "5. value terms over the plain RIB, ten copies back to back, -j 1 (output to /dev/null)"
header
# Every row runs on one thread: with more, print-all and the filters alike
# wait on the reader thread, and the work per core is what these rows weigh.
rib10=$tmp/jinx.ribs.x10.mrt
for _ in 1 2 3 4 5 6 7 8 9 10; do cat "$rib"; done >"$rib10"
# 100,000 AS numbers spread over the whole range, one a line: separate
# ranges that the table cannot merge; the one-ASN row uses the first.
asn100k=$tmp/asns.100k
awk 'BEGIN { for (i = 0; i < 100000; i++) printf "%.0f\n", 12345 + i * 42943 }' >"$asn100k"

v_labels=("no filter" "-communities 64500:*:100" "-ext-communities rt:65000:100"
    "-origin-as 12345" "-origin-as 100k-ASN file" "-prefix-length -lt 8" "-path-length -gt 30"
    "-med 12345" "-local-pref 100" "-nexthop 192.0.2.1" "-origin egp")
v_args_of() { # row index: the filter words in A
    case $1 in
    0) A=() ;;
    1) A=(-communities 64500:*:100) ;;
    2) A=(-ext-communities rt:65000:100) ;;
    3) A=(-origin-as 12345) ;;
    4) A=(-origin-as "$asn100k") ;;
    5) A=(-prefix-length -lt 8) ;;
    6) A=(-path-length -gt 30) ;;
    7) A=(-med 12345) ;;
    8) A=(-local-pref 100) ;;
    9) A=(-nexthop 192.0.2.1) ;;
    10) A=(-origin egp) ;;
    esac
}
declare -a v_lines v_secs v_rss
for ((i = 0; i < ${#v_labels[@]}; i++)); do
    v_args_of "$i"
    v_lines[i]=$("$mrtsift" -j 1 "$rib10" "${A[@]}" 2>/dev/null | wc -l) || true
    v_secs[i]="" v_rss[i]=0
done
# The rows take turns, so that a change of the machine's speed touches all.
for ((r = 0; r < repeats; r++)); do
    for ((i = 0; i < ${#v_labels[@]}; i++)); do
        v_args_of "$i"
        run_once "$mrtsift" -j 1 "$rib10" "${A[@]}"
        if [ -z "${v_secs[i]}" ] || [ "$(echo "$T < ${v_secs[i]}" | bc -l)" = 1 ]; then v_secs[i]=$T; fi
        [ "$R" -gt "${v_rss[i]}" ] && v_rss[i]=$R
    done
done
t_all=$(printf '%.3f' "${v_secs[0]}") lines_all=${v_lines[0]}
row "no filter" mrtsift "$t_all" "${v_rss[0]}" "$lines_all" "" ""
for ((i = 1; i < ${#v_labels[@]}; i++)); do
    secs=$(printf '%.3f' "${v_secs[i]}")
    row "${v_labels[i]}" mrtsift "$secs" "${v_rss[i]}" "${v_lines[i]}" "$(ratio "$secs" "$t_all")x print-all" ""
    if [ "${v_lines[i]}" -lt $((lines_all / 100)) ]; then
        target "${v_labels[i]}: filter / print-all" "$(ratio "$secs" "$t_all")" le 0.6
    fi
done
target "-origin-as: 100k-ASN file / one ASN" "$(ratio "${v_secs[4]}" "${v_secs[3]}")" le 1.1
rm -f "$rib10"

# Compiling the 100k-ASN file: the whole run on an empty input.
c_secs=""
for ((r = 0; r < repeats; r++)); do
    run_once "$mrtsift" -j 1 /dev/null -origin-as "$asn100k"
    if [ -z "$c_secs" ] || [ "$(echo "$T < $c_secs" | bc -l)" = 1 ]; then c_secs=$T; fi
done
c_secs=$(printf '%.3f' "$c_secs")
row "compile 100k-ASN file" mrtsift "$c_secs" "$R" 0 "empty input" ""
target "-origin-as 100k-ASN file: compile seconds" "$c_secs" le 0.2
echo
fi

# ---------------------------------------------------------------------------
# 6. Output formats on the plain RIB and updates, against bgpdump -m.
if want 6; then
section "6. output formats (output to /dev/null)"
header
# format_case LABEL FILE: the three formats take turns, one run each per
# round; bgpdump -m runs on its own.
format_case() {
    local label=$1 file=$2 fmts=(tessel bgpdump json) i r
    local -a secs lines rss
    for ((i = 0; i < 3; i++)); do
        lines[i]=$("$mrtsift" --format "${fmts[i]}" "$file" 2>/dev/null | wc -l) || true
        secs[i]="" rss[i]=0
    done
    for ((r = 0; r < repeats; r++)); do
        for ((i = 0; i < 3; i++)); do
            run_once "$mrtsift" --format "${fmts[i]}" "$file"
            if [ -z "${secs[i]}" ] || [ "$(echo "$T < ${secs[i]}" | bc -l)" = 1 ]; then secs[i]=$T; fi
            [ "$R" -gt "${rss[i]}" ] && rss[i]=$R
        done
    done
    for ((i = 0; i < 3; i++)); do secs[i]=$(printf '%.3f' "${secs[i]}"); done
    row "$label" "tessel" "${secs[0]}" "${rss[0]}" "${lines[0]}" "the default" ""
    row "$label" "bgpdump" "${secs[1]}" "${rss[1]}" "${lines[1]}" "$(ratio "${secs[1]}" "${secs[0]}")x tessel" ""
    row "$label" "json" "${secs[2]}" "${rss[2]}" "${lines[2]}" "$(ratio "${secs[2]}" "${secs[0]}")x tessel" ""
    measure "$label" bgpdump bgpdump -m "$file"
    row "$label" "bgpdump -m" "$M_SECS" "$M_RSS" "$M_LINES" \
        "$(ratio "$M_SECS" "${secs[1]}")x --format bgpdump" ""
    target "$label: --format bgpdump / tessel" "$(ratio "${secs[1]}" "${secs[0]}")" le 2
    target "$label: --format json / tessel" "$(ratio "${secs[2]}" "${secs[0]}")" le 2
    target "$label: bgpdump -m / --format bgpdump" "$(ratio "$M_SECS" "${secs[1]}")" ge 8
}
format_case "RIB plain" "$rib"
format_case "updates plain" "$upd"
echo
fi

# ---------------------------------------------------------------------------
# 7. Damaged lengths cost no memory: a length beyond the 16 MiB bound ends
# the input unread, records of types never decoded are stepped over, and
# only a record of a decoded type within the bound is held whole.
if want 7; then
section "7. peak memory on damaged record lengths (output to /dev/null)"
header
# A 12-byte MRT header: type, subtype, length (hex digits, 8 of them).
mrt_header() { printf "\x00\x00\x00\x01\x$1\x$2\x00\x01\x${3:0:2}\x${3:2:2}\x${3:4:2}\x${3:6:2}"; }
damaged=$tmp/damaged.mrt
{ cat "$rib"; mrt_header 00 0d fffffff0; for _ in 1 2 3 4; do cat "$rib"; done; } >"$damaged"
measure_once "RIB, then a 4 GB length" mrtsift "$mrtsift" "$damaged"
row "RIB, then a 4 GB length" mrtsift "$M_SECS" "$M_RSS" "$M_LINES" "$(($(wc -c <"$damaged") / 1048576)) MB input" ""
rss_damaged=$M_RSS
# Random bytes: all but one length in 256 lies beyond the bound.
measure_once "/dev/urandom" mrtsift timeout 60 "$mrtsift" /dev/urandom
row "/dev/urandom" mrtsift "$M_SECS" "$M_RSS" - "stopped after 60 s if it never ends" ""
rss_random=$M_RSS
{ for _ in 1 2 3 4 5 6 7 8; do mrt_header 00 63 01000000; head -c 16777216 /dev/zero; done; } >"$damaged"
measure_once "8 x 16 MiB, type 99" mrtsift "$mrtsift" "$damaged"
row "8 x 16 MiB, type 99" mrtsift "$M_SECS" "$M_RSS" "$M_LINES" "" ""
rss_skipped=$M_RSS
{ for _ in 1 2 3 4 5 6 7 8; do mrt_header 00 10 01000000; head -c 16777216 /dev/urandom; done; } >"$damaged"
measure_once "8 x 16 MiB BGP4MP" mrtsift "$mrtsift" "$damaged"
row "8 x 16 MiB BGP4MP" mrtsift "$M_SECS" "$M_RSS" "$M_LINES" "records at the bound, held whole" ""
rss_bound=$M_RSS
rm -f "$damaged"
rss_unbuffered=$rss_damaged
for kb in "$rss_random" "$rss_skipped"; do [ "$kb" -gt "$rss_unbuffered" ] && rss_unbuffered=$kb; done
target "peak RSS on lengths beyond the bound or types never decoded (MB)" \
    "$(mb "$rss_unbuffered")" le 8
target "peak RSS with records at the 16 MiB bound (MB)" "$(mb "$rss_bound")" le 24
echo
fi

summary
