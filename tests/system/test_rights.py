"""No one gains rights through a copy (the Linux program, run as root into
directories that other users can write to, and as the unprivileged user).

  * SetIdBits: owners and groups carried by root; set-id bits kept by any
    other user only where the copy's owner or group is still the source's;
    a copied set-user-ID program run by someone else does not run as root.
  * PlantedLinks: between the creation of a target and each later step that
    reaches it by name, the unprivileged user puts a link to a root-only file
    or another file of theirs under its name (strace's delay_enter holds the
    step back long enough to do it every time).  The victim stays exactly as
    it was; the run reports and fails, or goes on with its own file.
  * ExtendedAttributes: POSIX ACLs (access and default) and user.*, trusted.*
    extended attributes carry exactly; a file system without extended
    attributes takes none without failing; one that refuses to store them
    fails the attribute step (status 6).

Needs root, setpriv and strace; acl and attr for the last class.
Run directly:  KESTROW_LINUX=build/linux/kestrow python3 -m unittest -v test_rights
"""

import os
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

import harness  # noqa: E402
from harness import NOBODY  # noqa: E402

OTHER = 1234  # an owner that is neither root nor the unprivileged user
RUNNERS = {"root": 0, "unprivileged": NOBODY}
SANITIZED = bool(os.environ.get("KESTROW_SANITIZE"))


def root_or_skip():
    harness.require("linux")
    if not harness.can_switch_user():
        raise unittest.SkipTest("needs root and setpriv")


def tool_or_skip(*names):
    for name in names:
        if shutil.which(name) is None:
            raise unittest.SkipTest(f"{name} is not installed")


def scratch(case, base="/tmp"):
    """A fresh directory that every user may enter, removed after the test."""
    d = tempfile.mkdtemp(prefix="kestrow-rights-", dir=base)
    os.chmod(d, 0o755)
    case.addCleanup(shutil.rmtree, d, True)
    return d


def reachable_program(case):
    """The Linux program copied where the unprivileged user can run it: the
    checkout may lie in a directory only root can enter."""
    d = scratch(case)
    program = os.path.join(d, "kestrow")
    shutil.copy2(harness.command("linux", [])[0], program)
    os.chmod(program, 0o755)
    return program


def as_user(uid, cmd):
    if uid == 0:
        return list(cmd)
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"] + list(cmd)


def run(cmd, cwd, timeout=120):
    p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout, p.stderr


def state_of(path):
    """What a victim must keep: content, mode, owner, group and times."""
    st = os.lstat(path)
    content = None
    if stat.S_ISREG(st.st_mode):
        # Reading it must not change its last-access time.
        fd = os.open(path, os.O_RDONLY | os.O_NOATIME)
        with open(fd, "rb") as f:
            content = f.read()
    return (content, stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid, st.st_mtime_ns, st.st_atime_ns,
            st.st_ctime_ns)


# --------------------------------------------------------------------------
# Set-id bits and owners
# --------------------------------------------------------------------------

MODES = (0o4755, 0o2755, 0o6755, 0o1777)


def expected_mode(mode, runner_uid, owner):
    """Root carries owner and group, so every bit stays; anyone else owns
    the copy under their own group (the destination is not set-group-ID)."""
    if runner_uid == 0:
        return mode
    if owner != runner_uid:
        mode &= ~stat.S_ISUID
    if owner != runner_uid:
        mode &= ~stat.S_ISGID
    return mode


