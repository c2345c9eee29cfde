#!/usr/bin/env python3
"""Runs the comparisons of bench/run.sh and writes results.json, results.md
and the data files that plot.gp draws.

Every timed run starts with the page cache dropped (when root), and the
tools of one comparison take turns: each round runs every tool once, the
order rotated by one from round to round, so that a slow spell on the
shared disk falls on all of them alike.
"""
import argparse
import datetime
import json
import mmap
import os
import platform
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

KIB = 1 << 10
MIB = 1 << 20
GIB = 1 << 30

PROFILES = {
    "full": {
        "rounds": 5,
        # Files this large take rounds of several minutes on a shared disk.
        "big_rounds": 3,
        "big_from": 2 * GIB,
        "sweep": [64 * MIB, 128 * MIB, 256 * MIB, 512 * MIB, GIB, 2 * GIB, 4 * GIB],
        "large": [64 * MIB, 256 * MIB, GIB, 4 * GIB],
        "cache_size": GIB,
        "memory": [MIB, GIB, 4 * GIB],
        "trees": [1000, 10000, 50000],
        "tree_rounds": 3,
    },
    "quick": {
        "rounds": 2,
        "big_rounds": 2,
        "big_from": GIB,
        "sweep": [16 * MIB, 64 * MIB, 256 * MIB],
        "large": [64 * MIB, 256 * MIB],
        "cache_size": 256 * MIB,
        "memory": [MIB, 64 * MIB, 256 * MIB],
        "trees": [200, 1000, 5000],
        "tree_rounds": 1,
    },
}

# Names of the tools, as the tables and plots show them.
KESTROW = "kestrow"
DD = "dd direct"
CP = "cp && sync"
RSYNC = "rsync"
RSYNC_FSYNC = "rsync --fsync"
DEVICE_READ = "device read"
DEVICE_WRITE = "device write"
HUGE_READ = "device read, 2 MiB pages"
HUGE_WRITE = "device write, 2 MiB pages"
# Tools that time their own transfer, leaving their start-up out.
SELF_TIMED = (HUGE_READ, HUGE_WRITE)
TREE_CP = "cp -a && sync"
TREE_RSYNC = "rsync -a"
TREE_RSYNC_FSYNC = "rsync -a --fsync"

SMALL_FILES_PER_DIRECTORY = 500


def log(text):
    stamp = datetime.datetime.now().strftime("%H:%M:%S")
    print(f"[{stamp}] {text}", flush=True)


def size_label(size):
    if size >= GIB and size % GIB == 0:
        return f"{size // GIB} GiB"
    if size >= MIB and size % MIB == 0:
        return f"{size // MIB} MiB"
    return f"{size} B"


# ---------------------------------------------------------------------
# Running and timing


def drop_caches(state):
    """Writes dirty pages back and empties the page cache, when allowed."""
    subprocess.run(["sync"], check=True)
    if not state["can_drop_caches"]:
        return
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def run_measured(argv, cwd=None, self_timed=False):
    """Runs a command; wall time and the rusage of it and its children.  A
    self-timed command prints "seconds=S huge_kib=K" (rawio.py), and S
    stands for its wall time."""
    with tempfile.TemporaryFile() as err, tempfile.TemporaryFile() as out:
        start = time.perf_counter()
        child = subprocess.Popen(argv, cwd=cwd, stdout=out if self_timed else subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        message = err.read().decode(errors="replace")
        out.seek(0)
        printed = out.read().decode(errors="replace")
    if child.returncode != 0:
        sys.exit(f"bench: {' '.join(argv)} (in {cwd}) failed with {child.returncode}:\n{message}")
    sample = {
        "wall": wall,
        "user": usage.ru_utime,
        "sys": usage.ru_stime,
        "maxrss_kib": usage.ru_maxrss,
    }
    if self_timed:
        fields = dict(f.split("=") for f in printed.split())
        sample["process_wall"] = wall
        sample["wall"] = float(fields["seconds"])
        sample["huge_kib"] = int(fields["huge_kib"])
    return sample


def remove_path(path):
    if path is None or not os.path.lexists(path):
        return
    if os.path.isdir(path) and not os.path.islink(path):
        subprocess.run(["rm", "-rf", "--", path], check=True)
    else:
        os.unlink(path)


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def run_rounds(state, tools, rounds, check=None):
    """Runs every tool once per round; returns {name: [sample, ...]}."""
    samples = {tool["name"]: [] for tool in tools}
    for r in range(rounds):
        for tool in rotated(tools, r):
            remove_path(tool.get("target"))
            drop_caches(state)
            sample = run_measured(tool["argv"], cwd=tool.get("cwd"), self_timed=tool["name"] in SELF_TIMED)
            samples[tool["name"]].append(sample)
            if check is not None:
                check(tool, r)
        log(f"  round {r + 1}/{rounds}: " + ", ".join(
            f"{name} {samples[name][-1]['wall']:.2f}s" for name in samples))
    for tool in tools:
        remove_path(tool.get("target"))
    return samples


def summarize(samples):
    walls = [s["wall"] for s in samples]
    shares = [(s["user"] + s["sys"]) / s["wall"] for s in samples]
    return {
        "median": statistics.median(walls),
        "min": min(walls),
        "max": max(walls),
        "cpu_share": statistics.median(shares),
        "cpu_seconds": statistics.median(s["user"] + s["sys"] for s in samples),
        "maxrss_kib": max(s["maxrss_kib"] for s in samples),
        "runs": len(walls),
    }


# ---------------------------------------------------------------------
# Making sources


def make_random_file(path, size):
    chunk = 8 * MIB
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n
    os.sync()


def make_small_tree(root, count, seed):
    """count files of 1 to 8 KiB, SMALL_FILES_PER_DIRECTORY to a directory."""
    rng = random.Random(seed)
    os.makedirs(root)
    total = 0
    for i in range(count):
        directory = os.path.join(root, f"d{i // SMALL_FILES_PER_DIRECTORY:03d}")
        if i % SMALL_FILES_PER_DIRECTORY == 0:
            os.mkdir(directory)
        size = rng.randint(1 * KIB, 8 * KIB)
        with open(os.path.join(directory, f"f{i:05d}.dat"), "wb") as f:
            f.write(os.urandom(size))
        total += size
    os.sync()
    return total


def tree_counts(root):
    files = directories = size = 0
    for directory, dirs, names in os.walk(root):
        directories += len(dirs)
        files += len(names)
        size += sum(os.lstat(os.path.join(directory, n)).st_size for n in names)
    return {"files": files, "directories": directories + 1, "bytes": size}


def remove_symlinks(root):
    """Drops every symbolic link: kestrow follows them and cp -a and rsync -a
    copy them as links, so a tree without any is the same work for all."""
    removed = 0
    for directory, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(directory, name)
            if os.path.islink(path):
                os.unlink(path)
                removed += 1
    return removed


# ---------------------------------------------------------------------
# Single large files


def huge_pages_possible():
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as f:
            return "[never]" not in f.read()
    except OSError:
        return False


RAWIO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "rawio.py")


