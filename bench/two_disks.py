#!/usr/bin/env python3
"""The "two disks" scenario of bench/run.sh: a copy from one disk to
another, where reading and writing can overlap.

Two disks are made from two image files: each is a loop device with direct
I/O (so the loop adds no page cache of its own), an ext4 file system on it,
mounted in a scratch directory.  Each timed command runs in a block I/O
cgroup that throttles reads on the source device and writes on the target
device to the rates asked for:
  * cgroup v1: the blkio controller (/sys/fs/cgroup/blkio),
    blkio.throttle.read_bps_device and blkio.throttle.write_bps_device;
  * cgroup v2, where the io controller is enabled: io.max (rbps, wbps).
A command enters the group by writing its own pid to cgroup.procs before it
starts, so only the timed commands are throttled, not the making of the
source file.  Buffered writes are written back by the kernel's flusher
threads, which belong to no such group: cp's writing escapes the write
throttle (under v1), and its figure is only a lower bound.

Every loop device, mount, group and scratch file is made here and removed
on any exit, an interrupt or a failure included.

    two_disks.py --kestrow PATH [--dir DIR] [--out DIR] [--sizes 1,4]
                 [--rates 300/300,600/200] [--rounds N] [--quick]
                 [--compare LABEL=PROGRAM]... [--same-disk-only]

Rates are READ/WRITE in MB/s (10^6 bytes per second); sizes are in GiB.
--compare times other builds of kestrow in the same rounds.  Writes
two-disks.md and two-disks.json to the output directory.  With
--same-disk-only, the first size is copied within the --dir file system
instead, kestrow and the compared builds side by side with dd direct, into
same-disk.md.  Run as root.
"""
import argparse
import atexit
import json
import os
import shlex
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the timing and reporting helpers of run.sh)
from bench import GIB, MIB, log  # noqa: E402

KESTROW = "kestrow"
DD = "dd direct"
CP = "cp && sync"
DEVICE_READ = "source device read (dd)"
DEVICE_WRITE = "target device write (dd)"
BOTH = "both at once (dd read | dd write)"
# The devices as a buffer of 2 MiB pages sees them (rawio.py), as kestrow's
# buffer is: dd's buffer of 4 KiB pages makes them look slower.
HUGE_READ = bench.HUGE_READ
HUGE_WRITE = bench.HUGE_WRITE
DEVICE_TIMES = [DEVICE_READ, DEVICE_WRITE, HUGE_READ, HUGE_WRITE]
TOOLS_IN_ORDER = [KESTROW, DD, CP, DEVICE_READ, DEVICE_WRITE, BOTH, HUGE_READ, HUGE_WRITE]

BLKIO_V1 = "/sys/fs/cgroup/blkio"
CGROUP_V2 = "/sys/fs/cgroup"
GOAL = 1.1


# ---------------------------------------------------------------------
# Set-up and tear-down: each step pushes its undoing, run in reverse.

undo_steps = []


def tear_down():
    while undo_steps:
        description, action = undo_steps.pop()
        try:
            action()
        except Exception as error:  # noqa: BLE001  (tear down the rest regardless)
            print(f"two_disks: could not {description}: {error}", file=sys.stderr)


def end_on_signal(number, frame):
    sys.exit(128 + number)


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)


def make_disk(scratch, name, size):
    image = os.path.join(scratch, name + ".img")
    with open(image, "wb") as f:
        f.truncate(size)
    device = subprocess.run(["losetup", "--find", "--show", "--direct-io=on", image], check=True,
                            capture_output=True, text=True).stdout.strip()
    undo_steps.append((f"detach {device}", lambda: run(["losetup", "--detach", device])))
    # The tables and journal are written now, not in the background while
    # timed commands run.
    run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", device])
    mount_point = os.path.join(scratch, name)
    os.mkdir(mount_point)
    run(["mount", device, mount_point])
    undo_steps.append((f"unmount {mount_point}", lambda: run(["umount", mount_point])))
    return device, mount_point


def device_number(device):
    st = os.stat(device)
    return f"{os.major(st.st_rdev)}:{os.minor(st.st_rdev)}"


