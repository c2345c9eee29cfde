"""End-to-end cases of --archive: a tree copied as the tree it is, with
symbolic links as links (never followed), hard-linked names together, FIFOs
and device nodes made again; compared afterwards entry by entry (kind, text,
device numbers, mode, owner, times, content, which names share a file).

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py.
"""

import os
import re
import shutil
import socket
import stat
import subprocess
import unittest

import harness
from harness import make_file, mapping, native, run, size_line

TEMPORARY = re.compile(r"\.(.+)\.kestrow-partial\.[0-9a-f]{16}")
AS_ROOT = os.geteuid() == 0
OLD_NS = 1_000_000_000_123_456_789


def entries(root):
    """Every entry below `root`, never through a link: relative path ->
    lstat result."""
    found = {}
    for top, dirs, names in os.walk(root):
        for name in dirs + names:
            path = os.path.join(top, name)
            found[os.path.relpath(path, root)] = os.lstat(path)
    return found


def groups(root, found):
    """The sets of names that share one file, for files of several names."""
    by_inode = {}
    for rel, st in found.items():
        if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
            by_inode.setdefault((st.st_dev, st.st_ino), set()).add(rel)
    return sorted(sorted(g) for g in by_inode.values())


def differences(case, src, dst, skip=()):
    """What differs between two trees, entry by entry: a list of texts."""
    a, b = entries(src), entries(dst)
    out = []
    if sorted(set(a) - set(skip)) != sorted(b):
        out.append(f"names: {sorted(set(a) ^ set(b))}")
    for rel in sorted(set(a) & set(b)):
        s, d = a[rel], b[rel]
        p, q = os.path.join(src, rel), os.path.join(dst, rel)
        if stat.S_IFMT(s.st_mode) != stat.S_IFMT(d.st_mode):
            out.append(f"{rel}: kind {stat.filemode(s.st_mode)} -> {stat.filemode(d.st_mode)}")
            continue
        if stat.S_ISLNK(s.st_mode):
            if os.readlink(p) != os.readlink(q):
                out.append(f"{rel}: text {os.readlink(p)!r} -> {os.readlink(q)!r}")
            if s.st_mtime_ns != d.st_mtime_ns:
                out.append(f"{rel}: link time {s.st_mtime_ns} -> {d.st_mtime_ns}")
        else:
            if stat.S_IMODE(s.st_mode) != stat.S_IMODE(d.st_mode):
                out.append(f"{rel}: mode {oct(s.st_mode)} -> {oct(d.st_mode)}")
            # Files and directories carry times in 100 ns units.
            if s.st_mtime_ns // 100 != d.st_mtime_ns // 100:
                out.append(f"{rel}: time {s.st_mtime_ns} -> {d.st_mtime_ns}")
        if AS_ROOT and (s.st_uid, s.st_gid) != (d.st_uid, d.st_gid):
            out.append(f"{rel}: owner {(s.st_uid, s.st_gid)} -> {(d.st_uid, d.st_gid)}")
        if (stat.S_ISCHR(s.st_mode) or stat.S_ISBLK(s.st_mode)) and s.st_rdev != d.st_rdev:
            out.append(f"{rel}: device {s.st_rdev:#x} -> {d.st_rdev:#x}")
        if stat.S_ISREG(s.st_mode) and not harness.same_content(p, q):
            out.append(f"{rel}: content")
    if groups(src, {k: v for k, v in a.items() if k not in skip}) != groups(dst, b):
        out.append(f"hard links: {groups(src, a)} -> {groups(dst, b)}")
    leftovers = [rel for rel in b if TEMPORARY.fullmatch(os.path.basename(rel))]
    if leftovers:
        out.append(f"temporaries: {leftovers}")
    return out


