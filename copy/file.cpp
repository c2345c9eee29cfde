#include <cinttypes>
#include <cstdio>

#include "internal.h"
#include "report.h"
#include "status.h"

static const DWORD REMAINDER_MASK = ALIGN_UNIT - 1;
static const DWORD ALIGNED_PART_MASK = ~REMAINDER_MASK;

void *transfer_buffer = nullptr;

int copy_begin(void)
{
    transfer_buffer = VirtualAlloc(nullptr, BLOCK_SIZE, MEM_COMMIT, PAGE_READWRITE);
    if (transfer_buffer == nullptr) {
        report_failure("VirtualAlloc");
        return STATUS_BUFFER;
    }
    return STATUS_OK;
}

void copy_end(void)
{
    VirtualFree(transfer_buffer, BLOCK_SIZE, MEM_DECOMMIT);
    transfer_buffer = nullptr;
}

// The state of one file's transfer.  `target` is the unbuffered,
// write-through handle until a remainder is due, then the reopened
// ordinary handle, and INVALID_HANDLE_VALUE after a failed reopen.
struct transfer {
    const char *target_name;
    HANDLE source;
    HANDLE target;
    bool target_cached;
    uint64_t total_written;
};

// Each trace character is shown as soon as its step is done.
static void show_progress(char mark)
{
    putchar(mark);
    fflush(stdout);
}

static HANDLE open_source(const char *name)
{
    return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

static HANDLE create_target(const char *name, HANDLE template_file)
{
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN |
                           FILE_ATTRIBUTE_NORMAL,
                       template_file);
}

static HANDLE open_for_remainder(const char *name)
{
    return CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

// The target takes the read-only bit from its source, which bars the
// reopen for the remainder and the deletion of a partial copy: both are
// tried again without it.  The final attributes are set once the content
// is complete.  True when the bit was there and is cleared.
static bool clear_read_only(const char *name)
{
    DWORD attributes = GetFileAttributesA(name);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0)
        return false;
    return SetFileAttributesA(name, attributes & ~FILE_ATTRIBUTE_READONLY) != 0;
}

// On failure the last error is the reopen's own.
static HANDLE reopen_target(const char *name)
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

