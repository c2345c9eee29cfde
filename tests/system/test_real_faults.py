"""Real faults of real systems, met by the built kestrow programs.

Nothing here is simulated inside kestrow: the destination really fills up
(a small tmpfs, a small loop-mounted ext4), the rights are really missing
(runs as the unprivileged user 65534 through setpriv), the address space is
really limited (prlimit), the names are really hostile, the source really
changes under the copy (another process writes or chmods it), and the file
systems really refuse O_DIRECT (ramfs) or have the refusal emulated by strace on a
real ext4 file.  Under Wine, the share modes and path errors are Wine's own.

Environment: KESTROW_LINUX and KESTROW_EXE as in tests/e2e/harness.py;
KESTROW_SANITIZE names the sanitizers a build was made with (cases that
cannot run under them skip).  Mounting needs root: those cases skip with the
reason when mounting is impossible.

Run directly:  KESTROW_LINUX=build/kestrow python3 -m unittest -v test_real_faults
"""

import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import harness  # noqa: E402  (found through the path set just above)
from harness import (BLOCK_SIZE, KIB, MIB, NOBODY, give_to_nobody, make_file, mode_of,  # noqa: E402
                     pattern, run, same_content)

# Linux refuses path strings of PATH_MAX bytes or more (the NUL included).
PATH_MAX = 4096
NAME_MAX = 255


def linux_or_skip():
    harness.require("linux")


def root_or_skip():
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root (mounts, or setpriv to user 65534)")


def unprivileged_or_skip():
    linux_or_skip()
    if not harness.can_switch_user():
        raise unittest.SkipTest("needs root and setpriv to run as user 65534")


def tool_or_skip(name):
    if shutil.which(name) is None:
        raise unittest.SkipTest(f"{name} is not installed")


def quiet(cmd, **kwargs):
    """Runs a helper command; (returncode, combined output text)."""
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, **kwargs)
    return p.returncode, p.stdout.decode(errors="replace")


# --------------------------------------------------------------------------
# Scratch directories and file systems
# --------------------------------------------------------------------------

def scratch(case, base="/tmp", owner=None):
    """A fresh directory under `base`, removed after the test."""
    return harness.work_dir(case, base, prefix="kestrow-system-", owner=owner)


def unmount(mountpoint):
    if quiet(["umount", mountpoint])[0] != 0:
        quiet(["umount", "-l", mountpoint])


def mount_or_skip(case, mountpoint, cmd):
    rc, text = quiet(cmd)
    if rc != 0:
        raise unittest.SkipTest(f"cannot mount here ({' '.join(cmd)}): {text.strip()}")
    # Registered after the scratch directory's removal, so it runs first.
    case.addCleanup(unmount, mountpoint)


def mount_tmpfs(case, size):
    root_or_skip()
    mp = os.path.join(scratch(case), "tmpfs")
    os.mkdir(mp)
    mount_or_skip(case, mp, ["mount", "-t", "tmpfs", "-o", f"size={size},mode=0755", "tmpfs", mp])
    return mp


def mount_ext4(case, size):
    """A loop-mounted ext4 of `size` bytes from an image in /var/tmp: 4 KiB
    blocks and no blocks reserved for root, so that root fills it too."""
    root_or_skip()
    tool_or_skip("mkfs.ext4")
    fd, image = tempfile.mkstemp(prefix="kestrow-system-", suffix=".ext4", dir="/var/tmp")
    os.close(fd)
    case.addCleanup(os.unlink, image)
    os.truncate(image, size)
    rc, text = quiet(["mkfs.ext4", "-q", "-F", "-m", "0", "-b", "4096", image])
    if rc != 0:
        raise unittest.SkipTest(f"mkfs.ext4 failed: {text.strip()}")
    mp = os.path.join(scratch(case), "ext4")
    os.mkdir(mp)
    mount_or_skip(case, mp, ["mount", "-o", "loop", image, mp])
    return mp


def mount_ramfs(case):
    root_or_skip()
    mp = os.path.join(scratch(case), "ramfs")
    os.mkdir(mp)
    mount_or_skip(case, mp, ["mount", "-t", "ramfs", "-o", "mode=0755", "ramfs", mp])
    return mp


def free_space(path):
    """(free bytes, bytes available to unprivileged users), after a sync."""
    os.sync()
    s = os.statvfs(path)
    return s.f_bfree * s.f_frsize, s.f_bavail * s.f_frsize


def settled_free_space(path, expected, seconds=5.0):
    """free_space(), waited for until it equals `expected` or time is up:
    a file system may give the blocks of an unlinked file back a little
    after the unlink."""
    deadline = time.monotonic() + seconds
    while True:
        now = free_space(path)
        if now == expected or time.monotonic() > deadline:
            return now
        time.sleep(0.05)


