#!/usr/bin/env python3
"""Two builds of kestrow timed on one item with the builds taking turns
round by round (the order swapped every round), the caches dropped before
every run, so that a load that changes during the measurement weighs on
both alike.  hyperfine (bench/compare_builds.sh) runs all rounds of one
build before the other's.  As root (to drop the caches).

    bench/alternate_builds.py WORK_DIR ITEM ROUNDS OLD_KESTROW NEW_KESTROW

ITEM is a file or a tree in WORK_DIR (as bench/compare_builds.sh makes
them: big.bin, small, tree); each run copies it into WORK_DIR/out/.
Prints wall, user and system time per build and the ratios after/before
of the means, the medians and the fastest rounds.
"""
import os
import resource
import statistics
import subprocess
import sys
import time


def timed_copy(program, item):
    subprocess.run("rm -rf out && mkdir out && sync && echo 3 > /proc/sys/vm/drop_caches", shell=True, check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    p = subprocess.run([program, item, "out/"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if p.returncode != 0:
        sys.exit(f"{program} {item} out/: status {p.returncode}")
    return wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime


def main():
    work, item, rounds, old, new = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
    os.chdir(work)
    runs = {"before": [], "after": []}
    for r in range(rounds):
        order = [("before", old), ("after", new)]
        for name, program in order if r % 2 == 0 else reversed(order):
            runs[name].append(timed_copy(os.path.abspath(program) if os.sep in program else program, item))
    for name, times in runs.items():
        wall = [t[0] for t in times]
        print(f"{item} {name}: wall {statistics.mean(wall):.3f} ± {statistics.stdev(wall):.3f} s "
              f"(min {min(wall):.3f}, median {statistics.median(wall):.3f}), "
              f"user {statistics.mean(t[1] for t in times):.3f} s, system {statistics.mean(t[2] for t in times):.3f} s")
    old_wall, new_wall = ([t[0] for t in runs[n]] for n in ("before", "after"))
    print(f"{item} after/before: mean {statistics.mean(new_wall) / statistics.mean(old_wall):.3f}, "
          f"median {statistics.median(new_wall) / statistics.median(old_wall):.3f}, "
          f"fastest {min(new_wall) / min(old_wall):.3f}")


if __name__ == "__main__":
    main()
