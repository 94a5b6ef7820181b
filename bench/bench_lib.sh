# shellcheck shell=bash disable=SC2034,SC2154
# Helpers of bench/run.sh: timing, peak memory, table rows and targets.
# Sourced, not run; they use run.sh's $tmp, $here and $repeats. Results of
# the last measurement are left in M_SECS (median wall time, seconds), M_RSS
# (largest max RSS, KB), M_LINES (lines on standard output) and M_STATUS
# (exit status of the last run).

TARGETS=()
MISSED=0

die() {
    echo "bench: $*" >&2
    exit 2
}

# Debian's bgpdump is the reference decoder; install it when missing.
ensure_bgpdump() {
    command -v bgpdump >/dev/null && return
    echo "bench: installing Debian's bgpdump" >&2
    local sudo=
    [ "$(id -u)" = 0 ] || sudo=sudo
    $sudo apt-get install -y bgpdump >/dev/null 2>&1 ||
        { $sudo apt-get update >/dev/null 2>&1 && $sudo apt-get install -y bgpdump >/dev/null 2>&1; } ||
        die "cannot install bgpdump (apt-get install -y bgpdump)"
}

bgpdump_version() {
    dpkg-query -W -f '${Version}' bgpdump 2>/dev/null || echo unknown
}

now() {
    # EPOCHREALTIME is microsecond wall time (bash 5); date is the fallback.
    if [ -n "${EPOCHREALTIME:-}" ]; then echo "${EPOCHREALTIME/,/.}"; else date +%s.%N; fi
}

# median T... : the median of the times given (the mean of the middle two
# for an even count): one slow or one lucky run does not move it.
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) printf "%.6f", v[(NR + 1) / 2]; else printf "%.6f", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# run_once CMD... : one run, output to /dev/null; sets T (seconds), R (KB).
run_once() {
    local rssfile=$tmp/rss s e
    s=$(now)
    M_STATUS=0
    /usr/bin/time -o "$rssfile" -f '%M' "$@" >/dev/null 2>"$tmp/stderr" || M_STATUS=$?
    e=$(now)
    T=$(echo "$e - $s" | bc -l)
    R=$(tail -n 1 "$rssfile")
}

# measure LABEL NAME CMD... : one untimed run that counts the output lines
# (and warms the page cache), then $repeats timed runs.
measure() {
    shift 2
    M_LINES=$("$@" 2>/dev/null | wc -l) || true
    M_RSS=0
    local i times=()
    for ((i = 0; i < repeats; i++)); do
        run_once "$@"
        times+=("$T")
        [ "$R" -gt "$M_RSS" ] && M_RSS=$R
    done
    M_SECS=$(printf '%.3f' "$(median "${times[@]}")")
}

# measure_pair A B : A and B name arrays holding two commands; $repeats
# rounds of one run of each, taking turns, so that a slow spell of a shared
# machine hits both alike. Sets P_SECS_A, P_RSS_A, P_LINES_A, P_SECS_B and
# P_RSS_B.
measure_pair() {
    local -n cmd_a=$1 cmd_b=$2
    local i
    P_LINES_A=$("${cmd_a[@]}" 2>/dev/null | wc -l) || true
    P_RSS_A=0 P_RSS_B=0
    local times_a=() times_b=()
    for ((i = 0; i < repeats; i++)); do
        run_once "${cmd_a[@]}"
        times_a+=("$T")
        [ "$R" -gt "$P_RSS_A" ] && P_RSS_A=$R
        run_once "${cmd_b[@]}"
        times_b+=("$T")
        [ "$R" -gt "$P_RSS_B" ] && P_RSS_B=$R
    done
    P_SECS_A=$(printf '%.3f' "$(median "${times_a[@]}")")
    P_SECS_B=$(printf '%.3f' "$(median "${times_b[@]}")")
}

# measure_once LABEL NAME CMD... : a single run, for the large inputs.
measure_once() {
    shift 2
    run_once "$@"
    M_SECS=$(printf '%.3f' "$T") M_RSS=$R M_LINES=-
}

ratio() {
    printf '%.2f' "$(echo "$1 / $2" | bc -l)"
}

mb() {
    printf '%.1f' "$(echo "$1 / 1024" | bc -l)"
}

mb_diff() {
    printf '%.1f' "$(echo "($1 - $2) / 1024" | bc -l)"
}

mb_max() {
    if [ "$1" -gt "$2" ]; then mb "$1"; else mb "$2"; fi
}

# want N : whether section N was asked for.
want() {
    case " ${BENCH_SECTIONS:-1 2 3 4 5 6 7} " in
    *" $1 "*) return 0 ;;
    *) return 1 ;;
    esac
}

section() {
    echo "$*"
}

header() {
    printf '   %-26s %-11s %8s %8s %8s  %s\n' case tool seconds "peak MB" lines note
}

# row CASE TOOL SECONDS RSS_KB LINES NOTE
row() {
    local rss=$4 note=$6
    [ "$rss" = - ] || rss=$(mb "$rss")
    if [ "${M_STATUS:-0}" != 0 ] && [ "$3" != - ]; then
        note="$note [exit $M_STATUS: $(head -n 1 "$tmp/stderr")]"
    fi
    printf '   %-26s %-11s %8s %8s %8s  %s\n' "$1" "$2" "$3" "$rss" "$5" "$note"
}

# target NAME VALUE le|ge LIMIT : prints and records whether it is met.
target() {
    local name=$1 value=$2 op=$3 limit=$4 ok
    if [ "$op" = le ]; then
        ok=$(echo "$value <= $limit" | bc -l)
        op="<="
    else
        ok=$(echo "$value >= $limit" | bc -l)
        op=">="
    fi
    local verdict=met
    if [ "$ok" != 1 ]; then
        verdict=MISSED
        MISSED=$((MISSED + 1))
    fi
    local line
    line=$(printf '%-48s %8s  (target %s %s)  %s' "$name" "$value" "$op" "$limit" "$verdict")
    TARGETS+=("$line")
    echo "   => $line"
}

# micro_benchmarks BENCH_DIR MIN_TIME : the headline lines of each binary.
micro_benchmarks() {
    local dir=$1 min=$2 found=0 b name
    for b in "$dir"/*_bench; do
        [ -x "$b" ] || continue
        found=1
        name=$(basename "$b")
        echo "   -- $name"
        case $name in
        read_bench)
            # Its own driver: decode and record loops per input, against
            # the system decompressors.
            sh "$here/run_read_bench.sh" "$b" "$repeats" 2>&1 | sed 's/^/      /' ||
                echo "      (failed)"
            ;;
        *)
            "$b" --benchmark_min_time="$min" 2>/dev/null |
                awk '/^-----/ { table = 1; next } table && NF { print "      " $0 }' ||
                echo "      (failed)"
            ;;
        esac
    done
    [ "$found" = 1 ] || echo "   none found in $dir (configure with -DKELVRA_BENCH=ON)"
}

summary() {
    echo "targets:"
    local t
    for t in "${TARGETS[@]+"${TARGETS[@]}"}"; do echo "   $t"; done
    if [ "${#TARGETS[@]}" = 0 ]; then
        echo "   none checked in the sections run"
    elif [ "$MISSED" -gt 0 ]; then
        echo "$MISSED target(s) missed"
    else
        echo "all targets met"
    fi
}
