"""End-to-end copies of directory trees by the built programs.

Each case runs the real program (the Linux one natively, kestrow.exe under
Wine) on real trees in a fresh directory on the disk, and checks the lines
it printed, its exit status and the tree it left: names, content, times
and, on Linux, permission bits.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py; a build whose
variable is empty is skipped.
"""

import os
import stat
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


def parent_notice(path):
    return f"kestrow: link to a parent directory not followed: '{path}'"


def nowhere_notice(path, text):
    return f"kestrow: link leads nowhere, not copied: '{path}': {text}"


def space_of_tree_and_link_targets(root):
    """The bytes that the tree's files and directories take on the disk,
    each name counted (du --count-links: kestrow copies each hard link as a
    file of its own), and the space of the file that each of its links to
    a file leads to, once for each link."""
    total = 0
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [""] + dirnames + filenames:
            path = os.path.join(dirpath, name) if name else dirpath
            st = os.lstat(path)
            if not stat.S_ISLNK(st.st_mode):
                total += st.st_blocks * 512
            elif os.path.isfile(path):
                total += os.stat(path).st_blocks * 512
    return total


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
    """Links are followed, the copy holding what they point at, except those
    that lead back to a directory being copied or nowhere."""

    def test_links_to_a_directory_and_a_file(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                paths = make_tree(work, [("top/", None), ("top/real/", None), ("top/real/f", 64 * KIB + 2),
                                         ("top/sub/", None)])
                # A directory that is not one being copied is copied each
                # time a link leads to it.
                os.symlink("real", os.path.join(work, "top", "alias"))
                os.symlink("../real", os.path.join(work, "top", "sub", "again"))
                os.symlink("real/f", os.path.join(work, "top", "flink"))
                stamp_deepest_first(paths)

                rc, out, err = run(build, ["top", native(build, "out/")], cwd=work)

                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(len(mapping_lines(build, out)), 9)
                target = os.path.join(work, "out", "top")
                for rel in ["alias", "alias/f", "flink", "real", "real/f", "sub/again", "sub/again/f"]:
                    path = os.path.join(target, rel)
                    self.assertFalse(os.path.islink(path), rel)
                    self.assert_carried(build, os.path.join(work, "top", rel), path, rel)
                self.assertTrue(os.path.isdir(os.path.join(target, "alias")))
                for rel in ["alias/f", "flink", "sub/again/f"]:
                    self.assertTrue(same_content(os.path.join(work, "top", "real", "f"),
                                                 os.path.join(target, rel)))

    def test_links_that_lead_nowhere(self):
        # Named on the command line, such a link fails at the source open.
        # Inside a directory, Linux lists it, and it is passed over with a
        # notice and the system's reason; Wine lists no entry that it
        # cannot resolve, so the walk never meets it.
        # (case, links to make in top/, Linux text, Windows text)
        cases = [
            ("dangling link", [("dead", "nowhere")],
             "No such file or directory", "File not found."),
            ("two links to each other", [("x", "y"), ("y", "x")],
             "Too many levels of symbolic links", "The filename cannot be resolved."),
            ("link through a file", [("through", "f/x")], "Not a directory", "Directory name invalid."),
        ]
        for build in builds():
            for name, links, linux_text, windows_text in cases:
                with self.subTest(build=build, case=name):
                    work = harness.work_dir(self)
                    os.makedirs(os.path.join(work, "out", "top"))
                    make_tree(work, [("top/", None), ("top/f", 10)])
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

                    self.assertEqual(rc, 0, err)
                    s = sep(build)
                    if build == "windows":
                        self.assertEqual(err, b"")
                        self.assertEqual(mapping_lines(build, out), [mapping("top", "out\\top"),
                                                                     mapping("top\\f", "out\\top\\f")])
                    else:
                        expected = sorted(nowhere_notice(f"top/{link}", text) for link, _ in links)
                        self.assertEqual(sorted(lines(build, err)), expected)
                        self.assertEqual(len(mapping_lines(build, out)), 2 + len(links))
                    self.assertEqual(os.listdir(os.path.join(work, "out", "top")), ["f"])

    def tree_with_links_among_files(self, build):
        """top/ with ordinary files, top/self -> ., top/sub/up -> ..,
        top/sub/deeper/top -> top, and top/x, top/y, top/dead that lead
        nowhere, made again (a bounded number of times) until the build's
        listing shows an ordinary file before the links and one after them.
        The order follows from the names (ext4 lists in the order of their
        hashes, Wine in that of the names), so each attempt names its
        ordinary files anew."""
        for attempt in range(20):
            ordinary = [f"top/{c}{attempt}-{i}" for c in "az" for i in range(4)]
            ordinary += ["top/sub/g0", "top/sub/g1", "top/sub/deeper/h"]
            layout = [("top/", None), ("top/sub/", None), ("top/sub/deeper/", None)]
            layout += [(rel, 64 * KIB * (i % 3) + 100 * i) for i, rel in enumerate(ordinary)]
            work = harness.work_dir(self)
            os.makedirs(os.path.join(work, "out"))
            make_tree(work, layout)
            back = {"top/self": ".", "top/sub/up": "..", "top/sub/deeper/top": os.path.join(work, "top")}
            nowhere = {"top/x": ("y", "Too many levels of symbolic links"),
                       "top/y": ("x", "Too many levels of symbolic links"),
                       "top/dead": ("nowhere", "No such file or directory")}
            for link, points_to in list(back.items()) + [(k, v[0]) for k, v in nowhere.items()]:
                os.symlink(points_to, os.path.join(work, link))
            order = trees.listing_order(build, os.path.join(work, "top"))
            links = [i for i, n in enumerate(order) if os.path.islink(os.path.join(work, "top", n))]
            files = [i for i, n in enumerate(order) if f"top/{n}" in ordinary]
            if min(files) < min(links) and max(files) > max(links):
                return work, layout, ordinary, back, nowhere
        self.fail("the links came first or last in every listing")

    def test_links_back_into_the_tree_and_to_nowhere(self):
        # Links to their own directory (as /usr/bin/X11 -> .), to the parent,
        # to the top of the tree, links that name each other and a dangling
        # one, among ordinary files: each link is passed over with one
        # notice, and the copy holds every ordinary file once.  Wine shows
        # no link that leads nowhere (see test_links_that_lead_nowhere).
        # The Linux program runs again with directories listed without entry
        # types, as some file systems list them, when the library for that
        # is built (and no sanitizer's runtime must come first).
        runs = [(build, None) for build in builds()]
        untyped = os.environ.get("KESTROW_UNTYPED_LISTING")
        if "linux" in builds() and untyped and not harness.SANITIZED:
            runs.append(("linux", {"LD_PRELOAD": untyped}))
        for build, env in runs:
            with self.subTest(build=build, untyped_listing=env is not None):
                work, layout, ordinary, back, nowhere = self.tree_with_links_among_files(build)
                s = sep(build)

                rc, out, err = run(build, ["top", native(build, "out/")], cwd=work, env=env)

                self.assertEqual(rc, 0, err)
                expected = [parent_notice(native(build, link)) for link in back]
                if build == "linux":
                    expected += [nowhere_notice(link, text) for link, (_, text) in nowhere.items()]
                self.assertEqual(sorted(lines(build, err)), sorted(expected))
                maps = mapping_lines(build, out)
                shown = list(back) + (list(nowhere) if build == "linux" else [])
                for rel in [r for r, _ in layout] + shown:
                    source = native(build, rel.rstrip("/"))
                    self.assertEqual(maps.count(mapping(source, f"out{s}{source}")), 1, rel)
                self.assertEqual(len(maps), len(layout) + len(shown))
                copied = {}
                for dirpath, dirnames, filenames in os.walk(os.path.join(work, "out")):
                    for name in filenames:
                        path = os.path.join(dirpath, name)
                        copied[os.path.relpath(path, os.path.join(work, "out"))] = os.path.getsize(path)
                self.assertEqual(sorted(copied), sorted(ordinary))
                self.assertEqual(sum(copied.values()), sum(size for rel, size in layout if size is not None))
                for rel in ordinary:
                    self.assertTrue(same_content(os.path.join(work, rel), os.path.join(work, "out", rel)), rel)
                for rel in back:
                    self.assertFalse(os.path.lexists(os.path.join(work, "out", rel)), rel)

    def test_copy_of_the_current_directory_into_one_inside_it(self):
        # `kestrow . out/` with out inside: the target is the source itself,
        # which the check for a copy into itself refuses before anything is
        # made.  The check for links back never comes to see top/back -> .
        # or out, so it says nothing.
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                top = os.path.join(work, "top")
                make_tree(work, [("top/", None), ("top/a", 10), ("top/out/", None)])
                os.symlink(".", os.path.join(top, "back"))
                before = harness.listing(top)
                destination = native(build, "out/")

                rc, out, err = run(build, [".", destination], cwd=top)

                target = destination + "."
                newline = "\r\n" if build == "windows" else "\n"
                self.assertEqual((rc, err.decode()), (11, f"kestrow: cannot copy a directory into itself: "
                                                          f"'.' -> '{target}'{newline}"))
                self.assertEqual(lines(build, out), [mapping(".", target)])
                self.assertEqual(harness.listing(top), before)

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

    def test_usr_bin(self):
        # Debian's /usr/bin holds X11 -> ., which made copies of it without
        # end.  The copy holds /usr/bin once: it takes no more space than
        # /usr/bin itself and a copy of each file one of its links leads to.
        if not os.path.isdir("/usr/bin"):
            self.skipTest("no /usr/bin")
        # Linux only: under Wine, a source opened with the right to write its
        # attributes (to keep its last-access time) is a Unix file opened for
        # writing, and while it is open, starting that program (wine itself,
        # for the tests running beside this one) fails with "Text file busy".
        # The Windows program's links back are shown on trees of the tests'
        # own above.
        for build in [b for b in builds() if b == "linux"]:
            with self.subTest(build=build):
                work = harness.work_dir(self, "/var/tmp")
                out_dir = os.path.join(work, "out")
                os.mkdir(out_dir)
                allowed = space_of_tree_and_link_targets("/usr/bin")

                started = time.monotonic()
                rc, out, err = run(build, ["bin", native(build, out_dir + "/")], cwd="/usr", timeout=1800)
                seconds = time.monotonic() - started

                used = space_of_tree_and_link_targets(out_dir)
                sys.stderr.write(f"\n  {build}: /usr/bin copied in {seconds:.1f} s, {used >> 20} MiB "
                                 f"of at most {allowed >> 20} MiB\n")
                self.assertEqual(rc, 0, err[-2000:])
                notices = lines(build, err)
                if os.path.islink("/usr/bin/X11") and os.path.realpath("/usr/bin/X11") == "/usr/bin":
                    self.assertIn(parent_notice(native(build, "bin/X11")), notices)
                for line in notices:
                    self.assertTrue(line.startswith(("kestrow: link to a parent directory not followed: ",
                                                     "kestrow: link leads nowhere, not copied: ")), line)
                # The file system's own blocks (a large file's extent tree, a
                # directory grown entry by entry) differ by a few in the copy;
                # one more copy of anything would be far more than 1%.
                self.assertLessEqual(used, allowed * 1.01)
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
