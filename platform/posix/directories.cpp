// Directories: creation from a template, the late mode that lets the copy
// fill a read-only one, and opening one for its information and times.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// The directories created by this process whose final permission bits
// wait for their entries, known by device and inode.
struct late_mode {
    dev_t device;
    ino_t inode;
    mode_t mode;
    late_mode *next;
};

static late_mode *late_modes = nullptr;

static bool add_late_mode(const struct stat &st, mode_t mode)
{
    late_mode *p = static_cast<late_mode *>(malloc(sizeof *p));
    if (p == nullptr)
        return false;
    *p = {st.st_dev, st.st_ino, mode, late_modes};
    late_modes = p;
    return true;
}

bool apply_late_mode(posix_handle *h)
{
    if (late_modes == nullptr || !h->for_writing)
        return true;
    struct stat st;
    if (fstat(h->fd, &st) != 0)
        return false;
    for (late_mode **link = &late_modes; *link != nullptr; link = &(*link)->next) {
        late_mode *p = *link;
        if (p->device != st.st_dev || p->inode != st.st_ino)
            continue;
        int result = chmod(h->path, p->mode);
        *link = p->next;
        free(p);
        return result == 0;
    }
    return true;
}

// Undoes a directory creation that could not be completed.
static BOOL abandon_directory(LPCSTR path)
{
    int error = errno;
    rmdir(path);
    fail_with(error);
    return FALSE;
}

BOOL CreateDirectoryExA(LPCSTR lpTemplateDirectory, LPCSTR lpNewDirectory, LPSECURITY_ATTRIBUTES)
{
    struct stat template_st;
    if (stat(lpTemplateDirectory, &template_st) != 0) {
        fail_with_errno();
        return FALSE;
    }
    if (mkdir(lpNewDirectory, S_IRWXU) != 0) {
        fail_with_errno();
        return FALSE;
    }
    // chmod, unlike the mode given to mkdir, is not cut by the umask.
    mode_t final_mode = template_st.st_mode & PERMISSION_BITS;
    mode_t working_mode = final_mode | S_IRWXU;
    if (chmod(lpNewDirectory, working_mode) != 0)
        return abandon_directory(lpNewDirectory);
    if (working_mode == final_mode)
        return TRUE;
    struct stat new_st;
    if (stat(lpNewDirectory, &new_st) != 0)
        return abandon_directory(lpNewDirectory);
    if (!add_late_mode(new_st, final_mode)) {
        errno = ENOMEM;
        return abandon_directory(lpNewDirectory);
    }
    return TRUE;
}

// Directories open read-only, since Linux cannot open them for writing;
// where even reading is denied, a path descriptor still gives their
// information and, through the path, their times.
HANDLE open_directory(LPCSTR path, DWORD access)
{
    posix_handle *h = new_handle(DIRECTORY_HANDLE);
    if (h == nullptr)
        return INVALID_HANDLE_VALUE;
    h->path = strdup(path);
    h->for_writing = (access & GENERIC_WRITE) != 0;
    if (h->path != nullptr) {
        h->fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (h->fd < 0 && errno == EACCES)
            h->fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        errno = ENOMEM;
    }
    if (h->fd < 0) {
        fail_with_errno();
        free_handle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}
