// Directories: creation from a template, the late mode that lets the copy
// fill a read-only one (finish_target_directory, targets.h), and opening
// one for its information and times.
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// The target directories met by this process, created or reused, known by
// device and inode.  A created one waits for its entries before it gets its
// final permission bits and its template's extended attributes; a reused
// one keeps its own.  Only a directory in this list is given times, and
// an entry is created in it only through a descriptor checked to be it,
// found by the path the engine gave it.  A created one's path also serves
// an interrupted run, whose end gives it its final bits
// (finish_target_directories_now).  The copying thread alone writes the list; a
// console signal's handler, which runs on that thread, reads it: so an
// entry is complete before it is linked in (one pointer store) and
// unlinked before it is freed.
struct target_directory {
    dev_t device;
    ino_t inode;
    bool created;
    mode_t mode;
    xattr_set xattrs;
    char *path;
    target_directory *next;
};

static target_directory *volatile target_directories = nullptr;

static bool add_target_directory(const struct stat &st, bool created, mode_t mode, const xattr_set &xattrs,
                                 const char *path)
{
    target_directory *p = static_cast<target_directory *>(malloc(sizeof *p));
    if (p == nullptr)
        return false;
    *p = {st.st_dev, st.st_ino, created, mode, xattrs, strdup(path), target_directories};
    if (p->path == nullptr) {
        free(p);
        return false;
    }
    std::atomic_signal_fence(std::memory_order_release);
    target_directories = p;
    return true;
}

void finish_target_directories_now(void)
{
    for (target_directory *p = target_directories; p != nullptr; p = p->next)
        if (p->created && p->path != nullptr)
            chmod(p->path, p->mode);
}

static target_directory *volatile *find_target_directory(const struct stat &st)
{
    for (target_directory *volatile *link = &target_directories; *link != nullptr; link = &(*link)->next)
        if ((*link)->device == st.st_dev && (*link)->inode == st.st_ino)
            return link;
    return nullptr;
}

static bool give_final_mode(const posix_handle *h, const target_directory &d)
{
    file_reach directory = {h->fd, h->path_only};
    return write_xattrs(directory, d.xattrs) && set_mode_as_kept(directory, d.mode);
}

static bool apply_late_mode(posix_handle *h)
{
    if (!h->for_writing || h->late_mode_done)
        return true;
    h->late_mode_done = true;
    struct stat st;
    if (fstat(h->fd, &st) != 0)
        return false;
    target_directory *volatile *link = find_target_directory(st);
    if (link == nullptr)
        return true;
    target_directory *p = *link;
    bool ok = !p->created || give_final_mode(h, *p);
    int error = errno;
    *link = p->next;
    std::atomic_signal_fence(std::memory_order_release);
    free_xattrs(&p->xattrs);
    free(p->path);
    free(p);
    errno = error;
    return ok;
}

bool finish_target_directory(HANDLE directory)
{
    posix_handle *h = handle_of(directory, DIRECTORY_HANDLE);
    if (h == nullptr)
        return false;
    if (apply_late_mode(h))
        return true;
    fail_with_errno();
    return false;
}

// The template's mode and owner, and its extended attributes when it may be
// read (one that may not be read cannot be listed either, and its copy
// fails there).
static bool read_template(LPCSTR path, struct stat *st, xattr_set *xattrs)
{
    *xattrs = {nullptr, 0, 0};
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno == EACCES && stat(path, st) == 0;
    bool ok = fstat(fd, st) == 0;
    if (ok)
        read_xattrs(fd, true, xattrs);
    close(fd);
    return ok;
}

// ---------------------------------------------------------------------
// Entries of the target directories

// The newest record of a target directory of that name: a directory
// reused after another of its name was given its times has a record of
// its own.
static const target_directory *target_directory_named(const char *path, size_t length)
{
    for (const target_directory *p = target_directories; p != nullptr; p = p->next)
        if (p->path != nullptr && strlen(p->path) == length && memcmp(p->path, path, length) == 0)
            return p;
    return nullptr;
}

