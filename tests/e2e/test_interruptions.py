"""End-to-end interruptions: real signals (and, under Wine, console events)
sent at random points of a 1 GiB copy and of a tree copy.  Every time the
file in transfer is gone, the files finished before it are complete, the
directories have their final modes, "kestrow: interrupted" is the last
report, the process ends as the signal ends it, and the command run again
completes.

Each loop is bounded in rounds and in time (ROUNDS, LOOP_SECONDS).  The seed
of the random points is printed, and KESTROW_INTERRUPT_SEED repeats it.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py.
"""

import os
import random
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

import harness
from harness import make_file, native, same_content

MIB = harness.MIB
GIB = 1 << 30
ROUNDS = 6
LOOP_SECONDS = 25
SIGNALS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT]
STATUS_CONTROL_C_EXIT = 0xC000013A
INTERRUPTED = b"kestrow: interrupted"


def seeded_random(case):
    seed = int(os.environ.get("KESTROW_INTERRUPT_SEED") or time.time_ns() % 1_000_000)
    print(f"\n{case.id()}: KESTROW_INTERRUPT_SEED={seed}")
    return random.Random(seed)


def wait_for_first_block(process, log):
    """Until the trace shows a first block written (Wine's start takes a
    varying part of a second), or the process has ended."""
    deadline = time.monotonic() + 60
    while process.poll() is None and time.monotonic() < deadline:
        with open(log, "rb") as f:
            if b"+" in f.read():
                return
        time.sleep(0.01)


def interrupted_run(cmd, cwd, delay, sig, env=None):
    """Starts cmd, sends `sig` after `delay` seconds (None: once the first
    block is written): (status, stderr).  With a core file limit of 0,
    SIGQUIT's default action writes none."""
    def no_core():
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile() as out:
        p = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                             preexec_fn=no_core)
        try:
            if delay is None:
                wait_for_first_block(p, out.name)
            else:
                p.wait(timeout=delay)
        except subprocess.TimeoutExpired:
            pass
        if p.poll() is None:
            p.send_signal(sig)
        try:
            status = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
            raise AssertionError(f"no end within 60 s of signal {sig}")
        err.seek(0)
        return status, err.read()


def timed_copy(case, cmd, cwd):
    """The seconds an uninterrupted copy takes here and now: the random
    points are drawn from the time a copy takes on this machine, loaded as
    it may be."""
    started = time.monotonic()
    p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, timeout=600)
    case.assertEqual((p.returncode, p.stderr), (0, b""))
    return time.monotonic() - started


def assert_interruption_reported(case, err):
    """The last report says so; only a signal that came before the run
    began copying (no handler yet, so nothing to say) leaves none."""
    case.assertTrue(err.endswith(INTERRUPTED + b"\n") or err == b"", err)


class LargeFile(unittest.TestCase):
    """The 1 GiB target in transfer is deleted whatever the moment."""

    def test_signals_at_random_points(self):
        harness.require("linux")
        rng = seeded_random(self)
        work = harness.work_dir(self, "/var/tmp")
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        source = make_file(os.path.join(work, "big"), GIB, seed=9)
        target = os.path.join(out_dir, "big")
        cmd = harness.command("linux", ["big", "out/"])
        duration = timed_copy(self, cmd, work)
        os.unlink(target)
        interrupted = 0
        started = time.monotonic()
        for round_number in range(ROUNDS):
            if time.monotonic() - started > LOOP_SECONDS:
                break
            sig = rng.choice(SIGNALS)
            # A copy can take less than the timed one took on a loaded
            # machine: the points lie in its first part, the first of them
            # near its start, so that some round is always interrupted.
            delay = rng.uniform(0.0, 0.6 * duration) if round_number > 0 else 0.05 * duration
            with self.subTest(round=round_number, signal=sig.name, delay=round(delay, 3)):
                status, err = interrupted_run(cmd, work, delay, sig)
                if status == 0:
                    # The copy was done before the signal came.
                    self.assertTrue(same_content(source, target))
                else:
                    interrupted += 1
                    self.assertEqual(status, -sig)
                    assert_interruption_reported(self, err)
                    if os.path.exists(target):
                        # The content was all in and the file waited in its
                        # batch: the interruption completed it.
                        self.assertTrue(same_content(source, target), "partial target left behind")
                        self.assertEqual(os.stat(target).st_mtime_ns, os.stat(source).st_mtime_ns)
                    else:
                        rc, out, err = harness.run("linux", ["big", "out/"], cwd=work)
                        self.assertEqual((rc, err), (0, b""))
                        self.assertTrue(same_content(source, target))
                os.unlink(target)
        self.assertGreater(interrupted, 0, "no round was interrupted")


def make_tree(root):
    """A tree of a few MiB per file, with read-only files and directories
    whose modes are set only after their entries are in."""
    layout = {
        "": 0o755,
        "locked": 0o555,
        "locked/inner": 0o500,
        "open": 0o775,
        "open/deep": 0o555,
    }
    for rel, _ in sorted(layout.items()):
        if rel:
            os.mkdir(os.path.join(root, rel))
    files = []
    for index, rel in enumerate(sorted(layout)):
        for n in range(3):
            path = os.path.join(root, rel, f"f{n}.bin")
            make_file(path, (4 + index + n) * MIB + 7, seed=index * 10 + n)
            if n == 1:
                os.chmod(path, 0o444)
            files.append(path)
    for rel, mode in sorted(layout.items(), key=lambda item: -item[0].count("/")):
        os.chmod(os.path.join(root, rel), mode)
    return layout, files