def io_controller():
    """'v1', 'v2' or None: which throttle this machine offers."""
    if os.path.exists(os.path.join(BLKIO_V1, "blkio.throttle.read_bps_device")):
        return "v1"
    try:
        with open(os.path.join(CGROUP_V2, "cgroup.subtree_control")) as f:
            if "io" in f.read().split():
                return "v2"
    except OSError:
        pass
    return None


def write_control(group, name, text):
    with open(os.path.join(group, name), "w") as f:
        f.write(text + "\n")


def make_group(kind):
    parent = BLKIO_V1 if kind == "v1" else CGROUP_V2
    group = os.path.join(parent, f"kestrow-two-disks-{os.getpid()}")
    os.mkdir(group)
    undo_steps.append((f"remove {group}", lambda: os.rmdir(group)))
    return group


def set_rates(kind, group, source, target, read_mbps, write_mbps):
    read_bps = int(read_mbps * 1e6)
    write_bps = int(write_mbps * 1e6)
    if kind == "v1":
        # A new line for a device replaces its old one; 0 removes it.
        write_control(group, "blkio.throttle.read_bps_device", f"{source} {read_bps}")
        write_control(group, "blkio.throttle.write_bps_device", f"{target} {write_bps}")
    else:
        write_control(group, "io.max", f"{source} rbps={read_bps}")
        write_control(group, "io.max", f"{target} wbps={write_bps}")


def in_group(group, argv):
    """argv, started from inside the group."""
    return ["sh", "-c", 'echo $$ > "$0/cgroup.procs" && exec "$@"', group] + argv


# ---------------------------------------------------------------------
# The comparison


def tools_for(kestrow, group, src_dir, dst_dir, name, size, others=()):
    src = os.path.join(src_dir, name)
    target = os.path.join(dst_dir, name)
    raw = os.path.join(dst_dir, "device-write.bin")
    write_raw = ["dd", "if=/dev/zero", f"of={raw}", "bs=60M", f"count={size}", "iflag=count_bytes",
                 "oflag=direct,dsync", "status=none"]
    read_src = ["dd", f"if={src}", "of=/dev/null", "bs=60M", "iflag=direct", "status=none"]
    both = ["sh", "-c", f'{shlex.join(read_src)} & {shlex.join(write_raw)} && wait $!']
    tools = [
        {"name": KESTROW, "argv": [kestrow, name, dst_dir + "/"], "cwd": src_dir, "target": target},
        {"name": DD, "argv": ["dd", f"if={src}", f"of={target}", "bs=60M", "iflag=direct",
                              "oflag=direct,dsync", "status=none"], "target": target},
        {"name": CP, "argv": ["sh", "-c", 'cp -- "$1" "$2" && sync', "sh", src, target], "target": target},
        {"name": DEVICE_READ, "argv": read_src},
        {"name": DEVICE_WRITE, "argv": write_raw, "target": raw},
        {"name": BOTH, "argv": both, "target": raw},
        {"name": HUGE_READ, "argv": [sys.executable, bench.RAWIO, "read", src]},
        {"name": HUGE_WRITE, "argv": [sys.executable, bench.RAWIO, "write", raw, str(size)], "target": raw},
    ]
    # Other builds of kestrow, under their own names, copy like kestrow.
    tools[1:1] = [{"name": label, "argv": [program, name, dst_dir + "/"], "cwd": src_dir, "target": target,
                   "copies": True} for label, program in others]
    for tool in tools:
        tool["argv"] = in_group(group, tool["argv"])
    return tools


def check_copy(src, size):
    """Checks a copy, then removes what the run wrote: the target disk
    holds one file of the size at a time."""
    def check(tool, round_index):
        target = tool.get("target")
        if tool["name"] in (KESTROW, DD, CP) or tool.get("copies"):
            if os.path.getsize(target) != size:
                sys.exit(f"two_disks: {tool['name']} left {os.path.getsize(target)} bytes, not {size}")
            if (tool["name"] == KESTROW or tool.get("copies")) and round_index == 0 and not bench.same_content(src, target):
                sys.exit(f"two_disks: kestrow's copy differs from {src}")
        bench.remove_path(target)
    return check


