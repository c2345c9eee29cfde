// The Windows bodies of kestrow's own calls (targets.h): the Win32 steps
// that open a source, create, reopen, flush, finish and delete a target,
// and a target directory's final mode, which Windows gives at creation.
// Built into the Windows program and, over the scripted Win32 calls, into
// the engine's unit tests.
#include "../final_names.h"
#include "../targets.h"

bool read_identity(HANDLE file, file_identity *identity)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    *identity = {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    return true;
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

bool source_unchanged(const source_file *)
{
    return true;
}

// FILE_SHARE_DELETE lets an interruption delete the target while the copy
// still has it open; the source as template gives it its attributes.
bool create_target(const char *name, const source_file *source, target_file *target)
{
    *target = {};
    target->handle = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                 FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN |
                                     FILE_ATTRIBUTE_NORMAL,
                                 source->handle);
    return target->handle != INVALID_HANDLE_VALUE;
}

// The target takes the read-only bit from its source, which bars the
// reopen for the remainder and the deletion of a partial copy: both are
// tried again without it.  True when the bit was there and is cleared.
static bool clear_read_only(const char *name)
{
    DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return false;
    return SetFileAttributesA(name, attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// A link put under the target's name is opened itself, never followed.
static HANDLE open_for_remainder(const char *name)
{
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
}

// On failure the last error is the open's own.
static HANDLE open_again(const char *name)
{
    HANDLE target = open_for_remainder(name);
    if (target != INVALID_HANDLE_VALUE)
        return target;
    DWORD error = GetLastError();
    if (!clear_read_only(name)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    return open_for_remainder(name);
}

// Between closing the target and opening it again, another user who may
// write to the destination can put a file of theirs under its name.
bool reopen_target(const char *name, target_file *target)
{
    if (!read_identity(target->handle, &target->identity))
        return false;
    CloseHandle(target->handle);
    target->handle = open_again(name);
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

metadata_step carry_metadata(const char *name, source_file *source, target_file *target)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(source->handle, &info))
        return METADATA_SOURCE_INFO;
    if (!SetFileTime(target->handle, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime))
        return METADATA_TIMES;
    // The content is on disk already; a failing close loses nothing.
    CloseHandle(source->handle);
    source->handle = INVALID_HANDLE_VALUE;
    if (!target->to_be_moved) {
        CloseHandle(target->handle);
        target->handle = INVALID_HANDLE_VALUE;
    }
    if (!SetFileAttributesA(name, info.dwFileAttributes))
        return METADATA_ATTRIBUTES;
    return METADATA_CARRIED;
}

// Windows keeps the name of a file that is open for deletion sharing; a
// target whose name another file took is never deleted (`replaced`).
bool delete_target(const char *name, const target_file *)
{
    if (DeleteFileA(name))
        return true;
    clear_read_only(name);
    return DeleteFileA(name) != 0;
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

static HANDLE open_leftover_for_writing(const char *name)
{
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN |
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool continue_target(const char *name, const source_file *, const leftover *found, target_file *target)
{
    *target = {};
    target->handle = open_leftover_for_writing(name);
    if (target->handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED && clear_read_only(name))
        target->handle = open_leftover_for_writing(name);
    if (target->handle == INVALID_HANDLE_VALUE)
        return false;
    if (read_identity(target->handle, &target->identity) && same_identity(target->identity, found->identity))
        return true;
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    SetLastError(ERROR_FILE_INVALID);
    return false;
}
