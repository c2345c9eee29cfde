// The targets being written, which an interrupted run must not leave
// behind, and what an interruption does with them.  Engine-private.
//
// Each target is registered before it is created and cleared once it is
// complete (or gone); the console control handler deletes the ones that
// are registered and created, prints "kestrow: interrupted" and lets the
// process end as the signal or console event ends it.  The registry holds
// many names at once, not one: the files of a batch that wait for their
// flush and metadata stay registered until complete_file is done with them.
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

// The slot's name and record now live at `name` and `target` (a file that
// waits in a batch keeps copies of its own); -1 is taken and ignored.
void partial_moved(int slot, const char *name, const target_file *target);

// The target of the slot is complete, was never created, or was deleted by
// the caller: an interruption must leave it alone.  -1 is taken and ignored.
void partial_cleared(int slot);

#endif