class SetIdBits(unittest.TestCase):

    def test_owner_group_and_mode_table(self):
        root_or_skip()
        program = reachable_program(self)
        for runner, uid in RUNNERS.items():
            work = scratch(self)
            os.mkdir(os.path.join(work, "out"))
            os.chown(os.path.join(work, "out"), uid, uid)
            cases = []
            for kind in ("file", "dir"):
                for mode in MODES:
                    for owner in (OTHER, uid):
                        name = f"{kind}-{mode:o}-{'other' if owner == OTHER else 'same'}"
                        path = os.path.join(work, name)
                        if kind == "file":
                            with open(path, "wb") as f:
                                f.write(b"#!/bin/sh\nexit 0\n")
                        else:
                            os.mkdir(path)
                        os.chown(path, owner, owner)
                        os.chmod(path, mode)
                        cases.append((name, kind, mode, owner))
            rc, out, err = run(as_user(uid, [program] + [c[0] for c in cases] + ["out/"]), work)
            self.assertEqual((rc, err), (0, b""), out)
            for name, kind, mode, owner in cases:
                with self.subTest(runner=runner, item=name):
                    st = os.lstat(os.path.join(work, "out", name))
                    want_owner = owner if uid == 0 else uid
                    self.assertEqual((st.st_uid, st.st_gid), (want_owner, want_owner))
                    self.assertEqual(oct(stat.S_IMODE(st.st_mode)), oct(expected_mode(mode, uid, owner)))

    def test_copied_set_uid_program_does_not_run_as_root(self):
        """A set-user-ID `id` of uid 1234 copied by root stays 1234's; one of
        root's copied by the unprivileged user loses the bit.  Run by a third
        user, neither copy gives root."""
        root_or_skip()
        program = reachable_program(self)
        work = scratch(self)
        shutil.copy(shutil.which("id"), os.path.join(work, "others-id"))
        shutil.copy(shutil.which("id"), os.path.join(work, "roots-id"))
        os.chown(os.path.join(work, "others-id"), OTHER, OTHER)
        for name in ("others-id", "roots-id"):
            os.chmod(os.path.join(work, name), 0o4755)
        for runner, uid, name in (("root", 0, "others-id"), ("unprivileged", NOBODY, "roots-id")):
            with self.subTest(copied_by=runner, program=name):
                out_dir = os.path.join(work, "out-" + runner)
                os.mkdir(out_dir)
                os.chown(out_dir, uid, uid)
                rc, out, err = run(as_user(uid, [program, name, os.path.basename(out_dir) + "/"]), work)
                self.assertEqual(rc, 0, err)
                copy = os.path.join(out_dir, name)
                rc, out, err = run(as_user(4321, [copy, "-u"]), work)
                self.assertEqual(rc, 0, err)
                want = OTHER if runner == "root" else 4321
                self.assertEqual(int(out), want)


# --------------------------------------------------------------------------
# Links and files planted under a target's name during the run
# --------------------------------------------------------------------------

DELAY_US = 1_500_000
ALIGNED = 0x10000
# The unprivileged user's part: waits for the moments the steps give away
# (a size, a last-write time, lines of the trace), and acts in the window
# that the delayed call holds open.
ATTACK = r"""
import os, sys, time
target, victim, *actions = sys.argv[1:]
deadline = time.monotonic() + 60
def wait_for(test):
    while True:
        try:
            if test():
                return
        except OSError:
            pass
        if time.monotonic() > deadline:
            sys.exit("the moment never came")
        time.sleep(0.0005)
def lines(path):
    with open(path, "rb") as f:
        return f.read().count(b"\n")
for action in actions:
    what, _, arg = action.partition(":")
    if what == "size":
        wait_for(lambda: os.stat(target).st_size == int(arg))
    elif what == "mtime":
        wait_for(lambda: os.lstat(target).st_mtime_ns == int(arg))
    elif what == "lines":
        path, count = arg.rsplit(":", 1)
        wait_for(lambda: lines(path) >= int(count))
    elif what == "exists":
        wait_for(lambda: os.path.lexists(target))
    elif what == "sleep":
        time.sleep(float(arg))
    elif what == "inside":
        # A link planted inside the target directory, where it can be.
        try:
            os.symlink(victim, os.path.join(target, arg))
            outcome = b"planted"
        except PermissionError:
            outcome = b"refused"
        with open(target + ".planted", "wb") as f:
            f.write(outcome)
    else:
        os.rename(target, target + ".moved")
        if what == "link":
            os.symlink(victim, target)
        elif what == "dir":
            os.mkdir(target)
        elif what == "fifo":
            os.mkfifo(target)
        else:
            open(target, "wb").close()
        open(target + ".planted", "wb").close()
"""


