// --archive on Linux (platform/archive.h): entries looked at with lstat,
// links and nodes made again with symlinkat and mknodat under a target
// directory's checked descriptor, and further names of a file with linkat.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../archive.h"
#include "internal.h"

static int64_t nanoseconds(const struct timespec &t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

static entry_kind kind_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return ENTRY_REGULAR;
    if (S_ISDIR(mode))
        return ENTRY_DIRECTORY;
    if (S_ISLNK(mode))
        return ENTRY_LINK;
    if (S_ISFIFO(mode))
        return ENTRY_FIFO;
    if (S_ISCHR(mode))
        return ENTRY_CHARACTER_DEVICE;
    if (S_ISBLK(mode))
        return ENTRY_BLOCK_DEVICE;
    return ENTRY_OTHER;
}

bool look_at_entry_itself(const char *name, entry_look *look)
{
    struct stat st;
    if (lstat(name, &st) != 0) {
        fail_with_errno();
        return false;
    }
    look->kind = kind_of_mode(st.st_mode);
    look->identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    look->links = static_cast<uint32_t>(st.st_nlink);
    look->record = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_size), nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
    return true;
}

// The source as it is now, only while it is still the entry that was
// looked at (else ERROR_FILE_INVALID: it changed under the copy).
static bool source_as_looked_at(const char *source, const entry_look *look, struct stat *st)
{
    if (lstat(source, st) != 0) {
        fail_with_errno();
        return false;
    }
    if (kind_of_mode(st->st_mode) != look->kind || static_cast<uint64_t>(st->st_ino) != look->identity.index ||
        static_cast<uint64_t>(st->st_dev) != look->identity.volume) {
        SetLastError(ERROR_FILE_INVALID);
        return false;
    }
    return true;
}

// A link's text in new memory, of whatever length: lstat's size is only a
// hint (some file systems give 0), so the buffer grows until it holds all.
static char *read_link_text_at(int directory, const char *name)
{
    size_t size = 256;
    for (;;) {
        char *text = static_cast<char *>(malloc(size));
        if (text == nullptr) {
            errno = ENOMEM;
            return nullptr;
        }
        ssize_t length = readlinkat(directory, name, text, size);
        if (length >= 0 && static_cast<size_t>(length) < size) {
            text[length] = '\0';
            return text;
        }
        free(text);
        if (length < 0)
            return nullptr;
        size *= 2;
    }
}

// The working mode of a new node: only its owner may reach it until it is
// complete.
static const mode_t WORKING_NODE_MODE = S_IRUSR | S_IWUSR;

// A link's text is null for a node.
static bool make_entry(const entry_parent &parent, const char *text, const struct stat &st)
{
    if (text != nullptr)
        return symlinkat(text, parent.fd, parent.name) == 0;
    return mknodat(parent.fd, parent.name, (st.st_mode & S_IFMT) | WORKING_NODE_MODE, st.st_rdev) == 0;
}

// exFAT through FUSE answers a mknod with EIO and leaves an empty regular
// file under the name.  The name was free (else EEXIST), so an empty file
// found there just after the failure is that call's, and goes.
static void remove_failed_node(const entry_parent &parent)
{
    int error = errno;
    struct stat left;
    if (error != EEXIST && fstatat(parent.fd, parent.name, &left, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(left.st_mode) && left.st_size == 0 && left.st_uid == geteuid())
        unlinkat(parent.fd, parent.name, 0);
    errno = error;
}

static remake_step make_entry_under_parent(const char *text, const struct stat &st, const char *temporary,
                                           target_file *record)
{
    entry_parent parent;
    if (!open_entry_parent(temporary, &parent))
        return REMAKE_CREATE;
    bool made_entry = make_entry(parent, text, st);
    if (!made_entry && text == nullptr)
        remove_failed_node(parent);
    struct stat made;
    bool ok = made_entry && fstatat(parent.fd, parent.name, &made, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok)
        record->identity = {static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino)};
    else
        fail_with_errno();
    // Without its identity no later step may touch it, so it goes now,
    // just made and under the checked parent.
    if (made_entry && !ok)
        remove_entry(parent, false);
    close_entry_parent(&parent);
    return ok ? REMADE : REMAKE_CREATE;
}

remake_step remake_entry(const char *source, const entry_look *look, const char *temporary, target_file *record)
{
    *record = {};
    record->handle = INVALID_HANDLE_VALUE;
    struct stat st;
    if (!source_as_looked_at(source, look, &st))
        return REMAKE_SOURCE;
    char *text = nullptr;
    if (S_ISLNK(st.st_mode) && (text = read_link_text_at(AT_FDCWD, source)) == nullptr) {
        fail_with_errno();
        return REMAKE_SOURCE;
    }
    remake_step step = make_entry_under_parent(text, st, temporary, record);
    free(text);
    return step;
}

