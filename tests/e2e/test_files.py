"""End-to-end copies of single files by the built programs.

Each case runs the real program (the Linux one natively, kestrow.exe under
Wine) on real files in a fresh directory on the disk, and checks what it
printed, its exit status, and the files it left.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py; a build whose
variable is empty is skipped.  KESTROW_SANITIZE names the sanitizers the
Linux program was built with (the address-space case cannot run then).
"""

import os
import subprocess
import unittest

import harness
import trees
from harness import KIB, MIB, builds, lines, make_file, mapping, native, report, run, same_content, sep
from trees import file_lines

GIB = 1 << 30
BLOCK = harness.BLOCK_SIZE
USAGE = "Usage: kestrow srcfiles... dstdir"

# (size, trace): a block is read ("."), its 64 KiB-aligned part written
# ("+", also when empty), a tail below 64 KiB reopened for ("%") and
# written ("+"); the last "." is the read that finds the end.
SIZES_AND_TRACES = [
    (0, "."),
    (1, ".+%+."),
    (64 * KIB - 1, ".+%+."),
    (64 * KIB, ".+."),
    (3 * 64 * KIB + 7, ".+%+."),
    (BLOCK, ".+."),
    (BLOCK + 1, ".+.+%+."),
    (2 * BLOCK + 100, ".+.+.+%+."),
]


def dense_trace(size):
    """The trace of a file of `size` bytes, whatever its holes."""
    blocks, last = divmod(size, BLOCK)
    trace = ".+" * blocks
    if last:
        trace += ".+" + ("%+" if last % (64 * KIB) else "")
    return trace + "."


# (case, size, pieces written: (offset, bytes)); everything else is hole.
SPARSE_SOURCES = [
    # All 64 bits of the size line; data at the start, across a block
    # boundary and a 64 KiB unit in the middle, across 4 GiB and in the
    # last bytes, which are a tail below 64 KiB.
    ("data at start, middle and end", 4 * GIB + 7,
     [(0, b"start"), (68 * BLOCK - 3, b"across a block"), (68 * BLOCK + 64 * KIB - 4, b"across a unit"),
      (4 * GIB - 2, b"4G!"), (4 * GIB + 3, b"tail")]),
    ("all hole", 2 * BLOCK + 100, []),
    ("only data a tail under 64 KiB", BLOCK + 1000, [(BLOCK + 10, b"x" * 990)]),
    ("hole at the end", BLOCK + 3 * 64 * KIB, [(0, os.urandom(MIB)), (BLOCK - 5, b"crossing")]),
]


def new_out(work, name="out"):
    path = os.path.join(work, name)
    os.mkdir(path)
    return path


