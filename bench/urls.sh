#!/usr/bin/env bash
# URL inputs against a local server (tests/support/httpmirror.py on
# loopback, so that the network is not the limit), each figure a ratio of
# medians of runs taken in turn with farm-bench: the bzip2 RIB read by URL
# at -j 8 against the same file read from disk, the same through a filled
# --cache against the disk, and --list over a year of one RIS collector's
# update files (about 105,000 names). Builds nothing.
#
#     bench/urls.sh BUILD_DIR [RUNS]
set -euo pipefail

build=${1:?usage: bench/urls.sh BUILD_DIR [RUNS]}
runs=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
mrt=${KELVRA_SHARED_MRT_DIR:-$here/../../shared/mrt}
build=$(cd "$build" && pwd)
mrtsift=$build/mrtsift
rib=routeviews.route-views.jinx.ribs.1401487200.bz2
[ -x "$mrtsift" ] || { echo "no mrtsift in $build" >&2; exit 1; }
[ -r "$mrt/$rib" ] || { echo "missing $mrt/$rib" >&2; exit 1; }
command -v farm-bench >/dev/null || { echo "missing farm-bench" >&2; exit 1; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kelvra-urls.XXXXXX")
exec 3> >(exec /usr/bin/python3 "$here/../tests/support/httpmirror.py" "$mrt" >"$tmp/port")
trap 'exec 3>&-; rm -rf "$tmp"' EXIT
for _ in $(seq 50); do [ -s "$tmp/port" ] && break; sleep 0.1; done
url=http://127.0.0.1:$(cat "$tmp/port")/$rib

# The same bytes by both roads, first.
cmp <("$mrtsift" -j 8 "$url") <("$mrtsift" -j 8 "$mrt/$rib")
mkdir "$tmp/cache"
"$mrtsift" -j 8 --cache "$tmp/cache" "$url" >/dev/null

ratio() { # LABEL A B
    echo "== $1"
    farm-bench -n "$runs" --timeout 600 --vs "sh -c 'exec $3 >/dev/null'" -- sh -c "exec $2 >/dev/null" |
        grep -Ei 'wall|cpu'
}
ratio "bzip2 RIB -j 8: URL / disk (target <= 1.10)" "$mrtsift -j 8 $url" "$mrtsift -j 8 $mrt/$rib"
ratio "bzip2 RIB -j 8: cache hit / disk (target <= 1.05)" \
    "$mrtsift -j 8 --cache $tmp/cache $url" "$mrtsift -j 8 $mrt/$rib"
echo "== --list of a year of rrc00 update files (target < 1 s)"
"$mrtsift" --collector rrc00 --updates --from 2024-01-01 --until 2025-01-01 --list | wc -l
farm-bench -n "$runs" -- sh -c "exec $mrtsift --collector rrc00 --updates --from 2024-01-01 --until 2025-01-01 --list >/dev/null" |
    grep -Ei 'wall'
