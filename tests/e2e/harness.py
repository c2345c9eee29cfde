"""Shared helpers for kestrow's end-to-end tests (Python 3 standard library only).

Every Python suite (tests/e2e, tests/system, tests/faults/sweep.py) imports
it for what they share: the program's facts (BLOCK_SIZE, ALIGN_UNIT, the
STATUS_* exit statuses), the lines it prints (mapping(), size_line(),
report()), work directories that user 65534 (NOBODY) can be given
(work_dir(), give_to_nobody(), remove_tree()), and running either build.

Which programs are tested is set by environment variables:
  KESTROW_LINUX  path to the native Linux binary     (unset: "linux" cases skip)
  KESTROW_EXE    path to kestrow.exe, run under Wine  (unset: "windows" cases skip)
Optional:
  KESTROW_HOLDOPEN  a prebuilt holdopen.exe (else built on demand, see holdopen_exe())
  KESTROW_E2E_CACHE where on-demand helper builds go (default /tmp/kestrow-e2e-<uid>)

Typical test:

    import unittest, tempfile, os
    from harness import builds, require, run, native, lines, make_file

    class CopyOne(unittest.TestCase):
        def test_copy(self):
            for b in builds():
                with self.subTest(build=b), tempfile.TemporaryDirectory() as d:
                    make_file(os.path.join(d, "a.bin"), 1 << 20, seed=1)
                    os.mkdir(os.path.join(d, "out"))
                    rc, out, err = run(b, ["a.bin", native(b, "out/")], cwd=d)
                    self.assertEqual(rc, 0, err)

Wine facts the helpers rely on (measured on Debian 12, Wine 8.0):
  * Never read the output of a command that may start the wine server through a
    pipe: the server inherits the pipe and keeps it open, and the reader hangs.
    run() therefore captures stdout/stderr through temporary FILES.
  * The Wine environment comes from scripts/wine-env.sh. If WINEPREFIX is not
    already set up by it (KESTROW_WINE_LOG unset), the first Windows run sources
    that script itself (prefix creation ~11 s once; then a persistent server makes
    each run ~50 ms) and stops that server at interpreter exit.
  * Windows text-mode output ends lines with "\\r\\n" (printf("a\\n") -> b"a\\r\\n").
"""

import atexit
import os
import random
import re
import shutil
import struct
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
WINE_ENV_SH = os.path.join(REPO, "scripts", "wine-env.sh")

NOBODY = 65534  # uid/gid used by run(..., user=NOBODY)

KIB = 1 << 10
MIB = 1 << 20

# The program's transfer buffer, and the unit its direct transfers are
# aligned to: sizes around them choose the transfer paths.
BLOCK_SIZE = 0x3C00000
ALIGN_UNIT = 0x10000

# The arguments that are options before the first source; a first source
# of such a name is given after "--" (see as_sources).
OPTION_WORDS = ("--help", "--version", "--archive", "--")


def as_sources(first, *rest):
    """The arguments that make `first` and `rest` sources: "--" before a
    first source that is named like an option."""
    dashes = b"--" if isinstance(first, bytes) else "--"
    lead = [dashes] if os.fsdecode(first) in OPTION_WORDS else []
    return lead + [first, *rest]


# The exit statuses, one per failed step (cli/status.h gives their meaning).
STATUS_OK = 0
STATUS_USAGE = 1
STATUS_SOURCE_OPEN = 2
STATUS_TARGET_CREATE = 3
STATUS_SOURCE_INFO = 4
STATUS_TARGET_TIMES = 5
STATUS_TARGET_ATTRIBUTES = 6
STATUS_BUFFER = 7
STATUS_SOURCE_SIZE = 8
STATUS_LISTING = 10
STATUS_DIRECTORY_CREATE = 11
STATUS_TRANSFER = 12
# The statuses after which the target of the failed file must be gone.
STATUSES_WITHOUT_TARGET = (STATUS_SOURCE_OPEN, STATUS_TARGET_CREATE, STATUS_SOURCE_SIZE, STATUS_TRANSFER)

