"""Names taken exactly as written, and paths of any length.

kestrow.exe gives the system every name in its extended-length form
(\\\\?\\C:\\..., made absolute by kestrow itself), so the old path rules
of Windows do not apply: paths far over 260 characters work, and names
ending in a dot or a space, or named like a device (aux.txt), are the
files of exactly that name.  The Linux program takes every name as its
bytes anyway; the cases that mean the same on both run on both.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py.
"""

import os
import unittest

import harness
import trees
from harness import builds, lines, make_file, mapping, native, report, run

# Directory names of 60 characters: 5 levels pass 300 characters below
# the work directory, 17 pass 1,000.
LEVEL_NAME = "level-%02d-" + "x" * 51


def long_tree(root, levels):
    """A chain of `levels` directories under root/tree, with a file at every
    level and distinct times everywhere; returns the deepest file's path."""
    directory = os.path.join(root, "tree")
    os.mkdir(directory)
    chain = [directory]
    for level in range(levels):
        directory = os.path.join(directory, LEVEL_NAME % level)
        os.mkdir(directory)
        chain.append(directory)
    index = 0
    for directory in chain:
        make_file(os.path.join(directory, "f.bin"), 64 * 1024 + index, seed=index)
        trees.set_times(os.path.join(directory, "f.bin"), index)
        index += 1
    # Deepest first: filling a directory changes its times.
    for directory in reversed(chain):
        trees.set_times(directory, index)
        index += 1
    return os.path.join(chain[-1], "f.bin")