def file_tools(kestrow, src_dir, name, dst_dir, size, every=True):
    """The tools of a file comparison: the first five copy, the rest measure
    the device.  Without `every`, only kestrow, dd and the device."""
    src = os.path.join(src_dir, name)
    target = os.path.join(dst_dir, name)
    raw = os.path.join(dst_dir, "device-write.bin")
    tools = [
        {"name": KESTROW, "argv": [kestrow, name, dst_dir + "/"], "cwd": src_dir, "target": target},
        {"name": DD, "argv": ["dd", f"if={src}", f"of={target}", "bs=60M", "iflag=direct",
                              "oflag=direct,dsync"], "target": target},
        {"name": CP, "argv": ["sh", "-c", 'cp -- "$1" "$2" && sync', "sh", src, target], "target": target},
        {"name": RSYNC, "argv": ["rsync", src, target], "target": target},
        {"name": RSYNC_FSYNC, "argv": ["rsync", "--fsync", src, target], "target": target},
        {"name": DEVICE_READ, "argv": ["dd", f"if={src}", "of=/dev/null", "bs=60M", "iflag=direct"]},
        {"name": DEVICE_WRITE, "argv": ["dd", "if=/dev/zero", f"of={raw}", "bs=60M", f"count={size}",
                                        "iflag=count_bytes", "oflag=direct,dsync"], "target": raw},
    ]
    if huge_pages_possible():
        tools += [
            {"name": HUGE_READ, "argv": [sys.executable, RAWIO, "read", src]},
            {"name": HUGE_WRITE, "argv": [sys.executable, RAWIO, "write", raw, str(size)], "target": raw},
        ]
    if not every:
        tools = [t for t in tools if t["name"] not in (CP, RSYNC, RSYNC_FSYNC)]
    return tools


def same_content(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def check_file_copy(src, size):
    def check(tool, round_index):
        target = tool.get("target")
        if target is None or tool["name"] in (DEVICE_WRITE, HUGE_WRITE):
            return
        if os.path.getsize(target) != size:
            sys.exit(f"bench: {tool['name']} left {target} with {os.path.getsize(target)} bytes, not {size}")
        if tool["name"] == KESTROW and round_index == 0 and not same_content(src, target):
            sys.exit(f"bench: kestrow's copy {target} differs from {src}")
    return check


def rounds_for(state, size):
    return state["big_rounds"] if size >= state["big_from"] else state["rounds"]


def bench_file_size(state, src_dir, dst_dir, name, size):
    rounds = rounds_for(state, size)
    log(f"file of {size_label(size)}: {rounds} rounds")
    tools = file_tools(state["kestrow"], src_dir, name, dst_dir, size, every=size in state["large"])
    samples = run_rounds(state, tools, rounds, check_file_copy(os.path.join(src_dir, name), size))
    return {"size": size, "samples": samples, "summary": {k: summarize(v) for k, v in samples.items()}}


def fincore_bytes(path):
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES", path],
                         check=True, capture_output=True, text=True).stdout
    return int(out.split()[0])