FILE_ATTRIBUTE_READONLY = 0x1
FILE_ATTRIBUTE_HIDDEN = 0x2
FILE_ATTRIBUTE_SYSTEM = 0x4

DEFAULT_TIMEOUT = 120

# KESTROW_SANITIZE names the sanitizers the programs were built with.
SANITIZED = bool(os.environ.get("KESTROW_SANITIZE"))


# --------------------------------------------------------------------------
# Builds and running them
# --------------------------------------------------------------------------

def _program(build):
    var = {"linux": "KESTROW_LINUX", "windows": "KESTROW_EXE"}[build]
    path = os.environ.get(var)
    return os.path.abspath(path) if path else None


def builds():
    """Names of the builds under test: a sublist of ["linux", "windows"]."""
    return [b for b in ("linux", "windows") if _program(b)]


def require(build):
    """Raise unittest.SkipTest unless `build` is available."""
    if build not in builds():
        var = "KESTROW_LINUX" if build == "linux" else "KESTROW_EXE"
        raise unittest.SkipTest(f"{build} build not under test ({var} unset)")


_wine_started_here = False


def wine_env():
    """Make sure the Wine environment of scripts/wine-env.sh is in os.environ.

    When the caller already sourced wine-env.sh (KESTROW_WINE_LOG and
    WINEPREFIX set) it is used as it is. Otherwise the script is sourced in a
    bash child, its exported variables are copied into os.environ, and the
    persistent wineserver it starts is stopped when Python exits.
    """
    global _wine_started_here
    if os.environ.get("KESTROW_WINE_LOG") and os.environ.get("WINEPREFIX"):
        return os.environ
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        # Files, not pipes: this may start the wine server.
        subprocess.run(["bash", "-c", '. "$1" && env -0', "bash", WINE_ENV_SH],
                       stdin=subprocess.DEVNULL, stdout=out, stderr=err, check=False)
        out.seek(0)
        err.seek(0)
        data, msg = out.read(), err.read()
    if b"WINEPREFIX=" not in data:
        raise RuntimeError("sourcing scripts/wine-env.sh failed: "
                           + msg.decode(errors="replace"))
    new = dict(item.split("=", 1) for item in
               data.decode(errors="surrogateescape").split("\0") if "=" in item)
    for key in ("WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES", "WINEARCH",
                "KESTROW_WINE_LOG"):
        os.environ[key] = new[key]
    os.environ.pop("DISPLAY", None)
    os.environ.pop("WAYLAND_DISPLAY", None)
    if not _wine_started_here:
        _wine_started_here = True
        atexit.register(wine_stop)
    return os.environ


def wine_stop():
    """Stop the wine server of the current WINEPREFIX (wineserver -k)."""
    if os.environ.get("WINEPREFIX"):
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _run_captured(cmd, cwd, timeout, env=None, stdin_data=None):
    """Run cmd with stdout/stderr going to temporary files; return (rc, out, err).

    On timeout the process is killed and subprocess.TimeoutExpired is raised
    with .output/.stderr holding what had been written so far.
    """
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err, \
            tempfile.TemporaryFile() as inp:
        if stdin_data is not None:
            inp.write(stdin_data)
            inp.seek(0)
        proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdin=inp,
                                stdout=out, stderr=err)
        try:
            rc = proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            proc.kill()
            proc.wait()
            out.seek(0)
            err.seek(0)
            e.output, e.stderr = out.read(), err.read()
            raise
        out.seek(0)
        err.seek(0)
        return rc, out.read(), err.read()