class Content(unittest.TestCase):
    """Every size is copied byte for byte, with the trace of its blocks."""

    def test_sizes(self):
        for build in builds():
            work = harness.work_dir(self, "/var/tmp")
            out_dir = new_out(work)
            for seed, (size, trace) in enumerate(SIZES_AND_TRACES, 1):
                with self.subTest(build=build, size=size):
                    name = f"f{size}.bin"
                    make_file(os.path.join(work, name), size, seed=seed)

                    rc, out, err = run(build, [name, native(build, "out/")], cwd=work)

                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(lines(build, out),
                                     file_lines(name, "out" + sep(build) + name, size, trace))
                    self.assertTrue(harness.crlf_ok(build, out), out)
                    target = os.path.join(out_dir, name)
                    self.assertTrue(same_content(os.path.join(work, name), target))
                    # The big ones go at once: the disk is shared.
                    os.unlink(target)
                    os.unlink(os.path.join(work, name))

    def test_sparse_sources_keep_their_holes(self):
        # Each source is written only where its pieces are; the rest are
        # holes.  The Linux program writes only the 64 KiB units that hold
        # data; kestrow.exe under Wine is told of no holes and copies the
        # same content dense.  Trace and size line are a dense file's.
        unit = 64 * KIB
        for name, size, pieces in SPARSE_SOURCES:
            for build in builds():
                with self.subTest(name, build=build):
                    work = harness.work_dir(self, "/var/tmp")
                    new_out(work)
                    source = harness.make_sparse(os.path.join(work, "img"), size, pieces)
                    target = os.path.join(work, "out", "img")
                    self.addCleanup(lambda t=target: os.path.exists(t) and os.unlink(t))

                    rc, out, err = run(build, ["img", native(build, "out/")], cwd=work, timeout=600)

                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(lines(build, out),
                                     [mapping("img", "out" + sep(build) + "img"),
                                      "File size = 0x%X, block size = 0x3C00000" % size, dense_trace(size)])
                    self.assertEqual(os.path.getsize(target), size)
                    self.assertTrue(same_content(source, target))
                    if build == "linux":
                        source_runs = harness.data_ranges(source)
                        self.assertTrue(harness.covers(harness.data_ranges(target), source_runs))
                        # Widening a range to whole units adds less than a
                        # unit at each of its ends.
                        self.assertLessEqual(os.stat(target).st_blocks * 512,
                                             os.stat(source).st_blocks * 512 + 2 * unit * len(source_runs))
                    os.unlink(target)

    def test_names_with_spaces_newlines_dashes_and_raw_bytes(self):
        # Linux names are bytes, used as given.
        harness.require("linux")
        work = harness.work_dir(self)
        new_out(work)
        for raw in [b"with space", b"new\nline", b"-leading-dash", b"--", b"raw \xff\xfe"]:
            with self.subTest(name=raw):
                source = os.path.join(work.encode(), raw)
                with open(source, "wb") as f:
                    f.write(raw * 3)
                name = os.fsdecode(raw)
                rc, out, err = run("linux", harness.as_sources(name, "out/"), cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.assertTrue(out.startswith(b"'" + raw + b"' -> 'out/" + raw + b"'\n"), out)
                self.assertTrue(same_content(source, os.path.join(work.encode(), b"out", raw)))


def pick_time(build, index):
    """A distinctive time the build can carry exactly: nanoseconds on
    Linux, 100 ns ticks under Windows."""
    odd_ns = 0 if build == "windows" else 89
    return trees.stamp_ns(index) + odd_ns


def time_in_units(build, ns):
    return ns // 100 if build == "windows" else ns


class Metadata(unittest.TestCase):
    """Times and (Linux) permission bits carry over exactly."""

    def test_times(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                new_out(work)
                # A tail too, so that the times survive the reopen.
                for index, size in enumerate([0, 5, 64 * KIB, 64 * KIB + 5]):
                    name = f"t{size}"
                    source = os.path.join(work, name)
                    make_file(source, size, seed=index)
                    mtime = pick_time(build, index)
                    atime = mtime + 86_400_000_000_000
                    os.utime(source, ns=(atime, mtime))

                    rc, out, err = run(build, [name, native(build, "out/")], cwd=work)

                    self.assertEqual((rc, err), (0, b""), name)
                    s, t = os.stat(source), os.stat(os.path.join(work, "out", name))
                    self.assertEqual(t.st_mtime_ns, mtime, name)
                    self.assertEqual(time_in_units(build, t.st_atime_ns),
                                     time_in_units(build, s.st_atime_ns), name)
                    # The copy's reads leave the source's access time as it
                    # was, though it is old enough for relatime to move it.
                    # Wine reads through read() without O_NOATIME and takes
                    # the all-ones time for "no change", so there it moves.
                    if build == "linux":
                        self.assertEqual(s.st_atime_ns, atime, name)

    def test_permission_bits_whatever_the_umask(self):
        harness.require("linux")
        work = harness.work_dir(self)
        new_out(work)
        old_umask = os.umask(0o077)
        self.addCleanup(os.umask, old_umask)
        for mode in (0o600, 0o640, 0o755, 0o444, 0o604, 0o751, 0o4755):
            for size in (3, 64 * KIB):
                with self.subTest(mode=oct(mode), size=size):
                    name = f"m{mode:o}_{size}"
                    make_file(os.path.join(work, name), size, seed=mode)
                    os.chmod(os.path.join(work, name), mode)

                    rc, out, err = run("linux", [name, "out/"], cwd=work)

                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(oct(harness.mode_of(os.path.join(work, "out", name))), oct(mode))

    def test_read_only_sources_as_unprivileged_user(self):
        # The target takes the read-only mode only once its content is in:
        # the tail's reopen and the times still work on it.
        harness.require("linux")
        if not harness.can_switch_user():
            self.skipTest("needs root and setpriv to run as user 65534")
        work = harness.work_dir(self, "/var/tmp")
        out_dir = new_out(work)
        harness.give_to_nobody(out_dir)
        for size, trace in [(0, "."), (100, ".+%+."), (64 * KIB, ".+."), (64 * KIB + 5, ".+%+.")]:
            with self.subTest(size=size):
                name = f"ro{size}"
                source = os.path.join(work, name)
                make_file(source, size, seed=size)
                os.chmod(source, 0o444)
                os.utime(source, ns=(trees.stamp_ns(2), trees.stamp_ns(1) + 1))

                rc, out, err = run("linux", [name, "out/"], cwd=work, user=True)

                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(lines("linux", out), file_lines(name, "out/" + name, size, trace))
                target = os.path.join(out_dir, name)
                self.assertTrue(same_content(source, target))
                self.assertEqual(oct(harness.mode_of(target)), "0o444")
                self.assertEqual(os.stat(target).st_mtime_ns, trees.stamp_ns(1) + 1)
                self.assertEqual(os.stat(target).st_uid, harness.NOBODY)


class Failures(unittest.TestCase):
    """Each failure has its status and report; the first one ends the run."""

    def test_existing_target_left_as_it_was(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                new_out(work)
                make_file(os.path.join(work, "a.txt"), 100 * KIB, seed=1)
                target = os.path.join(work, "out", "a.txt")
                make_file(target, 70 * KIB + 3, seed=2)
                os.chmod(target, 0o640)
                os.utime(target, ns=(trees.stamp_ns(5), trees.stamp_ns(4)))
                before = os.stat(target)

                rc, out, err = run(build, ["a.txt", native(build, "out/")], cwd=work)

                self.assertEqual(rc, 3)
                text = "File exists." if build == "windows" else "File exists"
                self.assertEqual(err, report(build, "CreateFile", text))
                self.assertEqual(lines(build, out), [mapping("a.txt", "out" + sep(build) + "a.txt")])
                after = os.stat(target)
                self.assertEqual((after.st_size, after.st_mtime_ns, after.st_atime_ns, after.st_mode),
                                 (before.st_size, before.st_mtime_ns, before.st_atime_ns, before.st_mode))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), harness.pattern(70 * KIB + 3, seed=2))

    def test_run_stops_at_the_first_failure(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                new_out(work)
                for seed, name in enumerate(["a", "b", "c"], 1):
                    make_file(os.path.join(work, name), 10, seed=seed)
                make_file(os.path.join(work, "out", "b"), 4, seed=9)

                rc, out, err = run(build, ["a", "b", "c", native(build, "out/")], cwd=work)

                self.assertEqual(rc, 3)
                s = sep(build)
                self.assertEqual(lines(build, out),
                                 file_lines("a", f"out{s}a", 10, ".+%+.") + [mapping("b", f"out{s}b")])
                self.assertTrue(same_content(os.path.join(work, "a"), os.path.join(work, "out", "a")))
                self.assertEqual(sorted(os.listdir(os.path.join(work, "out"))), ["a", "b"])

    def test_missing_paths(self):
        # (case, source to make, arguments, status, Linux text, Windows text)
        cases = [
            ("missing source", None, ["nothing.txt", "out/"], 2,
             "No such file or directory", "File not found."),
            ("missing intermediate directory", "sub/a.txt", ["sub/a.txt", "out/"], 3,
             "No such file or directory", "Path not found."),
            ("missing destination", "a.txt", ["a.txt", "nowhere/"], 3,
             "No such file or directory", "Path not found."),
        ]
        for build in builds():
            for name, make, args, status, linux_text, windows_text in cases:
                with self.subTest(build=build, case=name):
                    work = harness.work_dir(self)
                    new_out(work)
                    if make:
                        os.makedirs(os.path.dirname(os.path.join(work, make)) or work, exist_ok=True)
                        make_file(os.path.join(work, make), 10, seed=1)
                    args = [native(build, a) for a in args]

                    rc, out, err = run(build, args, cwd=work)

                    text = windows_text if build == "windows" else linux_text
                    self.assertEqual((rc, err), (status, report(build, "CreateFile", text)))
                    self.assertEqual(lines(build, out), [mapping(args[0], args[1] + args[0])])
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])
                    self.assertFalse(os.path.exists(os.path.join(work, "nowhere")))

    def test_usage(self):
        cases = [
            ("no arguments", []),
            ("one argument", ["a.txt"]),
            ("destination ending in a letter", ["a.txt", "out"]),
            ("source ending in /", ["sub/", "out/"]),
            ("source ending in \\", ["sub\\", "out/"]),
            ("empty source", ["", "out/"]),
        ]
        for build in builds():
            work = harness.work_dir(self)
            new_out(work)
            os.mkdir(os.path.join(work, "sub"))
            make_file(os.path.join(work, "a.txt"), 10, seed=1)
            for name, args in cases:
                with self.subTest(build=build, case=name):
                    rc, out, err = run(build, args, cwd=work)
                    self.assertEqual((rc, out), (1, b""))
                    self.assertEqual(lines(build, err), [USAGE])
                    self.assertTrue(harness.crlf_ok(build, err), err)
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])


