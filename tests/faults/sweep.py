#!/usr/bin/env python3
"""Fails every system call of real kestrow copies in turn and checks that
nothing is lost.

For each representative run (a file of each size class, three sources, a
run that meets an existing target, a two-level tree) the run is first traced
with strace, and every system call it makes from the mapping of the transfer
buffer on is named after the step of the copy it belongs to.  Then the run is
repeated once for every one of those calls with that call failing
(strace -e inject=SYSCALL:error=ERRNO:when=N), and after every run:

  * the process ended by itself (no signal, no hang);
  * the fault hit the intended call;
  * the exit status is the one of the step that failed, or the run's own
    status where the design ignores that failure (IGNORED_STEPS says why);
  * standard error holds exactly the expected reports, with the step's label
    and the injected error's text;
  * every target is absent or complete and byte-identical to its source: the
    file whose copy failed is gone (statuses 2, 3, 8, 12) or complete
    (statuses 4, 5, 6), files finished before the fault are complete with
    their times and modes, and nothing is created after the first failure;
  * the destination holds nothing else, the decoy file and an existing
    target there are untouched, and the sources are unchanged.

Where a partial target is deleted, the run is repeated with the deletion
failing too.  Read and write calls on the data are also interrupted
(EINTR), which the platform layer must retry, and writes that move nothing.

The sweep cannot go blind: every call from the buffer's mapping on belongs
to a named step, or it is one of the few calls that the C library (or a
sanitizer's runtime) makes on its own account, listed in LIBRARY_CALLS;
those are counted, not failed.  Any other call fails the sweep ("every call
belongs to a step: no step of the copy: fsync(5) = 0").  `--self-check
LIBRARY` shows it: a preloaded library (added_call.cpp) adds such calls,
and the check passes only when the sweep names them.

A new system call in the Linux layer is one line in a table:
  * a call on a descriptor: DESCRIPTOR_STEPS, keyed by the call and the
    descriptor's role ("source", "target", "reopened", "listing",
    "time-src", "time-dst"; step_of_open gives them), e.g.
        ("fsync", "time-dst"): "dir-sync",
        ("fchown", "target"): "target-owner",
        ("lseek", "source"): "find-data",
  * and, for a step of its own, what its failure must lead to: a line in
    FAILING_STEPS (status, label), IGNORED_STEPS (why) or REPORTED_STEPS;
  * errors other than EIO for a call go in QUICK_ERRORS / FULL_ERRORS.
Calls by path (opens, stats, chmod, mkdir, utimensat) are told apart by the
step_of_open / step_of_path_* functions (a creation under a target
directory's path descriptor, openat or mkdirat, by step_under_parent as the
same call by the whole name), calls on the standard streams by
STREAM_STEPS, the buffer's own by step_of_buffer_call.

A tree with links (one to a file, one back to its own directory, one that
leads nowhere) is swept as well, and with --untyped-listing LIBRARY once
more with directories listed without entry types, as some file systems list
them, so that the layer's look at each entry is swept too.

Usage:  python3 tests/faults/sweep.py --kestrow build/linux/kestrow [--full]
Run as root, the copies run as the user "nobody", so that access rights
count as they do for anyone.  A sanitized build is swept the same way (with
ASAN_OPTIONS set, leak detection is turned off: it cannot run under strace).
Exit status: 0 all invariants held, 1 some did not (each is listed with its
reproduction), 77 strace cannot run here.
"""

import argparse
import concurrent.futures
import ctypes
import errno
import hashlib
import os
import pwd
import random
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "e2e"))
import harness  # noqa: E402  (found through the path set just above)
from harness import ALIGN_UNIT, BLOCK_SIZE, remove_tree  # noqa: E402
from harness import (STATUS_BUFFER, STATUS_DIRECTORY_CREATE, STATUS_LISTING, STATUS_SOURCE_INFO,  # noqa: E402
                     STATUS_SOURCE_OPEN, STATUS_SOURCE_SIZE, STATUS_TARGET_ATTRIBUTES, STATUS_TARGET_CREATE,
                     STATUS_TARGET_TIMES, STATUS_TRANSFER, STATUSES_WITHOUT_TARGET)

# The buffer's mapping, with a huge page to spare for its alignment; and
# the read-back's buffer of one part (a quarter of the buffer), mapped the
# same way.
BUFFER_MAPPING = BLOCK_SIZE + (2 << 20)
PART_SIZE = BLOCK_SIZE // 4
READ_BACK_MAPPING = PART_SIZE + (2 << 20)
RUN_TIMEOUT = 120
# What AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer print
# when a sanitized build finds something.
SANITIZER_FINDING = re.compile(r"==\d+==ERROR: \w+Sanitizer|runtime error: |\bSanitizer: ")

# ---------------------------------------------------------------------------
# Representative runs.  Sizes pick the transfer paths: nothing to move, only a
# remainder (written through the reopened handle), only whole units (no
# reopen), and a full block followed by a remainder.  The read-only file makes
# the remainder's reopen depend on clearing its read-only bit first; the
# read-only directory keeps its final mode until its contents are copied.

SCENARIOS = [
    {"name": "empty", "files": {"empty.bin": (0, 0o644)}, "sources": ["empty.bin"]},
    {"name": "under-64k", "files": {"small.bin": (1000, 0o444)}, "sources": ["small.bin"]},
    {"name": "whole-64k", "files": {"aligned.bin": (3 * ALIGN_UNIT, 0o640)}, "sources": ["aligned.bin"]},
    {"name": "over-block", "files": {"big.bin": (BLOCK_SIZE + 100, 0o644)}, "sources": ["big.bin"]},
    {"name": "three-sources",
     "files": {"one.txt": (10, 0o644), "two.bin": (ALIGN_UNIT + 1, 0o600), "three.bin": (0, 0o644)},
     "sources": ["one.txt", "two.bin", "./three.bin"]},
    # The second target exists already: the run must stop there with status 3
    # and leave that file alone.
    {"name": "existing-target", "files": {"first.txt": (300, 0o644), "second.txt": (200, 0o644)},
     "sources": ["first.txt", "second.txt"], "existing": "second.txt", "status": 3,
     "reports": ["kestrow (in CreateFile): File exists"]},
    # The sources lie on a disk of their own (a loop-mounted file system):
    # the copy reads ahead in a second thread.
    {"name": "two-disks", "files": {"big.bin": (BLOCK_SIZE + 100, 0o644), "small.bin": (1000, 0o444)},
     "sources": ["big.bin", "small.bin"], "other_disk": True},
    {"name": "tree", "dirs": {"tree": 0o755, "tree/sub": 0o555},
     "files": {"tree/top.txt": (5000, 0o644), "tree/sub/inner.bin": (ALIGN_UNIT + 5, 0o644),
               "tree/sub/nothing": (0, 0o644)},
     "sources": ["tree"]},
    # Extended attributes, read from the open sources and set on the copies
    # with their mode (a file's) or with their times (a directory's).
    {"name": "labelled", "dirs": {"box": 0o750},
     "files": {"box/note.txt": (700, 0o640)},
     "xattrs": {"box": {"user.project": b"kestrow"}, "box/note.txt": {"user.origin": b"camera 7"}},
     "sources": ["box"]},
    # Links in a tree: one to a file is copied as the file; one back to its
    # own directory and one that leads nowhere are passed over, each with a
    # notice.  (link: (what it names, its notice: None, "parent", "nowhere"))
    # Every copy read back and proven (--verify): a file with a tail and
    # one of a tail only, each read back through a descriptor of its own.
    {"name": "verified", "files": {"proven.bin": (3 * ALIGN_UNIT + 9, 0o644), "tiny.bin": (10, 0o600)},
     "sources": ["proven.bin", "tiny.bin"], "options": ["--verify"]},
    # Proven between two disks: each part read back as it is written, while
    # the reader reads the next ones; the tail and the rest at the end.
    {"name": "verified-two-disks", "files": {"proven.bin": (BLOCK_SIZE + ALIGN_UNIT + 9, 0o644)},
     "sources": ["proven.bin"], "options": ["--verify"], "other_disk": True},
    {"name": "links", "dirs": {"lt": 0o755}, "files": {"lt/real.bin": (ALIGN_UNIT + 7, 0o644)},
     "links": {"lt/flink": ("real.bin", None), "lt/self": (".", "parent"), "lt/dead": ("nowhere", "nowhere")},
     "sources": ["lt"]},
    # --archive: links copied as the links they are (one to a file, one
    # that leads nowhere), a FIFO made again, and a file of two names copied
    # once, its second name a hard link to the copy.
    {"name": "archive", "options": ["--archive"], "dirs": {"ar": 0o755},
     "files": {"ar/one.bin": (ALIGN_UNIT + 7, 0o644)}, "hardlinks": {"ar/two.bin": "ar/one.bin"},
     "links": {"ar/flink": ("one.bin", None), "ar/dead": ("nowhere", None)}, "fifos": {"ar/pipe": 0o640},
     "sources": ["ar"]},
]

# Sources with holes: data in the first unit, across the block boundary and
# in the tail (each unit at its own offset, the tail after a seek); a hole
# at the end of the whole units (the size set on the write-through handle);
# a hole tail (the size set on the reopened handle).
HOLE_SCENARIOS = [
    {"name": "holes",
     "files": {"data.img": (BLOCK_SIZE + 3 * ALIGN_UNIT + 100, 0o644), "end.img": (4 * ALIGN_UNIT, 0o644),
               "tail.img": (3 * ALIGN_UNIT + 100, 0o644)},
     "holes": {"data.img": [(0, 10), (BLOCK_SIZE - 10, 20), (BLOCK_SIZE + 3 * ALIGN_UNIT + 50, 50)],
               "end.img": [(0, 4096)], "tail.img": [(ALIGN_UNIT, 4096)]},
     "sources": ["data.img", "end.img", "tail.img"]},
]

# Only with --full: two whole blocks and a remainder.
FULL_SCENARIOS = [
    {"name": "two-blocks", "files": {"huge.bin": (2 * BLOCK_SIZE + ALIGN_UNIT + 3, 0o644)},
     "sources": ["huge.bin"]},
]

DECOY_NAME = "decoy.txt"
DECOY_CONTENT = b"decoy: no source has this name\n"
EXISTING_CONTENT = b"an older file under the target's name\n"
OLD_TIME_NS = 1_000_000_000_987_654_321
SOURCE_TIME_NS = 1_500_000_000_123_456_789

# ---------------------------------------------------------------------------
# What each step's failure must lead to.

SIZE_CHANGED = "SIZE_CHANGED"
SIZE_CHANGED_PATTERN = r"While reopening target file, it's size has changed: 0x[0-9A-F]+ -> 0x[0-9A-F]+"

# Steps whose failure ends the run: (status, label of the report).  A label of
# None means the report carries no label ("kestrow: <text>").
FAILING_STEPS = {
    "buffer-map": (STATUS_BUFFER, "VirtualAlloc"),
    "source-open": (STATUS_SOURCE_OPEN, "CreateFile"),
    "source-type-check": (STATUS_SOURCE_OPEN, "CreateFile"),
    # Inside a tree, the size asked for before the target is made: a block
    # device there (size 0, a length of its own) is passed over.
    "device-check": (STATUS_SOURCE_SIZE, "GetFileSize"),
    # A source with stored content gives up O_NONBLOCK, which its open took.
    "source-blocking": (STATUS_SOURCE_OPEN, "CreateFile"),
    "target-create": (STATUS_TARGET_CREATE, "CreateFile"),
    # Nothing may have the final name: it is looked at before the first
    # byte, and the complete file is moved to it by a rename that refuses
    # to replace, under its checked parent where that is a target directory.
    "name-free": (STATUS_TARGET_CREATE, "CreateFile"),
    "name-free-parent-open": (STATUS_TARGET_CREATE, "CreateFile"),
    "name-free-parent-identity": (STATUS_TARGET_CREATE, "CreateFile"),
    "publish": (STATUS_TARGET_CREATE, "MoveFileEx"),
    # The complete temporary looked at just before its move: it must be the
    # file written, not one put in its place.
    "publish-look": (STATUS_TARGET_CREATE, "MoveFileEx"),
    # The moved file's new entry made durable on its own: the file keeps
    # its final name, and the flush's failure is the run's.
    "entry-flush-open": (STATUS_TRANSFER, "FlushFileBuffers"),
    "entry-flush": (STATUS_TRANSFER, "FlushFileBuffers"),
    "publish-parent-open": (STATUS_TARGET_CREATE, "MoveFileEx"),
    "publish-parent-identity": (STATUS_TARGET_CREATE, "MoveFileEx"),
    # The temporary that the probe of the way could not give its name back.
    "probe-back": (STATUS_TARGET_CREATE, "CreateFile"),
    "template-stat": (STATUS_TARGET_CREATE, "CreateFile"),
    "target-mode": (STATUS_TARGET_CREATE, "CreateFile"),
    # The new file's device and inode, by which every later step that
    # reaches it by name knows it.
    "target-identity": (STATUS_TARGET_CREATE, "CreateFile"),
    # Its source's extended attributes, read as it is created and set with
    # its final mode: a failed read is that step's failure.
    "xattr-read": (STATUS_TARGET_ATTRIBUTES, None),
    "size": (STATUS_SOURCE_SIZE, "GetFileSize"),
    "read": (STATUS_TRANSFER, "ReadFile"),
    "leave-direct": (STATUS_TRANSFER, "ReadFile"),
    "write-aligned": (STATUS_TRANSFER, "WriteFile"),
    "reopen": (STATUS_TRANSFER, "CreateFile"),
    # --verify: the finished target opened again, unbuffered, and checked
    # to be the file created; then read back whole.
    "read-back-open": (STATUS_TRANSFER, "CreateFile"),
    "read-back": (STATUS_TRANSFER, "ReadFile"),
    # The identity of the target before it is closed and after it is
    # reopened: another file under its name is no target of this run.
    "reopen-identity": (STATUS_TRANSFER, "CreateFile"),
    # The source's size and times once its end is read, against those it
    # had when opened: a source that changed is no copy of one file.
    "change-check": (STATUS_TRANSFER, "ReadFile"),
    # A failed seek is reported as a size mismatch: the engine compares the
    # position it got with what it wrote, and has no report of its own for it.
    "seek-end": (STATUS_TRANSFER, SIZE_CHANGED),
    "write-remainder": (STATUS_TRANSFER, "WriteFile"),
    "flush": (STATUS_TRANSFER, "FlushFileBuffers"),
    # A source with holes: where a block's data lies, the seeks to each of
    # its units, the room that is not there, and the size set at the end.
    "block-data": (STATUS_TRANSFER, "DeviceIoControl"),
    "seek-unit": (STATUS_TRANSFER, "SetFilePointer"),
    "seek-tail": (STATUS_TRANSFER, "SetFilePointer"),
    "reserve-no-room": (STATUS_TRANSFER, "SetFileInformationByHandle"),
    "set-size": (STATUS_TRANSFER, "SetFileInformationByHandle"),
    # The flush of every file system written to, as the run ends: what the
    # batches left of names, times and modes is on disk only after it.
    "final-flush-stat": (STATUS_TRANSFER, "FlushFileBuffers"),
    "final-flush": (STATUS_TRANSFER, "FlushFileBuffers"),
    "times": (STATUS_TARGET_TIMES, None),
    "attributes": (STATUS_TARGET_ATTRIBUTES, None),
    # The final mode goes through a path descriptor of the target, opened
    # without following a link and checked to be the file created.
    "attributes-open": (STATUS_TARGET_ATTRIBUTES, None),
    "attributes-identity": (STATUS_TARGET_ATTRIBUTES, None),
    "xattr-set": (STATUS_TARGET_ATTRIBUTES, None),
    # A new entry of a target directory is created under a path descriptor
    # of that directory, opened without following a link and checked to be
    # the directory created or reused.
    "entry-parent-open": (STATUS_TARGET_CREATE, "CreateFile"),
    "entry-parent-identity": (STATUS_TARGET_CREATE, "CreateFile"),
    "subdir-parent-open": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    "reopen-parent-open": (STATUS_TRANSFER, "CreateFile"),
    "reopen-parent-identity": (STATUS_TRANSFER, "CreateFile"),
    # The reopened descriptor, opened without waiting, made blocking again
    # once it is seen to be the file created.
    "reopen-blocking": (STATUS_TRANSFER, "CreateFile"),
    "subdir-parent-identity": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    "dir-template-open": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    "dir-new-open": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    "dir-template-stat": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    "mkdir": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    "dir-chmod": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    # What a new directory or file took from its parent's default ACL is
    # removed as it is made: its ACLs are exactly its source's.
    "dir-inherited-acl": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    "inherited-acl": (STATUS_TARGET_CREATE, "CreateFile"),
    "dir-new-stat": (STATUS_DIRECTORY_CREATE, "CreateDirectoryEx"),
    # Before a directory is made, its identity is read, to tell a link back
    # to a directory being copied; without it nothing is made.
    "identity-open": (STATUS_LISTING, "CreateFile (identity)"),
    "identity-info": (STATUS_LISTING, "GetFileInformationByHandle(identity)"),
    "list-open": (STATUS_LISTING, "FindFirstFile"),
    "list-fstat": (STATUS_LISTING, "FindFirstFile"),
    # The C library's checks of the listing's descriptor as it takes it on
    # (its access mode, its close-on-exec flag).
    "list-flags": (STATUS_LISTING, "FindFirstFile"),
    "list-first": (STATUS_LISTING, "FindFirstFile"),
    # Where the listing gives no entry types, each entry is looked at.
    "entry-type-first": (STATUS_LISTING, "FindFirstFile"),
    "entry-type-next": (STATUS_LISTING, "FindNextFile"),
    "list-next": (STATUS_LISTING, "FindNextFile"),
    # --archive: each entry is looked at as itself (lstat) before it is
    # shown, and a link or node looked at again (it must still be that
    # entry) as it is made and as it is finished.
    "entry-look": (STATUS_SOURCE_OPEN, "CreateFile"),
    "remake-source": (STATUS_SOURCE_OPEN, "CreateFile"),
    "link-read": (STATUS_SOURCE_OPEN, "CreateFile"),
    # A link or node is made under its temporary name, through its checked
    # parent, and its identity read for every later step.
    "link-create": (STATUS_TARGET_CREATE, "CreateSymbolicLink"),
    "link-parent-open": (STATUS_TARGET_CREATE, "CreateSymbolicLink"),
    "link-parent-identity": (STATUS_TARGET_CREATE, "CreateSymbolicLink"),
    "link-identity": (STATUS_TARGET_CREATE, "CreateSymbolicLink"),
    "node-create": (STATUS_TARGET_CREATE, "CreateFile"),
    "node-parent-open": (STATUS_TARGET_CREATE, "CreateFile"),
    "node-parent-identity": (STATUS_TARGET_CREATE, "CreateFile"),
    "node-identity": (STATUS_TARGET_CREATE, "CreateFile"),
    # Then its owner (as root) and mode through a path descriptor checked
    # to be it, its times by name, and its move to the final name, never
    # over anything, which an fsync of the directory makes durable.
    "remade-open": (STATUS_TARGET_ATTRIBUTES, "SetFileAttributes"),
    "remade-identity": (STATUS_TARGET_ATTRIBUTES, "SetFileAttributes"),
    "remade-mode": (STATUS_TARGET_ATTRIBUTES, "SetFileAttributes"),
    "remade-times": (STATUS_TARGET_TIMES, "SetFileTime"),
    "remade-parent-open": (STATUS_TARGET_CREATE, "MoveFileEx"),
    "remade-parent-identity": (STATUS_TARGET_CREATE, "MoveFileEx"),
    "remade-move-check": (STATUS_TARGET_CREATE, "MoveFileEx"),
    "remade-move": (STATUS_TARGET_CREATE, "MoveFileEx"),
    "remade-dir-open": (STATUS_TRANSFER, "FlushFileBuffers"),
    "remade-dir-flush": (STATUS_TRANSFER, "FlushFileBuffers"),
    # A further name of a file already copied: the copy looked at under its
    # checked parent, the hard link made beside it, its directory flushed.
    "hardlink-parent-open": (STATUS_TARGET_CREATE, "CreateHardLink"),
    "hardlink-parent-identity": (STATUS_TARGET_CREATE, "CreateHardLink"),
    "hardlink-look": (STATUS_TARGET_CREATE, "CreateHardLink"),
    "hardlink": (STATUS_TARGET_CREATE, "CreateHardLink"),
    "hardlink-dir-open": (STATUS_TARGET_CREATE, "CreateHardLink"),
    "hardlink-dir-flush": (STATUS_TARGET_CREATE, "CreateHardLink"),
}

