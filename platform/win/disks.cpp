// Whether two open files lie on one disk (files_share_a_disk), and whether
// a file lies on a device without a seek penalty (without_seek_penalty).
#include "../platform.h"
#include "../targets.h"

#include <winioctl.h>

#include <cwchar>

// The volume that the file's GUID path names, opened for queries only;
// INVALID_HANDLE_VALUE when it cannot be (no access to the volume, a
// network share, ...).
static HANDLE volume_of(HANDLE file)
{
    wchar_t path[MAX_PATH + 64];
    DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH + 64, VOLUME_NAME_GUID);
    if (length == 0 || length >= MAX_PATH + 64)
        return INVALID_HANDLE_VALUE;
    // "\\?\Volume{GUID}\dir\file": the volume is the text up to the "}".
    wchar_t *end = wcschr(path, L'}');
    if (end == nullptr)
        return INVALID_HANDLE_VALUE;
    end[1] = L'\0';
    return CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

// The volume's disk numbers, from IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS.
// False when any step is refused.
static bool disks_of(HANDLE file, DWORD *disks, DWORD capacity, DWORD *count)
{
    HANDLE volume = volume_of(file);
    if (volume == INVALID_HANDLE_VALUE)
        return false;
    union {
        VOLUME_DISK_EXTENTS extents;
        char room[sizeof(VOLUME_DISK_EXTENTS) + 15 * sizeof(DISK_EXTENT)];
    } answer;
    DWORD returned = 0;
    BOOL asked = DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &answer,
                                 sizeof answer, &returned, nullptr);
    CloseHandle(volume);
    if (!asked || answer.extents.NumberOfDiskExtents > capacity)
        return false;
    *count = answer.extents.NumberOfDiskExtents;
    for (DWORD i = 0; i < *count; i++)
        disks[i] = answer.extents.Extents[i].DiskNumber;
    return true;
}

static bool any_shared(const DWORD *a, DWORD count_a, const DWORD *b, DWORD count_b)
{
    for (DWORD i = 0; i < count_a; i++)
        for (DWORD j = 0; j < count_b; j++)
            if (a[i] == b[j])
                return true;
    return false;
}

// One volume is one disk's; two volumes share a disk when their extents
// do.  Where the extents cannot be asked for, different volumes are taken
// for different disks, and a file whose volume is unknown shares the disk:
// the copy then goes as on one disk, which is never wrong, only slower.
bool files_share_a_disk(HANDLE a, HANDLE b)
{
    BY_HANDLE_FILE_INFORMATION info_a, info_b;
    if (!GetFileInformationByHandle(a, &info_a) || !GetFileInformationByHandle(b, &info_b))
        return true;
    if (info_a.dwVolumeSerialNumber == info_b.dwVolumeSerialNumber)
        return true;
    DWORD disks_a[16], disks_b[16], count_a = 0, count_b = 0;
    if (!disks_of(a, disks_a, 16, &count_a) || !disks_of(b, disks_b, 16, &count_b))
        return false;
    return any_shared(disks_a, count_a, disks_b, count_b);
}

// The storage seek-penalty property of the volume's device
// (IOCTL_STORAGE_QUERY_PROPERTY, StorageDeviceSeekPenaltyProperty).  A
// device that does not answer (older drivers, Wine) is taken to have one.
bool without_seek_penalty(const char *path)
{
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    HANDLE volume = volume_of(file);
    CloseHandle(file);
    if (volume == INVALID_HANDLE_VALUE)
        return false;
    STORAGE_PROPERTY_QUERY query = {};
    query.PropertyId = StorageDeviceSeekPenaltyProperty;
    query.QueryType = PropertyStandardQuery;
    DEVICE_SEEK_PENALTY_DESCRIPTOR answer = {};
    DWORD returned = 0;
    BOOL asked = DeviceIoControl(volume, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &answer, sizeof answer,
                                 &returned, nullptr);
    CloseHandle(volume);
    return asked && returned >= sizeof answer && !answer.IncursSeekPenalty;
}
