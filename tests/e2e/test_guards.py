"""End-to-end cases of runs started or pointed oddly: closed standard
streams, a directory copied into itself, every permission mode, sources
with no stored content, a partial target that cannot be deleted, and the
output of a run that is killed.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py.
"""

import os
import resource
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import time
import unittest

import harness
from harness import builds, lines, make_file, native, same_content

KIB = harness.KIB
BLOCK = harness.BLOCK_SIZE

# Sizes that take each path of a file's transfer: nothing, only a tail
# (reopened), whole units, both, and a block and a tail.
TRANSFER_SIZES = [0, 100, 64 * KIB - 1, 64 * KIB, 3 * 64 * KIB + 7, BLOCK + 1]


def run_with(build, args, cwd, closed=(), limit_size=None, timeout=harness.DEFAULT_TIMEOUT):
    """Runs the build with the standard descriptors in `closed` closed (and
    a file size limit, when given): (status, stdout, stderr), the output of
    a closed stream being b""."""
    cmd = harness.command(build, args)
    env = dict(harness.wine_env()) if build == "windows" else None

    def prepare():
        if limit_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit_size, limit_size))
        for fd in closed:
            os.close(fd)

    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(cmd, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                preexec_fn=prepare, timeout=timeout).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def stderr_line(build, text):
    return (text + ("\r\n" if build == "windows" else "\n")).encode()


class ClosedStandardStreams(unittest.TestCase):
    """A closed stream's descriptor is never a target's: the trace cannot
    end up in a copy."""

    def test_each_stream_closed_alone_and_all_together(self):
        for build in builds():
            # Wine does not start a program with more than one of them
            # closed (wine ends with status 0 before kestrow.exe runs).
            combinations = [(0,), (1,), (2,)] + ([(0, 1), (0, 1, 2)] if build == "linux" else [])
            for closed in combinations:
                with self.subTest(build=build, closed=closed):
                    work = harness.work_dir(self)
                    os.mkdir(os.path.join(work, "out"))
                    names = []
                    for size in TRANSFER_SIZES:
                        names.append(f"f{size}")
                        make_file(os.path.join(work, names[-1]), size, seed=size)

                    rc, out, err = run_with(build, names + [native(build, "out/")], work, closed)

                    self.assertEqual(rc, 0, err)
                    for name in names:
                        self.assertTrue(same_content(os.path.join(work, name), os.path.join(work, "out", name)),
                                        name)
                    self.assertEqual(sorted(os.listdir(os.path.join(work, "out"))), sorted(names))