# The steps after which an entry of --archive stands complete under its
# final name whatever their outcome: only its durability is in question.
ENTRY_IN_PLACE_STEPS = {"remade-dir-open", "remade-dir-flush", "hardlink-dir-open", "hardlink-dir-flush"}

# Failures the design ignores on purpose, and why.  The run must end exactly
# as it does without the fault: same status, same reports, same output, every
# target complete with its times and mode.
IGNORED_STEPS = {
    "stdout-stat": "stdio only asks what standard output is, to choose its buffering",
    "stdout": "the trace on standard output is informational: losing it loses no data",
    "stderr": "a report that cannot be written is lost; the exit status still tells",
    "buffer-trim": "the slack that the buffer's alignment left stays mapped: address space, never touched",
    "huge-pages": "a hint: on small pages the transfers only go out in more requests",
    "buffer-decommit": "the buffer is given back as the run ends; the exit frees it anyway",
    "read-back-buffer": "without a buffer of its own the read-back of a copy between two disks waits for the "
                        "end, as on one disk",
    "source-direct": "a source that refuses O_DIRECT is read through the cache, and its pages dropped",
    "target-direct": "a target that refuses O_DIRECT is written through the cache, and its pages dropped",
    "fadvise": "access-pattern advice only",
    "bounded-stat": "without the size the direct read asks for all it wants; the read itself finds the end",
    "close-direct": "the write-through handle's data is on disk before it is closed",
    "close": "the content is complete and on disk before the handle is closed, or nothing was written",
    "read-back-close": "the read-back is complete and compared; only the descriptor is released",
    "list-close": "the listing has been read to its end; only the descriptor is released",
    "time-close": "the times are set; only the descriptor is released",
    "link-stat": "the stat only chooses how a link's target is opened; the open finds it or not",
    "link-check-fstat": "a link whose target cannot be opened for a reason of its own is copied, as it was",
    "link-check-close": "whether a link leads anywhere is known; only the descriptor is released",
    "identity-close": "the identity is read; only the descriptor is released",
    "entry-flush-close": "the directory is flushed; only the descriptor is released",
    "file-item-stat": "the stat only tells a directory from a file; opening the file settles it",
    "ro-stat-writable": "the target is writable already, so the reopen needs nothing cleared",
    "reopen-refused": "a read-only target refuses this first reopen anyway; the one after clearing the bit counts",
    "interrupted": "an interrupted transfer is repeated by the platform layer",
    "dir-open-by-path": "a directory that cannot be read is opened by path (O_PATH), which still serves its times",
    "device-size": "the device's length is asked for after a file size of 0; a file that is no device keeps its 0 "
                   "(and inside a tree is copied as the file it is)",
    "find-data": "a source that cannot tell where its data lies is copied dense, as a source without holes",
    "reserve": "a reservation refused for anything but a lack of room leaves the copy as it was without one",
    "room-check": "a free space that cannot be read is not checked; the writes themselves meet a lack of room",
    "own-reopen": "where the checked file cannot be opened again as an ordinary descriptor, its path descriptor reaches it through /proc",
    "euid": "asked once whether the run is root's; any answer but 0 is not root, as these copies are not",
    "dir-template-by-path": "a template that may not be read gives its mode by name; its listing fails anyway",
    "dir-template-close": "the template's mode, owner and attributes are read; only the descriptor is released",
    "dir-new-close": "the new directory's final mode is given (or its failure reported), or its making "
                     "failed; only the descriptor is released",
    "batch-limit": "without the descriptor limit no file waits for a batch: each is flushed on its own",
    "anchor-stat": "a target directory not kept open for the flushes leaves them to the files' own handles",
    "anchor-open": "a target directory not kept open for the flushes leaves them to the files' own handles",
    "anchor-fstat": "a file whose file system is not known is completed at once, flushed on its own",
    "anchor-dup": "a file whose file system cannot be kept open is completed at once, flushed on its own",
    "anchor-close": "the last flush through that handle is done and checked",
    "batch-flush-stat": "a batch whose file system was not flushed has each waiting file flushed on its own",
    "batch-flush": "a batch whose file system flush failed has each waiting file flushed on its own, "
                   "which reports that file's own outcome",
    "final-flush-after-failure": "the run has failed already, and its first failure is the one reported",
    "flush-covered-stat": "a file not known to be covered by its file system's flush is flushed on its own",
    "record-stat": "a source whose identity and times cannot be read has no temporary name: it is written "
                   "under its final name, as on a file system that cannot rename without replacing",
    "way-look": "a file system whose way to final names is not known is probed with the temporary",
    "published-look": "the final name looked at once the move is done: only another file found there "
                      "fails the move",
    "probe-stat": "a temporary that cannot be looked at is taken to be renamed; its rename then tells",
    "probe-parent-open": "the probe's parent not opened: the way is taken to be the rename; its rename then tells",
    "probe-parent-identity": "the probe's parent not opened: the way is taken to be the rename; its rename then tells",
    "probe": "a probe that fails for a reason of its own is taken for the rename, which then tells",
    "source-open-without-attributes": "a source refused with the right to write its attributes (asked for to "
                                      "keep its last-access time) is opened again without that right",
    "console-watch": "without the handlers of the console signals the copy is the same; only an interruption "
                     "would then leave the file in transfer",
    "console-hold": "holding the console signals off while a directory is made only keeps an interruption "
                    "at that moment from leaving its working mode; the copy is the same",
    "identity": "the look along the target's parents for the source directory: a parent that cannot be looked "
                "at ends that look, and the copy goes on as it would",
    "output-identity": "the destination's identity, kept to find the copy's own output among its sources: "
                       "one that cannot be read is not kept, and the depth limit still ends a copy into itself",
    "disk-check": "a disk that cannot be told is taken as shared: the copy reads and writes in turn, as on one disk",
    "reader-start": "without the reader thread a copy between two disks reads and writes in turn, as on one disk",
    "reader-end": "an ended thread's stack is only handed back to the system",
    "dir-name-rules": "a new directory whose way of comparing names cannot be told is looked in before each "
                      "entry's creation, as one that existed",
    "entry-parent-close": "the entry is created; only its parent's descriptor is released",
    "flush-covered-fs": "a file system that cannot be told is not taken to be flushed by syncfs: "
                        "the file or the new entry's directory is flushed on its own",
    "remade-close": "the entry's owner and mode are given; only the descriptor is released",
    "entry-dir-close": "the directory is flushed (or its failure reported); only the descriptor is released",
}

# The directory-time step: its failures are reported and change no status.
# A text of None is the injected error's; "" stands for any report at all.
REPORTED_STEPS = {
    "time-src-stat": ("CreateFile (srcdir)", errno.EISDIR),
    "time-src-open": ("CreateFile (srcdir)", None),
    "time-dst-stat": ("CreateFile (dstdir)", errno.EISDIR),
    "time-dst-open": ("CreateFile (dstdir)", None),
    # The target directory opened for its times must be the one created.
    "time-dst-identity": ("CreateFile (dstdir)", None),
    # A directory's extended attributes, read as it is created and set with
    # its times.
    "dir-xattr-read": ("SetFileTime(dstdir)", None),
    "pending-xattr": ("", None),
    "time-src-info": ("GetFileInformationByHandle(srcdir)", None),
    "time-set": ("SetFileTime(dstdir)", None),
    # Giving a read-only target directory its final mode as its times are
    # set: part of the same step, so a failure must at least be reported.
    "pending-fstat": ("", None),
    "pending-chmod": ("", None),
}

# The errors injected into each system call; EINTR and a zero-length result
# only into transfers of file data.
QUICK_ERRORS = {"openat": ["EACCES", "EIO"], "write": ["ENOSPC"], "mmap": ["ENOMEM"], "fallocate": ["EIO", "ENOSPC"]}
FULL_ERRORS = {"openat": ["EACCES", "EIO", "EMFILE", "EROFS"], "write": ["ENOSPC", "EIO", "EDQUOT", "EFBIG"],
               "mmap": ["ENOMEM"], "fdatasync": ["EIO", "ENOSPC"], "mkdir": ["EIO", "ENOSPC", "EACCES"],
               "mkdirat": ["EIO", "ENOSPC", "EACCES"],
               "chmod": ["EIO", "EPERM"], "fchmod": ["EIO", "EPERM"], "utimensat": ["EIO", "EPERM"],
               "newfstatat": ["EIO", "ENOMEM"], "fallocate": ["EIO", "ENOSPC", "EDQUOT", "EOPNOTSUPP"],
               "lseek": ["EIO", "EINVAL"], "ftruncate": ["EIO", "EFBIG"]}
# (lseek gets no ENXIO: for SEEK_DATA it is the answer "no data from here
# on", not a failure, and a copy told so rightly writes no more data.)
# (getdents64 gets no ENOENT: glibc's readdir takes it for the end of a
# removed directory, so it cannot reach the program as an error.)
DEFAULT_ERRORS = ["EIO"]
NOT_INJECTED = {"exit_group", "exit"}

# The deletions of partial targets, made to fail with an error of their own,
# so that a report that takes the deletion's error for the step's shows.
CLEANUP_CALLS = ["unlink", "rmdir", "unlinkat"]
CLEANUP_ERROR = "EPERM"

KINDS = [
    ("open", {"open", "openat", "openat2"}),
    ("read", {"read", "pread64"}),
    ("write", {"write", "pwrite64"}),
    ("lseek", {"lseek"}),
    ("stat", {"fstat", "newfstatat", "statx", "stat", "lstat"}),
    ("sync", {"fdatasync", "fsync"}),
    ("times", {"utimensat", "futimens"}),
    ("mode", {"chmod", "fchmod", "fchmodat"}),
    ("getdents64", {"getdents64"}),
    ("mmap", {"mmap", "munmap", "madvise"}),
    ("close", {"close"}),
    ("mkdir", {"mkdir", "mkdirat"}),
    ("fcntl", {"fcntl"}),
    ("fadvise", {"fadvise64"}),
    ("room", {"fallocate", "fstatfs", "ftruncate"}),
    ("ioctl", {"ioctl"}),
    ("xattr", {"flistxattr", "fgetxattr", "setxattr", "fsetxattr", "fremovexattr"}),
    ("owner", {"geteuid", "fchown"}),
    ("rename", {"renameat2", "linkat"}),
]


def kind_of(syscall):
    for kind, names in KINDS:
        if syscall in names:
            return kind
    return syscall


# ---------------------------------------------------------------------------
# strace output


LINE_PATTERN = re.compile(r"^(\d+) +(\w+)\((.*)\) += (.*)$")
# A call that another thread's call interrupts in the trace is written in two
# lines, joined here: "PID name(args <unfinished ...>" and
# "PID <... name resumed>args) = result".
UNFINISHED = re.compile(r"^(\d+) +(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+) +<\.\.\. \w+ resumed>(.*)$")


def joined_lines(f):
    pending = {}
    for line in f:
        line = line.rstrip("\n")
        m = UNFINISHED.match(line)
        if m:
            pending[m.group(1)] = m.group(2)
            continue
        m = RESUMED.match(line)
        if m and m.group(1) in pending:
            line = m.group(1) + " " + pending.pop(m.group(1)) + m.group(2)
        yield line