static void close_if_open(HANDLE *handle)
{
    if (*handle != INVALID_HANDLE_VALUE)
        CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

// Removes a partial target.  A deletion that fails is tried once more,
// with the read-only bit cleared where it was set; whether the target goes
// is not checked further: the failure that brought us here has been
// reported already.
static void discard_target(transfer *t)
{
    close_if_open(&t->source);
    close_if_open(&t->target);
    if (!DeleteFileA(t->target_name)) {
        clear_read_only(t->target_name);
        DeleteFileA(t->target_name);
    }
}

// Reads the size of an open file.  On failure reports "GetFileSize",
// gives the size as all ones and returns false.
static bool query_file_size(HANDLE file, uint64_t *size)
{
    DWORD high = 0xFFFFFFFF;
    DWORD low = GetFileSize(file, &high);
    if (low == 0xFFFFFFFF && high == 0xFFFFFFFF) {
        report_failure("GetFileSize");
        *size = UINT64_MAX;
        return false;
    }
    *size = (static_cast<uint64_t>(high) << 32) | low;
    return true;
}

// A cached handle's data is on disk only once it is flushed.
static bool flush_target(transfer *t)
{
    if (!FlushFileBuffers(t->target)) {
        report_failure("FlushFileBuffers");
        return false;
    }
    return true;
}

static bool write_exactly(HANDLE file, const char *data, DWORD length, DWORD *written)
{
    *written = 0;
    if (!WriteFile(file, data, length, written, nullptr) || *written != length) {
        report_failure("WriteFile");
        return false;
    }
    return true;
}

static bool write_aligned_part(transfer *t, DWORD length)
{
    DWORD written = 0;
    if (length != 0) {
        if (!write_exactly(t->target, static_cast<const char *>(transfer_buffer), length, &written))
            return false;
        if (t->target_cached && !flush_target(t))
            return false;
    }
    show_progress('+');
    t->total_written += written;
    return true;
}

// The tail of a block, shorter than ALIGN_UNIT, cannot go through the
// unbuffered handle: it goes through an ordinary one, once the target is
// seen to hold exactly what has been written so far.
static bool write_remainder(transfer *t, DWORD offset, DWORD length)
{
    show_progress('%');
    close_if_open(&t->target);
    t->target = reopen_target(t->target_name);
    if (t->target == INVALID_HANDLE_VALUE) {
        report_failure("CreateFile");
        return false;
    }
    t->target_cached = true;

    LONG high = 0;
    DWORD low = SetFilePointer(t->target, 0, &high, FILE_END);
    uint64_t position = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
    if (position != t->total_written) {
        fprintf(stderr, "While reopening target file, it's size has changed: 0x%" PRIX64 " -> 0x%" PRIX64 "\n",
                t->total_written, position);
        return false;
    }

    DWORD written = 0;
    if (!write_exactly(t->target, static_cast<const char *>(transfer_buffer) + offset, length, &written))
        return false;
    if (!flush_target(t))
        return false;
    show_progress('+');
    t->total_written += written;
    return true;
}

static bool read_block(transfer *t, DWORD *count)
{
    *count = 0;
    if (!ReadFile(t->source, transfer_buffer, BLOCK_SIZE, count, nullptr)) {
        report_failure("ReadFile");
        return false;
    }
    return true;
}

// Moves the content block by block; false when any step failed.
static bool transfer_content(transfer *t)
{
    DWORD count = 0;
    if (!read_block(t, &count))
        return false;
    for (;;) {
        show_progress('.');
        if (count == 0)
            return true;
        DWORD aligned_part = count & ALIGNED_PART_MASK;
        DWORD remainder = count & REMAINDER_MASK;
        if (!write_aligned_part(t, aligned_part))
            return false;
        if (remainder != 0 && !write_remainder(t, aligned_part, remainder))
            return false;
        if (!read_block(t, &count))
            return false;
    }
}

// Gives the complete target its source's times and attributes.
static int copy_metadata(transfer *t)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(t->source, &info)) {
        report_failure(nullptr);
        return STATUS_SOURCE_INFO;
    }
    if (!SetFileTime(t->target, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime)) {
        report_failure(nullptr);
        return STATUS_TARGET_TIMES;
    }
    // The content is on disk already; a failing close loses nothing.
    close_if_open(&t->source);
    close_if_open(&t->target);
    if (!SetFileAttributesA(t->target_name, info.dwFileAttributes)) {
        report_failure(nullptr);
        return STATUS_TARGET_ATTRIBUTES;
    }
    return STATUS_OK;
}

int copy_file(const char *source, const char *target)
{
    transfer t = {target, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, false, 0};

    t.source = open_source(source);
    if (t.source == INVALID_HANDLE_VALUE) {
        report_failure("CreateFile");
        return STATUS_SOURCE_OPEN;
    }
    t.target = create_target(target, t.source);
    if (t.target == INVALID_HANDLE_VALUE) {
        report_failure("CreateFile");
        CloseHandle(t.source);
        return STATUS_TARGET_CREATE;
    }

    uint64_t size = 0;
    if (!query_file_size(t.source, &size)) {
        // An empty target would pass for a copy and block the next run.
        discard_target(&t);
        return STATUS_SOURCE_SIZE;
    }
    printf("File size = 0x%" PRIX64 ", block size = 0x%X\n", size, static_cast<unsigned>(BLOCK_SIZE));

    bool transferred = transfer_content(&t);
    show_progress('\n');
    if (!transferred) {
        discard_target(&t);
        return STATUS_TRANSFER;
    }

    int status = copy_metadata(&t);
    close_if_open(&t.source);
    close_if_open(&t.target);
    return status;
}
