#include <cinttypes>
#include <cstdio>

#include "batch.h"
#include "internal.h"
#include "partial.h"
#include "progress.h"
#include "read_ahead.h"
#include "report.h"
#include "status.h"

static const DWORD REMAINDER_MASK = ALIGN_UNIT - 1;
static const DWORD ALIGNED_PART_MASK = ~REMAINDER_MASK;

// The run's own, like the reader below and the sparse copy's runs: written
// by copy_begin and copy_end, used by one file's transfer at a time on the
// copying thread (and by the reader thread for the parts it is asked for).
void *transfer_buffer = nullptr;
copy_options run_options = {};

int copy_begin(const copy_options *options)
{
    run_options = *options;
    transfer_buffer = VirtualAlloc(nullptr, BLOCK_SIZE, MEM_COMMIT, PAGE_READWRITE);
    if (transfer_buffer == nullptr) {
        report_failure("VirtualAlloc");
        return STATUS_BUFFER;
    }
    if (!watch_interruptions()) {
        report_failure("SetConsoleCtrlHandler");
        return STATUS_BUFFER;
    }
    return STATUS_OK;
}

static void stop_reader(void);

void copy_end(void)
{
    stop_reader();
    unwatch_interruptions();
    VirtualFree(transfer_buffer, BLOCK_SIZE, MEM_DECOMMIT);
    transfer_buffer = nullptr;
}

// Each trace character is shown as soon as its step is done.
static void show_progress(char mark)
{
    progress_before_trace(mark);
    putchar(mark);
    fflush(stdout);
    progress_after_trace(mark);
}

// Only a file or a device with stored content is copied; a pipe, a socket
// or a character device has none, and reading one could wait for ever.
// False once the refusal or the failure is reported.
static bool has_stored_content(HANDLE source, const char *name)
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
static int refuse_device_in_tree(HANDLE source, const char *name)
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

static void close_if_open(HANDLE *handle)
{
    if (*handle != INVALID_HANDLE_VALUE)
        CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

// Removes a partial target, after the failure that brought us here has
// been reported.  A deletion that fails still is reported, so that the user
// knows which file is left; the status stays the first failure's.
void discard_target(transfer *t)
{
    close_if_open(&t->source.handle);
    close_if_open(&t->target.handle);
    // Someone else's file under the target's name is theirs to keep.
    if (!t->target.replaced && !delete_target(t->target_name, &t->target))
        report_failure("DeleteFile");
    partial_cleared(t->partial_slot);
    release_target(&t->target);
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
static bool query_file_size(HANDLE file, uint64_t *size)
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

// A cached handle's data is on disk only once it is flushed.
static bool flush_written(transfer *t)
{
    if (!flush_target(&t->target)) {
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
        if (!write_exactly(t->target.handle, static_cast<const char *>(transfer_buffer), length, &written))
            return false;
        if (t->target_cached && !flush_written(t))
            return false;
    }
    t->total_written += written;
    progress_file_written(t->total_written);
    show_progress('+');
    return true;
}

// The tail of a block, shorter than ALIGN_UNIT, cannot go through the
// unbuffered handle: it goes through an ordinary one, once the target is
// seen to hold exactly what has been written so far.
static bool reopen_for_remainder(transfer *t)
{
    show_progress('%');
    if (!reopen_target(t->target_name, &t->target)) {
        report_failure("CreateFile");
        return false;
    }
    t->target_cached = true;

    LONG high = 0;
    DWORD low = SetFilePointer(t->target.handle, 0, &high, FILE_END);
    uint64_t position = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
    if (position != t->total_written) {
        report_size_change(t->total_written, position);
        return false;
    }
    return true;
}

static bool write_tail(transfer *t, DWORD offset, DWORD length)
{
    DWORD written = 0;
    if (!write_exactly(t->target.handle, static_cast<const char *>(transfer_buffer) + offset, length, &written))
        return false;
    if (flush_may_wait())
        t->flush_due = true;
    else if (!flush_written(t))
        return false;
    t->total_written += written;
    progress_file_written(t->total_written);
    show_progress('+');
    return true;
}

// A source that another process changed while it was read is no copy of
// one version of the file (the Linux layer finds that where no share mode
// keeps writers away).
static void report_source_changed(const transfer *t)
{
    report_passed_over("source changed during the copy", t->source_name, false);
}

// A read that failed: the source changed under the copy, or the read
// itself failed.
static void report_read_failure(const transfer *t)
{
    if (GetLastError() == ERROR_FILE_INVALID)
        report_source_changed(t);
    else
        report_failure("ReadFile");
}

bool read_from_source(const source_file *source, char *data, DWORD length, DWORD *count)
{
    *count = 0;
    if (!ReadFile(source->handle, data, length, count, nullptr))
        return false;
    return *count != 0 || length == 0 || source_unchanged(source);
}

// Reads into the buffer from `place` on.
static bool read_source(transfer *t, DWORD place, DWORD length, DWORD *count)
{
    if (!read_from_source(&t->source, static_cast<char *>(transfer_buffer) + place, length, count)) {
        report_read_failure(t);
        return false;
    }
    return true;
}

static bool read_block(transfer *t, DWORD *count)
{
    return read_source(t, 0, BLOCK_SIZE, count);
}

// Moves the content block by block; false when any step failed.
static bool transfer_dense_content(transfer *t)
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
        if (remainder != 0 && !(reopen_for_remainder(t) && write_tail(t, aligned_part, remainder)))
            return false;
        if (!read_block(t, &count))
            return false;
    }
}

