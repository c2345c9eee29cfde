// Files that wait for one flush of their whole file system, where the
// platform offers it (deferred_flush_limit), instead of each being flushed
// on its own.  A waiting file keeps its handles; once its file system is
// flushed, its own flush reports its outcome, and only then does it get
// its source's times and attributes.  So a target that carries its
// source's last-write time is complete on disk, at every moment.  A
// directory's times wait behind its last entry.  Where the platform offers
// no such flush (Windows), nothing waits and every step runs in its place.
// With several files at once the flush is made ahead (flush_ahead.h), and
// the items it covers, from the first, are completed at the next item's
// finish, as a batch cut there would be.
#ifndef KESTROW_COPY_BATCH_H
#define KESTROW_COPY_BATCH_H

#include <cstdint>

#include "internal.h"

// The order in which the run made its targets, for telling what a failed
// batch must take back.
typedef uint64_t batch_place;

// Whether the flush of a remainder may wait for the batch.
bool flush_may_wait(void);

// Completes a transferred file (complete_file) now, or lets it wait with
// its handles.  Returns the file's status, or that of the first file of
// the batch that failed when this one made the batch due.
int finish_file(transfer *t);

// Whether the file copied to `final_name` still waits in the batch, not
// yet complete under that name.
bool file_waits(const char *final_name);

// finish_file for a file to be moved that has its times and attributes
// (carry_metadata_before_wait), or for one written in place.
int finish_file_with_metadata(transfer *t);

// Whether a flush of the target's whole file system follows before the run
// ends (the next batch's or the last one), which makes the entries made in
// it until then durable.
bool entry_flush_follows(const transfer *t);

// The same for a new entry of the directory that holds `target` (a link
// or node moved there, a hard link made there), known by that directory.
bool entry_flush_follows_in(const char *target);

// A target directory is in place; its entries come after it.  Its
// identity joins the run's target directories (identity.h).
batch_place start_directory(const char *target);

// The directory's entries are done with `status`: its times now or after
// the entries that wait, or, when a file before it failed in the batch,
// its removal if this run created it.  Returns the directory's status.
int finish_directory(const char *source, const char *target, bool created, batch_place place, int status);

// Completes the waiting items now, in their order, reporting what fails.
// Returns STATUS_OK, or the status of the first file that failed, with
// which the run then ends (copy_finish).
int settle_batch(void);

// The same for an interruption, which completes the files shown finished
// before it ends the run: each waiting file deleted instead (its flush, or
// one before it, failed) is named, "kestrow: not completed, deleted:
// 'TARGET'".
int complete_waiting_files(void);

#endif
