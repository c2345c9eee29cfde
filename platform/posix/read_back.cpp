// The Linux body of the read-back's open (read_back.h): O_DIRECT, or
// where the file system refuses it, the cached pages dropped before the
// reads as well as after each one.
#include <fcntl.h>

#include "../read_back.h"
#include "internal.h"

HANDLE open_for_read_back(const char *name)
{
    HANDLE file =
        CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    posix_handle *h = file != INVALID_HANDLE_VALUE ? descriptor_handle_of(file) : nullptr;
    // The file's data is durable by now, so its clean pages can all go.
    if (h != nullptr && !h->direct)
        posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
    return file;
}