def leave_free(mountpoint, nbytes):
    """Reserves space in a filler file so that exactly `nbytes` stay
    available (f_bavail; on ext4 some blocks are reserved for the file
    system itself and are free but not available)."""
    available = free_space(mountpoint)[1]
    fd = os.open(os.path.join(mountpoint, "filler"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.posix_fallocate(fd, 0, available - nbytes)
    finally:
        os.close(fd)
    left = free_space(mountpoint)[1]
    if left != nbytes:
        raise AssertionError(f"could not leave {nbytes} bytes free on {mountpoint}: {left}")


def pages_in_cache(path):
    """The number of pages of `path` in the page cache, from fincore."""
    p = subprocess.run(["fincore", "--noheadings", "--raw", "--output", "PAGES", path],
                       stdin=subprocess.DEVNULL, capture_output=True, check=True)
    return int(p.stdout.split()[0])


def drop_from_cache(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def nobody_scratch(case, base="/tmp"):
    return scratch(case, base, owner=NOBODY)


def arrow(source, target):
    """The line kestrow prints for an item, as bytes (names as str or bytes)."""
    return os.fsencode(harness.mapping(os.fsdecode(source), os.fsdecode(target))) + b"\n"


# --------------------------------------------------------------------------
# A full destination
# --------------------------------------------------------------------------

class FullDestination(unittest.TestCase):
    """A file that cannot fit on the destination fails before its first
    byte: the reservation of its room fails, kestrow reports it, deletes
    the empty target and leaves the free space as it was; the source is
    untouched.  A file that fits, or whose data fits, is copied."""

    # (case, file system, its size, bytes left free or None, source size);
    # each fails at the reservation, whichever part of it would not fit.
    CASES = [
        ("source far larger than the file system", "tmpfs", 32 * MIB, None, 100 * MIB),
        ("source far larger than the file system", "ext4", 32 * MIB, None, 100 * MIB),
        ("first block fits, the second does not", "tmpfs", 96 * MIB, None, 2 * BLOCK_SIZE + MIB),
        ("first block fits, the second does not", "ext4", 96 * MIB, None, 2 * BLOCK_SIZE + MIB),
        ("the aligned part does not fit", "tmpfs", 32 * MIB, MIB - 64 * KIB, MIB + 100),
        ("the aligned part does not fit", "ext4", 32 * MIB, MIB - 64 * KIB, MIB + 100),
        ("only the remainder does not fit", "tmpfs", 32 * MIB, MIB, MIB + 100),
        ("only the remainder does not fit", "ext4", 32 * MIB, MIB, MIB + 100),
    ]

    def mount(self, kind, size):
        return mount_tmpfs(self, size) if kind == "tmpfs" else mount_ext4(self, size)

    def test_write_fails_and_nothing_is_left(self):
        linux_or_skip()
        for name, kind, fs_size, leave, source_size in self.CASES:
            with self.subTest(name, fs=kind):
                work = scratch(self, "/var/tmp")
                source = make_file(os.path.join(work, "source.bin"), source_size, seed=7)
                before_source = os.stat(source)
                mp = self.mount(kind, fs_size)
                if leave is not None:
                    leave_free(mp, leave)
                free_before = free_space(mp)

                started = time.monotonic()
                rc, out, err = run("linux", ["source.bin", mp + "/"], cwd=work)
                sys.stderr.write(f"\n  {kind} {name}: failed after {time.monotonic() - started:.3f} s")

                self.assertEqual(rc, 12, (out, err))
                self.assertEqual(err, harness.report("linux", "SetFileInformationByHandle", "No space left on device"))
                self.assertTrue(out.startswith(arrow("source.bin", mp + "/source.bin")), out)
                # Not one block was read: the trace line is empty.
                self.assertEqual(out.split(b"\n")[2], b"", out)
                self.assertFalse(os.path.lexists(os.path.join(mp, "source.bin")))
                free_after = settled_free_space(mp, free_before)
                sys.stderr.write(f"\n  {kind} {name}: free before {free_before}, after {free_after} ")
                self.assertEqual(free_after, free_before, "blocks of the deleted target not given back")
                after_source = os.stat(source)
                self.assertEqual((after_source.st_size, after_source.st_mtime_ns),
                                 (before_source.st_size, before_source.st_mtime_ns))
                with open(source, "rb") as f:
                    f.seek(-64 * KIB, os.SEEK_END)
                    self.assertEqual(f.read(), pattern(64 * KIB, seed=7, offset=source_size - 64 * KIB))

    def test_what_fits_is_copied(self):
        """A file of exactly the free space, and a sparse file whose data
        fits but whose size is far beyond the file system's."""
        linux_or_skip()
        # (case, file system, source size, its data pieces or None for a
        #  dense file); the file system has 32 MiB with 8 MiB left free.
        cases = [
            ("just fits", "tmpfs", 8 * MIB, None),
            ("just fits", "ext4", 8 * MIB, None),
            ("sparse: data fits, size does not", "tmpfs", 16 * 1024 * MIB + 5,
             [(0, b"head"), (5 * MIB, os.urandom(2 * MIB)), (16 * 1024 * MIB, b"end!!")]),
            ("sparse: data fits, size does not", "ext4", 16 * 1024 * MIB + 5,
             [(0, b"head"), (5 * MIB, os.urandom(2 * MIB)), (16 * 1024 * MIB, b"end!!")]),
        ]
        for name, kind, size, pieces in cases:
            with self.subTest(name, fs=kind):
                work = scratch(self, "/var/tmp")
                source = os.path.join(work, "source.bin")
                if pieces is None:
                    make_file(source, size, seed=3)
                else:
                    harness.make_sparse(source, size, pieces)
                mp = mount_tmpfs(self, 32 * MIB) if kind == "tmpfs" else mount_ext4(self, 32 * MIB)
                leave_free(mp, 8 * MIB)

                rc, out, err = run("linux", ["source.bin", mp + "/"], cwd=work, timeout=300)

                self.assertEqual((rc, err), (0, b""), out)
                target = os.path.join(mp, "source.bin")
                self.assertEqual(os.path.getsize(target), size)
                self.assertTrue(same_content(source, target))

    def test_no_inode_left(self):
        """A tmpfs with room for data but not for one more inode: the
        creation itself fails, and in a tree every target made before it is
        a complete copy."""
        linux_or_skip()
        # (case, inodes of the file system (its root takes one), source,
        #  status, report)
        cases = [
            ("file", 1, "one.bin", 3, harness.report("linux", "CreateFile", "No space left on device")),
            ("directory", 1, "tree", 11, harness.report("linux", "CreateDirectoryEx", "No space left on device")),
            ("inodes run out inside the tree", 5, "tree", 3,
             harness.report("linux", "CreateFile", "No space left on device")),
        ]
        for name, inodes, source, status, report in cases:
            with self.subTest(name):
                root_or_skip()
                work = scratch(self, "/var/tmp")
                make_file(os.path.join(work, "one.bin"), 100 * KIB, seed=16)
                os.mkdir(os.path.join(work, "tree"))
                for i in range(6):
                    make_file(os.path.join(work, "tree", f"f{i}.bin"), MIB + 100 * i, seed=i)
                mp = os.path.join(scratch(self), "tmpfs")
                os.mkdir(mp)
                mount_or_skip(self, mp, ["mount", "-t", "tmpfs", "-o",
                                         f"size={32 * MIB},nr_inodes={inodes},mode=0755", "tmpfs", mp])

                rc, out, err = run("linux", [source, mp + "/"], cwd=work)

                self.assertEqual((rc, err), (status, report), out)
                copied = harness.listing(mp)
                self.assertEqual(len(copied), inodes - 1, copied)
                for rel in copied:
                    if not rel.endswith("/"):
                        self.assertTrue(same_content(os.path.join(work, rel), os.path.join(mp, rel)), rel)

    def test_run_stops_at_the_full_file(self):
        """Sources after the one that filled the disk are not attempted; the
        complete copy before it stays."""
        linux_or_skip()
        for kind in ("tmpfs", "ext4"):
            with self.subTest(fs=kind):
                work = scratch(self, "/var/tmp")
                make_file(os.path.join(work, "first.bin"), MIB, seed=1)
                make_file(os.path.join(work, "huge.bin"), 40 * MIB, seed=2)
                make_file(os.path.join(work, "last.bin"), 4 * KIB, seed=3)
                mp = self.mount(kind, 32 * MIB)
                free_before = free_space(mp)

                rc, out, err = run("linux", ["first.bin", "huge.bin", "last.bin", mp + "/"], cwd=work)

                self.assertEqual(rc, 12, (out, err))
                self.assertIn(b"No space left on device", err)
                self.assertNotIn(b"last.bin", out)
                self.assertEqual(sorted(os.listdir(mp)), ["first.bin"] + (["lost+found"] if kind == "ext4" else []))
                self.assertTrue(same_content(os.path.join(work, "first.bin"), os.path.join(mp, "first.bin")))
                used_by_first = os.stat(os.path.join(mp, "first.bin")).st_blocks * 512
                free_after = free_space(mp)
                self.assertEqual(free_after[0] + used_by_first, free_before[0])


# --------------------------------------------------------------------------
# Block devices and other file systems
# --------------------------------------------------------------------------

def attach_loop(case, image):
    """A loop device over `image`, detached after the test."""
    root_or_skip()
    tool_or_skip("losetup")
    rc, text = quiet(["losetup", "--find", "--show", image])
    if rc != 0:
        raise unittest.SkipTest(f"no loop device: {text.strip()}")
    device = text.strip()
    case.addCleanup(quiet, ["losetup", "--detach", device])
    return device


class BlockDeviceSource(unittest.TestCase):
    """A disk read into an image: the size line gives the device's size,
    the copy is the device's content, and its room is reserved first."""

    SIZE = 100 * MIB + 512

    def test_device_copied_with_its_size(self):
        linux_or_skip()
        work = scratch(self, "/var/tmp")
        image = make_file(os.path.join(work, "disk.img"), self.SIZE, seed=12)
        device = attach_loop(self, image)
        name = os.path.basename(device)
        small = mount_tmpfs(self, 64 * MIB)
        for case, destination, status in [("copied", work + "/", 0), ("no room", small + "/", 12)]:
            with self.subTest(case):
                rc, out, err = run("linux", [name, destination], cwd=os.path.dirname(device))

                self.assertEqual(rc, status, (out, err))
                self.assertEqual(out.split(b"\n")[1], b"File size = 0x6400200, block size = 0x3C00000")
                target = os.path.join(destination, name)
                if status == 0:
                    self.assertEqual(err, b"")
                    self.assertEqual(out.split(b"\n")[2], b".+.+%+.")
                    self.assertTrue(same_content(image, target))
                else:
                    # The device's size is what the reservation asked for.
                    self.assertEqual(err, harness.report("linux", "SetFileInformationByHandle", "No space left on device"))
                    self.assertFalse(os.path.lexists(target))


def mount_image(case, kind, size):
    """A loop image of `size` bytes in /var/tmp formatted as `kind` and
    mounted (exFAT and NTFS through their FUSE drivers)."""
    root_or_skip()
    mkfs = {"xfs": ["mkfs.xfs", "-q", "-f"], "btrfs": ["mkfs.btrfs", "-q", "-f"],
            "exfat": ["mkfs.exfat"], "ntfs": ["mkntfs", "-q", "-F", "-f"]}[kind]
    mounter = {"exfat": "mount.exfat-fuse", "ntfs": "ntfs-3g"}.get(kind, "mount")
    tool_or_skip(mkfs[0])
    tool_or_skip(mounter)
    fd, image = tempfile.mkstemp(prefix="kestrow-system-", suffix="." + kind, dir="/var/tmp")
    os.close(fd)
    case.addCleanup(os.unlink, image)
    os.truncate(image, size)
    rc, text = quiet(mkfs + [image])
    if rc != 0:
        raise unittest.SkipTest(f"{mkfs[0]} failed: {text.strip()}")
    mp = os.path.join(scratch(case), kind)
    os.mkdir(mp)
    if mounter == "mount":
        mount_or_skip(case, mp, ["mount", "-o", "loop", image, mp])
    else:
        # The FUSE drivers want a block device; detached after the unmount.
        mount_or_skip(case, mp, [mounter, attach_loop(case, image), mp])
    return mp


class OtherFileSystems(unittest.TestCase):
    """The data path on XFS, btrfs, exFAT and NTFS, which differ in holes,
    reservation and O_DIRECT: a sparse file copied onto each and back
    keeps its content, size and trace (and its holes where the file system
    has them); a file too big for one fails with status 12 and leaves its
    free space as it was."""

    KINDS = [("xfs", 320 * MIB), ("btrfs", 160 * MIB), ("exfat", 96 * MIB), ("ntfs", 96 * MIB)]
    SPARSE_SIZE = BLOCK_SIZE + 20 * MIB + 5
    PIECES = [(0, b"head"), (BLOCK_SIZE - 7, b"across the block"), (BLOCK_SIZE + 20 * MIB, b"tail!")]

    def copy_and_check(self, source, destination):
        rc, out, err = run("linux", [os.path.basename(source), destination + "/"], cwd=os.path.dirname(source))
        self.assertEqual((rc, err), (0, b""), out)
        self.assertEqual(out.split(b"\n")[2], b".+.+%+.")
        target = os.path.join(destination, os.path.basename(source))
        self.assertEqual(os.path.getsize(target), self.SPARSE_SIZE)
        self.assertTrue(same_content(source, target))
        return target

    def test_sparse_copies_and_full_destination(self):
        linux_or_skip()
        for kind, size in self.KINDS:
            with self.subTest(fs=kind):
                work = scratch(self, "/var/tmp")
                mp = mount_image(self, kind, size)
                source = harness.make_sparse(os.path.join(work, "sparse.img"), self.SPARSE_SIZE, self.PIECES)

                onto = self.copy_and_check(source, mp)
                back_dir = os.path.join(work, "back")
                os.mkdir(back_dir)
                back = self.copy_and_check(onto, back_dir)
                sys.stderr.write(f"\n  {kind}: sparse copy holds {os.stat(onto).st_blocks * 512} bytes, "
                                 f"copied back {os.stat(back).st_blocks * 512}")
                if kind in ("xfs", "btrfs"):
                    # These keep holes: only the pieces' units are data.
                    self.assertLess(os.stat(onto).st_blocks * 512, 4 * MIB)
                    self.assertLess(os.stat(back).st_blocks * 512, 4 * MIB)
                os.unlink(onto)

                big = make_file(os.path.join(work, "big.bin"), size, seed=5)
                free_before = free_space(mp)
                rc, out, err = run("linux", ["big.bin", mp + "/"], cwd=work, timeout=300)
                sys.stderr.write(f"; too big: {err.decode().strip()}")
                self.assertEqual(rc, 12, (out, err))
                self.assertIn(b"No space left on device", err)
                self.assertFalse(os.path.lexists(os.path.join(mp, "big.bin")))
                self.assertEqual(settled_free_space(mp, free_before), free_before)
                os.unlink(big)

    def test_archive_tree(self):
        """--archive onto XFS and btrfs copies the tree of every kind of
        entry as it is; exFAT through FUSE has no links, nodes or hard
        links: further names are copied in full, a link fails at its
        creation (ENOSYS) and a FIFO too (the driver's EIO), status 3, and
        nothing is left under a temporary name."""
        linux_or_skip()
        import test_archive  # noqa: E402  (beside harness, in tests/e2e)
        for kind, size in (("xfs", 320 * MIB), ("btrfs", 160 * MIB), ("exfat", 96 * MIB)):
            with self.subTest(fs=kind):
                work = scratch(self, "/var/tmp")
                mp = mount_image(self, kind, size)
                src = test_archive.make_tree(work, devices=True)
                os.unlink(os.path.join(src, "socket"))
                if kind != "exfat":
                    rc, out, err = run("linux", ["--archive", "tree", mp + "/"], cwd=work)
                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(test_archive.differences(self, src, os.path.join(mp, "tree")), [])
                    continue
                groups = os.path.join(work, "groups")
                os.mkdir(groups)
                make_file(os.path.join(groups, "one"), 70_000, seed=3)
                os.link(os.path.join(groups, "one"), os.path.join(groups, "two"))
                rc, out, err = run("linux", ["--archive", "groups", mp + "/"], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out.count(b"File size = "), 2)
                for name in ("one", "two"):
                    self.assertTrue(same_content(os.path.join(groups, "one"), os.path.join(mp, "groups", name)))
                for entry, label, text in (("relative", "CreateSymbolicLink", "Function not implemented"),
                                           ("sub/fifo", "CreateFile", "Input/output error")):
                    rc, out, err = run("linux", ["--archive", os.path.basename(entry), mp + "/"],
                                       cwd=os.path.join(src, os.path.dirname(entry)))
                    sys.stderr.write(f"\n  exfat: {entry}: status {rc}, {err.decode().strip()}")
                    self.assertEqual((rc, err), (3, harness.report("linux", label, text)))
                self.assertEqual(sorted(os.listdir(mp)), ["groups"])

    # How each file system's files reach their final names: a rename that
    # refuses to replace, a link that does (ntfs-3g has no such rename), or
    # none (exFAT through FUSE has neither: written under the final name).
    WAYS = [("xfs", 320 * MIB, "rename"), ("btrfs", 160 * MIB, "rename"), ("ntfs", 96 * MIB, "link"),
            ("exfat", 96 * MIB, "in place")]

    def test_way_to_final_names(self):
        linux_or_skip()
        tool_or_skip("strace")
        for kind, size, way in self.WAYS:
            with self.subTest(fs=kind):
                work = scratch(self, "/var/tmp")
                mp = mount_image(self, kind, size)
                os.mkdir(os.path.join(work, "tree"))
                for name, length in (("a.bin", 3 * 64 * KIB + 5), ("b.txt", 10)):
                    make_file(os.path.join(work, "tree", name), length, seed=len(name))
                trace = os.path.join(work, "trace")
                p = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e",
                                    "trace=openat,renameat2,linkat,fsync,fdatasync,syncfs"] +
                                   harness.command("linux", ["tree", mp + "/"]), cwd=work,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                                   env=harness.traceable_environment())
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertEqual(sorted(os.listdir(os.path.join(mp, "tree"))), ["a.bin", "b.txt"])
                for name in ("a.bin", "b.txt"):
                    self.assertTrue(same_content(os.path.join(work, "tree", name), os.path.join(mp, "tree", name)))
                with open(trace) as f:
                    calls = f.read()
                published = {"rename": r'renameat2\(\d+, "\.b\.txt\.kestrow-partial\.[0-9a-f]{16}", \d+, "b\.txt", '
                                       r'RENAME_NOREPLACE\) = 0',
                             "link": r'linkat\(\d+, "\.b\.txt\.kestrow-partial\.[0-9a-f]{16}", \d+, "b\.txt", 0\) = 0',
                             "in place": r'openat\(\d+, "b\.txt", O_WRONLY\|O_CREAT\|O_EXCL'}[way]
                self.assertRegex(calls, published)
                if way == "in place":
                    self.assertNotIn("b.txt.kestrow-partial", calls.split("linkat")[-1])
                if kind in ("ntfs", "exfat"):
                    self.assertTrue(flushed_before_its_name(calls, "b.txt"), calls)
                if kind == "ntfs":
                    self.assertTrue(entry_flushed_after_its_move(calls, "b.txt"), calls)


def flushed_before_its_name(calls, name):
    """Whether the last descriptor of NAME's file (its temporary, or NAME
    itself when written in place) was fsynced or fdatasynced before the
    file got its final name.  On a FUSE file system a syncfs reaches no
    storage of the daemon's, so a file's own flush must come first."""
    escaped = re.escape(name)
    temporary = rf'"(?:\.{escaped}\.kestrow-partial\.[0-9a-f]{{16}}|{escaped})"'
    published = re.search(rf'(?:renameat2|linkat)\(\d+, "\.{escaped}\.kestrow-partial\.[0-9a-f]{{16}}", '
                          rf'\d+, "{escaped}"', calls)
    before = calls[:published.start()] if published else calls
    opened = re.findall(rf'openat\(\d+, {temporary}, O_WRONLY[^)]*\) = (\d+)', before)
    if not opened:
        return False
    after_open = re.split(rf'\) += {opened[-1]}\n', before)[-1]
    return re.search(rf'f(?:data)?sync\({opened[-1]}\) += 0', after_open) is not None


def entry_flushed_after_its_move(calls, name):
    """Whether a directory was fsynced after NAME got its final name: on a
    FUSE file system the syncfs that ends the run reaches no storage of the
    daemon's."""
    escaped = re.escape(name)
    moved = re.search(rf'(?:renameat2|linkat)\(\d+, "\.{escaped}\.kestrow-partial\.[0-9a-f]{{16}}", \d+, "{escaped}"',
                      calls)
    after = calls[moved.end():]
    directories = re.findall(r'openat\(\d+, "\.", O_RDONLY[^)]*O_DIRECTORY[^)]*\) += (\d+)', after)
    return any(re.search(rf'fsync\({fd}\) += 0', after) for fd in directories)


class BlockDeviceInATree(unittest.TestCase):
    """Inside a tree a block device is passed over like the other special
    files, with the same notice, and so is a link to one: a backup of a
    chroot or a container's root must not image its disks.  Named on the
    command line it is read into an image (BlockDeviceSource)."""

    def test_passed_over_with_the_notice(self):
        linux_or_skip()
        work = scratch(self, "/var/tmp")
        image = make_file(os.path.join(work, "disk.img"), MIB, seed=21)
        device = os.stat(attach_loop(self, image)).st_rdev
        tree = os.path.join(work, "root", "dev")
        os.makedirs(tree)
        os.mknod(os.path.join(tree, "disk"), 0o660 | stat.S_IFBLK, device)
        os.symlink("disk", os.path.join(tree, "by-id"))
        make_file(os.path.join(tree, "kept"), 5000, seed=22)
        os.mkdir(os.path.join(work, "out"))

        rc, out, err = run("linux", ["root", "out/"], cwd=work)

        self.assertEqual(rc, 0, (out, err))
        # Listing order decides which notice comes first.
        self.assertEqual(sorted(err.splitlines(keepends=True)),
                         [b"kestrow: not a regular file: 'root/dev/by-id'\n",
                          b"kestrow: not a regular file: 'root/dev/disk'\n"])
        self.assertEqual(sorted(os.listdir(os.path.join(work, "out", "root", "dev"))), ["kept"])
        self.assertTrue(same_content(os.path.join(tree, "kept"), os.path.join(work, "out", "root", "dev", "kept")))


class NoOwnersKept(unittest.TestCase):
    """A file system that keeps no owners (exFAT, here through its FUSE
    driver) takes root's copies of other users' files and of set-id and
    sticky files and directories as files of its own owner, without those
    bits: nothing it cannot keep is a failure.  On a file system that keeps
    owners a refused fchown still is one."""

    def make_tree(self, work):
        src = os.path.join(work, "src")
        os.mkdir(src)
        theirs = make_file(os.path.join(src, "theirs"), 5000, seed=31)
        os.chown(theirs, NOBODY, NOBODY)
        program = make_file(os.path.join(src, "program"), 3000, seed=32)
        os.chmod(program, 0o4755)
        shared = os.path.join(src, "shared")
        os.mkdir(shared)
        make_file(os.path.join(shared, "inner"), 2000, seed=33)
        os.chmod(shared, 0o3775)
        group = os.path.join(src, "group")
        os.mkdir(group)
        os.chown(group, 0, NOBODY)
        os.chmod(group, 0o2770)
        return src

    def test_owners_and_set_id_bits_not_kept(self):
        linux_or_skip()
        work = scratch(self, "/var/tmp")
        src = self.make_tree(work)
        mp = mount_image(self, "exfat", 32 * MIB)

        rc, out, err = run("linux", ["src", mp + "/"], cwd=work)

        self.assertEqual((rc, err), (0, b""), out)
        for name in ("theirs", "program", "shared/inner"):
            self.assertTrue(same_content(os.path.join(src, name), os.path.join(mp, "src", name)), name)
        for name in ("theirs", "program", "shared", "group"):
            self.assertEqual(os.stat(os.path.join(mp, "src", name)).st_mode & 0o7000, 0, name)

    def test_refused_owner_still_fails_where_owners_are_kept(self):
        linux_or_skip()
        root_or_skip()
        tool_or_skip("strace")
        work = scratch(self, "/var/tmp")
        make_file(os.path.join(work, "theirs"), 5000, seed=34)
        os.chown(os.path.join(work, "theirs"), NOBODY, NOBODY)
        os.mkdir(os.path.join(work, "out"))
        cmd = (["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fchown", "-e", "inject=fchown:error=EPERM"]
               + harness.command("linux", ["theirs", "out/"]))
        p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                           env=harness.traceable_environment())

        self.assertEqual(p.returncode, 3, p)
        self.assertEqual(p.stderr, harness.report("linux", "CreateFile", "Operation not permitted"))
        self.assertEqual(os.listdir(os.path.join(work, "out")), [])


