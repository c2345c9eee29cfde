// The files this process created and has not completed, known by device
// and inode.  Between its creation and the last step of its copy, another
// user who may write to the destination directory can put something else
// under its name: a link to a file of root's, or a file of their own.
// Every step that reaches a new file by its name goes through here, and
// acts on the name only while it still refers to the file created.  Files
// wait in batches for their last steps (batch.cpp), so several can be
// between their creation and their final mode at once; each is forgotten
// once it has that mode, or is deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

struct created_file {
    char *name;
    dev_t device;
    ino_t inode;
    // The source's owner and group, against which the set-id bits of the
    // final mode are checked, and its extended attributes.
    struct stat source;
    xattr_set xattrs;
};

static created_file *created_files = nullptr;
static size_t created_count = 0;
static size_t created_capacity = 0;

static created_file *created_named(LPCSTR name)
{
    for (size_t i = 0; i < created_count; i++)
        if (strcmp(created_files[i].name, name) == 0)
            return &created_files[i];
    return nullptr;
}

static void forget(created_file *file)
{
    free(file->name);
    free_xattrs(&file->xattrs);
    *file = created_files[--created_count];
}

static created_file *new_created_record(void)
{
    if (created_count == created_capacity) {
        size_t capacity = created_capacity == 0 ? 16 : 2 * created_capacity;
        void *grown = realloc(created_files, capacity * sizeof *created_files);
        if (grown == nullptr)
            return nullptr;
        created_files = static_cast<created_file *>(grown);
        created_capacity = capacity;
    }
    return &created_files[created_count];
}

bool remember_created(LPCSTR name, const struct stat &copy, const struct stat &source, int source_fd)
{
    created_file *stale = created_named(name);
    if (stale != nullptr)
        forget(stale);
    created_file *file = new_created_record();
    char *kept = file != nullptr ? strdup(name) : nullptr;
    if (kept == nullptr) {
        errno = ENOMEM;
        return false;
    }
    *file = {kept, copy.st_dev, copy.st_ino, source, {nullptr, 0, 0}};
    read_xattrs(source_fd, false, &file->xattrs);
    created_count++;
    return true;
}

static bool is_created_file(const created_file *file, const struct stat &st)
{
    return st.st_dev == file->device && st.st_ino == file->inode;
}

void descriptor_path(int fd, char *path)
{
    snprintf(path, DESCRIPTOR_PATH_SIZE, "/proc/self/fd/%d", fd);
}

bool reach_chmod(file_reach file, mode_t mode)
{
    if (!file.path_only)
        return fchmod(file.fd, mode) == 0;
    char path[DESCRIPTOR_PATH_SIZE];
    descriptor_path(file.fd, path);
    return chmod(path, mode) == 0;
}

bool reach_setxattr(file_reach file, const char *name, const void *value, size_t size)
{
    if (!file.path_only)
        return fsetxattr(file.fd, name, value, size, 0) == 0;
    char path[DESCRIPTOR_PATH_SIZE];
    descriptor_path(file.fd, path);
    return setxattr(path, name, value, size, 0) == 0;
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
// following a last link, checked to be the created file where the name is
// that file's.  -1 with the last error set otherwise.
static int open_own_file(LPCSTR name, struct stat *st)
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
    else if (created_named(name) != nullptr && !is_created_file(created_named(name), *st))
        replaced = true;
    else
        return fd;
    close(fd);
    if (replaced)
        SetLastError(ERROR_FILE_INVALID);
    return -1;
}

// chmod and setxattr reach the very file that was opened and checked,
// whatever the name refers to by then.
bool set_own_mode(LPCSTR name, mode_t mode)
{
    struct stat st;
    int own = open_own_file(name, &st);
    if (own < 0)
        return false;
    file_reach file = reach_own_file(name, own, st);
    bool ok = true;
    bool final = false;
    created_file *created = created_named(name);
    if (created != nullptr) {
        mode = permitted_mode(mode, created->source, st);
        // The extended attributes come with the source's own mode, not with
        // the owner-writable one that lets a read-only copy be reopened;
        // and before it, since setting an access ACL sets the group bits.
        final = mode == permitted_mode(created->source.st_mode & PERMISSION_BITS, created->source, st);
        if (final)
            ok = write_xattrs(file, created->xattrs);
    }
    if (ok)
        ok = set_mode_as_kept(file, mode);
    // With its final mode the file is complete: no later step means it.
    if (ok && final)
        forget(created);
    if (!ok)
        fail_with_errno();
    if (!file.path_only)
        close(file.fd);
    close(own);
    return ok;
}

// Linux cannot remove a name only if it still refers to a given file: the
// name is checked and then removed.  A file put under the name between the
// two calls would lose that name; its owner could write to the directory
// and so remove it as well, and its content and attributes stay as they
// are.  That is the one window left open.
bool delete_own_file(LPCSTR name)
{
    created_file *created = created_named(name);
    if (created != nullptr) {
        struct stat st;
        if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail_with_errno();
            return false;
        }
        if (!is_created_file(created, st)) {
            SetLastError(ERROR_FILE_INVALID);
            return false;
        }
    }
    if (unlink(name) != 0) {
        fail_with_errno();
        return false;
    }
    // In a console signal's handler nothing may be freed; the process
    // ends right after.
    created = created_named(name);
    if (created != nullptr && !in_console_signal_handler())
        forget(created);
    return true;
}
