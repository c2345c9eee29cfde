"""End-to-end: several small files of a tree copied at once
(KESTROW_FILES_AT_ONCE) show exactly what a copy of one file at a time
shows, fail as it fails, and leave what it leaves.

Each case runs the same command twice, with one file at a time and with
eight, from the same directory into a destination of the same name, and
compares status, standard output, standard error and the target tree.  A
file that fails late in copy order but early in time is made so with strace
(-P limits what strace delays or fails to the one path), Linux program only.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py.
"""

import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from harness import builds, make_file, make_sparse, native, run, same_content

KIB = harness.KIB
MIB = harness.MIB
MANY = "8"
FILES_AT_ONCE = "KESTROW_FILES_AT_ONCE"
TEMPORARY_MARK = ".kestrow-partial."


def tree_mixed(root, build):
    """Sizes around the workers' limit (256 KiB) and the unit (64 KiB), empty
    files and directories, files before, between and after directories, a
    file with holes, and on Linux a FIFO, a link that leads nowhere and
    links to files and to a directory."""
    sizes = [0, 1, 4095, 64 * KIB, 64 * KIB + 1, 256 * KIB, 256 * KIB + 1, 300 * KIB, MIB, 3 * MIB, 7 * KIB]
    for i, size in enumerate(sizes):
        make_file(os.path.join(root, f"top{i}"), size, seed=i)
    for d in range(3):
        sub = os.path.join(root, f"dir{d}")
        os.makedirs(os.path.join(sub, "inner"))
        for i in range(12):
            make_file(os.path.join(sub, f"f{i}"), (i * 29 * KIB + d * 1000) % (400 * KIB), seed=100 + i)
        make_file(os.path.join(sub, "inner", "deep"), 5 * KIB, seed=d)
    os.mkdir(os.path.join(root, "empty"))
    make_sparse(os.path.join(root, "holes"), 900 * KIB, ((0, b"head"), (512 * KIB, b"middle")))
    if build == "linux":
        os.mkfifo(os.path.join(root, "fifo"))
        os.symlink("missing", os.path.join(root, "nowhere"))
        # Links to a file, small and large, and to a directory.
        os.symlink("top10", os.path.join(root, "to_small"))
        os.symlink("top9", os.path.join(root, "to_large"))
        os.symlink("dir0", os.path.join(root, "to_dir"))


def tree_many(root, build):
    """Three hundred files of 4-7 KiB in three directories."""
    rng = random.Random(7)
    for d in range(3):
        os.mkdir(os.path.join(root, f"d{d}"))
        for i in range(100):
            make_file(os.path.join(root, f"d{d}", f"f{i:03}"), rng.randint(4 * KIB, 7 * KIB), seed=d * 100 + i)


def walk_order(build, root):
    """The files directly under root in the order of the program's walk, as
    a copy of them shows it (Wine lists in an order of its own)."""
    work = os.path.dirname(root)
    os.mkdir(os.path.join(work, "order"))
    status, out, err = run(build, [os.path.basename(root), native(build, "order/")], cwd=work,
                           env={FILES_AT_ONCE: "1"})
    assert status == 0, err
    shutil.rmtree(os.path.join(work, "order"))
    name = re.escape(os.path.basename(root))
    return [m.group(1).decode() for m in re.finditer(rb"^'" + name.encode() + rb"[\\/]([^'\\/]+)' -> ", out, re.M)]


def leftovers(root):
    return [os.path.join(d, n) for d, _, names in os.walk(root) for n in names if TEMPORARY_MARK in n]


def tree_state(root):
    """What a target tree holds: names, sizes, modes and modification times."""
    state = []
    for path in harness.listing(root):
        st = os.lstat(os.path.join(root, path))
        state.append((path, st.st_size if not path.endswith("/") else 0, st.st_mode, st.st_mtime_ns))
    return state


