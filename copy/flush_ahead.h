// The flush of a batch made ahead of its settle, while workers copy: a
// thread of its own flushes the run's file systems once the files of the
// batch are written, so that the settle finds its flush done, or under
// way, instead of waiting for all of it.  Engine-private.
#ifndef KESTROW_COPY_FLUSH_AHEAD_H
#define KESTROW_COPY_FLUSH_AHEAD_H

#include <cstdint>

#include "../platform/platform.h"

// Whatever flush ahead a settle can use, of the anchors it knew.
static const int MOST_FLUSHED_AHEAD = 16;

// The flushes made ahead since the last settle took them: for each of the
// first `count` anchors, whether it succeeded, and `covers`, the last mark
// (mark_writes_done) of the files written before they began.
struct flush_ahead_outcome {
    int count;
    bool succeeded[MOST_FLUSHED_AHEAD];
    uint64_t covers;
};

// The file's data and metadata are all written: its mark, which tells the
// flushes made ahead that began after it.  Any thread.
uint64_t mark_writes_done(void);

// Starts the thread that flushes ahead (with the workers), or ends it,
// keeping what it found for the next settle.  The copying thread's.
bool start_flushing_ahead(void);
void stop_flushing_ahead(void);

// Whether the thread runs.
bool flushing_ahead(void);

// Asks the thread to flush the `count` file systems through their handles
// now, unless it has been asked since the last settle; nothing without the
// thread.  The handles stay open until the run's end.
void flush_ahead(const HANDLE *handles, int count);

// Waits for a flush under way and takes what the flushes ahead found since
// the last call; count 0 when none was made.
flush_ahead_outcome take_flush_ahead(void);

// The same without waiting: false while a flush is under way or none was
// made.
bool flush_ahead_found(flush_ahead_outcome *outcome);

#endif
