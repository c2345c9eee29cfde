// Output held for its turn: what a file copied on a worker shows (its
// lines, trace, failures, notices and progress steps) is kept as events and
// shown on the copying thread once every item before it is done, through
// the same calls a copy of one file at a time makes.  Engine-private.
#ifndef KESTROW_COPY_HELD_OUTPUT_H
#define KESTROW_COPY_HELD_OUTPUT_H

#include <cstddef>
#include <cstdint>

#include "../platform/platform.h"

enum held_kind {
    HELD_LINE,
    HELD_TRACE,
    HELD_FAILURE,
    HELD_PASSED_OVER,
    HELD_SIZE_CHANGE,
    HELD_ITEM_BEGINS,
    HELD_FILE_BEGINS,
    HELD_FILE_WRITTEN,
};

// One call as it was made: `label` is a string that lives for the run
// (the engine's labels and notices), `text` a copy the event owns, `code`
// the thread's last error at the call.
struct held_event {
    held_kind kind;
    char mark;
    bool with_reason;
    const char *label;
    char *text;
    DWORD code;
    uint64_t first;
    uint64_t second;
};

// The events of one file in their order.  `lost` tells that one could not
// be kept (no memory): the file's output cannot be shown as it was.
// `written` is the file's bytes written so far, told to the progress
// display as written ahead of their turn until they are shown or dropped.
struct held_output {
    held_event *events;
    size_t count;
    size_t room;
    bool lost;
    uint64_t written;
};

// From now on the calling thread holds what it shows in `output`, or,
// with null, shows it at once.  Each thread's own.
void hold_output(held_output *output);

// Each of these keeps the call in the calling thread's held output and
// returns true, or returns false when the thread shows at once.
bool hold_line(const char *text);
bool hold_trace(char mark);
bool hold_failure(const char *label, const char *name);
bool hold_passed_over(const char *what, const char *path, bool with_reason);
bool hold_size_change(uint64_t expected, uint64_t found);
bool hold_progress(held_kind kind, const char *source, uint64_t value);

// A line on standard output, flushed at once so that a log of a run that
// stops later still holds it; held on a worker.
void show_line(const char *text);

// The item's line: 'SOURCE' -> 'TARGET', as show_line shows it.
void show_mapping_line(const char *source, const char *target);

// Makes the calls, in their order, on the copying thread; then forgets
// them.  drop_held_output forgets them unshown.
void show_held_output(held_output *output);
void drop_held_output(held_output *output);

#endif
