// Attributes and times: the permission bits carried in the attribute word,
// FILETIME to the nanosecond, the operations that read and set them, and
// the reach of a path descriptor's own file for chmod and setxattr.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal.h"

// Converts Linux file metadata to the Win32 attribute word and FILETIME, and back. The queries
// take a struct stat and pass its mode through attributes_from_mode and its times through
// filetime_from_timespec; the setters run the reverse conversions before they change the file.
// Permission bits and the nanoseconds below one tick travel beside the Win32 values, so a copy can
// carry them over. A path-only descriptor is reached through its name under /proc/self/fd instead.
void descriptor_path(int fd, char *path)
{
    snprintf(path, DESCRIPTOR_PATH_SIZE, "/proc/self/fd/%d", fd);
}

// On false, errno still holds the reason from the failed call, for the caller to report.
bool reach_chmod(file_reach file, mode_t mode)
{
    // fchmod fails with EBADF on an O_PATH descriptor, so that kind takes the route below.
    if (!file.path_only)
        return fchmod(file.fd, mode) == 0;
    char path[DESCRIPTOR_PATH_SIZE];
    descriptor_path(file.fd, path);
    // chmod follows the /proc link to the open file itself, even if its original name now refers
    // to something else.
    return chmod(path, mode) == 0;
}

bool reach_setxattr(file_reach file, const char *name, const void *value, size_t size)
{
    // Flags of 0 create the attribute or replace one that exists.
    if (!file.path_only)
        return fsetxattr(file.fd, name, value, size, 0) == 0;
    char path[DESCRIPTOR_PATH_SIZE];
    descriptor_path(file.fd, path);
    return setxattr(path, name, value, size, 0) == 0;
}

static DWORD attributes_from_mode(mode_t mode)
{
    DWORD attributes = static_cast<DWORD>(mode & PERMISSION_BITS) << POSIX_MODE_ATTRIBUTE_SHIFT;
    if (S_ISDIR(mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // Only the owner's write bit decides: mode 0464 reads as read-only although the group may
    // write.
    if ((mode & S_IWUSR) == 0)
        attributes |= FILE_ATTRIBUTE_READONLY;
    // NORMAL stands for "no other attribute", so the carried mode bits are masked out before the
    // test.
    if ((attributes & ~POSIX_MODE_ATTRIBUTE_MASK) == 0)
        attributes |= FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

// READONLY overrides the carried owner write bit in both directions: 0644 with it gives 0444, and
// 0444 without it gives 0644.
mode_t mode_from_attributes(DWORD attributes)
{
    mode_t mode = static_cast<mode_t>(attributes >> POSIX_MODE_ATTRIBUTE_SHIFT) & PERMISSION_BITS;
    // The group's and others' write bits stay as they are: a file of
    // mode 0464 is read-only to its owner and still writable to its group.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
        mode &= ~static_cast<mode_t>(S_IWUSR);
    else
        mode |= S_IWUSR;
    return mode;
}

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    // stat follows links, so a link reports the attributes of its target.
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        fail_with_errno();
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_from_mode(st.st_mode);
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
    return set_own_mode(lpFileName, mode_from_attributes(dwFileAttributes), nullptr, false) ? TRUE : FALSE;
}

// Seconds from 1601-01-01 to 1970-01-01.
static const int64_t EPOCH_DIFFERENCE = 11644473600LL;
static const int64_t TICKS_PER_SECOND = 10000000;
static const int64_t NANOSECONDS_PER_TICK = 100;

static FILETIME filetime_from_timespec(const struct timespec &t)
{
    // A tick is 100 ns. For 250 ns after the 1970 epoch this gives 116444736000000002 ticks, and
    // the 50 ns left over go to dwNanoRemainder.
    int64_t ticks = (static_cast<int64_t>(t.tv_sec) + EPOCH_DIFFERENCE) * TICKS_PER_SECOND +
                    t.tv_nsec / NANOSECONDS_PER_TICK;
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks));
    ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
    ft.dwNanoRemainder = static_cast<DWORD>(t.tv_nsec % NANOSECONDS_PER_TICK);
    return ft;
}

static bool is_all_ones(const FILETIME *ft)
{
    return ft->dwLowDateTime == 0xFFFFFFFF && ft->dwHighDateTime == 0xFFFFFFFF;
}

