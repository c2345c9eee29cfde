"""Trees whose names are in many scripts, copied by both programs.

kestrow.exe takes its arguments from the wide command line and gives the
system wide names, so it copies every name whatever the process's code
page; its names and the system's messages go out as UTF-8. These tests
copy a tree with Latin, Greek, Cyrillic, CJK and emoji names (and a name
the 1252 code page lacks) and check that the copy has the same name bytes,
content and last-write times, and that the program prints the names and
the system messages as UTF-8. The same program built without its UTF-8
manifest, which runs in the 1252 code page, must do the same.

Environment: KESTROW_LINUX, KESTROW_EXE (see harness.py) and
KESTROW_EXE_NOMANIFEST, the Windows program without its manifest.

Wine runs get LC_ALL=C.UTF-8: Wine converts names and arguments between
Windows and Linux in the charset of the Unix locale, so a non-UTF-8 locale
would lose every non-ASCII name before kestrow sees it. Wine takes the C
locale for U.S. English, whose ANSI code page is 1252 (OEM: 437); that is
the code page the program without the manifest runs in.
"""

import os
import subprocess
import tempfile
import unittest

import harness
from harness import builds, lines, native, run
from trees import record, tree_records

# Both spellings of "café": ext4 and NTFS keep them apart, so a layer that
# normalizes names would merge them or lose one.
CAFE_COMPOSED = "caf\u00e9"
CAFE_DECOMPOSED = "cafe\u0301"

# (path below the tree, size); directories end in "/". Every name but
# the ASCII one and the 1252 ones has characters that 1252 lacks.
TREE = [
    ("ascii.txt", 11),
    (CAFE_COMPOSED + "_na\u00efve_\u00c6r\u00f8.txt", 4096),
    (CAFE_DECOMPOSED + ".txt", 3),
    ("\u0141\u00f3d\u017a.txt", 70001),           # Łódź: Ł and ź are not in 1252
    ("\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/", 0),   # Ελληνικά
    ("\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac/\u03b1\u03bb\u03c6\u03b1.bin", 1),
    ("\u041f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440.txt", 513),  # Привет мир
    ("\u65e5\u672c\u8a9e/", 0),                      # 日本語
    ("\u65e5\u672c\u8a9e/\u6587\u5b57\u5217.txt", 65536),
    # The longest name ext4 takes: 255 bytes, 85 characters of 3 bytes.
    ("\u65e5\u672c\u8a9e/" + "\u8a9e" * 85, 7),
    ("\U0001f985_\u0433\u043d\u0435\u0437\u0434\u043e/", 0),   # 🦅_гнездо
    ("\U0001f985_\u0433\u043d\u0435\u0437\u0434\u043e/\U0001f95a.txt", 0),
    ("\U0001f985_\u0433\u043d\u0435\u0437\u0434\u043e/\u6df1/", 0),
    ("\U0001f985_\u0433\u043d\u0435\u0437\u0434\u043e/\u6df1/\u03a9\u043c\u00e9\u8a9e\U0001f985.txt", 200),
]

# A file named on the command line itself, beside the tree.
TOP_FILE = "\u6771\u4eac_\u0394\u03b5\u03bb\u03c6\u03bf\u03af.txt"   # 東京_Δελφοί

# Last-write times in whole 100 ns units, the resolution of a FILETIME,
# and far from the time of the run, so a time left uncopied shows.
BASE_TIME_NS = 1_262_304_000_000_000_000   # 2010-01-01
TIME_STEP_NS = 86_400_123_456_700          # a day and a bit, in 100 ns steps

WINE_ENV = {"LC_ALL": "C.UTF-8"}


def make_tree(root):
    """Lay out TREE under root/tree and TOP_FILE under root, with
    distinct content and times; returns the entries' relative paths."""
    tree = os.path.join(root, "tree")
    os.mkdir(tree)
    for seed, (rel, size) in enumerate(TREE):
        path = os.path.join(tree, rel)
        if rel.endswith("/"):
            os.mkdir(path)
        else:
            harness.make_file(path, size, seed=seed + 1)
    harness.make_file(os.path.join(root, TOP_FILE), 99, seed=99)
    # Deepest first: filling a directory changes its times.
    stamps = sorted([rel.rstrip("/") for rel, _ in TREE] + [""],
                    key=lambda r: r.count("/"), reverse=True)
    for i, rel in enumerate(stamps):
        set_times(os.path.join(tree, rel), i)
    set_times(os.path.join(root, TOP_FILE), len(stamps))


def set_times(path, i):
    mtime = BASE_TIME_NS + i * TIME_STEP_NS
    os.utime(path, ns=(mtime + 3 * TIME_STEP_NS, mtime))


def expected_mappings(build):
    """The mapping line of every item the run copies, in the build's form."""
    def mapping(source):
        return "'%s' -> '%s'" % (native(build, source), native(build, "out/" + source))
    items = ["tree"] + ["tree/" + rel.rstrip("/") for rel, _ in TREE] + [TOP_FILE]
    return sorted(mapping(s) for s in items)


