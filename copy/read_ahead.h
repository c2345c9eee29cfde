// Reading ahead: a second thread reads the source into the parts of the
// transfer buffer while the copy writes the parts already read, for
// copies between two disks, which can then work at the same time.
#ifndef KESTROW_COPY_READ_AHEAD_H
#define KESTROW_COPY_READ_AHEAD_H

#include "../platform/targets.h"
#include "copy.h"

// The transfer buffer is cut into this many parts, which take turns: while
// one is written, the next ones are read.  A read asks for one part, and a
// block is READ_AHEAD_PARTS parts.
static const DWORD READ_AHEAD_PARTS = 4;
static const DWORD PART_SIZE = BLOCK_SIZE / READ_AHEAD_PARTS;

// What one read of a part came back with.
struct part_read {
    BOOL ok;
    DWORD count;
    DWORD error;
};

// The reading thread and what it shares with the copying one.  A read is
// asked for by setting `asked[part]` and is complete once `done[part]` is
// set; the reader takes the parts in turn, 0, 1, ... and around again.
struct read_ahead {
    HANDLE thread;
    HANDLE asked[READ_AHEAD_PARTS];
    HANDLE done[READ_AHEAD_PARTS];
    char *parts[READ_AHEAD_PARTS];
    part_read result[READ_AHEAD_PARTS];
    source_file *source;
    // Set by the reader after a short or failed read: the reads asked for
    // after it are not made (they come back empty), so that the position
    // stays where that read left it.  Cleared by the copy between passes.
    bool ended;
    bool quitting;
    // Parts asked for and not yet waited for, and the next to ask for and
    // the next to wait for.
    DWORD outstanding;
    DWORD next_asked;
    DWORD next_done;
};

// Starts the reading thread over the transfer buffer; false (with nothing
// left running) when the system refuses a thread or an event, and the copy
// then reads and writes in turn.
bool read_ahead_start(read_ahead *r, void *buffer);
// Ends the thread and gives its handles back.
void read_ahead_stop(read_ahead *r);

// Begins a pass over `source` from its current position: every part is
// asked for.
void read_ahead_begin(read_ahead *r, source_file *source);
// Waits for the next part in turn; its data is at *data.
part_read read_ahead_next(read_ahead *r, const char **data);
// Hands the part that read_ahead_next gave last back, to be read again.
void read_ahead_again(read_ahead *r);
// Waits for every read still asked for; the pass is over.
void read_ahead_end(read_ahead *r);

#endif
