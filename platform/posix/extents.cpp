// Where a file's data lies and how much room it holds: DeviceIoControl's
// allocated ranges, sparse mark and device length, and
// SetFileInformationByHandle's reservation and end of file.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

// SEEK_DATA and SEEK_HOLE move the descriptor's offset, which the layer's
// transfers rely on: it is put back wherever the search ends, or else by
// the next read.
static bool restore_offset(posix_handle *h)
{
    h->offset_lost = lseek(h->fd, static_cast<off_t>(h->position), SEEK_SET) < 0;
    return !h->offset_lost;
}

// The data of [offset, end) into `ranges`, at most `capacity` records.
// ENXIO from SEEK_DATA means no data after the offset.
static BOOL list_data_ranges(posix_handle *h, uint64_t offset, uint64_t end, FILE_ALLOCATED_RANGE_BUFFER *ranges,
                             DWORD capacity, DWORD *count)
{
    *count = 0;
    uint64_t position = offset;
    while (position < end) {
        off_t data = lseek(h->fd, static_cast<off_t>(position), SEEK_DATA);
        if (data < 0 && errno == ENXIO)
            break;
        if (data < 0)
            return FALSE;
        if (static_cast<uint64_t>(data) >= end)
            break;
        off_t hole = lseek(h->fd, data, SEEK_HOLE);
        if (hole < 0)
            return FALSE;
        uint64_t stop = static_cast<uint64_t>(hole) < end ? static_cast<uint64_t>(hole) : end;
        if (*count == capacity) {
            errno = 0;
            return FALSE;
        }
        ranges[*count].FileOffset.QuadPart = data;
        ranges[*count].Length.QuadPart = static_cast<int64_t>(stop - static_cast<uint64_t>(data));
        ++*count;
        position = stop;
    }
    return TRUE;
}

static BOOL query_allocated_ranges(posix_handle *h, const void *in, DWORD in_size, void *out, DWORD out_size,
                                   DWORD *returned)
{
    if (in == nullptr || in_size < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) {
        fail_with(EINVAL);
        return FALSE;
    }
    const FILE_ALLOCATED_RANGE_BUFFER *asked = static_cast<const FILE_ALLOCATED_RANGE_BUFFER *>(in);
    if (asked->FileOffset.QuadPart < 0 || asked->Length.QuadPart < 0) {
        fail_with(EINVAL);
        return FALSE;
    }
    uint64_t offset = static_cast<uint64_t>(asked->FileOffset.QuadPart);
    uint64_t end = offset + static_cast<uint64_t>(asked->Length.QuadPart);
    DWORD capacity = out_size / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    DWORD count = 0;
    BOOL listed = list_data_ranges(h, offset, end, static_cast<FILE_ALLOCATED_RANGE_BUFFER *>(out), capacity, &count);
    int error = errno;
    *returned = count * sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    if (!restore_offset(h)) {
        fail_with_errno();
        return FALSE;
    }
    if (!listed) {
        if (error == 0)
            SetLastError(ERROR_MORE_DATA);
        else
            fail_with(error);
        return FALSE;
    }
    return TRUE;
}

static BOOL get_length_info(posix_handle *h, void *out, DWORD out_size, DWORD *returned)
{
    if (out == nullptr || out_size < sizeof(GET_LENGTH_INFORMATION)) {
        fail_with(EINVAL);
        return FALSE;
    }
    // Anything but a block device refuses the request (ENOTTY), which
    // gives ERROR_INVALID_FUNCTION.
    uint64_t length = 0;
    if (ioctl(h->fd, BLKGETSIZE64, &length) != 0) {
        fail_with_errno();
        return FALSE;
    }
    static_cast<GET_LENGTH_INFORMATION *>(out)->Length.QuadPart = static_cast<int64_t>(length);
    *returned = sizeof(GET_LENGTH_INFORMATION);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, void *)
{
    posix_handle *h = handle_of(hDevice, FILE_HANDLE);
    DWORD ignored = 0;
    DWORD *returned = lpBytesReturned != nullptr ? lpBytesReturned : &ignored;
    *returned = 0;
    if (h == nullptr)
        return FALSE;
    switch (dwIoControlCode) {
    case FSCTL_QUERY_ALLOCATED_RANGES:
        return query_allocated_ranges(h, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, returned);
    case FSCTL_SET_SPARSE: {
        const FILE_SET_SPARSE_BUFFER *mark = static_cast<const FILE_SET_SPARSE_BUFFER *>(lpInBuffer);
        h->sparse = mark == nullptr || nInBufferSize == 0 || mark->SetSparse != 0;
        return TRUE;
    }
    case IOCTL_DISK_GET_LENGTH_INFO:
        return get_length_info(h, lpOutBuffer, nOutBufferSize, returned);
    default:
        SetLastError(ERROR_INVALID_FUNCTION);
        return FALSE;
    }
}

// The data of a sparse target will lie where the source's lies, which this
// call is not told: the free space is checked, not held.  A file system
// that reports no size at all (ramfs: 0 blocks in all) cannot tell its free
// space either, and is not checked.
static BOOL check_free_space(posix_handle *h, uint64_t wanted)
{
    struct statvfs vfs;
    if (fstatvfs(h->fd, &vfs) != 0) {
        fail_with_errno();
        return FALSE;
    }
    if (vfs.f_blocks == 0)
        return TRUE;
    uint64_t available = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
    if (wanted > available) {
        fail_with(ENOSPC);
        return FALSE;
    }
    return TRUE;
}

static BOOL reserve_space(posix_handle *h, int64_t size)
{
    if (size <= 0)
        return TRUE;
    if (h->sparse)
        return check_free_space(h, static_cast<uint64_t>(size));
    int result;
    do
        result = fallocate(h->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

static BOOL set_end_of_file(posix_handle *h, int64_t size)
{
    if (size < 0) {
        fail_with(EINVAL);
        return FALSE;
    }
    int result;
    do
        result = ftruncate(h->fd, static_cast<off_t>(size));
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                LPVOID lpFileInformation, DWORD dwBufferSize)
{
    posix_handle *h = handle_of(hFile, FILE_HANDLE);
    if (h == nullptr)
        return FALSE;
    BOOL done;
    if (FileInformationClass == FileAllocationInfo && dwBufferSize >= sizeof(FILE_ALLOCATION_INFO))
        done = reserve_space(h, static_cast<FILE_ALLOCATION_INFO *>(lpFileInformation)->AllocationSize.QuadPart);
    else if (FileInformationClass == FileEndOfFileInfo && dwBufferSize >= sizeof(FILE_END_OF_FILE_INFO))
        done = set_end_of_file(h, static_cast<FILE_END_OF_FILE_INFO *>(lpFileInformation)->EndOfFile.QuadPart);
    else {
        fail_with(EINVAL);
        return FALSE;
    }
    return done;
}
