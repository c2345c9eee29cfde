#!/usr/bin/env python3
"""Several files at once (KESTROW_FILES_AT_ONCE) against one at a time, the
build before, `cp -a && sync` and `rsync -a --fsync`, side by side in one run:
/usr/include, 10,000 files of 4-7 KiB in 100 directories and 1,000 files of
1 MiB in 10.  Caches are dropped before every timed run and the tools take
turns, round by round; the figures are medians of wall time, with the CPU time
(user + system) of the same runs.  Then the peak memory of the largest count
and the system calls per file of the 10,000-file tree (strace -f -c).

    sudo bench/parallel.py NEW_KESTROW [--before OLD_KESTROW] [--dir /var/tmp]
                           [--rounds 5] [--counts 1,4,8,16] [--trees include,small,mib,kib256,...]
                           [--peers]
"""

import argparse
import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def make_trees(work, which):
    trees = {}
    if "include" in which:
        subprocess.run(["cp", "-a", "/usr/include", os.path.join(work, "include")], check=True)
        # Links that lead nowhere stop the copy of the build before.
        subprocess.run(["find", os.path.join(work, "include"), "-xtype", "l", "-delete"], check=True)
        trees["include"] = "/usr/include"
    rng = random.Random(10000)
    if "small" in which:
        for d in range(100):
            os.makedirs(os.path.join(work, "small", f"d{d:02}"))
            for i in range(100):
                with open(os.path.join(work, "small", f"d{d:02}", f"f{i:03}"), "wb") as f:
                    f.write(rng.randbytes(rng.randint(4096, 7 * 1024)))
        trees["small"] = "10,000 x 4-7 KiB"
    if "mib" in which:
        for d in range(10):
            os.makedirs(os.path.join(work, "mib", f"d{d}"))
            for i in range(100):
                with open(os.path.join(work, "mib", f"d{d}", f"f{i:03}"), "wb") as f:
                    f.write(rng.randbytes(1 << 20))
        trees["mib"] = "1,000 x 1 MiB"
    # kibN: 400 files of N KiB in 4 directories, for the size up to which
    # several at once pay.
    for kind in which:
        if kind.startswith("kib"):
            size = int(kind[3:]) << 10
            for d in range(4):
                os.makedirs(os.path.join(work, kind, f"d{d}"))
                for i in range(100):
                    with open(os.path.join(work, kind, f"d{d}", f"f{i:03}"), "wb") as f:
                        f.write(rng.randbytes(size))
            trees[kind] = f"400 x {kind[3:]} KiB"
    return trees


def tools(new, before, counts, peers=True):
    listed = []
    if before:
        listed.append(("before", lambda src, dst: ([before, src, dst + "/"], {})))
    for n in counts:
        listed.append((f"{n} at once", lambda src, dst, n=n: ([new, src, dst + "/"], {"KESTROW_FILES_AT_ONCE": str(n)})))
    listed.append(("cp -a && sync", lambda src, dst: (["sh", "-c", f"cp -a {src} {dst}/ && sync"], {})))
    if peers:
        listed.append(("rsync -a --fsync", lambda src, dst: (["rsync", "-a", "--fsync", src, dst + "/"], {})))
    return listed


def timed(argv, env, cwd):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run(argv, cwd=cwd, env=dict(os.environ, **env), stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def bench_tree(work, name, listed, rounds):
    samples = {label: [] for label, _ in listed}
    for r in range(rounds):
        order = listed[r % len(listed):] + listed[:r % len(listed)]
        for label, make in order:
            dst = os.path.join(work, "out")
            shutil.rmtree(dst, ignore_errors=True)
            os.mkdir(dst)
            argv, env = make(name, dst)
            drop_caches()
            samples[label].append(timed(argv, env, work))
    shutil.rmtree(os.path.join(work, "out"), ignore_errors=True)
    return {label: (statistics.median(w for w, _ in s), statistics.median(c for _, c in s))
            for label, s in samples.items()}


def peak_memory(work, new, name, count):
    dst = os.path.join(work, "out")
    shutil.rmtree(dst, ignore_errors=True)
    os.mkdir(dst)
    drop_caches()
    out = subprocess.run(["/usr/bin/time", "-v", new, name, dst + "/"], cwd=work, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=dict(os.environ, KESTROW_FILES_AT_ONCE=str(count)),
                         text=True, check=True).stderr
    shutil.rmtree(dst)
    return int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", out).group(1))


def calls_per_file(work, argv_of, name, files):
    dst = os.path.join(work, "out")
    shutil.rmtree(dst, ignore_errors=True)
    os.mkdir(dst)
    argv, env = argv_of(name, dst)
    drop_caches()
    out = subprocess.run(["strace", "-f", "-c", "-o", "/dev/stderr"] + argv, cwd=work, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=dict(os.environ, **env), text=True).stderr
    shutil.rmtree(dst)
    total = re.search(r"^-+.*\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", out, re.M)
    return int(total.group(1)) / files if total else float("nan")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("new")
    parser.add_argument("--before")
    parser.add_argument("--dir", default="/var/tmp")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--counts", default="1,4,8,16")
    parser.add_argument("--trees", default="include,small,mib")
    parser.add_argument("--no-rsync", action="store_true")
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    new = os.path.realpath(args.new)
    before = os.path.realpath(args.before) if args.before else None
    work = tempfile.mkdtemp(prefix="kestrow-parallel-", dir=args.dir)
    try:
        trees = make_trees(work, args.trees.split(","))
        listed = tools(new, before, counts, not args.no_rsync)
        for name, title in trees.items():
            results = bench_tree(work, name, listed, args.rounds)
            base = results["cp -a && sync"][0]
            print(f"\n### {title} ({args.rounds} rounds, medians)\n")
            print("| tool | wall s | x cp -a && sync | CPU s |")
            print("| --- | ---: | ---: | ---: |")
            for label, (wall, cpu) in results.items():
                print(f"| {label} | {wall:.2f} | {wall / base:.2f} | {cpu:.2f} |")
            sys.stdout.flush()
        top = max(counts)
        for name in ("small", "mib"):
            if name in trees:
                print(f"\nPeak memory, {trees[name]}, {top} at once: {peak_memory(work, new, name, top) / 1024:.1f} MiB")
        if "small" in trees and shutil.which("strace"):
            print("\nSystem calls per file, 10,000 x 4-7 KiB (strace -f -c):")
            for label, make in listed:
                if label.startswith(("before", "1 at once", "8 at once", "cp")):
                    print(f"  {label}: {calls_per_file(work, make, 'small', 10000):.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
