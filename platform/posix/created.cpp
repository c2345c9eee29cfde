// The file this process created last, known by device and inode.  Between
// its creation and the last step of its copy, another user who may write to
// the destination directory can put something else under its name: a link
// to a file of root's, or a file of their own.  Every step that reaches the
// new file by its name goes through here, and acts on the name only while
// it still refers to the file created.  The engine copies one file at a
// time, so the last one created is the only one a later step can mean.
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

static created_file created = {nullptr, 0, 0, {}, {nullptr, 0, 0}};

void forget_created(void)
{
    free(created.name);
    free_xattrs(&created.xattrs);
    created = {nullptr, 0, 0, {}, {nullptr, 0, 0}};
}

bool remember_created(LPCSTR name, const struct stat &copy, const struct stat &source, int source_fd)
{
    forget_created();
    created.name = strdup(name);
    if (created.name == nullptr) {
        errno = ENOMEM;
        return false;
    }
    created.device = copy.st_dev;
    created.inode = copy.st_ino;
    created.source = source;
    read_xattrs(source_fd, false, &created.xattrs);
    return true;
}

static bool is_created_name(LPCSTR name)
{
    return created.name != nullptr && strcmp(created.name, name) == 0;
}

static bool is_created_file(const struct stat &st)
{
    return st.st_dev == created.device && st.st_ino == created.inode;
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
    else if (is_created_name(name) && !is_created_file(*st))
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
    if (is_created_name(name)) {
        mode = permitted_mode(mode, created.source, st);
        // The extended attributes come with the source's own mode, not with
        // the owner-writable one that lets a read-only copy be reopened;
        // and before it, since setting an access ACL sets the group bits.
        if (mode == permitted_mode(created.source.st_mode & PERMISSION_BITS, created.source, st))
            ok = write_xattrs(file, created.xattrs);
    }
    if (ok)
        ok = reach_chmod(file, mode);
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
    if (is_created_name(name)) {
        struct stat st;
        if (fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            fail_with_errno();
            return false;
        }
        if (!is_created_file(st)) {
            SetLastError(ERROR_FILE_INVALID);
            return false;
        }
    }
    if (unlink(name) != 0) {
        fail_with_errno();
        return false;
    }
    if (is_created_name(name))
        forget_created();
    return true;
}