def split_arguments(text):
    """Splits a traced argument list at its top-level commas."""
    parts, depth, start, i, quoted = [], 0, 0, 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text.strip():
        parts.append(text[start:].strip())
    return parts


def parse_trace(path):
    """The system calls of a trace, each with its thread (0 for the first,
    1 for the next one started, ...) and its occurrence number among the
    calls of its name in that thread, which is what strace's when= counts:
    strace counts each thread's calls on their own."""
    events, seen, threads = [], {}, {}
    with open(path, errors="replace") as f:
        for line in joined_lines(f):
            m = LINE_PATTERN.match(line)
            if m is None:
                continue
            name, args, result = m.group(2), split_arguments(m.group(3)), m.group(4)
            thread = threads.setdefault(m.group(1), len(threads))
            seen[(thread, name)] = seen.get((thread, name), 0) + 1
            failed = result.startswith("-1 ")
            value = None
            if not failed:
                word = result.split()[0]
                try:
                    value = int(word, 0)
                except ValueError:
                    value = None
            events.append({"name": name, "args": args, "result": result, "failed": failed, "value": value,
                           "thread": thread, "when": seen[(thread, name)], "injected": "(INJECTED)" in result,
                           "line": line})
    return events


def unquote(text):
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        return text[1:-1]
    return text


# Arguments that identify a call from one run to the next; buffers, stat
# results and addresses differ or are not filled in when the call fails.
SIGNATURE_ARGUMENTS = {"clone3": [], "gettid": [], "sched_getaffinity": [1], "sigaltstack": [], "openat": [0, 1, 2], "newfstatat": [0, 1, 3], "utimensat": [0, 1], "fcntl": [0, 1],
                       "lseek": [0, 1, 2], "mmap": [1, 2, 3], "chmod": [0, 1], "fchmod": [0, 1], "mkdir": [0, 1],
                       "mkdirat": [0, 1, 2], "symlinkat": [0, 1, 2], "mknodat": [0, 1, 2],
                       "readlinkat": [0, 1], "linkat": [0, 1, 2, 3],
                       "fadvise64": [0, 1, 2, 3], "read": [0, 2], "write": [0, 2], "getdents64": [0, 2]}


def signature(event, destination):
    chosen = SIGNATURE_ARGUMENTS.get(event["name"], [0])
    # What goes to the standard streams names the run's own destination.
    if event["name"] == "write" and event["args"][0] in ("1", "2"):
        chosen = [0]
    picked = [event["args"][i] for i in chosen if i < len(event["args"])]
    # The destination itself is named without its separator too (the look
    # along the target's parents).
    text = ", ".join(picked).replace(destination, "DST/").replace(destination.rstrip("/"), "DST")
    return event["name"] + "(" + text + ")"


# ---------------------------------------------------------------------------
# Naming the steps of a traced run


def buffer_mapping(events):
    """The index of the transfer buffer's mapping: the program's first call of
    its own, before which the dynamic loader's calls come."""
    for index, e in enumerate(events):
        # Mapped with room to be placed on a huge-page boundary.
        if e["name"] == "mmap" and e["args"][:2] in (["NULL", str(BLOCK_SIZE)], ["NULL", str(BUFFER_MAPPING)]):
            return index
    return None


# The walk through a trace keeps, besides the scenario's items by source and
# by target name: the open descriptors and what they stand for, the file being
# copied and the phase of its copy, and per directory what has been done.

def new_walk(events, items, destination):
    return {"events": events, "archive": any(i.get("archive") for i in items), "by_source": {i["source"]: i for i in items},
            "by_target": {destination + i["target_text"]: i for i in items},
            "fds": {}, "current": None, "copies": {}, "directories": {}, "buffer": None, "destination": destination,
            "parents": re.compile(re.escape(destination.rstrip("/")) + r"(/\.\.)*")}


# A file is written under a temporary name beside its final one and renamed
# once complete; the way to the final name is probed once with the
# temporary's name and "~".
TEMPORARY = re.compile(r"(.*/)?\.(.+)\.kestrow-partial\.[0-9a-f]{16}(~?)")


def target_item(walk, path):
    """The item whose target is `path`, or whose temporary it is."""
    item = walk["by_target"].get(path)
    m = TEMPORARY.fullmatch(path) if item is None else None
    return walk["by_target"].get((m.group(1) or "") + m.group(2)) if m else item


def is_temporary(path):
    return TEMPORARY.fullmatch(path) is not None


def copy_of(walk, item):
    """Where the copy of a file stands: files wait in batches for their
    times and modes, so several are between their content and their
    metadata at once."""
    return walk["copies"].get(item["source"]) if item else None


def is_identity_look(walk, path, item):
    """Whether a call by name belongs to the look, before a command-line
    directory is created, along its target's parents for the source (whose
    own identity is read before, as every directory's is): the target
    itself while it is not made, the destination and the destination
    followed by "/.." any number of times."""
    if item is None:
        return walk["parents"].fullmatch(path) is not None
    if item["kind"] != "dir" or "/" in item["path"] or item["created"] is not None:
        return False
    return path != item["source"]


def directory_state(walk, item):
    return walk["directories"].setdefault(item["source"], {"stats": 0, "listing_reads": 0, "listed": False,
                                                            "time_set": False})


def next_use_at(walk, index, fd, target_fd):
    """What the copy does next with the source, and at which call: read it,
    look at it again, or give the target its times (so the last look was
    for those)."""
    for at in range(index + 1, len(walk["events"])):
        later = walk["events"][at]
        first = later["args"][0] if later["args"] else None
        if later["name"] == "read" and first == fd:
            return "read", at
        if later["name"] == "newfstatat" and first == fd:
            return "stat", at
        if later["name"] == "utimensat" and first == target_fd:
            return "times", at
    return None, None


def step_of_path_stat(walk, index, path):
    """A stat by name: of a source (what it is; for a directory, also as the
    template of the new one and before its times are copied), or of a target
    (its read-only bit; a new directory's identity; its times)."""
    if path in walk["by_source"]:
        item = walk["by_source"][path]
        if item.get("link") and not link_state(walk, item).get("stat_seen"):
            link_state(walk, item)["stat_seen"] = True
            return "link-stat", item
        if item["kind"] == "file":
            return "item-stat", item
        d = directory_state(walk, item)
        d["stats"] += 1
        return {1: "item-stat", 2: "identity-stat"}.get(d["stats"], "time-src-stat"), item
    item = target_item(walk, path)
    if path == walk["destination"]:
        return "output-identity", item
    if is_identity_look(walk, path, item):
        return "identity", item
    if item is None:
        return None, None
    if item["kind"] == "file":
        return "ro-stat", item
    if directory_state(walk, item)["listed"] and not (walk["archive"] and anchor_opened_next(walk, index, path)):
        return "time-dst-stat", item
    return ("anchor-stat" if opens_directory_next(walk, index, path) else "dir-new-stat"), item


def anchor_opened_next(walk, index, path):
    """With --archive a target directory is opened again, as an entry is
    made in it, to tell its file system (an open that follows links, as the
    directory's times' does not)."""
    for later in walk["events"][index + 1:]:
        if later["name"] in ("openat", "newfstatat") and later["args"][:1] == ["AT_FDCWD"]:
            return (later["name"] == "openat" and unquote(later["args"][1]) == path and
                    "O_DIRECTORY" in later["args"][2] and "O_NOFOLLOW" not in later["args"][2])
    return False


def opens_directory_next(walk, index, path):
    """A new directory is opened as one once it is made, to keep a handle
    on its file system for the flushes of the batches."""
    for later in walk["events"][index + 1:]:
        # The next call by name, past what a sanitizer's runtime may call.
        if later["name"] in ("openat", "newfstatat") and later["args"][:1] == ["AT_FDCWD"]:
            return (later["name"] == "openat" and unquote(later["args"][1]) == path
                    and "O_DIRECTORY" in later["args"][2])
    return False


def link_state(walk, item):
    """For a link met in the walk: whether its check (does it lead
    anywhere?) has made its stat and its open yet."""
    return walk.setdefault("links", {}).setdefault(item["source"], {})


def remember_descriptor(walk, e, role, item, copy=None):
    if not e["failed"]:
        walk["fds"][str(e["value"])] = {"role": role, "item": item, "copy": copy}


def entry_parent_open(walk, index, e, path, item):
    """A target directory opened for the creation of an entry: a file
    (openat under it) or a subdirectory (mkdirat), as the next creation
    under the descriptor tells.  Its steps are the entry's."""
    fd = str(e["value"])
    creates, entry = "entry", item
    for later in walk["events"][index + 1:]:
        archive_step = archive_parent_use(walk, index, fd, path, later)
        if archive_step is not None:
            creates, entry = archive_step
            break
        if later["args"][:1] != [fd]:
            continue
        if later["name"] == "close":
            break
        named = later["name"] == "newfstatat" and later["args"][1] != '""'
        if later["name"] in ("openat", "mkdirat", "renameat2") or named:
            creates = {"mkdirat": "subdir", "renameat2": "publish"}.get(later["name"], "entry")
            # The reopen of an entry for its tail goes under it too.
            if later["name"] == "openat" and "O_WRONLY" in later["args"][2] and "O_CREAT" not in later["args"][2]:
                creates = "reopen"
            entry = target_item(walk, "%s/%s" % (path, unquote(later["args"][1]))) or item
            if named and is_temporary(unquote(later["args"][1])):
                # The new temporary probed, or the complete one looked at
                # before its move.
                current = copy_of(walk, entry)
                creates = "publish" if current is not None and current["phase"] == "times-set" else "probe"
            elif named:
                creates = "name-free"
            break
    if not e["failed"]:
        walk["fds"][fd] = {"role": "entry-parent", "item": entry, "path": path, "creates": creates}
    return creates + "-parent-open", entry


def archive_parent_use(walk, index, fd, path, later):
    """What a target directory's descriptor is opened for under --archive,
    from the next call under it: a link or node made (its creation), an
    entry made given its metadata and moved (its finish), a hard link
    (made, or the copy it names looked at).  None for anything else."""
    if not walk["archive"]:
        return None
    name, args = later["name"], later["args"]
    if name == "symlinkat" and args[1] == fd:
        return "link", target_item(walk, "%s/%s" % (path, unquote(args[2])))
    if name == "mknodat" and args[0] == fd:
        return "node", target_item(walk, "%s/%s" % (path, unquote(args[1])))
    if name == "linkat" and fd in (args[0], args[2]):
        return "hardlink", target_item(walk, "%s/%s" % (path, unquote(args[3])))
    if name in ("openat", "newfstatat") and args[0] == fd and args[1] != '""':
        entry = target_item(walk, "%s/%s" % (path, unquote(args[1])))
        if entry is not None and entry["kind"] == "entry" and is_temporary(unquote(args[1])) and name == "openat":
            return "remade", entry
        if name == "newfstatat" and next_linkat_from(walk, index, fd):
            return "hardlink", next_linkat_from(walk, index, fd)
    return None


def next_linkat_from(walk, index, fd):
    """The item a linkat names as its new name, where the next linkat
    before the descriptor's close takes its existing name under `fd`."""
    for later in walk["events"][index + 1:]:
        if later["name"] == "close" and later["args"][:1] == [fd]:
            return None
        if later["name"] == "linkat":
            # The new name's parent is opened after this one: its path is
            # that open's.
            opened = [x for x in walk["events"][index + 1:] if x["name"] == "openat" and not x["failed"] and
                      str(x["value"]) == later["args"][2]]
            if later["args"][0] != fd or not opened:
                return None
            return target_item(walk, "%s/%s" % (unquote(opened[0]["args"][1]), unquote(later["args"][3])))
    return None


def step_of_archive_call(walk, index, e):
    """The calls of --archive's own steps (see FAILING_STEPS), or None."""
    if not walk["archive"]:
        return None
    name, args = e["name"], e["args"]
    if name == "newfstatat" and args[0] == "AT_FDCWD" and "AT_SYMLINK_NOFOLLOW" in args[3:4]:
        item = walk["by_source"].get(unquote(args[1]))
        if item is None:
            return None
        looked = walk.setdefault("looked", set())
        if item["source"] not in looked:
            looked.add(item["source"])
            # It stands for the stat that tells a directory from a file.
            if item["kind"] == "dir":
                directory_state(walk, item)["stats"] += 1
            return "entry-look", item
        return ("remake-source", item) if item["kind"] == "entry" else None
    if name == "readlinkat" and args[0] == "AT_FDCWD":
        item = walk["by_source"].get(unquote(args[1]))
        return ("link-read", item) if item is not None else None
    if name in ("symlinkat", "mknodat"):
        fd, entry = (args[1], args[2]) if name == "symlinkat" else (args[0], args[1])
        use = walk["fds"].get(fd)
        item = target_item(walk, "%s/%s" % (use["path"], unquote(entry))) if use else None
        if item is not None and not e["failed"]:
            item["created"] = index
        return ("link-create" if name == "symlinkat" else "node-create"), item
    if name == "linkat":
        use = walk["fds"].get(args[2])
        item = target_item(walk, "%s/%s" % (use["path"], unquote(args[3]))) if use else None
        if item is not None and not e["failed"]:
            item["created"] = item["completed"] = index
        return "hardlink", item
    use = walk["fds"].get(args[0]) if args else None
    if use is None:
        return None
    return step_on_archive_descriptor(walk, index, e, use)


def step_on_archive_descriptor(walk, index, e, use):
    """Calls under a descriptor that --archive opened: a target directory
    opened for a link, a node or a hard link, an entry's own path
    descriptor, and the directory opened for its flush."""
    name, args, role, creates = e["name"], e["args"], use["role"], use.get("creates")
    fd = args[0]
    if role == "remade-own":
        if name == "close":
            del walk["fds"][fd]
            return "remade-close", use["item"]
        return {"newfstatat": "remade-identity", "fchownat": "remade-mode"}.get(name), use["item"]
    if role == "entry-dir":
        if name == "close":
            del walk["fds"][fd]
            return "entry-dir-close", use["item"]
        return ("%s-dir-flush" % use["creates"]) if name == "fsync" else None, use["item"]
    if role != "entry-parent" or creates not in ("link", "node", "remade", "hardlink"):
        return None
    item = use["item"]
    if name == "newfstatat" and args[1] == '""':
        return creates + "-parent-identity", item
    if name == "newfstatat":
        if creates in ("link", "node"):
            return creates + "-identity", item
        return ("remade-move-check" if creates == "remade" else "hardlink-look"), item
    if name == "openat" and unquote(args[1]) == ".":
        if not e["failed"]:
            walk["fds"][str(e["value"])] = {"role": "entry-dir", "item": item, "creates": creates}
        return ("remade" if creates == "remade" else "hardlink") + "-dir-open", item
    if name == "openat":
        if not e["failed"]:
            walk["fds"][str(e["value"])] = {"role": "remade-own", "item": item}
        return "remade-open", item
    if name == "utimensat":
        return "remade-times", item
    if name == "renameat2":
        if not e["failed"]:
            item["completed"] = index
        return "remade-move", item
    return None


def step_under_parent(walk, index, e):
    """A creation under a target directory's descriptor is named as the
    same call by the whole name would be."""
    use = walk["fds"][e["args"][0]]
    path = '"%s/%s"' % (use["path"], unquote(e["args"][1]))
    if e["name"] == "mkdirat":
        return step_of_path_change(walk, index, dict(e, name="mkdir", args=[path] + e["args"][2:]))
    return step_of_open(walk, index, dict(e, args=["AT_FDCWD", path] + e["args"][2:]))


def directory_of_last_move(walk, index):
    """The directory of the last file moved to its final name by name."""
    for earlier in reversed(walk["events"][:index]):
        if earlier["name"] == "renameat2" and earlier["args"][0] == "AT_FDCWD":
            return os.path.dirname(unquote(earlier["args"][3]))
    return None