def bench_page_cache(state, src_dir, dst_dir, name, size):
    """What each tool leaves in the page cache of source and target."""
    log(f"page cache after copying {size_label(size)}")
    results = []
    for tool in file_tools(state["kestrow"], src_dir, name, dst_dir, size)[:5]:
        remove_path(tool["target"])
        drop_caches(state)
        run_measured(tool["argv"], cwd=tool.get("cwd"))
        results.append({"name": tool["name"],
                        "source_bytes": fincore_bytes(os.path.join(src_dir, name)),
                        "target_bytes": fincore_bytes(tool["target"])})
        remove_path(tool["target"])
    return {"size": size, "results": results}


def time_v_maxrss(argv, cwd):
    """The maximum resident set that /usr/bin/time -v reports, in KiB."""
    with tempfile.NamedTemporaryFile(mode="r") as report:
        subprocess.run(["/usr/bin/time", "-v", "-o", report.name] + argv, cwd=cwd, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = report.read()
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    return int(match.group(1))


def bench_memory(state, src_dir, dst_dir, name, size):
    log(f"peak memory for {size_label(size)}")
    tools = file_tools(state["kestrow"], src_dir, name, dst_dir, size)[:2]
    result = {"size": size}
    for tool in tools:
        remove_path(tool["target"])
        drop_caches(state)
        result[tool["name"]] = time_v_maxrss(tool["argv"], tool.get("cwd"))
        remove_path(tool["target"])
    return result


def perf_works():
    if shutil.which("perf") is None:
        return False
    probe = subprocess.run(["perf", "record", "-e", "cpu-clock", "-o", "/dev/null", "true"],
                           capture_output=True)
    return probe.returncode == 0


def perf_profile(state, src_dir, dst_dir, name, size, out_path):
    """Where the CPU time of a large copy goes, kestrow's and dd's."""
    log(f"perf profile of {size_label(size)}")
    sections = []
    for tool in file_tools(state["kestrow"], src_dir, name, dst_dir, size)[:2]:
        remove_path(tool["target"])
        drop_caches(state)
        with tempfile.NamedTemporaryFile(suffix=".perf") as data:
            subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o", data.name] + tool["argv"],
                           cwd=tool.get("cwd"), check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            report = subprocess.run(["perf", "report", "-i", data.name, "--no-children", "--stdio",
                                     "--sort", "sym", "-g", "none"], capture_output=True, text=True).stdout
        top = [line for line in report.splitlines() if "%" in line and not line.startswith("#")][:15]
        sections.append(f"== {tool['name']}: {' '.join(tool['argv'])}\n" + "\n".join(top))
        remove_path(tool["target"])
    with open(out_path, "w") as f:
        f.write("\n\n".join(sections) + "\n")


# ---------------------------------------------------------------------
# Trees


def tree_tools(kestrow, parent, name, dst_dir, which):
    target = os.path.join(dst_dir, name)
    every = {
        KESTROW: [kestrow, name, dst_dir + "/"],
        TREE_CP: ["sh", "-c", 'cp -a -- "$1" "$2" && sync', "sh", name, dst_dir + "/"],
        TREE_RSYNC_FSYNC: ["rsync", "-a", "--fsync", name, dst_dir + "/"],
        TREE_RSYNC: ["rsync", "-a", name, dst_dir + "/"],
    }
    return [{"name": n, "argv": every[n], "cwd": parent, "target": target} for n in which]


def check_tree_copy(source):
    def check(tool, round_index):
        if tool["name"] != KESTROW or round_index != 0:
            return
        if subprocess.run(["diff", "-rq", source, tool["target"]], stdout=subprocess.DEVNULL).returncode != 0:
            sys.exit(f"bench: kestrow's copy {tool['target']} differs from {source}")
    return check


def bench_tree(state, parent, name, dst_dir, which, rounds):
    source = os.path.join(parent, name)
    counts = tree_counts(source)
    log(f"tree {name}: {counts['files']} files, {counts['directories']} directories, "
        f"{counts['bytes'] / 1e6:.0f} MB; {rounds} rounds")
    tools = tree_tools(state["kestrow"], parent, name, dst_dir, which)
    samples = run_rounds(state, tools, rounds, check_tree_copy(source))
    return {"name": name, "counts": counts, "samples": samples,
            "summary": {k: summarize(v) for k, v in samples.items()}}


def strace_summary(state, argv, cwd):
    """strace -c -w of one run: {syscall: (calls, seconds)}."""
    with tempfile.NamedTemporaryFile(mode="r") as log_file:
        subprocess.run(["strace", "-c", "-w", "-f", "-o", log_file.name] + argv, cwd=cwd, check=True,
                       stdout=subprocess.DEVNULL)
        text = log_file.read()
    calls = {}
    for line in text.splitlines():
        fields = line.split()
        # % time, seconds, usecs/call, calls, [errors], syscall
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
            errors = len(fields) == 6
            calls[fields[-1]] = (int(fields[3]), float(fields[1]), int(fields[4]) if errors else 0)
    return calls


def bench_syscalls_per_file(state, parent, name, dst_dir, files):
    log(f"system calls per file, tree {name}")
    target = os.path.join(dst_dir, name)
    remove_path(target)
    drop_caches(state)
    calls = strace_summary(state, [state["kestrow"], name, dst_dir + "/"], parent)
    remove_path(target)
    return {"tree": name, "files": files,
            "calls": {k: {"calls": v[0], "seconds": v[1], "errors": v[2]} for k, v in calls.items()}}


# ---------------------------------------------------------------------
# Direct reads of small files: what kestrow asks for, and what asking costs


def traced_reads(state, src_dir, name, dst_dir):
    """The reads kestrow makes from one source: (asked, got, microseconds)."""
    with tempfile.NamedTemporaryFile(mode="r") as trace:
        subprocess.run(["strace", "-T", "-e", "trace=openat,read", "-o", trace.name,
                        state["kestrow"], name, dst_dir + "/"], cwd=src_dir, check=True,
                       stdout=subprocess.DEVNULL)
        text = trace.read()
    fd = None
    reads = []
    for line in text.splitlines():
        opened = re.match(r'openat\(AT_FDCWD, "([^"]*)", O_RDONLY[^)]*\) = (\d+)', line)
        if opened and opened.group(1) == name:
            fd = opened.group(2)
            continue
        read = re.match(r"read\((\d+), .*, (\d+)\) += (\d+) <([\d.]+)>", line)
        if read and read.group(1) == fd:
            reads.append((int(read.group(2)), int(read.group(3)), float(read.group(4)) * 1e6))
    remove_path(os.path.join(dst_dir, name))
    return reads


def direct_read_cost(path, lengths, repeats=40):
    """Median microseconds of an O_DIRECT read from offset 0 of `path`,
    for each length asked for."""
    buffer = mmap.mmap(-1, max(lengths))
    view = memoryview(buffer)
    costs = {}
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    try:
        for length in lengths:
            times = []
            for _ in range(repeats):
                start = time.perf_counter()
                os.preadv(fd, [view[:length]], 0)
                times.append((time.perf_counter() - start) * 1e6)
            costs[length] = statistics.median(times)
    finally:
        os.close(fd)
        view.release()
        buffer.close()
    return costs


def bench_small_reads(state, src_dir, dst_dir):
    log("direct reads of small files")
    result = {"traced": [], "request_cost": {}}
    for size in (4000, 100000, 3 * MIB + 4000):
        name = f"small-{size}.bin"
        path = os.path.join(src_dir, name)
        make_random_file(path, size)
        drop_caches(state)
        result["traced"].append({"size": size, "reads": traced_reads(state, src_dir, name, dst_dir)})
        if size == 4000:
            lengths = [62914560, MIB, 64 * KIB, 4096]
            result["request_cost"] = {str(k): v for k, v in direct_read_cost(path, lengths).items()}
        os.unlink(path)
    return result


# ---------------------------------------------------------------------
# The machine


def command_output(argv):
    try:
        return subprocess.run(argv, capture_output=True, text=True).stdout.strip()
    except OSError:
        return ""


def io_pressure():
    """The share of the last 5 minutes in which some task waited for I/O."""
    try:
        with open("/proc/pressure/io") as f:
            return re.search(r"some .*avg300=([\d.]+)", f.read()).group(1) + "%"
    except (OSError, AttributeError):
        return "unknown"


def machine_facts(work_dir, kestrow):
    with open("/proc/meminfo") as f:
        memory_kib = int(re.search(r"MemTotal:\s+(\d+)", f.read()).group(1))
    model = ""
    with open("/proc/cpuinfo") as f:
        found = re.search(r"model name\s*:\s*(.*)", f.read())
        if found:
            model = found.group(1)
    source = command_output(["findmnt", "-n", "-o", "SOURCE", "-T", work_dir])
    fstype = command_output(["findmnt", "-n", "-o", "FSTYPE", "-T", work_dir])
    options = command_output(["findmnt", "-n", "-o", "OPTIONS", "-T", work_dir])
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return {
        "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
        "cores": os.cpu_count(),
        "cpu": model,
        "memory_gib": round(memory_kib / (1 << 20), 1),
        "kernel": platform.release(),
        "file_system": f"{fstype} on {source} ({options})",
        "work_dir": work_dir,
        "kestrow": kestrow,
        "revision": command_output(["git", "-C", repo, "rev-parse", "--short", "HEAD"]) +
        (" with uncommitted changes to the program" if command_output(
            ["git", "-C", repo, "status", "--porcelain", "--", "cli", "copy", "platform", "CMakeLists.txt"])
         else ""),
        "tools": {
            "dd": command_output(["dd", "--version"]).splitlines()[0],
            "cp": command_output(["cp", "--version"]).splitlines()[0],
            "rsync": command_output(["rsync", "--version"]).splitlines()[0],
        },
        "load_at_start": command_output(["cat", "/proc/loadavg"]),
        "io_pressure_at_start": io_pressure(),
        "transparent_hugepage": command_output(["cat", "/sys/kernel/mm/transparent_hugepage/enabled"]),
    }


# ---------------------------------------------------------------------
# Report


def fmt_seconds(s):
    return f"{s:.3f}" if s < 10 else f"{s:.2f}"


def spread(summary):
    return f"{fmt_seconds(summary['min'])}–{fmt_seconds(summary['max'])}"


def mbps(size, seconds):
    return size / 1e6 / seconds


def physical_limit(summary):
    return summary[DEVICE_READ]["median"] + summary[DEVICE_WRITE]["median"]


def huge_page_limit(summary):
    if HUGE_READ not in summary:
        return None
    return summary[HUGE_READ]["median"] + summary[HUGE_WRITE]["median"]


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(" --- " for _ in header) + "|"]
    lines += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(lines)