class DirectoryIntoItself(unittest.TestCase):
    """A destination inside the source, by whatever path, is refused before
    anything is created."""

    def make_source(self, work):
        for d in ("a", "a/sub", "a/sub/deeper"):
            os.mkdir(os.path.join(work, d))
        make_file(os.path.join(work, "a", "f"), 100, seed=1)
        os.symlink("a/sub", os.path.join(work, "into-a"))

    def test_refused_with_status_11(self):
        for build in builds():
            work = harness.work_dir(self)
            self.make_source(work)
            cases = [
                ("a", "a/"),
                ("a", "a/sub/"),
                ("a", "a/sub/deeper/"),
                ("./a", "a/sub/"),
                ("a", "./a/sub/../"),
            ]
            if build == "linux":
                # Through a link, which the text does not show.  (Windows
                # takes ".." by name, so there a link on the way is not
                # followed back.)
                cases.append(("a", "into-a/"))
                # From inside: the target is the source itself.
                cases.append(("../a", "./"))
            for source, destination in cases:
                with self.subTest(build=build, source=source, destination=destination):
                    before = harness.listing(os.path.join(work, "a"))
                    cwd = os.path.join(work, "a") if source == "../a" else work
                    src = native(build, source)
                    dst = native(build, destination)

                    rc, out, err = run_with(build, [src, dst], cwd)

                    target = dst + (src[1:] if src.startswith("." + harness.sep(build)) else src)
                    self.assertEqual(rc, harness.STATUS_DIRECTORY_CREATE, err)
                    self.assertEqual(err, stderr_line(
                        build, f"kestrow: cannot copy a directory into itself: '{src}' -> '{target}'"))
                    self.assertEqual(lines(build, out), [harness.mapping(src, target)])
                    self.assertEqual(harness.listing(os.path.join(work, "a")), before)

    def test_links_into_the_output_are_passed_over(self):
        # Inside the tree, a link to the destination or to a target
        # directory this run made: followed, the walk would enter its own
        # output, copy after copy.  Both programs (Wine lists the link as
        # a reparse point, a link), but the Windows one lists a directory
        # whole before its first entry is copied, and Wine leaves out a
        # link whose target does not exist yet (to-sub, before src/sub is
        # copied): that case is the Linux program's alone.
        cases = (("to-dst", "../dst"), ("to-copy", "../dst/src"), ("to-sub", "../dst/src/sub"))
        runs = [(b, c) for b in builds() for c in cases if b == "linux" or c[0] != "to-sub"]
        for build, (name, link) in runs:
            with self.subTest(build=build, link=link):
                work = harness.work_dir(self)
                os.makedirs(os.path.join(work, "src", "sub"))
                os.mkdir(os.path.join(work, "dst"))
                make_file(os.path.join(work, "src", "sub", "f"), 100, seed=1)
                os.symlink(link, os.path.join(work, "src", name))

                rc, out, err = run_with(build, ["src", "dst/"], work)

                self.assertEqual(rc, 0, err)
                shown = harness.native(build, f"src/{name}")
                self.assertEqual(err, stderr_line(build, f"kestrow: link into the copy's own target not followed: "
                                                         f"'{shown}'"))
                self.assertEqual(harness.listing(os.path.join(work, "dst")), ["src/", "src/sub/", "src/sub/f"])

    def test_bind_mount_of_the_output_inside_the_source(self):
        # dst2 shows a/inner: the walk up from dst2 by ".." never meets a,
        # but the walk of a meets its inner directory, which is the
        # destination, and refuses it.
        harness.require("linux")
        if os.geteuid() != 0:
            self.skipTest("a bind mount needs root")
        work = harness.work_dir(self)
        for d in ("a", "a/inner", "dst2"):
            os.mkdir(os.path.join(work, d))
        make_file(os.path.join(work, "a", "inner", "g"), 100, seed=2)
        if subprocess.run(["mount", "--bind", os.path.join(work, "a", "inner"), os.path.join(work, "dst2")],
                          stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("cannot bind-mount here")
        self.addCleanup(subprocess.run, ["umount", "-l", os.path.join(work, "dst2")])

        rc, out, err = run_with("linux", ["a", "dst2/"], work, timeout=60)

        self.assertEqual(rc, harness.STATUS_DIRECTORY_CREATE, err)
        self.assertEqual(err, stderr_line("linux", "kestrow: cannot copy a directory into itself: "
                                                   "'a/inner' -> 'dst2/a/inner'"))
        self.assertNotIn(harness.mapping("a/inner/g", "dst2/a/inner/g").encode(), out)

    def test_neighbours_and_parents_are_not_inside(self):
        # A name that only starts like the source, and the source's parent.
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                self.make_source(work)
                os.mkdir(os.path.join(work, "ab"))

                rc, out, err = run_with(build, ["a", native(build, "ab/")], work)
                self.assertEqual((rc, err), (0, b""))
                self.assertTrue(same_content(os.path.join(work, "a", "f"), os.path.join(work, "ab", "a", "f")))

                rc, out, err = run_with(build, [native(build, "a/sub"), native(build, "a/sub/deeper/../../../ab/")],
                                        work)
                self.assertEqual((rc, err), (0, b""))
                self.assertTrue(os.path.isdir(os.path.join(work, "ab", "a", "sub", "deeper")))


# Every permission mode, and with set-group-ID and sticky added to a few
# that differ in every other bit.  Set-user-ID belongs to the rules for
# owners and set-ID bits.
ALL_PERMISSIONS = list(range(0o1000))
SPECIAL_BIT_MODES = [extra | base for extra in (0o2000, 0o1000, 0o3000)
                     for base in (0o000, 0o070, 0o464, 0o575, 0o644, 0o755, 0o777, 0o501)]


class PermissionModes(unittest.TestCase):
    """Files and directories carry their mode exactly."""

    def build_tree(self, work, modes, accept):
        """A tree "m" of a file and an empty directory per mode that `accept`
        takes (for files and directories); returns the (path, mode) pairs."""
        root = os.path.join(work, "m")
        os.mkdir(root)
        made = []
        for mode in modes:
            if accept(mode, False):
                path = os.path.join(root, "f%04o" % mode)
                # Content, so that a mode without the owner's write bit
                # meets the reopen for the tail.
                make_file(path, 3, seed=mode)
                made.append((path, mode))
            if accept(mode, True):
                path = os.path.join(root, "d%04o" % mode)
                os.mkdir(path)
                made.append((path, mode))
        for path, mode in made:
            os.chmod(path, mode)
        return made

    def check_tree(self, work, made):
        for path, mode in made:
            target = os.path.join(work, "out", os.path.relpath(path, work))
            self.assertEqual(oct(stat.S_IMODE(os.stat(target).st_mode)), oct(mode), target)

    def test_every_mode_as_root(self):
        harness.require("linux")
        if os.geteuid() != 0:
            self.skipTest("needs root")
        work = harness.work_dir(self)
        os.mkdir(os.path.join(work, "out"))
        made = self.build_tree(work, ALL_PERMISSIONS + SPECIAL_BIT_MODES, lambda mode, is_dir: True)

        rc, out, err = run_with("linux", ["m", "out/"], work)

        self.assertEqual((rc, err), (0, b""))
        self.check_tree(work, made)

    def test_every_mode_the_owner_can_read_as_unprivileged_user(self):
        # The owner must be able to read a file and to list and enter a
        # directory; every other bit is free.
        harness.require("linux")
        if not harness.can_switch_user():
            self.skipTest("needs root and setpriv to run as user 65534")
        work = harness.work_dir(self, "/var/tmp")
        os.mkdir(os.path.join(work, "out"))

        def readable(mode, is_dir):
            return mode & (0o500 if is_dir else 0o400) == (0o500 if is_dir else 0o400)

        made = self.build_tree(work, ALL_PERMISSIONS + SPECIAL_BIT_MODES, readable)
        harness.give_to_nobody(os.path.join(work, "m"))
        harness.give_to_nobody(os.path.join(work, "out"))
        for path, mode in made:
            os.chmod(path, mode)  # chown clears the set-ID bits

        rc, out, err = harness.run("linux", ["m", "out/"], cwd=work, user=True)

        self.assertEqual((rc, err), (0, b""))
        self.check_tree(work, made)


class SpecialFiles(unittest.TestCase):
    """FIFOs, sockets and character devices have no stored content: refused
    on the command line, skipped inside a tree."""

    def make_specials(self, build, directory):
        """A FIFO, and for Linux a UNIX socket: Wine cannot open one at all
        (CreateFile fails, error 433), so kestrow.exe cannot ask its type."""
        os.mkfifo(os.path.join(directory, "fifo"))
        if build == "windows":
            return ["fifo"]
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(os.path.join(directory, "sock"))
        sock.close()
        return ["fifo", "sock"]

    def test_refused_on_the_command_line(self):
        for build in builds():
            work = harness.work_dir(self)
            os.mkdir(os.path.join(work, "out"))
            names = self.make_specials(build, work)
            # A FIFO without a writer and a device that reads for ever.
            # (On Windows "NUL" alone is a file of that name: kestrow.exe
            # gives the system every name in its extended-length form.)
            sources = names + (["/dev/zero", "/dev/null"] if build == "linux" else ["\\\\.\\NUL"])
            for source in sources:
                with self.subTest(build=build, source=source):
                    rc, out, err = run_with(build, [source, native(build, "out/")], work, timeout=30)

                    self.assertEqual(rc, harness.STATUS_SOURCE_OPEN, err)
                    self.assertEqual(err, stderr_line(build, f"kestrow: not a regular file: '{source}'"))
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])

    def test_skipped_inside_a_tree_and_the_walk_goes_on(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                tree = os.path.join(work, "t")
                os.mkdir(tree)
                specials = self.make_specials(build, tree)
                if build == "linux" and os.geteuid() == 0:
                    os.mknod(os.path.join(tree, "zero"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
                    specials.append("zero")
                for name in ("a", "m", "z"):
                    make_file(os.path.join(tree, name), 70 * KIB, seed=ord(name))

                rc, out, err = run_with(build, ["t", native(build, "out/")], work, timeout=60)

                self.assertEqual(rc, 0, err)
                skipped = set()
                for line in lines(build, err):
                    self.assertTrue(line.startswith("kestrow: not a regular file: 't"), line)
                    skipped.add(line.rsplit(harness.sep(build), 1)[-1].rstrip("'"))
                self.assertEqual(skipped, set(specials))
                self.assertEqual(sorted(os.listdir(os.path.join(work, "out", "t"))), ["a", "m", "z"])
                for name in ("a", "m", "z"):
                    self.assertTrue(same_content(os.path.join(tree, name), os.path.join(work, "out", "t", name)))


class FailedDeletion(unittest.TestCase):
    """A partial target that cannot be deleted is named in a report of its
    own, after the failure's."""

    def test_append_only_destination(self):
        harness.require("linux")
        if os.geteuid() != 0 or shutil.which("chattr") is None:
            self.skipTest("needs root and chattr")
        work = harness.work_dir(self, "/var/tmp")
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        make_file(os.path.join(work, "a.bin"), 1 << 20, seed=3)
        if subprocess.run(["chattr", "+a", out_dir], stderr=subprocess.DEVNULL).returncode != 0:
            self.skipTest("the file system takes no append-only flag")
        self.addCleanup(subprocess.run, ["chattr", "-a", out_dir])

        # The size limit makes the first write fail; the append-only
        # directory keeps the name from being removed.
        rc, out, err = run_with("linux", ["a.bin", "out/"], work, limit_size=64 * KIB)

        self.assertEqual(rc, harness.STATUS_TRANSFER)
        left = os.listdir(out_dir)
        self.assertEqual(len(left), 1, left)
        left = left[0]
        self.assertEqual(err, harness.report("linux", "WriteFile", "File too large") +
                         harness.report("linux", "DeleteFile", f"Operation not permitted: 'out/{left}'"))
        # What stays is the temporary, named in the report: the final name
        # never held the part.
        self.assertTrue(left.startswith(".a.bin.kestrow-partial."), left)
        self.assertFalse(os.path.exists(os.path.join(out_dir, "a.bin")))


class OutputOfAKilledRun(unittest.TestCase):
    """A log of standard output names the item being copied and its size,
    even when the run is killed before its first block is in."""

    def test_mapping_and_size_lines_are_in_the_log_at_once(self):
        # The first read of the source is held for seconds (strace delays
        # it); the run is killed meanwhile.  Only the Linux program: strace
        # follows Wine's reads too, but its start takes longer than any
        # delay worth waiting for.
        harness.require("linux")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        work = harness.work_dir(self)
        os.mkdir(os.path.join(work, "out"))
        source = make_file(os.path.join(work, "big"), 3 * 64 * KIB, seed=4)
        log = os.path.join(work, "log")
        cmd = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", source, "-e", "trace=read,pread64",
               "-e", "inject=read,pread64:delay_enter=20000000"] + harness.command("linux", ["big", "out/"])
        with open(log, "wb") as out:
            p = subprocess.Popen(cmd, cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
            try:
                deadline = time.monotonic() + 10
                while time.monotonic() < deadline and read_file(log).count(b"\n") < 2:
                    time.sleep(0.02)
            finally:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.assertEqual(lines("linux", read_file(log)),
                         [harness.mapping("big", "out/big"), harness.size_line(3 * 64 * KIB)])


if __name__ == "__main__":
    unittest.main()
