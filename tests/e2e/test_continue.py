"""End-to-end: a cut copy finished with --continue.  Signals and hard kills
at random points of a 1 GiB copy and of a tree with read-only files and
directories, then runs with --continue (cut again at random, until one
ends with status 0): the target equals the source in content, times and
modes, and the run that finishes moves no more than what was missing plus
one block.  Beside that, what --continue does with what it finds: complete
copies passed over, other files never touched, leftovers of other source
versions removed only when they are plainly kestrow's own.

The seed of the random points is printed; KESTROW_INTERRUPT_SEED repeats it.
Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py.
"""

import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import harness
from harness import make_file, native, same_content
from test_interruptions import make_tree, seeded_random

MIB = harness.MIB
GIB = 1 << 30
BLOCK = 0x3C00000
UNIT = 64 * 1024
MOST_CUTS = 8
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGKILL]
EXISTS = {"linux": "File exists", "windows": "File exists."}
PARTIAL = re.compile(r"^\.(.+)\.kestrow-partial\.[0-9a-f]{16}$")


def cut_run(cmd, cwd, blocks, sig, env=None):
    """Starts cmd and sends `sig` once its trace shows `blocks` blocks
    written (or the process ended): its status."""
    with tempfile.NamedTemporaryFile() as out:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 120
        while p.poll() is None and time.monotonic() < deadline:
            with open(out.name, "rb") as f:
                if f.read().count(b"+") >= blocks:
                    break
            time.sleep(0.002)
        if p.poll() is None:
            p.send_signal(sig)
        return p.wait(timeout=60)


def moved_bytes(trace):
    """Bytes read and written through descriptors other than the standard
    ones, from an strace log of read, write, pread64 and pwrite64."""
    read = written = 0
    for line in content(trace).decode(errors="replace").splitlines():
        m = re.match(r"\d+\s+(p?read64|read|p?write64|write)\((\d+),.*= (\d+)$", line.strip())
        if m and int(m.group(2)) > 2:
            if "read" in m.group(1):
                read += int(m.group(3))
            else:
                written += int(m.group(3))
    return read, written


def content(path):
    with open(path, "rb") as f:
        return f.read()


def temporaries(directory):
    return [n for n in os.listdir(directory) if PARTIAL.match(n)]


def temporary_for(path, final_name):
    """The temporary name a Linux run gives the copy of `path` under
    `final_name`: a 64-bit FNV-1a hash of the name (with its terminating
    zero) and of the source's device, inode, size, last-write and change
    times in nanoseconds, each as eight bytes from the lowest."""
    st = os.stat(path)
    value = 0xcbf29ce484222325
    fields = [st.st_dev, st.st_ino, st.st_size, st.st_mtime_ns, st.st_ctime_ns]
    data = final_name.encode() + b"\0" + b"".join((f & (2**64 - 1)).to_bytes(8, "little") for f in fields)
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & (2**64 - 1)
    return f".{final_name}.kestrow-partial.{value:016x}"


