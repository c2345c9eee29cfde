// The last error, the one table between errno values and error codes, and
// the messages for both.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// Each thread's own, as Win32's last error is; a signal handler that sets
// it sets the interrupted thread's, which the handler ends or leaves as
// the copy reads it next.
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
    {ENOENT, ERROR_FILE_NOT_FOUND},    {EACCES, ERROR_ACCESS_DENIED},   {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EINVAL, ERROR_INVALID_PARAMETER}, {EEXIST, ERROR_ALREADY_EXISTS},   {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_QUOTA_EXCEEDED}, {EOPNOTSUPP, ERROR_NOT_SUPPORTED}, {ENOTTY, ERROR_INVALID_FUNCTION},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},   {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    // Set by the engine for a name that is taken; errno gives the first.
    {EEXIST, ERROR_FILE_EXISTS},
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

void fail_with_errno(void)
{
    SetLastError(code_from_errno(errno));
}

void fail_with(int errno_value)
{
    SetLastError(code_from_errno(errno_value));
}

static const char *text_for_code(DWORD code)
{
    if (code == ERROR_NO_MORE_FILES)
        return "No more files";
    if (code == ERROR_FILE_INVALID)
        return "The file is no longer the one that was opened";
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
