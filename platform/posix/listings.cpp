// Directory listings: FindFirstFileA, FindNextFileA, FindClose.
#include <dirent.h>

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

static void fill_find_data(const struct dirent *entry, LPWIN32_FIND_DATAA data)
{
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = entry->d_type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // A Linux name has at most 255 bytes: it always fits.
    strncpy(data->cFileName, entry->d_name, sizeof data->cFileName - 1);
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
    fill_find_data(entry, data);
    return true;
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
    h->listing = opendir(directory);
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
