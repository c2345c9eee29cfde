// Final names on Windows (platform/final_names.h): the source's record
// from its handle, the look at a final name, and the move to it through
// the target's handle: FileRenameInfo without replacing, the rename that
// MoveFileEx without MOVEFILE_REPLACE_EXISTING makes and every file system
// takes (FAT and exFAT included, which refuse the one with POSIX
// semantics).
#include "../final_names.h"
#include "entry_identity.h"

static int64_t filetime_value(const FILETIME &t)
{
    return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

bool read_source_record(HANDLE source, source_record *record)
{
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandle(source, &info) ||
        !GetFileInformationByHandleEx(source, FileBasicInfo, &basic, sizeof basic))
        return false;
    *record = {info.dwVolumeSerialNumber, (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
               (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
               filetime_value(info.ftLastWriteTime), basic.ChangeTime.QuadPart};
    return true;
}

// GetFileAttributes gives a link's own attributes: a link that leads
// nowhere has the name too.
bool name_is_free(const char *name, bool)
{
    if (GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES) {
        SetLastError(ERROR_FILE_EXISTS);
        return false;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

bool known_publish_way(const char *, publish_way *way)
{
    *way = PUBLISH_BY_RENAME;
    return true;
}

bool publish_way_for(const char *, publish_way *way)
{
    *way = PUBLISH_BY_RENAME;
    return true;
}

void hide_temporary(HANDLE target)
{
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(target, FileBasicInfo, &basic, sizeof basic))
        return;
    basic.FileAttributes |= FILE_ATTRIBUTE_HIDDEN;
    // Zero times are left as they are.
    basic.CreationTime.QuadPart = 0;
    basic.LastAccessTime.QuadPart = 0;
    basic.LastWriteTime.QuadPart = 0;
    basic.ChangeTime.QuadPart = 0;
    SetFileInformationByHandle(target, FileBasicInfo, &basic, sizeof basic);
}

// The move goes through the target's own handle, so that it moves the
// file written and nothing another user put under the temporary's name:
// the rename that MoveFileEx does by name, which every file system takes.
// Wine renames whatever has the name the handle was opened by, so the
// final name is looked at after the move, as on Linux: where it holds
// another file, the move failed.
publish_step publish_target(const char *, const char *final_name, target_file *target, publish_way, bool)
{
    if (!FlushFileBuffers(target->handle))
        return PUBLISH_FLUSH;
    bool moved = wide::rename_by_handle(target->handle, final_name) != 0 &&
                 name_holds_file(final_name, target->identity);
    DWORD error = GetLastError();
    // The data, times and attributes are on disk already; a failing close
    // loses nothing.
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    if (moved)
        return PUBLISHED;
    SetLastError(error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : error);
    return PUBLISH_MOVE;
}