def command(build, args, user=None):
    """The argv that run() executes (for logging or custom use)."""
    prog = _program(build)
    if prog is None:
        raise unittest.SkipTest(f"{build} build not under test")
    if build == "windows":
        if user is not None:
            raise ValueError("user= is supported for the linux build only")
        return ["wine", prog] + list(args)
    if user is None:
        return [prog] + list(args)
    uid = NOBODY if user is True else int(user)
    return (["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", reachable_copy(prog)]
            + list(args))


def reachable_copy(path):
    """A copy of the program at `path` that any user can run.

    The checkout (and so the build tree) may lie below a directory only its
    owner can enter, as a clone into `mktemp -d` or a private home does; a
    run as another user gets "Permission denied" there.  The copy goes to a
    0755 directory of the cache, named after the program's path, and is
    made again when the program is newer.
    """
    key = "%08x" % (hash_text(os.path.abspath(path)) & 0xFFFFFFFF)
    directory = os.path.join(_cache_dir(), "run-as-user", key)
    os.makedirs(directory, exist_ok=True)
    for d in (_cache_dir(), os.path.dirname(directory), directory):
        os.chmod(d, 0o755)
    copy = os.path.join(directory, os.path.basename(path))
    if not os.path.exists(copy) or os.path.getmtime(copy) < os.path.getmtime(path):
        tmp = copy + f".{os.getpid()}.tmp"
        shutil.copy2(path, tmp)
        os.chmod(tmp, 0o755)
        os.replace(tmp, copy)
    return copy


def hash_text(text):
    """A hash of `text` that stays the same from one run to the next."""
    value = 0
    for byte in text.encode("utf-8", "surrogateescape"):
        value = (value * 131 + byte) & 0xFFFFFFFFFFFF
    return value


def run(build, args, cwd, timeout=DEFAULT_TIMEOUT, user=None, env=None, stdin=None):
    """Run the `build` program with `args` in `cwd`: (returncode, stdout, stderr).

    build  "linux" or "windows" ("windows" runs `wine $KESTROW_EXE args...`,
           whose exit status is the Windows process's exit code).
    args   list of str, already in the build's path syntax (see native()).
    user   None, True (= NOBODY, 65534) or a uid: run the linux build through
           `setpriv --reuid=U --regid=U --clear-groups` (needs root; the cwd and
           files must be reachable by that user, mind mkdtemp's 0700 dirs).
    env    extra environment variables (dict) merged over os.environ.
    stdin  bytes to feed on standard input (default: empty).
    stdout/stderr are captured through temporary files (never pipes: see the
    module docstring) and returned as bytes.
    """
    cmd = command(build, args, user)
    if build == "windows":
        wine_env()
    full_env = dict(os.environ)
    # A progress setting of the caller's own must not reach the outputs
    # the tests compare; a test that wants one passes it in `env`.
    full_env.pop("KESTROW_PROGRESS", None)
    if env:
        full_env.update(env)
    return _run_captured(cmd, cwd, timeout, full_env, stdin)


