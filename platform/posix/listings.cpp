// Directory listings: FindFirstFileA, FindNextFileA, FindClose.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// The one pattern the engine lists with: every name.
static const char EVERY_NAME[] = "*.*";

BOOL close_listing(posix_handle *h)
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

static DWORD attributes_from_type(unsigned char type)
{
    if (type == DT_DIR)
        return FILE_ATTRIBUTE_DIRECTORY;
    if (type == DT_LNK)
        return FILE_ATTRIBUTE_REPARSE_POINT;
    return FILE_ATTRIBUTE_NORMAL;
}

// Some file systems list no types: the entry itself is looked at, without
// following it.  An entry removed since it was listed is an ordinary one,
// which its copy will find missing.  False with the last error set.
static bool entry_attributes(posix_handle *h, const struct dirent *entry, DWORD *attributes)
{
    if (entry->d_type != DT_UNKNOWN) {
        *attributes = attributes_from_type(entry->d_type);
        return true;
    }
    struct stat st;
    if (fstatat(dirfd(h->listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
            fail_with_errno();
            return false;
        }
        *attributes = FILE_ATTRIBUTE_NORMAL;
        return true;
    }
    *attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                  : S_ISLNK(st.st_mode) ? FILE_ATTRIBUTE_REPARSE_POINT
                                        : FILE_ATTRIBUTE_NORMAL;
    return true;
}

static bool fill_find_data(posix_handle *h, const struct dirent *entry, LPWIN32_FIND_DATAA data)
{
    memset(data, 0, sizeof *data);
    if (!entry_attributes(h, entry, &data->dwFileAttributes))
        return false;
    // A Linux name has at most 255 bytes: it always fits.
    strncpy(data->cFileName, entry->d_name, sizeof data->cFileName - 1);
    return true;
}

// The next entry, or false with the last error set: ERROR_NO_MORE_FILES at
// the end of the listing.
static bool next_entry(posix_handle *h, LPWIN32_FIND_DATAA data)
{
    errno = 0;
    struct dirent *entry = readdir(h->listing);
    if (entry == nullptr) {
        if (errno != 0)
            fail_with_errno();
        else
            SetLastError(ERROR_NO_MORE_FILES);
        return false;
    }
    return fill_find_data(h, entry, data);
}

// The directory part of "DIRECTORY/*.*", or null with the last error set.
static char *directory_of_pattern(const char *pattern)
{
    const char *slash = strrchr(pattern, '/');
    if (slash == nullptr || strcmp(slash + 1, EVERY_NAME) != 0) {
        fail_with(EINVAL);
        return nullptr;
    }
    size_t length = slash == pattern ? 1 : static_cast<size_t>(slash - pattern);
    char *directory = strndup(pattern, length);
    if (directory == nullptr)
        fail_with(ENOMEM);
    return directory;
}

// The listing leaves the directory's last-access time as it was, which a
// copy of the directory is to carry: it is opened with O_NOATIME, which
// Linux permits only to the owner and to a privileged process; for any
// other, the open is made again without it.  Null with errno set.
static DIR *open_listing(const char *directory)
{
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    int fd = open(directory, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM)
        fd = open(directory, flags);
    if (fd < 0)
        return nullptr;
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        int error = errno;
        close(fd);
        errno = error;
    }
    return listing;
}

HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    char *directory = directory_of_pattern(lpFileName);
    if (directory == nullptr)
        return INVALID_HANDLE_VALUE;
    posix_handle *h = new_handle(FIND_HANDLE);
    if (h == nullptr) {
        free(directory);
        return INVALID_HANDLE_VALUE;
    }
    h->listing = open_listing(directory);
    free(directory);
    if (h->listing == nullptr) {
        fail_with_errno();
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }
    if (!next_entry(h, lpFindFileData)) {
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
    return next_entry(h, lpFindFileData) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE hFindFile)
{
    posix_handle *h = handle_of(hFindFile, FIND_HANDLE);
    if (h == nullptr)
        return FALSE;
    return close_listing(h);
}