class NoSizeReported(unittest.TestCase):
    """ramfs reports no size and no free space (0 blocks in all): a file
    with holes is copied onto it without a check of free space, which would
    fail every such file."""

    def test_sparse_file_copied(self):
        linux_or_skip()
        work = scratch(self, "/var/tmp")
        size = BLOCK_SIZE + 3 * MIB + 5
        source = harness.make_sparse(os.path.join(work, "sparse.img"), size,
                                     [(0, b"head"), (BLOCK_SIZE + MIB, os.urandom(MIB)), (size - 5, b"tail!")])
        ramfs = mount_ramfs(self)
        self.assertEqual(os.statvfs(ramfs).f_blocks, 0, "this ramfs reports a size")

        rc, out, err = run("linux", ["sparse.img", ramfs + "/"], cwd=work)

        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(same_content(source, os.path.join(ramfs, "sparse.img")))


class DirectoryAccessTimes(unittest.TestCase):
    """Listing a directory does not change its last-access time, even on a
    file system mounted strictatime, and the copy gets the source's own
    time.  Where O_NOATIME is not permitted (another user's directory), the
    listing goes on without it."""

    OLD = 1_000_000_000_123_456_789  # 2001, in nanoseconds
    DIRECTORIES = ["src", "src/a", "src/a/deep", "src/empty"]

    def make_tree(self, base):
        for d in self.DIRECTORIES:
            os.mkdir(os.path.join(base, d))
        make_file(os.path.join(base, "src/a/deep/f"), 3000, seed=41)
        make_file(os.path.join(base, "src/g"), 100, seed=42)
        for d in reversed(self.DIRECTORIES):
            path = os.path.join(base, d)
            os.utime(path, ns=(self.OLD + len(d), os.stat(path).st_mtime_ns))

    def test_kept_and_carried(self):
        linux_or_skip()
        mp = mount_ext4(self, 32 * MIB)
        quiet(["mount", "-o", "remount,strictatime", mp])
        self.make_tree(mp)
        os.mkdir(os.path.join(mp, "out"))
        before = {d: os.stat(os.path.join(mp, d)).st_atime_ns for d in self.DIRECTORIES}

        rc, out, err = run("linux", ["src", "out/"], cwd=mp)

        self.assertEqual((rc, err), (0, b""), out)
        after = {d: os.stat(os.path.join(mp, d)).st_atime_ns for d in self.DIRECTORIES}
        self.assertEqual(after, before, "the source directories' last-access times changed")
        copies = {d: os.stat(os.path.join(mp, "out", d)).st_atime_ns for d in self.DIRECTORIES}
        self.assertEqual(copies, before)

    def test_listed_without_the_right_to_keep_the_time(self):
        unprivileged_or_skip()
        work = nobody_scratch(self, "/var/tmp")
        self.make_tree(work)
        for d in self.DIRECTORIES:
            os.chown(os.path.join(work, d), 0, 0)
        os.mkdir(os.path.join(work, "out"))
        os.chown(os.path.join(work, "out"), NOBODY, NOBODY)

        rc, out, err = run("linux", ["src", "out/"], cwd=work, user=True)

        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(same_content(os.path.join(work, "src/a/deep/f"), os.path.join(work, "out/src/a/deep/f")))


