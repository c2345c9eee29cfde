// The source of one file's copy: the checks that it has stored content
// and its size, and its reads, which tell a source that changed under the
// copy from a failed read.
#include "failure.h"
#include "report.h"
#include "status.h"
#include "transfer.h"

// Only a file or a device with stored content is copied; a pipe, a socket
// or a character device has none, and reading one could wait for ever.
// False once the refusal or the failure is reported.
bool has_stored_content(HANDLE source, const char *name)
{
    SetLastError(ERROR_SUCCESS);
    DWORD type = GetFileType(source);
    if (type == FILE_TYPE_DISK)
        return true;
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != ERROR_SUCCESS) {
        report_failure("GetFileType");
    } else {
        report_passed_over("not a regular file", name, false);
    }
    return false;
}

static bool query_device_length(HANDLE file, uint64_t *size);

// A block device shows a file size of 0 and has a length of its own.
// Inside a tree one is a disk of the system the tree came from (a chroot's
// or a container's /dev, or a link to one): copying it would image that
// disk, so it is passed over like the other special files.  STATUS_OK for
// anything else.
int refuse_device_in_tree(HANDLE source, const char *name)
{
    DWORD high = 0xFFFFFFFF;
    DWORD low = GetFileSize(source, &high);
    if (low == 0xFFFFFFFF && high == 0xFFFFFFFF) {
        report_failure("GetFileSize");
        return STATUS_SOURCE_SIZE;
    }
    uint64_t length = 0;
    if (low != 0 || high != 0 || !query_device_length(source, &length))
        return STATUS_OK;
    report_passed_over("not a regular file", name, false);
    return STATUS_NOT_REGULAR;
}

// A disk or partition has no file size; its length comes from the device.
static bool query_device_length(HANDLE file, uint64_t *size)
{
    GET_LENGTH_INFORMATION length;
    DWORD returned = 0;
    if (!DeviceIoControl(file, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr) ||
        returned < sizeof length || length.Length.QuadPart < 0)
        return false;
    *size = static_cast<uint64_t>(length.Length.QuadPart);
    return true;
}

// Reads the size of an open file, or of a block device, whose file size
// shows as 0 or not at all.  On failure reports "GetFileSize", gives the
// size as all ones and returns false.
bool query_file_size(HANDLE file, uint64_t *size)
{
    DWORD high = 0xFFFFFFFF;
    DWORD low = GetFileSize(file, &high);
    bool failed = low == 0xFFFFFFFF && high == 0xFFFFFFFF;
    if (failed || (low == 0 && high == 0)) {
        DWORD error = GetLastError();
        if (query_device_length(file, size))
            return true;
        SetLastError(error);
    }
    if (failed) {
        report_failure("GetFileSize");
        *size = UINT64_MAX;
        return false;
    }
    *size = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}

// A source that another process changed while it was read is no copy of
// one version of the file (the Linux layer finds that where no share mode
// keeps writers away).
void report_source_changed(const transfer *t)
{
    report_passed_over("source changed during the copy", t->source_name, false);
}

// A read that failed: the source changed under the copy, or the read
// itself failed.
void report_read_failure(const transfer *t)
{
    if (GetLastError() == ERROR_FILE_INVALID)
        report_source_changed(t);
    else
        report_failure("ReadFile");
}

bool read_from_source(source_file *source, char *data, DWORD length, DWORD *count)
{
    *count = 0;
    if (!ReadFile(source->handle, data, length, count, nullptr))
        return false;
    return *count != 0 || length == 0 || source_unchanged(source);
}

// Reads into the buffer from `place` on.
bool read_source(transfer *t, DWORD place, DWORD length, DWORD *count)
{
    if (!read_from_source(&t->source, t->buffer + place, length, count)) {
        report_read_failure(t);
        return false;
    }
    return true;
}
