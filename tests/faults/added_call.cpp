// Preloaded into kestrow by the sweep's self-check (sweep.py --self-check):
// after each flush of a file, or of a whole file system through a kept
// handle, it opens the directory that holds the file, flushes that and
// closes it again, the way a new failure path in the Linux layer would.  No
// step of the sweep names these calls, so the sweep must fail and name them.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

static void flush_directory_holding(int fd)
{
    char link[64];
    char path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(link, path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = '\0';
    // The directory with its trailing "/", as the sweep names the destination.
    char *slash = strrchr(path, '/');
    if (slash != nullptr)
        slash[1] = '\0';
    int directory = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        fsync(directory);
        close(directory);
    }
}

using flush_function = int (*)(int);

extern "C" int fdatasync(int fd)
{
    auto real = reinterpret_cast<flush_function>(dlsym(RTLD_NEXT, "fdatasync"));
    int result = real(fd);
    flush_directory_holding(fd);
    return result;
}

extern "C" int syncfs(int fd)
{
    auto real = reinterpret_cast<flush_function>(dlsym(RTLD_NEXT, "syncfs"));
    int result = real(fd);
    flush_directory_holding(fd);
    return result;
}