class TreeCopy(unittest.TestCase):
    """In a tree, only the file in transfer goes; the finished ones stay
    complete and every directory created has its final mode."""

    def check_after_interruption(self, work, layout, files):
        out_tree = os.path.join(work, "out", "t")
        for rel, mode in layout.items():
            made = os.path.join(out_tree, rel)
            if os.path.isdir(made):
                self.assertEqual(oct(stat.S_IMODE(os.stat(made).st_mode)), oct(mode), made)
        left = 0
        for source in files:
            target = os.path.join(out_tree, os.path.relpath(source, os.path.join(work, "t")))
            if os.path.exists(target):
                left += 1
                self.assertTrue(same_content(source, target), f"partial target {target}")
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), stat.S_IMODE(os.stat(source).st_mode))
        return left

    def test_signals_at_random_points(self):
        harness.require("linux")
        rng = seeded_random(self)
        work = harness.work_dir(self, "/var/tmp")
        os.mkdir(os.path.join(work, "t"))
        layout, files = make_tree(os.path.join(work, "t"))
        cmd = harness.command("linux", ["t", "out/"])
        os.mkdir(os.path.join(work, "out"))
        duration = timed_copy(self, cmd, work)
        harness.remove_tree(os.path.join(work, "out"))
        interrupted = 0
        started = time.monotonic()
        for round_number in range(ROUNDS):
            if time.monotonic() - started > LOOP_SECONDS:
                break
            out_dir = os.path.join(work, "out")
            os.mkdir(out_dir)
            sig = rng.choice(SIGNALS)
            # A copy can take less than the timed one took on a loaded
            # machine: the points lie in its first part, the first of them
            # near its start, so that some round is always interrupted.
            delay = rng.uniform(0.0, 0.6 * duration) if round_number > 0 else 0.05 * duration
            with self.subTest(round=round_number, signal=sig.name, delay=round(delay, 3)):
                status, err = interrupted_run(cmd, work, delay, sig)
                left = self.check_after_interruption(work, layout, files)
                if status != 0:
                    interrupted += 1
                    self.assertEqual(status, -sig)
                    assert_interruption_reported(self, err)
                    # Run again, it completes when nothing was finished;
                    # otherwise it stops at the first finished file, which
                    # it never overwrites.
                    rc, out, err = harness.run("linux", ["t", "out/"], cwd=work)
                    if left == 0:
                        self.assertEqual((rc, err), (0, b""))
                        self.assertEqual(self.check_after_interruption(work, layout, files), len(files))
                    else:
                        self.assertEqual(rc, harness.STATUS_TARGET_CREATE, err)
                        self.assertEqual(err, harness.report("linux", "CreateFile", "File exists"))
            harness.remove_tree(out_dir)
        self.assertGreater(interrupted, 0, "no round was interrupted")


class WindowsProgram(unittest.TestCase):
    """kestrow.exe under Wine: Wine turns SIGINT into Ctrl+C for the
    process; under a terminal, a Ctrl+C sent with GenerateConsoleCtrlEvent
    does the same.  (Wine refuses a Ctrl+Break sent to a process group,
    ERROR_INVALID_HANDLE, and turns neither SIGTERM nor SIGHUP into a
    console event: those end the Wine process as TerminateProcess would.)"""

    def setUp(self):
        harness.require("windows")
        self.work = harness.work_dir(self, "/var/tmp")
        os.mkdir(os.path.join(self.work, "out"))
        self.source = make_file(os.path.join(self.work, "big"), GIB, seed=11)
        self.target = os.path.join(self.work, "out", "big")

    def test_sigint_deletes_the_partial_target(self):
        env = dict(harness.wine_env())
        cmd = harness.command("windows", ["big", native("windows", "out/")])
        status, err = interrupted_run(cmd, self.work, None, signal.SIGINT, env)
        if status == 0:
            self.skipTest("the copy ended before the signal")
        # The exit status's low byte: 0xC000013A under Linux.
        self.assertEqual(status, STATUS_CONTROL_C_EXIT & 0xFF)
        self.assertEqual(err, INTERRUPTED + b"\r\n")
        self.assertFalse(os.path.exists(self.target))

    def test_ctrl_c_through_the_console(self):
        if shutil.which("script") is None:
            self.skipTest("script(1) is not installed: no terminal for Wine's console")
        helper = windows_helper("ctrlbreak")
        env = dict(harness.wine_env())
        exe = native("windows", os.environ["KESTROW_EXE"])
        log = os.path.join(self.work, "helper.log")
        # Sent once the temporary exists: the copy is under way (the final
        # name appears only once the copy is complete).
        inner = f"wine {helper} '@out\\.big.kestrow-partial.*' c '{exe}' big 'out\\' > {log} 2>&1"
        subprocess.run(["script", "-qec", inner, "/dev/null"], cwd=self.work, env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        with open(log, "rb") as f:
            text = f.read()
        if b"exit 0x0\r\n" in text:
            self.skipTest("the copy ended before the event")
        self.assertIn(b"sent 1 0", text)
        self.assertIn(INTERRUPTED, text)
        self.assertIn(b"exit 0x%X" % STATUS_CONTROL_C_EXIT, text)
        self.assertEqual(os.listdir(os.path.join(self.work, "out")), [])


def windows_helper(name):
    """Path of NAME.exe built from tests/e2e/NAME.c (like holdopen.exe),
    kept in the harness's cache and rebuilt when the source is newer."""
    src = os.path.join(harness.HERE, name + ".c")
    exe = os.path.join(harness._cache_dir(), name + ".exe")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        tmp = exe + f".{os.getpid()}.tmp"
        subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O1", "-static", "-o", tmp, src], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        os.replace(tmp, exe)
    return exe


if __name__ == "__main__":
    unittest.main()