# --------------------------------------------------------------------------
# Limits that the kernel enforces with a signal
# --------------------------------------------------------------------------

def left_in(work):
    """What the destination "out" holds: names and sizes."""
    out = os.path.join(work, "out")
    return {name: os.path.getsize(os.path.join(out, name)) for name in os.listdir(out)}


class SignalsFromTheSystem(unittest.TestCase):
    """Some limits end a process by a signal unless it ignores that signal:
    SIGXFSZ past the file size limit, SIGPIPE on a write to a closed pipe.
    A copy that dies of one leaves a partial target that passes for a copy
    and blocks the next run; kestrow must instead fail with a report (or
    finish) and leave no partial target."""

    def test_file_size_limit(self):
        # The limit is a multiple of every alignment, so the first direct
        # write ends exactly at it and the next one meets it.
        linux_or_skip()
        tool_or_skip("prlimit")
        work = scratch(self, "/var/tmp")
        make_file(os.path.join(work, "big.bin"), 80 * MIB, seed=4)
        os.mkdir(os.path.join(work, "out"))

        cmd = ["prlimit", f"--fsize={8 * MIB}", os.environ["KESTROW_LINUX"], "big.bin", "out/"]
        p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True)
        rc, out, err = p.returncode, p.stdout, p.stderr

        self.assertGreaterEqual(rc, 0, f"killed by signal {-rc}, leaving {left_in(work)}")
        self.assertEqual(rc, 12, (out, err))
        self.assertEqual(err, harness.report("linux", "WriteFile", "File too large"))
        self.assertEqual(os.listdir(os.path.join(work, "out")), [])

    def test_standard_output_closed(self):
        linux_or_skip()
        work = scratch(self, "/var/tmp")
        make_file(os.path.join(work, "big.bin"), 70 * MIB, seed=5)
        os.mkdir(os.path.join(work, "out"))
        reader, writer = os.pipe()
        os.close(reader)
        with tempfile.TemporaryFile() as err_file:
            p = subprocess.run([os.environ["KESTROW_LINUX"], "big.bin", "out/"], cwd=work,
                               stdin=subprocess.DEVNULL, stdout=writer, stderr=err_file)
            os.close(writer)
            err_file.seek(0)
            err = err_file.read()
        self.assertGreaterEqual(p.returncode, 0, f"killed by signal {-p.returncode}, leaving {left_in(work)}")
        target = os.path.join(work, "out", "big.bin")
        if p.returncode == 0:
            self.assertTrue(same_content(os.path.join(work, "big.bin"), target))
        else:
            self.assertTrue(harness.has_report(err), err)
            self.assertFalse(os.path.lexists(target))


# --------------------------------------------------------------------------
# Missing rights, as the unprivileged user
# --------------------------------------------------------------------------

