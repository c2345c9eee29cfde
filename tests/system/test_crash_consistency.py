"""What a hard kill or a power loss leaves of a kestrow copy: every final name
the run created is a complete copy with its source's content, last-write
time and mode, at every moment of the run; what is cut short is only ever a
temporary (".NAME.kestrow-partial." and sixteen hex digits).  On ext4, XFS
and btrfs, for a tree and for a 1 GiB file.

The destination is a file system (ext4 with its journal, XFS, btrfs) on a loop device whose image
lives on a tmpfs.  The loop device writes to the image with direct I/O, so a
write the file system has issued is in the image as soon as it completes,
and nothing the file system still holds in memory (dirty pages of files and
of its own metadata) is.  The copy is killed with SIGKILL at a chosen
moment, and the image is copied at once, while the file system is still
mounted: once no write is in flight, and checked against the device's
counters to have seen no write while it was copied.  The file system is
mounted with a long commit interval and without lazy initialisation, so
that it writes nothing of its own accord in those milliseconds.  That copy
is what the device would hold after a power loss at that moment; the
mounted file system itself, read once the killed process is gone, is what
a hard kill leaves.

Each snapshot then goes through a second loop device: a mount (which
replays the journal, as the next boot would), where every target file
under its final name must be byte for byte its source with its time and
mode, nothing but temporaries may stand beside them, and every target
directory that carries its source's time must hold all its entries, each
complete with its time; then the file system's own check (e2fsck -n,
xfs_repair -n, btrfs check --readonly) of the replayed image must find
nothing.  A snapshot right after an exit with status 0 must hold every
target complete with its times and mode, and no temporary.

Environment: KESTROW_LINUX as in tests/e2e/harness.py.  Needs root (mounts
and loop devices): skips with the reason otherwise.

Run directly:  KESTROW_LINUX=build/kestrow python3 -m unittest -v test_crash_consistency
"""

import os
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness  # noqa: E402  (found through the path set just above)

# Per file system: the image for the tree, how it is made, mounted (with a
# long commit interval where there is one, so that it writes nothing of
# its own accord while the image is copied) and checked.
FILE_SYSTEMS = {
    "ext4": {"size": 96 << 20, "mkfs": ["mkfs.ext4", "-q", "-F", "-m", "0", "-E",
                                        "lazy_itable_init=0,lazy_journal_init=0"],
             "options": "commit=600", "check": ["e2fsck", "-f", "-n"]},
    "xfs": {"size": 320 << 20, "mkfs": ["mkfs.xfs", "-q", "-f"], "options": None,
            "check": ["xfs_repair", "-n"]},
    "btrfs": {"size": 160 << 20, "mkfs": ["mkfs.btrfs", "-q", "-f"], "options": "commit=600",
              "check": ["btrfs", "check", "--readonly"]},
}
BIG_SIZE = 1 << 30
BIG_IMAGE_SIZE = 1536 << 20
KILL_POINTS = 12
BIG_KILL_POINTS = 4
# Each file system's tests stay within a couple of minutes, however slow
# the machine.
TIME_BUDGET = 60.0
TEMPORARY = re.compile(r"\.(.+)\.kestrow-partial\.[0-9a-f]{16}")
# A few of each size class: empty, a tail only, whole units, units and a tail.
FILE_SIZES = [0, 1, 100, 4095, 4096, 5000, 65535, 65536, 65537, 131072 + 7, 300000]
SOURCE_TIME_NS = 1_400_000_000_000_000_000


def quiet(cmd, **kwargs):
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, **kwargs)
    return p.returncode, p.stdout.decode(errors="replace")


def must(cmd):
    rc, text = quiet(cmd)
    if rc != 0:
        raise AssertionError(f"{' '.join(cmd)} failed ({rc}): {text.strip()}")
    return text


