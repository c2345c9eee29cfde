#!/usr/bin/env python3
"""What the wide, extended-length names cost kestrow.exe: a copy of the
/usr/include tree under Wine by two Windows programs in one run, taking
turns round by round, so that a slow spell of the shared machine falls on
both alike.

    bench/names_wine.py --before OLD.exe --after NEW.exe [--rounds N]
                        [--dir DIR] [--out FILE]

OLD.exe is the program before the change (narrow calls), NEW.exe the one
after it (every name converted to UTF-16 and made an absolute \\\\?\\
path).  Both copy the same tree into an empty directory; the wall time of
each whole run is taken, Wine's start included (the same for both).
Beside it, the conversion alone is timed natively (bench/wide_names_cost.cpp,
built here with g++) on the names of the same tree, sources and targets as
kestrow joins them.  The table goes to standard output and, with --out, to
FILE.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))

import harness  # noqa: E402
import trees  # noqa: E402


def tree_size(root):
    """(files, directories, longest Windows path below root's parent)."""
    files = directories = longest = 0
    for dirpath, dirnames, filenames in os.walk(root):
        directories += len(dirnames)
        files += len(filenames)
        for name in dirnames + filenames:
            longest = max(longest, len(os.path.relpath(os.path.join(dirpath, name), os.path.dirname(root))))
    return files, directories, longest


def conversion_cost(root, work):
    """The native cost of one conversion, as wide_names_cost prints it."""
    repo = os.path.dirname(HERE)
    program = os.path.join(work, "wide_names_cost")
    subprocess.run(["g++", "-O2", "-std=c++17", "-I", repo, "-o", program,
                    os.path.join(HERE, "wide_names_cost.cpp"),
                    os.path.join(repo, "platform", "win", "wide_names.cpp")], check=True)
    names = []
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            source = os.path.relpath(os.path.join(dirpath, name), work).replace("/", "\\")
            names += [source, "out\\" + source]
    result = subprocess.run([program, "20"], input="\n".join(names) + "\n", capture_output=True, text=True,
                            check=True)
    return result.stdout.strip()


def timed_copy(exe, work):
    out = os.path.join(work, "out")
    shutil.rmtree(out, ignore_errors=True)
    os.mkdir(out)
    with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
        start = time.monotonic()
        status = subprocess.run(["wine", exe, "include", "out\\"], cwd=work, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=stderr).returncode
        elapsed = time.monotonic() - start
        stderr.seek(0)
        if status != 0:
            sys.exit(f"{exe}: status {status}: {stderr.read().decode(errors='replace')}")
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True, help="kestrow.exe before the change")
    parser.add_argument("--after", required=True, help="kestrow.exe after the change")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--dir", default="/var/tmp", help="where the tree and its copies go")
    parser.add_argument("--out", help="also write the table to this file")
    args = parser.parse_args()
    programs = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}

    harness.wine_env()
    work = tempfile.mkdtemp(prefix="kestrow-names-bench-", dir=args.dir)
    try:
        root = trees.copy_of_usr_include(work)
        # Wine's names are case-insensitive: one of each colliding set.
        trees.drop_case_collisions(root)
        files, directories, longest = tree_size(root)
        conversion = conversion_cost(root, work)
        times = {name: [] for name in programs}
        # One untimed copy each: Wine's own start-up files are then cached.
        for exe in programs.values():
            timed_copy(exe, work)
        for round_index in range(args.rounds):
            order = list(programs) if round_index % 2 == 0 else list(reversed(programs))
            for name in order:
                times[name].append(timed_copy(programs[name], work))
                print(f"round {round_index + 1}: {name} {times[name][-1]:.2f} s", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    items = files + directories + 1
    median = {name: statistics.median(values) for name, values in times.items()}
    lines = [
        f"/usr/include under Wine: {files} files, {directories} directories, longest path "
        f"{longest} characters; {args.rounds} rounds, taking turns.",
        "",
        "| program | median | fastest | slowest |",
        "|---|---|---|---|",
    ]
    for name in programs:
        lines.append(f"| {name} | {median[name]:.2f} s | {min(times[name]):.2f} s | {max(times[name]):.2f} s |")
    change = median["after"] - median["before"]
    lines += ["", f"after - before: {change:+.2f} s ({change / median['before'] * 100:+.1f}%), "
              f"{change / items * 1e6:+.0f} µs per item.",
              "", f"The conversion alone, natively: {conversion}."]
    table = "\n".join(lines) + "\n"
    print(table)
    if args.out:
        with open(args.out, "w") as f:
            f.write(table)


if __name__ == "__main__":
    main()
