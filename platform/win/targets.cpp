// The Windows bodies of kestrow's own calls (targets.h): the Win32 steps
// that open a source, create, reopen, flush, finish and delete a target,
// and a target directory's final mode, which Windows gives at creation.
// Every step after the creation acts through a handle of the file created,
// never by its name alone, since another user who may write to the
// destination can put a file of their own under that name.  Built into the
// Windows program and, over the scripted Win32 calls, into the engine's
// unit tests.
#include "../final_names.h"
#include "../targets.h"
#include "entry_identity.h"

static file_identity identity_of(const BY_HANDLE_FILE_INFORMATION &info)
{
    return {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool read_identity(HANDLE file, file_identity *identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    *identity = identity_of(info);
    return true;
}

// The attributes a file's basic information sets; the others (sparse,
// compressed, encrypted, ...) are the file system's to give.
static const DWORD SETTABLE_ATTRIBUTES = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                         FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                         FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// Through the handle, which needs the right to write attributes: times of
// zero leave the file's as they are, and so would attributes of zero,
// which FILE_ATTRIBUTE_NORMAL stands for.
static bool set_attributes(HANDLE file, DWORD attributes)
{
    FILE_BASIC_INFO basic = {};
    basic.FileAttributes = attributes & SETTABLE_ATTRIBUTES;
    if (basic.FileAttributes == 0)
        basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof basic) != 0;
}

// The file goes when its last handle is closed; the handle needs the right
// to delete.  A read-only file cannot be marked so: its bit is cleared
// first, through the same handle.
static bool mark_for_deletion(HANDLE file, DWORD attributes)
{
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && !set_attributes(file, attributes & ~FILE_ATTRIBUTE_READONLY))
        return false;
    FILE_DISPOSITION_INFO disposition = {TRUE};
    return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

static HANDLE open_source_for(const char *name, DWORD access)
{
    return CreateFileA(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A FILETIME of all ones suspends the updates of the last-access time by
// this handle's own reads.  Where that cannot be done, the copy goes on
// and the time is the one the reads leave.
static void keep_last_access_time(HANDLE source)
{
    FILETIME unchanged = {};
    unchanged.dwLowDateTime = 0xFFFFFFFF;
    unchanged.dwHighDateTime = 0xFFFFFFFF;
    SetFileTime(source, nullptr, &unchanged, nullptr);
}

// Reading the source must not change its last-access time, which the
// target is to carry: the handle needs the right to write attributes for
// that.  Whoever may only read the file, reads it from write-protected
// media, or meets another open of it that does not share that right, gets
// it without the right, and then the time changes.  A writer is still
// refused by the open without the right, as sharing only with readers
// requires: so the source cannot change while it is read.
bool open_source(const char *name, source_file *source)
{
    *source = {};
    source->handle = open_source_for(name, GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    DWORD error = GetLastError();
    if (source->handle == INVALID_HANDLE_VALUE &&
        (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT || error == ERROR_SHARING_VIOLATION))
        source->handle = open_source_for(name, GENERIC_READ);
    if (source->handle == INVALID_HANDLE_VALUE)
        return false;
    keep_last_access_time(source->handle);
    return true;
}

// The share mode keeps writers away: nothing is to be compared, and the
// look at this moment is the one the copy's times come from.
bool source_unchanged(source_file *source)
{
    source->end_seen = GetFileInformationByHandle(source->handle, &source->at_end) != 0;
    source->end_error = source->end_seen ? ERROR_SUCCESS : GetLastError();
    return true;
}

// FILE_SHARE_DELETE lets an interruption delete the target while the copy
// still has it open; the source as template gives it its attributes.  Its
// identity is taken at once, for every later step that reaches it by its
// name; a target whose identity cannot be read goes again, through the
// handle that made it (whatever its template made it, read-only included).
bool create_target(const char *name, const source_file *source, target_file *target)
{
    *target = {};
    target->handle = CreateFileA(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 CREATE_NEW,
                                 FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN |
                                     FILE_ATTRIBUTE_NORMAL,
                                 source->handle);
    if (target->handle == INVALID_HANDLE_VALUE)
        return false;
    if (read_identity(target->handle, &target->identity))
        return true;
    DWORD error = GetLastError();
    mark_for_deletion(target->handle, FILE_ATTRIBUTE_READONLY);
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    SetLastError(error);
    return false;
}

// The target takes the read-only bit from its source, which bars the
// reopen for the remainder: it is cleared through the unbuffered handle
// before that is closed, so that it is never cleared on a file that took
// the name meanwhile.  carry_metadata sets it again at the end.
static bool let_reopen(HANDLE target)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(target, &info))
        return false;
    return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0 ||
           set_attributes(target, info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
}

// A link put under the target's name is opened itself, never followed.
// The right to delete is for the move to the final name, which goes
// through this handle (publish_target).
static HANDLE open_for_remainder(const char *name)
{
    return CreateFileA(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Between closing the target and opening it again, another user who may
// write to the destination can put a file of theirs under its name.
bool reopen_target(const char *name, target_file *target)
{
    if (!let_reopen(target->handle))
        return false;
    CloseHandle(target->handle);
    target->handle = open_for_remainder(name);
    if (target->handle == INVALID_HANDLE_VALUE)
        return false;
    file_identity reopened;
    if (!read_identity(target->handle, &reopened))
        return false;
    if (same_identity(target->identity, reopened))
        return true;
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    target->replaced = true;
    SetLastError(ERROR_FILE_INVALID);
    return false;
}

bool open_for_read_back(const char *name, target_file *target, HANDLE *file)
{
    *file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING,
                        FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT |
                            FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    file_identity created;
    file_identity found;
    if (*file == INVALID_HANDLE_VALUE)
        return false;
    if (read_identity(target->handle, &created) && read_identity(*file, &found)) {
        target->replaced = !same_identity(created, found);
        if (!target->replaced)
            return true;
        SetLastError(ERROR_FILE_INVALID);
    }
    return give_up_read_back(file);
}

bool flush_target(target_file *target)
{
    return FlushFileBuffers(target->handle) != 0;
}

// The times, then the attributes, read-only bit included, through the
// target's own handle, whatever its name refers to by now; then both
// handles are closed, the target's only where it is not to be moved
// (publish_target flushes and moves it through that handle).
metadata_step carry_metadata(const char *, source_file *source, target_file *target)
{
    BY_HANDLE_FILE_INFORMATION info = source->at_end;
    if (!source->end_seen && source->end_error != ERROR_SUCCESS) {
        SetLastError(source->end_error);
        return METADATA_SOURCE_INFO;
    }
    if (!source->end_seen && !GetFileInformationByHandle(source->handle, &info))
        return METADATA_SOURCE_INFO;
    if (!SetFileTime(target->handle, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime))
        return METADATA_TIMES;
    bool attributed = set_attributes(target->handle, info.dwFileAttributes);
    DWORD error = GetLastError();
    // The content is on disk already; a failing close loses nothing.
    CloseHandle(source->handle);
    source->handle = INVALID_HANDLE_VALUE;
    if (!target->to_be_moved) {
        CloseHandle(target->handle);
        target->handle = INVALID_HANDLE_VALUE;
    }
    if (attributed)
        return METADATA_CARRIED;
    SetLastError(error);
    return METADATA_ATTRIBUTES;
}

// The name itself, a link's included (never what it leads to), for the
// attributes that may bar a step (and for `access` besides), sharing
// everything: the copy may still hold the file open for writing.  A
// directory link or a junction that --archive made opens only with backup
// semantics.
static HANDLE open_name_itself(const char *name, DWORD access)
{
    return CreateFileA(name, access | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Through a handle of its own, opened by the name and checked to be the
// file created, never through the record's: an interruption calls this
// from the console-control thread while the copy goes on, and a handle
// that the copy closes meanwhile may by then stand for another file.  The
// check and the deletion reach one file, whatever the name refers to in
// between; Windows keeps the name until the copy's own handle, if still
// open, is closed too (at the latest as the process ends).
bool delete_target(const char *name, const target_file *target)
{
    HANDLE file = open_name_itself(name, DELETE);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool deleted = false;
    if (GetFileInformationByHandle(file, &info)) {
        if (same_identity(identity_of(info), target->identity))
            deleted = mark_for_deletion(file, info.dwFileAttributes);
        else
            SetLastError(ERROR_FILE_INVALID);
    }
    DWORD error = GetLastError();
    CloseHandle(file);
    SetLastError(error);
    return deleted;
}

void release_target(target_file *)
{
}

// A directory takes its template's attributes as it is created, and a
// read-only one still takes new entries.
// A directory's own attributes, a junction's or a directory link's too:
// the Windows program reuses what its name shows as a directory.
bool reuse_target_directory(const char *name)
{
    DWORD attributes = GetFileAttributesA(name);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return true;
    SetLastError(ERROR_ALREADY_EXISTS);
    return false;
}

bool finish_target_directory(HANDLE)
{
    return true;
}

void finish_target_directories_now(void)
{
}

void continue_in_existing_directories(bool)
{
}

// ---------------------------------------------------------------------
// What an earlier run left (final_names.h)

static uint64_t size_of(DWORD high, DWORD low)
{
    return (static_cast<uint64_t>(high) << 32) | low;
}

static bool same_time(const FILETIME &a, const FILETIME &b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// GetFileAttributesEx gives a link's own attributes, never its target's.
bool holds_copy_of(const char *name, HANDLE source)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileAttributesExA(name, GetFileExInfoStandard, &data) || !GetFileInformationByHandle(source, &info))
        return false;
    const DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return (data.dwFileAttributes & NOT_A_FILE) == 0 &&
           size_of(data.nFileSizeHigh, data.nFileSizeLow) == size_of(info.nFileSizeHigh, info.nFileSizeLow) &&
           same_time(data.ftLastWriteTime, info.ftLastWriteTime);
}

// Opened for its information only, the name's own file, a link itself
// where it is one.
leftover_kind look_at_leftover(const char *name, const source_file *, leftover *found)
{
    HANDLE file = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? LEFTOVER_NONE : LEFTOVER_FAILED;
    }
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(file, &info) != 0;
    DWORD error = GetLastError();
    CloseHandle(file);
    if (!known) {
        SetLastError(error);
        return LEFTOVER_FAILED;
    }
    *found = {{info.dwVolumeSerialNumber, size_of(info.nFileIndexHigh, info.nFileIndexLow)},
              size_of(info.nFileSizeHigh, info.nFileSizeLow)};
    const DWORD NOT_A_FILE = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    bool ours = (info.dwFileAttributes & NOT_A_FILE) == 0 && info.nNumberOfLinks == 1;
    return ours ? LEFTOVER_OURS : LEFTOVER_FOREIGN;
}

// With the right to delete, as open_for_remainder.
static HANDLE open_leftover_for_writing(const char *name)
{
    return CreateFileA(name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN |
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// A leftover cut short before the reopen for its tail still has the
// read-only bit its template gave it, which bars the open for writing: it
// is cleared through a handle of its own, checked to be the leftover
// found, never on a file that took the name meanwhile.  True when the bit
// was there and is cleared.
static bool clear_leftover_read_only(const char *name, const leftover *found)
{
    HANDLE file = open_name_itself(name, 0);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool cleared = GetFileInformationByHandle(file, &info) && same_identity(identity_of(info), found->identity) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 &&
                   set_attributes(file, info.dwFileAttributes & ~FILE_ATTRIBUTE_READONLY);
    CloseHandle(file);
    return cleared;
}

bool continue_target(const char *name, const source_file *, const leftover *found, target_file *target)
{
    *target = {};
    target->handle = open_leftover_for_writing(name);
    if (target->handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        if (clear_leftover_read_only(name, found))
            target->handle = open_leftover_for_writing(name);
        else
            SetLastError(ERROR_ACCESS_DENIED);
    }
    if (target->handle == INVALID_HANDLE_VALUE)
        return false;
    if (read_identity(target->handle, &target->identity) && same_identity(target->identity, found->identity))
        return true;
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    SetLastError(ERROR_FILE_INVALID);
    return false;
}

bool name_holds_file(const char *name, const file_identity &made)
{
    HANDLE file =
        CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    file_identity there;
    bool read = read_identity(file, &there);
    DWORD error = read ? ERROR_FILE_INVALID : GetLastError();
    CloseHandle(file);
    if (read && there.index == made.index)
        return true;
    SetLastError(error);
    return false;
}
