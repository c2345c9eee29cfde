"""--verify against bytes changed below the file system's cache.

The destination is an ext4 on a loop device that reads its image with
direct I/O, so nothing between the image file and the read-back caches what
the target holds.  The copy runs under strace, which holds the first read
of the target (the read-back's first read) for a moment; meanwhile the test
finds where the target's bytes lie in the image (filefrag) and changes
them there, after reading the target once through the file cache so
that the cache holds it as written, in the aligned part, across a block's edge and in the tail,
which was written through the file cache.  Each such copy must fail with
status 12 and leave no target; the same copy unchanged must pass, and its
manifest line must check with `xxhsum -c`.

Needs root (loop devices, mounts), strace, filefrag and xxhsum: skips with
the reason otherwise.  The Linux program only: how Wine's unbuffered
reads meet the host's cache is Wine's own.
"""

import os
import random
import re
import subprocess
import time
import unittest

from test_real_faults import quiet, root_or_skip, scratch, tool_or_skip, unmount
import harness
from harness import BLOCK_SIZE, KIB, MIB, make_file

UNIT = 64 * KIB
SIZE = BLOCK_SIZE + 3 * UNIT + 5
TAIL = BLOCK_SIZE + 3 * UNIT
# How long the read-back waits at its first read, for the change to land.
HOLD_SECONDS = 3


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
        self.source = os.path.join(self.work, "src.bin")
        make_file(self.source, SIZE, seed=7)
        self.target = os.path.join(self.mp, "src.bin")
        self.written = self.temporary_name()

    def temporary_name(self):
        """The hidden name the copy is written and read back under before
        its move, learnt from a first copy: it follows from the source, which
        stays as it is."""
        log = os.path.join(self.work, "names.log")
        rc, text = quiet(["strace", "-f", "-qq", "-o", log, "-e", "trace=openat",
                          os.environ["KESTROW_LINUX"], "src.bin", self.mp + "/"], cwd=self.work)
        self.assertEqual(rc, 0, text)
        os.unlink(self.target)
        with open(log, errors="replace") as f:
            found = re.search(r'"(%s/\.src\.bin\.kestrow-partial\.[0-9a-f]{16})"' % re.escape(self.mp), f.read())
        self.assertIsNotNone(found, "no temporary name in the trace")
        return found.group(1)

    def copy(self, change=None):
        """Runs the verified copy, holding its read-back's first read; while
        it waits, `change` (offset, length) of the target is turned over in
        the image.  Returns (status, stdout, stderr)."""
        log = os.path.join(self.work, "strace.log")
        if os.path.exists(log):
            os.unlink(log)
        cmd = ["strace", "-f", "-qq", "-o", log, "-P", self.written, "-e", "trace=openat,read",
               "-e", f"inject=read:delay_enter={HOLD_SECONDS * 1000000}:when=1",
               os.environ["KESTROW_LINUX"], "--verify", "src.bin", self.mp + "/"]
        with open(os.path.join(self.work, "out"), "w+b") as out, open(os.path.join(self.work, "err"), "w+b") as err:
            process = subprocess.Popen(cmd, stdout=out, stderr=err, cwd=self.work)
            try:
                if change is not None:
                    self.wait_for_read_back(log, process)
                    self.turn_over(*change)
                status = process.wait(timeout=300)
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            out.seek(0)
            err.seek(0)
            return status, out.read(), err.read()

    def wait_for_read_back(self, log, process):
        """Until strace has seen the target opened for its read-back."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            if os.path.exists(log):
                with open(log, errors="replace") as f:
                    if re.search(r"openat\(.*O_RDONLY.*O_DIRECT", f.read()):
                        return
            time.sleep(0.02)
        self.fail("the read-back's open was never seen")

    def turn_over(self, offset, length):
        # The target's pages in the file cache first, as they were written:
        # a read-back that the cache answered would find them unchanged.
        with open(self.written, "rb") as target:
            while target.read(8 * MIB):
                pass
        with open(self.image, "r+b", buffering=0) as image:
            for i in range(length):
                at = image_offset(self.written, offset + i)
                image.seek(at)
                byte = image.read(1)
                image.seek(at)
                image.write(bytes([byte[0] ^ 0x5A]))
            os.fsync(image.fileno())

    def test_a_clean_copy_passes_and_its_line_checks(self):
        status, out, err = self.copy()
        self.assertEqual((status, err), (0, b""))
        line = out.decode().splitlines()[-1]
        self.assertEqual(line, f"XXH128 ({self.target}) = " + line.rsplit(" = ", 1)[1])
        manifest = os.path.join(self.work, "manifest")
        with open(manifest, "w") as f:
            f.write(line + "\n")
        checked = subprocess.run(["xxhsum", "-c", manifest], capture_output=True, text=True, cwd=self.work)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        # And against the source, under its own name.
        with open(manifest, "w") as f:
            f.write(line.replace(self.target, "src.bin") + "\n")
        checked = subprocess.run(["xxhsum", "-c", manifest], capture_output=True, text=True, cwd=self.work)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

    def test_bytes_changed_in_the_image_fail_the_copy(self):
        rng = random.Random(24)
        changes = [
            ("aligned part, first byte", 0, 1),
            ("aligned part, anywhere", rng.randrange(UNIT, BLOCK_SIZE - UNIT), 1),
            ("across the block's edge", BLOCK_SIZE - 2, 4),
            ("tail, first byte", TAIL, 1),
            ("tail, anywhere", rng.randrange(TAIL + 1, SIZE - 1), 1),
            ("last byte", SIZE - 1, 1),
        ]
        for where, offset, length in changes:
            with self.subTest(where):
                status, out, err = self.copy((offset, length))
                self.assertEqual(status, 12, err)
                self.assertEqual(err, f"kestrow: verification failed: '{self.target}'\n".encode())
                self.assertNotIn(b"XXH128", out)
                self.assertEqual(os.listdir(self.mp), ["lost+found"], "a corrupted copy is left")


if __name__ == "__main__":
    unittest.main()
