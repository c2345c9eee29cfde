#!/bin/bash
# --archive against the tools a user has for copying a tree as it is (cp -a
# && sync, rsync -aHAX --fsync where installed), on one disk, the caches
# dropped before every run: /etc, /usr/lib (or the part given), and a tree
# of hard-linked files (NAMES names of FILES files of 64 KiB + 100 bytes,
# each file's names spread over ten directories).  As root.
#   bench/archive.sh KESTROW [DIR] [RUNS] [LIB_TREE] [FILES] [NAMES]
set -euo pipefail
kestrow=$(realpath "$1")
dir=${2:-/var/tmp}
runs=${3:-3}
lib=${4:-/usr/lib}
files=${5:-1000}
names=${6:-10000}
command -v hyperfine >/dev/null || apt-get install -y -q hyperfine >/dev/null
work=$(mktemp -d "$dir/kestrow-archive.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir -p linked
for d in $(seq 0 9); do mkdir linked/d$d; done
head -c $((65636)) /dev/urandom > seed.bin
for f in $(seq 1 "$files"); do
    cp seed.bin linked/d0/f$f
    printf '%08d' "$f" | dd of=linked/d0/f$f conv=notrunc status=none
    for n in $(seq 1 $((names / files - 1))); do ln linked/d0/f$f linked/d$((n % 10))/f$f.$n; done
done
drop='sync && echo 3 > /proc/sys/vm/drop_caches'
prepare="rm -rf out && mkdir out && $drop"
for tree in /etc "$lib" "$work/linked"; do
    echo "## $tree"
    alternatives=(-n "cp -a && sync" "cp -a $tree out/ && sync")
    if command -v rsync >/dev/null; then
        alternatives+=(-n "rsync -aHAX --fsync" "rsync -aHAX --fsync $tree out/")
    fi
    hyperfine --runs "$runs" --prepare "$prepare" --export-markdown "$work/archive.md" \
        -n "kestrow --archive" "cd $(dirname "$tree") && $kestrow --archive $(basename "$tree") $work/out/ > /dev/null" \
        "${alternatives[@]}" > /dev/null
    cat "$work/archive.md"
done
