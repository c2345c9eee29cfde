"""End-to-end cases of what happens to files that wait in a batch for their
flush while the next file is copied: their source rewritten, the run
interrupted, their target tree renamed.  The next file's first read is held
back by strace (delay_enter) while the test does its part, so each race is
met every time.

Only the Linux program: batches are the Linux layer's (Windows flushes each
file in its place), and strace follows Wine's reads too slowly.

Environment: KESTROW_LINUX as in harness.py.
"""

import os
import shutil
import signal
import subprocess
import time
import unittest

import harness
from harness import make_file

KIB = harness.KIB
HOLD_US = 3_000_000
# Sizes of the waiting files: a tail only, whole units and a tail, one unit.
WAITING_SIZES = [100, 3 * 64 * KIB + 7, 64 * KIB]
# Times far from now, so that a time taken later cannot match by chance.
OLD_TIMES_NS = (1_300_000_000_123_456_789, 1_400_000_000_987_654_321)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def kestrow_pid(tracer, program):
    """The traced kestrow process, the child of strace that runs `program`:
    strace may start a short-lived child of its own first."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{tracer.pid}/task/{tracer.pid}/children") as f:
                children = f.read().split()
        except OSError:
            children = []
        for child in children:
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    if f.read().split(b"\0")[0] == os.fsencode(program):
                        return int(child)
            except OSError:
                pass
        time.sleep(0.005)
    raise AssertionError("strace started no program")


def first_read_of(work, args, held):
    """(syscall, n): the first read of `held` in a run of `args` in `work`
    is the program's n-th call of that syscall.  The targets it makes are
    removed after."""
    log = os.path.join(work, "reads.log")
    subprocess.run(["strace", "-qq", "-y", "-o", log, "-e", "trace=read,pread64"] + harness.command("linux", args),
                   cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env=harness.traceable_environment(), timeout=120)
    counts = {"read": 0, "pread64": 0}
    with open(log, errors="replace") as f:
        for line in f:
            name = line.split("(", 1)[0]
            if name in counts:
                counts[name] += 1
                if f"<{os.path.join(work, held)}>" in line:
                    break
    out = os.path.join(work, "out")
    shutil.rmtree(out)
    os.mkdir(out)
    return name, counts[name]


def held_run(case, work, args, held, action, flushes=None):
    """Runs kestrow with `args` in `work`, the first read of the source
    `held` held back for HOLD_US; once the output names `held`, calls
    action(kestrow's pid).  `flushes`, when given, is what strace does to
    every flush (syncfs, fdatasync, fsync), an inject expression's tail
    such as "error=EIO": the files of a batch are flushed only once it
    settles, and their temporary names are not known beforehand, so the
    held read is found by its count in a first run instead of by its
    path.  Returns (status, stdout, stderr)."""
    harness.require("linux")
    if shutil.which("strace") is None:
        case.skipTest("strace is not installed")
    traced = ["-P", os.path.join(work, held), "-e", "trace=read,pread64", "-e",
              f"inject=read,pread64:delay_enter={HOLD_US}:when=1"]
    if flushes is not None:
        name, nth = first_read_of(work, args, held)
        traced = ["-e", "trace=read,pread64,syncfs,fdatasync,fsync", "-e",
                  f"inject={name}:delay_enter={HOLD_US}:when={nth}", "-e", f"inject=syncfs,fdatasync,fsync:{flushes}"]
    program = harness.command("linux", args)
    cmd = ["strace", "-f", "-qq", "-o", "/dev/null"] + traced + program
    out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        tracer = subprocess.Popen(cmd, cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                  env=harness.traceable_environment())
        case.addCleanup(lambda: tracer.poll() is None and tracer.kill())
        pid = kestrow_pid(tracer, program[0])
        shown = harness.mapping(held, "out/" + held).encode()
        deadline = time.monotonic() + 60
        while shown not in read_file(out_path).splitlines():
            case.assertIsNone(tracer.poll(), "the run ended before it reached the held file")
            case.assertLess(time.monotonic(), deadline, "the run never reached the held file")
            time.sleep(0.005)
        action(pid)
        status = tracer.wait(timeout=120)
    # strace's own complaints about a process ended in a delayed call.
    err = b"".join(line for line in read_file(err_path).splitlines(True) if not line.startswith(b"strace: "))
    return status, read_file(out_path), err


def waiting_sources(work, names, sizes=WAITING_SIZES):
    """Files of `sizes` under the names, with OLD_TIMES_NS and mode 0640;
    returns {name: content}."""
    contents = {}
    for i, name in enumerate(names):
        path = make_file(os.path.join(work, name), sizes[i % len(sizes)], seed=i + 1)
        contents[name] = read_file(path)
        os.chmod(path, 0o640)
        os.utime(path, ns=OLD_TIMES_NS)
    return contents


class BatchRaces(unittest.TestCase):

    def setUp(self):
        self.work = harness.work_dir(self)
        os.mkdir(os.path.join(self.work, "out"))
        make_file(os.path.join(self.work, "big"), 3 * 64 * KIB + 7, seed=9)

    def assert_complete(self, name, content):
        """The copy holds the content read and the times and mode of the
        source as it was read."""
        target = os.path.join(self.work, "out", name)
        # Looked at before the read, which moves the last-access time.
        st = os.stat(target)
        self.assertEqual((st.st_atime_ns, st.st_mtime_ns), OLD_TIMES_NS, name)
        self.assertEqual(st.st_mode & 0o7777, 0o640, name)
        self.assertEqual(read_file(target), content, name)

    def test_source_rewritten_after_its_end_was_read(self):
        # Rewritten in place with other bytes of the same size: the copy
        # holds the version read, so it must carry that version's times,
        # not the rewritten file's newer ones.
        contents = waiting_sources(self.work, ["small", "middle"])

        def rewrite(_):
            for name, content in contents.items():
                with open(os.path.join(self.work, name), "r+b") as f:
                    f.write(bytes(b ^ 0xFF for b in content))

        status, out, err = held_run(self, self.work, ["small", "middle", "big", "out/"], "big", rewrite)
        self.assertEqual((status, err), (0, b""))
        for name, content in contents.items():
            self.assert_complete(name, content)

    def test_interruption_completes_the_waiting_files(self):
        # Their traces are complete: they stay, complete with their times
        # and modes; only the file in transfer is deleted.
        contents = waiting_sources(self.work, ["one", "two", "three", "four"])
        status, out, err = held_run(self, self.work, ["one", "two", "three", "four", "big", "out/"], "big",
                                    lambda pid: os.kill(pid, signal.SIGINT))
        self.assertEqual(status, -signal.SIGINT, err)
        self.assertEqual(err, b"kestrow: interrupted\n")
        for name, content in contents.items():
            self.assert_complete(name, content)
        self.assertEqual(sorted(os.listdir(os.path.join(self.work, "out"))), sorted(contents))

    def interrupted_while_flushes(self, flushes):
        """Interrupts a run whose waiting files' flushes strace treats with
        `flushes`; returns (status, stderr, the waiting files' names)."""
        # A batch older than a second settles before the next file: on a
        # busy machine, under strace, the small files can take that long,
        # and they are then complete before the interruption; the run is
        # then tried again in a fresh directory.
        names = ["one", "two", "three"]
        for attempt in range(3):
            if attempt > 0:
                self.work = harness.work_dir(self)
                os.mkdir(os.path.join(self.work, "out"))
                make_file(os.path.join(self.work, "big"), 3 * 64 * KIB + 7, seed=9)
            waiting_sources(self.work, names)
            status, out, err = held_run(self, self.work, names + ["big", "out/"], "big",
                                        lambda pid: os.kill(pid, signal.SIGINT), flushes=flushes)
            if sorted(os.listdir(os.path.join(self.work, "out"))) != sorted(names):
                return status, err, names
        self.skipTest("the batch settled before the next file in every run")

    def assert_deleted_and_named(self, err, names):
        lines = err.splitlines()
        self.assertEqual(lines[-1], b"kestrow: interrupted", err)
        named = sorted(line for line in lines if line.startswith(b"kestrow: not completed, deleted: "))
        self.assertEqual(named, sorted(f"kestrow: not completed, deleted: 'out/{n}'".encode() for n in names), err)
        self.assertEqual(os.listdir(os.path.join(self.work, "out")), [])

    def test_interruption_whose_flushes_fail_deletes_and_names_the_waiting_files(self):
        # The first file's own flush fails (after the failed syncfs): it is
        # reported and deleted, and so are the files after it, each named.
        status, err, names = self.interrupted_while_flushes("error=EIO")
        self.assertEqual(status, -signal.SIGINT, err)
        self.assertEqual(err.splitlines()[0], harness.report_text("FlushFileBuffers", os.strerror(5)).encode(), err)
        self.assert_deleted_and_named(err, names)

    def test_interruption_whose_completion_takes_too_long_deletes_and_names_them(self):
        # A flush that hangs (20 s, far past the bound): the waiting
        # files are deleted and named, and the run ends without it.
        status, err, names = self.interrupted_while_flushes("delay_enter=20000000")
        self.assertEqual(status, -signal.SIGINT, err)
        self.assert_deleted_and_named(err, names)

    def test_target_tree_renamed(self):
        # The waiting files are reached by name for their modes: the first
        # that fails is reported once, and every one then left in place
        # without its times (the copy stops there) is named in its own
        # deletion report.  A batch older than a second settles before the
        # next file: on a busy machine the tree's few tails can take that
        # long, and the run is then tried again.
        names = [f"f{i}" for i in range(6)]
        for attempt in range(3):
            work = os.path.join(self.work, f"try{attempt}")
            os.makedirs(os.path.join(work, "tree"))
            os.mkdir(os.path.join(work, "out"))
            shutil.copy(os.path.join(self.work, "big"), work)
            waiting_sources(os.path.join(work, "tree"), names, sizes=[100])

            def rename(_):
                os.rename(os.path.join(work, "out", "tree"), os.path.join(work, "out", "moved"))

            status, out, err = held_run(self, work, ["tree", "big", "out/"], "big", rename)
            if status != 0:
                break
        else:
            self.skipTest("the tree's batch settled before the next file in every run")
        # The first waiting file's move to its final name fails (status 3);
        # it and those after it stay under their temporary names, each
        # named once in its deletion report.
        self.assertEqual(status, harness.STATUS_TARGET_CREATE, err)
        moved = os.path.join(work, "out", "moved")
        lines = err.splitlines()
        self.assertEqual(lines[0], harness.report_text("MoveFileEx", "No such file or directory").encode())
        self.assertEqual(lines[-1], harness.report_text("CreateFile (dstdir)", "No such file or directory").encode())
        gone = harness.report_text("DeleteFile", "No such file or directory").encode() + b": 'out/tree/"
        named = []
        for line in lines[1:-1]:
            self.assertTrue(line.startswith(gone) and line.endswith(b"'"), line)
            named.append(line[len(gone):-1].decode())
        self.assertEqual(len(named), len(set(named)))
        left = sorted(os.listdir(moved))
        self.assertEqual(sorted(named), [n for n in left if n.startswith(".")])
        # Every file is there, complete or as its temporary.
        self.assertEqual(sorted(n.split(".")[1] if n.startswith(".") else n for n in left), names)
        self.assertFalse(os.path.exists(os.path.join(work, "out", "big")))

if __name__ == "__main__":
    unittest.main()
