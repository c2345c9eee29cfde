// What the engine tells a progress display while it copies.  The engine
// calls these at its steps; with no display attached (the default, and
// whenever standard error is not a terminal) each call is one test of a
// null pointer.  The display itself lives outside the engine.
#ifndef KESTROW_COPY_PROGRESS_H
#define KESTROW_COPY_PROGRESS_H

#include <cstdint>

// The display's side: every member may be null.
struct progress_display {
    // An item (file or directory) is about to be copied, before its mapping line.
    void (*item_begins)(const char *source, bool is_directory);
    // An item is finished, copied or not.
    void (*item_ends)(void);
    // A file's size line is out; its transfer begins.
    void (*file_begins)(uint64_t size);
    // `total_written` bytes of the current file are on disk.
    void (*file_written)(uint64_t total_written);
    // A trace character (or the trace's closing line break) is about to go
    // to standard output, and has gone.  Standard output is flushed in between.
    void (*before_trace)(char mark);
    void (*after_trace)(char mark);
    // Something is about to be written to standard error.
    void (*before_message)(void);
    // What a directory source holds below it, counted before it is
    // copied: only when this member is set is the tree counted at all.
    void (*tree_measured)(uint64_t items, uint64_t bytes);
    // Clears the status at once; callable from a signal handler or a
    // console control handler, on any thread.
    void (*clear_now)(void);
    // The current file's copy goes on from `position`, which an earlier
    // run wrote: it is done, but not moved by this run.
    void (*file_resumes)(uint64_t position);
    // The file's data is on disk and is being read back (--verify):
    // `total_read` bytes of it are read; between two disks the parts
    // read back as they were written count from the start.
    void (*read_back_begins)(uint64_t already_read);
    void (*file_read_back)(uint64_t total_read);
    // Several files at once: the copy waits for this file, copied ahead by
    // a worker, which is the item in turn; and the bytes that workers have
    // written of files not yet in their turn, on any thread, which their
    // turns then tell again through file_written.
    void (*item_in_turn)(const char *source);
    void (*bytes_ahead)(uint64_t bytes);
};

// Attaches `display` (null detaches).  Not for use while a copy runs.
void progress_attach(const progress_display *display);

void progress_item_begins(const char *source, bool is_directory);
void progress_item_ends(void);
void progress_file_begins(uint64_t size);
void progress_file_written(uint64_t total_written);
void progress_file_resumes(uint64_t position);
void progress_read_back_begins(uint64_t already_read);
void progress_file_read_back(uint64_t total_read);
void progress_before_trace(char mark);
void progress_after_trace(char mark);
void progress_before_message(void);
void progress_item_in_turn(const char *source);
// Adds to (or with `taken`, takes from) the bytes written ahead of their
// turns.
void progress_bytes_ahead(uint64_t bytes, bool taken);
void progress_tree_measured(uint64_t items, uint64_t bytes);
bool progress_wants_tree_totals(void);

// Whether a display is attached at all.
bool progress_display_attached(void);

// Counts the items and the file bytes below a directory source, the way
// its copy will walk it, when the attached display wants the totals.
void progress_measure_tree(const char *directory);

// For the interruption path: takes the status off the terminal before the
// process says it was interrupted.  Async-signal-safe.
void progress_clear_now(void);

// Whether a file's trace line has characters and not yet its line break,
// attached display or not.  Async-signal-safe.
bool progress_trace_open(void);

#endif
