// The Linux bodies of kestrow's calls for a copy's target (targets.h): its
// checked creation, reopen, flush, metadata and deletion, each acting on
// the name only while it still refers to the file created (its identity
// in the engine's record), since another user who may write to the
// destination can put a link or a file of their own under that name.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

// The source's owner and group, against which the set-id bits of the
// final mode are checked, and its extended attributes.
struct carried_metadata {
    struct stat source;
    xattr_set xattrs;
};

static file_identity identity_of_stat(const struct stat &st)
{
    return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// A target's handle knows its file's identity, a reader's the look taken
// as it was opened: the file of an open descriptor never changes.
bool read_identity(HANDLE file, file_identity *identity)
{
    posix_handle *h = descriptor_handle_of(file);
    if (h == nullptr)
        return false;
    if (h->identity_known) {
        *identity = {static_cast<uint64_t>(h->device), static_cast<uint64_t>(h->inode)};
        return true;
    }
    struct stat st = h->opened;
    if (!h->opened_known && !stat_handle(h, &st))
        return false;
    *identity = identity_of_stat(st);
    return true;
}

bool keep_carried_metadata(target_file *record, const struct stat &copy, const struct stat &source, int source_fd)
{
    carried_metadata *carried = static_cast<carried_metadata *>(malloc(sizeof *carried));
    if (carried == nullptr) {
        errno = ENOMEM;
        return false;
    }
    *carried = {source, {nullptr, 0, 0}};
    read_xattrs(source_fd, false, &carried->xattrs);
    record->identity = identity_of_stat(copy);
    record->carried = carried;
    return true;
}

void release_target(target_file *target)
{
    if (target->carried == nullptr)
        return;
    free_xattrs(&target->carried->xattrs);
    free(target->carried);
    target->carried = nullptr;
}

static bool is_created_file(const target_file *record, const struct stat &st)
{
    return same_identity(record->identity, identity_of_stat(st));
}

// An ordinary descriptor of the file that the path descriptor `own` holds
// and `st` describes, opened by name again (without following a link, and
// without blocking, should something else be there by then) and checked to
// be the same file; where it cannot be had, `own` itself, reached through
// /proc.  The ordinary descriptor needs no /proc, which a chroot may lack.
static file_reach reach_own_file(LPCSTR name, int own, const struct stat &st)
{
    int fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat again;
        if (fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino)
            return {fd, false};
        close(fd);
    }
    return {own, true};
}

// The name's own file, not a link's: a path descriptor opened without
// following a last link, checked to be the target's file where there is a
// record of it.  -1 with the last error set otherwise.
static int open_own_file(LPCSTR name, struct stat *st, const target_file *record)
{
    int fd = open(name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        fail_with_errno();
        return -1;
    }
    bool replaced = false;
    if (fstat(fd, st) != 0)
        fail_with_errno();
    else if (S_ISLNK(st->st_mode))
        fail_with(ELOOP);
    else if (record != nullptr && !is_created_file(record, *st))
        replaced = true;
    else
        return fd;
    close(fd);
    if (replaced)
        SetLastError(ERROR_FILE_INVALID);
    return -1;
}

// chmod and setxattr reach the very file that was opened and checked,
// whatever the name refers to by then.  With the target's carried
// metadata, the mode's set-id bits are those permitted_mode allows, and for
// the final mode the extended attributes come first: setting an access ACL
// sets the group bits.
static bool set_mode_reached(file_reach file, const struct stat &st, mode_t mode, const target_file *record,
                             bool final)
{
    bool ok = true;
    const carried_metadata *carried = record != nullptr ? record->carried : nullptr;
    if (carried != nullptr) {
        mode = permitted_mode(mode, carried->source, st);
        if (final)
            ok = write_xattrs(file, carried->xattrs);
    }
    if (ok)
        ok = set_mode_as_kept(file, mode);
    if (!ok)
        fail_with_errno();
    return ok;
}

bool set_own_mode(LPCSTR name, mode_t mode, const target_file *record, bool final)
{
    struct stat st;
    int own = open_own_file(name, &st, record);
    if (own < 0)
        return false;
    file_reach file = reach_own_file(name, own, st);
    bool ok = set_mode_reached(file, st, mode, record, final);
    if (!file.path_only)
        close(file.fd);
    close(own);
    return ok;
}