def paired_ratios(entry):
    """kestrow over dd direct round by round: the two ran minutes apart at
    most, so a slow spell of the shared disk weighs on both."""
    return [k["wall"] / d["wall"] for k, d in zip(entry["samples"][KESTROW], entry["samples"][DD])]


def verdict(ok):
    return "met" if ok else "**missed**"


def report_large_files(results, large):
    out = []
    order = [KESTROW, DD, CP, RSYNC, RSYNC_FSYNC, DEVICE_READ, DEVICE_WRITE, HUGE_READ, HUGE_WRITE]
    for entry in results["sweep"]:
        if entry["size"] not in large:
            continue
        size, s = entry["size"], entry["summary"]
        rows = []
        for name in order:
            if name not in s:
                continue
            t = s[name]
            share = "" if name in SELF_TIMED else f"{100 * t['cpu_share']:.1f}%"
            rows.append([name, fmt_seconds(t["median"]), spread(t), f"{mbps(size, t['median']):.0f}",
                         share, f"{t['median'] / s[DD]['median']:.3f}"])
        limits = [("physical limit: device read + write (dd)", physical_limit(s)),
                  ("physical limit: device read + write, 2 MiB pages", huge_page_limit(s))]
        for label, limit in limits:
            if limit is not None:
                rows.append([label, fmt_seconds(limit), "", f"{mbps(size, limit):.0f}", "",
                             f"{limit / s[DD]['median']:.3f}"])
        out.append(f"#### {size_label(size)}\n\n" + table(
            ["tool", "median s", "min–max s", "MB/s", "CPU/wall", "vs dd direct"], rows))
    goals = []
    for entry in results["sweep"]:
        if entry["size"] not in large:
            continue
        s = entry["summary"]
        ratio = s[KESTROW]["median"] / s[DD]["median"]
        share = s[KESTROW]["cpu_share"]
        huge = huge_page_limit(s)
        goals.append([size_label(entry["size"]), f"{ratio:.3f}", verdict(ratio <= 1.02),
                      f"{statistics.median(paired_ratios(entry)):.3f}",
                      f"{100 * share:.1f}%", verdict(share < 0.05),
                      f"{100 * physical_limit(s) / s[KESTROW]['median']:.0f}%",
                      "" if huge is None else f"{100 * huge / s[KESTROW]['median']:.0f}%"])
    out.append("#### Goals\n\n" + table(
        ["size", "kestrow / dd direct, medians (≤ 1.02)", "", "median of per-round ratios",
         "kestrow CPU/wall (< 5%)", "", "kestrow speed / physical limit (dd)",
         "kestrow speed / physical limit (2 MiB pages)"], goals))
    pooled = [r for entry in results["sweep"] for r in paired_ratios(entry)]
    out.append(f"Over all {len(pooled)} rounds of every file size, kestrow / dd direct round by round: median "
               f"{statistics.median(pooled):.3f}, quartiles {statistics.quantiles(pooled, n=4)[0]:.3f}–"
               f"{statistics.quantiles(pooled, n=4)[2]:.3f}.")
    return "\n\n".join(out)