class Runs:
    """The same command with one file at a time and with several."""

    def __init__(self, case, build, work):
        self.case, self.build, self.work = case, build, work

    def copy(self, count, args, prefix=(), prepare=None):
        dst = os.path.join(self.work, "dst")
        shutil.rmtree(dst, ignore_errors=True)
        os.mkdir(dst)
        if prepare:
            prepare(dst)
        cmd = list(prefix) + harness.command(self.build, list(args) + [native(self.build, "dst/")])
        if prefix:
            env = dict(harness.traceable_environment(), **{FILES_AT_ONCE: count})
            env.pop("KESTROW_PROGRESS", None)
            proc = subprocess.run(cmd, cwd=self.work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  stdin=subprocess.DEVNULL, timeout=300)
            outcome = (proc.returncode, proc.stdout, proc.stderr)
        else:
            outcome = run(self.build, list(args) + [native(self.build, "dst/")], cwd=self.work,
                          env={FILES_AT_ONCE: count})
        kept = os.path.join(self.work, f"dst{count}")
        shutil.rmtree(kept, ignore_errors=True)
        os.rename(dst, kept)
        return outcome, kept

    def same(self, args, prefix=(), prepare=None):
        """Runs both ways; asserts they agree and returns (one's outcome, its tree)."""
        one, one_tree = self.copy("1", args, prefix, prepare)
        many, many_tree = self.copy(MANY, args, prefix, prepare)
        self.case.assertEqual(one[0], many[0], many[2])
        self.case.assertEqual(one[1], many[1])
        self.case.assertEqual(one[2], many[2])
        self.case.assertEqual(tree_state(one_tree), tree_state(many_tree))
        self.case.assertEqual(leftovers(many_tree), [])
        return one, one_tree


class OutputIdentity(unittest.TestCase):
    def test_trees_copy_as_one_file_at_a_time_does(self):
        for b in builds():
            for maker in (tree_mixed, tree_many):
                with self.subTest(build=b, tree=maker.__name__), tempfile.TemporaryDirectory() as d:
                    src = os.path.join(d, "src")
                    os.mkdir(src)
                    maker(src, b)
                    (status, out, err), tree = Runs(self, b, d).same(["src"])
                    self.assertEqual(status, 0, err)
                    for path in harness.listing(src):
                        full = os.path.join(src, path)
                        if os.path.isfile(full) and not os.path.islink(full):
                            self.assertTrue(same_content(full, os.path.join(tree, "src", path)), path)

    def test_several_sources_and_a_failing_one_between_them(self):
        for b in builds():
            with self.subTest(build=b), tempfile.TemporaryDirectory() as d:
                for name in ("a", "c"):
                    os.mkdir(os.path.join(d, name))
                    tree_many(os.path.join(d, name), b)
                (status, _, err), _ = Runs(self, b, d).same(["a", "missing", "c"])
                self.assertEqual(status, harness.STATUS_SOURCE_OPEN, err)


class FailureOrder(unittest.TestCase):
    """The first failure in copy order decides, whatever fails first in time;
    nothing after it is published."""

    # (case, position of the failing file in the walk, its size, how it
    # fails, position of a file before it that is held back, or None)
    CASES = [
        ("early small file, all after it in flight", 0, 6 * KIB, "taken", None),
        ("late small file fails first, an earlier one held back", 9, 5 * KIB, "taken", 3),
        ("late small file's read fails, an earlier one held back", 9, 5 * KIB, "read", 2),
        ("large file after small ones in flight", 6, 2 * MIB, "read", 1),
        ("small file's read fails at once, earlier ones larger", 12, 4 * KIB, "read", None),
    ]

    def make_tree(self, build, src, failing_size, failing_at):
        os.mkdir(src)
        for i in range(24):
            make_file(os.path.join(src, f"f{i:02}"), 250 * KIB - i * KIB, seed=i)
        names = walk_order(build, src)
        failing = names[failing_at]
        os.remove(os.path.join(src, failing))
        make_file(os.path.join(src, failing), failing_size, seed=99)
        return names, failing

    def test_the_earlier_file_is_reported_and_later_ones_left_out(self):
        strace = shutil.which("strace")
        for b in builds():
            for name, failing_at, size, how, held_at in self.CASES:
                if b != "linux" and (how != "taken" or held_at is not None):
                    continue
                if (how != "taken" or held_at is not None) and strace is None:
                    continue
                with self.subTest(build=b, case=name), tempfile.TemporaryDirectory() as d:
                    src = os.path.join(d, "src")
                    names, failing = self.make_tree(b, src, size, failing_at)
                    prefix = []
                    # strace takes one path: a held-back file is delayed
                    # by it, or else the failing file's read fails.
                    if held_at is not None and how == "taken":
                        prefix = [strace, "-f", "-qq", "-o", "/dev/null", "-P", os.path.join(src, names[held_at]),
                                  "-e", "trace=read", "-e", "inject=read:delay_enter=400000"]
                    elif how == "read":
                        prefix = [strace, "-f", "-qq", "-o", "/dev/null", "-P", os.path.join(src, failing),
                                  "-e", "trace=read", "-e", "inject=read:error=EIO"]

                    def prepare(dst):
                        if how == "taken":
                            os.makedirs(os.path.join(dst, "src"))
                            with open(os.path.join(dst, "src", failing), "wb") as f:
                                f.write(b"theirs")
                            os.utime(os.path.join(dst, "src", failing), (1_000_000_000, 1_000_000_000))

                    (status, out, err), tree = Runs(self, b, d).same(["src"], prefix, prepare)
                    self.assertNotEqual(status, 0)
                    self.assertIn(harness.mapping(os.path.join("src", failing),
                                                  os.path.join("dst", "src", failing)).encode(),
                                  out.replace(b"\\", b"/").replace(b"\r\n", b"\n"))
                    copied = set(os.listdir(os.path.join(tree, "src")))
                    expected = set(names[:failing_at]) | ({failing} if how == "taken" else set())
                    self.assertEqual(copied, expected)


