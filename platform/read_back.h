// kestrow's own call for reading a finished target back from its disk,
// with a body per platform (platform/win/read_back.cpp, on Linux
// platform/posix/read_back.cpp).
#ifndef KESTROW_PLATFORM_READ_BACK_H
#define KESTROW_PLATFORM_READ_BACK_H

#include "platform.h"

// Opens the target by its name again, for reading only (shared with the
// copy's own handle, which may still write to it) and bypassing the
// system's cache, so that every read asks the drive: unbuffered (reads of
// whole units at unit offsets, the last one ending at the file's end),
// never following a link under the name.  Where the file system refuses
// unbuffered reads, the file's pages are dropped from the cache first, so
// that the reads still come from the drive.  INVALID_HANDLE_VALUE with the
// last error set on failure.
HANDLE open_for_read_back(const char *name);

#endif
