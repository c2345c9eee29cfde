// The temporary name a file is written under beside its final name, until
// it is complete: ".NAME.kestrow-partial.HHHHHHHHHHHHHHHH", hidden by its
// leading dot, where the sixteen hex digits are a hash of the final name
// and of the source's record (platform/final_names.h), so that a later run
// finds the temporary of an unchanged source by its name alone.  A NAME
// too long for the whole to stay within 255 bytes (Linux) and 255 UTF-16
// units (Windows) is cut to its first whole characters and given "~" and
// eight hex digits of a hash of the whole name.  Engine-private.
#ifndef KESTROW_COPY_TEMPORARY_NAME_H
#define KESTROW_COPY_TEMPORARY_NAME_H

#include <cstddef>

#include "../platform/final_names.h"

// The temporary's path for the final path `target` (a directory's path, a
// separator, then the final name), in new memory; null when there is none.
char *temporary_name_for(const char *target, const source_record &record);

// Whether the entry name `entry` is a temporary name of the final name
// `name`, for any record.
bool is_temporary_name_of(const char *entry, const char *name);

#endif
