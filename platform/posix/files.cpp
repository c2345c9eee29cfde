// Files: CreateFileA (and the checked creation of a copy's target) and the
// transfers through its handles, the size, the seek, the flush and the
// deletion.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

// ---------------------------------------------------------------------
// Opening

static int open_flags_for(DWORD access, DWORD disposition, DWORD flags)
{
    // For the file's information only: needs no right to read it, and
    // waits on no FIFO.
    if (access == 0 && disposition == OPEN_EXISTING)
        return O_PATH | O_CLOEXEC;
    int open_flags = O_CLOEXEC | O_NOCTTY;
    if ((access & GENERIC_READ) != 0 && (access & GENERIC_WRITE) != 0)
        open_flags |= O_RDWR;
    else if ((access & GENERIC_WRITE) != 0)
        open_flags |= O_WRONLY;
    else
        open_flags |= O_RDONLY;
    if (disposition == CREATE_NEW)
        open_flags |= O_CREAT | O_EXCL;
    if ((flags & FILE_FLAG_WRITE_THROUGH) != 0)
        open_flags |= O_DSYNC;
    // The name's own file, never what a link there points to.
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0)
        open_flags |= O_NOFOLLOW;
    return open_flags;
}

// An existing file opens with O_DIRECT at once; where the file system
// refuses it (EINVAL), it opens again without.  A file being created gets
// O_DIRECT only once it is open, so that a file system refusing it has
// created the file exactly once, and the fallback needs no second creation.
static int open_descriptor(const entry_parent &place, int open_flags, mode_t mode, bool direct_at_open,
                           bool *direct)
{
    *direct = false;
    if (direct_at_open) {
        int fd = openat(place.fd, place.name, open_flags | O_DIRECT, mode);
        if (fd >= 0 || errno != EINVAL) {
            *direct = fd >= 0;
            return fd;
        }
    }
    return openat(place.fd, place.name, open_flags, mode);
}

// F_SETFL changes only the status flags (O_APPEND, O_NONBLOCK, O_DIRECT,
// ...), of which the descriptor has none but the one asked for here.
static bool enable_direct_io(int fd, int open_flags)
{
    return fcntl(fd, F_SETFL, open_flags | O_DIRECT) == 0;
}