// ---------------------------------------------------------------------
// Between two disks: the next parts are read while the current one is
// written (read_ahead.h).  The trace, the reports and the statuses are
// those of transfer_dense_content: a block is READ_AHEAD_PARTS parts, its
// "." is shown once all of them are read, and a write that fails is
// reported once the block's reads are complete, since a read of the block
// that failed would have been reported first.

// The run's reader: started by the copying thread, which alone asks it for
// parts and stops it (read_ahead.h says what the two threads share).
static read_ahead reader;
static bool reader_running = false;
static bool reader_refused = false;

// The reader starts with the first copy between two disks and lasts for
// the run; where the system refuses it, copies read and write in turn.
static bool reader_ready(void)
{
    if (!reader_running && !reader_refused) {
        reader_running = read_ahead_start(&reader, transfer_buffer);
        reader_refused = !reader_running;
    }
    return reader_running;
}

static void stop_reader(void)
{
    if (reader_running)
        read_ahead_stop(&reader);
    reader_running = false;
    reader_refused = false;
}

// A block as its parts come in: what was read and written of it, the
// first failed write's error, and the remainder of a short last part.
struct block_state {
    DWORD read;
    DWORD written;
    bool write_failed;
    DWORD write_error;
    const char *remainder;
    DWORD remainder_length;
};

// Writes the aligned part of one part of the block, unless a write of the
// block has failed already; a failure is kept, to be reported later.
static void write_part(transfer *t, block_state *b, const char *data, DWORD length)
{
    if (b->write_failed || length == 0)
        return;
    DWORD written = 0;
    if (!WriteFile(t->target.handle, data, length, &written, nullptr) || written != length) {
        b->write_failed = true;
        b->write_error = GetLastError();
        return;
    }
    b->written += written;
}

// Reads and writes one block's parts.  False when a read failed (reported).
static bool move_block(transfer *t, block_state *b)
{
    *b = block_state{};
    for (DWORD i = 0; i < READ_AHEAD_PARTS; i++) {
        const char *data = nullptr;
        part_read part = read_ahead_next(&reader, &data);
        if (!part.ok) {
            SetLastError(part.error);
            report_read_failure(t);
            return false;
        }
        DWORD aligned_part = part.count & ALIGNED_PART_MASK;
        write_part(t, b, data, aligned_part);
        b->read += part.count;
        if (part.count < PART_SIZE) {
            // The end as last seen: this part holds the remainder, and
            // stays out of the turns until the remainder is written.
            b->remainder = data + aligned_part;
            b->remainder_length = part.count & REMAINDER_MASK;
            return true;
        }
        read_ahead_again(&reader);
    }
    return true;
}