// The owner, as root, and a node's mode, through a path descriptor of the
// entry checked to be the one made: a device node is never opened (an open
// can act on the device), and a link has no mode of its own.
static bool carry_owner_and_mode(const entry_parent &parent, const struct stat &source, const target_file *record)
{
    int fd = openat(parent.fd, parent.name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat made;
    bool ok = fstat(fd, &made) == 0;
    if (ok && !same_identity(record->identity, {static_cast<uint64_t>(made.st_dev),
                                                static_cast<uint64_t>(made.st_ino)})) {
        errno = 0;
        ok = false;
    }
    if (ok && running_as_root())
        ok = fchownat(fd, "", source.st_uid, source.st_gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) == 0 &&
             fstat(fd, &made) == 0;
    if (ok && !S_ISLNK(made.st_mode))
        ok = set_mode_as_kept({fd, true}, permitted_mode(source.st_mode & PERMISSION_BITS, source, made));
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

static bool carry_times(const entry_parent &parent, const struct stat &source)
{
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    return utimensat(parent.fd, parent.name, times, AT_SYMLINK_NOFOLLOW) == 0;
}

// A rename that refuses to replace, else a link and the removal of the
// temporary (a hard link to a symbolic link names the link itself); only
// of the entry made.  Nothing acts on the entry after its move, so unlike a
// file's it is not looked at again under its final name.  False with the
// last error set.
static bool move_entry(const entry_parent &parent, const char *temporary, const target_file &record)
{
    if (!holds_target(parent, temporary, record))
        return false;
    bool moved = renameat2(parent.fd, temporary, parent.fd, parent.name, RENAME_NOREPLACE) == 0 ||
                 (rename_flag_unsupported(errno) &&
                  move_without_replacing(parent, temporary, parent.name, PUBLISH_BY_LINK));
    if (!moved)
        fail_with_errno();
    return moved;
}

static void fail_step(void)
{
    if (errno == 0)
        SetLastError(ERROR_FILE_INVALID);
    else
        fail_with_errno();
}

remake_step finish_remade_entry(const char *source, const entry_look *look, const char *temporary,
                                const char *final_name, const target_file *record, bool entry_flushed_later)
{
    struct stat st;
    if (!source_as_looked_at(source, look, &st))
        return REMAKE_SOURCE;
    entry_parent parent;
    if (!open_entry_parent(final_name, &parent))
        return REMAKE_MOVE;
    entry_parent made = {parent.fd, name_under(parent, temporary)};
    remake_step step = REMADE;
    if (!carry_owner_and_mode(made, st, record))
        step = REMAKE_ATTRIBUTES;
    else if (!carry_times(made, st))
        step = REMAKE_TIMES;
    if (step != REMADE)
        fail_step();
    else if (!move_entry(parent, made.name, *record))
        step = REMAKE_MOVE;
    else if (!flush_entry(parent, final_name, record->identity.volume, entry_flushed_later)) {
        step = REMAKE_ENTRY_FLUSH;
        fail_with_errno();
    }
    close_entry_parent(&parent);
    return step;
}

static bool same_link_text(const char *name, const char *source)
{
    char *copied = read_link_text_at(AT_FDCWD, name);
    char *text = read_link_text_at(AT_FDCWD, source);
    bool same = copied != nullptr && text != nullptr && strcmp(copied, text) == 0;
    free(copied);
    free(text);
    return same;
}

bool holds_remade_copy_of(const char *name, const char *source, const entry_look *look)
{
    struct stat st, from;
    if (look_at_entry(name, &st) != 0 || !source_as_looked_at(source, look, &from) ||
        kind_of_mode(st.st_mode) != look->kind)
        return false;
    if (look->kind == ENTRY_LINK)
        return same_link_text(name, source);
    return st.st_rdev == from.st_rdev;
}

bool remove_leftover_entry(const char *temporary, const char *source, const entry_look *look)
{
    struct stat st, from;
    if (look_at_entry(temporary, &st) != 0 || !source_as_looked_at(source, look, &from))
        return true;
    bool owned = st.st_uid == geteuid() || (running_as_root() && st.st_uid == from.st_uid);
    if (!owned || !holds_remade_copy_of(temporary, source, look))
        return true;
    entry_parent parent;
    if (!open_entry_parent(temporary, &parent))
        return false;
    bool removed = unlinkat(parent.fd, parent.name, 0) == 0;
    if (!removed)
        fail_with_errno();
    close_entry_parent(&parent);
    return removed;
}

// What says that the file system cannot give the file one more name: it
// has no hard links (exFAT through FUSE says EPERM, vfat EPERM), or the
// file has as many as it takes (EMLINK).
static bool no_further_name(int error)
{
    return links_unsupported(error) || error == EMLINK;
}

bool link_to_copy(const char *copy, const char *name, bool entry_flushed_later)
{
    entry_parent from, to;
    if (!open_entry_parent(copy, &from))
        return false;
    if (!open_entry_parent(name, &to)) {
        close_entry_parent(&from);
        return false;
    }
    struct stat st;
    bool ok = fstatat(from.fd, from.name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        errno = 0;
        ok = false;
    }
    ok = ok && linkat(from.fd, from.name, to.fd, to.name, 0) == 0;
    if (!ok && no_further_name(errno))
        SetLastError(ERROR_NOT_SUPPORTED);
    else if (!ok)
        fail_step();
    // The new name is durable before the run reports success.
    if (ok && !flush_entry(to, name, static_cast<uint64_t>(st.st_dev), entry_flushed_later)) {
        fail_with_errno();
        ok = false;
    }
    close_entry_parent(&from);
    close_entry_parent(&to);
    return ok;
}

bool names_one_file(const char *name, const char *copy)
{
    struct stat a, b;
    return look_at_entry(name, &a) == 0 && look_at_entry(copy, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}