class MissingRights(unittest.TestCase):
    """Each denial stops the run with its own status and report; read-only
    content itself copies completely and keeps its modes."""

    def test_denied(self):
        unprivileged_or_skip()
        # (case, tree to build: path -> mode (dirs end in "/"), arguments,
        #  status, report, what the destination holds afterwards)
        cases = [
            ("unreadable source file", {"src": 0o000, "out/": 0o755},
             ["src", "out/"], 2, harness.report("linux", "CreateFile", "Permission denied"), []),
            ("source file readable by its owner only, owned by root", {"src": "root:0600", "out/": 0o755},
             ["src", "out/"], 2, harness.report("linux", "CreateFile", "Permission denied"), []),
            ("unwritable destination", {"src": 0o644, "out/": 0o555},
             ["src", "out/"], 3, harness.report("linux", "CreateFile", "Permission denied"), []),
            ("unsearchable destination", {"src": 0o644, "out/": 0o666},
             ["src", "out/"], 3, harness.report("linux", "CreateFile", "Permission denied"), []),
            ("unwritable destination for a directory", {"dir/": 0o755, "dir/f": 0o644, "out/": 0o555},
             ["dir", "out/"], 11, harness.report("linux", "CreateDirectoryEx", "Permission denied"), []),
            ("unlistable directory (write and search only)", {"dir/": 0o300, "out/": 0o755},
             ["dir", "out/"], 10, harness.report("linux", "FindFirstFile", "Permission denied"), ["dir"]),
            ("unlistable directory (no rights at all)", {"dir/": 0o000, "out/": 0o755},
             ["dir", "out/"], 10, harness.report("linux", "FindFirstFile", "Permission denied"), ["dir"]),
            ("unlistable directory below a listable one",
             {"top/": 0o755, "top/sub/": 0o311, "out/": 0o755},
             ["top", "out/"], 10, harness.report("linux", "FindFirstFile", "Permission denied"), ["top"]),
        ]
        for name, tree, args, status, report, left in cases:
            with self.subTest(name):
                work = nobody_scratch(self)
                self.build(work, tree)

                rc, out, err = run("linux", args, cwd=work, user=True)

                self.assertEqual((rc, err), (status, report), out)
                self.assertTrue(out.startswith(arrow(args[0], args[1] + args[0])), out)
                self.assertEqual(sorted(os.listdir(os.path.join(work, "out"))), left)
                for entry in left:
                    # A directory that could not be listed is still made,
                    # empty, with its source's mode and times.
                    source, target = os.path.join(work, entry), os.path.join(work, "out", entry)
                    self.assertEqual(mode_of(target), mode_of(source))
                    self.assertEqual(os.stat(target).st_mtime_ns, os.stat(source).st_mtime_ns)
                    if entry == "top":
                        self.assertEqual(os.listdir(target), ["sub"])
                        self.assertEqual(os.listdir(os.path.join(target, "sub")), [])
                        self.assertEqual(mode_of(os.path.join(target, "sub")), 0o311)

    @staticmethod
    def build(work, tree):
        """Makes the tree owned by the unprivileged user (or by root for a
        "root:MODE" entry); modes are set deepest first so that a locked
        directory is locked last."""
        for path in tree:
            full = os.path.join(work, path)
            if path.endswith("/"):
                os.mkdir(full)
            else:
                with open(full, "wb") as f:
                    f.write(b"content of " + path.encode() + b"\n")
        give_to_nobody(work)
        for path in sorted(tree, key=len, reverse=True):
            mode = tree[path]
            full = os.path.join(work, path)
            if isinstance(mode, str):
                os.chown(full, 0, 0)
                mode = int(mode.split(":")[1], 8)
            os.chmod(full, mode)

    def test_read_only_content_copies_completely(self):
        unprivileged_or_skip()
        work = nobody_scratch(self, "/var/tmp")
        tree = {
            "ro/": 0o555,
            "ro/small.txt": 0o444,
            "ro/tail.bin": 0o444,          # aligned part and remainder
            "ro/owner-only.txt": 0o400,
            "ro/sub/": 0o500,
            "ro/sub/deeper/": 0o555,
            "ro/sub/deeper/leaf.bin": 0o444,
            "ro/empty/": 0o555,
            "out/": 0o755,
        }
        for path in tree:
            full = os.path.join(work, path)
            if path.endswith("/"):
                os.mkdir(full)
            elif path.endswith(".bin"):
                make_file(full, MIB + 100 if "tail" in path else 3 * MIB, seed=len(path))
            else:
                with open(full, "wb") as f:
                    f.write(path.encode() * 10)
        give_to_nobody(work)
        for path in sorted(tree, key=len, reverse=True):
            os.chmod(os.path.join(work, path), tree[path])
            os.utime(os.path.join(work, path), ns=(1_000_000_123, 1_234_567_890_123_456_789))

        rc, out, err = run("linux", ["ro", "out/"], cwd=work, user=True)

        self.assertEqual((rc, err), (0, b""), out)
        source, target = os.path.join(work, "ro"), os.path.join(work, "out", "ro")
        self.assertEqual(harness.listing(target), harness.listing(source))
        for rel in [""] + harness.listing(source):
            s, t = os.path.join(source, rel), os.path.join(target, rel)
            self.assertEqual(oct(mode_of(t)), oct(mode_of(s)), rel)
            self.assertEqual(os.stat(t).st_mtime_ns, os.stat(s).st_mtime_ns, rel)
            self.assertEqual(os.stat(t).st_uid, NOBODY, rel)
            if not rel.endswith("/") and rel:
                self.assertTrue(same_content(s, t), rel)


# --------------------------------------------------------------------------
# The memory limit
# --------------------------------------------------------------------------

class MemoryLimit(unittest.TestCase):
    """Under an address-space limit that leaves no room for the transfer
    buffer, kestrow fails before it prints or creates anything."""

    def test_address_space_limit(self):
        linux_or_skip()
        tool_or_skip("prlimit")
        if harness.SANITIZED:
            raise unittest.SkipTest("a sanitized build reserves terabytes of shadow memory "
                                    "and cannot start under an address-space limit")
        # (limit, expected status): 40 MiB is less than the 60 MiB buffer;
        # 256 MiB holds it, which shows that the limit is the cause.
        for limit, status in ((40 * MIB, 7), (256 * MIB, 0)):
            with self.subTest(limit=limit):
                work = scratch(self)
                make_file(os.path.join(work, "a.bin"), 100 * KIB, seed=6)
                os.mkdir(os.path.join(work, "out"))
                cmd = ["prlimit", f"--as={limit}", os.environ["KESTROW_LINUX"], "a.bin", "out/"]
                p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True)
                self.assertEqual(p.returncode, status, p.stderr)
                if status == 7:
                    self.assertEqual(p.stderr, harness.report("linux", "VirtualAlloc", "Cannot allocate memory"))
                    self.assertEqual(p.stdout, b"")
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])
                else:
                    self.assertTrue(same_content(os.path.join(work, "a.bin"),
                                                 os.path.join(work, "out", "a.bin")))


# --------------------------------------------------------------------------
# Hostile names and long paths
# --------------------------------------------------------------------------

HOSTILE_NAMES = [
    b"with space",
    b" leading and trailing ",
    b"new\nline",
    b"\nstarts with a newline",
    b"tab\there",
    b"-x",
    b"--",
    b"-",
    b"quote'in name",
    b"not utf-8 \xff\xfe",
    b"\xc3\x28 broken sequence",
    b"*.*",
    b"n" * NAME_MAX,
]