class Options(unittest.TestCase):
    """Options stand before the first source; every other argument is a
    source, as it was before there were options."""

    def test_help_and_version(self):
        for build in builds():
            work = harness.work_dir(self)
            new_out(work)
            make_file(os.path.join(work, "a.txt"), 10, seed=1)
            help_words = ["--help", "/?"] if build == "windows" else ["--help"]
            cases = [[word] for word in help_words] + [["--help", "a.txt", native(build, "out/")]]
            for args in cases:
                with self.subTest(build=build, args=args):
                    rc, out, err = run(build, args, cwd=work)
                    self.assertEqual((rc, err), (0, b""))
                    text = lines(build, out)
                    self.assertEqual(text[0], "Usage: kestrow [options] srcfiles... dstdir")
                    for option in help_words + ["--version", "--"]:
                        self.assertTrue(any(line.startswith(f"  {option} ") for line in text), (option, text))
                    self.assertTrue(harness.crlf_ok(build, out), out)
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])
            with self.subTest(build=build, args="--version"):
                rc, out, err = run(build, ["--version"], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.assertRegex(lines(build, out)[0], r"^kestrow \d+\.\d+\.\d+$")
                self.assertEqual(len(lines(build, out)), 1)

    def test_arguments_that_stay_sources(self):
        # (case, arguments before the destination, what is copied)
        cases = [
            ("an option's name after a source", ["a.txt", "--help"], ["a.txt", "--help"]),
            ("an option's name after --", ["--", "--help"], ["--help"]),
            ("-- after --", ["--", "--"], ["--"]),
            ("-- after a source", ["a.txt", "--"], ["a.txt", "--"]),
            ("an unknown option", ["--foo"], ["--foo"]),
        ]
        for build in builds():
            for name, args, copied in cases:
                with self.subTest(build=build, case=name):
                    work = harness.work_dir(self)
                    new_out(work)
                    for i, source in enumerate(["a.txt", "--help", "--", "--foo"]):
                        make_file(os.path.join(work, source), 10 + i, seed=i)

                    rc, out, err = run(build, args + [native(build, "out/")], cwd=work)

                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual([line for line in lines(build, out) if line.startswith("'")],
                                     [mapping(c, native(build, "out/") + c) for c in copied])
                    self.assertEqual(sorted(os.listdir(os.path.join(work, "out"))), sorted(copied))
                    for c in copied:
                        self.assertTrue(same_content(os.path.join(work, c), os.path.join(work, "out", c)))

    def test_unknown_option_that_names_nothing_fails_as_a_source(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                new_out(work)
                rc, out, err = run(build, ["--foo", native(build, "out/")], cwd=work)
                self.assertEqual(rc, harness.STATUS_SOURCE_OPEN)
                self.assertEqual(lines(build, out), [mapping("--foo", native(build, "out/--foo"))])
                self.assertTrue(harness.has_report(err), err)

    def test_usage_when_the_options_leave_too_few_arguments(self):
        for build in builds():
            work = harness.work_dir(self)
            new_out(work)
            make_file(os.path.join(work, "a.txt"), 10, seed=1)
            for args in (["--"], ["--", native(build, "out/")], ["--", "a.txt"]):
                with self.subTest(build=build, args=args):
                    rc, out, err = run(build, args, cwd=work)
                    self.assertEqual((rc, out), (1, b""))
                    self.assertEqual(lines(build, err), [USAGE])
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])