def make_tree(work, devices):
    """A tree with an entry of every kind; `devices` adds device nodes."""
    src = os.path.join(work, "tree")
    outside = os.path.join(work, "outside")
    os.makedirs(os.path.join(src, "sub", "deeper"))
    os.makedirs(outside)
    make_file(os.path.join(outside, "foreign"), 100, seed=9)
    make_file(os.path.join(src, "file"), 3 * 64 * 1024 + 5, seed=1)
    make_file(os.path.join(src, "sub", "group"), 70_000, seed=2)
    os.link(os.path.join(src, "sub", "group"), os.path.join(src, "group-too"))
    os.link(os.path.join(src, "sub", "group"), os.path.join(src, "sub", "deeper", "group-three"))
    make_file(os.path.join(src, "pair"), 10, seed=3)
    os.link(os.path.join(src, "pair"), os.path.join(src, "sub", "pair-too"))
    links = {"relative": "file", "absolute": os.path.join(outside, "foreign"), "dangling": "no/such/name",
             "loop": "loop", "back": "..", "to-dir": "sub", "to-outside-dir": outside,
             "sub/up": "../file", "sub/deeper/far": "../../sub"}
    for rel, text in links.items():
        os.symlink(text, os.path.join(src, rel))
    os.mkfifo(os.path.join(src, "sub", "fifo"), 0o620)
    setid = os.path.join(src, "setid")
    make_file(setid, 5, seed=4)
    os.chmod(setid, 0o4755)
    if devices:
        os.mknod(os.path.join(src, "null-like"), 0o640 | stat.S_IFCHR, os.makedev(1, 3))
        os.mknod(os.path.join(src, "sub", "disk-like"), 0o600 | stat.S_IFBLK, os.makedev(7, 200))
        os.lchown(os.path.join(src, "relative"), harness.NOBODY, harness.NOBODY)
        os.chown(os.path.join(src, "sub", "fifo"), harness.NOBODY, 0)
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(os.path.join(src, "socket"))
    sock.close()
    for rel in list(links) + ["sub/fifo"]:
        os.utime(os.path.join(src, rel), ns=(OLD_NS, OLD_NS + len(rel)), follow_symlinks=False)
    return src


class ArchiveTree(unittest.TestCase):

    def test_tree_copied_as_it_is(self):
        """Links of every kind keep their text and times and are not
        followed, hard-linked names stay one file, FIFOs and devices are
        made again; the socket alone is passed over, with its notice.
        Each entry prints its mapping line; only copied files a size line."""
        harness.require("linux")
        work = harness.work_dir(self)
        src = make_tree(work, devices=AS_ROOT)
        os.mkdir(os.path.join(work, "out"))
        rc, out, err = run("linux", ["--archive", "tree", "out/"], cwd=work)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err.decode(), "kestrow: not a regular file: 'tree/socket'\n")
        self.assertEqual(differences(self, src, os.path.join(work, "out", "tree"), skip=["socket"]), [])
        text = out.decode()
        for rel in entries(src):
            self.assertIn(mapping(f"tree/{rel}", f"out/tree/{rel}"), text)
        # Each hard-linked group's content moves once: four file copies
        # (file, setid, one name of each group), a size line each.
        self.assertEqual(text.count("File size = "), 4, text)
        self.assertNotIn(size_line(0), text)

    def test_links_named_on_the_command_line(self):
        """A link named as a source is copied as the link it is, whatever
        it leads to (a directory, nothing); the tree behind it is not."""
        harness.require("linux")
        work = harness.work_dir(self)
        os.mkdir(os.path.join(work, "dir"))
        make_file(os.path.join(work, "dir", "inside"), 10)
        os.symlink("dir", os.path.join(work, "to-dir"))
        os.symlink("gone", os.path.join(work, "to-nothing"))
        os.mkdir(os.path.join(work, "out"))
        rc, out, err = run("linux", ["--archive", "to-dir", "to-nothing", "out/"], cwd=work)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(), mapping("to-dir", "out/to-dir") + "\n" + mapping("to-nothing", "out/to-nothing") + "\n")
        self.assertEqual(os.readlink(os.path.join(work, "out", "to-dir")), "dir")
        self.assertEqual(os.readlink(os.path.join(work, "out", "to-nothing")), "gone")
        self.assertEqual(sorted(os.listdir(os.path.join(work, "out"))), ["to-dir", "to-nothing"])

    def test_without_archive_links_are_followed_as_before(self):
        harness.require("linux")
        work = harness.work_dir(self)
        make_file(os.path.join(work, "file"), 10)
        os.symlink("file", os.path.join(work, "link"))
        os.mkdir(os.path.join(work, "out"))
        rc, out, err = run("linux", ["link", "out/"], cwd=work)
        self.assertEqual((rc, err), (0, b""))
        self.assertFalse(os.path.islink(os.path.join(work, "out", "link")))


