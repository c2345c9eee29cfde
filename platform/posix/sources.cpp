// The Linux bodies of kestrow's calls for a copy's source (targets.h): the
// open, and the look at its end that tells a source changed while it was
// read, which Linux has no share mode to prevent.
#include <sys/stat.h>

#include "internal.h"

static HANDLE open_reader_for(const char *name, DWORD access)
{
    return CreateFileA(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL, nullptr);
}

static int64_t nanoseconds(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The reader opens without waiting and without changing the last-access
// time where Linux permits it (CreateFileA).  A refusal is met as Windows
// meets it, by an open that asks for less, here the same: the right to
// write attributes has no Linux counterpart.  A regular file's stamp is
// the information taken as it was opened.
bool open_source(const char *name, source_file *source)
{
    *source = {};
    source->handle = open_reader_for(name, GENERIC_READ | FILE_WRITE_ATTRIBUTES);
    if (source->handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        source->handle = open_reader_for(name, GENERIC_READ);
    if (source->handle == INVALID_HANDLE_VALUE)
        return false;
    const posix_handle *h = static_cast<const posix_handle *>(source->handle);
    if (h->opened_known && S_ISREG(h->opened.st_mode))
        source->stamp = {true, static_cast<uint64_t>(h->opened.st_size), nanoseconds(h->opened.st_mtim),
                         nanoseconds(h->opened.st_ctim)};
    return true;
}

// The change time moves with any change, a chmod or a rename too, and no
// one but root can set it back.
bool source_unchanged(source_file *source)
{
    if (!source->stamp.known)
        return true;
    posix_handle *h = descriptor_handle_of(source->handle);
    struct stat now;
    if (h == nullptr || !stat_handle(h, &now))
        return false;
    if (static_cast<uint64_t>(now.st_size) == source->stamp.size &&
        nanoseconds(now.st_mtim) == source->stamp.write_time && nanoseconds(now.st_ctim) == source->stamp.change_time) {
        describe_file(now, &source->at_end);
        source->end_seen = true;
        return true;
    }
    SetLastError(ERROR_FILE_INVALID);
    return false;
}
