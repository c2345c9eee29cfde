// Final names on Windows (platform/final_names.h): the source's record
// from its handle, the look at a final name, and the move to it with
// MoveFileEx without MOVEFILE_REPLACE_EXISTING, which every file system
// takes (FAT and exFAT included, which refuse the rename by handle with
// POSIX semantics), written through.
#include "../final_names.h"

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
bool name_is_free(const char *name)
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

publish_step publish_target(const char *temporary, const char *final_name, target_file *target, publish_way, bool)
{
    if (!FlushFileBuffers(target->handle))
        return PUBLISH_FLUSH;
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    if (MoveFileExA(temporary, final_name, MOVEFILE_WRITE_THROUGH))
        return PUBLISHED;
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        SetLastError(ERROR_FILE_EXISTS);
    return PUBLISH_MOVE;
}