class NeverOverwrite(unittest.TestCase):

    def test_a_name_in_the_way(self):
        """Whatever has the target's name (a file, a link, a directory)
        stops the copy of a link, a FIFO or a further hard-linked name with
        status 3 and is left as it is; nothing else is left behind."""
        harness.require("linux")
        cases = [("link", lambda p: os.symlink("file", p)),
                 ("fifo", lambda p: os.mkfifo(p)),
                 ("second", lambda p: os.link(os.path.join(os.path.dirname(p), "first"), p))]
        in_the_way = [("a file", lambda p: make_file(p, 3, seed=7)),
                      ("a link", lambda p: os.symlink("elsewhere", p)),
                      ("a link to nothing", lambda p: os.symlink("no/such", p))]
        for name, make in cases:
            for what, put in in_the_way:
                with self.subTest(entry=name, in_the_way=what):
                    work = harness.work_dir(self)
                    src = os.path.join(work, "tree")
                    os.mkdir(src)
                    make_file(os.path.join(src, "first"), 20, seed=1)
                    make_file(os.path.join(src, "file"), 20, seed=2)
                    make(os.path.join(src, name))
                    out_tree = os.path.join(work, "out", "tree")
                    os.makedirs(out_tree)
                    put(os.path.join(out_tree, name))
                    before = os.lstat(os.path.join(out_tree, name))
                    sources = ["tree/first", f"tree/{name}"] if name == "second" else [f"tree/{name}"]
                    rc, out, err = run("linux", ["--archive"] + sources + ["out/"], cwd=work)
                    self.assertEqual(rc, harness.STATUS_TARGET_CREATE, err)
                    self.assertIn(harness.report("linux", "CreateFile", "File exists"), err)
                    after = os.lstat(os.path.join(out_tree, name))
                    self.assertEqual((before.st_ino, before.st_mode), (after.st_ino, after.st_mode))
                    self.assertEqual([n for n in os.listdir(out_tree) if TEMPORARY.fullmatch(n)], [])

    @unittest.skipUnless(AS_ROOT and harness.can_switch_user(), "needs root to make a device and switch user")
    def test_no_right_to_make_a_device(self):
        """As any user but root, a device node cannot be made (as with
        cp -a): the item fails at its creation, status 3, with the system's
        reason, and leaves no temporary."""
        work = harness.work_dir(self, owner=harness.NOBODY)
        os.mknod(os.path.join(work, "dev"), 0o644 | stat.S_IFCHR, os.makedev(1, 3))
        os.mkdir(os.path.join(work, "out"))
        harness.give_to_nobody(work)
        rc, out, err = run("linux", ["--archive", "dev", "out/"], cwd=work, user=True)
        self.assertEqual(rc, harness.STATUS_TARGET_CREATE, err)
        self.assertIn(harness.report("linux", "CreateFile", "Operation not permitted"), err)
        self.assertEqual(os.listdir(os.path.join(work, "out")), [])


