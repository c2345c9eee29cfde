// Which directory a name stands for, whatever the path that leads to it,
// by its identity (targets.h), whether a target lies within a source, and
// the set of the run's target directories.  Engine-private.
#ifndef KESTROW_COPY_IDENTITY_H
#define KESTROW_COPY_IDENTITY_H

#include "../platform/targets.h"

// The identity of a directory by its name, opened only to read its
// attributes, links followed.  False with the last error set when it
// cannot be opened.
bool identity_of_directory(const char *name, file_identity *identity);

// True when the directory `target` names (or, where it does not exist
// yet, the one it would be created in) is `directory` itself or lies
// anywhere below it.  The parents are followed as the file system links
// them ("..", links resolved), not by comparing names.
bool lies_within(const char *target, const file_identity &directory);

// The target directories this run has created or reused, its destinations
// among them, by identity: a source directory that is one of them is the
// copy's own output, which it would enter and copy into itself, however
// the name that leads there goes (a link, a bind mount).  Identities, not
// names, so that no mount or link on the way hides one.  An identity that
// cannot be kept for want of memory is left out: the depth limit still
// ends such a copy.
void remember_target_directory(const file_identity &identity);
bool is_target_directory(const file_identity &identity);
// Empties the set at the end of a run.
void forget_target_directories(void);

#endif
