"""The progress status on a real terminal: the Linux program runs inside
tmux, copying a file from a loop-mounted ext4 whose reads are throttled
(a block I/O cgroup), so that the copy takes a few seconds and the screen
can be read while it runs and after it ends.

Needs root (mount, cgroups), tmux and a block I/O controller (cgroup v1
blkio or v2 io); skips without them.  WindowsConsole runs kestrow.exe under
Wine in tmux, where Wine's console draws on the terminal; it needs tmux and
the Windows build only.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from harness import make_file  # noqa: E402

MIB = 1 << 20
SOURCE_SIZE = 130 * MIB + 5
TRACE = ".+.+.+%+."
READ_BYTES_PER_SECOND = 40 * 1000 * 1000
STATUS = re.compile(r"\d+%  \S+ \S+ / 130 MiB")


def quiet(cmd):
    done = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, check=False)
    return done.returncode, done.stdout.decode(errors="replace")


def throttle_group(device):
    """A cgroup that throttles reads of `device` ("MAJ:MIN"); the file a
    process writes its pid to in order to join, or None."""
    name = f"kestrow-terminal-{os.getpid()}"
    v1 = "/sys/fs/cgroup/blkio"
    if os.path.isdir(v1):
        group = os.path.join(v1, name)
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "blkio.throttle.read_bps_device"), "w") as f:
            f.write(f"{device} {READ_BYTES_PER_SECOND}\n")
        return group
    v2 = "/sys/fs/cgroup"
    controllers = os.path.join(v2, "cgroup.controllers")
    if os.path.exists(controllers) and "io" in open(controllers).read().split():
        with open(os.path.join(v2, "cgroup.subtree_control"), "w") as f:
            f.write("+io")
        group = os.path.join(v2, name)
        os.makedirs(group, exist_ok=True)
        with open(os.path.join(group, "io.max"), "w") as f:
            f.write(f"{device} rbps={READ_BYTES_PER_SECOND}\n")
        return group
    return None


class Terminal(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("needs root (a loop mount and a cgroup)")
        if shutil.which("tmux") is None:
            raise unittest.SkipTest("needs tmux")
        cls.kestrow = os.path.abspath(os.environ["KESTROW_LINUX"])
        cls.work = tempfile.mkdtemp(prefix="kestrow-terminal-", dir="/var/tmp")
        os.chmod(cls.work, 0o755)
        image = os.path.join(cls.work, "disk.img")
        with open(image, "wb") as f:
            f.truncate(400 * MIB)
        quiet(["mkfs.ext4", "-q", "-F", image])
        rc, loop = quiet(["losetup", "--find", "--show", image])
        if rc != 0:
            raise unittest.SkipTest(f"no loop device: {loop.strip()}")
        cls.loop = loop.strip()
        cls.mountpoint = os.path.join(cls.work, "mnt")
        os.mkdir(cls.mountpoint)
        rc, text = quiet(["mount", cls.loop, cls.mountpoint])
        if rc != 0:
            quiet(["losetup", "-d", cls.loop])
            raise unittest.SkipTest(f"cannot mount: {text.strip()}")
        make_file(os.path.join(cls.mountpoint, "src.bin"), SOURCE_SIZE, seed=9)
        device = os.stat(cls.loop).st_rdev
        cls.group = throttle_group(f"{os.major(device)}:{os.minor(device)}")
        if cls.group is None:
            cls.tearDownClass()
            raise unittest.SkipTest("no block I/O cgroup controller")
        cls.socket = f"kestrow-terminal-{os.getpid()}"
        # A session that lives as long as the class keeps the server up:
        # when a test kills the last session the server exits, and the next
        # test's new session could meet it on its way out.
        rc, text = quiet(["tmux", "-L", cls.socket, "new-session", "-d", "-s", "keep", "sleep", "3600"])
        if rc != 0:
            cls.tearDownClass()
            raise unittest.SkipTest(f"tmux cannot start: {text.strip()}")

    @classmethod
    def tearDownClass(cls):
        quiet(["tmux", "-L", cls.socket, "kill-server"]) if hasattr(cls, "socket") else None
        quiet(["umount", cls.mountpoint])
        quiet(["losetup", "-d", cls.loop])
        if getattr(cls, "group", None):
            os.rmdir(cls.group)
        shutil.rmtree(cls.work, ignore_errors=True)

    def screen_of(self, session, joined=False):
        """The screen's text; `joined` joins the rows a long line wrapped
        over, as a terminal keeps them for copying and resizing."""
        flags = ["-J"] if joined else []
        rc, text = quiet(["tmux", "-L", self.socket, "capture-pane", "-p", *flags, "-t", session])
        return text

    def run_in_tmux(self, setting, redirect="", columns=100, throttled=True, program=None,
                    arguments="src.bin out/", status=0, while_running=None):
        """Runs the copy in a fresh tmux window; returns (screens while it
        ran, the screen after).  `program` is the command that runs kestrow
        (the Linux program by default); `while_running`, when given, is
        called with each screen and the file holding the copy's pid, until
        the copy ends."""
        out = os.path.join(self.mountpoint, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        join = f"echo $$ > {self.group}/cgroup.procs; " if throttled else ""
        env = "env -u KESTROW_PROGRESS" if setting is None else f"env KESTROW_PROGRESS={setting}"
        pid_file = os.path.join(self.work, f"pid-{time.monotonic_ns()}")
        # In the background, so that the test can signal it by its pid; its
        # output still goes to the terminal.
        script = (f"{join}cd {self.mountpoint} && {{ {env} {program or self.kestrow} {arguments} {redirect} & "
                  f"echo $! > {pid_file}; wait $!; }}; echo kestrow-rc=$?; sleep 600")
        session = f"s{time.monotonic_ns()}"
        rc, text = quiet(["tmux", "-L", self.socket, "new-session", "-d", "-s", session,
                          "-x", str(columns), "-y", "30", "sh", "-c", script])
        self.assertEqual(rc, 0, text)
        screens = []
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            screen = self.screen_of(session, joined=True)
            if "kestrow-rc=" in screen:
                break
            screens.append(screen)
            if while_running is not None and os.path.exists(pid_file):
                while_running(screen, pid_file)
            time.sleep(0.15)
        time.sleep(0.3)
        after = (self.screen_of(session), self.screen_of(session, joined=True))
        quiet(["tmux", "-L", self.socket, "kill-session", "-t", session])
        self.assertIn(f"kestrow-rc={status}", after[1])
        return screens, after

    def status_texts(self, screens):
        return {line.strip() for screen in screens for line in screen.splitlines()
                if STATUS.search(line)}

    def trace_of(self, joined_screen):
        """The trace line of a screen captured with its wrapped rows joined;
        empty before the size line is out."""
        rows = joined_screen.splitlines()
        for i, row in enumerate(rows[:-1]):
            if row.startswith("File size = "):
                return rows[i + 1].rstrip()
        return ""

    def test_both_streams_on_the_terminal(self):
        screens, after = self.run_in_tmux(None)
        _, plain_after = self.run_in_tmux("never", throttled=False)
        texts = self.status_texts(screens)
        # The status appears, and moves.
        self.assertGreaterEqual(len(texts), 3, screens)
        for screen in screens:
            self.assertTrue(TRACE.startswith(self.trace_of(screen)), screen)
        # Afterwards the screen is the normal output, exactly.
        self.assertEqual(after, plain_after)
        self.assertEqual(self.trace_of(after[1]), TRACE)
        moving = [s for s in screens if STATUS.search(s) and self.trace_of(s)] or screens
        sys.stderr.write("\n  screen while copying:\n" + moving[len(moving) // 2].rstrip("\n")
                         + "\n  screen after:\n" + after[0].rstrip("\n") + "\n")

    def test_a_trace_that_wraps_in_a_narrow_terminal(self):
        screens, after = self.run_in_tmux(None, columns=4)
        _, plain_after = self.run_in_tmux("never", columns=4, throttled=False)
        for screen in screens:
            self.assertTrue(TRACE.startswith(self.trace_of(screen)), screen)
        self.assertEqual(after, plain_after)
        self.assertEqual(self.trace_of(after[1]), TRACE)

    def test_standard_output_redirected(self):
        listing = os.path.join(self.work, "stdout.txt")
        screens, after = self.run_in_tmux(None, redirect=f"> {listing}")
        self.assertGreaterEqual(len(self.status_texts(screens)), 3, screens)
        with open(listing, "rb") as f:
            self.assertEqual(f.read(), b"'src.bin' -> 'out/src.bin'\n"
                             b"File size = 0x8200005, block size = 0x3C00000\n" + TRACE.encode() + b"\n")
        _, plain_after = self.run_in_tmux("never", redirect=f"> {listing}", throttled=False)
        self.assertEqual(after, plain_after)

    def test_standard_error_redirected(self):
        errors = os.path.join(self.work, "stderr.txt")
        screens, after = self.run_in_tmux(None, redirect=f"2> {errors}")
        self.assertEqual(self.status_texts(screens), set())
        self.assertEqual(os.path.getsize(errors), 0)
        _, plain_after = self.run_in_tmux("never", redirect=f"2> {errors}", throttled=False)
        self.assertEqual(after, plain_after)

    def test_an_interruption_ends_the_open_trace_line_first(self):
        # SIGTERM once the first block is written: the trace line stays as
        # it was, and the report starts a line of its own.
        signalled = []

        def interrupt_after_first_block(screen, pid_file):
            if not signalled and self.trace_of(screen).startswith(".+"):
                with open(pid_file) as f:
                    os.kill(int(f.read()), signal.SIGTERM)
                signalled.append(screen)

        _, after = self.run_in_tmux(None, status=128 + signal.SIGTERM, while_running=interrupt_after_first_block)
        self.assertTrue(signalled)
        rows = after[1].splitlines()
        trace_row = rows.index("File size = 0x8200005, block size = 0x3C00000") + 1
        self.assertRegex(rows[trace_row], r"^\.\+(\.\+)*\.?$")
        self.assertEqual(rows[trace_row + 1], "kestrow: interrupted")
        self.assertFalse(os.path.exists(os.path.join(self.mountpoint, "out", "src.bin")))
        sys.stderr.write("\n  screen after the interruption:\n" + after[0].rstrip("\n") + "\n")

    def test_names_with_control_characters_are_shown_escaped(self):
        # ESC and CR in a name: raw, they would turn the screen's text red
        # and send the cursor back to overwrite the line's start.
        shown = "a\\033[31mred\\rX.txt"
        argument = "\"$(printf 'a\\033[31mred\\rX.txt')\""
        with self.subTest(build="linux"):
            path = os.path.join(self.mountpoint, "a\x1b[31mred\rX.txt")
            make_file(path, 10, seed=3)
            try:
                _, after = self.run_in_tmux("never", throttled=False, arguments=f"{argument} out/")
            finally:
                os.unlink(path)
            self.assertIn(f"'{shown}' -> 'out/{shown}'", after[1].splitlines())
            sys.stderr.write("\n  screen of the Linux program:\n" + after[0].rstrip("\n") + "\n")
        if not os.environ.get("KESTROW_EXE"):
            return
        with self.subTest(build="windows"):
            # No Windows file name holds a control character: the name is
            # an argument naming nothing, and its mapping line, printed
            # before the source is opened, shows how the program prints it.
            _, after = self.run_in_tmux("never", throttled=False, program=self.wine_command(),
                                        arguments=f"{argument} out\\\\", status=harness.STATUS_SOURCE_OPEN)
            self.assertIn(f"'{shown}' -> 'out\\{shown}'", after[1].splitlines())
            sys.stderr.write("\n  screen of the Windows program under Wine:\n" + after[0].rstrip("\n") + "\n")

    def wine_command(self):
        """The command line that runs kestrow.exe under Wine from the shell
        in tmux, in the Wine environment of the tests."""
        harness.wine_env()
        names = ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES")
        settings = " ".join(f"{n}={shlex.quote(os.environ[n])}" for n in names if n in os.environ)
        return f"env -u DISPLAY {settings} wine {shlex.quote(os.path.abspath(os.environ['KESTROW_EXE']))}"


class WindowsConsole(unittest.TestCase):
    """What kestrow.exe writes to a console shows on the terminal as it is,
    names in any script included; redirected, the bytes are UTF-8."""

    NAME = "caf\u00e9-\u00c5ngstr\u00f6m-\u65e5\u672c.bin"

    @classmethod
    def setUpClass(cls):
        harness.require("windows")
        if shutil.which("tmux") is None:
            raise unittest.SkipTest("needs tmux")
        harness.wine_env()
        cls.exe = os.path.abspath(os.environ["KESTROW_EXE"])
        cls.work = tempfile.mkdtemp(prefix="kestrow-console-", dir="/var/tmp")
        os.chmod(cls.work, 0o755)
        make_file(os.path.join(cls.work, cls.NAME), 1000, seed=4)
        cls.socket = f"kestrow-console-{os.getpid()}"
        rc, text = quiet(["tmux", "-L", cls.socket, "new-session", "-d", "-s", "keep", "sleep", "3600"])
        if rc != 0:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise unittest.SkipTest(f"tmux cannot start: {text.strip()}")

    @classmethod
    def tearDownClass(cls):
        quiet(["tmux", "-L", cls.socket, "kill-server"])
        shutil.rmtree(cls.work, ignore_errors=True)

    def screen_after(self, arguments, columns=120, recording=None):
        """Runs kestrow.exe with `arguments` (shell words) in a fresh tmux
        window `columns` wide; the screen's lines once it has ended.  With
        `recording`, a file path, all that reached the terminal is kept
        there, from before the program starts."""
        out = os.path.join(self.work, "out")
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        go = os.path.join(self.work, f"go-{time.monotonic_ns()}")
        wait = f"while [ ! -e {go} ]; do sleep 0.05; done; " if recording else ""
        script = f"{wait}cd {self.work} && wine {self.exe} {arguments}; echo kestrow-rc=$?; sleep 600"
        session = f"w{time.monotonic_ns()}"
        rc, text = quiet(["tmux", "-L", self.socket, "new-session", "-d", "-s", session,
                          "-x", str(columns), "-y", "20", "sh", "-c", script])
        self.assertEqual(rc, 0, text)
        if recording:
            rc, text = quiet(["tmux", "-L", self.socket, "pipe-pane", "-o", "-t", session,
                              f"cat > {shlex.quote(recording)}"])
            self.assertEqual(rc, 0, text)
            open(go, "w").close()
        deadline = time.monotonic() + 60
        screen = ""
        while time.monotonic() < deadline and "kestrow-rc=" not in screen:
            time.sleep(0.2)
            rc, screen = quiet(["tmux", "-L", self.socket, "capture-pane", "-p", "-t", session])
        quiet(["tmux", "-L", self.socket, "kill-session", "-t", session])
        return [line.rstrip() for line in screen.splitlines() if line.strip()]

    def test_names_show_as_they_are(self):
        # The mapping line (standard output), and a notice that names the
        # source (standard error); then the same run with both redirected.
        mapping = f"'{self.NAME}' -> 'out\\{self.NAME}'"
        missing = "nowhere-\u00e9.bin"
        lines = self.screen_after(f"'{self.NAME}' 'out\\'")
        self.assertEqual(lines[0], mapping, lines)
        self.assertEqual(lines[-1], "kestrow-rc=0", lines)
        lines = self.screen_after(f"'{missing}' 'out\\'")
        self.assertEqual(lines[0], f"'{missing}' -> 'out\\{missing}'", lines)
        self.assertEqual(lines[-1], "kestrow-rc=2", lines)

        log = os.path.join(self.work, "log.txt")
        lines = self.screen_after(f"'{self.NAME}' 'out\\' > {log} 2>&1")
        self.assertEqual(lines, ["kestrow-rc=0"])
        with open(log, "rb") as f:
            self.assertTrue(f.read().startswith(mapping.encode() + b"\r\n"))

    def test_status_erased_with_standard_output_redirected(self):
        # A name long enough that the status is as wide as it may be, one
        # column short of the window: the console must not wrap it, nor
        # what erases it, onto a line of its own.
        tree = os.path.join(self.work, "tree")
        os.makedirs(tree, exist_ok=True)
        name = os.path.join(tree, "n" * 150 + ".bin")
        if not os.path.exists(name):
            make_file(name, 1000, seed=5)
        log = os.path.join(self.work, "log.txt")
        recording = os.path.join(self.work, "terminal.bin")
        for columns in (100, 61, 29):
            with self.subTest(columns=columns):
                lines = self.screen_after(f"tree 'out\\' > {log}", columns=columns, recording=recording)
                with open(recording, "rb") as f:
                    self.assertIn(b"  0%  0 B / 1000 B", f.read())
                self.assertEqual(lines, ["kestrow-rc=0"])
                with open(log, "rb") as f:
                    self.assertTrue(f.read().startswith(b"'tree' -> 'out\\tree'\r\n"))


if __name__ == "__main__":
    unittest.main()
