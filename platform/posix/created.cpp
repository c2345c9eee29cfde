// The file this process created last, known by device and inode.  Between
// its creation and the last step of its copy, another user who may write to
// the destination directory can put something else under its name: a link
// to a file of root's, or a file of their own.  Every step that reaches the
// new file by its name goes through here, and acts on the name only while
// it still refers to the file created.  The engine copies one file at a
// time, so the last one created is the only one a later step can mean.
#include <fcntl.h>
#include <sys/stat.h>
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

// Through the descriptor's path, chmod and setxattr reach the very file
// that was opened and checked, whatever the name refers to by then.
bool set_own_mode(LPCSTR name, mode_t mode)
{
    struct stat st;
    int fd = open_own_file(name, &st);
    if (fd < 0)
        return false;
    char path[DESCRIPTOR_PATH_SIZE];
    descriptor_path(fd, path);
    bool ok = true;
    if (is_created_name(name)) {
        mode = permitted_mode(mode, created.source, st);
        // The extended attributes come with the source's own mode, not with
        // the owner-writable one that lets a read-only copy be reopened;
        // and before it, since setting an access ACL sets the group bits.
        if (mode == permitted_mode(created.source.st_mode & PERMISSION_BITS, created.source, st))
            ok = write_xattrs(path, created.xattrs);
    }
    if (ok)
        ok = chmod(path, mode) == 0;
    if (!ok)
        fail_with_errno();
    close(fd);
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