// The parent's own file, never what a link there points to (a path
// descriptor serves even where the directory may not be read), and only
// while it is the directory recorded.
static int open_recorded_directory(const char *path, size_t length, const target_directory &d)
{
    char *own_path = strndup(path, length);
    if (own_path == nullptr) {
        fail_with(ENOMEM);
        return -1;
    }
    int fd = open(own_path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    free(own_path);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        fail_with_errno();
    } else if (S_ISLNK(st.st_mode)) {
        fail_with(ELOOP);
    } else if (st.st_dev != d.device || st.st_ino != d.inode) {
        SetLastError(ERROR_FILE_INVALID);
    } else {
        return fd;
    }
    if (fd >= 0)
        close(fd);
    return -1;
}

// Between the creation of a target directory and that of each of its
// entries, another user who may write to the destination can put a link
// under the directory's name: an entry created by its path would then be
// created where the link points.
bool open_entry_parent(LPCSTR path, entry_parent *parent)
{
    *parent = {AT_FDCWD, path};
    const char *slash = strrchr(path, '/');
    if (slash == nullptr || slash == path)
        return true;
    size_t length = static_cast<size_t>(slash - path);
    const target_directory *d = target_directory_named(path, length);
    // Any other parent is the destination, or lies above it: the user named it.
    if (d == nullptr)
        return true;
    // Every later step reaches the entry by its whole name, which must be
    // one the system takes, as it had to be when entries were made by name.
    if (strlen(path) >= PATH_MAX) {
        fail_with(ENAMETOOLONG);
        return false;
    }
    int fd = open_recorded_directory(path, length, *d);
    if (fd < 0)
        return false;
    *parent = {fd, slash + 1};
    return true;
}

void close_entry_parent(entry_parent *parent)
{
    if (parent->fd != AT_FDCWD)
        close(parent->fd);
    parent->fd = AT_FDCWD;
}

// Removes what this process created and could not complete.  Under its
// parent's descriptor it is the entry of the directory checked; by name it
// is what the name refers to now.
void remove_entry(const entry_parent &parent, bool directory)
{
    if (parent.fd != AT_FDCWD)
        unlinkat(parent.fd, parent.name, directory ? AT_REMOVEDIR : 0);
    else if (directory)
        rmdir(parent.name);
    else
        unlink(parent.name);
}

// ---------------------------------------------------------------------
// Creation

// A directory of that name already there is remembered as reused, when it
// is one and not a link to one.
// Set for the run by continue_in_existing_directories.
static bool adopt_existing = false;

void continue_in_existing_directories(bool adopt)
{
    adopt_existing = adopt;
}

static bool set_up_directory(int fd, const struct stat &template_st, xattr_set *xattrs, const char *path);