def traceable_environment():
    """os.environ for a run under strace: LeakSanitizer stops the process to
    scan it, which it cannot do while it is traced, and would fail every run
    of a sanitized build; so it is turned off (the last setting in
    ASAN_OPTIONS wins)."""
    environment = dict(os.environ)
    options = environment.get("ASAN_OPTIONS")
    environment["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return environment


def can_switch_user():
    """True when run(..., user=...) can work (we are root and setpriv exists)."""
    return os.geteuid() == 0 and shutil.which("setpriv") is not None


# --------------------------------------------------------------------------
# Paths and output
# --------------------------------------------------------------------------

def sep(build):
    """Directory separator of the build: "/" (linux) or "\\\\" (windows)."""
    return "\\" if build == "windows" else "/"


def native(build, path):
    """Turn a '/'-separated path into the build's form.

    Relative paths: "docs/a.txt" -> "docs\\\\a.txt" on windows; a trailing "/"
    (destination directory) becomes "\\\\". Absolute Linux paths become
    Z: paths on windows ("/tmp/x/" -> "Z:\\\\tmp\\\\x\\\\"): Wine maps Z: to "/".
    The linux build gets the path unchanged.
    """
    if build != "windows":
        return path
    if path.startswith("/"):
        return "Z:" + path.replace("/", "\\")
    return path.replace("/", "\\")


def lines(build, data):
    """Decode program output (bytes) into a list of lines without line ends.

    For windows, the "\\r\\n" of text-mode output is stripped; for linux "\\n".
    Use crlf_ok() to assert that the line ends were the build's own.
    """
    text = data.decode("utf-8", errors="replace")
    if build == "windows":
        text = text.replace("\r\n", "\n")
    out = text.split("\n")
    if out and out[-1] == "":
        out.pop()
    return out


def crlf_ok(build, data):
    """True when every line end in `data` is the build's own.

    windows: each "\\n" is preceded by "\\r"; linux: no "\\r\\n" at all.
    """
    if build == "windows":
        return data.count(b"\n") == data.count(b"\r\n")
    return b"\r\n" not in data


# --------------------------------------------------------------------------
# What kestrow prints
# --------------------------------------------------------------------------

def mapping(source, target):
    """The line that names an item and its target (without its line end)."""
    return f"'{source}' -> '{target}'"


def size_line(size):
    return "File size = 0x%X, block size = 0x%X" % (size, BLOCK_SIZE)


def report_text(label, text):
    """A failure report as text, without its line end: "kestrow (in LABEL):
    TEXT", or "kestrow: TEXT" for a report without a label."""
    return (f"kestrow (in {label}): " if label else "kestrow: ") + text


def report(build, label, text):
    """A failure report as the build writes it to standard error, in bytes:
    one line, ending in the build's own line end."""
    if build == "windows":
        return report_text(label, text).encode() + b"\r\n"
    return (report_text(label, text) + "\n").encode()


def report_head(label):
    """The start of a report with `label`, up to the message text, in bytes:
    for checks that leave the system's wording open."""
    return report_text(label, "").encode()


REPORT_LINE = re.compile(rb"^kestrow( \(in [^)]+\))?: \S", re.M)


def has_report(err):
    """True when stderr holds one of kestrow's own failure reports."""
    return REPORT_LINE.search(err) is not None


# --------------------------------------------------------------------------
# Work directories on the real disk
# --------------------------------------------------------------------------

def mode_of(path):
    """The permission bits (and set-id bits) of what path names."""
    return os.stat(path).st_mode & 0o7777


def remove_tree(root):
    """rmtree that first gives back the write and search bits that tests
    took away from directories, so that it works for any user.  What still
    cannot go (a mount point in use) is left, as a test's cleanup must not
    fail the test."""
    def allow(func, failed, _):
        try:
            os.chmod(os.path.dirname(failed), 0o755)
            if os.path.isdir(failed) and not os.path.islink(failed):
                os.chmod(failed, 0o755)
            func(failed)
        except OSError:
            pass
    if not os.path.lexists(root):
        return
    for dirpath, dirnames, _ in os.walk(root):
        for name in dirnames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path):
                try:
                    os.chmod(path, 0o755)
                except OSError:
                    pass
    shutil.rmtree(root, onerror=allow)


def give_to_nobody(root, uid=NOBODY):
    """Make root and everything below it belong to user `uid` (65534)."""
    os.lchown(root, uid, uid)
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            os.lchown(os.path.join(dirpath, name), uid, uid)


def work_dir(case, base="/tmp", prefix="kestrow-e2e-", owner=None):
    """A fresh directory for one test under `base` (/tmp and /var/tmp are
    the real disk), removed at its end even when the test left read-only
    directories in it.  Mode 0755, so that user 65534 can reach what it is
    given inside; `owner` (a uid) also gives it the directory itself."""
    work = tempfile.mkdtemp(prefix=prefix, dir=base)
    os.chmod(work, 0o755)
    case.addCleanup(remove_tree, work)
    if owner is not None:
        os.chown(work, owner, owner)
    return work


