// What the parts of one file's copy share: the run's reader, the source's
// checks and reads, the target's life and its block step, and the three
// transfers.  Engine-private.
#ifndef KESTROW_COPY_TRANSFER_H
#define KESTROW_COPY_TRANSFER_H

#include <cstdint>

#include "internal.h"
#include "read_ahead.h"

static const DWORD REMAINDER_MASK = ALIGN_UNIT - 1;
static const DWORD ALIGNED_PART_MASK = ~REMAINDER_MASK;

// Shows one trace character as soon as its step is done (file.cpp).
void show_progress(char mark);

// Sets the transfer up in the run's one buffer (run.cpp).
void use_run_buffer(transfer *t);

// The run's reader thread, started by the first call and lasting for the
// run; null where the system refuses it (run.cpp).
read_ahead *run_reader(void);
// The run's buffer of PART_SIZE bytes for the read-back of copies between
// two disks, taken by the first call; null where the system refuses it
// (run.cpp).
char *run_read_back_buffer(void);

// The source (source.cpp).  Whether the source is a file or a device with
// stored content; false once the refusal or the failure is reported.
bool has_stored_content(HANDLE source, const char *name);
// Inside a tree, a block device is passed over (STATUS_NOT_REGULAR, once
// said); STATUS_SOURCE_SIZE once a failure is reported, else STATUS_OK.
int refuse_device_in_tree(HANDLE source, const char *name);
// The size of an open file or block device.  On failure reports
// "GetFileSize", gives the size as all ones and returns false.
bool query_file_size(HANDLE file, uint64_t *size);
// Reads into the buffer from `place` on; false once the failure is
// reported, through report_read_failure.
bool read_source(transfer *t, DWORD place, DWORD length, DWORD *count);
// Reports a failed read: the source changed under the copy, or the read
// itself failed.
void report_read_failure(const transfer *t);
void report_source_changed(const transfer *t);

// The target (target.cpp).
void close_if_open(HANDLE *handle);
// Flushes what was written to the target; false once its failure is
// reported.
bool flush_written(transfer *t);
// Moves either handle's position to `offset`; false once reported.
bool seek_to(HANDLE file, uint64_t offset);
// Sets the target's end, and flushes; false once reported.
bool set_end_of_file(transfer *t, uint64_t size);

// A block read into the transfer buffer, `aligned_length` whole units and
// then `tail_length` bytes from `start` in the file.  The aligned part lies
// at the buffer's start, or, where holes are kept, as the block's `runs`
// at their own offsets; `aligned_part_written` tells that it went to the
// target part by part as it was read.  The tail lies at `tail_place`.
struct filled_block {
    uint64_t start;
    DWORD aligned_length;
    bool aligned_part_written;
    const data_run *runs;
    size_t run_count;
    DWORD tail_place;
    DWORD tail_length;
};

// Writes all `length` bytes, asking again for what a write left; false
// with the last error set, SHORT_WRITE_ERROR where the system gave none.
bool write_whole(HANDLE file, const char *data, DWORD length, DWORD *written);

// Writes the block's aligned part through the unbuffered handle, and its
// tail through the reopened ordinary one, shows "+" for each and counts
// them; false once a failure is reported.
bool write_block(transfer *t, const filled_block *b);

// The transfers, each false once a failure is reported: dense (dense.cpp),
// between two disks (two_disks.cpp), with holes (holes.cpp).
bool transfer_dense_content(transfer *t);
bool between_two_disks(transfer *t);
bool transfer_overlapped_content(transfer *t);
bool transfer_sparse_content(transfer *t);

#endif
