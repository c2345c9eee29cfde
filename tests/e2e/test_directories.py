"""End-to-end copies of directory trees by the built programs.

Each case runs the real program (the Linux one natively, kestrow.exe under
Wine) on real trees in a fresh directory on the disk, and checks the lines
it printed, its exit status and the tree it left: names, content, times
and, on Linux, permission bits.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py; a build whose
variable is empty is skipped.
"""

import os
import subprocess
import sys
import time
import unittest

import harness
import trees
from harness import KIB, builds, lines, make_file, mapping, mode_of, native, report, run, same_content, sep
from trees import file_lines, mapping_lines

DEPTH_LIMIT = 100


def in_units(build, ns):
    """A time as the build carries it: to the nanosecond on Linux, in the
    100 ns ticks of a FILETIME under Windows."""
    return ns // 100 if build == "windows" else ns


def make_tree(root, layout):
    """Build layout under root: (relative path, size) for files, (path + "/",
    None) for directories, in order.  Returns the paths."""
    for seed, (rel, size) in enumerate(layout, 1):
        path = os.path.join(root, rel)
        if rel.endswith("/"):
            os.makedirs(path)
        else:
            make_file(path, size, seed=seed)
    return [os.path.join(root, rel) for rel, _ in layout]


def stamp_deepest_first(paths):
    """Distinctive times for each path; deepest first, since making an entry
    changes its directory's times."""
    for index, path in sorted(enumerate(paths, 1), key=lambda p: -p[1].rstrip("/").count("/")):
        trees.set_times(path.rstrip("/"), index)


class TimesAndModes:
    """Assertions that a target carries its source's times (and, on Linux,
    its permission bits).

    Call them before reading a target: its times were set after its last
    change, so under relatime the first read moves its access time."""

    def assert_carried(self, build, source, target, what=""):
        s, t = os.stat(source), os.stat(target)
        self.assertEqual(in_units(build, t.st_mtime_ns), in_units(build, s.st_mtime_ns), what or target)
        self.assertEqual(in_units(build, t.st_atime_ns), in_units(build, s.st_atime_ns), what or target)
        if build == "linux":
            self.assertEqual(oct(mode_of(target)), oct(mode_of(source)), what or target)