# --------------------------------------------------------------------------
# Windows attributes as Wine stores them
# --------------------------------------------------------------------------

def win_attrs(path):
    """Hidden/read-only flags of `path` as Wine reports them (no wine needed).

    Returns a dict {"readonly": bool, "hidden": bool, "dosattrib": int|None}.

    How Wine 8 stores them (measured):
      * READ-ONLY lives in the Unix mode: GetFileAttributes reports
        FILE_ATTRIBUTE_READONLY exactly when the mode has no write bit at all
        (mode & 0o222 == 0), for files and for directories alike (0555 dir ->
        0x11). Setting it (SetFileAttributes / attrib +r) clears all write bits
        of a file (0464 -> 0444) but does nothing to a directory's mode;
        clearing it adds the write bits mirrored from the read bits, minus umask
        (0444 -> 0644, 0400 -> 0600).
      * HIDDEN (and SYSTEM) live in the extended attribute "user.DOSATTRIB", as
        ASCII text "0x" + lowercase hex of the attribute bits, without NUL:
        b"0x2" hidden, b"0x4" system, b"0x6" both. Read-only and archive are
        not stored there. When no such bit is left, Wine removes the xattr.
      * Besides that, Wine reports a file or directory whose name starts with
        "." as HIDDEN (its default ShowDotFiles=N); "hidden" below includes it.
    """
    st = os.lstat(path)
    dosattrib = None
    try:
        raw = os.getxattr(path, "user.DOSATTRIB", follow_symlinks=False)
        dosattrib = int(raw.split(b"\0", 1)[0].decode("ascii"), 0)
    except (OSError, ValueError):
        pass
    hidden = bool(dosattrib and dosattrib & FILE_ATTRIBUTE_HIDDEN)
    hidden = hidden or os.path.basename(os.path.normpath(path)).startswith(".")
    return {"readonly": (st.st_mode & 0o222) == 0, "hidden": hidden,
            "dosattrib": dosattrib}


def wine_attrib(path, *flags, cwd=None):
    """Run `wine attrib FLAG path` once per flag ("+h", "-h", "+r", "-r", ...).

    Wine's attrib applies only its last +/- option, hence one call per flag.
    `path` is a Linux path, relative to cwd or absolute; it is handed to attrib
    in Windows form (an absolute "/tmp/x" would be taken for "/t" switches and
    silently ignored, with exit code 0). attrib's exit code says nothing, so
    the result of +h/-h (and +r/-r on files) is checked afterwards; raises
    RuntimeError when it did not take. Note: +r on a directory changes nothing
    under Wine (see win_attrs()).
    """
    wine_env()
    full = path if os.path.isabs(path) else os.path.join(cwd or os.getcwd(), path)
    winpath = native("windows", os.path.abspath(full))
    for flag in flags:
        rc, out, err = _run_captured(["wine", "attrib", flag, winpath], cwd,
                                     DEFAULT_TIMEOUT, dict(os.environ))
        a = win_attrs(full)
        want = flag[0] == "+"
        if flag[1:].lower() == "h":
            took = bool((a["dosattrib"] or 0) & FILE_ATTRIBUTE_HIDDEN) == want
        elif flag[1:].lower() == "r" and not os.path.isdir(full):
            took = a["readonly"] == want
        else:
            took = True
        if rc != 0 or not took:
            raise RuntimeError(f"wine attrib {flag} {winpath}: rc={rc} {out!r} {err!r}")


