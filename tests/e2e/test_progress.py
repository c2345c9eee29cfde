"""The progress status, seen through files: with standard error redirected
nothing extra is written unless KESTROW_PROGRESS=always asks for it, and
what `always` writes is a row of well-formed status lines that ends
cleared.  Both builds; the screen itself is tested in test_terminal.py.
"""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import builds, make_file, native, run

MIB = 1 << 20

# One status draw: back to the line's start, the text, erase the rest.
DRAW = re.compile(rb"\r([^\r\x1b]*)\x1b\[K")
CLEAR = b"\r\x1b[K"
FILE_FIGURES = re.compile(
    r"^ *(\d+)%  \d+(\.\d+)? [KMGTPE]?i?B / \d+(\.\d+)? [KMGTPE]?i?B"
    r"(  \d+(\.\d+)? [KMGTPE]?i?B/s  (\d+:)?\d+:\d\d left)?$")
TREE_PREFIX = re.compile(r"^(\d+)/(\d+) done  ")


def make_sources(work):
    """A file of two blocks and a tail, and a small tree beside it."""
    make_file(os.path.join(work, "big.bin"), 130 * MIB + 5, seed=3)
    os.makedirs(os.path.join(work, "tree", "sub"))
    make_file(os.path.join(work, "tree", "a.txt"), 100, seed=4)
    # Big enough that a status is drawn while it is copied.
    make_file(os.path.join(work, "tree", "sub", "b.bin"), 130 * MIB, seed=5)


def fresh_out(work):
    return tempfile.mkdtemp(prefix="out-", dir=work)


def status_texts(err):
    """The texts drawn, after checking that `err` is draws and clears only
    and ends cleared; the rest (messages) is returned beside them."""
    texts = []
    rest = bytearray()
    position = 0
    for match in DRAW.finditer(err):
        rest += err[position:match.start()]
        position = match.end()
        if match.group(1):
            texts.append(match.group(1).decode("utf-8"))
    rest += err[position:]
    return texts, bytes(rest)


class Redirected(unittest.TestCase):

    def run_three_ways(self, build, work, sources):
        """(rc, out, err) with KESTROW_PROGRESS unset, never and always."""
        results = {}
        for setting in (None, "never", "always"):
            out_dir = fresh_out(work)
            env = {} if setting is None else {"KESTROW_PROGRESS": setting}
            # The same destination text each time, so the outputs compare.
            os.rename(out_dir, os.path.join(work, "out"))
            results[setting] = run(build, sources + [native(build, "out/")], cwd=work, env=env)
            os.rename(os.path.join(work, "out"), out_dir)
        return results

    def test_nothing_extra_unless_always_and_then_well_formed(self):
        for build in builds():
            with self.subTest(build=build), tempfile.TemporaryDirectory(dir="/var/tmp") as work:
                make_sources(work)
                results = self.run_three_ways(build, work, ["big.bin", "tree"])
                plain = results[None]
                self.assertEqual(plain[0], 0, plain[2])
                self.assertEqual(plain[2], b"")
                self.assertEqual(results["never"], plain)
                rc, out, err = results["always"]
                self.assertEqual((rc, out), plain[:2])
                self.assertTrue(err.endswith(CLEAR), err[-40:])
                texts, rest = status_texts(err)
                self.assertEqual(rest, b"")
                self.assertTrue(texts)
                percents = []
                for text in texts:
                    self.assertLess(len(text), 80, text)
                    tree = TREE_PREFIX.match(text)
                    figures = text[tree.end():] if tree else text
                    if tree:
                        # The path comes last, after two spaces.
                        figures = figures.rsplit("  ", 1)[0] if not FILE_FIGURES.match(figures) else figures
                    self.assertRegex(figures, FILE_FIGURES)
                    if not tree:
                        percents.append(int(FILE_FIGURES.match(figures).group(1)))
                # The big file's percentage only grows.
                self.assertEqual(percents, sorted(percents))
                self.assertTrue(any(TREE_PREFIX.match(t) and "sub" in t for t in texts), texts)

    def test_a_failure_report_follows_a_cleared_status(self):
        for build in builds():
            with self.subTest(build=build), tempfile.TemporaryDirectory(dir="/var/tmp") as work:
                make_sources(work)
                args = ["big.bin", "tree", native(build, "out/")]
                results = []
                for env in ({}, {"KESTROW_PROGRESS": "always"}):
                    # The tree's big file is there already: status 3.
                    os.makedirs(os.path.join(work, "out", "tree", "sub"))
                    open(os.path.join(work, "out", "tree", "sub", "b.bin"), "wb").close()
                    results.append(run(build, args, cwd=work, env=env))
                    os.rename(os.path.join(work, "out"), fresh_out(work))
                plain, (rc, out, err) = results
                self.assertEqual(plain[0], 3)
                self.assertEqual((rc, out), plain[:2])
                texts, rest = status_texts(err)
                self.assertTrue(texts)
                self.assertEqual(rest, plain[2])
                # Cleared right before the report, nothing drawn after it.
                self.assertTrue(err.endswith(CLEAR + plain[2]), err[-120:])

class SeveralAtOnce(unittest.TestCase):
    """Eight files at once, the first held back (strace delays its reads,
    Linux program only): while the copy waits for it, the status names it
    as the item in turn and its rate counts what the workers write."""

    def test_the_status_moves_while_the_item_in_turn_is_waited_for(self):
        strace = shutil.which("strace")
        if strace is None or "linux" not in builds():
            self.skipTest("needs strace and the Linux program")
        with tempfile.TemporaryDirectory(dir="/var/tmp") as work:
            os.mkdir(os.path.join(work, "tree"))
            for i in range(40):
                make_file(os.path.join(work, "tree", f"f{i:02}"), 200 * 1024, seed=i)
            os.mkdir(os.path.join(work, "out"))
            os.mkdir(os.path.join(work, "out2"))
            listed = run("linux", ["tree", "out/"], cwd=work, env={"KESTROW_FILES_AT_ONCE": "1"})[1]
            first = re.search(rb"'tree/(f\d\d)' ->", listed).group(1).decode()
            prefix = [strace, "-f", "-qq", "-o", "/dev/null", "-P", os.path.join(work, "tree", first),
                      "-e", "trace=read", "-e", "inject=read:delay_enter=500000"]
            env = dict(harness.traceable_environment(), KESTROW_FILES_AT_ONCE="8", KESTROW_PROGRESS="always")
            proc = subprocess.run(prefix + harness.command("linux", ["tree", "out2/"]), cwd=work, env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                  timeout=300)
            err = proc.stderr
            self.assertEqual(proc.returncode, 0, err)
            texts, rest = status_texts(err)
            self.assertEqual(rest, b"")
            waiting = [t for t in texts if TREE_PREFIX.match(t) and TREE_PREFIX.match(t).group(1) == "0"]
            # Drawn before the first item is done, naming it, with a rate.
            self.assertTrue(any(first in t and "B/s" in t for t in waiting), texts[:8])


if __name__ == "__main__":
    unittest.main()
