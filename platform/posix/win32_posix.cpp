// The Win32 operations of win32_posix.h on Linux system calls.
#include "win32_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------
// Last error

static thread_local DWORD last_error = ERROR_SUCCESS;

DWORD GetLastError(void)
{
    return last_error;
}

void SetLastError(DWORD code)
{
    last_error = code;
}

// The errno values the callers compare under their Win32 names; the rest
// keep their errno value behind APPLICATION_ERROR_BIT.
struct error_mapping {
    int errno_value;
    DWORD code;
};

static const error_mapping ERROR_MAPPINGS[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},  {EACCES, ERROR_ACCESS_DENIED},    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER}, {EEXIST, ERROR_ALREADY_EXISTS},
};

static DWORD code_from_errno(int errno_value)
{
    for (const error_mapping &m : ERROR_MAPPINGS)
        if (m.errno_value == errno_value)
            return m.code;
    return APPLICATION_ERROR_BIT | static_cast<DWORD>(errno_value);
}

// 0 when the code has no errno behind it.
static int errno_from_code(DWORD code)
{
    for (const error_mapping &m : ERROR_MAPPINGS)
        if (m.code == code)
            return m.errno_value;
    if ((code & APPLICATION_ERROR_BIT) != 0)
        return static_cast<int>(code & ~APPLICATION_ERROR_BIT);
    return 0;
}

// Records errno as the thread's last error; for the callers' return lines.
static void fail_with_errno(void)
{
    SetLastError(code_from_errno(errno));
}

static void fail_with(int errno_value)
{
    SetLastError(code_from_errno(errno_value));
}

// ---------------------------------------------------------------------
// Messages

static const char *text_for_code(DWORD code)
{
    if (code == ERROR_NO_MORE_FILES)
        return "No more files";
    int errno_value = errno_from_code(code);
    if (errno_value == 0 && code != ERROR_SUCCESS)
        return nullptr;
    return strerror(errno_value);
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPSTR lpBuffer, DWORD, void *)
{
    if ((dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 || (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0) {
        fail_with(EINVAL);
        return 0;
    }
    const char *text = text_for_code(dwMessageId);
    if (text == nullptr) {
        fail_with(ENOENT);
        return 0;
    }
    char *copy = strdup(text);
    if (copy == nullptr) {
        fail_with(ENOMEM);
        return 0;
    }
    *reinterpret_cast<LPSTR *>(lpBuffer) = copy;
    return static_cast<DWORD>(strlen(copy));
}

HLOCAL LocalFree(HLOCAL hMem)
{
    free(hMem);
    return nullptr;
}

BOOL CharToOemA(LPCSTR pSrc, LPSTR pDst)
{
    if (pSrc != pDst)
        memmove(pDst, pSrc, strlen(pSrc) + 1);
    return TRUE;
}

// ---------------------------------------------------------------------
// Memory

// The regions handed out, so that MEM_RELEASE, which passes no size, can
// unmap the whole region.
struct memory_region {
    void *address;
    size_t size;
    memory_region *next;
};

static memory_region *regions = nullptr;

static const uintptr_t HUGE_PAGE_SIZE = 0x200000;

// A direct transfer pins its buffer page by page and hands the device one
// segment per physically contiguous piece: from 4 KiB pages a 60 MiB
// transfer is cut into many small requests, from 2 MiB pages it goes out
// in requests as large as the device takes.  So the region starts on a
// 2 MiB boundary and the kernel is asked for huge pages; that is a hint,
// and a refusal changes nothing but the speed.
static void *map_on_huge_page_boundary(size_t size)
{
    size_t padded = size + HUGE_PAGE_SIZE;
    void *mapped = mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED)
        return MAP_FAILED;
    uintptr_t raw = reinterpret_cast<uintptr_t>(mapped);
    uintptr_t start = (raw + HUGE_PAGE_SIZE - 1) & ~(HUGE_PAGE_SIZE - 1);
    uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t end = (start + size + page - 1) & ~(page - 1);
    if (start > raw)
        munmap(mapped, start - raw);
    if (raw + padded > end)
        munmap(reinterpret_cast<void *>(end), raw + padded - end);
    void *address = reinterpret_cast<void *>(start);
    madvise(address, size, MADV_HUGEPAGE);
    return address;
}

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    if (lpAddress != nullptr || dwSize == 0 || flProtect != PAGE_READWRITE ||
        (flAllocationType & (MEM_COMMIT | MEM_RESERVE)) == 0) {
        fail_with(EINVAL);
        return nullptr;
    }
    memory_region *region = static_cast<memory_region *>(malloc(sizeof *region));
    if (region == nullptr) {
        fail_with(ENOMEM);
        return nullptr;
    }
    void *address = map_on_huge_page_boundary(dwSize);
    if (address == MAP_FAILED) {
        fail_with_errno();
        free(region);
        return nullptr;
    }
    *region = {address, dwSize, regions};
    regions = region;
    return address;
}