// An existing directory the run's own user owns (as root, the template's
// owner too, whom an earlier run gave it), taken on as if created.
static bool adopted(const entry_parent &parent, const struct stat &st, const struct stat &template_st,
                    xattr_set *xattrs, LPCSTR path)
{
    if (!adopt_existing || (st.st_uid != geteuid() && !(running_as_root() && st.st_uid == template_st.st_uid)))
        return false;
    int fd = openat(parent.fd, parent.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat again;
    bool ok = fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
              set_up_directory(fd, template_st, xattrs, path);
    close(fd);
    return ok;
}

static void note_existing_directory(LPCSTR path, const entry_parent &parent, const struct stat &template_st,
                                    xattr_set *xattrs)
{
    struct stat st;
    if (fstatat(parent.fd, parent.name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        find_target_directory(st) == nullptr && !adopted(parent, st, template_st, xattrs, path))
        add_target_directory(st, false, 0, {nullptr, 0, 0}, path);
}

// The new directory, reached through a descriptor of its own from its
// creation on: its owner (as root), its working mode, and its record.
static bool set_up_directory(int fd, const struct stat &template_st, xattr_set *xattrs, const char *path)
{
    if (!carry_owner(fd, template_st))
        return false;
    struct stat new_st;
    if (fstat(fd, &new_st) != 0)
        return false;
    // fchmod, unlike the mode given to mkdir, is not cut by the umask.
    mode_t final_mode = permitted_mode(template_st.st_mode & PERMISSION_BITS, template_st, new_st);
    if (!set_mode_as_kept({fd, false}, final_mode | S_IRWXU))
        return false;
    if (!add_target_directory(new_st, true, final_mode, *xattrs, path)) {
        errno = ENOMEM;
        return false;
    }
    *xattrs = {nullptr, 0, 0};
    return true;
}

static BOOL make_directory(LPCSTR lpNewDirectory, const struct stat &template_st, xattr_set *xattrs_given);
static BOOL make_directory_at(const entry_parent &parent, LPCSTR lpNewDirectory, const struct stat &template_st,
                              xattr_set *xattrs);

// Makes the directory and its record.  A template whose owner lacks any of
// read, write and search gives a directory that waits for its final bits:
// the console signals are held off until those bits are registered, since
// an interruption in between would leave it with its working mode.
BOOL CreateDirectoryExA(LPCSTR lpTemplateDirectory, LPCSTR lpNewDirectory, LPSECURITY_ATTRIBUTES)
{
    struct stat template_st;
    xattr_set xattrs;
    if (!read_template(lpTemplateDirectory, &template_st, &xattrs)) {
        fail_with_errno();
        return FALSE;
    }
    bool hold = (template_st.st_mode & S_IRWXU) != S_IRWXU;
    sigset_t held;
    if (hold)
        hold_console_signals(&held);
    BOOL made = make_directory(lpNewDirectory, template_st, &xattrs);
    if (hold)
        release_console_signals(&held);
    return made;
}

// Under its parent's checked descriptor where the parent is a target
// directory (open_entry_parent), else by name.
static BOOL make_directory(LPCSTR lpNewDirectory, const struct stat &template_st, xattr_set *xattrs)
{
    entry_parent parent;
    BOOL made = open_entry_parent(lpNewDirectory, &parent) &&
                make_directory_at(parent, lpNewDirectory, template_st, xattrs);
    close_entry_parent(&parent);
    free_xattrs(xattrs);
    return made;
}

static BOOL make_directory_at(const entry_parent &parent, LPCSTR lpNewDirectory, const struct stat &template_st,
                              xattr_set *xattrs)
{
    int made = parent.fd == AT_FDCWD ? mkdir(parent.name, S_IRWXU) : mkdirat(parent.fd, parent.name, S_IRWXU);
    if (made != 0) {
        int error = errno;
        if (error == EEXIST)
            note_existing_directory(lpNewDirectory, parent, template_st, xattrs);
        fail_with(error);
        return FALSE;
    }
    int fd = openat(parent.fd, parent.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && set_up_directory(fd, template_st, xattrs, lpNewDirectory);
    int error = errno;
    if (fd >= 0)
        close(fd);
    if (!ok) {
        // Undoes a creation that could not be completed.
        remove_entry(parent, true);
        fail_with(error);
        return FALSE;
    }
    return TRUE;
}

// Opens the name's own directory, never one a link there points to.  A
// directory opened for writing must be one this process created or reused:
// another one put under the name is refused with ERROR_FILE_INVALID.
static bool is_target_directory(const posix_handle *h)
{
    struct stat st;
    if (!stat_handle(h, &st))
        return false;
    if (find_target_directory(st) != nullptr)
        return true;
    SetLastError(ERROR_FILE_INVALID);
    return false;
}

// Directories open read-only, since Linux cannot open them for writing;
// where even reading is denied, or only their information is asked for
// (an access of 0), a path descriptor still gives their information and,
// through its path, their times.
HANDLE open_directory(LPCSTR path, DWORD access)
{
    posix_handle *h = new_handle(DIRECTORY_HANDLE);
    if (h == nullptr)
        return INVALID_HANDLE_VALUE;
    h->for_writing = (access & GENERIC_WRITE) != 0;
    int own = h->for_writing ? O_NOFOLLOW : 0;
    h->fd = access == 0 ? -1 : open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | own);
    if (access == 0 || (h->fd < 0 && errno == EACCES)) {
        h->fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC | own);
        h->path_only = true;
    }
    if (h->fd < 0) {
        fail_with_errno();
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }
    if (h->for_writing && !is_target_directory(h)) {
        close(h->fd);
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}
