// Which file a name stands for, whatever the path that leads to it: the
// volume's serial number and the file's index on it (device and inode on
// Linux).  Engine-private.
#ifndef KESTROW_COPY_IDENTITY_H
#define KESTROW_COPY_IDENTITY_H

#include "../platform/platform.h"

struct file_identity {
    DWORD volume;
    DWORD index_high;
    DWORD index_low;
};

// The identity of the file or directory an open handle stands for.  False
// with the last error set when it cannot be read.
bool identity_of_handle(HANDLE file, file_identity *identity);

bool same_identity(const file_identity &a, const file_identity &b);

// True when the directory `target` names (or, where it does not exist
// yet, the one it would be created in) is `directory` itself or lies
// anywhere below it.  The parents are followed as the file system links
// them ("..", links resolved), not by comparing names.
bool lies_within(const char *target, const file_identity &directory);

#endif
