// Directories: creation from a template, the late mode that lets the copy
// fill a read-only one (finish_target_directory, targets.h), and opening
// one for its information and times.
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"

// The target directories met by this process, created or reused, known by
// device and inode.  A created one stays the running user's, owner-only,
// while its entries are made, and only then gets its template's owner (as
// root), final permission bits and extended attributes, through the
// descriptor it was opened with as it was made (`fd`), never by a name
// that someone may have pointed elsewhere by then: that descriptor also
// serves an interrupted run (finish_target_directories_now).  A reused one
// keeps its own.  Only a directory in this list is given times, and an
// entry is created in it only through a descriptor checked to be it, found
// by the path the engine gave it.  The copying thread alone writes the list; a
// console signal's handler, which runs on that thread, reads it: so an
// entry is complete before it is linked in (one pointer store) and
// unlinked before it is freed.
struct target_directory {
    dev_t device;
    ino_t inode;
    bool created;
    // Made by this run, empty then, on a file system that compares names
    // byte for byte: any entry in it since is the run's own, one name each,
    // or put there by its own user or a privileged one.  A directory taken
    // on with --continue is created, not made.
    bool made;
    int fd;
    struct stat template_st;
    xattr_set xattrs;
    char *path;
    target_directory *next;
};

static target_directory *volatile target_directories = nullptr;

// The workers that copy files (copy/workers.h) look up their parents while
// the copying thread may link a record in or take one out: both hold this
// lock.  The signal handler, which runs on the copying thread, takes none:
// the order of the stores above keeps the list whole for it.
static std::mutex target_directories_lock;

// `fd` is -1 for a reused one, and the template's look empty.
static bool add_target_directory(const struct stat &st, int fd, const struct stat &template_st,
                                 const xattr_set &xattrs, const char *path, bool made)
{
    target_directory *p = static_cast<target_directory *>(malloc(sizeof *p));
    if (p == nullptr)
        return false;
    *p = {st.st_dev, st.st_ino, fd >= 0, made, fd, template_st, xattrs, strdup(path), target_directories};
    if (p->path == nullptr) {
        free(p);
        return false;
    }
    std::lock_guard<std::mutex> lock(target_directories_lock);
    std::atomic_signal_fence(std::memory_order_release);
    target_directories = p;
    return true;
}

// The template's owner first (a change of owner clears set-id bits), then
// the extended attributes (setting an access ACL sets the group bits),
// then the mode.  Async-signal-safe: system calls on the kept descriptor.
static bool give_final_mode(const target_directory &d)
{
    file_reach directory = {d.fd, false};
    struct stat now;
    if (!carry_owner(d.fd, d.template_st) || fstat(d.fd, &now) != 0)
        return false;
    mode_t mode = permitted_mode(d.template_st.st_mode & PERMISSION_BITS, d.template_st, now);
    return write_xattrs(directory, d.xattrs) && set_mode_as_kept(directory, mode);
}

void finish_target_directories_now(void)
{
    for (target_directory *p = target_directories; p != nullptr; p = p->next)
        if (p->created)
            give_final_mode(*p);
}