class FailureBeforeDirectories(unittest.TestCase):
    """The walk goes on into directories while files before them are in
    flight: when one of those fails, the directories made ahead, with the
    files in flight in them, are gone again, and one that holds the failure
    keeps what came before it, with its times, as one file at a time."""

    # (case, the failing item (a top-level position, or a name in the
    # directory at a top-level position), how it fails, position of a
    # top-level file before it held back, or None); positions as
    # position() gives them.
    CASES = [
        ("file fails first, directories after it", 1, "taken", None),
        ("file fails behind a held-back one, directories after it", "before a directory", "taken", "early"),
        ("file in a later directory fails, an earlier file held back", ("last directory", "g03"), "taken", "early"),
        ("listing of a later directory fails, an earlier file held back", "last directory", "listing", "early"),
    ]

    def make_tree(self, src):
        os.mkdir(src)
        for i in range(10):
            make_file(os.path.join(src, f"f{i:02}"), 20 * KIB + i * 17 * KIB, seed=i)
        for d in range(4):
            sub = os.path.join(src, f"d{d}")
            os.makedirs(os.path.join(sub, "inner"))
            for i in range(6):
                make_file(os.path.join(sub, f"g{i:02}"), 5 * KIB + i * KIB, seed=10 * d + i)
            make_file(os.path.join(sub, "inner", "deep"), 3 * KIB, seed=d)

    @staticmethod
    def position(names, which):
        """A top-level position in the walk: a number, the first file, the
        first file after it that a directory follows, or the last directory."""
        if isinstance(which, int):
            return which
        files = [i for i, n in enumerate(names) if n.startswith("f")]
        directories = [i for i, n in enumerate(names) if n.startswith("d")]
        if which == "early":
            return files[0]
        if which == "before a directory":
            return next(i for i in files[1:] if i < directories[-1])
        return directories[-1]

    def test_directories_made_ahead_are_undone(self):
        strace = shutil.which("strace")
        for b in builds():
            for name, failing, how, held in self.CASES:
                if b != "linux" and (how != "taken" or held is not None):
                    continue
                if (how != "taken" or held is not None) and strace is None:
                    continue
                with self.subTest(build=b, case=name), tempfile.TemporaryDirectory() as d:
                    src = os.path.join(d, "src")
                    self.make_tree(src)
                    names = walk_order(b, src)
                    inside = isinstance(failing, tuple)
                    at = self.position(names, failing[0] if inside else failing)
                    failing_path = os.path.join(names[at], failing[1]) if inside else names[at]
                    prefix = []
                    if held is not None:
                        prefix = [strace, "-f", "-qq", "-o", "/dev/null",
                                  "-P", os.path.join(src, names[self.position(names, held)]),
                                  "-e", "trace=read,getdents64", "-e", "inject=read:delay_enter=400000"]
                    if how == "listing":
                        prefix += ["-P", os.path.join(src, failing_path), "-e", "inject=getdents64:error=EIO"]

                    def prepare(dst):
                        if how == "taken":
                            os.makedirs(os.path.dirname(os.path.join(dst, "src", failing_path)), exist_ok=True)
                            with open(os.path.join(dst, "src", failing_path), "wb") as f:
                                f.write(b"theirs")
                            os.utime(os.path.join(dst, "src", failing_path), (1_000_000_000, 1_000_000_000))

                    (status, _, err), tree = Runs(self, b, d).same(["src"], prefix, prepare)
                    self.assertNotEqual(status, 0, err)
                    copied = set(os.listdir(os.path.join(tree, "src")))
                    self.assertEqual(copied, set(names[:at + 1]))


