#!/bin/bash
# Two builds of kestrow side by side in one run, with hyperfine: a 1 GiB
# file, 10,000 small files (0 to 16 KiB, in 10 directories) and a copy of
# /usr/include, caches dropped before every timed run,
# the two builds taking turns.  As root (to drop the caches).
#   bench/compare_builds.sh OLD_KESTROW NEW_KESTROW [DIR] [RUNS]
set -euo pipefail
old=$(realpath "$1") new=$(realpath "$2")
dir=${3:-/var/tmp}
runs=${4:-5}
command -v hyperfine >/dev/null || apt-get install -y -q hyperfine >/dev/null
work=$(mktemp -d "$dir/kestrow-compare.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((1 << 30)) /dev/urandom > big.bin
cp -a /usr/include tree
python3 - <<'PY'
import os, random
rng = random.Random(10000)
for d in range(10):
    os.makedirs(f"small/d{d}")
    for i in range(1000):
        with open(f"small/d{d}/f{i:04d}", "wb") as f:
            f.write(rng.randbytes(rng.randrange(16385)))
PY
# Links that lead nowhere stop the builds from before they were passed over.
find tree -xtype l -delete
prepare='rm -rf out && mkdir out && sync && echo 3 > /proc/sys/vm/drop_caches'
for item in big.bin small tree; do
    hyperfine --runs "$runs" --prepare "$prepare" --export-markdown "$work/$item.md" \
        -n "before $item" "$old $item out/ > /dev/null 2>&1" \
        -n "after $item" "$new $item out/ > /dev/null 2>&1"
    cat "$work/$item.md"
done
