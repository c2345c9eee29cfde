#!/usr/bin/env python3
"""Two side-by-side measurements of holes and reservation, not run in CI.

  holes.py reservation --old OLD --new NEW [--size BYTES] [--rounds N] [--dir D]
      A dense file copied by two builds of kestrow in turn (the order
      swapped every round, the page cache dropped before each run): the
      cost of reserving the target's room before the first byte, where
      every O_DIRECT|O_DSYNC write then converts unwritten extents.

  holes.py sparse --old OLD --new NEW [--logical BYTES] [--data BYTES]
                  [--old-logical BYTES] [--dir D]
      A sparse image (LOGICAL bytes, DATA bytes of data in 16 pieces)
      copied by the new kestrow, `cp --sparse=always` and `rsync -S`, each
      followed by a sync, and by the old kestrow, which copies it dense;
      the old one gets an image of OLD_LOGICAL bytes with the same data
      when the disk cannot hold a dense copy of the full one.

  holes.py tree --old OLD --new NEW [--files N] [--rounds N] [--dir D]
      A directory of N small files (1 byte to 100 KiB) copied by both
      builds in turn: what the search for data and the reservation add to
      every file (four more system calls, one a fallocate).

  holes.py writes [--size BYTES] [--rounds N] [--dir D]
      Without kestrow: SIZE bytes written in 60 MiB O_DIRECT|O_DSYNC
      writes, with and without fallocate(KEEP_SIZE) first, in turn.

  holes.py small [--files N] [--dir D]
      Without kestrow: small files written as kestrow writes them (created
      write-through, a tail through an ordinary descriptor, fdatasync),
      with and without fallocate(KEEP_SIZE) first, alternating file by
      file so that the disk's slow spells fall on both alike.

Run as root (caches are dropped).  Prints a Markdown table.
"""
import argparse
import contextlib
import ctypes
import mmap
import resource
import os
import shutil
import statistics
import subprocess
import tempfile
import time

MIB = 1 << 20
GIB = 1 << 30


@contextlib.contextmanager
def scratch(directory):
    """A fresh directory in `directory`, removed afterwards."""
    work = tempfile.mkdtemp(prefix="kestrow-holes-", dir=directory)
    try:
        yield work
    finally:
        shutil.rmtree(work, True)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def timed(cmd, cwd):
    drop_caches()
    start = time.monotonic()
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - start


def make_dense(path, size):
    with open(path, "wb") as f:
        chunk = os.urandom(64 * MIB)
        left = size
        while left > 0:
            f.write(chunk[:min(left, len(chunk))])
            left -= len(chunk)