def occurrence(trace, syscall, accepts, nth=1):
    """The position, among the traced calls of `syscall`, of the nth one that
    `accepts` (its text): what strace's when= counts."""
    n = 0
    with open(trace, errors="replace") as f:
        for line in f:
            if not line.startswith(syscall + "("):
                continue
            n += 1
            if accepts(line):
                nth -= 1
                if nth == 0:
                    return n
    return None


def temporary_of(name):
    """The pattern of the hidden name a file is written under until it is
    complete."""
    return re.escape(f".{name}.kestrow-partial.") + "[0-9a-f]{16}"


def is_target_open(name, flag, temporary=False):
    shown = temporary_of(name) if temporary else re.escape(name)
    pattern = re.compile(f'openat\\(AT_FDCWD, "out/{shown}"')
    return lambda a: pattern.match(a) is not None and flag in a and "O_CREAT" not in a


def temporary_in(trace, name):
    """The temporary name the traced run wrote `name` under."""
    with open(trace, errors="replace") as f:
        found = re.search(f'"out/({temporary_of(name)})"', f.read())
    return found and found.group(1)


class PlantedLinks(unittest.TestCase):
    """One case per step that reaches a target by name after its creation.
    Each is traced once to find the step's call, then run again with that
    call delayed while the unprivileged user, watching the target, replaces
    it with a link to a root-only victim or with something of their own."""

    def setUp(self):
        root_or_skip()
        tool_or_skip("strace")
        if SANITIZED:
            self.skipTest("the sanitizer runtime's own calls shift the traced positions")
        self.program = reachable_program(self)

    def fixture(self, directory=False):
        """A source of an aligned part and a tail (or a read-only directory
        holding one), and the unprivileged user's destination."""
        work = scratch(self)
        victims = os.path.join(work, "root-only")
        os.mkdir(victims, 0o700)
        victim = os.path.join(victims, "victim")
        if directory:
            os.mkdir(victim, 0o700)
        else:
            with open(victim, "wb") as f:
                f.write(b"root's secret\n")
            os.chmod(victim, 0o600)
        os.utime(victim, ns=(1_100_000_000_000_000_000, 1_200_000_000_000_000_000))
        with open(os.path.join(work, "source.bin"), "wb") as f:
            f.write(os.urandom(ALIGNED + 100))
        os.chown(os.path.join(work, "source.bin"), NOBODY, NOBODY)
        os.utime(os.path.join(work, "source.bin"), ns=(1_500_000_000_000_000_000, 1_600_000_000_000_000_000))
        if not directory:
            return work, "source.bin", victim
        tree = os.path.join(work, "tree")
        os.mkdir(tree)
        os.rename(os.path.join(work, "source.bin"), os.path.join(tree, "inner"))
        os.chmod(tree, 0o555)
        return work, "tree", victim

    def fresh_destination(self, work):
        out = os.path.join(work, "out")
        if os.path.ismount(out):
            for name in os.listdir(out):
                os.unlink(os.path.join(out, name))
        else:
            shutil.rmtree(out, True)
            os.mkdir(out)
        os.chown(out, NOBODY, NOBODY)

    def full_after_the_aligned_part(self, work):
        """The destination as a tmpfs that holds the aligned part and not a
        page more: the tail's write fails, in every run alike."""
        out = os.path.join(work, "out")
        os.mkdir(out)
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={ALIGNED},mode=0755", "tmpfs", out],
                           capture_output=True)
        if p.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs: {p.stderr!r}")
        self.addCleanup(subprocess.run, ["umount", "-l", out])

    def delayed_run(self, work, source, victim, delays, actions, prepare=lambda: None, before=(), interrupt=False,
                    temporary=False):
        """`delays`: (syscall, accepts, nth) of each call to hold back;
        `prepare` puts what the destination holds before each run, and
        `before` are sources copied ahead of `source`; with `interrupt`,
        the copy gets SIGINT once the attack is done, inside the delay.
        With `temporary`, what is attacked is the hidden name the file is
        written under until it is complete (the same in both runs: it
        follows from the unchanged source)."""
        trace = os.path.join(work, "trace")
        syscalls = sorted({d[0] for d in delays})
        base = ["strace", "-qq", "-o", trace, "-e", "trace=" + ",".join(syscalls)]
        self.fresh_destination(work)
        prepare()
        command = [self.program, *before, source, "out/"]
        run(base + command, work)
        inject = []
        for syscall, accepts, nth in delays:
            when = occurrence(trace, syscall, accepts, nth)
            self.assertIsNotNone(when, f"no such {syscall} in the trace")
            inject += ["-e", f"inject={syscall}:delay_enter={DELAY_US}:when={when}"]
        self.fresh_destination(work)
        prepare()
        target = os.path.join(work, "out", temporary_in(trace, source) if temporary else source)
        stdout_path = os.path.join(work, "stdout")
        open(stdout_path, "wb").close()
        actions = [a.replace("STDOUT", stdout_path) for a in actions]
        attacker = subprocess.Popen(as_user(NOBODY, [sys.executable, "-c", ATTACK, target, victim] + actions),
                                    stdin=subprocess.DEVNULL)
        self.addCleanup(attacker.kill)
        with open(stdout_path, "wb") as stdout:
            p = subprocess.Popen(base + inject + command, cwd=work, stdin=subprocess.DEVNULL,
                                 stdout=stdout, stderr=subprocess.PIPE)
            self.addCleanup(p.kill)
            if interrupt:
                self.assertEqual(attacker.wait(timeout=60), 0)
                with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                    os.kill(int(f.read().split()[0]), signal.SIGINT)
            _, err = p.communicate(timeout=120)
        self.assertEqual(attacker.wait(timeout=60), 0)
        self.assertTrue(os.path.exists(target + ".planted"), "the attack came too late")
        return p.returncode, err, target

    def check_left_alone(self, victim, before, target, how):
        self.assertEqual(state_of(victim), before)
        if how == "link":
            self.assertEqual(os.readlink(target), victim)
        elif how == "file":
            st = os.lstat(target)
            self.assertTrue(stat.S_ISREG(st.st_mode))
            self.assertEqual((st.st_size, st.st_uid), (0, NOBODY))
        elif how == "fifo":
            self.assertTrue(stat.S_ISFIFO(os.lstat(target).st_mode))

    def test_file_steps(self):
        reopen = ("openat", is_target_open("source.bin", "O_WRONLY", temporary=True), 1)
        attributes = ("openat", is_target_open("source.bin", "O_PATH", temporary=True), 1)
        deletion = ("newfstatat", lambda a: re.search(temporary_of("source.bin"), a) and "AT_SYMLINK_NOFOLLOW" in a, 2)
        publish = ("renameat2", lambda a: '"out/source.bin"' in a, 1)
        steps = [
            # The reopen for the tail, once the aligned part is written.
            ("reopen", [reopen], [f"size:{ALIGNED}"], 12, b"kestrow (in CreateFile): "),
            # The final mode, once the times are set.
            ("attributes", [attributes], ["mtime:1600000000000000000"], 6, b"kestrow: "),
            # The deletion of a partial target that found no space (for its
            # reservation, or its tail):
            # the name is taken once the trace line has ended.
            ("deletion", [deletion], ["lines:STDOUT:3"], 12,
             b"kestrow (in "),
            # The move to the final name, once the file is complete: what
            # is put in the temporary's place is never taken for the copy.
            ("publish", [publish], ["mtime:1600000000000000000", "sleep:0.3"], 3,
             b"kestrow (in MoveFileEx): The file is no longer the one that was opened\n"),
        ]
        for name, delays, waits, status, report in steps:
            # A FIFO under the name would hold an open for writing for ever.
            for how in ("link", "file") + (("fifo",) if name == "reopen" else ()):
                with self.subTest(step=name, replaced_by=how):
                    work, source, victim = self.fixture()
                    if name == "deletion":
                        self.full_after_the_aligned_part(work)
                    before = state_of(victim)
                    rc, err, target = self.delayed_run(work, source, victim, delays, waits + [how], temporary=True)
                    self.assertEqual(rc, status, err)
                    self.assertTrue(err.startswith(report), err)
                    if name == "publish":
                        # The move may have come after the swap: what was
                        # put there then has the final name, and no more.
                        final = os.path.join(work, "out", source)
                        target = target if os.path.lexists(target) else final
                    self.check_left_alone(victim, before, target, how)

    def test_directory_mode_and_times(self):
        """The second open of the new directory as one is its time step's;
        the first comes with its creation (the opens for its entries'
        creation are path descriptors, O_PATH without O_DIRECTORY)."""
        opens_as_directory = is_target_open("tree", "O_NOFOLLOW")
        step = ("openat", lambda a: opens_as_directory(a) and "O_DIRECTORY" in a, 2)
        for how in ("link", "dir"):
            with self.subTest(replaced_by=how):
                work, source, victim = self.fixture(directory=True)
                before = state_of(victim)
                # The trace of the entry ends before its own attribute step:
                # the directory is taken a moment later, well inside the
                # delay of its time step.
                rc, err, target = self.delayed_run(work, source, victim, [step],
                                                   ["lines:STDOUT:4", "sleep:0.3", how])
                # The time step changes no status, but says why it did nothing.
                # On Linux the entry's own mode waits for its batch, which a
                # loaded machine can reach only after the swap: that step then
                # fails too (status 6, reported), on the name that is gone,
                # or the entry's move to its final name finds its directory
                # gone (status 3, reported).
                self.assertIn(rc, (0, 3, 6), err)
                self.assertIn(b"kestrow (in CreateFile (dstdir)): ", err)
                self.check_left_alone(victim, before, target, how)
                if how == "dir":
                    self.assertEqual(stat.S_IMODE(os.lstat(target).st_mode), 0o755)

    def test_entries_of_a_target_directory(self):
        """The copy is held just before it copies an entry of a target
        directory, one it created or one already there that it reuses; the
        unprivileged user, who may write to the destination, puts a link to
        a directory of root's under the target directory's name, or a
        directory of their own.  Neither receives anything, and the run
        stops at the entry's creation."""
        entries = [("file", "inner", 3, b"kestrow (in CreateFile): "),
                   ("directory", "sub", 11, b"kestrow (in CreateDirectoryEx): ")]
        for kind, entry, status, report in entries:
            for reused in (False, True):
                for how in ("link", "dir"):
                    with self.subTest(entry=kind, reused=reused, replaced_by=how):
                        work, source, victim = self.fixture(directory=True)
                        if kind == "directory":
                            os.mkdir(os.path.join(work, "tree", entry))
                            os.unlink(os.path.join(work, "tree", "inner"))
                        target_dir = os.path.join(work, "out", "tree")
                        before = state_of(victim)
                        # The entry's first call is its source's open (a
                        # directory's as the template of the new one).  A
                        # file copied first shows on standard output when
                        # the run is about to reach it.
                        with open(os.path.join(work, "first.txt"), "wb") as f:
                            f.write(b"first\n")
                        delay = ("openat", lambda a: a.startswith(f'openat(AT_FDCWD, "tree/{entry}"'), 1)
                        prepare = (lambda: os.mkdir(target_dir, 0o755)) if reused else (lambda: None)
                        rc, err, target = self.delayed_run(work, source, victim, [delay],
                                                           ["lines:STDOUT:2", "sleep:0.3", how], prepare,
                                                           before=["first.txt"])
                        self.assertEqual(rc, status, err)
                        self.assertTrue(err.startswith(report), err)
                        # (Listed after its state is taken: listing reads it.)
                        self.check_left_alone(victim, before, target, how)
                        self.assertEqual(os.listdir(victim), [])
                        if how == "dir":
                            self.assertEqual(os.listdir(target), [])

    def tree_of_nobody(self, work, entry):
        """A tree of the unprivileged user's, holding `entry` ("sub", a
        directory with a file, or "inner", a file with a tail)."""
        tree = os.path.join(work, "tree")
        os.mkdir(tree, 0o755)
        if entry == "sub":
            os.mkdir(os.path.join(tree, "sub"), 0o755)
            path = os.path.join(tree, "sub", "payload")
        else:
            path = os.path.join(tree, "inner")
        with open(path, "wb") as f:
            f.write(os.urandom(ALIGNED + 100))
        for p in (tree, os.path.dirname(path), path):
            os.chown(p, NOBODY, NOBODY)
        return "tree"

    def test_link_planted_in_a_new_directory_as_root(self):
        """Root copies the unprivileged user's tree into that user's
        destination.  While root holds the new target directory, its
        owner-to-be cannot put a link in it, so a root-only directory
        receives nothing; the copy gets its owner and mode at its end."""
        work, _, _ = self.fixture()
        victim = os.path.join(work, "root-only", "victim-dir")
        os.mkdir(victim, 0o700)
        source = self.tree_of_nobody(work, "sub")
        delay = ("openat", lambda a: a.startswith('openat(AT_FDCWD, "tree/sub"'), 1)
        rc, err, target = self.delayed_run(work, source, victim, [delay], ["exists", "sleep:0.3", "inside:sub"])
        self.assertEqual(os.listdir(victim), [])
        self.assertEqual((rc, err), (0, b""))
        with open(target + ".planted", "rb") as f:
            self.assertEqual(f.read(), b"refused")
        for name in ("", "sub", "sub/payload"):
            st = os.lstat(os.path.join(target, name))
            self.assertEqual((st.st_uid, st.st_gid), (NOBODY, NOBODY), name)
        self.assertEqual(stat.S_IMODE(os.lstat(target).st_mode), 0o755)
        self.assertTrue(stat.S_ISDIR(os.lstat(os.path.join(target, "sub")).st_mode))

    def test_link_in_the_way_of_a_directory(self):
        """A link under a target directory's name is in the way, as a file
        there is, never followed nor reused: inside a directory of the
        unprivileged user's that the run reuses, and in a destination only
        root may write to, where it was left beforehand."""
        for where in ("reused", "root-only"):
            with self.subTest(link=where):
                work = scratch(self)
                victim = os.path.join(work, "root-only")
                os.mkdir(victim, 0o700)
                source = self.tree_of_nobody(work, "sub")
                out = os.path.join(work, "out")
                os.mkdir(out, 0o755)
                if where == "reused":
                    os.mkdir(os.path.join(out, "tree"), 0o755)
                    os.chown(os.path.join(out, "tree"), NOBODY, NOBODY)
                    link = os.path.join(out, "tree", "sub")
                else:
                    link = os.path.join(out, "tree")
                os.symlink(victim, link)
                rc, stdout, err = run([self.program, source, "out/"], work)
                self.assertEqual(rc, 11, (stdout, err))
                self.assertEqual(err, harness.report("linux", "CreateDirectoryEx", "File exists"))
                self.assertEqual(os.listdir(victim), [])
                self.assertEqual(os.readlink(link), victim)

    def test_interrupted_directory_swapped_for_a_link(self):
        """Root is interrupted while it fills a directory that the
        unprivileged user has moved away and put a link to root's file in
        place of: the interrupted run's final mode goes to the directory it
        made, wherever it is now, never to the file."""
        work, _, victim = self.fixture()
        source = self.tree_of_nobody(work, "inner")
        before = state_of(victim)
        delay = ("openat", lambda a: a.startswith('openat(AT_FDCWD, "tree/inner"'), 1)
        rc, err, target = self.delayed_run(work, source, victim, [delay], ["exists", "sleep:0.3", "link"],
                                           interrupt=True)
        self.assertIn(b"kestrow: interrupted", err)
        self.assertEqual(state_of(victim), before)
        self.assertEqual(os.readlink(target), victim)
        moved = os.lstat(target + ".moved")
        self.assertEqual((stat.S_IMODE(moved.st_mode), moved.st_uid), (0o755, NOBODY))


