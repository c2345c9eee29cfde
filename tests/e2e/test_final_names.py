"""End-to-end cases of final names: every file is written under a hidden
temporary name beside its final one and renamed there, never replacing,
once complete; a name taken meanwhile makes that rename refuse; long names
get temporaries within both systems' limits.

Environment: KESTROW_LINUX and KESTROW_EXE as in harness.py.
"""

import os
import re
import shutil
import subprocess
import threading
import time
import unittest

import harness
from harness import builds, make_file, native, same_content

KIB = harness.KIB
TEMPORARY = re.compile(r"\.(.+)\.kestrow-partial\.[0-9a-f]{16}")


def strace_or_skip(case):
    harness.require("linux")
    if shutil.which("strace") is None:
        case.skipTest("strace is not installed")


def traced(work, args, log, extra=()):
    cmd = ["strace", "-f", "-qq", "-s", "4096", "-o", log, "-e", "trace=openat,renameat2,linkat"]
    cmd += list(extra) + harness.command("linux", args)
    return subprocess.run(cmd, cwd=work, stdin=subprocess.DEVNULL, capture_output=True, timeout=300,
                          env=harness.traceable_environment())


def tree_files(root):
    found = []
    for top, _, names in os.walk(root):
        found += [os.path.relpath(os.path.join(top, n), root) for n in names]
    return sorted(found)


class FinalNames(unittest.TestCase):

    def test_only_a_rename_makes_a_final_name(self):
        """No final name of a file is ever opened or created: each file is
        made under a hidden temporary of its own name beside it, and its
        final name comes from one rename that refuses to replace."""
        strace_or_skip(self)
        work = harness.work_dir(self, "/var/tmp")
        src = os.path.join(work, "tree")
        os.makedirs(os.path.join(src, "sub"))
        for name, size in (("empty", 0), ("tail", 100), ("units", 128 * KIB), ("sub/both", 3 * 64 * KIB + 7)):
            make_file(os.path.join(src, name), size, seed=len(name))
        os.chmod(os.path.join(src, "sub", "both"), 0o444)
        os.mkdir(os.path.join(work, "out"))
        log = os.path.join(work, "trace")
        result = traced(work, ["tree", "out/"], log)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(tree_files(os.path.join(work, "out", "tree")), tree_files(src))
        for name in tree_files(src):
            self.assertTrue(same_content(os.path.join(src, name), os.path.join(work, "out", "tree", name)))
        with open(log) as f:
            calls = f.read()
        finals = {os.path.basename(n) for n in tree_files(src)}
        renamed = set()
        for line in calls.splitlines():
            opened = re.search(r'openat\([^,]+, "([^"]*)", ([^,)]*)', line)
            if opened and opened.group(1).startswith("out/") and os.path.basename(opened.group(1)) in finals:
                self.assertNotIn("O_CREAT", opened.group(2), line)
                self.assertNotIn("O_WRONLY", opened.group(2), line)
            moved = re.search(r'renameat2\([^,]+, "([^"]*)", [^,]+, "([^"]*)", RENAME_NOREPLACE\) = 0', line)
            if moved and not moved.group(2).endswith("~") and not moved.group(1).endswith("~"):
                old, new = os.path.basename(moved.group(1)), os.path.basename(moved.group(2))
                m = TEMPORARY.fullmatch(old)
                self.assertTrue(m and m.group(1) == new, line)
                renamed.add(new)
        self.assertEqual(renamed, finals)

    def test_name_taken_during_the_copy(self):
        """A file that appears under the final name while the copy runs is
        left as it is: the rename refuses, the report and status are those
        of an existing target, and the temporary is deleted."""
        strace_or_skip(self)
        work = harness.work_dir(self, "/var/tmp")
        make_file(os.path.join(work, "a.bin"), 200 * KIB + 3, seed=9)
        os.mkdir(os.path.join(work, "out"))
        final = os.path.join(work, "out", "a.bin")

        def intrude():
            # During the delay of the rename that publishes the file (the
            # probe's two come first).
            time.sleep(1.0)
            with open(final, "wb") as f:
                f.write(b"someone else's")

        intruder = threading.Thread(target=intrude)
        intruder.start()
        result = traced(work, ["a.bin", "out/"], os.devnull,
                        ["-e", "inject=renameat2:delay_enter=3000000:when=3"])
        intruder.join()
        self.assertEqual(result.returncode, harness.STATUS_TARGET_CREATE)
        self.assertEqual(result.stderr, harness.report("linux", "CreateFile", "File exists"))
        with open(final, "rb") as f:
            self.assertEqual(f.read(), b"someone else's")
        self.assertEqual(os.listdir(os.path.join(work, "out")), ["a.bin"])

    def test_longest_names_copy(self):
        """A name as long as the system takes gets a temporary cut to fit,
        in bytes on Linux and in UTF-16 units on Windows, and copies; two
        such names that differ only past the cut stay apart."""
        for build in builds():
            with self.subTest(build=build):
                work = harness.work_dir(self)
                # (Wine keeps its names on Linux, so 255 bytes bound both.)
                names = ["a" * 254 + "1", "a" * 254 + "2", "\u00e9" * 127 + "x"]
                src = os.path.join(work, "src")
                os.mkdir(src)
                for i, name in enumerate(names):
                    make_file(os.path.join(src, name), 70 * KIB + i, seed=i)
                os.mkdir(os.path.join(work, "out"))
                rc, out, err = harness.run(build, ["src", native(build, "out/")], cwd=work)
                self.assertEqual((rc, err), (0, b""), out)
                self.assertEqual(sorted(os.listdir(os.path.join(work, "out", "src"))), sorted(names))
                for name in names:
                    self.assertTrue(same_content(os.path.join(src, name), os.path.join(work, "out", "src", name)))


if __name__ == "__main__":
    unittest.main()