def tree_state(root):
    """Every entry below root: (kind, mode, last-write time) and, for a
    file, its content's hash."""
    state = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            st = os.lstat(path)
            entry = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_mtime_ns // 100)
            if stat.S_ISREG(st.st_mode):
                entry += (hashlib.sha256(content(path)).hexdigest(),)
            state[os.path.relpath(path, root)] = entry
    st = os.stat(root)
    state["."] = (stat.S_IMODE(st.st_mode), st.st_mtime_ns // 100)
    return state


class LargeFile(unittest.TestCase):
    """A 1 GiB copy cut at random blocks by signals and kills: the final
    name never appears before the copy is complete, each cut keeps the
    temporary, and the run that finishes moves what was missing only."""

    def test_cut_and_continued(self):
        harness.require("linux")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        rng = seeded_random(self)
        work = harness.work_dir(self, "/var/tmp")
        os.mkdir(os.path.join(work, "out"))
        source = make_file(os.path.join(work, "big"), GIB, seed=9)
        target = os.path.join(work, "out", "big")
        cmd = harness.command("linux", ["--continue", "big", "out/"])
        for cut in range(rng.randint(1, 3)):
            sig = rng.choice(SIGNALS)
            blocks = rng.randint(1, GIB // BLOCK - 1)
            with self.subTest(cut=cut, signal=sig.name, blocks=blocks):
                status = cut_run(cmd, work, blocks, sig)
                self.assertIn(status, (0, -sig))
                if status == 0:
                    break
                self.assertFalse(os.path.exists(target), "a final name before the copy is complete")
                self.assertEqual(len(temporaries(os.path.join(work, "out"))), 1)
        left = temporaries(os.path.join(work, "out"))
        held = os.path.getsize(os.path.join(work, "out", left[0])) if left else GIB
        trace = os.path.join(work, "trace")
        p = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=read,write,pread64,pwrite64"] + cmd,
                           cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                           env=harness.traceable_environment())
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(same_content(source, target))
        self.assertEqual(os.stat(source).st_mtime_ns // 100, os.stat(target).st_mtime_ns // 100)
        self.assertEqual(temporaries(os.path.join(work, "out")), [])
        if left:
            read, written = moved_bytes(trace)
            missing = GIB - held // UNIT * UNIT
            self.assertLessEqual(read, missing + BLOCK, (held, read))
            self.assertLessEqual(written, missing + BLOCK, (held, written))
            self.assertGreaterEqual(written, missing)
        else:
            self.assertEqual(p.stderr, b"kestrow: already copied: 'out/big'\n")


class TreeCopy(unittest.TestCase):
    """A tree with read-only files and directories cut anywhere, by signals
    and kills, is finished by runs with --continue: status 0 and a tree
    equal to the source in content, times and modes."""

    def test_cut_anywhere_and_finished(self):
        harness.require("linux")
        rng = seeded_random(self)
        work = harness.work_dir(self, "/var/tmp")
        os.mkdir(os.path.join(work, "t"))
        make_tree(os.path.join(work, "t"))
        cmd = harness.command("linux", ["--continue", "t", "out/"])
        for round_number in range(3):
            out = os.path.join(work, "out")
            os.mkdir(out)
            with self.subTest(round=round_number):
                status = None
                for cut in range(MOST_CUTS):
                    sig = rng.choice(SIGNALS)
                    status = cut_run(cmd, work, rng.randint(1, 12), sig)
                    if status == 0:
                        break
                    self.assertEqual(status, -sig)
                rc, _, err = harness.run("linux", ["--continue", "t", "out/"], cwd=work)
                self.assertEqual(rc, 0, err)
                self.assertEqual(tree_state(os.path.join(out, "t")), tree_state(os.path.join(work, "t")))
            harness.remove_tree(out)


class WhatIsFound(unittest.TestCase):
    """What --continue does with what it finds under a final name and
    beside it, for both programs."""

    def test_complete_copies_passed_over_and_others_untouched(self):
        for build in harness.builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                for name, size in (("done", 70_000), ("short", 70_000), ("newer", 5000)):
                    make_file(os.path.join(work, name), size, seed=len(name))
                rc, _, err = harness.run(build, ["done", "newer", native(build, "out/")], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                # A file of the right size but another time is no copy.
                os.utime(os.path.join(work, "newer"), ns=(0, os.stat(os.path.join(work, "newer")).st_mtime_ns + 10**9))
                with open(os.path.join(work, "out", "short"), "wb") as f:
                    f.write(b"x" * 1000)

                rc, out, err = harness.run(build, ["--continue", "done", native(build, "out/")], cwd=work)
                self.assertEqual(rc, 0, err)
                self.assertEqual(harness.lines(build, out), [harness.mapping("done", native(build, "out/done"))])
                self.assertEqual(harness.lines(build, err),
                                 [f"kestrow: already copied: '{native(build, 'out/done')}'"])
                for name in ("short", "newer"):
                    before = content(os.path.join(work, "out", name))
                    rc, out, err = harness.run(build, ["--continue", name, native(build, "out/")], cwd=work)
                    self.assertEqual(rc, harness.STATUS_TARGET_CREATE, err)
                    self.assertEqual(err, harness.report(build, "CreateFile", EXISTS[build]))
                    self.assertEqual(content(os.path.join(work, "out", name)), before)

    def test_leftovers_of_other_versions(self):
        """A temporary of the name made for another version of the source is
        removed when it is plainly kestrow's own (a regular file of the
        user, one link), and left alone otherwise, with status 3."""
        harness.require("linux")
        work = harness.work_dir(self)
        out = os.path.join(work, "out")
        os.mkdir(out)
        make_file(os.path.join(work, "f"), 200_000, seed=3)
        stale = os.path.join(out, ".f.kestrow-partial.0123456789abcdef")
        other_name = os.path.join(out, ".g.kestrow-partial.0123456789abcdef")
        for path in (stale, other_name):
            with open(path, "wb") as f:
                f.write(b"old")
        rc, _, err = harness.run("linux", ["--continue", "f", "out/"], cwd=work)
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(same_content(os.path.join(work, "f"), os.path.join(out, "f")))
        self.assertEqual(sorted(os.listdir(out)), [".g.kestrow-partial.0123456789abcdef", "f"])
        os.unlink(os.path.join(out, "f"))
        # (what stands under the stale name, why it is not plainly ours)
        foreign = [("a link", lambda p: os.symlink("elsewhere", p)),
                   ("a directory", os.mkdir),
                   ("a file with a second link", lambda p: (open(p, "wb").close(), os.link(p, p + "-2")))]
        for what, make in foreign:
            with self.subTest(what=what):
                make(stale)
                rc, _, err = harness.run("linux", ["--continue", "f", "out/"], cwd=work)
                self.assertEqual(rc, harness.STATUS_TARGET_CREATE, err)
                self.assertEqual(err, harness.report("linux", "CreateFile", "File exists"))
                self.assertTrue(os.path.lexists(stale))
                self.assertFalse(os.path.exists(os.path.join(out, "f")))
                if os.path.isdir(stale) and not os.path.islink(stale):
                    os.rmdir(stale)
                else:
                    os.unlink(stale)
                if os.path.exists(stale + "-2"):
                    os.unlink(stale + "-2")

    def test_temporaries_of_this_source(self):
        """A temporary of this source, of the run's own user, is continued
        from its last whole 64 KiB unit, whatever it holds; one that holds
        more than the source is replaced by a fresh copy; another user's is
        left alone, with status 3."""
        harness.require("linux")
        work = harness.work_dir(self, "/var/tmp")
        size = 3 * UNIT + 4321
        source = make_file(os.path.join(work, "f"), size, seed=5)
        # (what the temporary holds, bytes the run writes)
        cases = [(0, size), (8192, size), (UNIT + 10, size - UNIT), (size, size - 3 * UNIT),
                 (size + 1, size)]
        for held, written in cases:
            with self.subTest(held=held):
                out = os.path.join(work, "out")
                if os.path.exists(out):
                    harness.remove_tree(out)
                os.mkdir(out)
                temporary = os.path.join(out, temporary_for(source, "f"))
                with open(temporary, "wb") as f:
                    f.write(content(source)[:held] + b"!" * max(0, held - size))
                trace = os.path.join(work, "trace")
                p = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=write,pwrite64"] +
                                   harness.command("linux", ["--continue", "f", "out/"]), cwd=work,
                                   stdin=subprocess.DEVNULL, capture_output=True, timeout=60,
                                   env=harness.traceable_environment())
                self.assertEqual((p.returncode, p.stderr), (0, b""))
                self.assertTrue(same_content(source, os.path.join(out, "f")))
                self.assertEqual(os.listdir(out), ["f"])
                self.assertEqual(moved_bytes(trace)[1], written)
                harness.remove_tree(out)
        if harness.can_switch_user():
            out = os.path.join(work, "out")
            os.mkdir(out)
            temporary = os.path.join(out, temporary_for(source, "f"))
            with open(temporary, "wb") as f:
                f.write(b"theirs")
            os.chown(temporary, harness.NOBODY, harness.NOBODY)
            rc, _, err = harness.run("linux", ["--continue", "f", "out/"], cwd=work)
            self.assertEqual(rc, harness.STATUS_TARGET_CREATE, err)
            self.assertEqual(err, harness.report("linux", "CreateFile", "File exists"))
            self.assertEqual(content(temporary), b"theirs")

    def test_windows_program_continues_after_ctrl_c(self):
        """Wine turns SIGINT into Ctrl+C: with --continue the temporary is
        kept, and the run again finishes the copy from it."""
        harness.require("windows")
        work = harness.work_dir(self, "/var/tmp")
        os.mkdir(os.path.join(work, "out"))
        source = make_file(os.path.join(work, "big"), GIB, seed=11)
        cmd = harness.command("windows", ["--continue", "big", native("windows", "out/")])
        status = cut_run(cmd, work, 6, signal.SIGINT, env=dict(harness.wine_env()))
        if status == 0:
            self.skipTest("the copy ended before the signal")
        left = temporaries(os.path.join(work, "out"))
        self.assertEqual(len(left), 1)
        held = os.path.getsize(os.path.join(work, "out", left[0]))
        rc, out, err = harness.run("windows", ["--continue", "big", native("windows", "out/")], cwd=work)
        self.assertEqual((rc, err), (0, b""))
        self.assertTrue(same_content(source, os.path.join(work, "out", "big")))
        # One ".+" per block moved: only the blocks from the unit held on.
        blocks = -(-(GIB - held // UNIT * UNIT) // BLOCK)
        self.assertLessEqual(out.count(b"+"), blocks + 1)


if __name__ == "__main__":
    unittest.main()
