#!/usr/bin/env python3
"""Two kestrow programs side by side, in interleaved rounds, on the trees and
files where batched flushes matter: /usr/include and trees of 10,000 and
50,000 small files (against cp -a && sync and rsync -a --fsync), 1 GiB and
4 GiB files, the page cache a tree copy leaves, and the flush calls per
1,000 files under strace -c.

    python3 bench/batches.py --before OLD_KESTROW --after NEW_KESTROW \
        [--dir /var/tmp] [--rounds 3] [--out results.md]

Run as root (caches are dropped before every timed run).  Reuses bench.py's
tree maker, timing and strace summary.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

FLUSH_CALLS = ("fdatasync", "fsync", "syncfs")


def tree_tools(before, after, parent, name, dst):
    target = os.path.join(dst, name)
    commands = {
        "kestrow before": [before, name, dst + "/"],
        "kestrow after": [after, name, dst + "/"],
        "cp -a && sync": ["sh", "-c", 'cp -a -- "$1" "$2" && sync', "sh", name, dst + "/"],
        "rsync -a --fsync": ["rsync", "-a", "--fsync", name, dst + "/"],
    }
    return [{"name": n, "argv": a, "cwd": parent, "target": target} for n, a in commands.items()]


def file_tools(before, after, src_dir, name, dst):
    target = os.path.join(dst, name)
    return [{"name": n, "argv": [k, name, dst + "/"], "cwd": src_dir, "target": target}
            for n, k in (("kestrow before", before), ("kestrow after", after))]


def cached_bytes(root):
    """Page-cache bytes of every file below root (fincore)."""
    names = [os.path.join(d, n) for d, _, files in os.walk(root) for n in files]
    total = 0
    for i in range(0, len(names), 2000):
        out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES"] + names[i:i + 2000],
                             capture_output=True, text=True, check=True).stdout
        total += sum(int(x) for x in out.split())
    return total


def page_cache_after(state, kestrow, parent, name, dst):
    target = os.path.join(dst, name)
    bench.remove_path(target)
    bench.drop_caches(state)
    subprocess.run([kestrow, name, dst + "/"], cwd=parent, stdout=subprocess.DEVNULL, check=True)
    result = {"source": cached_bytes(os.path.join(parent, name)), "target": cached_bytes(target)}
    bench.remove_path(target)
    return result


def flush_calls(state, kestrow, parent, name, dst, files):
    target = os.path.join(dst, name)
    bench.remove_path(target)
    bench.drop_caches(state)
    calls = bench.strace_summary(state, [kestrow, name, dst + "/"], parent)
    bench.remove_path(target)
    per = 1000.0 / files
    return {c: (calls.get(c, (0, 0.0))[0] * per, calls.get(c, (0, 0.0))[1] * per) for c in FLUSH_CALLS}


def medians(samples):
    return {name: statistics.median(s["wall"] for s in runs) for name, runs in samples.items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", required=True)
    parser.add_argument("--after", required=True)
    parser.add_argument("--dir", default="/var/tmp")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--out", default=None)
    parser.add_argument("--skip-files", action="store_true")
    args = parser.parse_args()
    state = {"can_drop_caches": os.access("/proc/sys/vm/drop_caches", os.W_OK)}
    work = tempfile.mkdtemp(prefix="kestrow-batches-", dir=args.dir)
    src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
    os.makedirs(src)
    os.makedirs(dst)
    lines = []
    try:
        subprocess.run(["cp", "-a", "/usr/include", os.path.join(src, "include")], check=True)
        bench.remove_symlinks(os.path.join(src, "include"))
        trees = [("include", None)]
        for count in (10000, 50000):
            bench.make_small_tree(os.path.join(src, f"tree{count}"), count, count)
            trees.append((f"tree{count}", count))
        lines.append("| tree | files | kestrow before | kestrow after | cp -a && sync | rsync -a --fsync "
                     "| after / cp | after / rsync |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for name, _ in trees:
            counts = bench.tree_counts(os.path.join(src, name))
            samples = bench.run_rounds(state, tree_tools(args.before, args.after, src, name, dst), args.rounds)
            m = medians(samples)
            runs = {n: ", ".join(f"{s['wall']:.2f}" for s in v) for n, v in samples.items()}
            lines.append(f"| {name} | {counts['files']:,} | {runs['kestrow before']} | {runs['kestrow after']} "
                         f"| {runs['cp -a && sync']} | {runs['rsync -a --fsync']} "
                         f"| {m['kestrow after'] / m['cp -a && sync']:.2f} "
                         f"| {m['kestrow after'] / m['rsync -a --fsync']:.2f} |")
            print(lines[-1], flush=True)
        lines.append("")
        lines.append("| page cache after copying tree10000 | source | target |")
        lines.append("|---|---|---|")
        for label, k in (("kestrow before", args.before), ("kestrow after", args.after)):
            pc = page_cache_after(state, k, src, "tree10000", dst)
            lines.append(f"| {label} | {pc['source'] / 2**20:.1f} MiB | {pc['target'] / 2**20:.1f} MiB |")
            print(lines[-1], flush=True)
        lines.append("")
        lines.append("| per 1,000 files (tree10000, strace -c -w) | fdatasync | fsync | syncfs | seconds in them |")
        lines.append("|---|---|---|---|---|")
        for label, k in (("kestrow before", args.before), ("kestrow after", args.after)):
            fc = flush_calls(state, k, src, "tree10000", dst, 10000)
            lines.append(f"| {label} | {fc['fdatasync'][0]:.1f} | {fc['fsync'][0]:.1f} | {fc['syncfs'][0]:.1f} "
                         f"| {sum(v[1] for v in fc.values()):.3f} |")
            print(lines[-1], flush=True)
        if not args.skip_files:
            lines.append("")
            lines.append("| file | kestrow before | kestrow after |")
            lines.append("|---|---|---|")
            for size in (1 << 30, 4 << 30):
                name = f"file{size >> 30}g"
                bench.make_random_file(os.path.join(src, name), size)
                samples = bench.run_rounds(state, file_tools(args.before, args.after, src, name, dst), args.rounds)
                runs = {n: ", ".join(f"{s['wall']:.2f}" for s in v) for n, v in samples.items()}
                lines.append(f"| {size >> 30} GiB | {runs['kestrow before']} | {runs['kestrow after']} |")
                print(lines[-1], flush=True)
                os.unlink(os.path.join(src, name))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    text = "\n".join(lines) + "\n"
    if args.out:
        with open(args.out, "w") as f:
            f.write(text)
    print(text)


if __name__ == "__main__":
    main()
