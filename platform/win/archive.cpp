// --archive on Windows (platform/archive.h): an entry looked at through a
// handle that does not follow a reparse point, and further names of a file
// made with CreateHardLink.  Symbolic links and junctions are not made
// again: their copy fails at its creation with ERROR_NOT_SUPPORTED.
#include "../archive.h"

// Opens the entry itself, a reparse point too, for its information only.
static HANDLE open_entry_itself(const char *name)
{
    return CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool look_at_entry_itself(const char *name, entry_look *look)
{
    HANDLE entry = open_entry_itself(name);
    if (entry == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(entry, &info) != 0;
    DWORD error = GetLastError();
    CloseHandle(entry);
    if (!known) {
        SetLastError(error);
        return false;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        look->kind = ENTRY_LINK;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        look->kind = ENTRY_DIRECTORY;
    else
        look->kind = ENTRY_REGULAR;
    look->identity = {info.dwVolumeSerialNumber,
                      (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    look->links = info.nNumberOfLinks;
    // What names a temporary (temporary_name.h); no entry that needs one
    // is made on Windows, so the change time is left out.
    look->record = {look->identity.volume, look->identity.index,
                    (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                    static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                         info.ftLastWriteTime.dwLowDateTime),
                    0};
    return true;
}

remake_step remake_entry(const char *, const entry_look *, const char *, target_file *record)
{
    *record = {};
    record->handle = INVALID_HANDLE_VALUE;
    SetLastError(ERROR_NOT_SUPPORTED);
    return REMAKE_CREATE;
}

remake_step finish_remade_entry(const char *, const entry_look *, const char *, const char *, const target_file *,
                                bool)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return REMAKE_CREATE;
}

bool holds_remade_copy_of(const char *, const char *, const entry_look *)
{
    return false;
}

// No link or node is ever made on Windows, so none is ever left.
bool remove_leftover_entry(const char *, const char *, const entry_look *)
{
    return true;
}

// Windows has no flush of a directory's entries, and CreateHardLink no
// write-through form: the new name is as durable as the volume's own
// journal makes it, and `entry_flushed_later` changes nothing.
//
// What says that the volume has no hard links (FAT, exFAT) or that the
// file has as many as NTFS takes (1,024).
#ifndef ERROR_TOO_MANY_LINKS
#define ERROR_TOO_MANY_LINKS 1142
#endif

static bool no_further_name(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION || error == ERROR_TOO_MANY_LINKS;
}

bool link_to_copy(const char *copy, const char *name, bool)
{
    if (CreateHardLinkA(name, copy, nullptr))
        return true;
    if (no_further_name(GetLastError()))
        SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

static bool identity_of_entry(const char *name, file_identity *identity)
{
    HANDLE entry = open_entry_itself(name);
    if (entry == INVALID_HANDLE_VALUE)
        return false;
    bool known = read_identity(entry, identity);
    CloseHandle(entry);
    return known;
}

bool names_one_file(const char *name, const char *copy)
{
    file_identity a, b;
    return identity_of_entry(name, &a) && identity_of_entry(copy, &b) && same_identity(a, b);
}
