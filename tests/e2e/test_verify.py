"""End-to-end copies with --verify, by both builds.

A verified run prints what a plain run prints, and after each file's trace
one line more, "XXH128 (TARGET) = HEX", which `xxhsum -c` accepts against
the targets and, renamed, against the sources.  A read-back that fails (the
first read of the target's temporary made to fail by strace) fails the
copy with status 12 and deletes the temporary.  A copy continued with
--continue is proven whole, its kept part read again.  Bytes changed
below the file cache are the system tests'
(tests/system/test_verify_media.py).
"""

import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import BLOCK_SIZE, KIB, builds, lines, make_file, native, run, sep
from test_continue import temporary_for

FILES = [("empty", 0), ("one", 1), ("unit", 64 * KIB), ("tail", 3 * 64 * KIB + 7), ("block-and-a-bit", BLOCK_SIZE + 1)]

# A read of a copy's temporary in an strace log with paths (-y).
TEMPORARY_READ = re.compile(r"read(?:64)?\(\d+<([^>]*\.kestrow-partial\.[0-9a-f]{16})>")


def xxhsum_check(manifest_lines, cwd):
    """`xxhsum -c` of the lines: (returncode, its output)."""
    manifest = os.path.join(cwd, "manifest.xxh")
    with open(manifest, "w") as f:
        f.write("".join(line + "\n" for line in manifest_lines))
    p = subprocess.run(["xxhsum", "-c", manifest], cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout + p.stderr


class Verified(unittest.TestCase):
    def setUp(self):
        if shutil.which("xxhsum") is None:
            self.skipTest("xxhsum is not installed (Debian's xxhash)")

    def make_sources(self, work):
        for seed, (name, size) in enumerate(FILES, 1):
            make_file(os.path.join(work, name), size, seed=seed)
        harness.make_sparse(os.path.join(work, "holes"), BLOCK_SIZE + 5 * 64 * KIB + 3,
                            ((64 * KIB, b"data" * 1000), (BLOCK_SIZE, b"more")))
        os.mkdir(os.path.join(work, "tree"))
        make_file(os.path.join(work, "tree", "inner"), 100_000, seed=9)
        return [name for name, _ in FILES] + ["holes", "tree"]

    def test_a_verified_run_adds_one_checkable_line_per_file(self):
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self, "/var/tmp")
                sources = self.make_sources(work)
                os.mkdir(os.path.join(work, "plain"))
                os.mkdir(os.path.join(work, "proven"))
                rc, plain, err = run(build, sources + [native(build, "plain/")], cwd=work, timeout=600)
                self.assertEqual((rc, err), (0, b""))
                rc, proven, err = run(build, ["--verify"] + sources + [native(build, "proven/")], cwd=work,
                                      timeout=600)
                self.assertEqual((rc, err), (0, b""))
                self.assertTrue(harness.crlf_ok(build, proven), proven)

                plain_lines = [line.replace("plain" + sep(build), "proven" + sep(build))
                               for line in lines(build, plain)]
                proven_lines = lines(build, proven)
                sums = [line for line in proven_lines if line.startswith("XXH128 (")]
                # Nothing else changes, and each line follows its file's trace.
                self.assertEqual([line for line in proven_lines if line not in sums], plain_lines)
                for i, line in enumerate(proven_lines):
                    if line in sums:
                        self.assertTrue(proven_lines[i - 1].endswith("."), proven_lines[i - 1])
                self.assertEqual(len(sums), len(FILES) + 2)

                # The Windows program names its targets with "\": xxhsum
                # here reads "/".
                sums = [line.replace("\\", "/") for line in sums]
                rc, text = xxhsum_check(sums, work)
                self.assertEqual(rc, 0, text)
                rc, text = xxhsum_check([line.replace("(proven/", "(") for line in sums], work)
                self.assertEqual(rc, 0, text)
                shutil.rmtree(os.path.join(work, "plain"))
                shutil.rmtree(os.path.join(work, "proven"))

    def test_a_read_back_that_fails_deletes_the_target(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self, "/var/tmp")
                make_file(os.path.join(work, "f"), BLOCK_SIZE + 7, seed=3)
                os.mkdir(os.path.join(work, "out"))
                target = os.path.join(work, "out", "f")
                program = harness.command(build, ["--verify", "f", native(build, "out/")])
                if build == "windows":
                    harness.wine_env()
                # The file read back is the temporary the copy is written
                # under: its name, from a first run's reads.
                log = os.path.join(work, "reads")
                p = subprocess.run(["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=read,pread64"] + program,
                                   cwd=work, capture_output=True, timeout=600, env=harness.traceable_environment())
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(log, errors="replace") as f:
                    read_back = TEMPORARY_READ.search(f.read()).group(1)
                os.unlink(target)
                # The temporary's only reads are the read-back's.
                cmd = ["strace", "-f", "-qq", "-o", "/dev/null", "-P", read_back, "-e", "trace=read,pread64",
                       "-e", "inject=read,pread64:error=EIO:when=1"] + program
                p = subprocess.run(cmd, cwd=work, capture_output=True, timeout=600,
                                   env=harness.traceable_environment())
                self.assertEqual(p.returncode, 12, p.stderr)
                self.assertIn(b"(in ReadFile)", p.stderr)
                self.assertNotIn(b"XXH128", p.stdout)
                self.assertEqual(os.listdir(os.path.join(work, "out")), [], "the target or its temporary is left")

    def test_a_continued_copy_is_proven_whole(self):
        """The part an earlier run left in the temporary is read again from
        the source and from the target: the line covers the whole file, and
        a kept part that differs from its source fails the copy, which is
        then never published."""
        harness.require("linux")
        work = harness.work_dir(self, "/var/tmp")
        size = BLOCK_SIZE + 3 * 64 * KIB + 5
        source = make_file(os.path.join(work, "f"), size, seed=4)
        with open(source, "rb") as f:
            data = f.read()
        out = os.path.join(work, "out")
        # (what the temporary holds, the status, whether the copy is published)
        cases = [("a block and some units", data[:BLOCK_SIZE + 2 * 64 * KIB + 10], 0, True),
                 ("a unit changed", data[:64 * KIB] + b"?" * (64 * KIB) + data[2 * 64 * KIB:BLOCK_SIZE], 12, False)]
        for what, held, status, published in cases:
            with self.subTest(held=what):
                if os.path.exists(out):
                    harness.remove_tree(out)
                os.mkdir(out)
                with open(os.path.join(out, temporary_for(source, "f")), "wb") as f:
                    f.write(held)
                rc, stdout, err = run("linux", ["--continue", "--verify", "f", "out/"], cwd=work)
                self.assertEqual(rc, status, err)
                self.assertEqual(os.listdir(out), ["f"] if published else [])
                sums = [line for line in lines("linux", stdout) if line.startswith("XXH128 (")]
                if published:
                    self.assertEqual(err, b"")
                    self.assertEqual(len(sums), 1)
                    rc, text = xxhsum_check([sums[0].replace("(out/", "(")], work)
                    self.assertEqual(rc, 0, text)
                else:
                    self.assertEqual(err, b"kestrow: verification failed: 'out/f'\n")
                    self.assertEqual(sums, [])


if __name__ == "__main__":
    unittest.main()