def make_source_tree(root):
    """Directories three deep, one of them read-only, one empty, and files
    of every size class, each with a last-write time of its own, and one
    directory of many small files."""
    rng = random.Random(16)
    directories = ["tree", "tree/a", "tree/a/b", "tree/c", "tree/c/readonly", "tree/empty"]
    for d in directories:
        os.mkdir(os.path.join(root, d))
    n = 0
    for d in directories[:-1]:
        for size in FILE_SIZES * 2:
            path = os.path.join(root, d, f"f{n:03d}")
            with open(path, "wb") as f:
                f.write(rng.randbytes(size))
            os.utime(path, ns=(SOURCE_TIME_NS, SOURCE_TIME_NS + n * 1_000_003))
            n += 1
    # More files than one batch holds, so that kills meet batches done,
    # one being made durable, and one still waiting.
    many = os.path.join(root, "tree/many")
    os.mkdir(many)
    directories.insert(1, "tree/many")
    for i in range(700):
        path = os.path.join(many, f"m{i:03d}")
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.choice([0, 10, 3000, 8192, 9000])))
        os.utime(path, ns=(SOURCE_TIME_NS, SOURCE_TIME_NS + 999_000_000 + i))
    for i, d in enumerate(reversed(directories)):
        path = os.path.join(root, d)
        os.utime(path, ns=(SOURCE_TIME_NS, SOURCE_TIME_NS - (i + 1) * 7_000_001))
    os.chmod(os.path.join(root, "tree/c/readonly"), 0o555)


def same_file_content(a, b):
    with open(a, "rb") as x, open(b, "rb") as y:
        while True:
            chunk = x.read(8 << 20)
            if chunk != y.read(len(chunk) or 1):
                return False
            if not chunk:
                return True


def loop_stat(device):
    """The device's completed writes and the requests in flight."""
    with open(f"/sys/block/{os.path.basename(device)}/stat") as f:
        fields = [int(x) for x in f.read().split()]
    return fields[4], fields[6], fields[8]


def quiescent_copy(device, image, snapshot):
    """A copy of the image during which the device completed no write and
    had none in flight; fails when the device never settles."""
    for _ in range(200):
        before = loop_stat(device)
        if before[2] != 0:
            time.sleep(0.002)
            continue
        shutil.copyfile(image, snapshot)
        if loop_stat(device) == before:
            return
    raise AssertionError(f"{device} kept writing: no faithful snapshot")