// One pass of the reader, up to a short block.  *more tells whether
// another pass is to look for more.
static bool transfer_pass(transfer *t, bool *more)
{
    *more = false;
    for (;;) {
        block_state b;
        if (!move_block(t, &b))
            return false;
        show_progress('.');
        if (b.write_failed) {
            SetLastError(b.write_error);
            report_failure("WriteFile");
            return false;
        }
        if (b.read == 0)
            return true;
        if (b.written != 0 && t->target_cached && !flush_written(t))
            return false;
        t->total_written += b.written;
        progress_file_written(t->total_written);
        show_progress('+');
        DWORD offset = static_cast<DWORD>(b.remainder - static_cast<const char *>(transfer_buffer));
        if (b.remainder_length != 0 && !(reopen_for_remainder(t) && write_tail(t, offset, b.remainder_length)))
            return false;
        if (b.remainder != nullptr) {
            *more = true;
            return true;
        }
    }
}

// Moves the content with the reads running ahead of the writes.  Every
// read asked for is waited for before this returns, so that the source
// can be closed.
static bool transfer_overlapped_content(transfer *t)
{
    for (;;) {
        bool more = false;
        read_ahead_begin(&reader, &t->source);
        bool moved = transfer_pass(t, &more);
        read_ahead_end(&reader);
        if (!moved || !more)
            return moved;
    }
}

// A file of one part or less has nothing to overlap: it is read and
// written in turn, wherever it lies, at no cost for finding out.
static bool between_two_disks(transfer *t)
{
    return t->size > PART_SIZE && !files_share_a_disk(t->source.handle, t->target.handle) && reader_ready();
}

// ---------------------------------------------------------------------
// Sources with holes: only their data runs are read and written, each at
// its own offset in the block and the buffer, so that every unbuffered
// write is still whole units from a unit boundary of the buffer.  The
// trace is that of a dense file of the same size.

// The data runs of the block being copied, the run's own scratch like the
// buffer they describe: one file's sparse transfer at a time, on the
// copying thread.
static data_run block_runs[BLOCK_SIZE / ALIGN_UNIT];

static bool seek_to(HANDLE file, uint64_t offset)
{
    LONG high = static_cast<LONG>(offset >> 32);
    DWORD low = SetFilePointer(file, static_cast<LONG>(static_cast<DWORD>(offset)), &high, FILE_BEGIN);
    uint64_t position = (static_cast<uint64_t>(static_cast<DWORD>(high)) << 32) | low;
    if (position != offset) {
        report_failure("SetFilePointer");
        return false;
    }
    return true;
}

// Reads one run into its place in the buffer.  Past the source's end,
// which it may have reached since the copy began, the run reads as zeros.
static bool read_run(transfer *t, uint64_t block_start, const data_run &run)
{
    char *place = static_cast<char *>(transfer_buffer) + (run.offset - block_start);
    DWORD count = 0;
    if (!seek_to(t->source.handle, run.offset))
        return false;
    if (!read_from_source(&t->source, place, static_cast<DWORD>(run.length), &count)) {
        report_failure("ReadFile");
        return false;
    }
    for (DWORD i = count; i < run.length; ++i)
        place[i] = 0;
    return true;
}

// Finds and reads the data runs of the block; *runs is their number.
static bool read_block_runs(transfer *t, uint64_t block_start, DWORD count, size_t *runs)
{
    uint64_t block_end = block_start + count;
    uint64_t limit = (block_end + ALIGN_UNIT - 1) & ~static_cast<uint64_t>(ALIGN_UNIT - 1);
    uint64_t bytes = 0;
    const size_t capacity = BLOCK_SIZE / ALIGN_UNIT;
    if (!find_data_runs(t->source.handle, block_start, block_end, limit, block_runs, capacity, runs, &bytes)) {
        report_failure("DeviceIoControl");
        return false;
    }
    // Runs in order and apart fill at most every other unit of the block;
    // more means ranges out of order, which cannot be copied as runs.
    if (*runs > capacity) {
        SetLastError(ERROR_INVALID_FUNCTION);
        report_failure("DeviceIoControl");
        return false;
    }
    for (size_t i = 0; i < *runs; ++i)
        if (!read_run(t, block_start, block_runs[i]))
            return false;
    return true;
}