def report_scaling(results):
    rows = []
    for entry in results["sweep"]:
        s, gib = entry["summary"], entry["size"] / GIB
        huge = huge_page_limit(s)
        rows.append([size_label(entry["size"]), f"{s[KESTROW]['median'] / gib:.2f}",
                     f"{s[KESTROW]['min'] / gib:.2f}–{s[KESTROW]['max'] / gib:.2f}",
                     f"{100 * s[KESTROW]['cpu_share']:.1f}%",
                     f"{s[DD]['median'] / gib:.2f}", f"{physical_limit(s) / gib:.2f}",
                     "" if huge is None else f"{huge / gib:.2f}",
                     f"{s[KESTROW]['median'] / s[DD]['median']:.3f}"])
    return table(["file size", "kestrow s/GiB", "kestrow min–max", "kestrow CPU/wall", "dd direct s/GiB",
                  "limit (dd) s/GiB", "limit (2 MiB pages) s/GiB", "kestrow / dd"], rows)


def report_page_cache(entry):
    rows = [[r["name"], f"{r['source_bytes'] / MIB:.2f}", f"{r['target_bytes'] / MIB:.2f}",
             verdict(r["source_bytes"] <= MIB and r["target_bytes"] <= MIB) if r["name"] == KESTROW else ""]
            for r in entry["results"]]
    return (f"Cached pages right after copying a {size_label(entry['size'])} file, caches dropped before "
            f"the copy (fincore):\n\n" +
            table(["tool", "source cached MiB", "target cached MiB", "goal ≤ 1 MiB each"], rows))