class ArchiveContinued(unittest.TestCase):

    def test_a_second_run_with_continue_passes_everything_over(self):
        """With --continue, links, nodes and hard links already made are
        passed over like complete files, and the tree stays as it was."""
        harness.require("linux")
        work = harness.work_dir(self)
        src = make_tree(work, devices=AS_ROOT)
        os.unlink(os.path.join(src, "socket"))
        os.mkdir(os.path.join(work, "out"))
        rc, _, err = run("linux", ["--archive", "tree", "out/"], cwd=work)
        self.assertEqual((rc, err), (0, b""))
        dst = os.path.join(work, "out", "tree")
        rc, out, err = run("linux", ["--archive", "--continue", "tree", "out/"], cwd=work)
        self.assertEqual(rc, 0, err)
        passed = {line for line in err.decode().splitlines()}
        expected = {f"kestrow: already copied: 'out/tree/{rel}'" for rel, st in entries(src).items()
                    if not stat.S_ISDIR(st.st_mode)}
        self.assertEqual(passed, expected)
        self.assertNotIn("File size", out.decode())
        self.assertEqual(differences(self, src, dst), [])


    def test_a_link_left_under_its_temporary_name(self):
        """A hard kill between a link's creation and its move leaves it
        under its temporary name: a rerun without --continue stops there
        (status 3), one with --continue takes it away and finishes."""
        harness.require("linux")
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        work = harness.work_dir(self)
        os.symlink("far/away", os.path.join(work, "link"))
        os.mkdir(os.path.join(work, "out"))
        trace = os.path.join(work, "trace")
        subprocess.run(["strace", "-qq", "-o", trace, "-e", "trace=symlinkat"] +
                       harness.command("linux", ["--archive", "link", "out/"]), cwd=work,
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=True,
                       env=harness.traceable_environment())
        with open(trace) as f:
            temporary = re.search(r'symlinkat\("far/away", AT_FDCWD, "out/([^"]+)"\)', f.read()).group(1)
        os.unlink(os.path.join(work, "out", "link"))
        os.symlink("far/away", os.path.join(work, "out", temporary))
        rc, _, err = run("linux", ["--archive", "link", "out/"], cwd=work)
        self.assertEqual(rc, harness.STATUS_TARGET_CREATE, err)
        rc, _, err = run("linux", ["--archive", "--continue", "link", "out/"], cwd=work)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(os.listdir(os.path.join(work, "out")), ["link"])
        self.assertEqual(os.readlink(os.path.join(work, "out", "link")), "far/away")


class WindowsHardLinks(unittest.TestCase):

    def test_names_of_one_file_copied_once(self):
        """The Windows program under Wine: two names of one file become one
        copy and a hard link to it."""
        harness.require("windows")
        work = harness.work_dir(self)
        src = os.path.join(work, "tree")
        os.mkdir(src)
        make_file(os.path.join(src, "a"), 100_000, seed=5)
        os.link(os.path.join(src, "a"), os.path.join(src, "b"))
        os.mkdir(os.path.join(work, "out"))
        rc, out, err = run("windows", ["--archive", "tree", native("windows", "out/")], cwd=work)
        self.assertEqual(rc, 0, err)
        a, b = (os.stat(os.path.join(work, "out", "tree", n)) for n in "ab")
        self.assertEqual((a.st_ino, a.st_nlink), (b.st_ino, 2))
        self.assertTrue(harness.same_content(os.path.join(src, "a"), os.path.join(work, "out", "tree", "b")))
        self.assertEqual(harness.lines("windows", out).count("File size = 0x186A0, block size = 0x3C00000"), 1)


class WindowsLinksUnderWine(unittest.TestCase):

    def test_wine_shows_no_link(self):
        """What the Windows program can copy of links under Wine 8: Wine shows
        a Linux symbolic link as what it leads to (no reparse point), lists
        none that leads nowhere, and makes none (its CreateSymbolicLinkW
        reports success and makes nothing; FSCTL_SET_REPARSE_POINT is not
        supported), so a tree's links reach the Windows program as files
        and directories.  Should a Wine show them as links, this fails and
        the links can be tested as links."""
        harness.require("windows")
        work = harness.work_dir(self)
        src = os.path.join(work, "tree")
        os.makedirs(os.path.join(src, "dir"))
        make_file(os.path.join(src, "f"), 1000, seed=3)
        make_file(os.path.join(src, "dir", "g"), 10, seed=4)
        os.symlink("f", os.path.join(src, "to_file"))
        os.symlink("dir", os.path.join(src, "to_dir"))
        os.symlink("nowhere", os.path.join(src, "dead"))
        os.mkdir(os.path.join(work, "out"))
        rc, _, err = run("windows", ["--archive", "tree", native("windows", "out/")], cwd=work)
        self.assertEqual(rc, 0, err)
        copy = os.path.join(work, "out", "tree")
        self.assertEqual(sorted(os.listdir(copy)), ["dir", "f", "to_dir", "to_file"])
        self.assertTrue(stat.S_ISREG(os.lstat(os.path.join(copy, "to_file")).st_mode))
        self.assertTrue(harness.same_content(os.path.join(src, "f"), os.path.join(copy, "to_file")))
        self.assertEqual(os.listdir(os.path.join(copy, "to_dir")), ["g"])


if __name__ == "__main__":
    unittest.main()