class HostileNames(unittest.TestCase):
    """Every name is used exactly as given: no quoting, no re-encoding; a
    first source named like an option comes after "--"."""

    def test_files_and_directories(self):
        linux_or_skip()
        for name in HOSTILE_NAMES:
            with self.subTest(name=name):
                work = scratch(self)
                wd = os.fsencode(work)
                with open(os.path.join(wd, name), "wb") as f:
                    f.write(b"file called " + name)
                os.mkdir(os.path.join(wd, b"out"))

                rc, out, err = run("linux", harness.as_sources(name, b"out/"), cwd=work)

                self.assertEqual((rc, err), (0, b""), out)
                self.assertTrue(out.startswith(arrow(name, b"out/" + name)), out)
                self.assertEqual(os.listdir(os.path.join(wd, b"out")), [name])
                with open(os.path.join(wd, b"out", name), "rb") as f:
                    self.assertEqual(f.read(), b"file called " + name)

                # The same name as a directory holding a file of that name.
                os.mkdir(os.path.join(wd, b"dir"))
                os.mkdir(os.path.join(wd, b"dir", name))
                with open(os.path.join(wd, b"dir", name, name), "wb") as f:
                    f.write(name)
                os.mkdir(os.path.join(wd, b"dir-out"))
                rc, out, err = run("linux", harness.as_sources(name, b"../dir-out/"), cwd=os.path.join(work, "dir"))
                self.assertEqual((rc, err), (0, b""), out)
                self.assertIn(arrow(name + b"/" + name, b"../dir-out/" + name + b"/" + name), out)
                with open(os.path.join(wd, b"dir-out", name, name), "rb") as f:
                    self.assertEqual(f.read(), name)

    def test_destination_with_hostile_names(self):
        linux_or_skip()
        work = scratch(self)
        wd = os.fsencode(work)
        destination = b"out dir\nwith -dash \xff/"
        os.mkdir(os.path.join(wd, destination))
        with open(os.path.join(wd, b"a"), "wb") as f:
            f.write(b"a")
        rc, out, err = run("linux", [b"a", destination], cwd=work)
        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(out.startswith(arrow(b"a", destination + b"a")))
        self.assertTrue(os.path.isfile(os.path.join(wd, destination, b"a")))

    def test_name_limit_through_a_colon_destination(self):
        """A destination ending in ":" joins its text to the source's name,
        so the target's last component can pass NAME_MAX although the
        source's does not."""
        linux_or_skip()
        # (source name length, kind, expected status, report)
        cases = [
            (NAME_MAX - 4, "file", 0, b""),
            (NAME_MAX - 3, "file", 3, harness.report("linux", "CreateFile", "File name too long")),
            (NAME_MAX - 4, "directory", 0, b""),
            (NAME_MAX - 3, "directory", 11, harness.report("linux", "CreateDirectoryEx", "File name too long")),
        ]
        for length, kind, status, report in cases:
            with self.subTest(length=length, kind=kind):
                work = scratch(self)
                name = "n" * length
                if kind == "file":
                    make_file(os.path.join(work, name), 1000, seed=8)
                else:
                    os.mkdir(os.path.join(work, name))
                rc, out, err = run("linux", [name, "pre:"], cwd=work)
                self.assertEqual((rc, err), (status, report), out)
                self.assertEqual(os.path.lexists(os.path.join(work, "pre:" + name)), status == 0)


def make_dir_of_length(base, total):
    """Creates directories below `base` so that their path, with a final
    "/", is exactly `total` bytes long; returns that path with the "/"."""
    os.mkdir(base)
    path = base
    while len(path) + 1 < total:
        remaining = total - len(path) - 1
        length = min(NAME_MAX, remaining - 1)
        if remaining - (length + 1) == 1:
            length -= 1  # no room would be left for a one-byte name
        path = path + "/" + "p" * length
        os.mkdir(path)
    if len(path) + 1 != total:
        raise AssertionError(f"cannot make a {total}-byte directory path below {base}")
    return path + "/"


class PathLimit(unittest.TestCase):
    """A tree whose target paths reach PATH_MAX: a target path of
    PATH_MAX - 1 bytes is made, one of PATH_MAX bytes fails cleanly with
    ENAMETOOLONG and the report of the step that met it.  The target path is
    never shorter than the source path, so it is always the target that
    meets the limit first."""

    # The source tree: two long directories, then the leaf.
    TREE = "tree/" + "a" * 200 + "/" + "b" * 200 + "/"

    def test_targets_at_and_over_the_limit(self):
        linux_or_skip()
        # (leaf kind, length of the leaf's name, of its target path, status,
        #  report); the leaf's parent always stays below the limit.
        too_long = b"File name too long\n"
        cases = [
            ("file", 4, PATH_MAX - 1, 0, b""),
            ("file", 4, PATH_MAX, 3, harness.report_head("CreateFile") + too_long),
            ("file", NAME_MAX, PATH_MAX + 200, 3, harness.report_head("CreateFile") + too_long),
            ("directory", 4, PATH_MAX - 1, 0, b""),
            ("directory", 4, PATH_MAX, 11, harness.report_head("CreateDirectoryEx") + too_long),
        ]
        for kind, name_length, target_length, status, report in cases:
            with self.subTest(kind=kind, target_length=target_length):
                work = scratch(self, "/var/tmp")
                leaf = self.TREE + "l" * name_length
                os.makedirs(os.path.join(work, self.TREE))
                if kind == "file":
                    make_file(os.path.join(work, leaf), MIB + 100, seed=9)
                else:
                    os.mkdir(os.path.join(work, leaf))
                destination = make_dir_of_length(os.path.join(work, "o"), target_length - len(leaf))
                self.assertEqual(len(destination + leaf), target_length)

                rc, out, err = run("linux", ["tree", destination], cwd=work)

                self.assertEqual((rc, err), (status, report), out)
                self.assertIn(arrow(leaf, destination + leaf), out)
                # The directories above the leaf are made and have their
                # source's times, whether the leaf could be or not.
                parent = destination + self.TREE
                self.assertTrue(os.path.isdir(parent))
                self.assertEqual(os.stat(parent).st_mtime_ns,
                                 os.stat(os.path.join(work, self.TREE)).st_mtime_ns)
                if status == 0:
                    if kind == "file":
                        self.assertTrue(same_content(os.path.join(work, leaf), destination + leaf))
                    else:
                        self.assertTrue(os.path.isdir(destination + leaf))
                else:
                    self.assertEqual(os.listdir(parent), [])


# --------------------------------------------------------------------------
# A source that changes while it is copied
# --------------------------------------------------------------------------

def change_main(source, mode, target, done):
    """Waits until kestrow has created the target's temporary, that is,
    until it reads the source, then changes the source once, as `mode`
    says."""
    open(done + ".ready", "wb").close()
    deadline = time.monotonic() + 60
    directory, name = os.path.split(target)
    while not any(n.startswith("." + name + ".kestrow-partial.") for n in os.listdir(directory)):
        if time.monotonic() > deadline:
            sys.exit("kestrow never created the target")
        time.sleep(0.0002)
    if mode == "chmod":
        os.chmod(source, 0o640)
    else:
        fd = os.open(source, os.O_WRONLY)
        if mode == "append":
            os.pwrite(fd, b"appended", os.fstat(fd).st_size)
        elif mode == "truncate":
            os.ftruncate(fd, 100 * MIB)
        else:
            # The same bytes where they were: only the last-write time says so.
            os.pwrite(fd, pattern(4096, seed=11, offset=150 * MIB), 150 * MIB)
        os.close(fd)
    st = os.stat(source)
    with open(done, "w") as f:
        json.dump([st.st_size, st.st_mtime_ns, st.st_ctime_ns], f)


class ChangingSource(unittest.TestCase):
    """Another process changes the source while kestrow copies it.  The copy
    is then of no one version of the file: kestrow finds that at the end of
    the content, from the source's size, last-write and change times, and
    fails the transfer (12) with the target deleted.  A change of the mode
    alone counts too: the change time cannot tell it from a write whose
    last-write time was put back, and kestrow leaves the source alone, so
    its own reads never move it."""

    SIZE = 200 * MIB

    def test_changed_during_the_copy(self):
        linux_or_skip()
        for mode in ("append", "truncate", "rewrite in place", "chmod"):
            with self.subTest(mode=mode):
                work = scratch(self, "/var/tmp")
                source = make_file(os.path.join(work, "moving.bin"), self.SIZE, seed=11)
                os.mkdir(os.path.join(work, "out"))
                target = os.path.join(work, "out", "moving.bin")
                done = os.path.join(work, "done")
                changer = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--change", source, mode,
                                            target, done], stdin=subprocess.DEVNULL)
                self.addCleanup(changer.kill)
                # Started and watching before the copy begins, however busy
                # the machine is.
                while not os.path.exists(done + ".ready"):
                    self.assertIsNone(changer.poll(), "the changer ended before it began")
                    time.sleep(0.005)
                rc, out, err = run("linux", ["moving.bin", "out/"], cwd=work, timeout=300)
                self.assertEqual(changer.wait(timeout=60), 0)
                self.assertEqual(rc, 12, (out, err))
                self.assertEqual(err, b"kestrow: source changed during the copy: 'moving.bin'\n")
                self.assertEqual(os.listdir(os.path.dirname(target)), [])
                # kestrow itself changed nothing of the source after the change.
                with open(done) as f:
                    changed = json.load(f)
                after = os.stat(source)
                self.assertEqual(changed, [after.st_size, after.st_mtime_ns, after.st_ctime_ns])

    def test_stable_source_always_copies(self):
        """No false alarm: a source left alone copies, run after run."""
        linux_or_skip()
        work = scratch(self)
        make_file(os.path.join(work, "still.bin"), 100 * KIB + 7, seed=5)
        before = os.stat(os.path.join(work, "still.bin"))
        for attempt in range(100):
            out_dir = os.path.join(work, "out")
            os.mkdir(out_dir)
            rc, out, err = run("linux", ["still.bin", "out/"], cwd=work)
            self.assertEqual((rc, err), (0, b""), f"run {attempt}")
            self.assertTrue(same_content(os.path.join(work, "still.bin"), os.path.join(out_dir, "still.bin")))
            shutil.rmtree(out_dir)
        after = os.stat(os.path.join(work, "still.bin"))
        self.assertEqual((before.st_mtime_ns, before.st_ctime_ns), (after.st_mtime_ns, after.st_ctime_ns))


# --------------------------------------------------------------------------
# File systems that refuse O_DIRECT
# --------------------------------------------------------------------------