class SmallTrees(unittest.TestCase, TimesAndModes):

    def test_two_files_then_the_same_command_again(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                paths = make_tree(work, [("docs/", None), ("docs/a", 100), ("docs/b", 64 * KIB + 1)])
                os.chmod(os.path.join(work, "docs"), 0o750)
                stamp_deepest_first(paths)
                docs_mtime = os.stat(os.path.join(work, "docs")).st_mtime_ns
                s = sep(build)
                order = trees.listing_order(build, os.path.join(work, "docs"))
                traces = {"a": (100, ".+%+."), "b": (64 * KIB + 1, ".+%+.")}
                self.assertEqual(sorted(order), ["a", "b"])

                rc, out, err = run(build, ["docs", native(build, "out/")], cwd=work)

                self.assertEqual((rc, err), (0, b""))
                expected = [mapping("docs", f"out{s}docs")]
                for name in order:
                    expected += file_lines(f"docs{s}{name}", f"out{s}docs{s}{name}", *traces[name])
                self.assertEqual(lines(build, out), expected)
                target = os.path.join(work, "out", "docs")
                self.assert_carried(build, os.path.join(work, "docs"), target, "docs")
                for name in "ab":
                    self.assert_carried(build, os.path.join(work, "docs", name),
                                        os.path.join(target, name), name)
                    self.assertTrue(same_content(os.path.join(work, "docs", name),
                                                 os.path.join(target, name)))

                # Again: the directory is reused, its first entry exists, and
                # the directory's times are set even so.
                os.utime(target)
                rc, out, err = run(build, ["docs", native(build, "out/")], cwd=work)

                self.assertEqual(rc, 3)
                self.assertEqual(err, report(build, "CreateFile",
                                             "File exists." if build == "windows" else "File exists"))
                self.assertEqual(lines(build, out), [mapping("docs", f"out{s}docs"),
                                                     mapping(f"docs{s}{order[0]}", f"out{s}docs{s}{order[0]}")])
                self.assertEqual(in_units(build, os.stat(target).st_mtime_ns), in_units(build, docs_mtime))
                self.assertEqual(sorted(os.listdir(target)), ["a", "b"])

    def test_empty_directory(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                source = os.path.join(work, "empty")
                os.mkdir(source)
                os.chmod(source, 0o701)
                trees.set_times(source, 3)

                rc, out, err = run(build, ["empty", native(build, "out/")], cwd=work)

                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(lines(build, out), [mapping("empty", "out" + sep(build) + "empty")])
                target = os.path.join(work, "out", "empty")
                self.assert_carried(build, source, target)
                self.assertEqual(os.listdir(target), [])

    def test_entries_whose_names_end_in_a_backslash_on_linux(self):
        # A backslash is an ordinary character in a Linux name; only a
        # command-line source may not end in a separator.
        harness.require("linux")
        work = harness.work_dir(self)
        os.mkdir(os.path.join(work, "out"))
        layout = [("odd/", None), ("odd/a\\", 10), ("odd/b\\\\", 64 * KIB), ("odd/c\\/", None),
                ("odd/c\\/d\\", 3)]
        make_tree(work, layout)

        rc, out, err = run("linux", ["odd", "out/"], cwd=work)

        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(len(mapping_lines("linux", out)), len(layout))
        self.assertEqual(harness.listing(os.path.join(work, "out", "odd")),
                         harness.listing(os.path.join(work, "odd")))
        for rel, size in layout:
            if size is not None:
                self.assertTrue(same_content(os.path.join(work, rel), os.path.join(work, "out", rel)), rel)

    def test_depth_limit(self):
        # A chain of 101 directories: the command-line one is at depth 0, so
        # the last one is at depth 100 and is made, empty, with a warning.
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                chain = ["c"] + ["n"] * DEPTH_LIMIT
                dirs = [os.path.join(work, *chain[:i + 1]) for i in range(len(chain))]
                os.makedirs(dirs[-1])
                make_file(os.path.join(dirs[-2], "f"), 10, seed=1)
                make_file(os.path.join(dirs[-1], "beyond"), 10, seed=2)
                stamp_deepest_first(dirs)
                s = sep(build)
                deepest = s.join(chain)

                rc, out, err = run(build, ["c", native(build, "out/")], cwd=work)

                self.assertEqual(rc, 0, err)
                newline = "\r\n" if build == "windows" else "\n"
                self.assertEqual(err.decode(), f"Source directory ({deepest}) depth is greater than 100, "
                                               f"possible recursion{newline}")
                maps = mapping_lines(build, out)
                self.assertEqual(len(maps), len(dirs) + 1)
                self.assertEqual(maps[-1], mapping(deepest, f"out{s}{deepest}"))
                targets = [os.path.join(work, "out", *chain[:i + 1]) for i in range(len(chain))]
                for source, target in zip(dirs, targets):
                    self.assert_carried(build, source, target)
                self.assertEqual(os.listdir(targets[-1]), [])
                self.assertEqual(sorted(os.listdir(targets[-2])), ["f", "n"])

    def test_target_name_taken(self):
        # Whatever holds the name is left as it was, times included: a file
        # in a directory's place is no directory to reuse.
        # (case, tree, source, what holds the target name (path, kind), status, label)
        cases = [
            ("file entry onto a file", [("docs/", None), ("docs/x", 10)], "docs",
             ("out/docs/x", "file"), 3, "CreateFile"),
            ("file entry onto a directory", [("docs/", None), ("docs/x", 10)], "docs",
             ("out/docs/x", "dir"), 3, "CreateFile"),
            ("directory entry onto a file", [("docs/", None), ("docs/x/", None), ("docs/x/f", 10)], "docs",
             ("out/docs/x", "file"), 11, "CreateDirectoryEx"),
            ("empty directory entry onto a file", [("docs/", None), ("docs/x/", None)], "docs",
             ("out/docs/x", "file"), 11, "CreateDirectoryEx"),
            ("directory source onto a file", [("docs/", None), ("docs/x", 10)], "docs",
             ("out/docs", "file"), 11, "CreateDirectoryEx"),
        ]
        for build in builds():
            for name, layout, source, (taken, kind), status, label in cases:
                with self.subTest(build=build, case=name):
                    work = harness.work_dir(self)
                    os.mkdir(os.path.join(work, "out"))
                    stamp_deepest_first(make_tree(work, layout))
                    taken = os.path.join(work, taken)
                    os.makedirs(os.path.dirname(taken), exist_ok=True)
                    if kind == "file":
                        make_file(taken, 5, seed=99)
                    else:
                        os.mkdir(taken)
                    trees.set_times(taken, 40)
                    before = os.stat(taken)

                    rc, out, err = run(build, [source, native(build, "out/")], cwd=work)

                    self.assertEqual(rc, status, (out, err))
                    self.assertTrue(err.startswith(harness.report_head(label)), err)
                    after = os.stat(taken)
                    self.assertEqual((after.st_mtime_ns, after.st_size), (before.st_mtime_ns, before.st_size))
                    if kind == "file":
                        with open(taken, "rb") as f:
                            self.assertEqual(f.read(), harness.pattern(5, seed=99))
                    else:
                        self.assertEqual(os.listdir(taken), [])
                    if os.path.isdir(os.path.join(work, "out", "docs")):
                        # The walk failed below docs; docs still has its times.
                        self.assert_carried(build, os.path.join(work, "docs"),
                                            os.path.join(work, "out", "docs"))


class Links(unittest.TestCase, TimesAndModes):
    """Links are followed: the copy holds what they point at."""

    def test_links_to_a_directory_and_a_file(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                paths = make_tree(work, [("top/", None), ("top/real/", None), ("top/real/f", 64 * KIB + 2)])
                os.symlink("real", os.path.join(work, "top", "alias"))
                os.symlink("real/f", os.path.join(work, "top", "flink"))
                stamp_deepest_first(paths)

                rc, out, err = run(build, ["top", native(build, "out/")], cwd=work)

                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(len(mapping_lines(build, out)), 6)
                target = os.path.join(work, "out", "top")
                for rel in ["alias", "alias/f", "flink", "real", "real/f"]:
                    path = os.path.join(target, rel)
                    self.assertFalse(os.path.islink(path), rel)
                    self.assert_carried(build, os.path.join(work, "top", rel), path, rel)
                self.assertTrue(os.path.isdir(os.path.join(target, "alias")))
                for rel in ["alias/f", "flink"]:
                    self.assertTrue(same_content(os.path.join(work, "top", "real", "f"),
                                                 os.path.join(target, rel)))

    def test_links_that_lead_nowhere(self):
        # Named on the command line, such a link fails at the source open.
        # Inside a directory, Linux lists it and the walk fails there;
        # Wine lists no entry that it cannot resolve, so the walk passes
        # over it.
        # (case, links to make in top/, Linux text, Windows text)
        cases = [
            ("dangling link", [("dead", "nowhere")],
             "No such file or directory", "File not found."),
            ("two links to each other", [("x", "y"), ("y", "x")],
             "Too many levels of symbolic links", "The filename cannot be resolved."),
        ]
        for build in builds():
            for name, links, linux_text, windows_text in cases:
                with self.subTest(build=build, case=name):
                    work = harness.work_dir(self)
                    os.makedirs(os.path.join(work, "out", "top"))
                    os.mkdir(os.path.join(work, "top"))
                    for link, points_to in links:
                        os.symlink(points_to, os.path.join(work, "top", link))
                    text = windows_text if build == "windows" else linux_text
                    link = native(build, "top/" + links[0][0])

                    rc, out, err = run(build, [link, native(build, "out/")], cwd=work)

                    self.assertEqual((rc, err), (2, report(build, "CreateFile", text)))
                    self.assertEqual(lines(build, out), [mapping(link, native(build, "out/") + link)])
                    self.assertEqual(os.listdir(os.path.join(work, "out", "top")), [])
                    os.rmdir(os.path.join(work, "out", "top"))

                    rc, out, err = run(build, ["top", native(build, "out/")], cwd=work)

                    if build == "windows":
                        self.assertEqual((rc, err), (0, b""))
                        self.assertEqual(lines(build, out), [mapping("top", "out\\top")])
                    else:
                        self.assertEqual((rc, err), (2, report(build, "CreateFile", text)))
                        self.assertEqual(len(mapping_lines(build, out)), 2)
                    self.assertEqual(os.listdir(os.path.join(work, "out", "top")), [])

    def test_link_to_its_own_directory(self):
        # top/loop -> . makes top/loop/loop/... endless.  The system refuses
        # the path before the depth limit is reached: Linux resolves at most
        # 40 links in one path, so the path with 41 of them fails.
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.makedirs(os.path.join(work, "out"))
                os.mkdir(os.path.join(work, "top"))
                os.symlink(".", os.path.join(work, "top", "loop"))

                rc, out, err = run(build, ["top", native(build, "out/")], cwd=work)

                self.assertEqual(rc, 2, err)
                text = ("The filename cannot be resolved." if build == "windows"
                        else "Too many levels of symbolic links")
                self.assertEqual(err, report(build, "CreateFile", text))
                maps = mapping_lines(build, out)
                failing = maps[-1].split(" -> ")[0].strip("'")
                loops = failing.split(sep(build))[1:]
                self.assertEqual(set(loops), {"loop"})
                if build == "linux":
                    self.assertEqual(len(loops), 41)
                # Each level made before is a real directory.
                level = os.path.join(work, "out", "top")
                for _ in loops[:-1]:
                    level = os.path.join(level, "loop")
                    self.assertFalse(os.path.islink(level))
                    self.assertTrue(os.path.isdir(level))
                self.assertEqual(os.listdir(level), [])
                sys.stderr.write(f"\n  {build}: a link to its own directory fails at {len(loops)} links\n")


class Rights(unittest.TestCase, TimesAndModes):
    """As the unprivileged user, on Linux."""

    def setUp(self):
        harness.require("linux")
        if not harness.can_switch_user():
            self.skipTest("needs root and setpriv to run as user 65534")

    def test_directory_that_cannot_be_listed(self):
        work = harness.work_dir(self)
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        harness.give_to_nobody(out_dir)
        paths = make_tree(work, [("top/", None), ("top/locked/", None), ("top/locked/f", 10)])
        stamp_deepest_first(paths)
        os.chmod(os.path.join(work, "top", "locked"), 0o311)

        rc, out, err = run("linux", ["top", "out/"], cwd=work, user=True)

        self.assertEqual((rc, err), (10, report("linux", "FindFirstFile", "Permission denied")))
        self.assertEqual(mapping_lines("linux", out), [mapping("top", "out/top"),
                                                       mapping("top/locked", "out/top/locked")])
        # The times step ran for both, after the failed walk.
        for rel in ["top", "top/locked"]:
            self.assert_carried("linux", os.path.join(work, rel), os.path.join(out_dir, rel), rel)
        self.assertEqual(os.listdir(os.path.join(out_dir, "top", "locked")), [])

    def test_read_only_directories(self):
        work = harness.work_dir(self, "/var/tmp")
        out_dir = os.path.join(work, "out")
        os.mkdir(out_dir)
        harness.give_to_nobody(out_dir)
        layout = [("ro/", None), ("ro/a", 100), ("ro/sub/", None), ("ro/sub/b", 64 * KIB + 5),
                ("ro/sub/deeper/", None), ("ro/sub/deeper/c", 0), ("ro/empty/", None)]
        paths = make_tree(work, layout)
        stamp_deepest_first(paths)
        for path in sorted(paths, key=len, reverse=True):
            os.chmod(path, 0o555 if path.endswith("/") else 0o444)

        rc, out, err = run("linux", ["ro", "out/"], cwd=work, user=True)

        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(len(mapping_lines("linux", out)), len(layout))
        for rel, size in layout:
            source, target = os.path.join(work, rel), os.path.join(out_dir, rel)
            self.assert_carried("linux", source, target, rel)
            if size is not None:
                self.assertTrue(same_content(source, target), rel)


class RealTree(unittest.TestCase, TimesAndModes):
    """A copy of /usr/include: a tree nobody here wrote."""

    def test_usr_include(self):
        if not os.path.isdir("/usr/include"):
            self.skipTest("no /usr/include")
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self, "/var/tmp")
                root = trees.copy_of_usr_include(work)
                if build == "windows":
                    removed = trees.drop_case_collisions(root)
                    self.assertTrue(removed)
                items = trees.items_following_links(root)
                os.mkdir(os.path.join(work, "out"))

                started = time.monotonic()
                rc, out, err = run(build, ["include", native(build, "out/")], cwd=work, timeout=1800)
                seconds = time.monotonic() - started
                sys.stderr.write(f"\n  {build}: /usr/include, {len(items)} items, copied in {seconds:.1f} s\n")

                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(len(mapping_lines(build, out)), len(items))
                target = os.path.join(work, "out", "include")
                diff = subprocess.run(["diff", "-r", root, target], stdin=subprocess.DEVNULL,
                                      capture_output=True, timeout=600)
                self.assertEqual((diff.returncode, diff.stdout[:2000]), (0, b""))
                for rel in items:
                    source, copy = os.path.join(root, rel), os.path.join(target, rel)
                    self.assertFalse(os.path.islink(copy), rel)
                    self.assertEqual(in_units(build, os.stat(copy).st_mtime_ns),
                                     in_units(build, os.stat(source).st_mtime_ns), rel)
                    if build == "linux":
                        self.assertEqual(mode_of(copy), mode_of(source), rel)
                harness.remove_tree(work)

    def test_names_that_differ_only_in_case_under_windows(self):
        harness.require("windows")
        work = harness.work_dir(self)
        os.mkdir(os.path.join(work, "out"))
        make_tree(work, [("pair/", None), ("pair/Ab", 10), ("pair/ab", 20)])

        rc, out, err = run("windows", ["pair", "out\\"], cwd=work)

        self.assertEqual(rc, 3)
        self.assertEqual(err, report("windows", "CreateFile", "File exists."))
        # The two names tie in a case-blind order, and tools break the tie
        # differently (cmd's dir lists "ab" first, FindFirstFile "Ab"): the
        # order is taken from the program's own lines.
        maps = mapping_lines("windows", out)
        self.assertEqual(len(maps), 3)
        first, second = [line.split(" -> ")[0].strip("'").split("\\")[1] for line in maps[1:]]
        self.assertEqual(sorted([first, second]), ["Ab", "ab"])
        self.assertEqual(lines("windows", out)[1:4], file_lines(f"pair\\{first}", f"out\\pair\\{first}",
                                                                 os.path.getsize(os.path.join(work, "pair", first)),
                                                                 ".+%+."))
        copies = os.listdir(os.path.join(work, "out", "pair"))
        self.assertEqual(copies, [first])
        self.assertTrue(same_content(os.path.join(work, "pair", first), os.path.join(work, "out", "pair", first)))


if __name__ == "__main__":
    unittest.main()