class LongPaths(unittest.TestCase):

    def test_trees_deeper_than_300_and_1000_characters(self):
        for levels, over in [(5, 300), (17, 1000)]:
            for build in builds():
                with self.subTest(build=build, over=over):
                    work = harness.work_dir(self)
                    deepest = long_tree(work, levels)
                    os.mkdir(os.path.join(work, "out"))
                    self.assertGreater(len(native(build, deepest)), over)

                    rc, out, err = run(build, ["tree", native(build, "out/")], cwd=work)

                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(trees.tree_records(os.path.join(work, "out", "tree")),
                                     trees.tree_records(os.path.join(work, "tree")))
                    deepest_source = os.path.relpath(deepest, work)
                    self.assertIn(mapping(native(build, deepest_source),
                                          native(build, "out/" + deepest_source)), lines(build, out))

    def test_absolute_destination_over_260_characters(self):
        # (Wine cannot start a program in a current directory that long.)
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                deepest = long_tree(work, 6)
                out = os.path.join(os.path.dirname(deepest), "out") + "/"
                os.makedirs(out + "tree")
                self.assertGreater(len(native(build, out)), 300)
                rc, _, err = run(build, ["tree/f.bin" if build == "linux" else "tree\\f.bin",
                                         native(build, out)], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.assertTrue(harness.same_content(os.path.join(work, "tree", "f.bin"),
                                                     out + "tree/f.bin"))


# Names that Windows' old rules change or take for devices, each beside
# the name they would be taken for, with contents of their own.
LOOKALIKES = ["a", "a.", "b", "b ", "aux", "aux.txt", "c..", "nul", "con.log"]


def make_lookalikes(directory):
    for name in LOOKALIKES:
        with open(os.path.join(directory, name), "wb") as f:
            f.write(b"content of <" + name.encode() + b">")


class ExactNames(unittest.TestCase):

    def check_copies(self, target_dir):
        for name in LOOKALIKES:
            with open(os.path.join(target_dir, name), "rb") as f:
                self.assertEqual(f.read(), b"content of <" + name.encode() + b">", name)
        self.assertEqual(sorted(os.listdir(target_dir)), sorted(LOOKALIKES))

    def test_trailing_dots_spaces_and_device_names_on_the_command_line(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                make_lookalikes(work)
                os.mkdir(os.path.join(work, "out"))
                # The lookalikes first: each must get its own target, not
                # fail on or fill the target of its plain name.
                sources = [n for n in LOOKALIKES if n not in ("a", "b", "aux")] + ["a", "b", "aux"]
                for name in sources:
                    rc, out, err = run(build, [name, native(build, "out/")], cwd=work)
                    self.assertEqual((rc, err), (0, b""), name)
                    self.assertEqual(lines(build, out)[0], mapping(name, native(build, "out/" + name)))
                self.check_copies(os.path.join(work, "out"))

    def test_trailing_dots_spaces_and_device_names_in_a_tree(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "tree"))
                make_lookalikes(os.path.join(work, "tree"))
                os.mkdir(os.path.join(work, "out"))
                rc, out, err = run(build, ["tree", native(build, "out/")], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.check_copies(os.path.join(work, "out", "tree"))


class RelativeForms(unittest.TestCase):

    def test_source_above_the_current_directory(self):
        # cwd work/a/b; "..\..\s\f.txt" into "out\" is out\..\..\s\f.txt,
        # which is work/a/s/f.txt: ".." taken as the names say.
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.makedirs(os.path.join(work, "a", "b", "out"))
                os.makedirs(os.path.join(work, "a", "s"))
                os.mkdir(os.path.join(work, "s"))
                make_file(os.path.join(work, "s", "f.txt"), 70000, seed=3)
                source = native(build, "../../s/f.txt")
                rc, out, err = run(build, [source, native(build, "out/")], cwd=os.path.join(work, "a", "b"))
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(lines(build, out)[0], mapping(source, native(build, "out/") + source))
                self.assertTrue(harness.same_content(os.path.join(work, "s", "f.txt"),
                                                     os.path.join(work, "a", "s", "f.txt")))

    def test_drive_relative_and_unc_destinations_with_a_long_tree(self):
        # Wine's drives and shares are links in the prefix's dosdevices:
        # Q: is dosdevices/q:, \\server\share is dosdevices/unc/server/share.
        # Q: has its root as its current directory here.
        harness.require("windows")
        share = "share-%d" % os.getpid()
        for destination, link_name in [("Q:", "q:"),
                                       ("\\\\kestrowhost\\%s\\" % share, "unc/kestrowhost/" + share)]:
            with self.subTest(destination=destination):
                work = harness.work_dir(self)
                long_tree(work, 6)
                place = os.path.join(work, "place")
                os.mkdir(place)
                harness.wine_env()
                link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", link_name)
                if os.path.lexists(link):
                    self.skipTest("%s is taken in this Wine prefix" % destination)
                os.makedirs(os.path.dirname(link), exist_ok=True)
                os.symlink(place, link)
                self.addCleanup(os.unlink, link)
                rc, out, err = run("windows", ["tree", destination], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(lines("windows", out)[0], mapping("tree", destination + "tree"))
                self.assertEqual(trees.tree_records(os.path.join(place, "tree")),
                                 trees.tree_records(os.path.join(work, "tree")))


class ControlCharactersToAFile(unittest.TestCase):
    """Names with control characters and bytes that are not UTF-8 are
    escaped on a terminal only (see tests/system/test_terminal.py): into
    a file or a pipe the mapping lines and notices carry their bytes."""

    NAMES = [b"a\x1b[2J\rX", b"b\x9b\xc2\x9b\x07", b"c\nkestrow: fake"]

    def test_linux_names_go_out_as_their_bytes(self):
        harness.require("linux")
        work = harness.work_dir(self)
        root = os.fsencode(work)
        tree = os.path.join(root, b"tree")
        os.makedirs(os.path.join(root, b"out"))
        os.mkdir(tree)
        for i, name in enumerate(self.NAMES):
            make_file(os.path.join(tree, name), 10 + i, seed=i)
        fifo = b"d\x1b]0;title\x07"
        os.mkfifo(os.path.join(tree, fifo))

        rc, out, err = run("linux", ["tree", "out/"], cwd=work)

        self.assertEqual(rc, 0, err)
        for name in self.NAMES:
            self.assertIn(b"'tree/" + name + b"' -> 'out/tree/" + name + b"'\n", out)
            self.assertTrue(os.path.exists(os.path.join(root, b"out/tree", name)))
        self.assertEqual(err, b"kestrow: not a regular file: 'tree/" + fifo + b"'\n")
        self.assertNotIn(b"\\", out)

    def test_windows_mapping_line_goes_out_as_its_bytes(self):
        # No Windows file name holds a control character: an argument that
        # names nothing still gets its mapping line before the open fails.
        harness.require("windows")
        work = harness.work_dir(self)
        os.mkdir(os.path.join(work, "out"))
        name = "a\x1b[2J\rX"

        rc, out, err = run("windows", [name, "out\\"], cwd=work)

        self.assertEqual(rc, harness.STATUS_SOURCE_OPEN)
        self.assertEqual(lines("windows", out), [mapping(name, "out\\" + name)])


class ReportLines(unittest.TestCase):
    """Every report is one line, ending in the build's one line end."""

    def test_reports_byte_for_byte(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                os.mkdir(os.path.join(work, "out"))
                make_file(os.path.join(work, "here.txt"), 10, seed=1)
                make_file(os.path.join(work, "out", "here.txt"), 3, seed=2)
                missing = "No such file or directory" if build == "linux" else "File not found."
                exists = "File exists" if build == "linux" else "File exists."
                no_path = "No such file or directory" if build == "linux" else "Path not found."
                for args, status, expected in [
                        (["absent.txt", native(build, "out/")], 2, report(build, "CreateFile", missing)),
                        (["here.txt", native(build, "out/")], 3, report(build, "CreateFile", exists)),
                        (["here.txt", native(build, "nowhere/")], 3, report(build, "CreateFile", no_path))]:
                    rc, _, err = run(build, args, cwd=work)
                    self.assertEqual((rc, err), (status, expected), args)


if __name__ == "__main__":
    unittest.main()