class CrashConsistency(unittest.TestCase):
    FS = "ext4"

    def setUp(self):
        harness.require("linux")
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (tmpfs, loop devices, mounts)")
        self.fs = FILE_SYSTEMS[self.FS]
        for tool in (self.fs["mkfs"][0], self.fs["check"][0], "losetup", "mount"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed")
        self.kestrow = os.path.abspath(os.environ["KESTROW_LINUX"])
        self.work = tempfile.mkdtemp(prefix="kestrow-crash-", dir="/tmp")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.ram = os.path.join(self.work, "ram")
        os.mkdir(self.ram)
        rc, text = quiet(["mount", "-t", "tmpfs", "-o", "size=3200m,mode=0755", "tmpfs", self.ram])
        if rc != 0:
            raise unittest.SkipTest(f"cannot mount a tmpfs here: {text.strip()}")
        self.addCleanup(quiet, ["umount", "-l", self.ram])
        # The sources on a real disk, read as kestrow reads them anywhere.
        self.src = tempfile.mkdtemp(prefix="kestrow-crash-src-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.src, True)
        make_source_tree(self.src)
        self.mnt = os.path.join(self.work, "mnt")
        self.check_mnt = os.path.join(self.work, "check")
        os.mkdir(self.mnt)
        os.mkdir(self.check_mnt)

    # ---- devices ------------------------------------------------------

    def attach(self, image, direct=True):
        cmd = ["losetup", "-f", "--show"] + (["--direct-io=on"] if direct else []) + [image]
        rc, text = quiet(cmd)
        if rc != 0 and direct:
            return self.attach(image, direct=False)
        if rc != 0:
            raise unittest.SkipTest(f"no loop device here: {text.strip()}")
        device = text.strip()
        # Detached at the end only if this test still holds it: a device
        # detached during the test may be another test's by then.
        if not hasattr(self, "attached"):
            self.attached = set()
            self.addCleanup(lambda: [quiet(["losetup", "-d", d]) for d in sorted(self.attached)])
        self.attached.add(device)
        return device

    def detach(self, device):
        self.attached.discard(device)
        quiet(["losetup", "-d", device])

    def fresh_destination(self, size=None):
        image = os.path.join(self.ram, "image")
        if os.path.exists(image):
            os.unlink(image)
        with open(image, "wb") as f:
            f.truncate(size or self.fs["size"])
        must(self.fs["mkfs"] + [image])
        device = self.attach(image)
        must(["mount"] + (["-o", self.fs["options"]] if self.fs["options"] else []) + [device, self.mnt])
        return image, device

    def release(self, device):
        quiet(["umount", self.mnt])
        self.detach(device)

    # ---- one run ------------------------------------------------------

    def run_copy(self, kill_at_item, source="tree", kill_at_mark=None, size=None, continued=False, options=(),
                 files_at_once=None):
        """Starts the copy, kills it as it names its item number
        `kill_at_item`, or as it shows its trace mark number `kill_at_mark`
        (None: lets it finish, and a number past the last kills it just
        after its exit) and snapshots the device at once; then checks what
        the hard kill left on the mounted file system, and with `continued`
        finishes the copy there with --continue.  (snapshot, status)"""
        image, device = self.fresh_destination(size)
        env = dict(os.environ)
        if files_at_once is not None:
            env["KESTROW_FILES_AT_ONCE"] = str(files_at_once)
        child = subprocess.Popen([self.kestrow, *options, source, self.mnt + "/"], cwd=self.src, env=env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        # Standard output is flushed after every line and every trace
        # mark: the copy stands where its output does.
        if kill_at_item is not None:
            items = 0
            while items < kill_at_item:
                line = child.stdout.readline()
                if not line:
                    break
                items += b"' -> '" in line
            child.send_signal(signal.SIGKILL)
        elif kill_at_mark is not None:
            marks = 0
            while marks < kill_at_mark:
                mark = child.stdout.read(1)
                if not mark:
                    break
                marks += mark in b".+"
            child.send_signal(signal.SIGKILL)
        child.stdout.read()
        child.stdout.close()
        status = child.wait()
        snapshot = os.path.join(self.ram, "snapshot")
        quiescent_copy(device, image, snapshot)
        # What the hard kill left, as the running system sees it.
        if options:
            self.check_archive_targets(self.mnt, status == 0)
        else:
            self.check_targets(self.mnt, status == 0, source)
        if continued:
            self.finish_with_continue(self.mnt, source)
        self.release(device)
        return snapshot, status

    def finish_with_continue(self, root, source):
        """Runs the copy again with --continue onto `root`: it ends with
        status 0, every target complete with its time and mode, and no
        temporary left."""
        p = subprocess.run([self.kestrow, "--continue", source, root + "/"], cwd=self.src, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=600)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.check_targets(root, True, source)

    def check_snapshot(self, snapshot, finished, source="tree", archive=False):
        """Mounts the snapshot through a second loop device (which replays
        its journal or log), checks the targets, and then the replayed file
        system.  Returns the number of files under their final names."""
        device = self.attach(snapshot)
        # XFS replays its log only on a mount that may write.
        options = ["-o", "ro"] if self.FS != "xfs" else []
        must(["mount"] + options + [device, self.check_mnt])
        try:
            if archive:
                complete = self.check_archive_targets(self.check_mnt, finished)
            else:
                complete = self.check_targets(self.check_mnt, finished, source)
        finally:
            quiet(["umount", self.check_mnt])
        rc, text = quiet(self.fs["check"] + [device])
        self.assertEqual(rc, 0, f"{self.fs['check'][0]} of the replayed snapshot: {text}")
        self.detach(device)
        return complete

    def check_targets(self, root, finished, source="tree"):
        complete = 0
        if os.path.isfile(os.path.join(self.src, source)):
            return self.check_entries(root, self.src, [], [source], finished)
        for top, dirs, files in os.walk(os.path.join(self.src, source)):
            relative = os.path.relpath(top, self.src)
            target_dir = os.path.join(root, relative)
            source_st = os.stat(top)
            if finished:
                self.assert_carries(target_dir, source_st)
            if os.path.isdir(target_dir) and os.stat(target_dir).st_mtime_ns == source_st.st_mtime_ns:
                # A directory with its time has every entry, complete.
                for name in dirs + files:
                    entry = os.path.join(target_dir, name)
                    self.assertTrue(os.path.lexists(entry), f"{entry} missing from a dated directory")
                    self.assertEqual(os.stat(entry).st_mtime_ns, os.stat(os.path.join(top, name)).st_mtime_ns,
                                     f"{entry} undated in a dated directory")
            complete += self.check_entries(target_dir, top, dirs, files, finished)
        return complete

    def check_entries(self, target_dir, source_dir, dirs, files, finished):
        """Every file under its final name is complete with its time and
        mode; beside the entries only temporaries of them may stand (none
        once the run has finished)."""
        complete = 0
        if os.path.isdir(target_dir):
            for name in os.listdir(target_dir):
                if name == "lost+found":
                    # ext4's own, in the root a single file is copied to.
                    continue
                m = TEMPORARY.fullmatch(name)
                allowed = name in dirs or name in files or (m is not None and m.group(1) in files and not finished)
                self.assertTrue(allowed, f"{os.path.join(target_dir, name)}: no entry of the source")
        for name in files:
            source, target = os.path.join(source_dir, name), os.path.join(target_dir, name)
            if finished:
                self.assertTrue(os.path.lexists(target), f"{target} missing after exit 0")
            if not os.path.lexists(target):
                continue
            self.assert_carries(target, os.stat(source))
            self.assertTrue(same_file_content(source, target), f"{target} under its final name differs")
            complete += 1
        return complete

    def assert_carries(self, target, source_st):
        self.assertTrue(os.path.lexists(target), f"{target} missing")
        st = os.stat(target)
        self.assertEqual(st.st_mtime_ns, source_st.st_mtime_ns, f"{target}: time")
        self.assertEqual(stat.S_IMODE(st.st_mode), stat.S_IMODE(source_st.st_mode), f"{target}: mode")

    def check_archive_targets(self, root, finished):
        """With --archive: every entry under its final name is complete, a
        link with its text and time, a FIFO with its mode and time, a file
        (a hard link too: it is another name of one) with its content, time
        and mode; only temporaries stand beside them; once the run has
        finished, every hard-linked group is one file again.  Returns the
        number of entries under their final names."""
        complete = 0
        source_groups, target_groups = {}, {}
        for top, dirs, files in os.walk(os.path.join(self.src, "atree")):
            target_dir = os.path.join(root, os.path.relpath(top, self.src))
            if not os.path.isdir(target_dir):
                self.assertFalse(finished, f"{target_dir} missing after exit 0")
                continue
            for name in os.listdir(target_dir):
                m = TEMPORARY.fullmatch(name)
                allowed = name in dirs or name in files or (m is not None and m.group(1) in dirs + files and
                                                            not finished)
                self.assertTrue(allowed, f"{os.path.join(target_dir, name)}: no entry of the source")
            for name in dirs + files:
                source, target = os.path.join(top, name), os.path.join(target_dir, name)
                s = os.lstat(source)
                if stat.S_ISDIR(s.st_mode):
                    continue
                if not os.path.lexists(target):
                    self.assertFalse(finished, f"{target} missing after exit 0")
                    continue
                t = os.lstat(target)
                self.assertEqual(stat.S_IFMT(t.st_mode), stat.S_IFMT(s.st_mode), f"{target}: kind")
                self.assertEqual(t.st_mtime_ns // 100, s.st_mtime_ns // 100, f"{target}: time")
                if stat.S_ISLNK(s.st_mode):
                    self.assertEqual(os.readlink(target), os.readlink(source), f"{target}: text")
                else:
                    self.assertEqual(stat.S_IMODE(t.st_mode), stat.S_IMODE(s.st_mode), f"{target}: mode")
                if stat.S_ISREG(s.st_mode):
                    self.assertTrue(same_file_content(source, target), f"{target} under its final name differs")
                    source_groups.setdefault(s.st_ino, set()).add(name)
                    target_groups.setdefault(t.st_ino, set()).add(name)
                complete += 1
        if finished:
            self.assertEqual(sorted(map(sorted, source_groups.values())), sorted(map(sorted, target_groups.values())))
        return complete

    # ---- the tests ----------------------------------------------------

    def test_archive_final_names_are_complete_at_any_kill(self):
        """--archive, killed at many points of a tree of links, FIFOs and
        hard-linked files: under a final name only a complete entry, a hard
        link only ever to a complete copy, on the running system and on the
        power-cut snapshot; after exit 0 each group is one file."""
        root = os.path.join(self.src, "atree")
        for d in range(4):
            os.makedirs(os.path.join(root, f"d{d}"))
        for d in range(4):
            for f in range(6):
                path = os.path.join(root, f"d{d}", f"f{f}")
                with open(path, "wb") as out:
                    out.write(random.Random(10 * d + f).randbytes(1000 + 70_000 * (f % 3)))
                os.link(path, os.path.join(root, f"d{(d + 1) % 4}", f"g{d}{f}"))
                os.symlink(f"f{f}", os.path.join(root, f"d{d}", f"l{f}"))
            os.mkfifo(os.path.join(root, f"d{d}", "pipe"), 0o640)
            os.symlink("../nowhere", os.path.join(root, f"d{d}", "dead"))
        items = sum(len(d) + len(f) for _, d, f in os.walk(root)) + 1
        rng = random.Random(int(os.environ.get("KESTROW_CRASH_SEED", "1919")))
        seen = []
        started = time.monotonic()
        for i in range(KILL_POINTS):
            if time.monotonic() - started > TIME_BUDGET:
                break
            kill_at = 1 + int(items * 1.1 * (i + rng.random()) / KILL_POINTS)
            snapshot, status = self.run_copy(kill_at, "atree", options=("--archive",))
            seen.append((kill_at, status, self.check_snapshot(snapshot, status == 0 and kill_at > items, archive=True)))
        print(f"\n  {self.FS} --archive kill points (item, status, entries under their final names): {seen}",
              file=sys.stderr)
        self.assertGreater(len(seen), 5, "too few kill points in the time allowed")
        self.assertGreater(len({c for _, _, c in seen}), 2, f"kills all met the same stage: {seen}")


    def test_after_exit_every_target_is_on_disk_complete(self):
        snapshot, status = self.run_copy(None)
        self.assertEqual(status, 0)
        self.check_snapshot(snapshot, finished=True)

    def test_every_final_name_is_complete_at_any_kill(self):
        self.kill_anywhere(1616, None)

    def test_every_final_name_is_complete_at_any_kill_several_at_once(self):
        """The same with 16 files at once: the workers copy and move the
        files, and their lines are held for their turns."""
        self.kill_anywhere(1818, 16)

    def kill_anywhere(self, seed, files_at_once):
        started = time.monotonic()
        items = sum(len(d) + len(f) for _, d, f in os.walk(os.path.join(self.src, "tree"))) + 1
        rng = random.Random(int(os.environ.get("KESTROW_CRASH_SEED", str(seed))))
        seen = []
        for i in range(KILL_POINTS):
            if time.monotonic() - started > TIME_BUDGET:
                break
            # From the first item to beyond the exit.
            kill_at = 1 + int(items * 1.1 * (i + rng.random()) / KILL_POINTS)
            snapshot, status = self.run_copy(kill_at, files_at_once=files_at_once)
            complete = self.check_snapshot(snapshot, finished=False)
            seen.append((kill_at, status, complete))
        print(f"\n  {self.FS} kill points, {files_at_once or 'default'} at once (item, status, files under their "
              f"final names): {seen}", file=sys.stderr)
        self.assertGreater(len(seen), 5, "too few kill points in the time allowed")
        # The kills must have met the copy at different stages.
        self.assertGreater(len({c for _, _, c in seen}), 2, f"kills all met the same stage: {seen}")

    def test_a_large_file_has_its_final_name_only_once_complete(self):
        """A 1 GiB copy killed at points of its trace (its 17 blocks read
        and written) and just after its exit."""
        big = os.path.join(self.src, "big.bin")
        with open(big, "wb") as f:
            block = random.Random(7).randbytes(1 << 20)
            for i in range(BIG_SIZE >> 20):
                f.write(block[i:] + block[:i])
        self.addCleanup(os.unlink, big)
        marks = 2 * (BIG_SIZE // harness.BLOCK_SIZE + 1) + 1
        seen = []
        rng = random.Random(int(os.environ.get("KESTROW_CRASH_SEED", "1717")))
        for i in range(BIG_KILL_POINTS + 1):
            kill_at = 1 + int(marks * (i + rng.random()) / BIG_KILL_POINTS) if i < BIG_KILL_POINTS else 10 ** 6
            snapshot, status = self.run_copy(None, "big.bin", kill_at, BIG_IMAGE_SIZE)
            complete = self.check_snapshot(snapshot, status == 0, "big.bin")
            os.unlink(snapshot)
            seen.append((kill_at, status, complete))
        print(f"\n  {self.FS} 1 GiB kill points (mark, status, under its final name): {seen}", file=sys.stderr)
        self.assertIn((10 ** 6, 0, 1), seen)


    def test_continue_finishes_after_a_kill_or_a_power_cut(self):
        """After a hard kill, and on the snapshot of the same moment (a power
        cut), a run with --continue finishes the copy: status 0, every
        target complete, no temporary; the invariant holds throughout."""
        items = sum(len(d) + len(f) for _, d, f in os.walk(os.path.join(self.src, "tree"))) + 1
        rng = random.Random(int(os.environ.get("KESTROW_CRASH_SEED", "1818")))
        for i in range(3):
            kill_at = 1 + int(items * (i + rng.random()) / 3)
            with self.subTest(kill_at=kill_at):
                snapshot, status = self.run_copy(kill_at, continued=True)
                device = self.attach(snapshot)
                must(["mount", device, self.check_mnt])
                try:
                    self.check_targets(self.check_mnt, False)
                    self.finish_with_continue(self.check_mnt, "tree")
                finally:
                    quiet(["umount", self.check_mnt])
                rc, text = quiet(self.fs["check"] + [device])
                self.assertEqual(rc, 0, f"{self.fs['check'][0]} after the continued copy: {text}")
                self.detach(device)


class CrashConsistencyXfs(CrashConsistency):
    FS = "xfs"


class CrashConsistencyBtrfs(CrashConsistency):
    FS = "btrfs"


class EveryNameCoveredBySync(unittest.TestCase):
    """By trace: every name, directory, time and mode the run makes is
    followed by a successful flush of its file system before the exit."""

    def test_trace(self):
        harness.require("linux")
        if shutil.which("strace") is None:
            raise unittest.SkipTest("strace is not installed")
        work = tempfile.mkdtemp(prefix="kestrow-crash-trace-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, work, True)
        src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
        os.mkdir(src)
        os.mkdir(dst)
        make_source_tree(src)
        trace = os.path.join(work, "trace")
        kestrow = os.path.abspath(os.environ["KESTROW_LINUX"])
        calls = "trace=openat,mkdir,utimensat,chmod,fchmod,syncfs,fdatasync,fsync,unlink,rmdir"
        p = subprocess.run(["strace", "-f", "-o", trace, "-e", calls, kestrow, "tree", dst + "/"], cwd=src,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=harness.traceable_environment())
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(trace) as f:
            lines = f.read().splitlines()
        changes = [i for i, line in enumerate(lines)
                   if re.search(r"(openat\(.*O_CREAT|mkdir\(|utimensat\(|chmod\(|fchmod\()", line)
                   and dst in line or re.search(r" (utimensat|fchmod)\(\d+", line)]
        syncs = [i for i, line in enumerate(lines) if re.search(r" syncfs\(\d+\) += 0$", line)]
        self.assertTrue(changes, "the trace shows no creation")
        self.assertTrue(syncs and syncs[-1] > changes[-1],
                        f"last change at line {changes[-1]}, last successful syncfs at {syncs[-1:] or None}")


class WaitingFilesKeepTheirOwnAttributes(unittest.TestCase):
    """Files that wait in one batch for their final mode each get their own
    source's extended attributes and mode, not those of the last one made."""

    def test_each_file_its_own(self):
        harness.require("linux")
        work = tempfile.mkdtemp(prefix="kestrow-crash-xattrs-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, work, True)
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        modes = [0o600, 0o640, 0o444, 0o755, 0o604]
        for i, mode in enumerate(modes):
            path = os.path.join(tree, f"f{i}")
            with open(path, "wb") as f:
                f.write(b"x" * (100 + i))
            try:
                os.setxattr(path, "user.kestrow", f"value {i}".encode())
            except OSError as e:
                self.skipTest(f"no user extended attributes here: {e}")
            os.chmod(path, mode)
        os.mkdir(os.path.join(work, "out"))
        p = subprocess.run([os.path.abspath(os.environ["KESTROW_LINUX"]), "tree", "out/"], cwd=work,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 0, p.stderr)
        for i, mode in enumerate(modes):
            target = os.path.join(work, "out", "tree", f"f{i}")
            self.assertEqual(os.getxattr(target, "user.kestrow"), f"value {i}".encode(), target)
            self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), mode, target)


if __name__ == "__main__":
    unittest.main()