class NameTakenDuringTheCopy(unittest.TestCase):
    """A name taken while its file is copied, in a directory the run made,
    is found by the file's move.  The files after it, moved at once with it
    by the workers, lose their names again: none is left under a final
    name, as a copy of one file at a time never gives them one."""

    def test_files_moved_with_it_are_taken_back(self):
        strace = shutil.which("strace")
        if strace is None:
            self.skipTest("strace holds the file back")
        b = "linux"
        for count in ("1", MANY):
            with self.subTest(files_at_once=count), tempfile.TemporaryDirectory() as d:
                src = os.path.join(d, "src")
                os.mkdir(src)
                for i in range(300):
                    make_file(os.path.join(src, f"f{i:03}"), 4 * KIB + i * 7, seed=i)
                first = walk_order(b, src)[0]
                os.mkdir(os.path.join(d, "dst"))
                taken = os.path.join(d, "dst", "src", first)
                cmd = [strace, "-f", "-qq", "-o", "/dev/null", "-P", os.path.join(src, first), "-e", "trace=read",
                       "-e", "inject=read:delay_enter=500000"] + harness.command(b, ["src", "dst/"])
                env = dict(harness.traceable_environment(), **{FILES_AT_ONCE: count})
                env.pop("KESTROW_PROGRESS", None)
                p = subprocess.Popen(cmd, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
                deadline = time.monotonic() + 20
                while not os.path.isdir(os.path.dirname(taken)) and time.monotonic() < deadline:
                    time.sleep(0.001)
                with open(taken, "wb") as f:
                    f.write(b"theirs")
                out, err = p.communicate(timeout=120)
                self.assertEqual(p.returncode, harness.STATUS_TARGET_CREATE, err)
                self.assertIn(b"File exists", err)
                self.assertEqual(os.listdir(os.path.dirname(taken)), [first])
                with open(taken, "rb") as f:
                    self.assertEqual(f.read(), b"theirs")


class Interruptions(unittest.TestCase):
    """Interrupted while the workers are busy: no temporary and no partial
    file is left, and the copy run again with --continue completes."""

    ROUNDS = 6

    def test_no_temporary_is_left(self):
        seed = int(os.environ.get("KESTROW_INTERRUPT_SEED") or time.time_ns() % 1_000_000)
        print(f"\n{self.id()}: KESTROW_INTERRUPT_SEED={seed}")
        rng = random.Random(seed)
        b = "linux"
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "src")
            os.mkdir(src)
            for k in range(3):
                os.mkdir(os.path.join(src, f"d{k}"))
                for i in range(300):
                    make_file(os.path.join(src, f"d{k}", f"f{i:03}"), 4 * KIB + (i * 613) % (250 * KIB), seed=i)
            cmd = harness.command(b, ["src", "dst/"])
            env = dict(os.environ, **{FILES_AT_ONCE: MANY})
            env.pop("KESTROW_PROGRESS", None)
            for _ in range(self.ROUNDS):
                shutil.rmtree(os.path.join(d, "dst"), ignore_errors=True)
                os.mkdir(os.path.join(d, "dst"))
                with tempfile.TemporaryFile() as err:
                    p = subprocess.Popen(cmd, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=err)
                    time.sleep(rng.uniform(0.02, 0.4))
                    # Not SIGINT, which a shell without job control has its
                    # background commands ignore (and kestrow keeps ignored).
                    sig = rng.choice([signal.SIGTERM, signal.SIGHUP])
                    p.send_signal(sig)
                    status = p.wait(timeout=60)
                    err.seek(0)
                    text = err.read()
                if status == 0:
                    continue
                self.assertEqual(status, -sig, text)
                self.assertTrue(text.endswith(b"kestrow: interrupted\n"), text)
                target = os.path.join(d, "dst", "src")
                self.assertEqual(leftovers(os.path.join(d, "dst")), [])
                for parent, _, files in os.walk(target):
                    for name in files:
                        copy = os.path.join(parent, name)
                        source = os.path.join(src, os.path.relpath(copy, target))
                        self.assertTrue(same_content(source, copy), f"partial {copy}")
                status, _, text = run(b, ["--continue", "src", "dst/"], cwd=d, env={FILES_AT_ONCE: MANY})
                self.assertEqual(status, 0, text)
                self.assertEqual(harness.listing(target), harness.listing(src))


if __name__ == "__main__":
    unittest.main()