def step_of_open(walk, index, e):
    path, flags = unquote(e["args"][1]), e["args"][2]
    item = walk["by_source"].get(path) or target_item(walk, path)
    current = walk["current"]
    if "O_DIRECTORY" in flags and next_call_on(walk, index, str(e["value"])) == "fsync" and \
            path == directory_of_last_move(walk, index):
        # A file that waits for no batch (--verify): its new entry made
        # durable by a flush of its directory.
        remember_descriptor(walk, e, "entry-flush", item)
        return "entry-flush-open", item
    if path == walk["destination"] and (e["failed"] or next_call_on(walk, index, str(e["value"])) == "newfstatat"):
        # The destination's identity, kept to find the copy's own output:
        # opened, looked at, closed.
        remember_descriptor(walk, e, "output-look", item)
        return "output-identity", item
    if is_identity_look(walk, path, item):
        remember_descriptor(walk, e, "parents-look", item)
        return "identity", item
    if item is None:
        return None, None
    if item.get("link") and item["source"] == path and not link_state(walk, item).get("open_seen"):
        link_state(walk, item)["open_seen"] = True
        remember_descriptor(walk, e, "link-check", item)
        return "link-open", item
    if "O_PATH" in flags and "O_DIRECTORY" not in flags and item["kind"] == "dir":
        return entry_parent_open(walk, index, e, path, item)
    if "O_DIRECT" in flags.split("|") and "O_WRONLY" not in flags and item["source"] != path:
        # The finished target opened again to be read back (--verify).
        remember_descriptor(walk, e, "read-back", item, current)
        return "read-back-open", item
    if "O_NOFOLLOW" in flags and "O_NONBLOCK" in flags and "O_DIRECTORY" not in flags and "O_WRONLY" not in flags:
        # The same file opened again for an ordinary descriptor.
        final = copy_of(walk, item)["phase"] == "times-set"
        remember_descriptor(walk, e, "own-fd" if final else "own-ro-fd", item)
        return "own-reopen", item
    if "O_PATH" in flags and "O_DIRECTORY" not in flags:
        # The target's own file, for its mode: the final one once its times
        # are set, before that the owner-writable one for the reopen.  Files
        # wait in batches: it is where that file's own copy stands.
        final = copy_of(walk, item)["phase"] == "times-set"
        remember_descriptor(walk, e, "own" if final else "own-ro", item)
        return ("attributes-open" if final else "ro-open"), item
    if "O_CREAT" in flags:
        current["phase"] = "created"
        if not e["failed"]:
            item["created"] = index
            current["target_fd"] = str(e["value"])
        remember_descriptor(walk, e, "target", item, current)
        return "target-create", item
    if "O_WRONLY" in flags:
        current["phase"] = "reopened"
        if e["failed"]:
            # A read-only target refuses its first reopen to anyone but
            # root; the engine clears the bit and reopens it again.
            return "reopen-refused", item
        current["target_fd"] = str(e["value"])
        remember_descriptor(walk, e, "reopened", item, current)
        return "reopen", item
    if "O_PATH" in flags and item["source"] == path and not directory_state(walk, item).get("identity_seen"):
        # Before a directory is made, its identity (the first open by path).
        directory_state(walk, item)["identity_seen"] = True
        remember_descriptor(walk, e, "identity", item)
        return "identity-open", item
    if "O_DIRECTORY" in flags and "O_NONBLOCK" in flags:
        directory_state(walk, item)["listed"] = True
        remember_descriptor(walk, e, "listing", item)
        return "list-open", item
    if ("O_DIRECTORY" in flags and "O_NOFOLLOW" not in flags and item["source"] != path
            and (not directory_state(walk, item)["listed"] or walk["archive"])):
        # A new directory opened once made, to keep a handle on its file
        # system for the flushes of the batches; with --archive also as a
        # link, a node or a hard link is made in it, to tell whether such a
        # flush will make the new entry durable.
        remember_descriptor(walk, e, "anchor-dir", item)
        return "anchor-open", item
    if "O_DIRECTORY" in flags and not directory_state(walk, item)["listed"]:
        # As the directory is created: its template, then the new one.
        role = "dir-template" if item["source"] == path else "dir-new"
        if e["failed"] and role == "dir-template" and "EACCES" in e["result"]:
            return "dir-template-by-path", item
        remember_descriptor(walk, e, role, item)
        return role + "-open", item
    if "O_DIRECTORY" in flags:
        role = "time-src" if item["source"] == path else "time-dst"
        remember_descriptor(walk, e, role, item)
        return role + "-open", item
    walk["current"] = {"item": item, "fd": str(e["value"]), "target_fd": None, "phase": "opened"}
    walk["copies"][item["source"]] = walk["current"]
    remember_descriptor(walk, e, "source", item, walk["current"])
    return "source-open", item


def target_stat_follows(walk, index, target_fd):
    """The check whether source and target share a disk looks at the one,
    then at the other."""
    later = walk["events"][index + 1:index + 2]
    return bool(later) and later[0]["name"] == "newfstatat" and later[0]["args"][:1] == [target_fd]


def step_of_source_stat(walk, index, fd):
    """The source's stats in turn: is it a directory, the template of the
    target's mode, its size, the size again at the end of a direct read, and
    the check for a change at the end of the content, whose look the
    target's times come from."""
    current = walk["fds"][fd]["copy"]
    phase = current["phase"]
    if phase == "opened":
        first = not current.get("type_checked")
        current["type_checked"] = True
        return "source-type-check" if first else "device-check"
    if phase == "named":
        # Its identity, size and times, which name its temporary.
        current["phase"] = "recorded"
        return "record-stat"
    if phase == "created":
        return "template-stat"
    if phase == "mode-set":
        current["phase"] = "sized"
        return "size"
    # The check whether source and target share a disk, once per file.
    if not current.get("disk_checked") and target_stat_follows(walk, index, current["target_fd"]):
        current["disk_checked"] = "source"
        return "disk-check"
    use, _ = next_use_at(walk, index, fd, current["target_fd"])
    if use == "times":
        return "change-check"
    return "bounded-stat"


def target_close(walk, index, e, use):
    """The write-through handle is closed before the remainder's reopen,
    or, for a file of whole units, after its times are set."""
    return "close-direct" if use["copy"]["phase"] != "times-set" else "close"


def source_fcntl(walk, index, e, use):
    """O_NONBLOCK taken off a source once it is seen to have stored content,
    or O_DIRECT taken off it for the read of the remainder."""
    return "source-blocking" if use["copy"]["phase"] == "opened" else "leave-direct"


def next_call_on(walk, index, fd):
    for later in walk["events"][index + 1:]:
        if later["args"] and later["args"][0] == fd:
            return later["name"]
    return None


def target_fchmod(walk, index, e, use):
    """The new target's mode as it is created; once its times are set, the
    final mode of a target to be moved to its final name, which goes
    through the descriptor it keeps open for its flush."""
    return "attributes" if use["copy"]["phase"] == "times-set" else "target-mode"


def target_fcntl(walk, index, e, use):
    """O_DIRECT set on the new target, or a second descriptor of it kept for
    the flushes of its file system."""
    if "F_DUPFD" in e["args"][1]:
        return anchor_dup(walk, index, e, use)
    return "target-direct"


def reopened_fcntl(walk, index, e, use):
    """O_NONBLOCK taken off the reopened target, or a second descriptor of
    it kept for the flushes of its file system."""
    if "F_DUPFD" in e["args"][1]:
        return anchor_dup(walk, index, e, use)
    return "reopen-blocking"


def target_fstatfs(walk, index, e, use):
    """The free space, for a file with holes; or, just before its flush,
    whether its file system's flush wrote its data."""
    covered = next_call_on(walk, index, e["args"][0]) in ("fdatasync", "fadvise64")
    return "flush-covered-fs" if covered else "room-check"


def anchor_dup(walk, index, e, use):
    remember_descriptor(walk, e, "anchor", None)
    return "anchor-dup"


def final_flush(walk, index, fd):
    """The last flush through a kept handle is followed by its close, with
    no other flush between (a look at the handle goes with the flush after
    it)."""
    flush_seen = walk["events"][index]["name"] == "syncfs"
    for later in walk["events"][index + 1:]:
        if not later["args"] or later["args"][0] != fd:
            continue
        if later["name"] == "syncfs" and not flush_seen:
            flush_seen = True
            continue
        return later["name"] == "close"
    return False


def anchor_stat(walk, index, e, use):
    return "final-flush-stat" if final_flush(walk, index, e["args"][0]) else "batch-flush-stat"


def anchor_sync(walk, index, e, use):
    return "final-flush" if final_flush(walk, index, e["args"][0]) else "batch-flush"


def source_lseek(walk, index, e, use):
    """The searches for data (SEEK_DATA, SEEK_HOLE and the seek back that
    ends each), before the transfer for the whole file, then per block;
    the other seeks go to a unit to read."""
    reserved = use["copy"]["phase"] in ("reserved", "times-set")
    whence = e["args"][2]
    previous = use.get("last_whence")
    use["last_whence"] = whence
    if whence in ("SEEK_DATA", "SEEK_HOLE") or previous in ("SEEK_DATA", "SEEK_HOLE"):
        return "block-data" if reserved else "find-data"
    return "seek-unit"


def reopened_lseek(walk, index, e, use):
    """The check of the size found on reopening, or the seek to the tail."""
    return "seek-end" if e["args"][2] == "SEEK_END" else "seek-tail"


def listing_read(walk, index, e, use):
    d = directory_state(walk, use["item"])
    d["listing_reads"] += 1
    return "list-first" if d["listing_reads"] == 1 else "list-next"


def listing_stat(walk, index, e, use):
    """The listing's descriptor is looked at when the directory is opened;
    an entry (by name, not followed) where the listing gives no types."""
    if "AT_SYMLINK_NOFOLLOW" not in e["args"][3:4]:
        return "list-fstat"
    d = directory_state(walk, use["item"])
    d["entry_types"] = d.get("entry_types", 0) + 1
    return "entry-type-first" if d["entry_types"] == 1 else "entry-type-next"


def source_stat(walk, index, e, use):
    return step_of_source_stat(walk, index, e["args"][0])


def target_stat(walk, index, e, use):
    """The created file's identity, taken as it is created, and again just
    before it is closed for the reopen; or, once its content is in, its
    file system, for the batch it waits in; or the check for a shared disk,
    right after the source's."""
    if use["copy"].get("disk_checked") == "source":
        use["copy"]["disk_checked"] = "both"
        return "disk-check"
    if use["copy"]["phase"] == "created":
        return "target-identity"
    if use["copy"]["phase"] == "times-set":
        return "anchor-fstat"
    return "reopen-identity" if next_call_on(walk, index, e["args"][0]) == "close" else "anchor-fstat"


def read_back_stat(walk, index, e, use):
    """The read-back's descriptor: a directory refused and the identity
    compared as it is opened (its first two looks); after them, the size
    that bounds a direct read, before the reads of a copy between two disks
    (whose target grows as it is read back) and once they have begun."""
    use["stats"] = use.get("stats", 0) + 1
    return "bounded-stat" if use["copy"].get("read_back_reading") or use["stats"] > 2 else "read-back-open"


def read_back_read(walk, index, e, use):
    use["copy"]["read_back_reading"] = True
    return "read-back"




def reopened_stat(walk, index, e, use):
    """The reopened file's identity, as it is opened; then its file system,
    for the batch it waits in, and whether the flush of that file system
    covers its tail."""
    use["stats"] = use.get("stats", 0) + 1
    if use["stats"] == 1:
        return "reopen-identity"
    covered = next_call_on(walk, index, e["args"][0]) in ("fdatasync", "fadvise64")
    return "flush-covered-stat" if covered else "anchor-fstat"


def time_dst_stat(walk, index, e, use):
    """The target directory's identity as it is opened, then the look for
    its late mode as its times are set."""
    use["stats"] = use.get("stats", 0) + 1
    return "time-dst-identity" if use["stats"] == 1 else "pending-fstat"


def dir_new_step(walk, use, as_made, as_finished):
    """A new directory's descriptor serves its making, then, once it has
    been listed, its final mode."""
    return as_finished if directory_state(walk, use["item"])["listed"] else as_made


def entry_parent_stat(walk, index, e, use):
    """The parent's own identity, or an entry under it looked at by name:
    the final name, which must be free, or the new temporary, probed."""
    if e["args"][1] == '""':
        return use["creates"] + "-parent-identity"
    return name_look(walk, use["item"], unquote(e["args"][1]))


def name_look(walk, item, path):
    current = copy_of(walk, item)
    if item is not None and item.get("completed") is not None:
        return "published-look"
    if is_temporary(path):
        complete = current is not None and current["phase"] == "times-set"
        return "publish-look" if complete else "probe-stat"
    if current is not None and current["phase"] == "opened":
        current["phase"] = "named"
    return "name-free"


def step_of_rename(walk, index, e):
    """The probe of the way to final names (the temporary renamed to its
    name with "~" and back) and the move of a complete file to its final
    name.  Once moved, the file is complete under that name."""
    old, new = unquote(e["args"][1]), unquote(e["args"][3])
    if e["args"][0] != "AT_FDCWD":
        parent = walk["fds"][e["args"][0]]["path"]
        old, new = "%s/%s" % (parent, old), "%s/%s" % (parent, new)
    item = target_item(walk, new)
    if new.endswith("~"):
        return "probe", item
    if old.endswith("~"):
        return "probe-back", item
    if item is not None and not e["failed"]:
        item["completed"] = index
    return "publish", item


def entry_parent_rename(walk, index, e, use):
    return step_of_rename(walk, index, e)[0]


def own_mode(walk, index, e, use):
    """chmod through the descriptor's path: the read-only bit cleared for
    the reopen, or the final mode (after which the target is complete)."""
    if use["role"].startswith("own-ro"):
        return "ro-chmod"
    return "attributes"


