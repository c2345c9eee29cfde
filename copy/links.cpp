// Links met in the walk of a tree: the ones that lead nowhere, and the
// directories that are one of those being copied around them.
#include "failure.h"
#include "internal.h"

// A missing target fails the open as any missing name does; a loop of
// links cannot be resolved.
static bool is_unresolvable(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_CANT_RESOLVE_FILENAME;
}

// Opens the item for its information only (no right to read it is needed,
// and a device or a FIFO is not opened for reading), following links.
static HANDLE open_for_information(const char *name)
{
    return CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool leads_nowhere(const char *link)
{
    HANDLE target = open_for_information(link);
    if (target != INVALID_HANDLE_VALUE) {
        CloseHandle(target);
        return false;
    }
    // Any other failure is the copy's to meet and report with its status.
    return is_unresolvable(GetLastError());
}

const char *identify_directory(const char *directory, file_identity *identity)
{
    HANDLE handle = open_for_information(directory);
    if (handle == INVALID_HANDLE_VALUE)
        return "CreateFile (identity)";
    bool known = read_identity(handle, identity);
    DWORD error = GetLastError();
    CloseHandle(handle);
    if (!known) {
        SetLastError(error);
        return "GetFileInformationByHandle(identity)";
    }
    return nullptr;
}

bool read_directory_identity(const char *directory, file_identity *identity)
{
    const char *failed = identify_directory(directory, identity);
    if (failed != nullptr)
        report_failure(failed);
    return failed == nullptr;
}

// Some network file systems give every file the index 0: such an identity
// tells nothing, and matching it would cut every directory off.
static bool is_known(const file_identity &identity)
{
    return identity.index != 0;
}

bool is_around(const file_identity &identity, const directory_chain *around)
{
    if (!is_known(identity))
        return false;
    for (const directory_chain *level = around; level != nullptr; level = level->outer) {
        if (same_identity(level->identity, identity))
            return true;
    }
    return false;
}