static memory_region **find_region(void *address)
{
    for (memory_region **r = &regions; *r != nullptr; r = &(*r)->next)
        if ((*r)->address == address)
            return r;
    return nullptr;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    memory_region **link = find_region(lpAddress);
    if (link == nullptr) {
        fail_with(EINVAL);
        return FALSE;
    }
    memory_region *region = *link;
    if (dwFreeType == MEM_DECOMMIT) {
        size_t size = dwSize == 0 ? region->size : dwSize;
        // A fresh inaccessible mapping in place: the pages go back to the
        // system and the range stays reserved.
        void *replaced = mmap(lpAddress, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
                              -1, 0);
        if (replaced == MAP_FAILED) {
            fail_with_errno();
            return FALSE;
        }
        return TRUE;
    }
    if (dwFreeType == MEM_RELEASE && dwSize == 0) {
        if (munmap(region->address, region->size) != 0) {
            fail_with_errno();
            return FALSE;
        }
        *link = region->next;
        free(region);
        return TRUE;
    }
    fail_with(EINVAL);
    return FALSE;
}

// ---------------------------------------------------------------------
// Attributes and times

static const mode_t PERMISSION_BITS = 07777;

static DWORD attributes_from_mode(mode_t mode)
{
    DWORD attributes = static_cast<DWORD>(mode & PERMISSION_BITS) << POSIX_MODE_ATTRIBUTE_SHIFT;
    if (S_ISDIR(mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if ((mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    if ((attributes & ~POSIX_MODE_ATTRIBUTE_MASK) == 0)
        attributes |= FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

static mode_t mode_from_attributes(DWORD attributes)
{
    mode_t mode = static_cast<mode_t>(attributes >> POSIX_MODE_ATTRIBUTE_SHIFT) & PERMISSION_BITS;
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    else
        mode |= S_IWUSR;
    return mode;
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        fail_with_errno();
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_from_mode(st.st_mode);
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
    if (chmod(lpFileName, mode_from_attributes(dwFileAttributes)) != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

// Seconds from 1601-01-01 to 1970-01-01.
static const int64_t EPOCH_DIFFERENCE = 11644473600LL;
static const int64_t TICKS_PER_SECOND = 10000000;
static const int64_t NANOSECONDS_PER_TICK = 100;

static FILETIME filetime_from_timespec(const struct timespec &t)
{
    int64_t ticks = (static_cast<int64_t>(t.tv_sec) + EPOCH_DIFFERENCE) * TICKS_PER_SECOND +
                    t.tv_nsec / NANOSECONDS_PER_TICK;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    ft.dwNanoRemainder = static_cast<DWORD>(t.tv_nsec % NANOSECONDS_PER_TICK);
    return ft;
}

// A missing or zero time leaves the file's time as it is, as on Windows.
static struct timespec timespec_from_filetime(const FILETIME *ft)
{
    struct timespec t;
    if (ft == nullptr || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0)) {
        t.tv_sec = 0;
        t.tv_nsec = UTIME_OMIT;
        return t;
    }
    int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
    int64_t seconds = ticks / TICKS_PER_SECOND;
    int64_t rest = ticks % TICKS_PER_SECOND;
    t.tv_sec = static_cast<time_t>(seconds - EPOCH_DIFFERENCE);
    t.tv_nsec = static_cast<long>(rest * NANOSECONDS_PER_TICK + ft->dwNanoRemainder % NANOSECONDS_PER_TICK);
    return t;
}

// ---------------------------------------------------------------------
// Handles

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
    // DIRECTORY_HANDLE: the path, for operations that an O_PATH descriptor
    // cannot do, and whether it was opened for writing.
    char *path;
    bool for_writing;
    // FIND_HANDLE
    DIR *listing;
    char *name_pattern;
};

static posix_handle *new_handle(handle_kind kind)
{
    posix_handle *h = static_cast<posix_handle *>(calloc(1, sizeof *h));
    if (h == nullptr) {
        fail_with(ENOMEM);
        return nullptr;
    }
    h->kind = kind;
    h->fd = -1;
    return h;
}

static void free_handle(posix_handle *h)
{
    free(h->path);
    free(h->name_pattern);
    free(h);
}

static posix_handle *handle_of(HANDLE handle, handle_kind kind)
{
    posix_handle *h = static_cast<posix_handle *>(handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || h->kind != kind) {
        fail_with(EBADF);
        return nullptr;
    }
    return h;
}

// Either kind that has a descriptor to fstat.
static posix_handle *descriptor_handle_of(HANDLE handle)
{
    posix_handle *h = static_cast<posix_handle *>(handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || h->kind == FIND_HANDLE) {
        fail_with(EBADF);
        return nullptr;
    }
    return h;
}

// ---------------------------------------------------------------------
// Directories whose final permission bits wait for their contents

struct pending_mode {
    dev_t device;
    ino_t inode;
    mode_t mode;
    pending_mode *next;
};

static pending_mode *pending_modes = nullptr;

static bool add_pending_mode(const struct stat &st, mode_t mode)
{
    pending_mode *p = static_cast<pending_mode *>(malloc(sizeof *p));
    if (p == nullptr)
        return false;
    *p = {st.st_dev, st.st_ino, mode, pending_modes};
    pending_modes = p;
    return true;
}

// Gives a directory that this process created its template's bits, when
// its times are set through a handle opened for writing, or else when that
// handle is closed: its entries are in place by then.  False with errno
// set when the bits could not be given.
static bool apply_pending_mode(posix_handle *h)
{
    if (pending_modes == nullptr || !h->for_writing)
        return true;
    struct stat st;
    if (fstat(h->fd, &st) != 0)
        return false;
    for (pending_mode **link = &pending_modes; *link != nullptr; link = &(*link)->next) {
        pending_mode *p = *link;
        if (p->device != st.st_dev || p->inode != st.st_ino)
            continue;
        int result = chmod(h->path, p->mode);
        *link = p->next;
        free(p);
        return result == 0;
    }
    return true;
}

// Undoes a directory creation that could not be completed.
static BOOL abandon_directory(LPCSTR path)
{
    int error = errno;
    rmdir(path);
    fail_with(error);
    return FALSE;
}

BOOL CreateDirectoryExA(LPCSTR lpTemplateDirectory, LPCSTR lpNewDirectory, LPSECURITY_ATTRIBUTES)
{
    struct stat template_st;
    if (stat(lpTemplateDirectory, &template_st) != 0) {
        fail_with_errno();
        return FALSE;
    }
    if (mkdir(lpNewDirectory, S_IRWXU) != 0) {
        fail_with_errno();
        return FALSE;
    }
    // chmod, unlike the mode given to mkdir, is not cut by the umask.
    mode_t final_mode = template_st.st_mode & PERMISSION_BITS;
    mode_t working_mode = final_mode | S_IRWXU;
    if (chmod(lpNewDirectory, working_mode) != 0)
        return abandon_directory(lpNewDirectory);
    if (working_mode == final_mode)
        return TRUE;
    struct stat new_st;
    if (stat(lpNewDirectory, &new_st) != 0)
        return abandon_directory(lpNewDirectory);
    if (!add_pending_mode(new_st, final_mode)) {
        errno = ENOMEM;
        return abandon_directory(lpNewDirectory);
    }
    return TRUE;
}

// ---------------------------------------------------------------------
// Opening

static int open_flags_for(DWORD access, DWORD disposition, DWORD flags)
{
    int open_flags = O_CLOEXEC | O_NOCTTY;
    if ((access & GENERIC_READ) != 0 && (access & GENERIC_WRITE) != 0)
        open_flags |= O_RDWR;
    else if ((access & GENERIC_WRITE) != 0)
        open_flags |= O_WRONLY;
    else
        open_flags |= O_RDONLY;
    switch (disposition) {
    case CREATE_NEW: open_flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: open_flags |= O_CREAT | O_TRUNC; break;
    case OPEN_ALWAYS: open_flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: open_flags |= O_TRUNC; break;
    default: break;
    }
    if ((flags & FILE_FLAG_WRITE_THROUGH) != 0)
        open_flags |= O_DSYNC;
    return open_flags;
}

// Directories open read-only, since Linux cannot open them for writing;
// where even reading is denied, a path descriptor still gives their
// information and, through the path, their times.
static HANDLE open_directory(LPCSTR path, DWORD access)
{
    posix_handle *h = new_handle(DIRECTORY_HANDLE);
    if (h == nullptr)
        return INVALID_HANDLE_VALUE;
    h->path = strdup(path);
    h->for_writing = (access & GENERIC_WRITE) != 0;
    if (h->path != nullptr) {
        h->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (h->fd < 0 && errno == EACCES)
            h->fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        errno = ENOMEM;
    }
    if (h->fd < 0) {
        fail_with_errno();
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

// An existing file opens with O_DIRECT at once; where the file system
// refuses it (EINVAL), it opens again without.  A file being created gets
// O_DIRECT only once it is open, so that a file system refusing it has
// created the file exactly once, and the fallback needs no second creation.
static int open_descriptor(LPCSTR name, int open_flags, mode_t mode, bool direct_at_open, bool *direct)
{
    *direct = false;
    if (direct_at_open) {
        int fd = open(name, open_flags | O_DIRECT, mode);
        if (fd >= 0 || errno != EINVAL) {
            *direct = fd >= 0;
            return fd;
        }
    }
    return open(name, open_flags, mode);
}

// F_SETFL changes only the status flags (O_APPEND, O_NONBLOCK, O_DIRECT,
// ...), of which the descriptor has none but the one asked for here.
static bool enable_direct_io(int fd, int open_flags)
{
    return fcntl(fd, F_SETFL, open_flags | O_DIRECT) == 0;
}

static bool take_template_mode(int fd, HANDLE hTemplateFile)
{
    posix_handle *t = descriptor_handle_of(hTemplateFile);
    if (t == nullptr)
        return false;
    mode_t mode = t->mode;
    if (!t->mode_known) {
        struct stat st;
        if (fstat(t->fd, &st) != 0)
            return false;
        mode = st.st_mode;
    }
    // fchmod, unlike the mode given to open, is not cut by the umask.
    return fchmod(fd, mode & PERMISSION_BITS) == 0;
}

static bool refuse_directory(int fd, struct stat *st)
{
    if (fstat(fd, st) != 0)
        return true;
    if (S_ISDIR(st->st_mode)) {
        errno = EISDIR;
        return true;
    }
    return false;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if ((dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 && dwCreationDisposition == OPEN_EXISTING) {
        struct stat st;
        if (stat(lpFileName, &st) == 0 && S_ISDIR(st.st_mode))
            return open_directory(lpFileName, dwDesiredAccess);
    }

    posix_handle *h = new_handle(FILE_HANDLE);
    if (h == nullptr)
        return INVALID_HANDLE_VALUE;
    int open_flags = open_flags_for(dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
    bool creating_new = dwCreationDisposition == CREATE_NEW;
    bool has_template = creating_new && hTemplateFile != nullptr;
    bool unbuffered = (dwFlagsAndAttributes & FILE_FLAG_NO_BUFFERING) != 0;
    bool creating = (open_flags & O_CREAT) != 0;
    h->fd = open_descriptor(lpFileName, open_flags, has_template ? S_IRUSR | S_IWUSR : 0666, unbuffered && !creating,
                            &h->direct);
    if (h->fd < 0) {
        fail_with_errno();
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }

    // Only a read-only open can succeed on a directory, and only a reader
    // needs the size.
    struct stat st;
    bool reading_only = (open_flags & O_ACCMODE) == O_RDONLY;
    bool ok = !reading_only || !refuse_directory(h->fd, &st);
    if (ok && has_template)
        ok = take_template_mode(h->fd, hTemplateFile);
    if (!ok) {
        int error = errno;
        close(h->fd);
        if (creating_new)
            unlink(lpFileName);
        fail_with(error);
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }

    if (unbuffered && creating)
        h->direct = enable_direct_io(h->fd, open_flags);
    // Where O_DIRECT was refused, the pages each transfer touches are
    // dropped after it.
    h->drop_cache = unbuffered && !h->direct;
    // Read-ahead is the cache's; direct transfers have none to steer.
    if ((dwFlagsAndAttributes & FILE_FLAG_SEQUENTIAL_SCAN) != 0 && !h->direct)
        posix_fadvise(h->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (reading_only) {
        h->bounded_reads = h->direct && S_ISREG(st.st_mode);
        h->known_size = static_cast<uint64_t>(st.st_size);
        h->mode_known = true;
        h->mode = st.st_mode;
    }
    return h;
}

// ---------------------------------------------------------------------
// Transfers

static void drop_cached_range(posix_handle *h, uint64_t offset, uint64_t length)
{
    if (h->drop_cache && length != 0)
        posix_fadvise(h->fd, static_cast<off_t>(offset), static_cast<off_t>(length), POSIX_FADV_DONTNEED);
}

// A direct read must start at an aligned offset.  After a short read at
// the end of a file that has grown since, the offset is unaligned: the rest
// goes through the cache, and is dropped from it.
static bool leave_direct_io(posix_handle *h)
{
    int status_flags = fcntl(h->fd, F_GETFL);
    if (status_flags < 0 || fcntl(h->fd, F_SETFL, status_flags & ~O_DIRECT) != 0)
        return false;
    h->direct = false;
    h->bounded_reads = false;
    h->drop_cache = true;
    return true;
}

static uint64_t round_up(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// A direct read costs in proportion to the length asked for, so ask for no
// more than the file holds, rounded up to whole blocks.  0 means the end of
// the file has been reached.
static size_t bounded_length(posix_handle *h, size_t wanted)
{
    if (h->position >= h->known_size) {
        struct stat st;
        if (fstat(h->fd, &st) == 0)
            h->known_size = static_cast<uint64_t>(st.st_size);
    }
    if (h->position >= h->known_size)
        return 0;
    uint64_t available = round_up(h->known_size - h->position, DIRECT_ALIGNMENT);
    return available < wanted ? static_cast<size_t>(available) : wanted;
}

static bool read_some(posix_handle *h, char *buffer, size_t wanted, size_t *count)
{
    *count = 0;
    size_t length = h->bounded_reads ? bounded_length(h, wanted) : wanted;
    if (length == 0)
        return true;
    if (h->direct && h->position % DIRECT_ALIGNMENT != 0) {
        if (!leave_direct_io(h))
            return false;
        length = wanted;
    }
    ssize_t got;
    do
        got = read(h->fd, buffer, length);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    drop_cached_range(h, h->position, static_cast<uint64_t>(got));
    h->position += static_cast<uint64_t>(got);
    *count = static_cast<size_t>(got);
    return true;
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead, void *)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    if (h == nullptr)
        return FALSE;
    char *buffer = static_cast<char *>(lpBuffer);
    DWORD total = 0;
    while (total < nNumberOfBytesToRead) {
        size_t count = 0;
        if (!read_some(h, buffer + total, nNumberOfBytesToRead - total, &count)) {
            fail_with_errno();
            return FALSE;
        }
        if (count == 0)
            break;
        total += static_cast<DWORD>(count);
        // The file ended where it was last seen to end; the next call
        // looks again, so a file that grows is still read whole.
        if (h->bounded_reads && h->position >= h->known_size)
            break;
    }
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = total;
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               void *)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    if (h == nullptr)
        return FALSE;
    const char *data = static_cast<const char *>(lpBuffer);
    uint64_t start = h->position;
    DWORD total = 0;
    while (total < nNumberOfBytesToWrite) {
        ssize_t put = write(h->fd, data + total, nNumberOfBytesToWrite - total);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that moves nothing would repeat for ever.
            if (put == 0)
                errno = EIO;
            fail_with_errno();
            if (lpNumberOfBytesWritten != nullptr)
                *lpNumberOfBytesWritten = total;
            return FALSE;
        }
        total += static_cast<DWORD>(put);
        h->position += static_cast<uint64_t>(put);
    }
    drop_cached_range(h, start, total);
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = total;
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    if (h == nullptr)
        return FALSE;
    if (fdatasync(h->fd) != 0) {
        fail_with_errno();
        return FALSE;
    }
    // Once on disk, the flushed pages need not stay in the cache.
    posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    if (h == nullptr)
        return INVALID_SET_FILE_POINTER;
    int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh != nullptr)
        distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                        static_cast<uint32_t>(lDistanceToMove));
    int whence = dwMoveMethod == FILE_END ? SEEK_END : dwMoveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_SET;
    off_t position = lseek(h->fd, static_cast<off_t>(distance), whence);
    if (position < 0) {
        fail_with_errno();
        return INVALID_SET_FILE_POINTER;
    }
    h->position = static_cast<uint64_t>(position);
    if (lpDistanceToMoveHigh != nullptr)
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(position));
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    struct stat st;
    if (h == nullptr)
        return INVALID_FILE_SIZE;
    if (fstat(h->fd, &st) != 0) {
        fail_with_errno();
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (lpFileSizeHigh != nullptr)
        *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    posix_handle *h = descriptor_handle_of(hFile);
    struct stat st;
    if (h == nullptr)
        return FALSE;
    if (fstat(h->fd, &st) != 0) {
        fail_with_errno();
        return FALSE;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t index = static_cast<uint64_t>(st.st_ino);
    lpFileInformation->dwFileAttributes = attributes_from_mode(st.st_mode);
    // Linux keeps no creation time that can be set; the last-write time
    // stands in for it.
    lpFileInformation->ftCreationTime = filetime_from_timespec(st.st_mtim);
    lpFileInformation->ftLastAccessTime = filetime_from_timespec(st.st_atim);
    lpFileInformation->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    lpFileInformation->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    lpFileInformation->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    lpFileInformation->nFileSizeLow = static_cast<DWORD>(size);
    lpFileInformation->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    lpFileInformation->nFileIndexLow = static_cast<DWORD>(index);
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME *, const FILETIME *lpLastAccessTime, const FILETIME *lpLastWriteTime)
{
    posix_handle *h = descriptor_handle_of(hFile);
    if (h == nullptr)
        return FALSE;
    struct timespec times[2] = {timespec_from_filetime(lpLastAccessTime), timespec_from_filetime(lpLastWriteTime)};
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return TRUE;
    if (h->kind == DIRECTORY_HANDLE && !apply_pending_mode(h)) {
        fail_with_errno();
        return FALSE;
    }
    int result = h->kind == DIRECTORY_HANDLE ? utimensat(AT_FDCWD, h->path, times, 0) : futimens(h->fd, times);
    if (result != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

static BOOL close_listing(posix_handle *h)
{
    int result = closedir(h->listing);
    int error = errno;
    free_handle(h);
    if (result != 0) {
        fail_with(error);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE hObject)
{
    posix_handle *h = static_cast<posix_handle *>(hObject);
    if (hObject == nullptr || hObject == INVALID_HANDLE_VALUE) {
        fail_with(EBADF);
        return FALSE;
    }
    if (h->kind == FIND_HANDLE)
        return close_listing(h);
    bool ok = true;
    int error = 0;
    if (h->kind == DIRECTORY_HANDLE && !apply_pending_mode(h)) {
        ok = false;
        error = errno;
    }
    if (h->drop_cache)
        posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
    // Linux releases the descriptor even when close reports EINTR.
    if (close(h->fd) != 0 && errno != EINTR && ok) {
        ok = false;
        error = errno;
    }
    free_handle(h);
    if (!ok) {
        fail_with(error);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (unlink(lpFileName) != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------
// Listings

static bool matches_every_name(const char *pattern)
{
    return strcmp(pattern, "*.*") == 0 || strcmp(pattern, "*") == 0;
}

static void fill_find_data(const struct dirent *entry, LPWIN32_FIND_DATAA data)
{
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = entry->d_type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // A Linux name has at most 255 bytes: it always fits.
    strncpy(data->cFileName, entry->d_name, sizeof data->cFileName - 1);
}

// The next entry that matches, or false with the last error set:
// ERROR_NO_MORE_FILES at the end of the listing.
static bool next_match(posix_handle *h, LPWIN32_FIND_DATAA data)
{
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(h->listing);
        if (entry == nullptr) {
            if (errno != 0)
                fail_with_errno();
            else
                SetLastError(ERROR_NO_MORE_FILES);
            return false;
        }
        if (matches_every_name(h->name_pattern) || fnmatch(h->name_pattern, entry->d_name, 0) == 0) {
            fill_find_data(entry, data);
            return true;
        }
    }
}

static char *directory_of_pattern(const char *pattern, const char **name_part)
{
    const char *slash = strrchr(pattern, '/');
    if (slash == nullptr) {
        *name_part = pattern;
        return strdup(".");
    }
    *name_part = slash + 1;
    size_t length = slash == pattern ? 1 : static_cast<size_t>(slash - pattern);
    return strndup(pattern, length);
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    posix_handle *h = new_handle(FIND_HANDLE);
    if (h == nullptr)
        return INVALID_HANDLE_VALUE;
    const char *name_part = nullptr;
    char *directory = directory_of_pattern(lpFileName, &name_part);
    h->name_pattern = strdup(name_part);
    if (directory == nullptr || h->name_pattern == nullptr) {
        free(directory);
        free_handle(h);
        fail_with(ENOMEM);
        return INVALID_HANDLE_VALUE;
    }
    h->listing = opendir(directory);
    free(directory);
    if (h->listing == nullptr) {
        fail_with_errno();
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }
    if (!next_match(h, lpFindFileData)) {
        DWORD error = GetLastError() == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : GetLastError();
        close_listing(h);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    posix_handle *h = handle_of(hFindFile, FIND_HANDLE);
    if (h == nullptr)
        return FALSE;
    return next_match(h, lpFindFileData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE hFindFile)
{
    posix_handle *h = handle_of(hFindFile, FIND_HANDLE);
    if (h == nullptr)
        return FALSE;
    return close_listing(h);
}