// A target to be moved keeps its handle open for its flush: its final mode
// and extended attributes go through that descriptor, the very file
// created, in place of a second open by name.  The name is still checked
// to be that file, as the mode of a file completed in place is: a file put
// in its place fails this step as it would fail the move.
static bool set_final_mode(LPCSTR name, mode_t mode, const target_file *target)
{
    posix_handle *h = target->to_be_moved ? handle_of(target->handle, FILE_HANDLE) : nullptr;
    if (h == nullptr)
        return set_own_mode(name, mode, target, true);
    struct stat st;
    int own = open_own_file(name, &st, target);
    if (own < 0)
        return false;
    bool ok = set_mode_reached({h->fd, false}, st, mode, target, true);
    close(own);
    return ok;
}

// The checked parent (open_entry_parent), and the owner as root.
bool create_target(const char *name, const source_file *source, target_file *target)
{
    *target = {};
    target->handle = create_checked_file(name, FILE_FLAG_WRITE_THROUGH | FILE_FLAG_NO_BUFFERING |
                                                   FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_NORMAL,
                                         source->handle, target);
    return target->handle != INVALID_HANDLE_VALUE;
}

// The owner's write bit, which a read-only source gives its copy, bars the
// ordinary open for the remainder to anyone but root.  True when it was
// missing and is given, on the created file only; else the last error is
// kept as the failed open left it.
static bool let_owner_write(const char *name, const target_file *target)
{
    DWORD error = GetLastError();
    struct stat st;
    if (stat(name, &st) == 0 && (st.st_mode & S_IWUSR) == 0 &&
        set_own_mode(name, (st.st_mode & PERMISSION_BITS) | S_IWUSR, target, false))
        return true;
    SetLastError(error);
    return false;
}

// The remainder's descriptor: an ordinary write open of the name, under the
// parent the target was created in (`created_in`, its checked descriptor)
// or else its checked parent now (open_entry_parent), never through a link
// and without waiting, since a FIFO put under the name would hold a
// blocking open for ever; it is taken only once it is seen to be the
// regular file created, and then made blocking again.  -1 with the last
// error set otherwise, and `replaced` set where something else is under
// the name.
static int open_own_for_writing(const char *name, int created_in, target_file *target)
{
    entry_parent parent = {created_in, name};
    if (created_in != AT_FDCWD)
        parent.name = name_under(parent, name);
    else if (!open_entry_parent(name, &parent))
        return -1;
    const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = openat(parent.fd, parent.name, flags);
    int error = errno;
    if (created_in == AT_FDCWD)
        close_entry_parent(&parent);
    struct stat st;
    if (fd < 0) {
        // A FIFO without a reader, or a socket: not the file created.
        target->replaced = error == ENXIO;
    } else if (fstat(fd, &st) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode) || !is_created_file(target, st)) {
        target->replaced = true;
    } else {
        // F_SETFL changes only the status flags, of which the open set
        // O_NONBLOCK alone.
        if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
            return fd;
        error = errno;
    }
    if (fd >= 0)
        close(fd);
    if (target->replaced)
        SetLastError(ERROR_FILE_INVALID);
    else
        fail_with(error);
    return -1;
}

static HANDLE reopened_handle(int fd, const target_file &target)
{
    posix_handle *h = new_handle(FILE_HANDLE);
    if (h == nullptr) {
        close(fd);
        return INVALID_HANDLE_VALUE;
    }
    h->fd = fd;
    // The file was checked to be the one created as it was opened.
    h->identity_known = true;
    h->device = static_cast<dev_t>(target.identity.volume);
    h->inode = static_cast<ino_t>(target.identity.index);
    return h;
}

// The file reopened is compared with the one created, whose identity the
// record took as it was created.
bool reopen_target(const char *name, target_file *target)
{
    int created_in = take_target_parent(target->handle);
    CloseHandle(target->handle);
    target->handle = INVALID_HANDLE_VALUE;
    int fd = open_own_for_writing(name, created_in, target);
    if (fd < 0 && !target->replaced && let_owner_write(name, target))
        fd = open_own_for_writing(name, created_in, target);
    if (created_in != AT_FDCWD) {
        DWORD error = GetLastError();
        close(created_in);
        SetLastError(error);
    }
    if (fd < 0)
        return false;
    target->handle = reopened_handle(fd, *target);
    return target->handle != INVALID_HANDLE_VALUE;
}

// The file systems (statfs types) whose syncfs writes the files' data to
// their own block device and commits it there: ext2/3/4, XFS, btrfs, F2FS.
// On a FUSE file system syncfs does not reach the daemon's storage, on a
// network file system not the server's, and of one not known nothing is
// assumed.
static const unsigned long FLUSHED_WHOLE_BY_SYNCFS[] = {0xEF53, 0x58465342, 0x9123683E, 0xF2F52010};

