// Whether two open files lie on one disk: files_share_a_disk.
#include "../platform.h"
#include "../targets.h"

#include <winioctl.h>

#include <cwchar>

// The volume's disk numbers, from IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS
// sent to the volume that the file's GUID path names.  False when any step
// is refused (no access to the volume, a network share, ...).
static bool disks_of(HANDLE file, DWORD *disks, DWORD capacity, DWORD *count)
{
    wchar_t path[MAX_PATH + 64];
    DWORD length = GetFinalPathNameByHandleW(file, path, MAX_PATH + 64, VOLUME_NAME_GUID);
    if (length == 0 || length >= MAX_PATH + 64)
        return false;
    // "\\?\Volume{GUID}\dir\file": the volume is the text up to the "}".
    wchar_t *end = wcschr(path, L'}');
    if (end == nullptr)
        return false;
    end[1] = L'\0';
    HANDLE volume =
        CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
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

// Not asked yet: every device is taken to have a seek penalty, and files
// are copied one at a time.
bool without_seek_penalty(const char *path)
{
    (void)path;
    return false;
}
