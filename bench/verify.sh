#!/bin/bash
# --verify against a plain copy and against the physical floor, on one
# disk: the device's own time to read the source, write the target and
# read the target back, each with direct I/O (bench/rawio.py), measured in
# the same run; and the alternatives a user has (cp && sync, then cmp
# after the caches are dropped).  Caches dropped before every timed run.
# As root.
#   bench/verify.sh KESTROW [DIR] [SIZE_MIB] [RUNS]
set -euo pipefail
kestrow=$(realpath "$1")
dir=${2:-/var/tmp}
size_mib=${3:-1024}
runs=${4:-5}
rawio=$(realpath "$(dirname "$0")/rawio.py")
command -v hyperfine >/dev/null || apt-get install -y -q hyperfine >/dev/null
work=$(mktemp -d "$dir/kestrow-verify.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
head -c $((size_mib << 20)) /dev/urandom > big.bin
drop='sync && echo 3 > /proc/sys/vm/drop_caches'
prepare="rm -rf out && mkdir out && $drop"
hyperfine --runs "$runs" --prepare "$prepare" --export-markdown "$work/verify.md" \
    -n "plain" "$kestrow big.bin out/ > /dev/null" \
    -n "with verify" "$kestrow --verify big.bin out/ > /dev/null" \
    -n "floor: read + write + read back" \
    "python3 $rawio read big.bin > /dev/null && python3 $rawio write out/big.bin $((size_mib << 20)) > /dev/null && python3 $rawio read out/big.bin > /dev/null" \
    -n "cp && sync, cmp after a drop" \
    "cp big.bin out/ && sync && $drop && cmp big.bin out/big.bin"
cat "$work/verify.md"