static bool type_flushed_whole_by_syncfs(unsigned long type)
{
    for (unsigned long known : FLUSHED_WHOLE_BY_SYNCFS)
        if (type == known)
            return true;
    return false;
}

// The answer for the device last asked about is kept, per thread: a file
// system's type does not change while it is mounted, and every file of a
// tree asks about the same one.
bool syncfs_writes_data_on(int fd, uint64_t device)
{
    thread_local bool known = false;
    thread_local uint64_t known_device = 0;
    thread_local bool known_answer = false;
    if (known && known_device == device)
        return known_answer;
    struct statfs fs;
    if ((fd == AT_FDCWD ? statfs(".", &fs) : fstatfs(fd, &fs)) != 0)
        return false;
    known = true;
    known_device = device;
    known_answer = type_flushed_whole_by_syncfs(static_cast<unsigned long>(fs.f_type));
    return known_answer;
}

bool open_for_read_back(const char *name, target_file *target, HANDLE *file)
{
    *file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                        nullptr);
    posix_handle *h = *file != INVALID_HANDLE_VALUE ? handle_of(*file, FILE_HANDLE) : nullptr;
    if (h == nullptr)
        return false;
    struct stat st;
    if (stat_handle(h, &st)) {
        target->replaced = !is_created_file(target, st);
        if (!target->replaced) {
            // The file's data is durable by now, so its clean pages can
            // all go: the reads then come from the drive.
            if (!h->direct)
                posix_fadvise(h->fd, 0, 0, POSIX_FADV_DONTNEED);
            return true;
        }
        SetLastError(ERROR_FILE_INVALID);
    }
    return give_up_read_back(file);
}

// A flush of the whole file system after the target's last write (syncfs,
// batch.h) leaves nothing for fdatasync to do where that flush writes the
// files' data; the batch says per target that it succeeded.
bool flush_target(target_file *target)
{
    posix_handle *h = handle_of(target->handle, FILE_HANDLE);
    if (h == nullptr)
        return false;
    bool covered = target->covered_by_file_system_flush && syncfs_writes_data_on(h->fd, target->identity.volume);
    return flush_descriptor(h, !covered);
}

// The times through the handle, the mode, set-id bits, ACLs and extended
// attributes by the name, on the created file only.
metadata_step carry_metadata(const char *name, source_file *source, target_file *target)
{
    metadata_step step = METADATA_CARRIED;
    BY_HANDLE_FILE_INFORMATION info = source->at_end;
    if (!source->end_seen && !GetFileInformationByHandle(source->handle, &info)) {
        step = METADATA_SOURCE_INFO;
    } else if (!SetFileTime(target->handle, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime)) {
        step = METADATA_TIMES;
    } else {
        // The content is on disk already; a failing close loses nothing.
        CloseHandle(source->handle);
        source->handle = INVALID_HANDLE_VALUE;
        if (!target->to_be_moved) {
            CloseHandle(target->handle);
            target->handle = INVALID_HANDLE_VALUE;
        }
        if (!set_final_mode(name, mode_from_attributes(info.dwFileAttributes), target))
            step = METADATA_ATTRIBUTES;
    }
    release_target(target);
    return step;
}

// Linux cannot remove a name only if it still refers to a given file: the
// name is checked and then removed.  A file put under the name between the
// two calls would lose that name; its owner could write to the directory
// and so remove it as well, and its content and attributes stay as they
// are.  That is the one window left open.
static bool unlink_own_file(const char *name, const target_file *target)
{
    struct stat st;
    if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        fail_with_errno();
        return false;
    }
    if (!is_created_file(target, st)) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    if (unlink(name) != 0) {
        fail_with_errno();
        return false;
    }
    return true;
}

// Deleting a name does not depend on the file's mode on Linux; the second
// try follows a look at the mode, and in a console signal's handler no
// mode is changed, since the change's own calls are not all
// async-signal-safe.
bool delete_target(const char *name, const target_file *target)
{
    if (unlink_own_file(name, target))
        return true;
    struct stat st;
    if (stat(name, &st) == 0 && (st.st_mode & S_IWUSR) == 0 && !in_console_signal_handler())
        set_own_mode(name, (st.st_mode & PERMISSION_BITS) | S_IWUSR, target, false);
    return unlink_own_file(name, target);
}
