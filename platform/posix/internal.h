// What the files of the Linux layer share: the handle record, the last
// error, the conversions between modes and attributes, and the late mode of
// the directories this process creates.  Nothing outside platform/posix/
// includes it.
#ifndef KESTROW_PLATFORM_POSIX_INTERNAL_H
#define KESTROW_PLATFORM_POSIX_INTERNAL_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "win32_posix.h"

// ---------------------------------------------------------------------
// Last error (errors.cpp)

// Records errno, or the given errno value, as the thread's last error.
void fail_with_errno(void);
void fail_with(int errno_value);

// ---------------------------------------------------------------------
// Handles (handles.cpp)

enum handle_kind { FILE_HANDLE, DIRECTORY_HANDLE, FIND_HANDLE };

// Direct transfers need offsets and lengths in whole logical blocks; this
// covers 512-byte and 4 KiB sectors alike.
static const uint64_t DIRECT_ALIGNMENT = 4096;

struct posix_handle {
    handle_kind kind;
    int fd;
    // FILE_HANDLE: reads and writes bypass the page cache with O_DIRECT.
    bool direct;
    // FILE_HANDLE: the file system refused O_DIRECT, so the pages each
    // transfer touched are dropped after it.
    bool drop_cache;
    // FILE_HANDLE: the offset of the next transfer, which every transfer
    // and seek goes through this layer to change.
    uint64_t position;
    // FILE_HANDLE: the file's size when last looked at, for direct reads
    // that ask no more than the file holds; only for regular files.
    bool bounded_reads;
    uint64_t known_size;
    // FILE_HANDLE opened for reading: its mode when opened, which a file
    // created with it as the template takes.
    bool mode_known;
    mode_t mode;
    // FILE_HANDLE: marked sparse (FSCTL_SET_SPARSE), so a reservation
    // checks the free space in place of allocating from the start.
    bool sparse;
    // FILE_HANDLE: a search for data moved the descriptor's offset and it
    // could not be put back; the next read puts it back first.
    bool offset_lost;
    // DIRECTORY_HANDLE: the path, for operations that an O_PATH descriptor
    // cannot do, and whether it was opened for writing.
    char *path;
    bool for_writing;
    // FIND_HANDLE
    DIR *listing;
};

// A zeroed record of the kind, without a descriptor; null with the last
// error set when there is no memory.
posix_handle *new_handle(handle_kind kind);
void free_handle(posix_handle *h);

// The record behind a handle of the kind, or null with the last error set.
posix_handle *handle_of(HANDLE handle, handle_kind kind);
// Either kind that has a descriptor to fstat.
posix_handle *descriptor_handle_of(HANDLE handle);

// fstat of the handle's descriptor; false with the last error set.
bool stat_handle(const posix_handle *h, struct stat *st);

// Closes a listing and frees its record (listings.cpp).
BOOL close_listing(posix_handle *h);

// ---------------------------------------------------------------------
// Modes, attributes and times (attributes.cpp)

static const mode_t PERMISSION_BITS = 07777;

DWORD attributes_from_mode(mode_t mode);

// ---------------------------------------------------------------------
// Directories (directories.cpp)

// Opens a directory for its information and times, whatever the access.
HANDLE open_directory(LPCSTR path, DWORD access);

// A directory this process created keeps an owner-writable working mode
// while its entries are copied, and gets its template's bits when its
// times are set through a handle opened for writing, or else when that
// handle is closed: SetFileTime and CloseHandle both call this.  False with
// errno set when the bits could not be given.
bool apply_late_mode(posix_handle *h);

#endif
