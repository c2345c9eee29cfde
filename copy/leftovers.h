// What earlier runs left beside a final name, for --continue: the
// temporaries of that name made for other versions of its source, found in
// one listing of the target directory per directory met.  Engine-private.
#ifndef KESTROW_COPY_LEFTOVERS_H
#define KESTROW_COPY_LEFTOVERS_H

#include "../platform/final_names.h"

// Removes every temporary of the final path `target` but `temporary` (the
// one for the source as it is now) that is this run's own kind of leftover
// (look_at_leftover); any other is left alone and the copy stops with
// STATUS_TARGET_CREATE, reported as a name that is taken.  STATUS_OK else.
int clear_other_leftovers(const char *target, const char *temporary, const source_file *source);

// Lets the listing go (copy_end).
void forget_leftovers(void);

#endif