// Writes the runs' whole units below `aligned_end` through the unbuffered
// handle, each at its own offset.
static bool write_block_runs(transfer *t, uint64_t block_start, uint64_t aligned_end, size_t runs)
{
    for (size_t i = 0; i < runs; ++i) {
        const data_run &run = block_runs[i];
        uint64_t end = run.offset + run.length < aligned_end ? run.offset + run.length : aligned_end;
        if (run.offset >= end)
            continue;
        DWORD written = 0;
        const char *place = static_cast<const char *>(transfer_buffer) + (run.offset - block_start);
        if (!seek_to(t->target.handle, run.offset) ||
            !write_exactly(t->target.handle, place, static_cast<DWORD>(end - run.offset), &written))
            return false;
        t->total_written = end;
    }
    if (t->target_cached && !flush_written(t))
        return false;
    // The holes up to here are copied too: they stay holes.
    progress_file_written(aligned_end);
    show_progress('+');
    return true;
}

static bool runs_reach(size_t runs, uint64_t offset)
{
    return runs != 0 && block_runs[runs - 1].offset + block_runs[runs - 1].length > offset;
}

// The remainder goes as in a dense file, at its own offset, when the
// source has data there.
static bool write_sparse_remainder(transfer *t, uint64_t block_start, DWORD aligned_part, DWORD remainder,
                                   size_t runs)
{
    uint64_t offset = block_start + aligned_part;
    if (!reopen_for_remainder(t))
        return false;
    if (!runs_reach(runs, offset)) {
        progress_file_written(offset + remainder);
        show_progress('+');
        return true;
    }
    if (t->total_written != offset && !seek_to(t->target.handle, offset))
        return false;
    t->total_written = offset;
    return write_tail(t, aligned_part, remainder);
}

static bool set_end_of_file(transfer *t, uint64_t size)
{
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<int64_t>(size);
    if (!SetFileInformationByHandle(t->target.handle, FileEndOfFileInfo, &end, sizeof end)) {
        report_failure("SetFileInformationByHandle");
        return false;
    }
    t->total_written = size;
    return flush_written(t);
}

// A hole at the end leaves the target short of the source's size.
static bool set_final_size(transfer *t)
{
    return t->total_written == t->size || set_end_of_file(t, t->size);
}

// A copy planned from the source's size reads no further than that size;
// one more read, from the first unit past it, must find the end there, as
// the dense copy's last read does (and the platform then looks for a
// change).
// change).  The read goes where its offset lies in the buffer, as every
// run's does.
static bool confirm_end_of_source(transfer *t)
{
    uint64_t end = (t->size + ALIGN_UNIT - 1) & ~static_cast<uint64_t>(ALIGN_UNIT - 1);
    DWORD place = static_cast<DWORD>(end % BLOCK_SIZE);
    DWORD count = 0;
    if (!seek_to(t->source.handle, end) || !read_source(t, place, BLOCK_SIZE - place, &count))
        return false;
    if (count == 0)
        return true;
    report_source_changed(t);
    return false;
}

static bool transfer_sparse_content(transfer *t)
{
    for (uint64_t block_start = 0; block_start < t->size; block_start += BLOCK_SIZE) {
        uint64_t left = t->size - block_start;
        DWORD count = left < BLOCK_SIZE ? static_cast<DWORD>(left) : BLOCK_SIZE;
        size_t runs = 0;
        if (!read_block_runs(t, block_start, count, &runs))
            return false;
        show_progress('.');
        DWORD aligned_part = count & ALIGNED_PART_MASK;
        DWORD remainder = count & REMAINDER_MASK;
        if (!write_block_runs(t, block_start, block_start + aligned_part, runs))
            return false;
        if (remainder != 0 && !write_sparse_remainder(t, block_start, aligned_part, remainder, runs))
            return false;
    }
    if (!confirm_end_of_source(t))
        return false;
    show_progress('.');
    return set_final_size(t);
}

// ---------------------------------------------------------------------
// Before the first byte

// A documented Win32 code that not every set of headers names.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295
#endif

static bool is_out_of_space(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_DISK_QUOTA_EXCEEDED;
}

