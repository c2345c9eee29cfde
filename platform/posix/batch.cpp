// What batched flushes need of the Linux layer: how many files may wait for
// a flush of their file system, that flush and what it covers, a clock for
// the age of a batch, a second handle on a file, and the removal of a
// directory that a failed batch leaves behind.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "internal.h"

// A waiting file keeps its source and its target open.  The batch stays
// well under the soft limit on descriptors, and under this many files,
// beyond which one syncfs saves little more.
static const DWORD MOST_DEFERRED_FILES = 256;
static const rlim_t DESCRIPTORS_PER_DEFERRED_FILE = 8;

// The descriptor table grows by doubling as descriptors are opened; once
// the process has threads, each growth waits for an RCU grace period (10
// to 30 ms measured here), and every thread that opens a file waits with
// it.  Grown once before the threads, to what a batch may hold open, it
// waits for nothing.  Failures change nothing: the table grows as it must.
void reserve_descriptors(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    rlim_t most = MOST_DEFERRED_FILES * DESCRIPTORS_PER_DEFERRED_FILE;
    if (limit.rlim_cur < most)
        most = limit.rlim_cur;
    if (most < 2)
        return;
    int any = open("/", O_PATH | O_CLOEXEC);
    if (any < 0)
        return;
    int highest = fcntl(any, F_DUPFD_CLOEXEC, static_cast<int>(most - 1));
    if (highest >= 0)
        close(highest);
    close(any);
}

DWORD deferred_flush_limit(void)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    rlim_t files = limit.rlim_cur / DESCRIPTORS_PER_DEFERRED_FILE;
    return files < MOST_DEFERRED_FILES ? static_cast<DWORD>(files) : MOST_DEFERRED_FILES;
}

// ---------------------------------------------------------------------
// The flush of a whole file system

// syncfs writes back and commits everything of the file system, and (since
// Linux 5.8) fails when any write-back on it has failed since the
// descriptor was opened or last flushed this way, whoever wrote.  So the
// handle must have been open since before the writes it is to cover.
BOOL flush_file_system(HANDLE hFile)
{
    posix_handle *h = descriptor_handle_of(hFile);
    if (h == nullptr)
        return FALSE;
    if (syncfs(h->fd) != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------------
// The rest a batch needs

ULONGLONG GetTickCount64(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<ULONGLONG>(now.tv_sec) * 1000 + static_cast<ULONGLONG>(now.tv_nsec) / 1000000;
}

// What Windows gives too; DuplicateHandle takes no other process.
HANDLE GetCurrentProcess(void)
{
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

// A file or directory handle of this process, with the same access.  The
// copy shares the open file, and so what its flushes report.  A directory
// opened by path only is refused: its copy would serve no flush.
BOOL DuplicateHandle(HANDLE, HANDLE hSourceHandle, HANDLE, HANDLE *lpTargetHandle, DWORD, BOOL, DWORD)
{
    posix_handle *h = descriptor_handle_of(hSourceHandle);
    if (h == nullptr)
        return FALSE;
    if (h->path_only) {
        fail_with(EBADF);
        return FALSE;
    }
    posix_handle *copy = new_handle(h->kind);
    if (copy == nullptr)
        return FALSE;
    copy->fd = fcntl(h->fd, F_DUPFD_CLOEXEC, 0);
    if (copy->fd < 0) {
        fail_with_errno();
        free_handle(copy);
        return FALSE;
    }
    *lpTargetHandle = copy;
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName)
{
    if (rmdir(lpPathName) != 0) {
        fail_with_errno();
        return FALSE;
    }
    return TRUE;
}