def strace_positions(trace_path, syscall):
    """1-based positions, among the traced calls of `syscall`, of those
    that ask for O_DIRECT: the source opens with it, the new target (opened
    for writing) gets it by F_SETFL once it exists.  The source's own
    F_SETFL, which takes O_NONBLOCK off and keeps its O_DIRECT, is not one."""
    positions = []
    index = 0
    with open(trace_path, errors="replace") as f:
        for line in f:
            if re.match(r"^(\d+ +)?" + syscall + r"\(", line):
                index += 1
                if "O_DIRECT" in line and (syscall != "fcntl" or ("F_SETFL" in line and "O_WRONLY" in line)):
                    positions.append(index)
    return positions


class RefusedDirectIo(unittest.TestCase):
    """Where O_DIRECT is refused, the copy still completes through an
    ordinary descriptor, and the pages it went through are dropped from the
    cache: fincore finds none of the source's or the target's pages.

    ramfs refuses O_DIRECT for real (tmpfs accepts it on current kernels),
    but its pages are its storage and never leave the cache, so on ramfs
    only the other side's pages are checked.  On ext4 the refusal of both
    descriptors is emulated by strace, which fails exactly the calls that
    ask for O_DIRECT: the source's open and the target's fcntl."""

    SIZE = 3 * MIB + 4000  # whole units, then a remainder

    def prepare(self, directory):
        source = make_file(os.path.join(directory, "source.bin"), self.SIZE, seed=12)
        drop_from_cache(source)
        self.assertEqual(pages_in_cache(source), 0, "could not drop the source's pages beforehand")
        return source

    def test_really_refused_on_ramfs(self):
        linux_or_skip()
        tool_or_skip("fincore")
        for side in ("source", "target"):
            with self.subTest(ramfs=side):
                ramfs = mount_ramfs(self)
                disk = scratch(self, "/var/tmp")
                source_dir, target_dir = (ramfs, disk) if side == "source" else (disk, ramfs)
                source = make_file(os.path.join(source_dir, "source.bin"), self.SIZE, seed=12)
                if side == "target":
                    drop_from_cache(source)

                rc, out, err = run("linux", ["source.bin", target_dir + "/"], cwd=source_dir)

                self.assertEqual((rc, err), (0, b""), out)
                target = os.path.join(target_dir, "source.bin")
                disk_file = target if side == "source" else source
                self.assertEqual(pages_in_cache(disk_file), 0)
                self.assertTrue(same_content(source, target))

    def test_refusal_emulated_on_ext4(self):
        linux_or_skip()
        for tool in ("strace", "fincore"):
            tool_or_skip(tool)
        for refused in (False, True):
            with self.subTest(refused=refused):
                work = scratch(self, "/var/tmp")
                self.prepare(work)
                os.mkdir(os.path.join(work, "out"))
                trace = os.path.join(work, "trace")
                cmd = ["strace", "-f", "-o", trace, "-e", "trace=openat,fcntl,fadvise64"]
                if refused:
                    open_when, fcntl_when = self.direct_io_calls(work)
                    cmd += ["-e", f"inject=openat:error=EINVAL:when={open_when}",
                            "-e", f"inject=fcntl:error=EINVAL:when={fcntl_when}"]
                env = harness.traceable_environment()
                p = subprocess.run(cmd + [os.environ["KESTROW_LINUX"], "source.bin", "out/"], cwd=work,
                                   env=env, stdin=subprocess.DEVNULL, capture_output=True)

                self.assertEqual((p.returncode, p.stderr), (0, b""), p.stdout)
                source, target = os.path.join(work, "source.bin"), os.path.join(work, "out", "source.bin")
                # Before anything here reads them back into the cache.
                self.assertEqual((pages_in_cache(source), pages_in_cache(target)), (0, 0))
                self.assertTrue(same_content(source, target))
                with open(trace, errors="replace") as f:
                    text = f.read()
                injected = re.findall(r"(?:openat\([^)]*|fcntl\(\d+, F_SETFL, [^)]*)O_DIRECT[^)]*\) = -1 EINVAL .*INJECTED",
                                      text)
                self.assertEqual(len(injected), 2 if refused else 0, text)
                if refused:
                    # Both descriptors fell back to dropping their pages.
                    dropped = set(re.findall(r"fadvise64\((\d+), \d+, [1-9]\d*, POSIX_FADV_DONTNEED\)", text))
                    self.assertGreaterEqual(len(dropped), 2, text)

    def direct_io_calls(self, work):
        """The strace `when` values that pick the source's open with O_DIRECT
        and the target's F_SETFL of O_DIRECT, found by a traced run without
        injection: the loader and the sanitizers' runtime make calls of
        their own before them."""
        probe = os.path.join(work, "probe")
        os.mkdir(probe)
        trace = os.path.join(work, "probe-trace")
        env = harness.traceable_environment()
        subprocess.run(["strace", "-f", "-o", trace, "-e", "trace=openat,fcntl",
                        os.environ["KESTROW_LINUX"], "source.bin", "probe/"], cwd=work, env=env,
                       stdin=subprocess.DEVNULL, capture_output=True, check=True)
        shutil.rmtree(probe)
        opens, settings = strace_positions(trace, "openat"), strace_positions(trace, "fcntl")
        os.unlink(trace)
        self.assertEqual((len(opens), len(settings)), (1, 1),
                         f"expected one direct open and one O_DIRECT setting, found {opens} and {settings}")
        return opens[0], settings[0]


def make_item(directory, kind, seed):
    """The source "item" in `directory`: a 1000-byte file or an empty
    directory."""
    path = os.path.join(directory, "item")
    if kind == "file":
        make_file(path, 1000, seed=seed)
    else:
        os.mkdir(path)


class TwoDisks(unittest.TestCase):
    """From one disk to another (the source on /var/tmp, the target on a
    loop-mounted ext4), the source is read by a second thread while the
    target is written, and everything that shows stays as on one disk: the
    trace, the content, no pages of either file left in the cache.  (A
    full target disk with a read running ahead is FullDestination's ext4
    case; every failing call is the fault sweep's two-disks scenario.)"""

    SIZES = [0, 1000, BLOCK_SIZE // 4, BLOCK_SIZE // 4 + 1, BLOCK_SIZE + 100, 2 * BLOCK_SIZE + 64 * KIB + 3]

    def source_reads_by_thread(self, log):
        """How many reads of the source (descriptor 3) each thread made
        once the reader was started (before, the loader reads libraries)."""
        threads, started = {}, False
        with open(log) as f:
            for line in f:
                started = started or " clone3(" in line
                m = re.match(r"^(\d+) +read\(3, ", line)
                if started and m:
                    threads[m.group(1)] = threads.get(m.group(1), 0) + 1
        return threads

    def test_same_output_with_the_reads_in_a_thread_of_their_own(self):
        linux_or_skip()
        for tool in ("strace", "fincore"):
            tool_or_skip(tool)
        other_disk = mount_ext4(self, 256 * MIB)
        same_disk = scratch(self, "/var/tmp")
        for size in self.SIZES:
            with self.subTest(size=size):
                work = scratch(self, "/var/tmp")
                source = make_file(os.path.join(work, "s.bin"), size, seed=5)
                for directory in (same_disk, other_disk):
                    if os.path.lexists(os.path.join(directory, "s.bin")):
                        os.unlink(os.path.join(directory, "s.bin"))
                rc_one, out_one, err_one = run("linux", ["s.bin", same_disk + "/"], cwd=work)
                drop_from_cache(source)
                log = os.path.join(work, "trace")
                p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=read,clone3", "-o", log,
                                    os.environ["KESTROW_LINUX"], "s.bin", other_disk + "/"], cwd=work,
                                   stdin=subprocess.DEVNULL, capture_output=True,
                                   env=harness.traceable_environment())
                rc, out, err = p.returncode, p.stdout, p.stderr

                self.assertEqual((rc, err), (0, b""), out)
                self.assertEqual((rc_one, err_one), (0, b""), out_one)
                self.assertEqual(out.split(b"\n")[1:], out_one.split(b"\n")[1:])
                target = os.path.join(other_disk, "s.bin")
                # Before anything here reads them back into the cache.
                self.assertEqual((pages_in_cache(source), pages_in_cache(target)), (0, 0))
                self.assertTrue(same_content(source, target))
                readers = self.source_reads_by_thread(log)
                with open(log) as f:
                    main_pid = f.readline().split()[0]
                # A file of one part (a quarter block) or less is read and
                # written in turn: there is nothing to overlap.
                if size > BLOCK_SIZE // 4:
                    self.assertEqual(len(readers), 1, readers)
                    self.assertNotIn(main_pid, readers, "the source was read by the copying thread")
                else:
                    self.assertEqual(readers, {}, "a thread was started for a small file")

    def test_a_verified_copy_shows_as_on_one_disk(self):
        # Its parts read back as they are written: the trace, the line of
        # its hash and the content as on one disk, and no page of either
        # file in the cache (the read-backs bypass it).
        linux_or_skip()
        tool_or_skip("fincore")
        other_disk = mount_ext4(self, 256 * MIB)
        same_disk = scratch(self, "/var/tmp")
        for size in self.SIZES:
            with self.subTest(size=size):
                work = scratch(self, "/var/tmp")
                source = make_file(os.path.join(work, "s.bin"), size, seed=6)
                outputs = []
                for directory in (same_disk, other_disk):
                    if os.path.lexists(os.path.join(directory, "s.bin")):
                        os.unlink(os.path.join(directory, "s.bin"))
                    drop_from_cache(source)
                    rc, out, err = run("linux", ["--verify", "s.bin", directory + "/"], cwd=work)
                    self.assertEqual((rc, err), (0, b""), out)
                    target = os.path.join(directory, "s.bin")
                    self.assertEqual((pages_in_cache(source), pages_in_cache(target)), (0, 0))
                    self.assertTrue(same_content(source, target))
                    outputs.append(out.replace(directory.encode(), b"DESTINATION"))
                self.assertEqual(outputs[1], outputs[0])


