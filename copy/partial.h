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

// Installs the control handler for the run (copy_begin) and removes it
// (copy_end).  False, with the last error set, when it cannot be installed.
bool watch_interruptions(void);
void unwatch_interruptions(void);

// Registers `name`, which the caller keeps unchanged until it clears it,
// just before the target of that name is created.  Returns its slot, or -1
// when every slot is in use (the target is then not protected).  An
// interruption that arrives before the creation is known to have succeeded
// waits for partial_created or partial_cleared, which finish it.
int partial_begin(const char *name);

// The target of the slot exists and is this run's own.
void partial_created(int slot);

// The slot's name now lives at `name` (a file that waits in a batch keeps
// a copy of its own); -1 is taken and ignored.
void partial_moved(int slot, const char *name);

// The target of the slot is complete, was never created, or was deleted by
// the caller: an interruption must leave it alone.  -1 is taken and ignored.
void partial_cleared(int slot);

// The target takes the read-only bit from its source, which bars the
// reopen for the remainder and the deletion of a partial copy: both are
// tried again without it.  The final attributes are set once the content
// is complete.  True when the bit was there and is cleared.
bool clear_read_only(const char *name);

// Deletes a partial target: a deletion that fails is tried once more, with
// the read-only bit cleared where it was set.  Async-signal-safe on Linux.
// False, with the last error that of the second deletion, when the file
// stays.
bool remove_partial(const char *name);

#endif