def bench_setting(state, kind, group, disks, size, read_mbps, write_mbps, rounds):
    (src_dev, src_dir), (dst_dev, dst_dir) = disks
    set_rates(kind, group, device_number(src_dev), device_number(dst_dev), read_mbps, write_mbps)
    name = f"source-{size // GIB}g.bin"
    log(f"{bench.size_label(size)} at {read_mbps:g}/{write_mbps:g} MB/s: {rounds} rounds")
    tools = tools_for(state["kestrow"], group, src_dir, dst_dir, name, size, state["others"])
    samples = bench.run_rounds(state, tools, rounds, check_copy(os.path.join(src_dir, name), size))
    summary = {k: bench.summarize(v) for k, v in samples.items()}
    # Each device's own time is the faster of the two ways of measuring it,
    # and the copy's limit the slower device's.
    reading = min(summary[DEVICE_READ]["median"], summary[HUGE_READ]["median"])
    writing = min(summary[DEVICE_WRITE]["median"], summary[HUGE_WRITE]["median"])
    slower = max(reading, writing)
    return {"size": size, "read_mbps": read_mbps, "write_mbps": write_mbps, "samples": samples,
            "summary": summary, "slower_device": slower,
            "kestrow_ratio": summary[KESTROW]["median"] / slower}


def bench_same_disk(state, size, rounds):
    """The same copy within one disk (the --dir file system, no throttle):
    kestrow and the builds compared, side by side with dd direct, to show
    that a copy on one disk is as before."""
    work = tempfile.mkdtemp(prefix="kestrow-same-disk-", dir=state["dir"])
    undo_steps.append((f"remove {work}", lambda: subprocess.run(["rm", "-rf", "--", work], check=True)))
    src_dir, dst_dir = os.path.join(work, "src"), os.path.join(work, "dst")
    os.mkdir(src_dir)
    os.mkdir(dst_dir)
    name = "source.bin"
    bench.make_random_file(os.path.join(src_dir, name), size)
    target = os.path.join(dst_dir, name)
    tools = [{"name": KESTROW, "argv": [state["kestrow"], name, dst_dir + "/"], "cwd": src_dir, "target": target}]
    tools += [{"name": label, "argv": [program, name, dst_dir + "/"], "cwd": src_dir, "target": target,
               "copies": True} for label, program in state["others"]]
    tools.append({"name": DD, "argv": ["dd", f"if={os.path.join(src_dir, name)}", f"of={target}", "bs=60M",
                                       "iflag=direct", "oflag=direct,dsync", "status=none"], "target": target})
    log(f"{bench.size_label(size)} on one disk ({state['dir']}): {rounds} rounds")
    samples = bench.run_rounds(state, tools, rounds, check_copy(os.path.join(src_dir, name), size))
    return {"size": size, "samples": samples, "summary": {k: bench.summarize(v) for k, v in samples.items()}}


def report_same_disk(entry):
    s = entry["summary"]
    dd = s[DD]["median"]
    lines = [f"## {bench.size_label(entry['size'])} on one disk, unthrottled, side by side", "",
             "| tool | median s | min–max s | / dd direct | median of the per-round ratios to dd | CPU s | "
             "max RSS MiB |", "|---|---|---|---|---|---|---|"]
    for name, t in s.items():
        ratios = sorted(a["wall"] / b["wall"] for a, b in zip(entry["samples"][name], entry["samples"][DD]))
        lines.append(f"| {name} | {t['median']:.2f} | {t['min']:.2f}–{t['max']:.2f} | {t['median'] / dd:.2f} | "
                     f"{ratios[len(ratios) // 2]:.2f} | {t['cpu_seconds']:.2f} | {t['maxrss_kib'] / 1024:.1f} |")
    return "\n".join(lines) + "\n"


