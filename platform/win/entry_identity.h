// What the Windows bodies of final names and of --archive share (its body
// in targets.cpp, which the scripted platform builds too): the look
// at a name, after a move to it or before one, for the file this run made.
#ifndef KESTROW_PLATFORM_WIN_ENTRY_IDENTITY_H
#define KESTROW_PLATFORM_WIN_ENTRY_IDENTITY_H

#include "../targets.h"

// Whether `name`, a link's own included, holds the file made: else false,
// with ERROR_FILE_INVALID where it holds another.  The name lies beside
// the temporary, on its volume, so the file index alone tells the file;
// Wine gives a file's handles opened by different names on a drive of its
// own different volume serial numbers.
bool name_holds_file(const char *name, const file_identity &made);

#endif