// A missing or zero time leaves the file's time as it is, as on Windows.
// So does all ones, which on Windows suspends the updates by the handle's
// own use: the Linux layer opens readers with O_NOATIME for that.
static struct timespec timespec_from_filetime(const FILETIME *ft)
{
    struct timespec t;
    // dwNanoRemainder plays no part in this test: zero ticks mean "leave as is" whatever it holds.
    if (ft == nullptr || (ft->dwLowDateTime == 0 && ft->dwHighDateTime == 0) || is_all_ones(ft)) {
        t.tv_sec = 0;
        // With UTIME_OMIT the kernel ignores tv_sec and keeps that timestamp.
        t.tv_nsec = UTIME_OMIT;
        return t;
    }
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime);
    int64_t seconds = ticks / TICKS_PER_SECOND;
    int64_t rest = ticks % TICKS_PER_SECOND;
    t.tv_sec = static_cast<time_t>(seconds - EPOCH_DIFFERENCE);
    // For non-negative ticks the sum stays below one second: at most 9999999 * 100 + 99 =
    // 999999999. The modulo keeps an oversized remainder from breaking that.
    t.tv_nsec = static_cast<long>(rest * NANOSECONDS_PER_TICK + ft->dwNanoRemainder % NANOSECONDS_PER_TICK);
    return t;
}

void describe_file(const struct stat &st, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    uint64_t size = static_cast<uint64_t>(st.st_size);
    uint64_t index = static_cast<uint64_t>(st.st_ino);
    lpFileInformation->dwFileAttributes = attributes_from_mode(st.st_mode);
    // Linux keeps no creation time that can be set; the last-write time
    // stands in for it.
    lpFileInformation->ftCreationTime = filetime_from_timespec(st.st_mtim);
    lpFileInformation->ftLastAccessTime = filetime_from_timespec(st.st_atim);
    lpFileInformation->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    lpFileInformation->dwVolumeSerialNumber = static_cast<DWORD>(st.st_dev);
    // A size of 5 GiB, 0x140000000, splits into high 1 and low 0x40000000.
    lpFileInformation->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    lpFileInformation->nFileSizeLow = static_cast<DWORD>(size);
    lpFileInformation->nNumberOfLinks = static_cast<DWORD>(st.st_nlink);
    lpFileInformation->nFileIndexHigh = static_cast<DWORD>(index >> 32);
    lpFileInformation->nFileIndexLow = static_cast<DWORD>(index);
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    posix_handle *h = descriptor_handle_of(hFile);
    struct stat st;
    if (h == nullptr || !stat_handle(h, &st))
        return FALSE;
    describe_file(st, lpFileInformation);
    return TRUE;
}

// The creation time is accepted but not used.
BOOL SetFileTime(HANDLE hFile, const FILETIME *, const FILETIME *lpLastAccessTime, const FILETIME *lpLastWriteTime)
{
    posix_handle *h = descriptor_handle_of(hFile);
    if (h == nullptr)
        return FALSE;
    // The order is fixed by utimensat and futimens: access time first, then modification time.
    struct timespec times[2] = {timespec_from_filetime(lpLastAccessTime), timespec_from_filetime(lpLastWriteTime)};
    // With nothing to change, the call succeeds without touching the file, but only after the
    // handle has been checked.
    if (times[0].tv_nsec == UTIME_OMIT && times[1].tv_nsec == UTIME_OMIT)
        return TRUE;
    char path[DESCRIPTOR_PATH_SIZE];
    descriptor_path(h->fd, path);
    // futimens refuses an O_PATH descriptor; flags of 0 let utimensat follow the /proc link to the
    // open file.
    int result = h->path_only ? utimensat(AT_FDCWD, path, times, 0) : futimens(h->fd, times);
    if (result != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

// The level is not consulted: the buffer must have room for a WIN32_FILE_ATTRIBUTE_DATA, and it is
// left unwritten on failure.
BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    (void)fInfoLevelId;
    struct stat st;
    if (stat(lpFileName, &st) != 0) {
        fail_with_errno();
        return FALSE;
    }
    WIN32_FILE_ATTRIBUTE_DATA *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(lpFileInformation);
    data->dwFileAttributes = attributes_from_mode(st.st_mode);
    data->ftCreationTime = filetime_from_timespec(st.st_mtim);
    data->ftLastAccessTime = filetime_from_timespec(st.st_atim);
    data->ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(st.st_size) >> 32);
    data->nFileSizeLow = static_cast<DWORD>(st.st_size);
    return TRUE;
}