def report(entries, state, kind):
    lines = ["# Two disks", "",
             f"Throttle: cgroup {kind} ({'blkio' if kind == 'v1' else 'io.max'}); "
             f"loop devices with direct I/O over image files in {state['dir']}.",
             f"Rounds per setting: {state['rounds_used']}; median wall seconds (min–max). "
             "The machine is shared: these are not figures of a quiet machine.", ""]
    for e in entries:
        slower = e["slower_device"]
        lines.append(f"## {bench.size_label(e['size'])}, read {e['read_mbps']:g} MB/s, "
                     f"write {e['write_mbps']:g} MB/s")
        lines.append("")
        lines.append("| tool | median s | min–max s | / slower device | CPU s | max RSS MiB |")
        lines.append("|---|---|---|---|---|---|")
        for name in TOOLS_IN_ORDER[:1] + [label for label, _ in state["others"]] + TOOLS_IN_ORDER[1:]:
            s = e["summary"][name]
            lines.append(f"| {name} | {s['median']:.2f} | {s['min']:.2f}–{s['max']:.2f} | "
                         f"{s['median'] / slower:.2f} | {s['cpu_seconds']:.2f} | {s['maxrss_kib'] / 1024:.1f} |")
        verdict = "met" if e["kestrow_ratio"] <= GOAL else "NOT met"
        lines.append("")
        lines.append(f"kestrow / slower device: {e['kestrow_ratio']:.2f} (goal ≤ {GOAL}: {verdict})")
        lines.append("")
    return "\n".join(lines)


def write_results(out, stem, kind, entries, text):
    """STEM.json (every sample) and STEM.md (the report) in `out`, and the
    report on standard output."""
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, stem + ".json"), "w") as f:
        json.dump({"controller": kind, "entries": entries}, f, indent=1)
    with open(os.path.join(out, stem + ".md"), "w") as f:
        f.write(text + "\n")
    print(text)


def parse_rates(text):
    pairs = []
    for item in text.split(","):
        read, write = item.split("/")
        pairs.append((float(read), float(write)))
    return pairs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kestrow", required=True)
    parser.add_argument("--dir", default="/var/tmp")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"))
    parser.add_argument("--sizes", default="1,4", help="GiB, comma-separated")
    parser.add_argument("--rates", default="300/300,600/200")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="1 GiB only, 2 rounds")
    parser.add_argument("--compare", action="append", default=[], metavar="LABEL=PROGRAM",
                        help="another build of kestrow to time alongside, under LABEL")
    parser.add_argument("--same-disk-only", action="store_true",
                        help="only the side-by-side copy of the first size within one disk (--dir)")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("two_disks: needs root (loop devices, mounts, cgroups)")
    kind = io_controller()
    if kind is None:
        sys.exit("two_disks: no block I/O throttle here (neither cgroup v1 blkio nor v2 io)")
    sizes = [1 * GIB] if args.quick else [int(float(s) * GIB) for s in args.sizes.split(",")]
    rounds = 2 if args.quick else args.rounds

    atexit.register(tear_down)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, end_on_signal)
    kestrow = os.path.abspath(args.kestrow)
    others = [(c.split("=", 1)[0], os.path.abspath(c.split("=", 1)[1])) for c in args.compare]
    state = {"kestrow": kestrow, "can_drop_caches": True, "dir": args.dir, "rounds_used": rounds,
             "others": others}
    if args.same_disk_only:
        text = report_same_disk(bench_same_disk(state, sizes[0], rounds))
        os.makedirs(args.out, exist_ok=True)
        with open(os.path.join(args.out, "same-disk.md"), "w") as f:
            f.write(text)
        print(text)
        return

    scratch = tempfile.mkdtemp(prefix="kestrow-two-disks-", dir=args.dir)
    undo_steps.append((f"remove {scratch}", lambda: subprocess.run(["rm", "-rf", "--", scratch], check=True)))
    # Room for the largest file, its file system's own blocks and a margin.
    disk_size = max(sizes) + max(sizes) // 8 + 256 * MIB
    disks = [make_disk(scratch, "source", disk_size), make_disk(scratch, "target", disk_size)]
    group = make_group(kind)

    entries = []
    for size in sizes:
        name = f"source-{size // GIB}g.bin"
        log(f"making {name}")
        bench.make_random_file(os.path.join(disks[0][1], name), size)
        for read_mbps, write_mbps in parse_rates(args.rates):
            entries.append(bench_setting(state, kind, group, disks, size, read_mbps, write_mbps, rounds))
        os.unlink(os.path.join(disks[0][1], name))

    write_results(args.out, "two-disks", kind, entries, report(entries, state, kind))


if __name__ == "__main__":
    main()
