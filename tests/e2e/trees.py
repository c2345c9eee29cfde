"""Fixtures shared by the file and directory end-to-end tests.

Distinctive times, the lines of a copied file, and the listing order of a
directory as each build's own system gives it.  What every suite shares
(the program's facts, work directories, reports) is in harness.py.
"""

import hashlib
import os
import shutil
import subprocess
import tempfile

import harness

# Old, distinctive times in whole 100 ns units, so that both builds can
# carry them exactly (a FILETIME counts 100 ns ticks).
BASE_TIME_NS = 1_000_000_000_123_456_700      # 2001-09-09
TIME_STEP_NS = 3_600_000_000_100               # an hour and a tick


def stamp_ns(index):
    """The index-th distinctive time, in nanoseconds since 1970."""
    return BASE_TIME_NS + index * TIME_STEP_NS


def set_times(path, index, follow=True):
    """Give path last-access and last-write times of its own (the access
    time a little later, so that an exchange of the two shows)."""
    mtime = stamp_ns(index)
    os.utime(path, ns=(mtime + 7 * 86_400_000_000_000, mtime), follow_symlinks=follow)


# --------------------------------------------------------------------------
# What kestrow prints
# --------------------------------------------------------------------------

def file_lines(source, target, size, trace):
    """The three lines of one copied file."""
    return [harness.mapping(source, target), harness.size_line(size), trace]


def mapping_lines(build, out):
    """Only the mapping lines of a run's standard output."""
    return [line for line in harness.lines(build, out) if line.startswith("'")]


# --------------------------------------------------------------------------
# What a copy must keep
# --------------------------------------------------------------------------

def record(path):
    """What a copy must keep of one file or directory."""
    st = os.lstat(path)
    if os.path.isdir(path):
        return ("dir", st.st_mtime_ns)
    with open(path, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    return ("file", st.st_size, st.st_mtime_ns, digest)


def tree_records(root):
    """{relative path as bytes: record} for root and everything below it.
    Names are compared as the bytes on disk, not as decoded text."""
    broot = os.fsencode(root)
    out = {b".": record(broot)}
    for dirpath, dirnames, filenames in os.walk(broot):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            out[os.path.relpath(full, broot)] = record(full)
    return out


# --------------------------------------------------------------------------
# Windows tools under Wine
# --------------------------------------------------------------------------

def run_wine_tool(args, cwd):
    """Run a Windows tool of the Wine prefix: (status, stdout, stderr).

    Output goes through files: the command may start the wine server."""
    harness.wine_env()
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(["wine"] + args, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, timeout=harness.DEFAULT_TIMEOUT).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def listing_order(build, path):
    """The names in directory path in the order the build's system lists
    them: readdir's on Linux, FindFirstFile's (through cmd's dir) under
    Wine."""
    if build == "linux":
        return os.listdir(path)
    status, out, err = run_wine_tool(["cmd", "/c", "dir", "/b", "/a",
                                      harness.native("windows", os.path.abspath(path))], None)
    if status != 0:
        raise RuntimeError(f"dir {path}: {status} {out!r} {err!r}")
    return harness.lines("windows", out)


# --------------------------------------------------------------------------
# A real tree: a copy of /usr/include
# --------------------------------------------------------------------------

def copy_of_usr_include(work):
    """A copy of /usr/include made with cp -a, as work/include.

    Relative links that leave /usr/include dangle in the copy; they are
    removed, since a dangling link ends a copy with status 2."""
    root = os.path.join(work, "include")
    subprocess.run(["cp", "-a", "/usr/include", root], check=True)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path) and not os.path.exists(path):
                os.unlink(path)
    return root


def drop_case_collisions(root):
    """Remove all but one of each set of names in one directory that differ
    only in case: Windows names are case-insensitive, so the second would
    collide with the first.  Returns the removed paths."""
    removed = []
    for dirpath, dirnames, filenames in os.walk(root):
        seen = set()
        for name in sorted(dirnames + filenames):
            key = name.lower()
            if key in seen:
                path = os.path.join(dirpath, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                    dirnames.remove(name)
                else:
                    os.unlink(path)
                removed.append(path)
            seen.add(key)
    return removed


def items_following_links(root):
    """Relative paths of root and everything below it, links followed the
    way kestrow follows them (a link to a directory is walked)."""
    items = [""]
    for dirpath, dirnames, filenames in os.walk(root, followlinks=True):
        rel = os.path.relpath(dirpath, root)
        for name in dirnames + filenames:
            items.append(os.path.normpath(os.path.join(rel, name)))
    return items