# Every call on a descriptor, by the call and what the descriptor stands for
# (its role, given where step_of_open names its opening): the step it
# belongs to, or a function (walk, index, event, use) that tells the steps
# of one call apart by where the copy stands.  A call on a descriptor that
# is not here fails the sweep as a call of no step.
DESCRIPTOR_STEPS = {
    # The source file.
    ("newfstatat", "source"): source_stat,
    ("fcntl", "source"): source_fcntl,
    ("read", "source"): "read",
    ("fadvise64", "source"): "fadvise",
    ("lseek", "source"): source_lseek,
    ("ioctl", "source"): "device-size",
    ("close", "source"): "close",
    # The target as created: the write-through handle for the whole units.
    ("fchmod", "target"): target_fchmod,
    ("fsetxattr", "target"): "xattr-set",
    ("fremovexattr", "target"): "inherited-acl",
    ("newfstatat", "target"): target_stat,
    ("flistxattr", "source"): "xattr-read",
    ("fgetxattr", "source"): "xattr-read",
    ("fcntl", "target"): target_fcntl,
    ("write", "target"): "write-aligned",
    ("fdatasync", "target"): "flush",
    # A file that waits for no batch (--verify) is flushed once more with
    # its times and mode as it is moved to its final name.
    ("fsync", "target"): "flush",
    ("fsync", "reopened"): "flush",
    ("fadvise64", "target"): "fadvise",
    ("utimensat", "target"): "times",
    ("fallocate", "target"): "reserve",
    ("fstatfs", "target"): target_fstatfs,
    ("lseek", "target"): "seek-unit",
    ("ftruncate", "target"): "set-size",
    ("close", "target"): target_close,
    # The target opened again for its read-back (--verify): its checks as
    # it is opened, its identity, then its reads.
    ("newfstatat", "read-back"): read_back_stat,
    ("fcntl", "read-back"): "read-back-open",
    ("read", "read-back"): read_back_read,
    ("fadvise64", "read-back"): "fadvise",
    ("close", "read-back"): "read-back-close",
    # The target reopened for the remainder.
    ("newfstatat", "reopened"): reopened_stat,
    ("lseek", "reopened"): reopened_lseek,
    ("ftruncate", "reopened"): "set-size",
    ("fcntl", "reopened"): reopened_fcntl,
    ("fstatfs", "reopened"): "flush-covered-fs",
    ("write", "reopened"): "write-remainder",
    # The final mode and extended attributes of a target to be moved.
    ("fchmod", "reopened"): "attributes",
    ("fsetxattr", "reopened"): "xattr-set",
    ("fdatasync", "reopened"): "flush",
    ("fadvise64", "reopened"): "fadvise",
    ("utimensat", "reopened"): "times",
    ("close", "reopened"): "close",
    # A link's target opened for its information, to see that it leads
    # anywhere.
    ("newfstatat", "link-check"): "link-check-fstat",
    ("close", "link-check"): "link-check-close",
    # A directory's identity, read before it is made.
    ("newfstatat", "identity"): "identity-info",
    ("fsync", "entry-flush"): "entry-flush",
    ("close", "entry-flush"): "entry-flush-close",
    ("close", "identity"): "identity-close",
    # A directory being listed.
    ("newfstatat", "listing"): listing_stat,
    ("getdents64", "listing"): listing_read,
    ("fcntl", "listing"): "list-flags",
    ("close", "listing"): "list-close",
    # The two directories whose times are copied once their entries are in.
    ("newfstatat", "time-src"): "time-src-info",
    ("close", "time-src"): "time-close",
    ("newfstatat", "time-dst"): time_dst_stat,
    ("chmod", "time-dst"): "pending-chmod",
    ("fchmod", "time-dst"): "pending-chmod",
    ("setxattr", "time-dst"): "pending-xattr",
    ("fsetxattr", "time-dst"): "pending-xattr",
    ("utimensat", "time-dst"): "time-set",
    ("close", "time-dst"): "time-close",
    # The target's own file, reached by name without following a link.
    ("newfstatat", "own-ro"): "ro-identity",
    ("chmod", "own-ro"): own_mode,
    ("close", "own-ro"): "close",
    ("newfstatat", "own"): "attributes-identity",
    ("setxattr", "own"): "xattr-set",
    ("chmod", "own"): own_mode,
    ("close", "own"): "close",
    ("newfstatat", "own-ro-fd"): "own-reopen",
    ("fchmod", "own-ro-fd"): own_mode,
    ("close", "own-ro-fd"): "close",
    ("newfstatat", "own-fd"): "own-reopen",
    ("fsetxattr", "own-fd"): "xattr-set",
    ("fchmod", "own-fd"): own_mode,
    ("close", "own-fd"): "close",
    # A directory being created: its template, then the new one.
    ("newfstatat", "dir-template"): "dir-template-stat",
    ("flistxattr", "dir-template"): "dir-xattr-read",
    ("fgetxattr", "dir-template"): "dir-xattr-read",
    ("close", "dir-template"): "dir-template-close",
    # The new one's descriptor is kept until its final mode, given through
    # it once its entries are in.
    ("newfstatat", "dir-new"): lambda walk, index, e, use: dir_new_step(walk, use, "dir-new-stat", "pending-fstat"),
    ("fchmod", "dir-new"): lambda walk, index, e, use: dir_new_step(walk, use, "dir-chmod", "pending-chmod"),
    ("fsetxattr", "dir-new"): "pending-xattr",
    ("fchown", "dir-new"): "pending-chmod",
    ("fremovexattr", "dir-new"): "dir-inherited-acl",
    # Whether the new one compares names byte for byte.
    ("fstatfs", "dir-new"): "dir-name-rules",
    ("ioctl", "dir-new"): "dir-name-rules",
    ("close", "dir-new"): "dir-new-close",
    # A new directory opened to keep a handle on its file system, and the
    # handles kept for the flushes of the batches and the last one.
    ("newfstatat", "anchor-dir"): "anchor-fstat",
    ("fcntl", "anchor-dir"): anchor_dup,
    ("close", "anchor-dir"): "anchor-close",
    ("newfstatat", "anchor"): anchor_stat,
    ("syncfs", "anchor"): anchor_sync,
    ("close", "anchor"): "anchor-close",
    # A directory on the target's way up, looked at for the source.
    ("newfstatat", "output-look"): "output-identity",
    ("close", "output-look"): "output-identity",
    ("newfstatat", "parents-look"): "identity",
    ("close", "parents-look"): "identity",
    # The target directory under which an entry is created, whose final
    # name is looked at first, and to which a complete file is moved.
    ("newfstatat", "entry-parent"): entry_parent_stat,
    ("renameat2", "entry-parent"): entry_parent_rename,
    ("close", "entry-parent"): "entry-parent-close",
    # Whether the run's last syncfs will make the new entry durable, or the
    # directory must be flushed now (a FUSE or network file system).
    ("fstatfs", "entry-parent"): "flush-covered-fs",
    # An entry of --archive's own file, reached through its path under /proc.
    ("chmod", "remade-own"): "remade-mode",
}

# Where the copy of the current file stands after a step.
PHASE_AFTER = {"target-mode": "mode-set", "times": "times-set", "reserve": "reserved", "room-check": "reserved"}


def step_of_descriptor_call(walk, index, e, fd=None):
    fd = fd or e["args"][0]
    use = walk["fds"][fd]
    step = DESCRIPTOR_STEPS.get((e["name"], use["role"]))
    if callable(step):
        step = step(walk, index, e, use)
    if step in PHASE_AFTER:
        use["copy"]["phase"] = PHASE_AFTER[step]
    if e["name"] == "close":
        del walk["fds"][fd]
    return step, use["item"]


def step_of_path_change(walk, index, e):
    """chmod, mkdir and utimensat by name: all on targets."""
    path = unquote(e["args"][1] if e["name"] == "utimensat" else e["args"][0])
    item = target_item(walk, path)
    if item is None:
        return None, None
    if e["name"] == "mkdir":
        if not e["failed"]:
            item["created"] = index
        return "mkdir", item
    if e["name"] == "utimensat":
        directory_state(walk, item)["time_set"] = True
        return "time-set", item
    if item["kind"] == "dir":
        # The first chmod comes with the creation; a second one gives a
        # read-only directory its final mode as its times are set.
        state = directory_state(walk, item)
        state["chmods"] = state.get("chmods", 0) + 1
        return ("dir-chmod" if state["chmods"] == 1 else "pending-chmod"), item
    current = copy_of(walk, item)
    if current and current["phase"] == "times-set":
        return "attributes", item
    return "ro-chmod", item


# The calls on the standard streams, by the call and the descriptor.
STREAM_STEPS = {
    ("write", "1"): "stdout",
    ("write", "2"): "stderr",
    ("newfstatat", "1"): "stdout-stat",
}


def step_of_buffer_call(walk, e):
    """The buffers' own calls after their mappings: the mapping of the
    read-back's part buffer (--verify between two disks), the trimming of
    the slack that each one's alignment left (munmap), the hint for huge
    pages (madvise), and the decommit at the end (mmap MAP_FIXED onto it)."""
    if e["name"] == "mmap" and e["args"][:2] == ["NULL", str(READ_BACK_MAPPING)]:
        if not e["failed"]:
            low = int(e["result"].split()[0], 16)
            walk["read_back_buffer"] = (low, low + READ_BACK_MAPPING)
        return "read-back-buffer"
    try:
        address = int(e["args"][0], 16)
    except (IndexError, ValueError):
        return None
    buffers = [(walk["buffer"], BLOCK_SIZE), (walk.get("read_back_buffer"), PART_SIZE)]
    size = next((size for place, size in buffers if place is not None and place[0] <= address < place[1]), None)
    if size is None:
        return None
    if e["name"] == "munmap":
        return "buffer-trim"
    if e["name"] == "madvise" and e["args"][2:3] == ["MADV_HUGEPAGE"]:
        return "huge-pages"
    if e["name"] == "mmap" and e["args"][1:2] == [str(size)] and "MAP_FIXED" in e["args"][3]:
        return "buffer-decommit"
    return None


# The sysfs entries that tell the disk a device lies on.
DISK_ENTRY = re.compile(r'"/sys/dev/block/\d+:\d+(/partition)?"')


def step_of_thread_call(e):
    """The reader thread's start (its stack and the clone) and the release
    of its stack when it ends."""
    name, args = e["name"], e["args"]
    if name == "mmap" and len(args) > 3 and "MAP_STACK" in args[3]:
        return "reader-start"
    if name in ("mprotect", "clone3", "clone"):
        return "reader-start"
    if name == "madvise" and args[2:3] == ["MADV_DONTNEED"]:
        return "reader-end"
    return None


def beside_thread_start(walk, index):
    """The signal masks around a thread's start: every signal blocked just
    before the clone and the mask put back just after it, and the new
    thread's own first mask."""
    e = walk["events"][index]
    if e["thread"] != 0:
        return not any(x["name"] == "rt_sigprocmask" and x["thread"] == e["thread"]
                       for x in walk["events"][:index])
    mine = [i for i, x in enumerate(walk["events"]) if x["thread"] == 0]
    at = mine.index(index)
    neighbours = [walk["events"][mine[j]]["name"] for j in (at - 1, at + 1) if 0 <= j < len(mine)]
    return "clone3" in neighbours


def way_look(walk, path):
    """The directory a file's temporary is about to be made in, looked at
    for its file system, whose way to final names may be known."""
    current = walk.get("current")
    return (current is not None and current["phase"] == "recorded" and
            os.path.dirname(walk["destination"] + current["item"]["target_text"]) == path.rstrip("/"))


def step_of(walk, index, start):
    e = walk["events"][index]
    name, first = e["name"], e["args"][0] if e["args"] else ""
    thread_step = step_of_thread_call(e) if index != start else None
    if thread_step is None and name == "rt_sigprocmask" and beside_thread_start(walk, index):
        thread_step = "reader-start"
    if thread_step is not None:
        return thread_step, None
    if name in ("readlink", "newfstatat") and DISK_ENTRY.fullmatch(e["args"][1 if name == "newfstatat" else 0]):
        return "disk-check", None
    archive_step = step_of_archive_call(walk, index, e) if index != start else None
    if archive_step is not None:
        return archive_step
    if index == start:
        low = int(e["result"].split()[0], 16)
        walk["buffer"] = (low, low + int(e["args"][1]))
        return "buffer-map", None
    if name in ("mmap", "munmap", "madvise"):
        return step_of_buffer_call(walk, e), None
    if (name, first) in STREAM_STEPS:
        return STREAM_STEPS[(name, first)], None
    if name == "prlimit64":
        return "batch-limit", None
    # The handlers of the console signals, set as the run begins and taken
    # away as it ends (SetConsoleCtrlHandler).
    if name == "rt_sigaction" and first in ("SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT"):
        return "console-watch", None
    # The console signals held off while a read-only directory is made and
    # its final mode registered, and let through again.
    if name == "rt_sigprocmask" and (first == "SIG_SETMASK" or "[HUP INT QUIT TERM]" in e["args"][1]):
        return "console-hold", None
    if name == "newfstatat" and first == "AT_FDCWD":
        path = unquote(e["args"][1])
        if "AT_SYMLINK_NOFOLLOW" in e["args"][3:4] and target_item(walk, path) is not None:
            return name_look(walk, target_item(walk, path), path), target_item(walk, path)
        if way_look(walk, path):
            return "way-look", walk["current"]["item"]
        return step_of_path_stat(walk, index, path)
    if name == "renameat2" and first == "AT_FDCWD":
        return step_of_rename(walk, index, e)
    if name == "openat" and first == "AT_FDCWD":
        return step_of_open(walk, index, e)
    if name in ("openat", "mkdirat") and walk["fds"].get(first, {}).get("role") == "entry-parent":
        return step_under_parent(walk, index, e)
    if name == "geteuid":
        return "euid", None
    if first in walk["fds"]:
        return step_of_descriptor_call(walk, index, e)
    # A descriptor's own file reached through its path under /proc.
    through = re.fullmatch(r'"/proc/self/fd/(\d+)"', first)
    if through and through.group(1) in walk["fds"]:
        return step_of_descriptor_call(walk, index, e, through.group(1))
    if name in ("chmod", "mkdir") or (name == "utimensat" and first == "AT_FDCWD"):
        return step_of_path_change(walk, index, e)
    return None, None


# The calls that the C library (and a sanitizer's runtime) makes on its own
# account, which no step of the copy asks for: counted, never failed.  Each
# is the call and a pattern of its arguments.  Keep this list short: a call
# that the platform layer makes belongs to a step, in the tables above.
LIBRARY_CALLS = [
    # malloc grows its heap, and seeds its pointer guard once.
    ("brk", r".*"),
    ("getrandom", r".*"),
    # An allocator's own anonymous memory (glibc's for large blocks, a
    # sanitizer's for everything), and its return; the transfer buffer's
    # calls are named by step_of before this list is looked at.
    ("mmap", r"\S+, \d+, PROT_READ\|PROT_WRITE, MAP_PRIVATE\|(MAP_FIXED\|)?MAP_ANONYMOUS(\|MAP_NORESERVE)?, -1, 0"),
    ("munmap", r".*"),
    # stdio asks whether a standard stream is a terminal.
    ("ioctl", r"[12], TCGETS, .*"),
    # The thread library: the waits and wake-ups between the two threads of
    # a copy between two disks, a new thread's own set-up, the signal masks
    # around its start, and the handler it installs for its own use once.
    ("futex", r".*"),
    # A sanitizer's runtime, as a thread starts and ends: the thread's own
    # number, its CPUs, and its alternate signal stack.
    ("gettid", r".*"),
    ("sched_getaffinity", r".*"),
    ("sigaltstack", r".*"),
    ("rseq", r".*"),
    ("set_robust_list", r".*"),
    ("rt_sigprocmask", r".*"),
    ("rt_sigaction", r"SIGRT_1, .*"),
]

# Calls whose number differs from run to run with the order of the threads.
TIMING_CALLS = {"futex"}


def library_call(e):
    text = ", ".join(e["args"])
    return any(e["name"] == name and re.fullmatch(pattern, text) for name, pattern in LIBRARY_CALLS)


def call_text(e):
    return "%s(%s) = %s" % (e["name"], ", ".join(e["args"]), e["result"])


def annotate(events, items, destination):
    """Names the step of the copy that every call from the buffer's mapping
    on belongs to.  Returns the index of that mapping and, per call, the
    step, the target's name below the destination, its path in the fixture
    and its kind.  Where the targets are created and completed goes into
    `items`."""
    start = buffer_mapping(events)
    if start is None:
        return None, []
    walk = new_walk(events, items, destination)
    notes = [None] * len(events)
    for index in range(start, len(events)):
        if events[index]["name"] in NOT_INJECTED:
            continue
        step, item = step_of(walk, index, start)
        if step is None:
            # A call of the C library on its own account is counted, not
            # failed; any other call of no step fails the sweep.
            step = "library" if library_call(events[index]) else "unassigned"
            item = item or (walk["current"]["item"] if walk["current"] else None)
        notes[index] = {"step": step, "target": item["target_text"] if item else None,
                        "path": item["path"] if item else None, "kind": item["kind"] if item else None}
    return start, notes


# ---------------------------------------------------------------------------
# Expectations


def report_line(label, text):
    if label == SIZE_CHANGED:
        return SIZE_CHANGED_PATTERN
    return re.escape(harness.report_text(label, text))


def deletion_line(text):
    """A failed deletion's report, which names the file left in place."""
    return report_line("DeleteFile", text) + r": '[^']+'"


def error_text(name):
    return os.strerror(getattr(errno, name))