class UnusableDestination(unittest.TestCase):
    """The destination cannot take the item: its creation fails with the
    system's error, for a file entry (3) and a directory entry (11)."""

    @staticmethod
    def read_only_file_system(case, work):
        root_or_skip()
        mp = os.path.join(work, "ro")
        os.mkdir(mp)
        mount_or_skip(case, mp, ["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tmpfs", mp])
        return mp + "/", lambda: os.listdir(mp) == []

    @staticmethod
    def plain_file(case, work):
        """A destination that names a plain file, which is left as it was."""
        plain = os.path.join(work, "plain")
        with open(plain, "wb") as f:
            f.write(b"not a directory")

        def unchanged():
            with open(plain, "rb") as f:
                return f.read() == b"not a directory"
        return "plain/", unchanged

    def test_item_cannot_be_created(self):
        # (destination, build, source kind, status, report: Wine turns EROFS
        #  into ERROR_ACCESS_DENIED, and its texts are checked by label only)
        cases = [
            ("read-only file system", "linux", "file", 3,
             harness.report("linux", "CreateFile", "Read-only file system")),
            ("read-only file system", "linux", "directory", 11,
             harness.report("linux", "CreateDirectoryEx", "Read-only file system")),
            ("read-only file system", "windows", "file", 3, harness.report_head("CreateFile")),
            ("read-only file system", "windows", "directory", 11, harness.report_head("CreateDirectoryEx")),
            ("plain file", "windows", "file", 3, harness.report_head("CreateFile")),
            ("plain file", "windows", "directory", 11, harness.report_head("CreateDirectoryEx")),
            ("plain file", "linux", "file", 3, harness.report("linux", "CreateFile", "Not a directory")),
            ("plain file", "linux", "directory", 11, harness.report("linux", "CreateDirectoryEx", "Not a directory")),
        ]
        destinations = {"read-only file system": self.read_only_file_system, "plain file": self.plain_file}
        for destination, build, kind, status, expected in cases:
            if build not in harness.builds():
                continue  # the build is not under test
            with self.subTest(destination, build=build, kind=kind):
                work = scratch(self)
                make_item(work, kind, seed=14)
                target, unchanged = destinations[destination](self, work)
                rc, out, err = run(build, ["item", harness.native(build, target)], cwd=work)
                self.assertEqual(rc, status, (out, err))
                self.assertTrue(err.startswith(expected), err)
                self.assertTrue(unchanged(), destination)


# --------------------------------------------------------------------------
# Windows under Wine
# --------------------------------------------------------------------------

FILE_SHARE_READ = 0x1
FILE_SHARE_WRITE = 0x2


class WindowsUnderWine(unittest.TestCase):
    """kestrow.exe meets Wine's own share modes and path errors.  Wine runs
    as root here, so Unix permissions never stop it: a directory without
    write bits (which Wine reports as FILE_ATTRIBUTE_READONLY) still takes
    new files, as a read-only directory does on Windows."""

    def setUp(self):
        harness.require("windows")

    def test_source_held_open(self):
        # kestrow opens its source for reading and shares reading only.
        # (holder's access, holder's share mode, expected status)
        cases = [
            ("w", 0, 2),
            ("w", FILE_SHARE_READ, 2),
            ("rw", FILE_SHARE_READ | FILE_SHARE_WRITE, 2),
            ("r", 0, 2),
            ("r", FILE_SHARE_READ, 0),
        ]
        for access, share, status in cases:
            with self.subTest(access=access, share=share):
                work = scratch(self)
                make_file(os.path.join(work, "held.bin"), 200 * KIB, seed=13)
                os.mkdir(os.path.join(work, "out"))
                with harness.HoldOpen("held.bin", share=share, access=access, cwd=work):
                    rc, out, err = run("windows", ["held.bin", "out\\"], cwd=work)
                self.assertEqual(rc, status, (out, err))
                self.assertTrue(out.startswith(b"'held.bin' -> 'out\\held.bin'\r\n"), out)
                if status == 2:
                    self.assertTrue(err.startswith(harness.report_head("CreateFile")), err)
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])
                else:
                    self.assertTrue(same_content(os.path.join(work, "held.bin"),
                                                 os.path.join(work, "out", "held.bin")))

    def test_full_destination(self):
        """Wine's WriteFile succeeds having written what fit on the volume;
        the rest, asked for again, is refused with the system's reason.  With
        a little used, the part that fits ends inside a whole unit."""
        # (case, bytes of a file already on the volume)
        cases = [("empty volume", 0), ("a little used", 100)]
        for name, used in cases:
            with self.subTest(name):
                mp = mount_tmpfs(self, MIB)
                work = os.path.dirname(mp)
                make_file(os.path.join(work, "big.bin"), 3 * MIB + 100, seed=21)
                if used:
                    make_file(os.path.join(mp, "used.bin"), used, seed=22)
                rc, out, err = run("windows", ["big.bin", "tmpfs\\"], cwd=work)
                self.assertEqual((rc, err), (12, harness.report("windows", "WriteFile", "Disk full.")), out)
                self.assertEqual(os.listdir(mp), ["used.bin"] if used else [])

    def test_read_only_destination_directory(self):
        work = scratch(self)
        make_file(os.path.join(work, "a.bin"), MIB + 100, seed=15)
        os.mkdir(os.path.join(work, "ro"))
        os.chmod(os.path.join(work, "ro"), 0o555)
        self.assertTrue(harness.win_attrs(os.path.join(work, "ro"))["readonly"])
        rc, out, err = run("windows", ["a.bin", "ro\\"], cwd=work)
        self.assertEqual((rc, err), (0, b""), out)
        self.assertTrue(same_content(os.path.join(work, "a.bin"), os.path.join(work, "ro", "a.bin")))
        self.assertEqual(mode_of(os.path.join(work, "ro")), 0o555)


if __name__ == "__main__":
    if len(sys.argv) == 6 and sys.argv[1] == "--change":
        change_main(*sys.argv[2:6])
    else:
        unittest.main()


class FlushWhereSyncfsDoesNot(unittest.TestCase):
    """One flush of a whole file system (syncfs) stands in for each small
    file's own only where it writes the files' data to storage: on a disk
    file system (ext4) the files of a batch get none of their own; on a
    FUSE one (exFAT through its driver), whose storage syncfs never
    reaches, each file keeps its fdatasync."""

    FILES = 5

    def flushes(self, work, destination):
        cmd = (["strace", "-f", "-qq", "-o", os.path.join(work, "trace"), "-e", "trace=fdatasync,syncfs"]
               + harness.command("linux", ["src", destination + "/"]))
        p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True,
                           env=harness.traceable_environment())
        self.assertEqual((p.returncode, p.stderr), (0, b""), p.stdout)
        for i in range(self.FILES):
            name = os.path.join("src", f"small-{i}")
            self.assertTrue(same_content(os.path.join(work, name), os.path.join(destination, name)))
        with open(os.path.join(work, "trace")) as f:
            calls = [line.split()[1].split("(")[0] for line in f if "(" in line]
        return calls.count("fdatasync"), calls.count("syncfs")

    def test_per_file_flush_kept_off_disk_file_systems(self):
        linux_or_skip()
        root_or_skip()
        tool_or_skip("strace")
        work = scratch(self, "/var/tmp")
        os.mkdir(os.path.join(work, "src"))
        for i in range(self.FILES):
            # A whole block and a tail: the tail needs a flush.
            make_file(os.path.join(work, "src", f"small-{i}"), 4096 + 100 * (i + 1), seed=40 + i)
        on_disk = os.path.join(scratch(self, "/var/tmp"), "out")
        os.mkdir(on_disk)
        fuse = mount_image(self, "exfat", 32 * MIB)
        self.assertEqual(self.flushes(work, on_disk)[0], 0)
        fdatasyncs, syncfs = self.flushes(work, fuse)
        self.assertGreaterEqual(syncfs, 1)
        self.assertEqual(fdatasyncs, self.FILES)
