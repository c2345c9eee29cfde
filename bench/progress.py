#!/usr/bin/env python3
"""The cost of the progress status: the same copies with the status drawn
(KESTROW_PROGRESS=always, standard output and standard error on one
pseudo-terminal that a reader drains, as a terminal would) and without it
(never, same terminal), taking turns round by round so that a slow spell of
a shared disk falls on both alike; and the system calls per block, from
strace -c, both ways.

    bench/progress.py --kestrow build/linux/kestrow [--dir /var/tmp] [--rounds 5]

Prints a Markdown table for BENCHMARKS.md.  The page cache is not dropped
(the file data bypass it either way; the tree's metadata is warm for both).
"""
import argparse
import os
import pty
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1 << 20
GIB = 1 << 30
BLOCK = 0x3C00000


def drain(fd):
    while True:
        try:
            if not os.read(fd, 65536):
                return
        except OSError:
            return


def run_on_terminal(argv, cwd, setting, prefix=()):
    """Runs argv with both streams on a fresh pseudo-terminal; seconds."""
    master, slave = pty.openpty()
    reader = threading.Thread(target=drain, args=(master,), daemon=True)
    reader.start()
    env = dict(os.environ, KESTROW_PROGRESS=setting)
    start = time.monotonic()
    done = subprocess.run(list(prefix) + argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=slave, stderr=slave, check=False)
    seconds = time.monotonic() - start
    os.close(slave)
    reader.join(timeout=5)
    os.close(master)
    if done.returncode != 0:
        sys.exit(f"{argv}: status {done.returncode}")
    return seconds


def timed_pairs(kestrow, work, source, rounds):
    times = {"always": [], "never": []}
    for r in range(rounds):
        order = ["always", "never"] if r % 2 == 0 else ["never", "always"]
        for setting in order:
            out = os.path.join(work, "out")
            os.mkdir(out)
            times[setting].append(run_on_terminal([kestrow, source, "out/"], work, setting))
            shutil.rmtree(out)
    return times


def syscalls(kestrow, work, source, setting):
    """strace -c -f of one copy: {call: count}."""
    summary = os.path.join(work, "strace.txt")
    out = os.path.join(work, "out")
    os.mkdir(out)
    run_on_terminal([kestrow, source, "out/"], work, setting,
                    prefix=["strace", "-f", "-c", "-o", summary])
    shutil.rmtree(out)
    counts = {}
    for line in open(summary):
        fields = line.split()
        if len(fields) >= 5 and fields[-1] != "total" and re.fullmatch(r"\d+", fields[3]):
            counts[fields[-1]] = int(fields[3])
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrow", required=True)
    parser.add_argument("--dir", default="/var/tmp")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--tree", default="/usr/include")
    args = parser.parse_args()
    kestrow = os.path.abspath(args.kestrow)
    work = tempfile.mkdtemp(prefix="kestrow-progress-bench-", dir=args.dir)
    try:
        with open(os.path.join(work, "big.bin"), "wb") as f:
            for _ in range(GIB // (16 * MIB)):
                f.write(os.urandom(16 * MIB))
        tree = os.path.join(work, "tree")
        subprocess.run(["cp", "-a", args.tree, tree], check=True)
        # Links that lead out of the tree dangle in the copy: a source kestrow cannot open.
        for parent, dirs, files in os.walk(tree):
            for name in dirs + files:
                path = os.path.join(parent, name)
                if os.path.islink(path) and not os.path.exists(path):
                    os.remove(path)
        print("| copy | with status (median of %d) | without | ratio |" % args.rounds)
        print("|---|---|---|---|")
        for label, source in (("1 GiB file", "big.bin"), (f"{args.tree} tree", "tree")):
            times = timed_pairs(kestrow, work, source, args.rounds)
            with_status = statistics.median(times["always"])
            without = statistics.median(times["never"])
            print(f"| {label} | {with_status:.3f} s | {without:.3f} s | {with_status / without:.3f} |",
                  flush=True)
            print(f"<!-- {label}: always {times['always']} never {times['never']} -->", flush=True)
        blocks = GIB // BLOCK + 1
        print()
        print(f"System calls of one 1 GiB copy ({blocks} blocks), strace -c -f:")
        print()
        with_counts = syscalls(kestrow, work, "big.bin", "always")
        without_counts = syscalls(kestrow, work, "big.bin", "never")
        print("| call | with status | without | extra per block |")
        print("|---|---|---|---|")
        for call in sorted(set(with_counts) | set(without_counts)):
            a, b = with_counts.get(call, 0), without_counts.get(call, 0)
            print(f"| {call} | {a} | {b} | {(a - b) / blocks:.2f} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