def expectation(note, error, scenario, unprivileged):
    """What the run must end with when the call of `note` fails with `error`
    (an errno name, or "retval=0").  Keys: status, reports (regexes for the
    lines of stderr, in order), same_stdout, continues (the run goes on as
    without the fault), and silent_dir: the directory whose times or mode a
    report excuses.  None for a call of no known step."""
    step = note["step"]
    baseline = {"status": scenario["status"], "reports": [re.escape(r) for r in scenario["reports"]],
                "same_stdout": True, "continues": True}
    text = error_text("EIO") if error == "retval=0" else error_text(error)
    source_mode = scenario["modes"].get(note["path"]) if note["path"] else None

    if error == "EINTR" and step in ("read", "write-aligned", "write-remainder"):
        step = "interrupted"
    if step == "item-stat" and note["kind"] == "file":
        step = "file-item-stat"
    if step == "item-stat":
        # A directory taken for a file: opening it as a source refuses it.
        return {"status": 2, "reports": [report_line("CreateFile", error_text("EISDIR"))], "same_stdout": False}
    if step == "identity-stat":
        # Not seen to be a directory, it is opened as a file, which refuses it.
        return {"status": STATUS_LISTING, "reports": [report_line("CreateFile (identity)", error_text("EISDIR"))],
                "same_stdout": False}
    if step in ("ro-stat", "ro-open", "ro-identity", "ro-chmod"):
        # The read-only bit stays, and the reopen for the remainder is denied
        # to anyone but root.
        if unprivileged and source_mode is not None and source_mode & stat.S_IWUSR == 0:
            return {"status": STATUS_TRANSFER, "reports": [report_line("CreateFile", error_text("EACCES"))],
                    "same_stdout": False}
        step = "ro-stat-writable"
    if step in ("time-src-open", "time-dst-open") and error == "EACCES":
        step = "dir-open-by-path"
    if step == "reserve" and error in ("ENOSPC", "EDQUOT"):
        step = "reserve-no-room"
    if step == "dir-template-open" and error == "EACCES":
        step = "dir-template-by-path"
    if step == "source-open" and error == "EACCES":
        step = "source-open-without-attributes"
    if step == "link-open":
        # A link whose check fails for a reason of its own is copied as any
        # other source: one that leads nowhere then fails at its open.
        if scenario["links"][note["path"]][1] != "nowhere":
            step = "link-check-fstat"
        else:
            return {"status": STATUS_SOURCE_OPEN, "reports": [report_line("CreateFile", error_text("ENOENT"))],
                    "same_stdout": False}

    if step in ("final-flush-stat", "final-flush") and scenario["status"] != 0:
        # The run has failed already: its first failure stands.
        step = "final-flush-after-failure"
    if step in FAILING_STEPS:
        status, label = FAILING_STEPS[step]
        return {"status": status, "reports": [report_line(label, text)], "same_stdout": False}
    if step in IGNORED_STEPS:
        expected = dict(baseline)
        if step == "stderr":
            expected["reports"] = []
        if step == "stdout":
            expected["same_stdout"] = False
        return expected
    if step in REPORTED_STEPS:
        label, code = REPORTED_STEPS[step]
        line = ".+" if label == "" else report_line(label, text if code is None else os.strerror(code))
        return dict(baseline, reports=baseline["reports"] + [line], silent_dir=note["target"])
    return None


def errors_for(event, note, full):
    """The faults to inject into one call: (mode, strace inject action)."""
    if note["step"] in ("library", "unassigned"):
        return []
    table = FULL_ERRORS if full else QUICK_ERRORS
    faults = [(name, "error=" + name) for name in table.get(event["name"], DEFAULT_ERRORS)]
    # Which error a call the design ignores fails with makes no difference,
    # but for the reservation, which a lack of room makes fail the copy.
    if note["step"] in IGNORED_STEPS and note["step"] != "reserve":
        faults = faults[:1]
    if note["step"] in ("read", "write-aligned", "write-remainder"):
        faults.append(("EINTR", "error=EINTR"))
    if note["step"] in ("write-aligned", "write-remainder"):
        faults.append(("retval=0", "retval=0"))
    return faults


# ---------------------------------------------------------------------------
# Fixtures


def pseudo_random_bytes(size, seed):
    return random.Random(seed).randbytes(size)


def build_fixture(scenario, root, owner):
    """Creates the scenario's sources under root/<name>/src, owned by `owner`
    so that a faulty run could change them, and records what they hold."""
    base = os.path.join(root, scenario["name"])
    src = os.path.join(base, "src")
    os.makedirs(src)
    dirs = scenario.get("dirs", {})
    for path in sorted(dirs):
        os.mkdir(os.path.join(src, path))
    for seed, path in enumerate(sorted(scenario["files"])):
        size, mode = scenario["files"][path]
        full = os.path.join(src, path)
        with open(full, "wb") as f:
            if path in scenario.get("holes", {}):
                # Only the pieces are written; the rest stays holes.
                f.truncate(size)
                for offset, length in scenario["holes"][path]:
                    f.seek(offset)
                    f.write(pseudo_random_bytes(length, seed + 1))
            else:
                f.write(pseudo_random_bytes(size, seed + 1))
        os.chmod(full, mode)
        os.utime(full, ns=(SOURCE_TIME_NS, SOURCE_TIME_NS + 1000 * seed + 7))
    links = scenario.get("links", {})
    for path, (names, _) in links.items():
        os.symlink(names, os.path.join(src, path))
        os.lchown(os.path.join(src, path), owner, owner)
        os.utime(os.path.join(src, path), ns=(SOURCE_TIME_NS, SOURCE_TIME_NS + 11), follow_symlinks=False)
    for path, first in scenario.get("hardlinks", {}).items():
        os.link(os.path.join(src, first), os.path.join(src, path))
    for path, mode in scenario.get("fifos", {}).items():
        os.mkfifo(os.path.join(src, path))
        os.chown(os.path.join(src, path), owner, owner)
        os.chmod(os.path.join(src, path), mode)
        os.utime(os.path.join(src, path), ns=(SOURCE_TIME_NS, SOURCE_TIME_NS + 13))
    for path in [base, src] + [os.path.join(src, p) for p in dirs] + \
            [os.path.join(src, p) for p in scenario["files"]]:
        os.chown(path, owner, owner)
    for path, attributes in scenario.get("xattrs", {}).items():
        for name, value in attributes.items():
            os.setxattr(os.path.join(src, path), name, value)
    os.chmod(base, 0o755)
    os.chmod(src, 0o755)
    # Deepest first, so that a parent's time is set after its children change it.
    for depth_first, path in enumerate(sorted(dirs, key=lambda p: -p.count("/"))):
        full = os.path.join(src, path)
        os.chmod(full, dirs[path])
        os.utime(full, ns=(SOURCE_TIME_NS, SOURCE_TIME_NS - 10_000_000_000 * (depth_first + 1) + 3))
    scenario["src"] = src
    scenario["base"] = base
    scenario["modes"] = {p: m for p, (s, m) in scenario["files"].items()}
    scenario["modes"].update(dirs)
    scenario.setdefault("status", 0)
    scenario.setdefault("reports", link_notices(scenario, src))


NOTICES = {"parent": "kestrow: link to a parent directory not followed: '%s'",
           "nowhere": "kestrow: link leads nowhere, not copied: '%s': " + os.strerror(errno.ENOENT)}


def link_notices(scenario, src):
    """The notices of the links passed over, in the order in which the walk
    meets them: the listing's (readdir's) order, depth first."""
    links, notices = scenario.get("links", {}), []

    def walk(rel):
        for name in os.listdir(os.path.join(src, rel)):
            path = rel + "/" + name
            if path in links:
                if links[path][1] is not None:
                    notices.append(NOTICES[links[path][1]] % path)
            elif path in scenario.get("dirs", {}):
                walk(path)
    for source in scenario["sources"]:
        if relative_part(source) in scenario.get("dirs", {}):
            walk(relative_part(source))
    return notices


def relative_part(source):
    return source[1:] if source.startswith("./") else source


def scenario_items(scenario):
    """Every item a full run copies: its source as the program names it, its
    path in the fixture, and the text the program puts after the destination
    to name its target."""
    items = []
    for source in scenario["sources"]:
        rel = relative_part(source).lstrip("/")
        links = scenario.get("links", {})
        # With --archive a link or a FIFO is made again as what it is.
        remade = list(scenario.get("fifos", {})) + (list(links) if "--archive" in scenario.get("options", ()) else [])
        paths = [rel] + sorted(p for p in list(scenario.get("dirs", {})) + list(scenario["files"]) + list(links) +
                               list(scenario.get("hardlinks", {})) + list(scenario.get("fifos", {}))
                               if p.startswith(rel + "/"))
        for p in paths:
            name = source if p == rel else source + p[len(rel):]
            # A link passed over has no target.
            kind = "dir" if p in scenario.get("dirs", {}) else "entry" if p in remade else \
                "passed" if links.get(p, (0, None))[1] else "file"
            items.append({"source": name, "path": p, "kind": kind, "target_text": relative_part(name),
                          "existing": p == scenario.get("existing"), "created": None, "completed": None,
                          "link": p in links, "archive": "--archive" in scenario.get("options", ())})
    return items


def localise(items, work, place):
    """The items with their targets under one run's destination."""
    destination = destination_of(work, place)
    return [dict(i, target=destination + i["target_text"]) for i in items]


# Every run gets a directory whose name is as long as every other's: path
# lengths change allocation sizes, and with them when an allocator maps
# memory, which would shift the occurrence numbers of mmap.
PLACES = iter(range(10 ** 6))


def next_place():
    return "r%06d" % next(PLACES)


def destination_of(work, place):
    return os.path.join(work, "runs", place, "dst") + "/"


def snapshot_sources(src):
    state = {}
    for top, dirnames, filenames in os.walk(src):
        for name in dirnames + filenames:
            path = os.path.join(top, name)
            st = os.lstat(path)
            state[os.path.relpath(path, src)] = (st.st_ino, st.st_size, st.st_mode, st.st_mtime_ns, st.st_ctime_ns)
    return state


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 22), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------------
# One run


def prepare_destination(run_dir, scenario, owner):
    destination = destination_of(os.path.dirname(os.path.dirname(run_dir)), os.path.basename(run_dir))
    os.makedirs(destination)
    preexisting = {DECOY_NAME: DECOY_CONTENT}
    if scenario.get("existing"):
        preexisting[scenario["existing"]] = EXISTING_CONTENT
    for name, content in preexisting.items():
        path = destination + name
        with open(path, "wb") as f:
            f.write(content)
        os.chown(path, owner, owner)
        os.utime(path, ns=(OLD_TIME_NS, OLD_TIME_NS))
    os.chown(destination, owner, owner)
    os.chown(run_dir, owner, owner)
    return destination, preexisting


def strace_command(task, destination, log):
    command = ["strace", "-f", "-qq", "-s", "0", "-o", log]
    if task["user"]:
        command += ["-u", task["user"]]
    if task.get("preload"):
        command += ["-E", "LD_PRELOAD=" + task["preload"]]
    fault, base = task.get("fault"), task.get("base_fault")
    if fault is None:
        command += ["-e", "trace=all"]
    else:
        traced = {fault["syscall"]} | set(CLEANUP_CALLS) | ({base["syscall"]} if base else set())
        command += ["--seccomp-bpf", "-e", "trace=" + ",".join(sorted(traced))]
        for path in fault.get("paths", []):
            command += ["-P", path]
        command += ["-e", "inject=%s:%s:when=%d" % (fault["syscall"], fault["action"], fault["when"])]
        cleanup = task.get("cleanup_fails")
        if cleanup:
            command += ["-e", "inject=%s:error=%s%s" % (",".join(CLEANUP_CALLS), CLEANUP_ERROR,
                                                        ":when=1" if cleanup == "once" else "")]
    # A fault that the whole family of runs shares.
    if base is not None:
        command += ["-e", "inject=%s:%s:when=%d" % (base["syscall"], base["action"], base["when"])]
    return command + [task["kestrow"]] + task["scenario"].get("options", []) + task["sources"] + [destination]


ADDR_NO_RANDOMIZE = 0x0040000