def report_memory(entries):
    rows = [[size_label(e["size"]), f"{e[KESTROW] / KIB:.1f}", f"{e[DD] / KIB:.1f}"] for e in entries]
    peaks = [e[KESTROW] for e in entries]
    big = [e[KESTROW] for e in entries if e["size"] >= 64 * MIB]
    flat = max(big) - min(big) <= KIB if big else True
    text = table(["file size", "kestrow max RSS MiB", "dd bs=60M max RSS MiB"], rows)
    text += (f"\n\nGoal at most 70 MiB: {verdict(max(peaks) <= 70 * KIB)}; "
             f"no growth with the file once the buffer is filled: {verdict(flat)}.")
    return text


def report_tree(entry, reference_names):
    s, files = entry["summary"], entry["counts"]["files"]
    rows = [[name, fmt_seconds(t["median"]), spread(t), f"{1e3 * t['median'] / files:.3f}",
             f"{100 * t['cpu_share']:.1f}%", f"{t['median'] / s[KESTROW]['median']:.2f}"]
            for name, t in s.items()]
    text = table(["tool", "median s", "min–max s", "ms per file", "CPU/wall", "vs kestrow"], rows)
    goals = []
    if TREE_CP in s:
        ratio = s[KESTROW]["median"] / s[TREE_CP]["median"]
        goals.append(f"kestrow / cp -a && sync = {ratio:.2f} (goal ≤ 2): {verdict(ratio <= 2)}")
    if TREE_RSYNC_FSYNC in s and TREE_RSYNC_FSYNC in reference_names:
        ratio = s[KESTROW]["median"] / s[TREE_RSYNC_FSYNC]["median"]
        goals.append(f"kestrow / rsync -a --fsync = {ratio:.2f} (goal ≤ 1): {verdict(ratio <= 1)}")
    if goals:
        text += "\n\n" + "\n".join(f"- {g}" for g in goals)
    return text


def report_tree_scaling(entries):
    names = list(entries[0]["summary"].keys())
    rows = []
    for e in entries:
        files = e["counts"]["files"]
        rows.append([f"{files:,}", f"{e['counts']['bytes'] / 1e6:.0f}"] +
                    [f"{1e3 * e['summary'][n]['median'] / files:.3f}" for n in names] +
                    [f"{1e3 * e['summary'][KESTROW]['min'] / files:.3f}–"
                     f"{1e3 * e['summary'][KESTROW]['max'] / files:.3f}"])
    return table(["files", "MB"] + [f"{n} ms/file" for n in names] + ["kestrow min–max ms/file"], rows)


def report_small_reads(entry):
    rows = []
    for t in entry["traced"]:
        for asked, got, us in t["reads"]:
            rows.append([f"{t['size']:,}", f"{asked:,}", f"{got:,}", f"{us:.0f}"])
    text = "Reads kestrow makes from the source (strace -T; times include strace's own cost):\n\n"
    text += table(["file bytes", "asked", "returned", "µs"], rows)
    if entry["request_cost"]:
        rows = [[f"{int(k):,}", f"{v:.0f}"] for k, v in entry["request_cost"].items()]
        text += ("\n\nOne O_DIRECT read of the 4,000-byte file from offset 0, by the length asked for "
                 "(median of 40, no strace):\n\n" + table(["asked", "µs"], rows))
    return text


def report_syscalls(entry):
    files = entry["files"]
    calls = sorted(entry["calls"].items(), key=lambda kv: -kv[1]["seconds"])
    rows = [[name, f"{c['calls'] / files:.2f}", f"{1e3 * c['seconds'] / files:.3f}",
             str(c["errors"]) if c["errors"] else ""] for name, c in calls if c["calls"] >= files / 10]
    return (f"System calls of one kestrow run over the {files:,}-file tree `{entry['tree']}` "
            "(strace -c -w -f: wall time inside each call, strace's own cost included), "
            "those made at least once per ten files:\n\n" +
            table(["system call", "calls per file", "ms per file", "errors"], rows))


