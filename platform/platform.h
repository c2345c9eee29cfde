// The platform services the engine calls, under their Win32 names: the
// real API on Windows, our own POSIX implementation of it on Linux.
#ifndef KESTROW_PLATFORM_PLATFORM_H
#define KESTROW_PLATFORM_PLATFORM_H

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
// The engine's narrow file calls, done with the wide ones on extended-length
// names.
#include "win/route_to_wide.h"
// Text for standard output and standard error, in UTF-16 on a console.
#include "win/route_to_console.h"
// The separator that joins a directory path and an entry name.
static const char PATH_SEPARATOR = '\\';
// Windows flushes every file on its own: flushing a whole volume takes
// administrator rights.  So no file waits for a batch.
static inline DWORD deferred_flush_limit(void)
{
    return 0;
}
static inline BOOL flush_file_system(HANDLE)
{
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
}
// Handles need no room made ahead.
static inline void reserve_descriptors(void)
{
}
// The end of a line written with WriteFile, past the C library's text
// mode, as the text mode would have written it.
#define LINE_END "\r\n"
#else
#include "posix/win32_posix.h"
static const char PATH_SEPARATOR = '/';
// Makes room ahead for the descriptors a batch and the files in flight may
// hold open, before the workers' threads start: the descriptor table then
// need not grow while threads run, where each growth waits for an RCU
// grace period, and every thread that opens a file with it.
void reserve_descriptors(void);
#define LINE_END "\n"
#endif

// Whether two open files lie on one disk, where reading the one and writing
// the other take turns on the device whatever the program does.  Windows
// compares the disks under the two volumes (their disk extents) or, where
// those cannot be asked for, the volume serial numbers; Linux compares the
// devices, and the disks that sysfs gives as the partitions' parents.  A
// file whose disk cannot be told shares it.
bool files_share_a_disk(HANDLE a, HANDLE b);

#endif
