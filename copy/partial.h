// The targets being written, which an interrupted run must not leave
// behind, and what an interruption does with them.  Engine-private.
//
// Each target is registered before it is created and cleared once it is
// complete (or gone); the console control handler deletes the ones that
// are registered and created, prints "kestrow: interrupted" and lets the
// process end as the signal or console event ends it.  The registry holds
// many names at once, not one: the files of a batch that wait for their
// flush and metadata stay registered until complete_file is done with them.
//
// Those waiting files are complete but for their flush and metadata, and
// the trace shows them finished, so an interruption completes them rather
// than deleting them.  Completing them takes calls that are not safe in a
// signal handler (the batch's settle allocates, reports through stdio and
// reaches the platform's tables), so the handler only marks the
// interruption and returns: the main flow completes them at its next
// interruption point (interruption_point, after every step of a transfer,
// before and after each creation, and at the end of the run), deletes only
// the file in transfer, and ends the process.  Reaching that point takes
// at most one step of the transfer; the completion itself is given
// COMPLETION_LIMIT_MS (partial.cpp), after which a thread of its own
// deletes the files not yet completed and ends the process.  A waiting
// file deleted so, or because its flush (or one before it) failed, is
// named: "kestrow: not completed, deleted: 'TARGET'".  A second
// interruption before the completion is done deletes every registered
// target, the waiting ones too, at once, from the handler, which says
// that files that waited were deleted but cannot name them.
#ifndef KESTROW_COPY_PARTIAL_H
#define KESTROW_COPY_PARTIAL_H

#include "../platform/targets.h"

// Installs the control handler for the run (copy_begin) and removes it
// (copy_end).  False, with the last error set, when it cannot be installed.
bool watch_interruptions(void);
void unwatch_interruptions(void);

// Registers `name` and the target's record, which the caller keeps
// unchanged until it clears them, just before the target of that name is
// created (the record's identity is complete once partial_created is
// called: the handler deletes the name only while it is that file).  Returns its slot, or -1
// when every slot is in use (the target is then not protected).  An
// interruption that arrives before the creation is known to have succeeded
// waits for partial_created or partial_cleared, which finish it.
int partial_begin(const char *name, const target_file *target);

// With `keep`, an interruption leaves the temporaries of files to be moved
// to their final names (target_file::to_be_moved) in place, for a later
// run to continue; other targets are deleted still.  Set by copy_begin.
void partial_keep_temporaries(bool keep);

// The target of the slot exists and is this run's own.
void partial_created(int slot);

// The slot's target now waits in a batch, complete but for its flush and
// metadata, and its name and record live at `name` and `target` (the
// waiting file's own copies), with `final_name`, the name its trace
// showed, for the report of its deletion; -1 is taken and ignored.
void partial_waiting(int slot, const char *name, const char *final_name, const target_file *target);

// Where the main flow takes over an interruption that the handler left to
// it: the waiting files are completed (settle_batch), the targets still
// registered deleted, and the process ended.  Returns at once otherwise.
// Never called while the batch settles.
void interruption_point(void);

// The target of the slot is complete, was never created, or was deleted by
// the caller: an interruption must leave it alone.  -1 is taken and ignored.
void partial_cleared(int slot);

#endif
