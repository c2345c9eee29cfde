#!/usr/bin/env python3
"""Several files at once on a device that serves few I/O operations a
second: a loop device (direct I/O, ext4) whose reads and writes are held to
--iops each by the block I/O throttle (cgroup v1 blkio
throttle.read_iops_device and throttle.write_iops_device, or v2 io.max
riops and wiops).  A tree of small files is copied within that file system,
one file at a time against several at once and the device's own choice,
caches dropped before every run, the tools taking turns round by round.
The throttle holds the timed command only (it enters the group before it
starts); the kernel's write-back of buffered tails escapes it under v1.

    sudo bench/throttled.py KESTROW [--iops 300] [--files 1000] [--rounds 3]
                             [--counts 1,8,16] [--dir /var/tmp]

Every loop device, mount, group and scratch file made here is removed on
any exit.
"""

import argparse
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

BLKIO_V1 = "/sys/fs/cgroup/blkio"
V2 = "/sys/fs/cgroup"
undo = []


def tear_down():
    while undo:
        step = undo.pop()
        try:
            step()
        except Exception as e:  # keep undoing the rest
            print(f"throttled: undo failed: {e}", file=sys.stderr)


def make_disk(scratch, size_mib):
    image = os.path.join(scratch, "disk.img")
    with open(image, "wb") as f:
        f.truncate(size_mib << 20)
    device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image], check=True,
                            capture_output=True, text=True).stdout.strip()
    undo.append(lambda: subprocess.run(["losetup", "--detach", device], check=True))
    subprocess.run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", device], check=True)
    mount_point = os.path.join(scratch, "mnt")
    os.mkdir(mount_point)
    subprocess.run(["mount", device, mount_point], check=True)
    undo.append(lambda: subprocess.run(["umount", mount_point], check=True))
    return device, mount_point


def make_group(device, iops):
    number = os.stat(device).st_rdev
    dev = f"{os.major(number)}:{os.minor(number)}"
    if os.path.exists(os.path.join(BLKIO_V1, "blkio.throttle.read_iops_device")):
        group = os.path.join(BLKIO_V1, f"kestrow-throttled-{os.getpid()}")
        os.mkdir(group)
        undo.append(lambda: os.rmdir(group))
        for name in ("blkio.throttle.read_iops_device", "blkio.throttle.write_iops_device"):
            with open(os.path.join(group, name), "w") as f:
                f.write(f"{dev} {iops}\n")
        return group, "v1"
    group = os.path.join(V2, f"kestrow-throttled-{os.getpid()}")
    os.mkdir(group)
    undo.append(lambda: os.rmdir(group))
    with open(os.path.join(group, "io.max"), "w") as f:
        f.write(f"{dev} riops={iops} wiops={iops}\n")
    return group, "v2"


def make_tree(root, files):
    rng = random.Random(300)
    per_directory = 100
    for i in range(files):
        directory = os.path.join(root, f"d{i // per_directory:02}")
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, f"f{i % per_directory:03}"), "wb") as f:
            f.write(rng.randbytes(rng.randint(4096, 7 * 1024)))


def timed_in_group(group, argv, env, cwd):
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")
    start = time.monotonic()
    subprocess.run(["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group] + argv, cwd=cwd,
                   env=dict(os.environ, **env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("kestrow")
    parser.add_argument("--iops", type=int, default=300)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--counts", default="1,8,16")
    parser.add_argument("--dir", default="/var/tmp")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("throttled: needs root (loop device, mount, cgroup)")
    kestrow = os.path.realpath(args.kestrow)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    scratch = tempfile.mkdtemp(prefix="kestrow-throttled-", dir=args.dir)
    undo.append(lambda: shutil.rmtree(scratch))
    try:
        device, mnt = make_disk(scratch, 1024)
        make_tree(os.path.join(mnt, "tree"), args.files)
        group, kind = make_group(device, args.iops)
        rotational = open(f"/sys/block/{os.path.basename(device)}/queue/rotational").read().strip()
        tools = [(f"{n} at once", {"KESTROW_FILES_AT_ONCE": n}) for n in args.counts.split(",")]
        tools.append((f"device's choice (rotational={rotational})", {}))
        samples = {label: [] for label, _ in tools}
        for r in range(args.rounds):
            for label, env in tools[r % len(tools):] + tools[:r % len(tools)]:
                out = os.path.join(mnt, "out")
                shutil.rmtree(out, ignore_errors=True)
                os.mkdir(out)
                samples[label].append(timed_in_group(group, [kestrow, "tree", "out/"], env, mnt))
        print(f"\n### {args.files} x 4-7 KiB on a loop device held to {args.iops} reads and {args.iops} writes "
              f"a second (cgroup {kind}; {args.rounds} rounds)\n")
        print("| kestrow | median s | rounds s |")
        print("| --- | ---: | --- |")
        for label, s in samples.items():
            print(f"| {label} | {statistics.median(s):.2f} | {', '.join(f'{x:.2f}' for x in s)} |")
    finally:
        tear_down()


if __name__ == "__main__":
    main()