def set_win_attrs(path, hidden=None, readonly=None):
    """Set Wine's hidden/read-only flags directly, the way Wine itself would.

    Faster than wine_attrib() (no wine process); None leaves a flag unchanged.
    """
    if hidden is not None:
        try:
            cur = int(os.getxattr(path, "user.DOSATTRIB").split(b"\0", 1)[0], 0)
        except (OSError, ValueError):
            cur = 0
        new = (cur | FILE_ATTRIBUTE_HIDDEN) if hidden else (cur & ~FILE_ATTRIBUTE_HIDDEN)
        if new:
            os.setxattr(path, "user.DOSATTRIB", b"0x%x" % new)
        elif cur:
            os.removexattr(path, "user.DOSATTRIB")
    if readonly is not None:
        mode = os.stat(path).st_mode & 0o7777
        if readonly:
            mode &= ~0o222
        elif not mode & 0o222:
            umask = os.umask(0)
            os.umask(umask)
            mode |= ((mode & 0o444) >> 1) & ~umask
        os.chmod(path, mode)


# --------------------------------------------------------------------------
# holdopen.exe: a Windows process holding a file open without sharing
# --------------------------------------------------------------------------

def _cache_dir():
    d = os.environ.get("KESTROW_E2E_CACHE") or os.path.join(
        tempfile.gettempdir(), f"kestrow-e2e-{os.getuid()}")
    os.makedirs(d, exist_ok=True)
    return d


def holdopen_exe():
    """Path of holdopen.exe: $KESTROW_HOLDOPEN, or built from holdopen.c.

    The on-demand build uses x86_64-w64-mingw32-gcc-posix -static and is kept
    in the cache dir, rebuilt when holdopen.c is newer.
    """
    pre = os.environ.get("KESTROW_HOLDOPEN")
    if pre:
        return os.path.abspath(pre)
    src = os.path.join(HERE, "holdopen.c")
    exe = os.path.join(_cache_dir(), "holdopen.exe")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        tmp = exe + f".{os.getpid()}.tmp"
        rc, out, err = _run_captured(
            ["x86_64-w64-mingw32-gcc-posix", "-O1", "-static", "-o", tmp, src],
            None, DEFAULT_TIMEOUT)
        if rc != 0:
            raise RuntimeError("building holdopen.exe failed: " + err.decode(errors="replace"))
        os.replace(tmp, exe)
    return exe


