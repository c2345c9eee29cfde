#!/usr/bin/env python3
"""--verify between two disks: builds of kestrow side by side with the
target disk's own time to write the file and read it back.

The two disks are those of bench/two_disks.py (loop devices with direct I/O
over image files, ext4 on each, a cgroup block I/O throttle), with one more
throttle: reads on the target device too, since a verified copy reads its
target back and a real disk's reads are not free.  Each setting is READ/
WRITE/READ-BACK in MB/s: the source device's reads, the target device's
writes and the target device's reads.

The limit of a verified copy between two disks is the target disk's write
plus its read of the file (the source is read meanwhile), measured in the
same rounds with bench/rawio.py (2 MiB pages, as kestrow's buffer) and with
dd, the faster of the two; a copy that reads back only once everything is
written takes the slower of the source's read and the target's write, plus
the read-back.

    verify_two_disks.py --kestrow PATH [--compare LABEL=PROGRAM]...
                        [--dir DIR] [--size GIB] [--rates 300/300/300,150/300/300]
                        [--rounds N] [--out DIR]

Writes verify-two-disks.md and .json to the output directory.  Run as root.
"""
import argparse
import atexit
import os
import shlex
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import two_disks  # noqa: E402
from bench import GIB, MIB, log  # noqa: E402

PLAIN = "kestrow, no --verify"
SOURCE_READ = "source device read"
TARGET_BOTH = "target write + read back (rawio)"
TARGET_BOTH_DD = "target write + read back (dd)"
GOAL = 1.1


def set_rates(kind, group, source, target, read_mbps, write_mbps, read_back_mbps):
    two_disks.set_rates(kind, group, source, target, read_mbps, write_mbps)
    read_back_bps = int(read_back_mbps * 1e6)
    if kind == "v1":
        two_disks.write_control(group, "blkio.throttle.read_bps_device", f"{target} {read_back_bps}")
    else:
        two_disks.write_control(group, "io.max", f"{target} rbps={read_back_bps}")


def tools_for(state, group, src_dir, dst_dir, name, size):
    src = os.path.join(src_dir, name)
    target = os.path.join(dst_dir, name)
    raw = os.path.join(dst_dir, "device.bin")
    rawio = f"{shlex.quote(sys.executable)} {shlex.quote(bench.RAWIO)}"
    both_rawio = f"{rawio} write {shlex.quote(raw)} {size} > /dev/null && {rawio} read {shlex.quote(raw)} > /dev/null"
    both_dd = (f"dd if=/dev/zero of={shlex.quote(raw)} bs=60M count={size} iflag=count_bytes "
               f"oflag=direct,dsync status=none && dd if={shlex.quote(raw)} of=/dev/null bs=60M iflag=direct "
               "status=none")
    tools = [{"name": label, "argv": [program, "--verify", name, dst_dir + "/"], "cwd": src_dir, "target": target,
              "copies": True} for label, program in state["builds"]]
    tools += [
        {"name": PLAIN, "argv": [state["builds"][0][1], name, dst_dir + "/"], "cwd": src_dir, "target": target,
         "copies": True},
        {"name": SOURCE_READ, "argv": ["dd", f"if={src}", "of=/dev/null", "bs=60M", "iflag=direct", "status=none"]},
        {"name": TARGET_BOTH, "argv": ["sh", "-c", both_rawio], "target": raw},
        {"name": TARGET_BOTH_DD, "argv": ["sh", "-c", both_dd], "target": raw},
    ]
    for tool in tools:
        tool["argv"] = two_disks.in_group(group, tool["argv"])
    return tools


def check_copy(size):
    def check(tool, round_index):
        if tool.get("copies") and os.path.getsize(tool["target"]) != size:
            sys.exit(f"verify_two_disks: {tool['name']} left {os.path.getsize(tool['target'])} bytes, not {size}")
        bench.remove_path(tool.get("target"))
    return check


