#!/bin/bash
# Measures kestrow against the tools a user would pick instead (dd with the
# same direct I/O, cp && sync, rsync with and without --fsync) and against
# the raw device, on the file system of a directory of your choice.
#
#   bench/run.sh [--quick] [--dir DIR] [--out DIR] [--rounds N] [--keep]
#                [--only-two-disks | --no-two-disks]
#
#   --quick     small sizes and few rounds, a few minutes in all
#   --dir DIR   where the files are made; the file system under test
#               (default /var/tmp); a scratch directory inside it is
#               removed at the end
#   --out DIR   where results.md, results.json and the plots go
#               (default bench/results, or bench/results-quick with --quick)
#   --rounds N  rounds per comparison instead of the profile's
#   --keep      leave the scratch directory in place
#   --only-two-disks, --no-two-disks
#               run only, or leave out, the "two disks" scenario
#               (two_disks.py: a copy between two throttled loop devices,
#               made and removed by the script; as root only)
#
# Run it as root: caches are dropped before every timed run, and missing
# packages are installed with apt-get.
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$bench_dir/.." && pwd)

# Debian packages this needs, with a command that shows each is present.
need_packages() {
    local wanted=()
    command -v gnuplot >/dev/null || wanted+=(gnuplot-nox)
    command -v rsync >/dev/null || wanted+=(rsync)
    command -v fincore >/dev/null || wanted+=(util-linux)
    [ -x /usr/bin/time ] || wanted+=(time)
    command -v strace >/dev/null || wanted+=(strace)
    [ -x /usr/bin/python3 ] || wanted+=(python3)
    command -v cmake >/dev/null || wanted+=(cmake)
    command -v g++ >/dev/null || wanted+=(g++)
    command -v make >/dev/null || wanted+=(make)
    echo "${wanted[@]:-}"
}

install_missing() {
    local missing
    missing=$(need_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: missing packages ($missing) and not root: install them first" >&2
        exit 1
    fi
    echo "run.sh: installing $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086  # one word per package
    apt-get install -y -q --no-install-recommends $missing
}

# An incremental build: cheap when the program is up to date.  Tests are
# left out, since the benchmark needs only the program.
build_kestrow() {
    local build="$root/build/bench"
    if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        >"$root/build/bench-configure.log" 2>&1; then
        cat "$root/build/bench-configure.log" >&2
        exit 1
    fi
    cmake --build "$build" -j "$(nproc)" >/dev/null
    echo "$build/kestrow"
}

quick=0
two_disks=yes
out=""
pass=()
while [ $# -gt 0 ]; do
    case "$1" in
        --quick) quick=1; pass+=(--quick) ;;
        --out) out=$2; shift ;;
        --dir|--rounds) pass+=("$1" "$2"); shift ;;
        --keep) pass+=(--keep) ;;
        --only-two-disks) two_disks=only ;;
        --no-two-disks) two_disks=no ;;
        -h|--help) sed -n '2,24p' "$0"; exit 0 ;;
        *) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
if [ -z "$out" ]; then
    out="$bench_dir/results"
    [ $quick -eq 1 ] && out="$bench_dir/results-quick"
fi
mkdir -p "$out"

install_missing
mkdir -p "$root/build"
kestrow=$(build_kestrow)

if [ "$two_disks" != only ]; then
    /usr/bin/python3 "$bench_dir/bench.py" --kestrow "$kestrow" --out "$out" "${pass[@]}"
    gnuplot -e "datadir='$out'" "$bench_dir/plot.gp"
    echo "run.sh: results in $out/results.md, plots $out/throughput.png and $out/per-file.png"
fi
if [ "$two_disks" != no ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "run.sh: the two-disk scenario needs root (loop devices, mounts, cgroups): left out" >&2
    else
        two_disks_args=()
        [ $quick -eq 1 ] && two_disks_args+=(--quick)
        /usr/bin/python3 "$bench_dir/two_disks.py" --kestrow "$kestrow" --out "$out" "${two_disks_args[@]}"
        echo "run.sh: two-disk results in $out/two-disks.md"
    fi
fi