class HoldOpen:
    """Context manager: a Windows process keeps `path` open while inside.

        with HoldOpen(path):                      # GENERIC_WRITE, no sharing
            rc, out, err = run("windows", [...], cwd=d)
        with HoldOpen(path, share=1, create=True): ...   # FILE_SHARE_READ

    `path` is a Linux path (absolute, or relative to cwd); Wine enforces the
    share mode between processes of the same wineserver (a second open fails
    with ERROR_SHARING_VIOLATION, 32). __enter__ waits until the file is open
    (about 0.05 s with the persistent server) and raises RuntimeError if the
    open failed; __exit__ creates the flag file and waits for the exit.
    """

    def __init__(self, path, share=0, access="w", create=False, cwd=None,
                 timeout=60):
        self.path, self.share, self.access = path, share, access
        self.create, self.cwd, self.timeout = create, cwd, timeout
        self.proc = None

    def __enter__(self):
        wine_env()
        exe = holdopen_exe()
        self._dir = tempfile.mkdtemp(prefix="holdopen-")
        self.flag = os.path.join(self._dir, "release")
        self._out = open(os.path.join(self._dir, "out"), "w+b")
        args = ["wine", exe, "--share", str(self.share), "--access", self.access]
        if self.create:
            args.append("--create")
        args += [self.path, self.flag]
        self.proc = subprocess.Popen(args, cwd=self.cwd, stdin=subprocess.DEVNULL,
                                     stdout=self._out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + self.timeout
        while True:
            self._out.seek(0)
            text = self._out.read()
            if b"ready" in text:
                return self
            if b"error" in text or self.proc.poll() is not None:
                self.proc.wait()
                self._cleanup()
                raise RuntimeError(f"holdopen {self.path}: {text!r} rc={self.proc.returncode}")
            if time.monotonic() > deadline:
                self.proc.kill()
                self.proc.wait()
                self._cleanup()
                raise RuntimeError(f"holdopen {self.path}: not ready in {self.timeout}s")
            time.sleep(0.005)

    def __exit__(self, *exc):
        open(self.flag, "wb").close()
        try:
            self.proc.wait(timeout=self.timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self._cleanup()
        return False

    def _cleanup(self):
        self._out.close()
        shutil.rmtree(self._dir, ignore_errors=True)


# --------------------------------------------------------------------------
# Test data
# --------------------------------------------------------------------------

_BLOCK = 1 << 20   # pattern period
_STAMP = 4096      # every 4 KiB starts with a stamp naming its offset


def pattern(size, seed=0, offset=0):
    """The bytes make_file() writes at [offset, offset+size) (offset % 4096 == 0
    is not required). Useful for checking a part of a copy."""
    out = bytearray()
    start = offset - offset % _BLOCK
    while start < offset + size:
        out += _chunk(seed, start, _BLOCK)
        start += _BLOCK
    skip = offset % _BLOCK
    return bytes(out[skip:skip + size])


_base_cache = {}


def _chunk(seed, start, n):
    base = _base_cache.get(seed)
    if base is None:
        base = random.Random(seed).randbytes(_BLOCK)
        _base_cache.clear()
        _base_cache[seed] = base
    buf = bytearray(base[:n])
    for off in range(0, n, _STAMP):
        stamp = struct.pack("<4sIQ", b"KSTW", seed & 0xFFFFFFFF, start + off)
        buf[off:off + 16] = stamp[:max(0, min(16, n - off))]
    return buf


def make_file(path, size, seed=0):
    """Write `size` deterministic bytes to `path` (must not exist yet).

    The content is a 1 MiB pseudo-random block (from `seed`) repeated, with the
    first 16 bytes of every 4 KiB replaced by b"KSTW" + seed + absolute offset,
    so misplaced or repeated blocks in a copy are visible. ~0.1 s per 100 MB.
    Returns path.
    """
    with open(path, "xb") as f:
        pos = 0
        while pos < size:
            n = min(_BLOCK, size - pos)
            f.write(_chunk(seed, pos, n))
            pos += n
    return path


def make_sparse(path, size, data=((0, b"head"),)):
    """Create a sparse file of `size` bytes with the given (offset, bytes)
    pieces written and holes elsewhere. Returns path. See is_sparse()."""
    with open(path, "xb") as f:
        f.truncate(size)
        for off, piece in data:
            f.seek(off)
            f.write(piece)
    return path


def is_sparse(path):
    """True when the file has holes (allocated bytes < size)."""
    st = os.stat(path)
    return st.st_blocks * 512 < st.st_size


def data_ranges(path):
    """The (start, end) ranges of data SEEK_DATA and SEEK_HOLE give."""
    ranges = []
    with open(path, "rb") as f:
        fd, position, size = f.fileno(), 0, os.fstat(f.fileno()).st_size
        while position < size:
            try:
                start = os.lseek(fd, position, os.SEEK_DATA)
            except OSError:
                break
            position = os.lseek(fd, start, os.SEEK_HOLE)
            ranges.append((start, position))
    return ranges


def covers(outer, inner):
    """True when every range of `inner` lies within one of `outer`."""
    return all(any(o_start <= start and end <= o_end for o_start, o_end in outer) for start, end in inner)


def same_content(a, b, chunk=8 << 20):
    """True when files a and b have identical bytes."""
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(chunk), fb.read(chunk)
            if x != y:
                return False
            if not x:
                return True


def listing(root):
    """Sorted relative paths under root, '/'-separated, directories ending in '/'."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for name in dirnames:
            out.append(os.path.normpath(os.path.join(rel, name)).replace(os.sep, "/") + "/")
        for name in filenames:
            out.append(os.path.normpath(os.path.join(rel, name)).replace(os.sep, "/"))
    return sorted(out)