// The new file takes its template's mode as far as permitted_mode allows
// (fchmod, unlike the mode given to open, is not cut by the umask).  For a
// target of the copy (`record`), first the template's owner (as root, since
// a change of owner clears set-id bits) and without the ACL that the
// directory's default ACL gave it (`may_inherit`: a directory this run
// created has none until its entries are in), and then the record takes
// the new file's identity and what it carries from the template: its
// owner, mode and extended attributes, for carry_metadata.
static bool take_template(posix_handle *h, HANDLE hTemplateFile, target_file *record, bool may_inherit)
{
    int fd = h->fd;
    posix_handle *t = descriptor_handle_of(hTemplateFile);
    if (t == nullptr)
        return false;
    struct stat source = t->opened;
    if (!t->opened_known && fstat(t->fd, &source) != 0)
        return false;
    struct stat copy;
    if (fstat(fd, &copy) != 0)
        return false;
    keep_identity(h, copy);
    if (record != nullptr && !carry_owner_to_new(fd, source, &copy))
        return false;
    if (record != nullptr && may_inherit && !drop_inherited_acls(fd, false))
        return false;
    // fchmod, unlike the mode given to open, is not cut by the umask.
    if (!set_mode_as_kept({fd, false}, permitted_mode(source.st_mode & PERMISSION_BITS, source, copy)))
        return false;
    return record == nullptr || keep_carried_metadata(record, copy, source, t->fd);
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

// Closes a descriptor that could not be set up, removing the file when
// this open created it; the last error is the set-up's.
static HANDLE abandon_open(posix_handle *h, const entry_parent &place, bool created)
{
    int error = errno;
    close(h->fd);
    if (created)
        remove_entry(place, false);
    fail_with(error);
    free_handle(h);
    return INVALID_HANDLE_VALUE;
}

// How the handle's transfers go once it is open: direct or through a cache
// whose pages are dropped, and, for a reader, what it knows of the file.
static void note_transfer_mode(posix_handle *h, DWORD flags, bool reading_only, const struct stat &st)
{
    bool unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    h->drop_cache = unbuffered && !h->direct;
    // Read-ahead is the cache's; direct transfers have none to steer.
    if ((flags & FILE_FLAG_SEQUENTIAL_SCAN) != 0 && !h->direct)
        posix_fadvise(h->fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (reading_only) {
        h->bounded_reads = h->direct && S_ISREG(st.st_mode);
        h->known_size = static_cast<uint64_t>(st.st_size);
        h->opened_known = true;
        h->opened = st;
    }
}

// A reader opens without waiting (O_NONBLOCK: a FIFO without a writer, a
// device) and without changing the file's last-access time (O_NOATIME),
// which Linux permits only to the owner and to a privileged process: for
// any other, the open is made again without it.  A socket cannot be opened
// at all; its handle, by path, still tells what it is (GetFileType).
// *status_flags are those the open that succeeded asked for.
static int open_reader(LPCSTR name, int open_flags, bool unbuffered, bool *direct, int *status_flags)
{
    *direct = false;
    entry_parent place = {AT_FDCWD, name};
    *status_flags = open_flags | O_NONBLOCK | O_NOATIME;
    int fd = open_descriptor(place, *status_flags, 0, unbuffered, direct);
    if (fd < 0 && errno == EPERM) {
        *status_flags = open_flags | O_NONBLOCK;
        fd = open_descriptor(place, *status_flags, 0, unbuffered, direct);
    }
    if (fd < 0 && errno == ENXIO) {
        *status_flags = O_PATH | O_CLOEXEC;
        fd = open(name, *status_flags);
    }
    if (*direct)
        *status_flags |= O_DIRECT;
    return fd;
}

static bool has_stored_content(mode_t mode)
{
    return S_ISREG(mode) || S_ISBLK(mode);
}

// Once the reader is seen to have stored content, its reads may wait for
// the device as any read of a file does.  `status_flags` are those it was
// opened with, which F_SETFL sets again but for O_NONBLOCK: it changes only
// the status flags (O_NONBLOCK, O_DIRECT, O_NOATIME, ...), and the open
// has set every one that it asked for.
static bool leave_nonblocking(int fd, int status_flags)
{
    return fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) == 0;
}

// `place` is the name, or for a new entry of a target directory the name
// within that directory's checked descriptor (open_entry_parent).
static HANDLE open_file_at(const entry_parent &place, LPCSTR name, DWORD access, DWORD disposition, DWORD flags,
                           HANDLE template_file, target_file *record)
{
    posix_handle *h = new_handle(FILE_HANDLE);
    if (h == nullptr)
        return INVALID_HANDLE_VALUE;
    int open_flags = open_flags_for(access, disposition, flags);
    bool creating = disposition == CREATE_NEW;
    bool has_template = creating && template_file != nullptr;
    bool unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    bool reading_only = (open_flags & O_ACCMODE) == O_RDONLY;
    // A descriptor for the information only reads nothing: it cannot wait.
    bool path_only = (open_flags & O_PATH) != 0;
    int status_flags = open_flags;
    if (reading_only && !creating && !path_only)
        h->fd = open_reader(name, open_flags, unbuffered, &h->direct, &status_flags);
    else
        h->fd = open_descriptor(place, open_flags, has_template ? S_IRUSR | S_IWUSR : 0666,
                                unbuffered && !creating, &h->direct);
    if (h->fd < 0) {
        fail_with_errno();
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }

    // Only a read-only open can succeed on a directory, and only a reader
    // needs the size.
    struct stat st = {};
    if (reading_only && refuse_directory(h->fd, &st))
        return abandon_open(h, place, creating);
    if (reading_only && !path_only && has_stored_content(st.st_mode) && !leave_nonblocking(h->fd, status_flags))
        return abandon_open(h, place, creating);
    if (has_template && !take_template(h, template_file, record, !in_created_target_directory(name)))
        return abandon_open(h, place, creating);
    if (unbuffered && creating)
        h->direct = enable_direct_io(h->fd, open_flags);
    note_transfer_mode(h, flags, reading_only, st);
    return h;
}

static HANDLE open_file(LPCSTR name, DWORD access, DWORD disposition, DWORD flags, HANDLE template_file)
{
    entry_parent place = {AT_FDCWD, name};
    return open_file_at(place, name, access, disposition, flags, template_file, nullptr);
}

// A copy's target keeps its checked parent for the reopen of its
// remainder, which then needs no second check of the directory's name:
// it is the directory the target was made in.
HANDLE create_checked_file(LPCSTR name, DWORD flags, HANDLE template_file, target_file *record)
{
    entry_parent place = {AT_FDCWD, name};
    if (!open_parent_for_file(name, &place))
        return INVALID_HANDLE_VALUE;
    HANDLE h = open_file_at(place, name, GENERIC_WRITE, CREATE_NEW, flags, template_file, record);
    if (h != INVALID_HANDLE_VALUE && record != nullptr && place.fd != AT_FDCWD) {
        static_cast<posix_handle *>(h)->parent_fd = place.fd;
        place.fd = AT_FDCWD;
    }
    close_entry_parent(&place);
    return h;
}

// The owner's write bit, which a read-only source gives its copy, bars the
// open for writing to anyone but root: the leftover, opened for reading,
// checked to be the file expected, gets it back.
static bool let_owner_write_leftover(const entry_parent &place, dev_t device, ino_t inode)
{
    int fd = openat(place.fd, place.name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool given = fstat(fd, &st) == 0 && st.st_dev == device && st.st_ino == inode && (st.st_mode & S_IWUSR) == 0 &&
                 fchmod(fd, (st.st_mode & PERMISSION_BITS) | S_IWUSR) == 0;
    close(fd);
    return given;
}

HANDLE reopen_checked_leftover(LPCSTR name, DWORD flags, HANDLE template_file, target_file *record, dev_t device,
                               ino_t inode)
{
    entry_parent place = {AT_FDCWD, name};
    if (!open_entry_parent(name, &place))
        return INVALID_HANDLE_VALUE;
    posix_handle *h = new_handle(FILE_HANDLE);
    if (h == nullptr) {
        close_entry_parent(&place);
        return INVALID_HANDLE_VALUE;
    }
    // O_NONBLOCK: a FIFO put under the name meanwhile does not keep the
    // open waiting.
    int open_flags = open_flags_for(GENERIC_WRITE, OPEN_EXISTING, flags | FILE_FLAG_OPEN_REPARSE_POINT) | O_NONBLOCK;
    bool unbuffered = (flags & FILE_FLAG_NO_BUFFERING) != 0;
    h->fd = open_descriptor(place, open_flags, 0, unbuffered, &h->direct);
    if (h->fd < 0 && errno == EACCES && let_owner_write_leftover(place, device, inode))
        h->fd = open_descriptor(place, open_flags, 0, unbuffered, &h->direct);
    struct stat st;
    HANDLE opened = h;
    if (h->fd < 0) {
        fail_with_errno();
        free_handle(h);
        opened = INVALID_HANDLE_VALUE;
    } else if (fstat(h->fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_dev != device ||
               st.st_ino != inode) {
        close(h->fd);
        free_handle(h);
        SetLastError(ERROR_FILE_INVALID);
        opened = INVALID_HANDLE_VALUE;
    } else if (!leave_nonblocking(h->fd, open_flags | (h->direct ? O_DIRECT : 0)) ||
               !take_template(h, template_file, record, true)) {
        int error = errno;
        close(h->fd);
        free_handle(h);
        fail_with(error);
        opened = INVALID_HANDLE_VALUE;
    } else {
        note_transfer_mode(h, flags, false, st);
    }
    close_entry_parent(&place);
    return opened;
}

// Only CREATE_NEW and OPEN_EXISTING are asked for.  With
// FILE_FLAG_BACKUP_SEMANTICS an existing directory opens as one.
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    if (dwCreationDisposition != CREATE_NEW && dwCreationDisposition != OPEN_EXISTING) {
        fail_with(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    if ((dwFlagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS) != 0 && dwCreationDisposition == OPEN_EXISTING) {
        struct stat st;
        if (stat(lpFileName, &st) == 0 && S_ISDIR(st.st_mode))
            return open_directory(lpFileName, dwDesiredAccess);
    }
    return open_file(lpFileName, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes, hTemplateFile);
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
// the file has been reached.  Where the size cannot be had, all that is
// wanted is asked for, and the read itself finds the end: a file that is
// still being written (a read-back between two disks) has grown past the
// size last seen.
static size_t bounded_length(posix_handle *h, size_t wanted)
{
    if (h->position >= h->known_size) {
        struct stat st;
        if (fstat(h->fd, &st) != 0)
            return wanted;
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
    if (h->offset_lost) {
        if (lseek(h->fd, static_cast<off_t>(h->position), SEEK_SET) < 0)
            return false;
        h->offset_lost = false;
    }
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
    return h != nullptr && flush_descriptor(h, true) ? TRUE : FALSE;
}

bool flush_descriptor(posix_handle *h, bool needed)
{
    if (needed && fdatasync(h->fd) != 0) {
        fail_with_errno();
        return false;
    }
    // Once on disk, the flushed pages need not stay in the cache.
    posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

// The seeks asked for are to an offset from the start or the end.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    if (h == nullptr)
        return INVALID_SET_FILE_POINTER;
    if (dwMoveMethod != FILE_END && dwMoveMethod != FILE_BEGIN) {
        fail_with(EINVAL);
        return INVALID_SET_FILE_POINTER;
    }
    int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh != nullptr)
        distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh)) << 32) |
                                        static_cast<uint32_t>(lDistanceToMove));
    off_t position = lseek(h->fd, static_cast<off_t>(distance), dwMoveMethod == FILE_END ? SEEK_END : SEEK_SET);
    if (position < 0) {
        fail_with_errno();
        return INVALID_SET_FILE_POINTER;
    }
    h->position = static_cast<uint64_t>(position);
    h->offset_lost = false;
    if (lpDistanceToMoveHigh != nullptr)
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<uint64_t>(position) >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(static_cast<uint64_t>(position));
}

DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    struct stat st;
    if (h == nullptr || !stat_handle(h, &st))
        return INVALID_FILE_SIZE;
    uint64_t size = static_cast<uint64_t>(st.st_size);
    if (lpFileSizeHigh != nullptr)
        *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size);
}

DWORD GetFileType(HANDLE hFile)
{
    posix_handle *h = descriptor_handle_of(hFile);
    struct stat st;
    if (h == nullptr)
        return FILE_TYPE_UNKNOWN;
    if (h->opened_known)
        st.st_mode = h->opened.st_mode;
    else if (!stat_handle(h, &st))
        return FILE_TYPE_UNKNOWN;
    SetLastError(ERROR_SUCCESS);
    if (has_stored_content(st.st_mode) || S_ISDIR(st.st_mode))
        return FILE_TYPE_DISK;
    if (S_ISCHR(st.st_mode))
        return FILE_TYPE_CHAR;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
        return FILE_TYPE_PIPE;
    return FILE_TYPE_UNKNOWN;
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    if (unlink(lpFileName) != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}