// A source with holes is copied as its data when the target can keep
// holes; one whose data fills it, or that cannot tell, is copied dense.
// *bytes is what will be written.
static void plan_transfer(transfer *t, uint64_t *bytes)
{
    *bytes = t->size;
    size_t runs = 0;
    uint64_t data = 0;
    if (t->size == 0 || !find_data_runs(t->source.handle, 0, t->size, t->size, nullptr, 0, &runs, &data) || data >= t->size)
        return;
    FILE_SET_SPARSE_BUFFER mark;
    mark.SetSparse = TRUE;
    DWORD returned = 0;
    if (!DeviceIoControl(t->target.handle, FSCTL_SET_SPARSE, &mark, sizeof mark, nullptr, 0, &returned, nullptr))
        return;
    t->sparse = true;
    *bytes = data;
}

// Claims the room for what will be written without changing the size, so
// that a copy that cannot fit fails before its first byte.  A file system
// that cannot reserve is copied without.
static bool reserve_space(transfer *t, uint64_t bytes)
{
    if (bytes == 0)
        return true;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<int64_t>(bytes);
    if (SetFileInformationByHandle(t->target.handle, FileAllocationInfo, &allocation, sizeof allocation)) {
        t->reserved = bytes;
        return true;
    }
    if (!is_out_of_space(GetLastError()))
        return true;
    report_failure("SetFileInformationByHandle");
    return false;
}

static bool transfer_content(transfer *t)
{
    uint64_t bytes = 0;
    plan_transfer(t, &bytes);
    if (!reserve_space(t, bytes))
        return false;
    if (t->sparse)
        return transfer_sparse_content(t);
    if (!(between_two_disks(t) ? transfer_overlapped_content(t) : transfer_dense_content(t)))
        return false;
    // A source that shrank under the copy leaves room reserved past the
    // target's end; setting the end where it is gives that back.
    return t->reserved <= t->total_written || set_end_of_file(t, t->total_written);
}

// Gives the complete target its source's times and attributes.
static int copy_metadata(transfer *t)
{
    static const int STATUS_OF_STEP[] = {STATUS_OK, STATUS_SOURCE_INFO, STATUS_TARGET_TIMES,
                                         STATUS_TARGET_ATTRIBUTES};
    metadata_step step = carry_metadata(t->target_name, &t->source, &t->target);
    if (step != METADATA_CARRIED)
        report_failure(nullptr);
    return STATUS_OF_STEP[step];
}

int copy_file(const char *source, const char *target, bool inside_tree)
{
    transfer t = {};
    t.source_name = source;
    t.target_name = target;
    t.partial_slot = -1;
    t.target.handle = INVALID_HANDLE_VALUE;

    if (!open_source(source, &t.source)) {
        report_failure("CreateFile");
        return STATUS_SOURCE_OPEN;
    }
    if (!has_stored_content(t.source.handle, source)) {
        CloseHandle(t.source.handle);
        return STATUS_NOT_REGULAR;
    }
    int refusal = inside_tree ? refuse_device_in_tree(t.source.handle, source) : STATUS_OK;
    if (refusal != STATUS_OK) {
        CloseHandle(t.source.handle);
        return refusal;
    }
    t.partial_slot = partial_begin(target, &t.target);
    if (!create_target(target, &t.source, &t.target)) {
        report_failure("CreateFile");
        partial_cleared(t.partial_slot);
        release_target(&t.target);
        CloseHandle(t.source.handle);
        return STATUS_TARGET_CREATE;
    }
    partial_created(t.partial_slot);

    uint64_t size = 0;
    if (!query_file_size(t.source.handle, &size)) {
        // An empty target would pass for a copy and block the next run.
        discard_target(&t);
        return STATUS_SOURCE_SIZE;
    }
    printf("File size = 0x%" PRIX64 ", block size = 0x%X\n", size, static_cast<unsigned>(BLOCK_SIZE));
    // A log of a run that stops here still names the size.
    fflush(stdout);
    t.size = size;
    progress_file_begins(size);

    bool transferred = transfer_content(&t);
    show_progress('\n');
    if (!transferred) {
        discard_target(&t);
        return STATUS_TRANSFER;
    }

    return finish_file(&t);
}

int complete_file(transfer *t)
{
    if (t->flush_due) {
        t->flush_due = false;
        if (!flush_written(t)) {
            discard_target(t);
            return STATUS_TRANSFER;
        }
    }
    int status = copy_metadata(t);
    close_if_open(&t->source.handle);
    close_if_open(&t->target.handle);
    // Complete, or failing in its times or attributes only: left in place.
    partial_cleared(t->partial_slot);
    return status;
}