def fixed_address_space():
    """Runs in the child before strace starts: without address randomisation
    an allocator (a sanitizer's above all) maps memory at the same moments in
    every run, so that occurrence numbers of mmap stay valid.  strace and the
    program inherit the setting."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.personality(ADDR_NO_RANDOMIZE)


def execute(command, cwd, run_dir):
    out_path, err_path = os.path.join(run_dir, "stdout"), os.path.join(run_dir, "stderr")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        process = subprocess.Popen(command, cwd=cwd, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                   start_new_session=True, preexec_fn=fixed_address_space,
                                   env=harness.traceable_environment())
        try:
            status = process.wait(timeout=RUN_TIMEOUT)
            hung = False
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            status = process.wait()
            hung = True
    with open(out_path, "rb") as f:
        stdout = f.read()
    with open(err_path, "rb") as f:
        stderr = f.read()
    return status, hung, stdout, stderr


def same_prefix(target, source):
    """(target holds a prefix of source, target size)."""
    size = os.path.getsize(target)
    if size > os.path.getsize(source):
        return False, size
    with open(target, "rb") as t, open(source, "rb") as s:
        while True:
            a = t.read(1 << 22)
            if not a:
                return True, size
            if s.read(len(a)) != a:
                return False, size


def target_rule(item, task, status):
    """What one target must be after the run: absent, complete (+ its times
    and mode), or either."""
    fault = task.get("fault")
    if item["kind"] == "passed":
        return "absent"
    if fault is None:
        return "complete+meta" if item["completed"] is not None else "absent"
    at = fault["index"]
    expected = task["expected"]
    continuing = expected is not None and expected.get("continues") and status == expected["status"]
    if item["kind"] == "dir":
        if item["target_text"] == fault["target"] and status == STATUS_DIRECTORY_CREATE:
            # A directory that could not be completed is removed, unless that fails too.
            return "any" if task.get("cleanup_fails") else "absent"
        if continuing:
            return "meta" if status == 0 and expected.get("silent_dir") != item["target_text"] else "any"
        if item["created"] is not None and item["created"] > at:
            # Made in the batch after the faulted call: removed as its
            # failure comes out, unless the removal fails too.
            return "any" if task.get("cleanup_fails") else "absent"
        return "any"
    if item["target_text"] == fault["target"] and fault.get("step") in ENTRY_IN_PLACE_STEPS:
        return "absent-or-complete"
    if item["target_text"] == fault["target"]:
        if continuing:
            return "complete+meta" if item["completed"] is not None else "absent"
        # A partial target whose deletion fails is deleted again once its
        # read-only bit is cleared; where the deletion keeps failing, or fails
        # while the target is being created, the partial target stays.
        cleanup = task.get("cleanup_fails")
        # The final name only ever holds a complete copy: a file that could
        # not be given its times or attributes is deleted, and one whose
        # deletion fails stays under its temporary name.
        if status in STATUSES_WITHOUT_TARGET or status in (STATUS_SOURCE_INFO, STATUS_TARGET_TIMES,
                                                           STATUS_TARGET_ATTRIBUTES):
            return "absent"
        return "absent-or-complete"
    if item["completed"] is not None and item["completed"] < at:
        return "complete+meta"
    if continuing:
        return "complete+meta" if item["completed"] is not None else "absent"
    if item["created"] is not None and item["created"] > at and task.get("cleanup_fails"):
        # A file of the same batch made after the faulted call, before its
        # failure came out: deleted as it does, unless deleting fails too.
        return "absent-or-complete"
    if item["created"] is None or item["created"] > at:
        return "absent"
    return "absent-or-complete"


def check_target(item, rule, src_root):
    """None when the target is as its rule says, else what is wrong."""
    target, source = item["target"], os.path.join(src_root, item["path"])
    exists = os.path.lexists(target)
    if rule == "any":
        return None
    if rule == "absent":
        return None if not exists else "present, should be absent"
    if not exists:
        return None if rule.startswith("absent") else "missing"
    if item["kind"] == "entry":
        return check_remade_entry(source, target, rule)
    src_st, st = os.stat(source), os.lstat(target)
    if item["kind"] == "dir":
        if not stat.S_ISDIR(st.st_mode):
            return "not a directory"
    else:
        if not stat.S_ISREG(st.st_mode):
            return "not a regular file"
        prefix, size = same_prefix(target, source)
        if not prefix:
            return "content differs from the source (%d bytes)" % size
        if size != src_st.st_size and rule != "absent-or-prefix":
            return "incomplete: %d of %d bytes" % (size, src_st.st_size)
    if rule.endswith("meta") and (stat.S_IMODE(st.st_mode) != stat.S_IMODE(src_st.st_mode) or
                                  st.st_mtime_ns != src_st.st_mtime_ns):
        return "mode %o mtime %d, source has mode %o mtime %d" % (
            stat.S_IMODE(st.st_mode), st.st_mtime_ns, stat.S_IMODE(src_st.st_mode), src_st.st_mtime_ns)
    return None


def check_remade_entry(source, target, rule):
    """A link or FIFO made again: None when it is what its source is (with
    its mode and time where the rule asks for them), else what is wrong."""
    src_st, st = os.lstat(source), os.lstat(target)
    if stat.S_IFMT(src_st.st_mode) != stat.S_IFMT(st.st_mode):
        return "kind %s, source is %s" % (stat.filemode(st.st_mode), stat.filemode(src_st.st_mode))
    if stat.S_ISLNK(st.st_mode) and os.readlink(source) != os.readlink(target):
        return "text %r, source has %r" % (os.readlink(target), os.readlink(source))
    if rule.endswith("meta") and (st.st_mtime_ns != src_st.st_mtime_ns or
                                  (not stat.S_ISLNK(st.st_mode) and st.st_mode != src_st.st_mode)):
        return "mode %o mtime %d, source has mode %o mtime %d" % (st.st_mode, st.st_mtime_ns, src_st.st_mode,
                                                                   src_st.st_mtime_ns)
    return None


def check_process(check, run, task):
    """It ended by itself, found nothing to sanitize, and failed where meant."""
    killed = run["status"] < 0 or "+++ killed by" in run["log"]
    check("ended by itself", not run["hung"] and not killed and run["status"] < 128,
          "hung" if run["hung"] else "status %d" % run["status"])
    check("no sanitizer finding", not SANITIZER_FINDING.search(run["stderr"]), run["stderr"][:300])
    fault = task.get("fault")
    if fault is not None:
        hit = [e for e in run["events"] if e["injected"] and e["name"] == fault["syscall"]]
        check("fault hit the intended call",
              len(hit) == 1 and signature(hit[0], run["destination"]) == fault["signature"],
              "injected: %s; intended: %s" % ([e["line"] for e in hit], fault["signature"]))


def check_outcome(check, run, task):
    """The status, the reports and the trace on stdout."""
    expected, status, lines = task["expected"], run["status"], run["stderr"].splitlines()
    if expected is None:
        check("failure reported", status == 0 or lines, "status %d with nothing on stderr" % status)
        return
    check("exit status", status == expected["status"], "got %d, expected %d" % (status, expected["status"]))
    if task.get("cleanup_fails") == "always":
        # Every partial target that stays is named, after the failure: the
        # one in transfer and, with batches, the files that waited.
        deletion = deletion_line(error_text(CLEANUP_ERROR))
        named = [l for l in lines if re.fullmatch(deletion, l)]
        lines = [l for l in lines if not re.fullmatch(deletion, l)]
        expected = dict(expected, reports=[r for r in expected["reports"] if r != deletion])
        if expected["status"] in (STATUS_SOURCE_SIZE, STATUS_TRANSFER) and not expected.get("continues"):
            check("failed deletion reported", named, "no DeleteFile report")
    matches = len(lines) == len(expected["reports"]) and all(
        re.fullmatch(p, l) for p, l in zip(expected["reports"], lines))
    check("reports on stderr", matches, "got %r, expected %r" % (lines, expected["reports"]))
    if expected.get("same_stdout"):
        same = run["stdout"].replace(run["destination"].encode(), b"DST/") == task["baseline_stdout"]
        check("trace on stdout", same, "got %r" % run["stdout"][-300:])


def check_files(check, run, task, preexisting):
    """Every target as its rule says, nothing else in the destination, the
    files that were there before and the sources as they were."""
    for item in task["items"]:
        if item.get("existing"):
            continue
        rule = target_rule(item, task, run["status"])
        problem = check_target(item, rule, task["src"])
        check("target %s (%s)" % (item["path"], rule), problem is None, problem or "")
    destination = run["destination"]
    allowed = {os.path.normpath(i["target_text"]).lstrip("/") for i in task["items"]} | set(preexisting)
    found = set()
    for top, dirnames, filenames in os.walk(destination):
        for name in dirnames + filenames:
            found.add(os.path.relpath(os.path.join(top, name), destination))
    left = {f for f in found - allowed if is_temporary(f)}
    check("temporaries left only where their deletion failed", not left or task.get("cleanup_fails"),
          "left: %s" % sorted(left))
    for name in left:
        m = TEMPORARY.fullmatch(name)
        item = next((i for i in task["items"] if os.path.normpath(i["target_text"]).lstrip("/") ==
                     (m.group(1) or "") + m.group(2)), None)
        # A link's or a node's temporary is never opened: a FIFO's open waits.
        if item is not None and item["kind"] == "entry":
            ok = check_remade_entry(os.path.join(task["src"], item["path"]), destination + name, "complete") is None
        else:
            ok = item is not None and same_prefix(destination + name, os.path.join(task["src"], item["path"]))[0]
        check("a temporary left holds a prefix of its source", ok, name)
    found -= left
    check("nothing else in the destination", found <= allowed, "extra: %s" % sorted(found - allowed))
    for name, content in preexisting.items():
        try:
            st = os.lstat(destination + name)
            with open(destination + name, "rb") as f:
                same = f.read() == content and st.st_mtime_ns == OLD_TIME_NS and stat.S_ISREG(st.st_mode)
        except OSError:
            same = False
        check("%s untouched" % name, same, "")
    check("sources unchanged", snapshot_sources(task["src"]) == task["source_state"], "")


# A fault is pinned to the call's number in the traced run.  On a loaded
# machine a run can take another shape (a batch cut short by its time
# limit moves every later call), so that the number names another call:
# such a run says nothing of the fault, and is made again.
SHAPE_ATTEMPTS = 3


def run_case(task):
    """Runs kestrow (traced, or with one fault) and checks every invariant,
    again where the fault missed its call.  Returns the checks and what the
    trace showed."""
    run_dir = os.path.join(task["work"], "runs", task["place"])
    result = run_attempt(task, run_dir)
    for _ in range(SHAPE_ATTEMPTS - 1):
        if all(ok for name, ok, _ in result["checks"] if name == "fault hit the intended call"):
            break
        remove_tree(run_dir)
        if os.path.lexists(run_dir):
            break
        result = run_attempt(task, run_dir)
    return result


def run_attempt(task, run_dir):
    """One run of the case in `run_dir`, which it makes."""
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "run"), "w") as f:
        f.write(task["id"] + "\n")
    destination, preexisting = prepare_destination(run_dir, task["scenario"], task["uid"])
    log = os.path.join(run_dir, "trace")
    status, hung, stdout, stderr = execute(strace_command(task, destination, log), task["src"], run_dir)
    log_text = open(log, errors="replace").read() if os.path.exists(log) else ""
    run = {"status": status, "hung": hung, "stdout": stdout, "stderr": stderr.decode(errors="replace"),
           "log": log_text, "events": parse_trace(log) if log_text else [], "destination": destination}
    checks = []

    def check(name, ok, detail=""):
        checks.append((name, bool(ok), detail))

    check_process(check, run, task)
    check_outcome(check, run, task)
    check_files(check, run, task, preexisting)

    fault = task.get("fault")
    failed_target = fault["target"] if fault else None
    # What the failed file left: its temporary, whose deletion failed.
    left = []
    if failed_target is not None:
        for top, _, filenames in os.walk(destination):
            for name in filenames:
                m = TEMPORARY.fullmatch(os.path.relpath(os.path.join(top, name), destination))
                if m and (m.group(1) or "") + m.group(2) == os.path.normpath(failed_target).lstrip("/"):
                    left.append(name)
    result = {"id": task["id"], "checks": checks, "status": status, "stderr": run["stderr"].splitlines(),
              "left": bool(left), "stdout": stdout,
              "cleanup_seen": bool(fault) and any(e["name"] in CLEANUP_CALLS for e in run["events"]),
              "injected": sum(e["injected"] for e in run["events"])}
    if fault is None:
        result["events"] = run["events"]
    if not task.get("keep"):
        remove_tree(run_dir)
    return result


# ---------------------------------------------------------------------------
# The sweep


def reproduction(task):
    fault = task.get("fault")
    line = "python3 tests/faults/sweep.py --kestrow %s --scenario %s" % (task["given"], task["scenario"]["name"])
    if fault:
        line += " --fault %s:%d:%s" % (fault["syscall"], fault["when"], fault["mode"])
        if task.get("cleanup_fails"):
            line += " --cleanup-fails " + task["cleanup_fails"]
    return line + " --keep   # then see runs/*/: run, dst/, stdout, stderr, trace"


def usable_cpus():
    """The CPUs this process may run on, which a CI container may set below
    os.cpu_count()."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 2


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--kestrow", help="the Linux kestrow program (required but for --list-steps)")
    choice = parser.add_mutually_exclusive_group()
    choice.add_argument("--quick", action="store_true", help="the main errors only (the default, for CI)")
    choice.add_argument("--full", action="store_true", help="more errors per call, and a two-block file")
    # The runs spend much of their time waiting for synchronous writes and
    # for strace, so two per CPU keep the CPUs busy.
    parser.add_argument("--jobs", type=int, default=2 * usable_cpus(), help="parallel runs (default: two per CPU)")
    parser.add_argument("--scenario", action="append", help="only this scenario (repeatable)")
    parser.add_argument("--fault", help="only SYSCALL:N:MODE, e.g. write:7:ENOSPC")
    parser.add_argument("--cleanup-fails", choices=["once", "always"],
                        help="with --fault: only the runs whose deletion of the partial target fails too")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--log", help="write one line per run to this file")
    parser.add_argument("--list-steps", action="store_true", help="print the step table and exit")
    parser.add_argument("--self-check", metavar="LIBRARY",
                        help="preload LIBRARY, which adds calls of no step, into traced runs of one scenario; "
                             "succeed only when the sweep fails naming those calls")
    parser.add_argument("--untyped-listing", metavar="LIBRARY",
                        help="sweep the links scenario once more with LIBRARY preloaded, which lists directories "
                             "without entry types (tests/e2e/untyped_listing.cpp)")
    parser.add_argument("--workdir", default=os.environ.get("KESTROW_FAULTS_TMP") or None,
                        help="where the work directory goes (a real disk; default: the system's)")
    return parser.parse_args()


def print_steps():
    print("Steps whose failure ends the run (status, label):")
    for step, (status, label) in FAILING_STEPS.items():
        shown = {None: "(no label)", SIZE_CHANGED: "(the size-change message)"}.get(label, label)
        print("  %-20s %2d  %s" % (step, status, shown))
    print("Steps reported without a change of status:")
    for step, (label, _) in REPORTED_STEPS.items():
        print("  %-20s %s" % (step, label or "(any report)"))
    print("Failures ignored on purpose:")
    for step, why in IGNORED_STEPS.items():
        print("  %-20s %s" % (step, why))


def strace_works():
    try:
        done = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as failure:
        return str(failure)
    return None if done.returncode == 0 else done.stderr.decode(errors="replace").strip()


def run_all(pool, tasks):
    futures = {pool.submit(run_case, t): t for t in tasks}
    results = []
    for future in concurrent.futures.as_completed(futures):
        results.append((futures[future], future.result()))
    return results


def base_task(scenario, run_id, options):
    task = {"id": run_id, "place": next_place(), "scenario": scenario, "src": scenario["src"],
            "sources": scenario["sources"], "source_state": scenario["source_state"],
            "baseline_status": scenario["status"], **options}
    if scenario.get("preload"):
        task["preload"] = scenario["preload"]
    return task


def baseline_tasks(scenario, options):
    """Two traced runs of the scenario without a fault.  What a full run
    completes is known before the trace: every item, or with an existing
    target, the items before it."""
    tasks = []
    items = scenario_items(scenario)
    stop = next((n for n, i in enumerate(items) if i["existing"]), len(items))
    for n, item in enumerate(items):
        item["completed"] = 0 if n < stop else None
    for attempt in range(2):
        task = base_task(scenario, "%s-trace%d" % (scenario["name"], attempt), options)
        task["expected"] = {"status": scenario["status"], "same_stdout": False,
                            "reports": [re.escape(r) for r in scenario["reports"]]}
        task["items"] = localise(items, options["work"], task["place"])
        tasks.append(task)
    return tasks


def pinned_call(events, notes, index, scenario, destination):
    """How to fail exactly the call at `index`: (when, paths for strace -P),
    or None.  strace counts each thread's calls on their own, so when=N
    fails the Nth call of the name in every thread that makes that many.
    A call no other thread matches goes by its number alone; a call on a
    descriptor that another thread matches is pinned by its file: with -P,
    strace counts and fails only the calls on the source and target of the
    file being copied, where the other thread makes no such call of that
    name (the copying thread reads nothing of a source that the reader
    reads, and the reader nothing of a small file read in turn)."""
    event, note = events[index], notes[index]

    def most_in_other_threads(chosen):
        counts = {}
        for e in chosen:
            if e["name"] == event["name"] and e["thread"] != event["thread"]:
                counts[e["thread"]] = counts.get(e["thread"], 0) + 1
        return max(counts.values(), default=0)

    if most_in_other_threads(events) < event["when"]:
        return event["when"], []
    # strace tells the file of a call on a descriptor, not always of one by
    # a relative name.
    if note["target"] is None or not event["args"] or not event["args"][0].isdigit():
        return None
    on_file = [e for e, n in zip(events, notes) if n is not None and n["target"] == note["target"]]
    when = sum(1 for e in on_file[:on_file.index(event) + 1]
               if e["name"] == event["name"] and e["thread"] == event["thread"])
    if most_in_other_threads(on_file) >= when:
        return None
    item_path = os.path.join(scenario["src"], note["path"])
    return when, [item_path, destination + note["target"]]


def fault_tasks_of(scenario, events, items, start, notes, destination, args, options, tally):
    """One task per call and error: the run with that call failing."""
    tasks = []
    for index in range(start, len(events)):
        event, note = events[index], notes[index]
        if note is None:
            continue
        faults = errors_for(event, note, args.full)
        pinned = pinned_call(events, notes, index, scenario, destination) if faults else None
        if faults and pinned is None:
            tally["unpinned"].append("%s: %s (%s)" % (scenario["name"], call_text(event), note["step"]))
            continue
        for mode, action in faults:
            if args.fault and args.fault != "%s:%d:%s" % (event["name"], pinned[0], mode):
                continue
            run_id = "%s-%s-%d-%s" % (scenario["name"], event["name"], event["when"], re.sub(r"\W", "", mode))
            task = base_task(scenario, run_id, options)
            task["fault"] = {"syscall": event["name"], "when": pinned[0], "paths": pinned[1], "mode": mode,
                             "action": action, "index": index, "signature": signature(event, destination),
                             "target": note["target"], "step": note["step"]}
            task["expected"] = with_earlier_reports(expectation(note, mode, scenario, options["unprivileged"]),
                                                    note, scenario, stderr_lines_before(events, start, index))
            task["baseline_stdout"] = scenario["baseline_stdout"]
            task["items"] = localise(items, options["work"], task["place"])
            tasks.append(task)
    return tasks


def stderr_lines_before(events, start, index):
    """How many lines the run has written to standard error before the
    call at `index`: each report or notice is written at once."""
    return sum(1 for e in events[start:index] if e["name"] == "write" and e["args"][:1] == ["2"])


