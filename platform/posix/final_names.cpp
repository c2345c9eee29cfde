// Final names on Linux (platform/final_names.h): the source's record from
// fstat, the look at a final name and the move to it, both under the
// checked descriptor of a target directory, and the way each file system
// takes: renameat2(RENAME_NOREPLACE), else linkat and unlinkat, else none.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "../final_names.h"
#include "internal.h"

static int64_t nanoseconds(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The look taken as the source was opened, which its stamp holds too: a
// change since is found against the same look at the source's end
// (source_unchanged).
static bool source_stat(HANDLE source, struct stat *st)
{
    posix_handle *h = descriptor_handle_of(source);
    if (h == nullptr)
        return false;
    if (h->opened_known) {
        *st = h->opened;
        return true;
    }
    return stat_handle(h, st);
}

bool read_source_record(HANDLE source, source_record *record)
{
    struct stat st;
    if (!source_stat(source, &st))
        return false;
    *record = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
               static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    return true;
}

// The name's own entry, never a link's target, looked at under the checked
// parent (open_entry_parent): 0, or the look's errno, or -1 with the last
// error set where the parent cannot be had.
int look_at_entry(const char *name, struct stat *st)
{
    entry_parent parent;
    if (!open_entry_parent(name, &parent))
        return -1;
    int error = fstatat(parent.fd, parent.name, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    close_entry_parent(&parent);
    return error;
}

// The checked parent of a free name is kept for the creation that follows
// (keep_entry_parent).
// An entry of a listing, in the directory this run made for that walk,
// owner-only while it is filled, on a file system that compares names
// byte for byte (so that no two names of one listing are one name there),
// can find its name taken only by the run's own user or a privileged one,
// and then during the copy as much as before it: the move, which never
// replaces, finds it either way.  A command-line item is looked for: an
// earlier item may have made its directory and the name.  Measured with 16
// files at once into one new directory, the look waited on the
// directory's lock, held by the other files' creations, longer than each
// file's read waited on the device, and a tree of small files took 1.4
// times as long with it.
bool name_is_free(const char *name, bool listed_entry)
{
    entry_parent parent;
    if (!open_entry_parent(name, &parent))
        return false;
    struct stat st;
    int error = 0;
    if (listed_entry && parent.made)
        error = ENOENT;
    else if (fstatat(parent.fd, parent.name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        error = errno;
    if (error == ENOENT) {
        keep_entry_parent(name, &parent);
        return true;
    }
    close_entry_parent(&parent);
    // EEXIST: the error CreateFile gives for a name that is taken.
    fail_with(error == 0 ? EEXIST : error);
    return false;
}

// The name of `path` within the directory that `parent` stands for: its
// last component under a checked descriptor, the whole path by name.
const char *name_under(const entry_parent &parent, const char *path)
{
    if (parent.fd == AT_FDCWD)
        return path;
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// What says that a file system has no such operation, as against a refusal
// of this one (EEXIST, EACCES, EPERM in an append-only directory, ...):
// FUSE gives EINVAL for a renameat2 flag that its server does not take,
// and exFAT through FUSE EPERM for a link.
bool rename_flag_unsupported(int error)
{
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

bool links_unsupported(int error)
{
    return error == EPERM || error == ENOSYS || error == EOPNOTSUPP;
}

// ---------------------------------------------------------------------
// The way of each file system, found once

struct known_way {
    dev_t device;
    publish_way way;
};

static const int MOST_KNOWN_WAYS = 16;
static known_way known_ways[MOST_KNOWN_WAYS];
static int known_way_count = 0;
// The table is asked and filled by whichever thread copies a file, the
// copying thread's or a worker's (copy/workers.h), under this lock; two
// that probe one file system at once find the same way.
static std::mutex known_ways_lock;

static bool way_of_device(dev_t device, publish_way *way)
{
    std::lock_guard<std::mutex> lock(known_ways_lock);
    for (int i = 0; i < known_way_count; i++)
        if (known_ways[i].device == device) {
            *way = known_ways[i].way;
            return true;
        }
    return false;
}

// The device is that of the directory the name would be made in: a target
// directory's from its record, in which the temporary is made only while
// its name is still that directory; any other's looked at by name.  Should
// that directory be replaced before the copy is made, the move to the
// final name fails and is reported.
bool known_publish_way(const char *temporary, publish_way *way)
{
    if (strlen(temporary) >= PATH_MAX) {
        *way = PUBLISH_IN_PLACE;
        return true;
    }
    dev_t device = 0;
    if (recorded_parent_device(temporary, &device))
        return way_of_device(device, way);
    const char *slash = strrchr(temporary, '/');
    char *directory = slash == nullptr ? strdup(".") : strndup(temporary, slash == temporary ? 1 : slash - temporary);
    struct stat st;
    bool found = directory != nullptr && stat(directory, &st) == 0;
    free(directory);
    return found && way_of_device(st.st_dev, way);
}

static void remember_way(dev_t device, publish_way way)
{
    std::lock_guard<std::mutex> lock(known_ways_lock);
    if (known_way_count < MOST_KNOWN_WAYS)
        known_ways[known_way_count++] = {device, way};
}

// Renames or links the temporary to a probe name beside it and takes that
// back, to see which of the two the file system has.  *known is false
// where the probe itself was refused, which tells nothing of the file
// system: the way is then taken to be the rename, whose refusal is then
// reported.  False, with errno set, where the temporary could not be given
// its name back: the probe's name is removed.
static bool probe_way(const entry_parent &parent, const char *temporary, const char *probe, publish_way *way,
                      bool *known)
{
    *way = PUBLISH_BY_RENAME;
    *known = false;
    if (renameat2(parent.fd, temporary, parent.fd, probe, RENAME_NOREPLACE) == 0) {
        if (renameat2(parent.fd, probe, parent.fd, temporary, RENAME_NOREPLACE) != 0) {
            int error = errno;
            unlinkat(parent.fd, probe, 0);
            errno = error;
            return false;
        }
        *known = true;
        return true;
    }
    if (!rename_flag_unsupported(errno))
        return true;
    *way = PUBLISH_BY_LINK;
    if (linkat(parent.fd, temporary, parent.fd, probe, 0) == 0) {
        *known = unlinkat(parent.fd, probe, 0) == 0;
        return true;
    }
    if (links_unsupported(errno)) {
        *way = PUBLISH_IN_PLACE;
        *known = true;
    }
    return true;
}

bool publish_way_for(const char *temporary, publish_way *way)
{
    *way = PUBLISH_BY_RENAME;
    entry_parent parent;
    struct stat st;
    if (!open_entry_parent(temporary, &parent))
        return true;
    bool kept = true;
    if (fstatat(parent.fd, parent.name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        bool known = way_of_device(st.st_dev, way);
        size_t length = strlen(parent.name);
        char *probe = !known ? static_cast<char *>(malloc(length + 2)) : nullptr;
        if (probe != nullptr) {
            memcpy(probe, parent.name, length);
            memcpy(probe + length, "~", 2);
            bool found = false;
            kept = probe_way(parent, parent.name, probe, way, &found);
            if (!kept)
                fail_with_errno();
            else if (found)
                remember_way(st.st_dev, *way);
            free(probe);
        }
    }
    close_entry_parent(&parent);
    return kept;
}

void hide_temporary(HANDLE)
{
}

// The data, times and mode reach the disk with the file's fsync, which a
// flush of its whole file system made already where it covers the file.
static bool flush_complete_file(target_file *target)
{
    posix_handle *h = handle_of(target->handle, FILE_HANDLE);
    if (h == nullptr)
        return false;
    // On FUSE and network file systems a batch's syncfs does not reach the
    // storage: the file must be on disk before it has its final name.
    bool covered = target->covered_by_file_system_flush && syncfs_writes_data_on(h->fd, target->identity.volume);
    if (!covered && fsync(h->fd) != 0) {
        fail_with_errno();
        return false;
    }
    // Once on disk, the flushed pages need not stay in the cache.
    posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
    return true;
}

// ---------------------------------------------------------------------
// The move

bool move_without_replacing(const entry_parent &parent, const char *temporary, const char *final_name,
                            publish_way way)
{
    if (way == PUBLISH_BY_RENAME)
        return renameat2(parent.fd, temporary, parent.fd, final_name, RENAME_NOREPLACE) == 0;
    if (linkat(parent.fd, temporary, parent.fd, final_name, 0) != 0)
        return false;
    // The copy has its final name; a temporary name left beside it would
    // be a second name of a complete file, which a later run removes.
    unlinkat(parent.fd, temporary, 0);
    return true;
}

// The directory's entries reach the disk with an fsync of the directory,
// which a path descriptor cannot take.
bool flush_directory(const entry_parent &parent, const char *final_name)
{
    int fd = -1;
    if (parent.fd != AT_FDCWD) {
        fd = openat(parent.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } else {
        const char *slash = strrchr(final_name, '/');
        if (slash == nullptr) {
            fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            char *directory = strndup(final_name, slash == final_name ? 1 : static_cast<size_t>(slash - final_name));
            if (directory != nullptr)
                fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            free(directory);
        }
    }
    bool flushed = fd >= 0 && fsync(fd) == 0;
    int error = errno;
    if (fd >= 0)
        close(fd);
    errno = error;
    return flushed;
}

bool flush_entry(const entry_parent &parent, const char *final_name, uint64_t device, bool flushed_later)
{
    if (flushed_later && syncfs_writes_data_on(parent.fd, device))
        return true;
    return flush_directory(parent, final_name);
}

// Whether `name` under the parent is the file this run wrote: whoever may
// write to the directory can put something else in the temporary's place,
// which must be neither moved in the copy's stead nor, once moved, taken
// for it.  Else false with the last error set.
bool holds_target(const entry_parent &parent, const char *name, const target_file &target)
{
    struct stat st;
    if (fstatat(parent.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_with_errno();
        return false;
    }
    if (st.st_dev == target.identity.volume && st.st_ino == target.identity.index)
        return true;
    SetLastError(ERROR_FILE_INVALID);
    return false;
}

// Once moved, only another file found under the final name fails the
// move: a look that fails says nothing of what was moved, and the move
// itself succeeded.
static bool move_target(const entry_parent &parent, const char *temporary, const target_file &target,
                        publish_way way)
{
    if (!holds_target(parent, temporary, target))
        return false;
    if (!move_without_replacing(parent, temporary, parent.name, way)) {
        fail_with_errno();
        return false;
    }
    return holds_target(parent, parent.name, target) || GetLastError() != ERROR_FILE_INVALID;
}

publish_step publish_target(const char *temporary, const char *final_name, target_file *target, publish_way way,
                            bool entry_flushed_later)
{
    if (!flush_complete_file(target))
        return PUBLISH_FLUSH;
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    entry_parent parent;
    if (!open_entry_parent(final_name, &parent))
        return PUBLISH_MOVE;
    publish_step step = PUBLISHED;
    if (!move_target(parent, name_under(parent, temporary), *target, way)) {
        step = PUBLISH_MOVE;
    } else if (!flush_entry(parent, final_name, target->identity.volume, entry_flushed_later)) {
        step = PUBLISH_ENTRY_FLUSH;
        fail_with_errno();
    }
    close_entry_parent(&parent);
    return step;
}

// ---------------------------------------------------------------------
// What an earlier run left

// Times are carried in 100 ns units (SetFileTime): a copy's last-write
// time is its source's, cut to those.
static int64_t carried_time(const struct timespec &t)
{
    return nanoseconds(t) / 100;
}

bool holds_copy_of(const char *name, HANDLE source)
{
    struct stat from;
    if (!source_stat(source, &from))
        return false;
    struct stat st;
    return look_at_entry(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == from.st_size &&
           carried_time(st.st_mtim) == carried_time(from.st_mtim);
}

// The owner create_target gives a target: the running user's, or as root
// the source's (carry_owner).
static bool owned_as_a_target(const struct stat &st, const struct stat &source)
{
    uid_t me = geteuid();
    return st.st_uid == me || (running_as_root() && st.st_uid == source.st_uid);
}

leftover_kind look_at_leftover(const char *name, const source_file *source, leftover *found)
{
    struct stat from;
    if (!source_stat(source->handle, &from))
        return LEFTOVER_FAILED;
    struct stat st;
    int error = look_at_entry(name, &st);
    if (error == ENOENT)
        return LEFTOVER_NONE;
    if (error != 0) {
        if (error > 0)
            fail_with(error);
        return LEFTOVER_FAILED;
    }
    *found = {{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}, static_cast<uint64_t>(st.st_size)};
    bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 && owned_as_a_target(st, from);
    return ours ? LEFTOVER_OURS : LEFTOVER_FOREIGN;
}

bool continue_target(const char *name, const source_file *source, const leftover *found, target_file *target)
{
    *target = {};
    target->handle = reopen_checked_leftover(name, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING |
                                                       FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                                             source->handle, target, static_cast<dev_t>(found->identity.volume),
                                             static_cast<ino_t>(found->identity.index));
    return target->handle != INVALID_HANDLE_VALUE;
}