def write_markdown(results, state, path):
    m = results["machine"]
    parts = [
        f"# kestrow benchmark ({state['profile']} run)",
        f"- date: {m['date']}\n- machine: {m['cores']} cores ({m['cpu']}), {m['memory_gib']} GiB memory, "
        f"kernel {m['kernel']}\n- file system: {m['file_system']}\n- work directory: {m['work_dir']}\n"
        f"- kestrow: {m['kestrow']} (revision {m['revision']})\n"
        f"- peers: {m['tools']['dd']}; {m['tools']['cp']}; {m['tools']['rsync']}\n"
        f"- rounds: {state['rounds']} per file comparison ({state['big_rounds']} for files of "
        f"{size_label(state['big_from'])} and more) and for /usr/include, {state['tree_rounds']} per "
        f"scaling tree; "
        f"tools rotate their order from round to round\n"
        f"- page cache dropped before every run: {'yes' if state['can_drop_caches'] else 'NO (not root)'}\n"
        f"- transparent huge pages: {m['transparent_hugepage']}\n"
        f"- load average at start: {m['load_at_start']}; at end: {m.get('load_at_end', '')}\n"
        f"- I/O pressure (share of the last 5 minutes with a task waiting for I/O, /proc/pressure/io): "
        f"{m['io_pressure_at_start']} at start, {m.get('io_pressure_at_end', '')} at end",
    ]
    if "sweep" in results:
        parts += ["## Large files", report_large_files(results, state["large"]),
                  "## Time per GiB against file size", report_scaling(results)]
    if "page_cache" in results:
        parts += ["## Page cache", report_page_cache(results["page_cache"])]
    if results.get("memory"):
        parts += ["## Peak memory (/usr/bin/time -v)", report_memory(results["memory"])]
    if "include_tree" in results:
        e = results["include_tree"]
        parts += [f"## Tree: /usr/include ({e['counts']['files']:,} files, {e['counts']['directories']:,} "
                  f"directories, {e['counts']['bytes'] / 1e6:.0f} MB; {e['symlinks_removed']} symbolic "
                  f"links left out)", report_tree(e, [TREE_RSYNC_FSYNC])]
    if results.get("trees"):
        parts += ["## Time per file against tree size", report_tree_scaling(results["trees"])]
    if "syscalls" in results:
        parts += ["## System calls per file", report_syscalls(results["syscalls"])]
    if "small_reads" in results:
        parts += ["## Direct reads of small files", report_small_reads(results["small_reads"])]
    with open(path, "w") as f:
        f.write("\n\n".join(parts) + "\n")


def write_plot_data(results, out_dir):
    """throughput.dat: one block per tool, MB/s median, min and max by file
    size; per-file.dat: ms per file by tree size."""
    if "sweep" in results:
        names = [KESTROW, DD, CP, RSYNC, RSYNC_FSYNC]
        limits = [("limit: device read + write (dd)", physical_limit),
                  ("limit: device read + write, 2 MiB pages", huge_page_limit)]
        with open(os.path.join(out_dir, "throughput.dat"), "w") as f:
            for name in names:
                f.write(f'"{name}" MBps low high\n')
                for entry in results["sweep"]:
                    size, t = entry["size"], entry["summary"].get(name)
                    if t is not None:
                        f.write(f"{size / MIB:g} {mbps(size, t['median']):.1f} {mbps(size, t['max']):.1f} "
                                f"{mbps(size, t['min']):.1f}\n")
                f.write("\n\n")
            for label, limit_of in limits:
                if limit_of(results["sweep"][0]["summary"]) is None:
                    continue
                f.write(f'"{label}" MBps low high\n')
                for entry in results["sweep"]:
                    size, limit = entry["size"], limit_of(entry["summary"])
                    rate = mbps(size, limit)
                    f.write(f"{size / MIB:g} {rate:.1f} {rate:.1f} {rate:.1f}\n")
                f.write("\n\n")
    if results.get("trees"):
        names = list(results["trees"][0]["summary"].keys())
        with open(os.path.join(out_dir, "per-file.dat"), "w") as f:
            for name in names:
                f.write(f'"{name}" ms low high\n')
                for e in results["trees"]:
                    files, t = e["counts"]["files"], e["summary"][name]
                    f.write(f"{files} {1e3 * t['median'] / files:.4f} {1e3 * t['min'] / files:.4f} "
                            f"{1e3 * t['max'] / files:.4f}\n")
                f.write("\n\n")


# ---------------------------------------------------------------------
# The run


def save(results, state, out_dir):
    with open(os.path.join(out_dir, "results.json"), "w") as f:
        json.dump({"settings": {k: v for k, v in state.items() if k != "kestrow"}, "results": results}, f,
                  indent=1)


def needed_space(profile):
    return 2 * max(profile["sweep"] + profile["memory"]) + 2 * GIB


