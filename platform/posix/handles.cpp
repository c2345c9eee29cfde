// Handle records and CloseHandle, which every kind of handle goes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

// Allocates, checks and releases the records that handles point to. A handle is the record's own
// address, so the lookups turn it back with a cast and then compare its kind. CloseHandle ends a
// record's life: listings and thread or event records go to their own closers, while file and
// directory records have their descriptors closed here. The three standard records are static and
// are never freed.
posix_handle *new_handle(handle_kind kind)
{
    posix_handle *h = static_cast<posix_handle *>(calloc(1, sizeof *h));
    if (h == nullptr) {
        fail_with(ENOMEM);
        return nullptr;
    }
    h->kind = kind;
    h->fd = -1;
    h->parent_fd = -1;
    return h;
}

void free_handle(posix_handle *h)
{
    free(h);
}

posix_handle *valid_handle(HANDLE handle)
{
    // Just these two values are caught; anything else is taken as a record's address, so a handle
    // must not be used after it is closed.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        fail_with(EBADF);
        return nullptr;
    }
    return static_cast<posix_handle *>(handle);
}

posix_handle *handle_of(HANDLE handle, handle_kind kind)
{
    posix_handle *h = valid_handle(handle);
    // A null record skips this, since valid_handle has already set the last error.
    if (h != nullptr && h->kind != kind) {
        fail_with(EBADF);
        return nullptr;
    }
    return h;
}

posix_handle *descriptor_handle_of(HANDLE handle)
{
    posix_handle *h = valid_handle(handle);
    // These kinds keep their state outside fd, which new_handle left at -1.
    if (h != nullptr && (h->kind == FIND_HANDLE || h->kind == THREAD_HANDLE || h->kind == EVENT_HANDLE)) {
        fail_with(EBADF);
        return nullptr;
    }
    return h;
}

bool stat_handle(const posix_handle *h, struct stat *st)
{
    if (fstat(h->fd, st) != 0) {
        fail_with_errno();
        return false;
    }
    return true;
}

int take_target_parent(HANDLE file)
{
    posix_handle *h = handle_of(file, FILE_HANDLE);
    if (h == nullptr || h->parent_fd < 0)
        return AT_FDCWD;
    int fd = h->parent_fd;
    // Ownership passes to the caller: with -1 here CloseHandle won't close the descriptor, and a
    // second call returns AT_FDCWD.
    h->parent_fd = -1;
    return fd;
}

void keep_identity(posix_handle *h, const struct stat &st)
{
    h->identity_known = true;
    h->device = st.st_dev;
    h->inode = st.st_ino;
}

static constexpr posix_handle standard_record(int fd) noexcept
{
    posix_handle h = {};
    h.kind = FILE_HANDLE;
    h.fd = fd;
    h.parent_fd = -1;
    return h;
}

// Records of the standard descriptors, which live as long as the process.
static posix_handle standard_input = standard_record(0);
static posix_handle standard_output = standard_record(1);
static posix_handle standard_error = standard_record(2);

HANDLE GetStdHandle(DWORD nStdHandle)
{
    if (nStdHandle == STD_INPUT_HANDLE)
        return &standard_input;
    if (nStdHandle == STD_OUTPUT_HANDLE)
        return &standard_output;
    if (nStdHandle == STD_ERROR_HANDLE)
        return &standard_error;
    fail_with(EINVAL);
    return INVALID_HANDLE_VALUE;
}

static bool is_standard_handle(const posix_handle *h)
{
    return h == &standard_input || h == &standard_output || h == &standard_error;
}

BOOL CloseHandle(HANDLE hObject)
{
    posix_handle *h = valid_handle(hObject);
    if (h == nullptr)
        return FALSE;
    // These records don't come from calloc, so they must not reach free_handle.
    if (is_standard_handle(h)) {
        fail_with(EINVAL);
        return FALSE;
    }
    if (h->kind == FIND_HANDLE)
        return close_listing(h);
    if (h->kind == THREAD_HANDLE || h->kind == EVENT_HANDLE)
        return close_sync_handle(h);
    bool ok = true;
    int error = 0;
    // Comes before the close, as the advice needs an open descriptor.
    if (h->drop_cache)
        posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
    if (h->parent_fd >= 0)
        close(h->parent_fd);
    // Linux releases the descriptor even when close reports EINTR.
    if (close(h->fd) != 0 && errno != EINTR && ok) {
        ok = false;
        // Saved now because later calls may change errno.
        error = errno;
    }
    // Freed even when close failed, so the handle can't be closed again.
    free_handle(h);
    if (!ok) {
        fail_with(error);
        return FALSE;
    }
    return TRUE;
}