def bench_setting(state, kind, group, disks, name, size, rates, rounds):
    (src_dev, src_dir), (dst_dev, dst_dir) = disks
    set_rates(kind, group, two_disks.device_number(src_dev), two_disks.device_number(dst_dev), *rates)
    log(f"{bench.size_label(size)} at {'/'.join(f'{r:g}' for r in rates)} MB/s: {rounds} rounds")
    samples = bench.run_rounds(state, tools_for(state, group, src_dir, dst_dir, name, size), rounds,
                               check_copy(size))
    summary = {k: bench.summarize(v) for k, v in samples.items()}
    limit = min(summary[TARGET_BOTH]["median"], summary[TARGET_BOTH_DD]["median"])
    return {"size": size, "rates": rates, "samples": samples, "summary": summary, "limit": limit}


def report(entries, state, kind):
    lines = ["# --verify between two disks", "",
             f"Throttle: cgroup {kind}; loop devices with direct I/O over image files in {state['dir']}. "
             f"Rounds per setting: {state['rounds']}; median wall seconds (min–max).", ""]
    for e in entries:
        read, write, read_back = e["rates"]
        lines += [f"## {bench.size_label(e['size'])}, source read {read:g} MB/s, target write {write:g} MB/s, "
                  f"target read {read_back:g} MB/s", "",
                  "| tool | median s | min–max s | / target write + read | CPU s | max RSS MiB |",
                  "|---|---|---|---|---|---|"]
        for name, s in e["summary"].items():
            lines.append(f"| {name} | {s['median']:.2f} | {s['min']:.2f}–{s['max']:.2f} | "
                         f"{s['median'] / e['limit']:.2f} | {s['cpu_seconds']:.2f} | {s['maxrss_kib'] / 1024:.1f} |")
        first = state["builds"][0][0]
        ratio = e["summary"][first]["median"] / e["limit"]
        lines += ["", f"{first} / target write + read: {ratio:.2f} (goal ≤ {GOAL}: "
                  f"{'met' if ratio <= GOAL else 'NOT met'})", ""]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kestrow", required=True)
    parser.add_argument("--compare", action="append", default=[], metavar="LABEL=PROGRAM")
    parser.add_argument("--dir", default="/var/tmp")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "results"))
    parser.add_argument("--size", type=float, default=1, help="GiB")
    parser.add_argument("--rates", default="300/300/300,150/300/300", help="READ/WRITE/READ-BACK MB/s, ...")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("verify_two_disks: needs root (loop devices, mounts, cgroups)")
    kind = two_disks.io_controller()
    if kind is None:
        sys.exit("verify_two_disks: no block I/O throttle here")
    atexit.register(two_disks.tear_down)
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, two_disks.end_on_signal)
    size = int(args.size * GIB)
    builds = [("kestrow --verify", os.path.abspath(args.kestrow))]
    builds += [(c.split("=", 1)[0] + " --verify", os.path.abspath(c.split("=", 1)[1])) for c in args.compare]
    state = {"builds": builds, "can_drop_caches": True, "dir": args.dir, "rounds": args.rounds}

    scratch = tempfile.mkdtemp(prefix="kestrow-verify-two-disks-", dir=args.dir)
    two_disks.undo_steps.append((f"remove {scratch}", lambda: two_disks.run(["rm", "-rf", "--", scratch])))
    disk_size = size + size // 8 + 256 * MIB
    disks = [two_disks.make_disk(scratch, "source", disk_size), two_disks.make_disk(scratch, "target", disk_size)]
    group = two_disks.make_group(kind)
    name = "source.bin"
    bench.make_random_file(os.path.join(disks[0][1], name), size)
    entries = [bench_setting(state, kind, group, disks, name, size, tuple(float(r) for r in text.split("/")),
                             args.rounds) for text in args.rates.split(",")]
    two_disks.write_results(args.out, "verify-two-disks", kind, entries, report(entries, state, kind))


if __name__ == "__main__":
    main()
