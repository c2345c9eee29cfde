// The target of one file's copy, from its creation to its discard: the
// step that writes each filled block, its aligned part through the
// unbuffered handle and its tail through a reopened ordinary one.
#include "batch.h"
#include "failure.h"
#include "partial.h"
#include "progress.h"
#include "report.h"
#include "transfer.h"
#include "verification.h"

void close_if_open(HANDLE *handle)
{
    if (*handle != INVALID_HANDLE_VALUE)
        CloseHandle(*handle);
    *handle = INVALID_HANDLE_VALUE;
}

// Removes a partial target, after the failure that brought us here has
// been reported.  A deletion that fails still is reported, naming the file
// that is left for the user to remove; the status stays the first
// failure's.
void discard_target(transfer *t)
{
    close_if_open(&t->source.handle);
    close_if_open(&t->read_back);
    close_if_open(&t->target.handle);
    // Someone else's file under the target's name is theirs to keep.
    if (!t->target.replaced && !delete_target(t->target_name, &t->target))
        report_failure_of("DeleteFile", t->target_name);
    partial_cleared(t->partial_slot);
    release_target(&t->target);
}

// A cached handle's data is on disk only once it is flushed.
bool flush_written(transfer *t)
{
    if (!flush_target(&t->target)) {
        report_failure("FlushFileBuffers");
        return false;
    }
    return true;
}

// A write may succeed having moved less than asked (Wine's does when the
// volume fills up): the rest is asked for again, and the system then tells
// why it cannot be written.  Where the rest starts inside a whole unit, an
// unbuffered handle refuses it as an invalid parameter, which tells nothing
// of the first write; that, and a write that moves nothing with no error,
// leave SHORT_WRITE_ERROR.
bool write_whole(HANDLE file, const char *data, DWORD length, DWORD *written)
{
    *written = 0;
    while (*written < length) {
        DWORD moved = 0;
        if (!WriteFile(file, data + *written, length - *written, &moved, nullptr)) {
            if ((*written & REMAINDER_MASK) != 0 && GetLastError() == ERROR_INVALID_PARAMETER)
                SetLastError(SHORT_WRITE_ERROR);
            return false;
        }
        if (moved == 0) {
            SetLastError(SHORT_WRITE_ERROR);
            return false;
        }
        *written += moved;
    }
    return true;
}

static bool write_exactly(HANDLE file, const char *data, DWORD length, DWORD *written)
{
    if (!write_whole(file, data, length, written)) {
        report_failure("WriteFile");
        return false;
    }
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
    if (!write_exactly(t->target.handle, t->buffer + offset, length, &written))
        return false;
    // A file to be published is flushed with its metadata, at the end.
    if (flush_may_wait() || t->target.to_be_moved)
        t->flush_due = true;
    else if (!flush_written(t))
        return false;
    t->total_written += written;
    progress_file_written(t->total_written);
    show_progress('+');
    return true;
}

bool seek_to(HANDLE file, uint64_t offset)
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

// The aligned part of a block with holes: each run's whole units below
// the block's aligned end, each at its own offset.
static bool write_block_runs(transfer *t, const filled_block *b)
{
    uint64_t aligned_end = b->start + b->aligned_length;
    for (size_t i = 0; i < b->run_count; ++i) {
        const data_run &run = b->runs[i];
        uint64_t end = run.offset + run.length < aligned_end ? run.offset + run.length : aligned_end;
        if (run.offset >= end)
            continue;
        DWORD written = 0;
        const char *place = t->buffer + (run.offset - b->start);
        if (!seek_to(t->target.handle, run.offset) ||
            !write_exactly(t->target.handle, place, static_cast<DWORD>(end - run.offset), &written))
            return false;
        t->total_written = end;
    }
    return true;
}

static bool write_aligned_part(transfer *t, const filled_block *b)
{
    if (b->runs != nullptr)
        return write_block_runs(t, b);
    DWORD written = 0;
    if (!b->aligned_part_written && b->aligned_length != 0 &&
        !write_exactly(t->target.handle, t->buffer, b->aligned_length, &written))
        return false;
    t->total_written = b->start + b->aligned_length;
    return true;
}

// Whether the source has data where the tail lies: always, but where holes
// are kept, only when the block's last run reaches it.
static bool tail_holds_data(const filled_block *b, uint64_t offset)
{
    if (b->runs == nullptr)
        return true;
    return b->run_count != 0 && b->runs[b->run_count - 1].offset + b->runs[b->run_count - 1].length > offset;
}

// A tail in a hole is copied as the hole it is: nothing is written.
static bool write_remainder(transfer *t, const filled_block *b)
{
    uint64_t offset = b->start + b->aligned_length;
    if (!reopen_for_remainder(t))
        return false;
    if (!tail_holds_data(b, offset)) {
        progress_file_written(offset + b->tail_length);
        show_progress('+');
        return true;
    }
    if (t->total_written != offset && !seek_to(t->target.handle, offset))
        return false;
    t->total_written = offset;
    return write_tail(t, b->tail_place, b->tail_length);
}

// The proof's hash takes each block as it was read, before it is written.
// A block written part by part as it came in was hashed part by part.
static void hash_block_read(const transfer *t, const filled_block *b)
{
    if (b->aligned_part_written)
        return;
    if (b->runs != nullptr) {
        verify_source_runs(b->start, b->aligned_length + b->tail_length, b->runs, b->run_count);
        return;
    }
    verify_source_bytes(t->buffer, b->aligned_length);
    verify_source_bytes(t->buffer + b->tail_place, b->tail_length);
}

bool write_block(transfer *t, const filled_block *b)
{
    hash_block_read(t, b);
    if (!write_aligned_part(t, b))
        return false;
    if (b->aligned_length != 0 && t->target_cached && !flush_written(t))
        return false;
    // Where holes are kept, the holes up to here are copied too: they stay
    // holes.
    progress_file_written(b->start + b->aligned_length);
    show_progress('+');
    return b->tail_length == 0 || write_remainder(t, b);
}

bool set_end_of_file(transfer *t, uint64_t size)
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