class TargetNames(unittest.TestCase):
    """The target is the destination text followed by the source text."""

    def test_names(self):
        # (case, source, destination, target text, where the copy lands)
        cases = [
            ("leading dot dropped, its separator kept", "./a.txt", "out/", "out//a.txt", "out/a.txt"),
            ("relative path kept", "sub/b.txt", "out/", "out/sub/b.txt", "out/sub/b.txt"),
            ("parent outside the destination", "../x", "out/", "out/../x", "x"),
            ("leading dot of a deeper path", "./sub/b.txt", "out/", "out//sub/b.txt", "out/sub/b.txt"),
        ]
        for build in builds():
            for name, source, destination, target, lands in cases:
                with self.subTest(build=build, case=name):
                    top = harness.work_dir(self)
                    work = os.path.join(top, "cwd")
                    os.makedirs(os.path.join(work, "out", "sub"))
                    os.mkdir(os.path.join(work, "sub"))
                    make_file(os.path.join(work, "a.txt"), 7, seed=1)
                    make_file(os.path.join(work, "sub", "b.txt"), 8, seed=2)
                    make_file(os.path.join(top, "x"), 9, seed=3)
                    source, destination = native(build, source), native(build, destination)

                    rc, out, err = run(build, [source, destination], cwd=work)

                    self.assertEqual((rc, err), (0, b""))
                    self.assertEqual(lines(build, out)[0], mapping(source, native(build, target)))
                    self.assertTrue(same_content(os.path.join(work, source.replace("\\", "/")),
                                                 os.path.join(work, lands)))

    def test_destination_ending_in_a_colon_on_linux(self):
        # A colon is an ordinary character on Linux: "out:" makes the
        # target "out:a.txt" in the current directory.
        harness.require("linux")
        work = harness.work_dir(self)
        new_out(work)
        make_file(os.path.join(work, "a.txt"), 7, seed=1)
        rc, out, err = run("linux", ["a.txt", "out:"], cwd=work)
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(lines("linux", out)[0], mapping("a.txt", "out:a.txt"))
        self.assertTrue(same_content(os.path.join(work, "a.txt"), os.path.join(work, "out:a.txt")))
        self.assertEqual(os.listdir(os.path.join(work, "out")), [])