# --------------------------------------------------------------------------
# ACLs and extended attributes
# --------------------------------------------------------------------------

def tool_output(cmd, cwd):
    p = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True, check=True)
    return p.stdout.decode()


def extended_attributes(cwd, names, pattern):
    """getfacl's entries and getfattr's dump of the names below cwd."""
    acls = tool_output(["getfacl", "-R", "-p", "--omit-header"] + names, cwd)
    xattrs = tool_output(["getfattr", "-R", "-h", "-d", "-e", "hex", "-m", pattern] + names, cwd)
    return acls, xattrs


def labelled_tree(work, owner):
    """A file and a directory with access ACLs, the directory with a default
    ACL (which the file inside it inherits), and user.* and trusted.*
    attributes, one of them binary."""
    file_path = os.path.join(work, "acl.txt")
    with open(file_path, "wb") as f:
        f.write(b"a file whose group bits are an ACL's mask\n")
    directory = os.path.join(work, "shared")
    os.mkdir(directory)
    commands = [
        ["setfacl", "-m", "u:4321:rw,g::r--,m::rw-", file_path],
        ["setfattr", "-n", "user.origin", "-v", "camera 7", file_path],
        ["setfattr", "-n", "user.blob", "-v", "0x00ff10", file_path],
        ["setfattr", "-n", "trusted.backup", "-v", "kept by root", file_path],
        ["setfacl", "-m", "u:4321:rwx,g::r-x", directory],
        ["setfacl", "-d", "-m", "u:4321:r-x,g::r-x,o::---", directory],
        ["setfattr", "-n", "user.project", "-v", "kestrow", directory],
    ]
    for cmd in commands:
        subprocess.run(cmd, check=True, capture_output=True)
    inner = os.path.join(directory, "inherited.txt")
    with open(inner, "wb") as f:
        f.write(b"inherits the default ACL\n")
    for path in (file_path, directory, inner):
        os.chown(path, owner, owner)
    return ["acl.txt", "shared"]