def mapping_lines(build, out):
    return sorted(l for l in lines(build, out) if l.startswith("'") and "' -> '" in l)


def run_wine_program(exe, args, cwd, env):
    """Run a Windows program other than KESTROW_EXE the way harness.run
    runs that one: under Wine, with the output captured through files."""
    harness.wine_env()
    full_env = dict(os.environ)
    full_env.update(env)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        proc = subprocess.run(["wine", exe] + list(args), cwd=cwd, env=full_env,
                              stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                              timeout=harness.DEFAULT_TIMEOUT, check=False)
        out.seek(0)
        err.seek(0)
        return proc.returncode, out.read(), err.read()


def assert_utf8(test, data):
    try:
        data.decode("utf-8")
    except UnicodeDecodeError as e:
        test.fail("not UTF-8: %s in %r" % (e, data))


def nomanifest_exe():
    path = os.environ.get("KESTROW_EXE_NOMANIFEST")
    if not path:
        raise unittest.SkipTest("KESTROW_EXE_NOMANIFEST unset")
    return os.path.abspath(path)


def env_for(build):
    return WINE_ENV if build == "windows" else None


# A name of the 1252 code page named on the command line itself.
TOP_FILE_1252 = "\u00c6r\u00f8_na\u00efve.txt"


class CopyNamesInAnyScript(unittest.TestCase):

    def check_copy(self, exe_run, build):
        with tempfile.TemporaryDirectory() as d:
            make_tree(d)
            harness.make_file(os.path.join(d, TOP_FILE_1252), 5, seed=98)
            set_times(os.path.join(d, TOP_FILE_1252), 50)
            os.mkdir(os.path.join(d, "out"))
            rc, out, err = exe_run(["tree", TOP_FILE, TOP_FILE_1252, native(build, "out/")], d, env_for(build))
            self.assertEqual(rc, 0, err.decode("utf-8", "replace"))
            self.assertEqual(err, b"")
            self.assertEqual(tree_records(os.path.join(d, "out", "tree")),
                             tree_records(os.path.join(d, "tree")))
            for top in (TOP_FILE, TOP_FILE_1252):
                self.assertEqual(record(os.path.join(d, "out", top)), record(os.path.join(d, top)))
            # The names go out as the UTF-8 they are, not as "?".
            assert_utf8(self, out)
            mappings = [l for l in mapping_lines(build, out) if TOP_FILE_1252 not in l]
            self.assertEqual(mappings, expected_mappings(build))

    def test_copy_keeps_names_content_and_times(self):
        if not builds():
            self.skipTest("no build under test")
        for build in builds():
            with self.subTest(build=build):
                self.check_copy(lambda args, cwd, env: run(build, args, cwd=cwd, env=env), build)

    def test_without_manifest_too(self):
        # The narrow code page no longer matters: names outside it are
        # copied, and names inside it still come from the command line.
        harness.require("windows")
        exe = nomanifest_exe()
        self.check_copy(lambda args, cwd, env: run_wine_program(exe, args, cwd, env), "windows")


# Messages in the user's language, for a missing source: (Wine's locale,
# a pattern of the script that language's text is written in).
MESSAGE_LANGUAGES = [
    ("ru_RU.UTF-8", "[\u0400-\u04ff]{4}"),                 # Cyrillic
    ("ja_JP.UTF-8", "[\u3040-\u30ff\u4e00-\u9fff]{4}"),    # kana and kanji
]


class MessagesInTheUsersLanguage(unittest.TestCase):
    """Wine shows a message in the language of the Unix locale; the
    message tables are Wine's own, so the locale need not be installed
    as long as the names stay ASCII."""

    def check_report(self, exe_run):
        for locale, script in MESSAGE_LANGUAGES:
            with self.subTest(locale=locale), tempfile.TemporaryDirectory() as d:
                os.mkdir(os.path.join(d, "out"))
                rc, out, err = exe_run(["absent.txt", "out\\"], d, {"LC_ALL": locale})
                self.assertEqual(rc, 2, err)
                prefix = harness.report_head("CreateFile")
                self.assertTrue(err.startswith(prefix), err)
                text = err[len(prefix):]
                # FormatMessageW's text in UTF-8, on one line.
                assert_utf8(self, text)
                self.assertRegex(text.decode("utf-8"), script)
                self.assertTrue(text.endswith(b"\r\n") and b"\n" not in text[:-1], text)

    def test_report_is_readable_utf8(self):
        harness.require("windows")
        self.check_report(lambda args, cwd, env: run("windows", args, cwd=cwd, env=env))

    def test_without_manifest_report_is_readable_utf8_too(self):
        harness.require("windows")
        exe = nomanifest_exe()
        self.check_report(lambda args, cwd, env: run_wine_program(exe, args, cwd, env))


if __name__ == "__main__":
    unittest.main()