static target_directory *volatile *find_target_directory(const struct stat &st)
{
    for (target_directory *volatile *link = &target_directories; *link != nullptr; link = &(*link)->next)
        if ((*link)->device == st.st_dev && (*link)->inode == st.st_ino)
            return link;
    return nullptr;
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
    bool ok = !p->created || give_final_mode(*p);
    int error = errno;
    {
        std::lock_guard<std::mutex> lock(target_directories_lock);
        *link = p->next;
    }
    std::atomic_signal_fence(std::memory_order_release);
    if (p->created)
        close(p->fd);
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
static bool target_directory_named(const char *path, size_t length, target_directory *found)
{
    std::lock_guard<std::mutex> lock(target_directories_lock);
    for (const target_directory *p = target_directories; p != nullptr; p = p->next)
        if (p->path != nullptr && strlen(p->path) == length && memcmp(p->path, path, length) == 0) {
            *found = *p;
            return true;
        }
    return false;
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

// The record of the target directory that holds `path`, where its parent
// is one.  *slash is the path's last separator.
static bool recorded_parent_of(LPCSTR path, target_directory *d, const char **slash)
{
    *slash = strrchr(path, '/');
    if (*slash == nullptr || *slash == path)
        return false;
    return target_directory_named(path, static_cast<size_t>(*slash - path), d);
}

bool recorded_parent_device(const char *path, dev_t *device)
{
    target_directory d;
    const char *slash = nullptr;
    if (!recorded_parent_of(path, &d, &slash))
        return false;
    *device = d.device;
    return true;
}

bool in_created_target_directory(const char *path)
{
    target_directory d;
    const char *slash = nullptr;
    return recorded_parent_of(path, &d, &slash) && d.created;
}

// The checked parent of the final name last found free on this thread
// (name_is_free), kept for the creation of that file's temporary, or of
// the file itself, a few calls later, if that is the next use of a target
// directory's descriptor on the same thread (open_parent_for_file).  The
// one check of the directory's name serves both, as one open of it would;
// the file is made in the directory recorded either way.  Any other use
// drops it.  Each thread keeps its own, so no other thread closes it
// under it.
struct kept_parent {
    int fd;
    dev_t device;
    ino_t inode;
};

static thread_local kept_parent kept = {-1, 0, 0};

static void drop_kept_parent(void)
{
    if (kept.fd >= 0)
        close(kept.fd);
    kept.fd = -1;
}

// The kept descriptor where it is that of `d`, else -1 (and it is dropped).
static int take_kept_parent(const target_directory &d)
{
    int fd = kept.fd;
    kept.fd = -1;
    if (fd >= 0 && kept.device == d.device && kept.inode == d.inode)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

void keep_entry_parent(LPCSTR path, entry_parent *parent)
{
    target_directory d;
    const char *slash = nullptr;
    drop_kept_parent();
    if (parent->fd != AT_FDCWD && recorded_parent_of(path, &d, &slash)) {
        kept = {parent->fd, d.device, d.inode};
        parent->fd = AT_FDCWD;
    }
    close_entry_parent(parent);
}

// Between the creation of a target directory and that of each of its
// entries, another user who may write to the destination can put a link
// under the directory's name: an entry created by its path would then be
// created where the link points.
static bool open_parent(LPCSTR path, entry_parent *parent, bool take_kept)
{
    *parent = {AT_FDCWD, path};
    target_directory d;
    const char *slash = nullptr;
    // Any other parent is the destination, or lies above it: the user named it.
    if (!recorded_parent_of(path, &d, &slash)) {
        drop_kept_parent();
        return true;
    }
    // Every later step reaches the entry by its whole name, which must be
    // one the system takes, as it had to be when entries were made by name.
    if (strlen(path) >= PATH_MAX) {
        drop_kept_parent();
        fail_with(ENAMETOOLONG);
        return false;
    }
    int fd = -1;
    if (take_kept)
        fd = take_kept_parent(d);
    else
        drop_kept_parent();
    if (fd < 0)
        fd = open_recorded_directory(path, static_cast<size_t>(slash - path), d);
    if (fd < 0)
        return false;
    *parent = {fd, slash + 1, d.made};
    return true;
}

bool open_entry_parent(LPCSTR path, entry_parent *parent)
{
    return open_parent(path, parent, false);
}

bool open_parent_for_file(LPCSTR path, entry_parent *parent)
{
    return open_parent(path, parent, true);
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

// A name under a target directory that turns out to be a link is in the
// way, as a file there is: followed, it would lead the entries wherever its
// owner pointed it.  Only a directory of its own is reused.
bool reuse_target_directory(const char *name)
{
    entry_parent parent;
    if (!open_entry_parent(name, &parent))
        return false;
    int fd = openat(parent.fd, parent.name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close_entry_parent(&parent);
    struct stat st;
    bool reused = fd >= 0 && fstat(fd, &st) == 0 &&
                  (find_target_directory(st) != nullptr || add_target_directory(st, -1, {}, {nullptr, 0, 0}, name, false));
    if (fd >= 0)
        close(fd);
    if (!reused)
        SetLastError(ERROR_ALREADY_EXISTS);
    return reused;
}

// The file systems (statfs types) that compare names byte for byte but in
// a directory flagged to fold case: ext2/3/4, XFS, btrfs, F2FS, tmpfs.
// FAT, exFAT and NTFS fold case, a FUSE or network file system's server
// may, and of one not known nothing is assumed: in a directory that folds
// case, two names of one listing can be one target name.
static const unsigned long EXACT_NAME_TYPES[] = {0xEF53, 0x58465342, 0x9123683E, 0xF2F52010, 0x01021994};
static const int CASE_FOLDING_FLAG = 0x40000000;

static bool names_compare_exactly(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0)
        return false;
    bool exact = false;
    for (unsigned long type : EXACT_NAME_TYPES)
        exact = exact || static_cast<unsigned long>(fs.f_type) == type;
    int flags = 0;
    return exact && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & CASE_FOLDING_FLAG) == 0;
}

// The new directory, reached through a descriptor of its own from its
// creation on, which its record keeps: owner-only (fchmod, unlike the mode
// given to mkdir, is not cut by the umask) until its final mode.
static bool set_up_directory(int fd, const struct stat &template_st, xattr_set *xattrs, const char *path, bool made)
{
    if (!drop_inherited_acls(fd, true) || fchmod(fd, S_IRWXU) != 0)
        return false;
    struct stat new_st;
    if (fstat(fd, &new_st) != 0)
        return false;
    if (!add_target_directory(new_st, fd, template_st, *xattrs, path, made && names_compare_exactly(fd))) {
        errno = ENOMEM;
        return false;
    }
    *xattrs = {nullptr, 0, 0};
    return true;
}

// With --continue, a directory already under the name that the run's own
// user owns (as root, the template's owner too, whom an earlier run gave
// it) is taken on as if created: an earlier run cut by a hard kill left it
// with its working mode, and it ends with its source's.  As root it is
// made root's, owner-only, until its entries are in, as a new one is: its
// owner could otherwise plant links in it while it is filled.  Anything
// else there is left to reuse_target_directory.
static bool adopt_existing = false;

void continue_in_existing_directories(bool adopt)
{
    adopt_existing = adopt;
}

static bool may_adopt(const struct stat &st, const struct stat &template_st)
{
    return st.st_uid == geteuid() || (running_as_root() && st.st_uid == template_st.st_uid);
}

static void adopt_existing_directory(const entry_parent &parent, const struct stat &template_st, xattr_set *xattrs,
                                     LPCSTR path)
{
    if (!adopt_existing)
        return;
    int fd = openat(parent.fd, parent.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && find_target_directory(st) == nullptr && may_adopt(st, template_st) &&
              (st.st_uid == geteuid() || fchown(fd, geteuid(), getegid()) == 0) &&
              set_up_directory(fd, template_st, xattrs, path, false);
    if (!ok)
        close(fd);
}

static BOOL make_directory(LPCSTR lpNewDirectory, const struct stat &template_st, xattr_set *xattrs_given);
static BOOL make_directory_at(const entry_parent &parent, LPCSTR lpNewDirectory, const struct stat &template_st,
                              xattr_set *xattrs);

// Makes the directory and its record.  Every new directory waits for its
// final owner and bits: the console signals are held off until its record
// is registered, since an interruption in between would leave it with its
// working mode.
BOOL CreateDirectoryExA(LPCSTR lpTemplateDirectory, LPCSTR lpNewDirectory, LPSECURITY_ATTRIBUTES)
{
    struct stat template_st;
    xattr_set xattrs;
    if (!read_template(lpTemplateDirectory, &template_st, &xattrs)) {
        fail_with_errno();
        return FALSE;
    }
    sigset_t held;
    hold_console_signals(&held);
    BOOL made = make_directory(lpNewDirectory, template_st, &xattrs);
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
            adopt_existing_directory(parent, template_st, xattrs, lpNewDirectory);
        fail_with(error);
        return FALSE;
    }
    int fd = openat(parent.fd, parent.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0 && set_up_directory(fd, template_st, xattrs, lpNewDirectory, true);
    int error = errno;
    if (fd >= 0 && !ok)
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