class ExtendedAttributes(unittest.TestCase):

    def setUp(self):
        root_or_skip()
        tool_or_skip("getfacl", "setfacl", "getfattr", "setfattr")
        self.program = reachable_program(self)

    def test_carried_exactly(self):
        """As root every attribute, trusted.* included; as the unprivileged
        user the ACLs and user.*, and trusted.* is neither read nor set."""
        for runner, uid in RUNNERS.items():
            with self.subTest(runner=runner):
                work = scratch(self)
                names = labelled_tree(work, uid)
                out = os.path.join(work, "out")
                os.mkdir(out)
                os.chown(out, uid, uid)
                rc, stdout, err = run(as_user(uid, [self.program] + names + ["out/"]), work)
                self.assertEqual((rc, err), (0, b""), stdout)
                pattern = "-" if uid == 0 else "^(user|system)\\."
                self.assertEqual(extended_attributes(out, names, pattern), extended_attributes(work, names, pattern))
                copied = extended_attributes(out, names, "-")[1]
                self.assertIn("user.blob=0x00ff10", copied)
                self.assertIn("system.posix_acl_default", copied)
                self.assertEqual("trusted.backup" in copied, uid == 0)

    def test_destination_default_acl_not_inherited(self):
        """A destination whose default ACL names a user and lets others read
        gives its new entries an access ACL of its own; a copy's is exactly
        its source's: none for a source without one (a directory gets no
        default ACL either), and one from a source that has one."""
        import test_real_faults
        for fs in ("ext4", "xfs"):
            for runner, uid in RUNNERS.items():
                with self.subTest(fs=fs, runner=runner):
                    work = scratch(self)
                    plain = os.path.join(work, "plain.txt")
                    with open(plain, "wb") as f:
                        f.write(b"for the owner and the group only\n")
                    os.chmod(plain, 0o640)
                    tree = os.path.join(work, "plain-dir")
                    os.mkdir(tree)
                    os.chmod(tree, 0o750)
                    with open(os.path.join(tree, "inner.txt"), "wb") as f:
                        f.write(b"the owner's\n")
                    os.chmod(os.path.join(tree, "inner.txt"), 0o600)
                    names = ["plain.txt", "plain-dir"] + labelled_tree(work, uid)
                    for path in (plain, tree, os.path.join(tree, "inner.txt")):
                        os.chown(path, uid, uid)
                    base = scratch(self) if fs == "ext4" else test_real_faults.mount_image(self, fs, 320 << 20)
                    out = os.path.join(base, "out")
                    os.mkdir(out)
                    os.chown(out, uid, uid)
                    subprocess.run(["setfacl", "-d", "-m", "u:4321:rwx,g::rwx,o::r-x", out], check=True)
                    rc, stdout, err = run(as_user(uid, [self.program] + names + [out + "/"]), work)
                    self.assertEqual((rc, err), (0, b""), stdout)
                    for name in ("plain.txt", "plain-dir", "plain-dir/inner.txt"):
                        copy = os.path.join(out, name)
                        self.assertEqual(os.listxattr(copy, follow_symlinks=False), [], name)
                        self.assertEqual(stat.S_IMODE(os.lstat(copy).st_mode),
                                         stat.S_IMODE(os.lstat(os.path.join(work, name)).st_mode), name)
                    pattern = "^(user|system)\\."
                    self.assertEqual(extended_attributes(out, names[2:], pattern),
                                     extended_attributes(work, names[2:], pattern))

    def test_file_system_without_extended_attributes(self):
        """ramfs has none at all: the copy goes on without them."""
        work = scratch(self)
        names = labelled_tree(work, 0)
        out = os.path.join(work, "out")
        os.mkdir(out)
        p = subprocess.run(["mount", "-t", "ramfs", "-o", "mode=0755", "ramfs", out], capture_output=True)
        if p.returncode != 0:
            self.skipTest(f"cannot mount a ramfs: {p.stderr!r}")
        self.addCleanup(subprocess.run, ["umount", "-l", out])
        rc, stdout, err = run([self.program] + names + ["out/"], work)
        self.assertEqual((rc, err), (0, b""), stdout)
        for name in ("acl.txt", "shared", "shared/inherited.txt"):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(out, name)).st_mode),
                             stat.S_IMODE(os.stat(os.path.join(work, name)).st_mode))

    def test_refused_by_the_target(self):
        """A full ext4 cannot store an attribute that needs a block of its
        own: the file is a failed attribute step (6), deleted, since it
        would be no copy under its final name; a directory reports it with
        its times and the run goes on."""
        import test_real_faults
        for kind in ("file", "dir"):
            with self.subTest(kind=kind):
                mountpoint = test_real_faults.mount_ext4(self, 8 << 20)
                work = scratch(self)
                name = "labelled"
                path = os.path.join(work, name)
                if kind == "file":
                    open(path, "wb").close()
                else:
                    os.mkdir(path)
                os.setxattr(path, "user.large", b"v" * 3000)
                out = os.path.join(mountpoint, "out")
                os.mkdir(out)
                # A directory's own block still fits; the attribute's does not.
                test_real_faults.leave_free(mountpoint, 0 if kind == "file" else 4096)
                rc, stdout, err = run([self.program, name, out + "/"], work)
                target = os.path.join(out, name)
                if kind == "file":
                    self.assertEqual(rc, 6, err)
                    self.assertEqual(err, b"kestrow: No space left on device\n")
                    self.assertEqual(os.listdir(out), [])
                else:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(err, b"kestrow (in SetFileTime(dstdir)): No space left on device\n")
                    self.assertTrue(os.path.exists(target))
