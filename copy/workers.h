// Several small files of a tree copied at once by workers, while the walk,
// the directories and everything shown stay in the order of a copy of one
// file at a time (workers.cpp says how).  Engine-private.
#ifndef KESTROW_COPY_WORKERS_H
#define KESTROW_COPY_WORKERS_H

#include <cstdint>

#include "internal.h"

// What copy_file_in returns on a worker for a file that no longer fits the
// worker's buffer when opened (it grew since it was listed): nothing is
// created or shown for it, and the copying thread copies it in its turn.
static const int STATUS_HANDED_BACK = -2;

// The largest file a worker takes, and the most workers of a run: the
// worker buffers, WORKER_BUFFER_SIZE each, and the run's one buffer
// together stay within the run's memory budget.  Up to 256 KiB several at
// once are faster, at 256 KiB as fast, and at 1 MiB slower than one at a
// time (bench/parallel.py, BENCHMARKS.md).  More than 16 at once were no
// faster, 32 slower.
static const DWORD WORKER_BUFFER_SIZE = 0x40000;
static const int MOST_WORKERS = 32;

// How many files the command-line item is copied at once: the run's
// options say (copy_options::files_at_once), or else, for a tree whose
// source and destination both lie on devices known to have no seek
// penalty, the default count; one on any other.  One with --verify,
// --continue or --archive, whose steps are the copying thread's own.
void choose_files_at_once(const char *source, const char *destination);

// Whether a file entry of the size the listing gave goes to a worker.
bool worker_may_copy(uint64_t listed_size);

// Hands the file to a worker once there is room among the files in flight;
// the worker shows the item and holds what it shows for its turn.  Returns STATUS_OK, or the status of
// a file before it that failed in its turn: then this one is not begun, and
// every file in flight after the failed one is discarded.
int copy_file_in_turn(const char *source, const char *target);

// Waits for every file in flight and finishes each in its turn.  Returns
// STATUS_OK, or the status of the first that failed (the ones after it are
// discarded).  Called before the walk does anything else: a directory, a
// large file, a link, the end of a listing.
int finish_files_in_flight(void);

// report_out_of_memory after the files in flight, which may fail first.
int report_out_of_memory_in_turn(void);

// On the copying thread, finish_file, and the temporary name freed.  On a
// worker, the metadata of a file to be moved is given, and the transfer
// waits with its temporary name (which it keeps) for its turn.
int finish_file_in_turn(transfer *t, char *temporary);

// Whether the transfer's file, just opened, fits its buffer: always on the
// copying thread; on a worker only while it fits in one block, so that its
// trace is that of the one buffer's.
bool fits_its_buffer(const transfer *t);

// On a worker, true with *may_wait as the batch allowed when the file was
// handed out; false on the copying thread, which asks the batch.
bool flush_wait_given(bool *may_wait);

// Whether the calling thread is a worker's.
bool copying_on_a_worker(void);

// A directory inside a tree while workers run: its own steps (its line,
// its batch place, its times and final mode) may wait among the files in
// flight for their turn.  `made_ahead` tells that it was created while
// files before it were in flight (always as a new directory); `undone`
// that one of them failed, so that it is to be removed again.  `place` is
// its batch place, given in its turn.
struct directory_in_turn {
    char *source;
    char *target;
    bool created;
    bool undone;
    uint64_t place;
};

// A new directory_in_turn, or null when there is no memory;
// free_directory_in_turn lets it go.
directory_in_turn *new_directory_in_turn(const char *source, const char *target, bool created);
void free_directory_in_turn(directory_in_turn *directory);

// What copy_directory_ahead returns where the directory cannot be made
// ahead: nothing is created or shown, and it is copied in its turn.
static const int STATUS_NOT_AHEAD = -3;

// Whether workers run for this item: a directory's end may then wait,
// and a settle's moves are made at once.
bool workers_run(void);
// Makes the moves of the files (move_ahead, each with its
// entry_flushed_later set) at once on the workers and the copying thread,
// and returns once all are made.  The workers take them before any file.
void move_files_at_once(transfer *const *files, size_t count);

// Whether files are in flight: a directory met now may be made ahead.
bool files_are_in_flight(void);

// Takes the next place among the files in flight for the beginning of a
// directory made ahead, and holds what the copying thread shows from now
// on in it, until show_at_once.  Returns STATUS_OK, or the status of a
// file before it that failed in its turn (then there is no place).
int hold_directory_begins(directory_in_turn *directory);

// The copying thread shows at once again.
void show_at_once(void);

// Gives back the place just taken by hold_directory_begins, nothing held
// in it shown.
void give_back_directory_begins(void);

// The directory's entries are walked with `status`: its end (its times,
// final mode and the progress display's item end) is made now, or, while
// files are in flight, in its turn, and `directory` is then freed there.
// A directory made ahead and undone is removed.  Returns its status, or
// that of a file before its end that failed.
int end_directory_in_turn(directory_in_turn *directory, int status);

// Ends the workers and gives their buffers back (copy_end).
void stop_workers(void);

#endif
