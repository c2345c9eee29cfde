// The dense transfer: the source is read block by block into the buffer,
// and each block is written before the next is read.
#include "transfer.h"

static bool read_block(transfer *t, DWORD *count)
{
    return read_source(t, 0, t->block_size, count);
}

bool transfer_dense_content(transfer *t)
{
    DWORD count = 0;
    if (!read_block(t, &count))
        return false;
    for (;;) {
        show_progress('.');
        if (count == 0)
            return true;
        DWORD aligned_part = count & ALIGNED_PART_MASK;
        filled_block filled = {t->total_written, aligned_part, false, nullptr, 0, aligned_part, count & REMAINDER_MASK};
        if (!write_block(t, &filled))
            return false;
        if (!read_block(t, &count))
            return false;
    }
}
