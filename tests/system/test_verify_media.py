"""--verify against bytes changed below the file system's cache.

The destination is an ext4 on a loop device that reads its image with
direct I/O, so nothing between the image file and the read-back caches what
the target holds.  The copy runs under strace, which holds one read of the
target for a moment: the read-back of the part that holds the change; on one
disk (the source on the same file system) the first read, of the whole file
once it is written, and between two disks (the source on /var/tmp) the read
of that part just after its write, while the next parts are read from the
source.  Meanwhile the test finds where the target's bytes lie in the image
(filefrag) and changes them there, after reading the target once through the
file cache so that the cache holds it as written, in the aligned part, across
a block's edge and in the tail, which was written through the file cache.
Each such copy must fail with status 12 and leave no target; the same copy
unchanged must pass, and its manifest line must check with `xxhsum -c`.

A part read back between two disks is not read again: a byte changed in it
after its read-back, while a later part's is held, is past the proof (as a
change after the whole read-back is on one disk), and that copy passes; it
shows that the part was read back from the drive while the copy went on.

Needs root (loop devices, mounts), strace, filefrag and xxhsum: skips with
the reason otherwise.  The Linux program only: how Wine's unbuffered
reads meet the host's cache is Wine's own.
"""

import mmap
import os
import random
import re
import signal
import subprocess
import sys
import time
import unittest

from test_real_faults import quiet, root_or_skip, scratch, tool_or_skip, unmount
import harness
from harness import BLOCK_SIZE, KIB, MIB, make_file

UNIT = 64 * KIB
PART = BLOCK_SIZE // 4
SIZE = BLOCK_SIZE + 3 * UNIT + 5
TAIL = BLOCK_SIZE + 3 * UNIT
# How long the read-back waits at the read held, for the change to land.
HOLD_SECONDS = 3
ONE_DISK, TWO_DISKS = "one disk", "two disks"


def read_back_reads(layout):
    """The ends of the read-back's reads in turn: on one disk the whole file
    at once (60 MiB a read), between two disks each part's whole units as it
    is written, then the tail."""
    if layout == ONE_DISK:
        return [min(end, SIZE) for end in range(BLOCK_SIZE, SIZE + BLOCK_SIZE, BLOCK_SIZE)]
    return [min(end, TAIL) for end in range(PART, TAIL + PART, PART)] + [SIZE]


def read_back_of(layout, offset):
    """The number of the read-back's read that reads `offset` first."""
    return next(i for i, end in enumerate(read_back_reads(layout), 1) if offset < end)


def extents(path):
    """(logical, physical, length) in bytes of the file's extents, from
    `filefrag -v -e` (whose figures are in file system blocks)."""
    text = subprocess.run(["filefrag", "-v", "-e", path], capture_output=True, text=True, check=True).stdout
    block = int(re.search(r"blocksize of (\d+) bytes", text).group(1)) if "blocksize of" in text else 4096
    found = []
    for line in text.splitlines():
        m = re.match(r"\s*\d+:\s*(\d+)\.\.\s*(\d+):\s*(\d+)\.\.\s*(\d+):\s*(\d+)", line)
        if m:
            found.append((int(m.group(1)) * block, int(m.group(3)) * block, int(m.group(5)) * block))
    return found


def image_offset(path, offset):
    for logical, physical, length in extents(path):
        if logical <= offset < logical + length:
            return physical + offset - logical
    raise AssertionError(f"no extent holds offset {offset} of {path}")


def read_direct(path, length):
    """The first `length` bytes (whole 4 KiB pages) of the file as its disk
    holds them, past the file cache."""
    buffer = mmap.mmap(-1, length)
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    try:
        os.readv(fd, [buffer])
    finally:
        os.close(fd)
    return bytes(buffer)


