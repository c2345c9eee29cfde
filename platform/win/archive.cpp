// --archive on Windows (platform/archive.h): an entry looked at through a
// handle that does not follow a reparse point; a symbolic link made again
// with CreateSymbolicLink from its text, a junction as an empty directory
// given the source's reparse record; further names of a file made with
// CreateHardLink.  Other reparse points (a cloud file's, a deduplicated
// file's) are not made again: their copy fails at its creation with
// ERROR_NOT_SUPPORTED.
#include "../archive.h"

#include <cstdlib>

#include "entry_identity.h"
#include "reparse_points.h"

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
    // What names a temporary (temporary_name.h), a link's or a junction's
    // here: its identity, size and last-write time tell it well enough,
    // and the change time would take a further call.
    look->record = {look->identity.volume, look->identity.index,
                    (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
                    static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                         info.ftLastWriteTime.dwLowDateTime),
                    0};
    return true;
}

// Closes a handle, keeping the last error of the step done through it.
// Returns `result`, the outcome of that step.
static bool close_keeping_error(HANDLE entry, bool result)
{
    DWORD error = GetLastError();
    CloseHandle(entry);
    SetLastError(error);
    return result;
}

// A source's reparse point as read: its record and its information.
struct reparse_point {
    unsigned char record[REPARSE_RECORD_LIMIT];
    DWORD size;
    reparse_names names;
    BY_HANDLE_FILE_INFORMATION info;
};

// Room for `count` records, too large for the stack of a thread; null
// with the last error set without the memory.
static reparse_point *new_reparse_points(size_t count)
{
    reparse_point *points = static_cast<reparse_point *>(malloc(count * sizeof *points));
    if (points == nullptr)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return points;
}

