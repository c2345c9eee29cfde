// Preloaded into the Linux program by test_directories.py: every directory
// entry is listed without its type (DT_UNKNOWN), as some file systems list
// them, so that the platform layer has to look at each entry itself to
// tell a link from what it leads to.
#include <dirent.h>
#include <dlfcn.h>

template <typename entry_type>
static entry_type *untyped(entry_type *entry)
{
    if (entry != nullptr)
        entry->d_type = DT_UNKNOWN;
    return entry;
}

extern "C" struct dirent *readdir(DIR *directory)
{
    using read_function = struct dirent *(*)(DIR *);
    static read_function real = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "readdir"));
    return untyped(real(directory));
}

extern "C" struct dirent64 *readdir64(DIR *directory)
{
    using read_function = struct dirent64 *(*)(DIR *);
    static read_function real = reinterpret_cast<read_function>(dlsym(RTLD_NEXT, "readdir64"));
    return untyped(real(directory));
}