def make_sparse(path, logical, data, pieces=16):
    piece = data // pieces
    with open(path, "wb") as f:
        f.truncate(logical)
        chunk = os.urandom(piece)
        for i in range(pieces):
            f.seek(i * (logical // pieces))
            f.write(chunk)


def kestrow(program, source, out_dir):
    return [program, os.path.basename(source), out_dir + "/"], os.path.dirname(source)


def make_tree(path, files):
    os.mkdir(path)
    for i in range(files):
        with open(os.path.join(path, f"f{i:05d}"), "wb") as f:
            f.write(os.urandom(1 + (i * 7919) % (100 * 1024)))


def side_by_side(args, work, source, size):
    times = {"old": [], "new": []}
    for r in range(args.rounds):
        order = ["old", "new"] if r % 2 == 0 else ["new", "old"]
        for build in order:
            out = os.path.join(work, "out-" + build)
            os.mkdir(out)
            cmd, cwd = kestrow(getattr(args, build), source, out)
            times[build].append(timed(cmd, cwd))
            shutil.rmtree(out)
            print(f"round {r + 1} {build}: {times[build][-1]:.2f} s", flush=True)
    old, new = statistics.median(times["old"]), statistics.median(times["new"])
    print(f"\n| build | median s | min–max s | MB/s |\n| --- | --- | --- | --- |")
    for build in ("old", "new"):
        t = times[build]
        print(f"| {build} | {statistics.median(t):.2f} | {min(t):.2f}–{max(t):.2f} "
              f"| {size / statistics.median(t) / 1e6:.0f} |")
    print(f"\nnew/old median time: {new / old:.3f}")


def reservation(args):
    with scratch(args.dir) as work:
        source = os.path.join(work, "dense.bin")
        make_dense(source, args.size)
        side_by_side(args, work, source, args.size)


def tree(args):
    with scratch(args.dir) as work:
        source = os.path.join(work, "tree")
        make_tree(source, args.files)
        size = sum(os.path.getsize(os.path.join(source, n)) for n in os.listdir(source))
        side_by_side(args, work, source, size)


def sparse(args):
    with scratch(args.dir) as work:
        source = os.path.join(work, "image.raw")
        make_sparse(source, args.logical, args.data)
        small = os.path.join(work, "small.raw")
        make_sparse(small, args.old_logical, args.data)
        runs = [
            ("kestrow (new)", source, lambda out: kestrow(args.new, source, out)),
            ("cp --sparse=always && sync", source,
             lambda out: (["sh", "-c", f"cp --sparse=always '{source}' '{out}/' && sync"], work)),
            ("rsync -S && sync", source,
             lambda out: (["sh", "-c", f"rsync -S '{source}' '{out}/' && sync"], work)),
            ("kestrow (old, dense)", small, lambda out: kestrow(args.old, small, out)),
        ]
        print("| tool | logical | data | s | target allocated |\n| --- | --- | --- | --- | --- |")
        for name, src, command in runs:
            out = os.path.join(work, "out")
            os.mkdir(out)
            cmd, cwd = command(out)
            seconds = timed(cmd, cwd)
            target = os.path.join(out, os.path.basename(src))
            allocated = os.stat(target).st_blocks * 512
            print(f"| {name} | {os.path.getsize(src) / GIB:.0f} GiB | {args.data / GIB:.0f} GiB | {seconds:.1f} "
                  f"| {allocated / GIB:.2f} GiB |", flush=True)
            shutil.rmtree(out)


LIBC = ctypes.CDLL(None, use_errno=True)
FALLOC_FL_KEEP_SIZE = 1


def reserve(fd, size):
    LIBC.fallocate(fd, FALLOC_FL_KEEP_SIZE, ctypes.c_long(0), ctypes.c_long(size))


def write_big(path, size, buffer, reserved):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_DIRECT | os.O_DSYNC, 0o600)
    before, start = resource.getrusage(resource.RUSAGE_SELF), time.monotonic()
    if reserved:
        reserve(fd, size)
    left = size
    while left > 0:
        n = min(len(buffer), left)
        os.write(fd, memoryview(buffer)[:n])
        left -= n
    wall, after = time.monotonic() - start, resource.getrusage(resource.RUSAGE_SELF)
    os.close(fd)
    os.unlink(path)
    return wall, after.ru_stime - before.ru_stime


def writes(args):
    buffer = mmap.mmap(-1, 60 * MIB)
    buffer.write(os.urandom(60 * MIB))
    path = os.path.join(args.dir, "kestrow-holes-writes.bin")
    results = {False: [], True: []}
    for r in range(args.rounds):
        for reserved in ((False, True) if r % 2 == 0 else (True, False)):
            drop_caches()
            results[reserved].append(write_big(path, args.size, buffer, reserved))
    for reserved in (False, True):
        wall = [w for w, _ in results[reserved]]
        system = [s for _, s in results[reserved]]
        print(f"{'reserved' if reserved else 'plain   '}: wall median {statistics.median(wall):.3f} s, "
              f"min {min(wall):.3f} s, system median {statistics.median(system):.3f} s")
    ratios = [b[0] / a[0] for a, b in zip(results[False], results[True])]
    print(f"paired wall ratio, reserved / plain: median {statistics.median(ratios):.3f}")


def write_small(path, data, reserved):
    start = time.monotonic()
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_DSYNC, 0o600)
    if reserved:
        reserve(fd, len(data))
    os.close(fd)
    fd = os.open(path, os.O_WRONLY)
    os.write(fd, data)
    os.fdatasync(fd)
    os.close(fd)
    return time.monotonic() - start


def small(args):
    with scratch(args.dir) as work:
        data = os.urandom(64 * 1024)
        results = {False: [], True: []}
        for i in range(args.files):
            size = 1 + (i * 7919) % (64 * 1024 - 1)
            for reserved in ((False, True) if i % 2 == 0 else (True, False)):
                path = os.path.join(work, f"f{i}-{int(reserved)}")
                results[reserved].append(write_small(path, data[:size], reserved))
        for reserved in (False, True):
            print(f"{'reserved' if reserved else 'plain   '}: per file median "
                  f"{1000 * statistics.median(results[reserved]):.3f} ms")
        ratios = [b / a for a, b in zip(results[False], results[True])]
        print(f"paired ratio, reserved / plain: median {statistics.median(ratios):.3f}")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="what", required=True)
    r = sub.add_parser("reservation")
    r.add_argument("--size", type=int, default=4 * GIB)
    r.add_argument("--rounds", type=int, default=4)
    w = sub.add_parser("writes")
    w.add_argument("--size", type=int, default=2 * GIB)
    w.add_argument("--rounds", type=int, default=16)
    w.add_argument("--dir", default="/var/tmp")
    m = sub.add_parser("small")
    m.add_argument("--files", type=int, default=1000)
    m.add_argument("--dir", default="/var/tmp")
    t = sub.add_parser("tree")
    t.add_argument("--files", type=int, default=2000)
    t.add_argument("--rounds", type=int, default=6)
    s = sub.add_parser("sparse")
    s.add_argument("--logical", type=int, default=100 * GIB)
    s.add_argument("--data", type=int, default=GIB)
    s.add_argument("--old-logical", type=int, default=100 * GIB)
    for p in (r, t, s):
        p.add_argument("--old", required=True)
        p.add_argument("--new", required=True)
        p.add_argument("--dir", default="/var/tmp")
    args = parser.parse_args()
    {"reservation": reservation, "tree": tree, "sparse": sparse, "writes": writes, "small": small}[args.what](args)


if __name__ == "__main__":
    main()