def with_earlier_reports(expected, note, scenario, written):
    """A run that ends early has still printed the notices written before
    its fault; one whose report fails to be written lacks that one line."""
    if expected is None:
        return None
    earlier = [re.escape(r) for r in scenario["reports"][:written]]
    if note["step"] == "stderr":
        later = [re.escape(r) for r in scenario["reports"][written + 1:]]
        return dict(expected, reports=earlier + later)
    if expected.get("continues"):
        return expected
    return dict(expected, reports=earlier + expected["reports"])


def comparable(events, destination):
    """The calls as they must repeat: names only until the program proper
    starts (the loader's arguments are addresses), signatures after; thread
    by thread, since threads interleave differently from run to run, and
    without the waits and wake-ups between them, whose number depends on
    which thread comes first."""
    start = buffer_mapping(events)
    start = len(events) if start is None else start
    calls = [(e["thread"], e["name"]) for e in events[:start]] + \
        [(e["thread"], signature(e, destination)) for e in events[start:] if e["name"] not in TIMING_CALLS]
    return [text for _, text in sorted(calls, key=lambda c: c[0])]


def first_difference(events, destination, others, other_destination):
    mine, theirs = comparable(events, destination), comparable(others, other_destination)
    for n, (a, b) in enumerate(zip(mine, theirs)):
        if a != b:
            return "call %d: %s / %s" % (n + 1, a, b)
    return None if len(mine) == len(theirs) else "%d calls / %d calls" % (len(mine), len(theirs))


def new_tally(log_path):
    return {"failures": [], "kinds": {}, "partials": {}, "library": {}, "unpinned": [],
            "log": open(log_path, "w") if log_path else None}


def log_run(tally, task, result):
    fault = task.get("fault") or {}
    tally["log"].write("%-16s %-11s %-5s %-9s %-18s -> %3d %s%s\n" % (
        task["scenario"]["name"], fault.get("syscall", "-"), fault.get("when", "-"), fault.get("mode", "-"),
        fault.get("step", "(no fault)"), result["status"], result["stderr"],
        " [deletion fails %s]" % task["cleanup_fails"] if task.get("cleanup_fails") else ""))


def record(tally, kind, task, result):
    """Counts one run's checks under its kind of system call, and keeps the
    ones that failed."""
    if tally["log"]:
        log_run(tally, task, result)
    entry = tally["kinds"].setdefault(kind, {"calls": set(), "runs": 0, "checked": 0, "held": 0, "injected": 0})
    entry["runs"] += 1
    entry["injected"] += result["injected"]
    if task.get("fault"):
        entry["calls"].add((task["scenario"]["name"], task["fault"]["syscall"], task["fault"]["when"]))
    for name, ok, detail in result["checks"]:
        entry["checked"] += 1
        entry["held"] += ok
        if not ok:
            tally["failures"].append((task, name, detail, result))


def plan_faults(scenario, traces, args, options, tally):
    """Checks that the scenario's two traces agree, names the steps of the
    first, and gives the runs with a fault."""
    (task0, first), (task1, second) = [traces[k] for k in sorted(traces)]
    destination = destination_of(options["work"], task0["place"])
    # The occurrence numbers mean something only if the same run makes the
    # same calls every time.
    difference = first_difference(first["events"], destination, second["events"],
                                  destination_of(options["work"], task1["place"]))
    if difference is not None:
        tally["failures"].append((task0, "the same run makes the same calls", difference, first))
    items = scenario_items(scenario)
    start, notes = annotate(first["events"], items, destination)
    if start is None:
        tally["failures"].append((task0, "the transfer buffer is mapped", "no mmap of %d bytes" % BLOCK_SIZE, first))
        return []
    scenario["baseline_stdout"] = first["stdout"].replace(destination.encode(), b"DST/")
    for index in range(start, len(first["events"])):
        event, note = first["events"][index], notes[index]
        if note and note["step"] == "library":
            tally["library"][event["name"]] = tally["library"].get(event["name"], 0) + 1
        if note and note["step"] == "unassigned":
            tally["failures"].append((task0, "every call belongs to a step",
                                      "no step of the copy: " + call_text(event), first))
    scenario["batch_flush"] = next((e for e, n in zip(first["events"], notes) if n and n["step"] == "batch-flush"),
                                   None)
    return fault_tasks_of(scenario, first["events"], items, start, notes, destination, args, options, tally)


# Where the flush of a batch's whole file system fails, each waiting file is
# flushed on its own, which reports that file's own outcome: so each of
# those flushes is failed in turn too, with the batch's flush failing.
def fallback_traces(scenarios, options):
    tasks = []
    for scenario in scenarios:
        e = scenario.get("batch_flush")
        if e is None:
            continue
        task = baseline_tasks(scenario, options)[0]
        task["id"] = scenario["name"] + "-fallback-trace"
        task["base_fault"] = {"syscall": e["name"], "when": e["when"], "action": "error=EIO"}
        tasks.append(task)
    return tasks


def fallback_tasks(task, result, args, options):
    scenario = task["scenario"]
    destination = destination_of(options["work"], task["place"])
    items = scenario_items(scenario)
    start, notes = annotate(result["events"], items, destination)
    if start is None:
        return []
    tasks = [t for t in fault_tasks_of(scenario, result["events"], items, start, notes, destination, args, options,
                                       {"unpinned": []})
             if t["fault"]["step"] == "flush"]
    for t in tasks:
        t["id"] += "-fallback"
        t["base_fault"] = task["base_fault"]
    return tasks


def cleanup_expectation(expected, how):
    """A partial target whose deletion fails again once its read-only bit is
    cleared is named in a report after the failure's; the status stays."""
    if how == "always" and expected and expected["status"] in (STATUS_SOURCE_SIZE, STATUS_TRANSFER) \
            and not expected.get("continues"):
        return dict(expected, reports=expected["reports"] + [deletion_line(error_text(CLEANUP_ERROR))])
    return expected


def cleanup_tasks(tasks, how, work):
    """The same runs with the deletion of the partial target failing too."""
    suffix = {"once": "-cleanup1", "always": "-cleanup"}[how]
    again = []
    for t in tasks:
        place = next_place()
        again.append(dict(t, id=t["id"] + suffix, place=place, cleanup_fails=how,
                          items=localise(t["items"], work, place),
                          expected=cleanup_expectation(t["expected"], how)))
    return again


def sweep(pool, scenarios, args, options, tally):
    traces = {}
    for task, result in run_all(pool, [t for s in scenarios for t in baseline_tasks(s, options)]):
        record(tally, "baseline", task, result)
        traces.setdefault(task["scenario"]["name"], {})[task["id"]] = (task, result)
    faults = [t for s in scenarios for t in plan_faults(s, traces[s["name"]], args, options, tally)]
    if options.get("preload"):
        return
    print("  %d scenarios traced; %d runs with a fault to go" % (len(scenarios), len(faults)))
    sys.stdout.flush()

    # Where a partial target was deleted, the deletion fails as well: the
    # first time only, and every time.
    for task, result in run_all(pool, fallback_traces(scenarios, options)):
        record(tally, "baseline", task, result)
        faults += fallback_tasks(task, result, args, options)

    deleting = faults if args.cleanup_fails else []
    for task, result in run_all(pool, [] if args.cleanup_fails else faults):
        record(tally, kind_of(task["fault"]["syscall"]), task, result)
        if result["cleanup_seen"]:
            deleting.append(task)
    ways = [args.cleanup_fails] if args.cleanup_fails else ["once", "always"]
    for task, result in run_all(pool, [t for how in ways for t in cleanup_tasks(deleting, how, options["work"])]):
        record(tally, "cleanup", task, result)
        way = tally["partials"].setdefault(task["cleanup_fails"], {"runs": 0, "left": 0})
        way["runs"] += 1
        way["left"] += result["left"]


OTHER_DISK_SIZE = 192 << 20


def mount_other_disk(work):
    """A file system of its own, on a loop device over an image in the work
    directory, for the scenarios whose sources lie on another disk than
    their targets.  None, with the reason printed, where none can be made."""
    image, mount_point = os.path.join(work, "other-disk.img"), os.path.join(work, "other-disk")
    with open(image, "wb") as f:
        f.truncate(OTHER_DISK_SIZE)
    os.mkdir(mount_point)
    for command in (["mkfs.ext4", "-q", "-F", image], ["mount", "-o", "loop", image, mount_point]):
        done = subprocess.run(command, capture_output=True, text=True)
        if done.returncode != 0:
            print("sweep: no second disk (%s: %s); its scenarios are left out" % (
                " ".join(command), done.stderr.strip()))
            return None
    os.chmod(mount_point, 0o755)
    return mount_point


def main():
    # One file at a time: several at once would give each run its own order
    # of calls, and a call failed by its number could be another file's.
    # The workers' own paths have end-to-end tests (test_parallel.py).
    os.environ["KESTROW_FILES_AT_ONCE"] = "1"
    args = parse_args()
    if args.list_steps:
        print_steps()
        return 0
    if not args.kestrow:
        print("sweep: --kestrow names the program to test")
        return 1
    problem = strace_works()
    if problem is not None:
        print("sweep: strace cannot trace here, skipped: %s" % problem)
        return 77
    kestrow = os.path.abspath(args.kestrow)
    if not os.access(kestrow, os.X_OK):
        print("sweep: no program at %s" % kestrow)
        return 1

    # As root, the copies run as nobody: root's rights would hide every
    # failure that depends on them.
    root = os.geteuid() == 0
    user = "nobody" if root else None
    uid = pwd.getpwnam("nobody").pw_uid if root else os.geteuid()
    scenarios = [dict(s) for s in SCENARIOS + HOLE_SCENARIOS + (FULL_SCENARIOS if args.full else [])]
    if args.self_check:
        args.scenario = ["under-64k"]
    if args.untyped_listing:
        links = next(s for s in scenarios if s["name"] == "links")
        scenarios.append(dict(links, name="links-untyped", untyped_listing=True))
    if args.scenario:
        scenarios = [s for s in scenarios if s["name"] in args.scenario]
    work = tempfile.mkdtemp(prefix="kestrow-faults-", dir=args.workdir)
    os.chmod(work, 0o755)
    # A copy the run user can reach, wherever the build is.
    program = os.path.join(work, "kestrow")
    shutil.copy2(kestrow, program)
    options = {"work": work, "kestrow": program, "given": args.kestrow, "user": user, "uid": uid, "keep": args.keep,
               "unprivileged": user is not None or not root}
    if args.self_check:
        options["preload"] = os.path.join(work, os.path.basename(args.self_check))
        shutil.copy2(args.self_check, options["preload"])
    for s in scenarios:
        if s.get("untyped_listing"):
            s["preload"] = os.path.join(work, os.path.basename(args.untyped_listing))
            shutil.copy2(args.untyped_listing, s["preload"])
    started = time.time()
    print("kestrow fault sweep (%s): %d jobs, copies run as %s, in %s" % (
        "full" if args.full else "quick", args.jobs, pwd.getpwuid(uid).pw_name, work))
    sys.stdout.flush()

    tally = new_tally(args.log)
    other_disk = None
    try:
        if any(s.get("other_disk") for s in scenarios):
            other_disk = mount_other_disk(work) if root else None
            if other_disk is None:
                scenarios = [s for s in scenarios if not s.get("other_disk")]
        for s in scenarios:
            build_fixture(s, other_disk if s.get("other_disk") else work, uid)
            s["source_state"] = snapshot_sources(s["src"])
            s["digests"] = {p: file_digest(os.path.join(s["src"], p)) for p in s["files"]}
        with concurrent.futures.ProcessPoolExecutor(max_workers=args.jobs) as pool:
            sweep(pool, scenarios, args, options, tally)
        # Each run compared the sources' inodes and times; the content once
        # more at the end.
        for s in scenarios:
            if {p: file_digest(os.path.join(s["src"], p)) for p in s["files"]} != s["digests"]:
                tally["failures"].append(({"scenario": s, "given": args.kestrow}, "source content unchanged",
                                          "digests differ", {"stderr": [], "status": 0}))
    finally:
        if other_disk is not None:
            subprocess.run(["umount", other_disk], check=False)
        if not args.keep:
            remove_tree(work)
        if tally["log"]:
            tally["log"].close()

    if args.self_check:
        return self_check_result(tally)
    print_summary(tally, time.time() - started)
    return 1 if tally["failures"] else 0


def self_check_result(tally):
    """The traced runs with the added calls must have failed on exactly
    those: the directory's open, flush and close, each named."""
    named = [detail for _, name, detail, _ in tally["failures"] if name == "every call belongs to a step"]
    others = [(name, detail) for _, name, detail, _ in tally["failures"] if name != "every call belongs to a step"]
    for detail in named:
        print("  caught: " + detail)
    wanted = [r"openat\(AT_FDCWD, .*, O_RDONLY\|O_CLOEXEC\|O_DIRECTORY\)", r"fsync\(\d+\)", r"close\(\d+\)"]
    missing = [w for w in wanted if not any(re.search("no step of the copy: " + w, d) for d in named)]
    if missing or others:
        print("self-check FAILED: the sweep did not name %s; other failures: %s" % (missing, others))
        return 1
    print("self-check passed: the sweep fails on calls of no step and names them")
    return 0


def print_summary(tally, seconds):
    totals, failures, partials = tally["kinds"], tally["failures"], tally["partials"]
    order = [k for k, _ in KINDS] + sorted(k for k in totals if k not in dict(KINDS) and k not in
                                           ("baseline", "cleanup")) + ["cleanup", "baseline"]
    print()
    print("%-12s %7s %6s %9s %11s %7s" % ("kind", "calls", "runs", "injected", "invariants", "held"))
    grand = {"calls": 0, "runs": 0, "checked": 0, "held": 0, "injected": 0}
    for kind in order:
        if kind not in totals:
            continue
        t = totals[kind]
        label = {"cleanup": "+unlink/rmdir", "baseline": "(no fault)"}.get(kind, kind)
        print("%-12s %7s %6d %9d %11d %7d" % (label, len(t["calls"]) if t["calls"] else "-", t["runs"],
                                                 t["injected"], t["checked"], t["held"]))
        for key in ("runs", "checked", "held", "injected"):
            grand[key] += t[key]
        # The calls of the cleanup runs were counted under their own kinds.
        if kind != "cleanup":
            grand["calls"] += len(t["calls"])
    print("%-12s %7d %6d %9d %11d %7d" % ("total", grand["calls"], grand["runs"], grand["injected"],
                                             grand["checked"], grand["held"]))
    for way, text in (("once", "failed once"), ("always", "always failed")):
        if way in partials:
            print("runs whose deletion of a partial target %s: %d, %d of them left a prefix of the source"
                  % (text, partials[way]["runs"], partials[way]["left"]))
    if tally["unpinned"]:
        print("calls not failed, since failing them alone is not possible with strace (the same number of the "
              "same call in another thread, on the same file): %d" % len(tally["unpinned"]))
        for text in tally["unpinned"]:
            print("  " + text)
    if tally["library"]:
        print("calls the C library made on its own, not failed: %s" % ", ".join(
            "%s x%d" % (name, n) for name, n in sorted(tally["library"].items())))
    print("%.0f s" % seconds)
    if failures:
        print("\n%d invariants did not hold:" % len(failures))
        for task, name, detail, result in failures:
            fault = task.get("fault")
            where = "%s: %s" % (task["scenario"]["name"], "no fault" if not fault else "%s #%d (%s) with %s%s" % (
                fault["syscall"], fault["when"], fault["step"], fault["mode"],
                {"once": " and the first unlink/rmdir failing", "always": " and every unlink/rmdir failing"}.get(
                    task.get("cleanup_fails"), "")))
            print("- %s\n    %s: %s\n    status %s, stderr %r\n    %s" % (
                where, name, detail, result.get("status"), result.get("stderr"), reproduction(task)))
        print("\nFAILED")
    else:
        print("all invariants held")


if __name__ == "__main__":
    sys.exit(main())