static bool read_reparse_point(HANDLE entry, reparse_point *point)
{
    if (!GetFileInformationByHandle(entry, &point->info))
        return false;
    if ((point->info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        SetLastError(ERROR_NOT_A_REPARSE_POINT);
        return false;
    }
    return DeviceIoControl(entry, FSCTL_GET_REPARSE_POINT, nullptr, 0, point->record, sizeof point->record,
                           &point->size, nullptr) != 0;
}

// The reparse point `name` itself, never what it leads to.  False with the
// last error set; ERROR_NOT_SUPPORTED for a reparse point that is neither
// a symbolic link nor a junction.
static bool read_point_of(const char *name, reparse_point *point)
{
    HANDLE entry = open_entry_itself(name);
    if (entry == INVALID_HANDLE_VALUE)
        return false;
    if (!close_keeping_error(entry, read_reparse_point(entry, point)))
        return false;
    if (read_reparse_names(point->record, point->size, &point->names))
        return true;
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
}

static file_identity identity_of(const BY_HANDLE_FILE_INFORMATION &info)
{
    return {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// The source read again, only while it is still the entry that was looked
// at (else ERROR_FILE_INVALID: it changed under the copy).
static bool source_as_looked_at(const char *source, const entry_look *look, reparse_point *point)
{
    if (!read_point_of(source, point))
        return false;
    if (!same_identity(identity_of(point->info), look->identity)) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    return true;
}

// The entry just made, by its name, sharing everything: for its identity,
// its times and its deletion.
static HANDLE open_made_entry(const char *name, DWORD access)
{
    return CreateFileA(name, access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

static bool mark_for_deletion(HANDLE entry)
{
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Closes a handle of the entry just made, keeping the last error; where
// the step done through it failed (`kept` false), the entry goes with it.
static bool close_made_entry(HANDLE made, bool kept)
{
    if (!kept) {
        DWORD error = GetLastError();
        mark_for_deletion(made);
        SetLastError(error);
    }
    return close_keeping_error(made, kept);
}

// Takes its identity from the entry just made; where that cannot be read,
// no later step may touch it, so it goes now, keeping the error.
static bool take_identity(const char *temporary, target_file *record)
{
    HANDLE made = open_made_entry(temporary, DELETE);
    if (made == INVALID_HANDLE_VALUE)
        return false;
    return close_made_entry(made, read_identity(made, &record->identity));
}

// CreateSymbolicLink makes the link from its text, which it stores as the
// print name, and writes the substitute name from it as it did for the
// source.  Without the unprivileged flag where the system does not know it
// (before Windows 10 1703, which says ERROR_INVALID_PARAMETER).
static bool make_symbolic_link(const char *temporary, const reparse_point &point)
{
    char *text = link_text_of(point.names);
    if (text == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    DWORD flags = (point.info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0;
    bool made = CreateSymbolicLinkA(temporary, text, flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
    if (!made && GetLastError() == ERROR_INVALID_PARAMETER)
        made = CreateSymbolicLinkA(temporary, text, flags) != 0;
    free(text);
    return made;
}

// A junction is an empty directory with the mount point's record, set as
// it was read: setting one takes no privilege.  A directory that does not
// take the record goes again.
static bool make_junction(const char *temporary, const reparse_point &point)
{
    if (!CreateDirectoryA(temporary, nullptr))
        return false;
    HANDLE made = open_made_entry(temporary, GENERIC_WRITE | DELETE);
    if (made == INVALID_HANDLE_VALUE)
        return false;
    DWORD returned = 0;
    return close_made_entry(made, DeviceIoControl(made, FSCTL_SET_REPARSE_POINT,
                                                  const_cast<unsigned char *>(point.record), point.size, nullptr, 0,
                                                  &returned, nullptr) != 0);
}

static bool make_entry(const char *temporary, const reparse_point &point)
{
    if (point.names.tag == REPARSE_TAG_SYMBOLIC_LINK)
        return make_symbolic_link(temporary, point);
    return make_junction(temporary, point);
}

// Made directly under the temporary name, never over anything: both
// CreateSymbolicLink and CreateDirectory fail where the name is taken.
remake_step remake_entry(const char *source, const entry_look *look, const char *temporary, target_file *record)
{
    *record = {};
    record->handle = INVALID_HANDLE_VALUE;
    reparse_point *point = new_reparse_points(1);
    if (point == nullptr)
        return REMAKE_SOURCE;
    remake_step step = REMADE;
    if (!source_as_looked_at(source, look, point))
        step = GetLastError() == ERROR_NOT_SUPPORTED ? REMAKE_CREATE : REMAKE_SOURCE;
    else if (!make_entry(temporary, *point))
        step = REMAKE_CREATE;
    free(point);
    return step == REMADE && !take_identity(temporary, record) ? REMAKE_CREATE : step;
}

// The source's times, through a handle of the entry made itself (never
// what it leads to), checked to be that entry.
static bool carry_times(const char *temporary, const target_file *record, const BY_HANDLE_FILE_INFORMATION &info)
{
    HANDLE made = open_made_entry(temporary, FILE_WRITE_ATTRIBUTES);
    if (made == INVALID_HANDLE_VALUE)
        return false;
    file_identity there;
    bool ok = read_identity(made, &there);
    if (ok && !same_identity(there, record->identity)) {
        SetLastError(ERROR_FILE_INVALID);
        ok = false;
    }
    ok = ok && SetFileTime(made, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime) != 0;
    return close_keeping_error(made, ok);
}

// MoveFileEx without MOVEFILE_REPLACE_EXISTING renames the link or the
// junction itself and never replaces; the final name is looked at after
// the move, as a file's is.  Windows has no flush of a directory's
// entries: `entry_flushed_later` changes nothing.
remake_step finish_remade_entry(const char *source, const entry_look *look, const char *temporary,
                                const char *final_name, const target_file *record, bool)
{
    reparse_point *point = new_reparse_points(1);
    if (point == nullptr)
        return REMAKE_SOURCE;
    remake_step step = REMADE;
    if (!source_as_looked_at(source, look, point))
        step = REMAKE_SOURCE;
    else if (!carry_times(temporary, record, point->info))
        step = REMAKE_TIMES;
    else if (!name_holds_file(temporary, record->identity) || !MoveFileExA(temporary, final_name, 0) ||
             !name_holds_file(final_name, record->identity))
        step = REMAKE_MOVE;
    if (step == REMAKE_MOVE && GetLastError() == ERROR_ALREADY_EXISTS)
        SetLastError(ERROR_FILE_EXISTS);
    free(point);
    return step;
}

// The same kind of reparse point with the same text (see
// same_reparse_names), and of the same kind of entry, a directory link or
// a file link.
static bool same_point(const reparse_point &copy, const reparse_point &source)
{
    return same_reparse_names(source.names, copy.names) &&
           (copy.info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ==
               (source.info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool holds_remade_copy_of(const char *name, const char *source, const entry_look *look)
{
    reparse_point *points = new_reparse_points(2);
    if (points == nullptr)
        return false;
    bool same = read_point_of(name, &points[0]) && source_as_looked_at(source, look, &points[1]) &&
                same_point(points[0], points[1]);
    free(points);
    return same;
}

// Windows gives no owner a run could tell its own by: an entry under the
// temporary name, which holds the source's identity, that is a copy of
// the source is taken as an earlier run's.
bool remove_leftover_entry(const char *temporary, const char *source, const entry_look *look)
{
    if (!holds_remade_copy_of(temporary, source, look))
        return true;
    HANDLE left = open_made_entry(temporary, DELETE);
    if (left == INVALID_HANDLE_VALUE)
        return false;
    return close_keeping_error(left, mark_for_deletion(left));
}

// CreateHardLink has no write-through form either: the new name is as
// durable as the volume's own journal makes it.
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
