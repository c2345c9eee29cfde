// The transfer of a source with holes: only its data runs are read and
// written, so that the target keeps the holes; the trace is that of a dense
// file of the same size.
#include "failure.h"
#include "transfer.h"

// Each run lies at its own offset in the block and the buffer, so that
// every unbuffered write is still whole units from a unit boundary of the
// buffer.  The data runs of the block being copied are kept in the
// transfer's room for them (t->runs), beside the buffer they describe.

// Reads one run into its place in the buffer.  Past the source's end,
// which it may have reached since the copy began, the run reads as zeros.
static bool read_run(transfer *t, uint64_t block_start, const data_run &run)
{
    char *place = t->buffer + (run.offset - block_start);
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
    const size_t capacity = t->block_size / ALIGN_UNIT;
    if (!find_data_runs(t->source.handle, block_start, block_end, limit, t->runs, capacity, runs, &bytes)) {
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
        if (!read_run(t, block_start, t->runs[i]))
            return false;
    return true;
}

// A hole at the end leaves the target short of the source's size.
static bool set_final_size(transfer *t)
{
    return t->total_written == t->size || set_end_of_file(t, t->size);
}

// A copy planned from the source's size reads no further than that size;
// one more read, from the first unit past it, must find the end there, as
// the dense copy's last read does (and the platform then looks for a
// change).  The read goes where its offset lies in the buffer, as every
// run's does.
static bool confirm_end_of_source(transfer *t)
{
    uint64_t end = (t->size + ALIGN_UNIT - 1) & ~static_cast<uint64_t>(ALIGN_UNIT - 1);
    DWORD place = static_cast<DWORD>(end % t->block_size);
    DWORD count = 0;
    if (!seek_to(t->source.handle, end) || !read_source(t, place, t->block_size - place, &count))
        return false;
    if (count == 0)
        return true;
    report_source_changed(t);
    return false;
}

bool transfer_sparse_content(transfer *t)
{
    // A continued copy begins where the earlier run's last whole unit ends.
    for (uint64_t block_start = t->total_written; block_start < t->size; block_start += t->block_size) {
        uint64_t left = t->size - block_start;
        DWORD count = left < t->block_size ? static_cast<DWORD>(left) : t->block_size;
        size_t runs = 0;
        if (!read_block_runs(t, block_start, count, &runs))
            return false;
        show_progress('.');
        DWORD aligned_part = count & ALIGNED_PART_MASK;
        filled_block filled = {block_start, aligned_part, false, t->runs, runs, aligned_part,
                               count & REMAINDER_MASK};
        if (!write_block(t, &filled))
            return false;
    }
    if (!confirm_end_of_source(t))
        return false;
    show_progress('.');
    return set_final_size(t);
}
