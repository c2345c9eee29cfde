// Which directory a name stands for, whatever the path that leads to it,
// by its identity (targets.h), and whether a target lies within a source.
// Engine-private.
#ifndef KESTROW_COPY_IDENTITY_H
#define KESTROW_COPY_IDENTITY_H

#include "../platform/targets.h"

// True when the directory `target` names (or, where it does not exist
// yet, the one it would be created in) is `directory` itself or lies
// anywhere below it.  The parents are followed as the file system links
// them ("..", links resolved), not by comparing names.
bool lies_within(const char *target, const file_identity &directory);

#endif