def run_file_sizes(state, results, work, out_dir):
    profile = state["profile_settings"]
    src_dir, dst_dir = os.path.join(work, "src"), os.path.join(work, "dst")
    sizes = sorted(set(profile["sweep"] + profile["memory"] + [profile["cache_size"]]))
    results["sweep"], results["memory"] = [], []
    for size in sizes:
        name = f"file-{size_label(size).replace(' ', '')}.bin"
        log(f"making {name}")
        make_random_file(os.path.join(src_dir, name), size)
        if size in profile["sweep"]:
            results["sweep"].append(bench_file_size(state, src_dir, dst_dir, name, size))
        if size == profile["cache_size"]:
            results["page_cache"] = bench_page_cache(state, src_dir, dst_dir, name, size)
            if state["perf"]:
                perf_profile(state, src_dir, dst_dir, name, size, os.path.join(out_dir, "profile-large.txt"))
        if size in profile["memory"]:
            results["memory"].append(bench_memory(state, src_dir, dst_dir, name, size))
        os.unlink(os.path.join(src_dir, name))
        save(results, state, out_dir)


def run_trees(state, results, work, out_dir):
    profile = state["profile_settings"]
    dst_dir = os.path.join(work, "dst")
    tree_parent = os.path.join(work, "trees")
    os.makedirs(tree_parent)

    log("copying /usr/include with cp -a")
    subprocess.run(["cp", "-a", "/usr/include", tree_parent], check=True)
    removed = remove_symlinks(os.path.join(tree_parent, "include"))
    entry = bench_tree(state, tree_parent, "include", dst_dir,
                       [KESTROW, TREE_CP, TREE_RSYNC_FSYNC, TREE_RSYNC], state["rounds"])
    entry["symlinks_removed"] = removed
    results["include_tree"] = entry
    save(results, state, out_dir)
    remove_path(os.path.join(tree_parent, "include"))

    results["trees"] = []
    for count in profile["trees"]:
        name = f"small-{count}"
        log(f"making {count} small files")
        make_small_tree(os.path.join(tree_parent, name), count, seed=count)
        results["trees"].append(bench_tree(state, tree_parent, name, dst_dir,
                                           [KESTROW, TREE_CP, TREE_RSYNC_FSYNC], state["tree_rounds"]))
        if count == profile["trees"][0]:
            results["syscalls"] = bench_syscalls_per_file(state, tree_parent, name, dst_dir, count)
        remove_path(os.path.join(tree_parent, name))
        save(results, state, out_dir)


def rewrite_report(results_json, out_dir):
    with open(results_json) as f:
        saved = json.load(f)
    state = saved["settings"]
    os.makedirs(out_dir, exist_ok=True)
    write_markdown(saved["results"], state, os.path.join(out_dir, "results.md"))
    write_plot_data(saved["results"], out_dir)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--kestrow", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dir", default="/var/tmp")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rounds", type=int)
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--only", choices=["files", "trees", "reads"], action="append",
                        help="run only these parts (default: all)")
    parser.add_argument("--report", metavar="RESULTS_JSON",
                        help="measure nothing: write the report and plot data again from a results.json")
    args = parser.parse_args()
    if args.report:
        rewrite_report(args.report, os.path.abspath(args.out))
        return

    profile_name = "quick" if args.quick else "full"
    profile = PROFILES[profile_name]
    kestrow = os.path.abspath(args.kestrow)
    out_dir = os.path.abspath(args.out)
    os.makedirs(out_dir, exist_ok=True)
    parts = args.only or ["files", "trees", "reads"]

    free = shutil.disk_usage(args.dir).free
    if free < needed_space(profile):
        sys.exit(f"bench: {args.dir} has {free / GIB:.1f} GiB free; this run needs "
                 f"{needed_space(profile) / GIB:.1f} GiB")

    state = {
        "profile": profile_name,
        "profile_settings": profile,
        "rounds": args.rounds or profile["rounds"],
        "tree_rounds": args.rounds or profile["tree_rounds"],
        "big_rounds": args.rounds or profile["big_rounds"],
        "big_from": profile["big_from"],
        "large": profile["large"],
        "kestrow": kestrow,
        "can_drop_caches": os.geteuid() == 0,
        "perf": perf_works(),
    }
    if not state["can_drop_caches"]:
        log("not root: the page cache cannot be dropped between runs, so reads may come from memory")

    # A stopped run still removes its scratch directory.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("bench: stopped"))
    work = tempfile.mkdtemp(prefix="kestrow-bench.", dir=args.dir)
    results = {"machine": machine_facts(work, kestrow)}
    try:
        os.makedirs(os.path.join(work, "src"))
        os.makedirs(os.path.join(work, "dst"))
        if "reads" in parts:
            results["small_reads"] = bench_small_reads(state, os.path.join(work, "src"),
                                                       os.path.join(work, "dst"))
        if "files" in parts:
            run_file_sizes(state, results, work, out_dir)
        if "trees" in parts:
            run_trees(state, results, work, out_dir)
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    results["machine"]["load_at_end"] = command_output(["cat", "/proc/loadavg"])
    results["machine"]["io_pressure_at_end"] = io_pressure()
    save(results, state, out_dir)
    write_markdown(results, state, os.path.join(out_dir, "results.md"))
    write_plot_data(results, out_dir)
    log(f"done: {os.path.join(out_dir, 'results.md')}")


if __name__ == "__main__":
    main()
