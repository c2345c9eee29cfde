#!/usr/bin/env python3
"""The device alone, as dd iflag=direct / oflag=direct,dsync measures it,
but from a buffer backed by 2 MiB pages where the kernel grants them.

A direct transfer hands the device one segment per physically contiguous
piece of the buffer.  dd's buffer is made of 4 KiB pages, so a device that
takes a few hundred segments per request sees requests of about 1 MiB; a
buffer of 2 MiB pages lets each request grow to the device's own limit.
This measures what the device does with requests that large.

    rawio.py read FILE          read FILE whole with O_DIRECT
    rawio.py write FILE SIZE    write SIZE bytes to the new FILE with
                                O_DIRECT|O_DSYNC, 60 MiB a write

It prints "seconds=S huge_kib=K": S from the open to the close, since the
start of Python itself, after the page cache is dropped, costs more than
the transfer of a small file; K is how much of the buffer the kernel gave
as 2 MiB pages.
"""
import ctypes
import mmap
import os
import sys
import time

BLOCK = 60 << 20
HUGE_PAGE = 2 << 20


def huge_page_buffer():
    """A private anonymous mapping (a shared one would be shmem, which has
    its own, usually disabled, huge page setting), cut to start on a 2 MiB
    boundary."""
    mapping = mmap.mmap(-1, BLOCK + HUGE_PAGE, flags=mmap.MAP_PRIVATE | mmap.MAP_ANONYMOUS)
    if hasattr(mmap, "MADV_HUGEPAGE"):
        mapping.madvise(mmap.MADV_HUGEPAGE)
    start = (-buffer_address(mapping)) % HUGE_PAGE
    view = memoryview(mapping)
    view = view[start:start + BLOCK]
    # Touch every page so that the transfers find them in place.
    view[:] = b"\xa5" * BLOCK
    return mapping, view


def buffer_address(mapping):
    return ctypes.addressof(ctypes.c_char.from_buffer(mapping))


def huge_kib():
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("AnonHugePages:"):
                return int(line.split()[1])
    return 0


def read_whole(path, view):
    fd = os.open(path, os.O_RDONLY | os.O_DIRECT)
    while os.readv(fd, [view]) != 0:
        pass
    os.close(fd)


def write_new(path, size, view):
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_DIRECT | os.O_DSYNC, 0o644)
    left = size
    while left > 0:
        put = os.writev(fd, [view[:min(BLOCK, left)]])
        if put <= 0:
            sys.exit(f"rawio: write to {path} moved {put} bytes")
        left -= put
    os.close(fd)


def main():
    if not ((len(sys.argv) == 3 and sys.argv[1] == "read") or (len(sys.argv) == 4 and sys.argv[1] == "write")):
        sys.exit(__doc__)
    mapping, view = huge_page_buffer()
    start = time.perf_counter()
    if sys.argv[1] == "read":
        read_whole(sys.argv[2], view)
    else:
        write_new(sys.argv[2], int(sys.argv[3]), view)
    seconds = time.perf_counter() - start
    print(f"seconds={seconds:.6f} huge_kib={huge_kib()}")
    view.release()
    mapping.close()


if __name__ == "__main__":
    main()
