// The transfer between two disks: the next parts of a block are read on
// the run's reader thread (read_ahead.h) while the current one is written,
// so that both disks work at the same time.
#include "failure.h"
#include "transfer.h"
#include "verification.h"

// The trace, the reports and the statuses are those of the dense
// transfer: a block is READ_AHEAD_PARTS parts, its "." is shown once all
// of them are read, and a write (or read-back) that fails is reported once
// the block's reads are complete, since a read of the block that failed
// would have been reported first.

// With --verify, each part is read back from the target's disk as soon as
// it is written, while the reader reads the next ones from the source's;
// a read-back that fails is reported as a failed write is.

// A block as its parts come in: what was read and written of it, the call
// that failed first of its writes and read-backs (null while none has) with
// its error, and the remainder of a short last part.
struct block_state {
    DWORD read;
    DWORD written;
    const char *failed_call;
    DWORD failed_error;
    const char *remainder;
    DWORD remainder_length;
};

// Writes the aligned part of one part of the block, unless a call of the
// block has failed already; a failure is kept, to be reported later.
// Returns what was written.
static DWORD write_part(transfer *t, block_state *b, const char *data, DWORD length)
{
    if (b->failed_call != nullptr || length == 0)
        return 0;
    DWORD written = 0;
    if (!write_whole(t->target.handle, data, length, &written)) {
        b->failed_call = "WriteFile";
        b->failed_error = GetLastError();
        return 0;
    }
    b->written += written;
    return written;
}

// Reads back what write_part just wrote at `offset` (--verify); a failure
// is kept as a write's is.
static void read_back_written(transfer *t, block_state *b, uint64_t offset, DWORD written)
{
    if (b->failed_call == nullptr && !read_back_part(t, offset, written, &b->failed_error))
        b->failed_call = "ReadFile";
}

// Reads and writes one block's parts.  False when a read failed (reported).
static bool move_block(transfer *t, read_ahead *reader, block_state *b)
{
    *b = block_state{};
    for (DWORD i = 0; i < READ_AHEAD_PARTS; i++) {
        const char *data = nullptr;
        part_read part = read_ahead_next(reader, &data);
        if (!part.ok) {
            SetLastError(part.error);
            report_read_failure(t);
            return false;
        }
        verify_source_bytes(data, part.count);
        DWORD aligned_part = part.count & ALIGNED_PART_MASK;
        uint64_t offset = t->total_written + b->written;
        DWORD written = write_part(t, b, data, aligned_part);
        b->read += part.count;
        bool last = part.count < PART_SIZE;
        if (last) {
            // The end as last seen: this part holds the remainder, and
            // stays out of the turns until the remainder is written.
            b->remainder = data + aligned_part;
            b->remainder_length = part.count & REMAINDER_MASK;
        } else {
            // Written, the part is the reader's again while it is read back.
            read_ahead_again(reader);
        }
        read_back_written(t, b, offset, written);
        if (last)
            return true;
    }
    return true;
}

// The block as the target step takes it: its aligned part is written
// already, part by part; its remainder lies where its part does.
static filled_block block_written(const transfer *t, const block_state *b)
{
    filled_block filled = {t->total_written, b->written, true, nullptr, 0, 0, b->remainder_length};
    if (b->remainder != nullptr)
        filled.tail_place = static_cast<DWORD>(b->remainder - t->buffer);
    return filled;
}

// One pass of the reader, up to a short block.  *more tells whether
// another pass is to look for more.
static bool transfer_pass(transfer *t, read_ahead *reader, bool *more)
{
    *more = false;
    for (;;) {
        block_state b;
        if (!move_block(t, reader, &b))
            return false;
        show_progress('.');
        if (b.failed_call != nullptr) {
            SetLastError(b.failed_error);
            report_failure(b.failed_call);
            return false;
        }
        if (b.read == 0)
            return true;
        filled_block filled = block_written(t, &b);
        if (!write_block(t, &filled))
            return false;
        if (b.remainder != nullptr) {
            *more = true;
            return true;
        }
    }
}

// Every read asked for is waited for before this returns, so that the
// source can be closed.
bool transfer_overlapped_content(transfer *t)
{
    if (!read_back_alongside(t))
        return false;
    read_ahead *reader = run_reader();
    for (;;) {
        bool more = false;
        read_ahead_begin(reader, &t->source);
        bool moved = transfer_pass(t, reader, &more);
        read_ahead_end(reader);
        if (!moved || !more)
            return moved;
    }
}

// A file of one part or less has nothing to overlap: it is read and
// written in turn, wherever it lies, at no cost for finding out.  The
// reader works in the run's one buffer: a worker's copy never uses it.
bool between_two_disks(transfer *t)
{
    return t->block_size == BLOCK_SIZE && t->size > PART_SIZE && !files_share_a_disk(t->source.handle, t->target.handle) && run_reader() != nullptr;
}