class MemoryLimit(unittest.TestCase):
    def test_no_room_for_the_transfer_buffer(self):
        harness.require("linux")
        if harness.SANITIZED:
            self.skipTest("a sanitized build cannot start under an address-space limit")
        work = harness.work_dir(self)
        new_out(work)
        make_file(os.path.join(work, "a.txt"), 10, seed=1)
        cmd = ["prlimit", "--as=41943040"] + harness.command("linux", ["a.txt", "out/"])
        # A Linux program only: no wine server can inherit the pipes.
        p = subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        self.assertEqual((p.returncode, p.stdout), (7, b""))
        self.assertEqual(p.stderr, report("linux", "VirtualAlloc", "Cannot allocate memory"))
        self.assertEqual(os.listdir(os.path.join(work, "out")), [])


class WindowsOnly(unittest.TestCase):
    """What only the Windows program shows, under Wine."""

    def setUp(self):
        harness.require("windows")

    def test_backslash_and_drive_paths_and_crlf(self):
        work = harness.work_dir(self)
        os.makedirs(os.path.join(work, "out", "docs"))
        os.mkdir(os.path.join(work, "docs"))
        make_file(os.path.join(work, "docs", "a.txt"), 64 * KIB + 1, seed=1)
        absolute_out = native("windows", os.path.join(work, "out") + "/")
        for source, destination, target in [
                ("docs\\a.txt", "out\\", "out\\docs\\a.txt"),
                ("docs\\a.txt", absolute_out.lower(), absolute_out.lower() + "docs\\a.txt")]:
            with self.subTest(destination=destination):
                rc, out, err = run("windows", [source, destination], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out, ("\r\n".join(file_lines(source, target, 64 * KIB + 1, ".+%+."))
                                       + "\r\n").encode())
                self.assertTrue(same_content(os.path.join(work, "docs", "a.txt"),
                                             os.path.join(work, "out", "docs", "a.txt")))
                os.unlink(os.path.join(work, "out", "docs", "a.txt"))

    def test_drive_letter_destination(self):
        # "a.txt Q:" goes to Q:'s current directory, its root here, and
        # ".\a.txt Q:" to its root: a drive made for the test shows both.
        work = harness.work_dir(self)
        drive_dir = new_out(work, "drive")
        make_file(os.path.join(work, "a.txt"), 5, seed=1)
        harness.wine_env()
        link = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "q:")
        if os.path.lexists(link):
            self.skipTest("drive Q: is taken in this Wine prefix")
        os.symlink(drive_dir, link)
        self.addCleanup(os.unlink, link)
        for source, target in [("a.txt", "Q:a.txt"), (".\\a.txt", "Q:\\a.txt")]:
            with self.subTest(source=source):
                rc, out, err = run("windows", [source, "Q:"], cwd=work)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(lines("windows", out)[0], mapping(source, target))
                self.assertTrue(same_content(os.path.join(work, "a.txt"),
                                             os.path.join(drive_dir, "a.txt")))
                os.unlink(os.path.join(drive_dir, "a.txt"))

    def test_source_open_for_writing_elsewhere(self):
        # kestrow shares its source for reading only: a writer elsewhere
        # bars it, whatever that writer shares; a reader does not.
        # (access, share mode of the holder, status)
        cases = [("w", 0, 2), ("w", 3, 2), ("rw", 7, 2), ("r", 1, 0), ("r", 0, 2)]
        for access, share, status in cases:
            with self.subTest(access=access, share=share):
                work = harness.work_dir(self)
                new_out(work)
                source = os.path.join(work, "held.bin")
                make_file(source, 64 * KIB + 9, seed=1)
                with harness.HoldOpen(source, share=share, access=access, cwd=work):
                    rc, out, err = run("windows", ["held.bin", "out\\"], cwd=work)
                self.assertEqual(rc, status, err)
                if status:
                    self.assertEqual(err, report("windows", "CreateFile", "Sharing violation."))
                    self.assertEqual(os.listdir(os.path.join(work, "out")), [])
                else:
                    self.assertTrue(same_content(source, os.path.join(work, "out", "held.bin")))

    def test_hidden_and_read_only_attributes(self):
        work = harness.work_dir(self)
        new_out(work)
        # (name, hidden, read-only); sizes with a tail, which is written
        # through a reopened handle.
        cases = [("plain", False, False), ("hidden", True, False),
                 ("readonly", False, True), ("both", True, True)]
        for name, hidden, readonly in cases:
            with self.subTest(name=name):
                source = os.path.join(work, name)
                make_file(source, 64 * KIB + 3, seed=len(name))
                flags = (["+h"] if hidden else []) + (["+r"] if readonly else [])
                if flags:
                    harness.wine_attrib(source, *flags)

                rc, out, err = run("windows", [name, "out\\"], cwd=work)

                self.assertEqual((rc, err), (0, b""))
                target = os.path.join(work, "out", name)
                self.assertTrue(same_content(source, target))
                got = harness.win_attrs(target)
                self.assertEqual((got["hidden"], got["readonly"]), (hidden, readonly))


if __name__ == "__main__":
    unittest.main()