class CorruptedBelowTheCache(unittest.TestCase):
    def setUp(self):
        harness.require("linux")
        root_or_skip()
        for tool in ("losetup", "mkfs.ext4", "strace", "filefrag", "xxhsum"):
            tool_or_skip(tool)
        self.work = scratch(self, "/var/tmp")
        self.image = os.path.join(self.work, "disk.ext4")
        with open(self.image, "wb") as f:
            f.truncate(256 * MIB)
        rc, text = quiet(["mkfs.ext4", "-q", "-F", "-b", "4096", self.image])
        if rc != 0:
            raise unittest.SkipTest(f"mkfs.ext4 failed: {text.strip()}")
        rc, text = quiet(["losetup", "--find", "--show", "--direct-io=on", self.image])
        if rc != 0:
            raise unittest.SkipTest(f"no loop device with direct I/O: {text.strip()}")
        device = text.strip()
        self.addCleanup(quiet, ["losetup", "--detach", device])
        self.mp = os.path.join(self.work, "mnt")
        os.mkdir(self.mp)
        rc, text = quiet(["mount", device, self.mp])
        if rc != 0:
            raise unittest.SkipTest(f"cannot mount: {text.strip()}")
        self.addCleanup(unmount, self.mp)
        self.target = os.path.join(self.mp, "src.bin")
        # The source on another disk, or on the target's own file system.
        self.sources = {TWO_DISKS: self.work, ONE_DISK: os.path.join(self.mp, "from")}
        os.mkdir(self.sources[ONE_DISK])
        for directory in self.sources.values():
            make_file(os.path.join(directory, "src.bin"), SIZE, seed=7)
        self.written = {layout: self.temporary_name(layout) for layout in self.sources}

    def temporary_name(self, layout):
        """The hidden name the copy is written and read back under before
        its move, learnt from a first copy: it follows from the source, which
        stays as it is."""
        log = os.path.join(self.work, "names.log")
        rc, text = quiet(["strace", "-f", "-qq", "-o", log, "-e", "trace=openat",
                          os.environ["KESTROW_LINUX"], "src.bin", self.mp + "/"], cwd=self.sources[layout],
                         env=harness.traceable_environment())
        self.assertEqual(rc, 0, text)
        os.unlink(self.target)
        with open(log, errors="replace") as f:
            found = re.search(r'"(%s/\.src\.bin\.kestrow-partial\.[0-9a-f]{16})"' % re.escape(self.mp), f.read())
        self.assertIsNotNone(found, "no temporary name in the trace")
        return found.group(1)

    def copy(self, layout, change=None, held=None):
        """Runs the verified copy, holding its read-back's read number `held`
        (by default the one that reads the change's last byte); while it
        waits, `change` (offset, length) of the target is turned over in the
        image.  Returns (status, stdout, stderr)."""
        log = os.path.join(self.work, "strace.log")
        if os.path.exists(log):
            os.unlink(log)
        if held is None:
            held = read_back_of(layout, change[0] + change[1] - 1) if change is not None else 1
        written = self.written[layout]
        cmd = ["strace", "-f", "-qq", "-o", log, "-P", written, "-e", "trace=openat,read",
               "-e", f"inject=read:delay_enter={HOLD_SECONDS * 1000000}:when={held}",
               os.environ["KESTROW_LINUX"], "--verify", "src.bin", self.mp + "/"]
        with open(os.path.join(self.work, "out"), "w+b") as out, open(os.path.join(self.work, "err"), "w+b") as err:
            # A group of its own, so that a copy given up on goes with its
            # strace rather than finishing detached.
            process = subprocess.Popen(cmd, stdout=out, stderr=err, cwd=self.sources[layout],
                                       start_new_session=True, env=harness.traceable_environment())
            try:
                if change is not None:
                    self.wait_for_read(log, process, held)
                    self.size_when_held = os.stat(written).st_size
                    self.turn_over(written, *change)
                status = process.wait(timeout=300)
            finally:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
                if sys.exc_info()[0] is not None:
                    # What a copy given up on left would fail the next one.
                    for name in (written, self.target):
                        if os.path.exists(name):
                            os.unlink(name)
            out.seek(0)
            err.seek(0)
            return status, out.read(), err.read()

    def wait_for_read(self, log, process, held):
        """Until strace has seen the read held begin: it logs a call as it
        enters it, before the delay."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    text = f.read()
                if re.search(r"openat\(.*O_RDONLY.*O_DIRECT", text) and len(re.findall(r"\bread\(", text)) >= held:
                    return
            time.sleep(0.02)
        self.fail(f"the read-back's read {held} was never seen")

    def turn_over(self, written, offset, length):
        # The target's pages in the file cache first, as they were written:
        # a read-back that the cache answered would find them unchanged.
        with open(written, "rb") as target:
            while target.read(8 * MIB):
                pass
        with open(self.image, "r+b", buffering=0) as image:
            for i in range(length):
                at = image_offset(written, offset + i)
                image.seek(at)
                byte = image.read(1)
                image.seek(at)
                image.write(bytes([byte[0] ^ 0x5A]))
            os.fsync(image.fileno())

    def left_in_destination(self):
        return sorted(set(os.listdir(self.mp)) - {"lost+found", "from"})

    def test_a_clean_copy_passes_and_its_line_checks(self):
        for layout, directory in self.sources.items():
            with self.subTest(layout):
                status, out, err = self.copy(layout)
                self.assertEqual((status, err), (0, b""))
                line = out.decode().splitlines()[-1]
                self.assertEqual(line, f"XXH128 ({self.target}) = " + line.rsplit(" = ", 1)[1])
                manifest = os.path.join(self.work, "manifest")
                with open(manifest, "w") as f:
                    f.write(line + "\n")
                checked = subprocess.run(["xxhsum", "-c", manifest], capture_output=True, text=True, cwd=directory)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                # And against the source, under its own name.
                with open(manifest, "w") as f:
                    f.write(line.replace(self.target, "src.bin") + "\n")
                checked = subprocess.run(["xxhsum", "-c", manifest], capture_output=True, text=True, cwd=directory)
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                os.unlink(self.target)

    def test_bytes_changed_in_the_image_fail_the_copy(self):
        rng = random.Random(24)
        changes = [
            ("aligned part, first byte", 0, 1),
            ("aligned part, anywhere", rng.randrange(UNIT, BLOCK_SIZE - UNIT), 1),
            ("aligned part, a later part's first byte", 2 * PART, 1),
            ("across the block's edge", BLOCK_SIZE - 2, 4),
            ("tail, first byte", TAIL, 1),
            ("tail, anywhere", rng.randrange(TAIL + 1, SIZE - 1), 1),
            ("last byte", SIZE - 1, 1),
        ]
        for layout in self.sources:
            for where, offset, length in changes:
                with self.subTest(f"{layout}: {where}"):
                    status, out, err = self.copy(layout, (offset, length))
                    self.assertEqual(status, 12, err)
                    self.assertEqual(err, f"kestrow: verification failed: '{self.target}'\n".encode())
                    self.assertNotIn(b"XXH128", out)
                    self.assertEqual(self.left_in_destination(), [], "a corrupted copy is left")

    def test_a_part_read_back_between_two_disks_is_not_read_again(self):
        # The first part changed while the second part's read-back is held,
        # which comes before the third part is written.
        status, out, err = self.copy(TWO_DISKS, (UNIT, 1), held=2)
        self.assertEqual(self.size_when_held, 2 * PART, "the read-back does not follow the writes")
        self.assertEqual((status, err), (0, b""))
        self.assertIn(b"XXH128", out)
        with open(os.path.join(self.work, "src.bin"), "rb") as source:
            self.assertNotEqual(source.read(2 * UNIT), read_direct(self.target, 2 * UNIT),
                                "the change did not reach the target")


if __name__ == "__main__":
    unittest.main()
