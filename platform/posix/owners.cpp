// Owners and set-id bits: a copy never gives anyone more than its source
// gave.  Root carries the owner and group over; any other user cannot, and
// then a set-id bit stays only where the copy's owner or group is still the
// source's.  A file system that keeps no owners takes neither.
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "internal.h"

// statfs's f_type of the file systems whose files all show the owner and
// group that the mount gives, FAT (vfat, msdos) and exFAT, and of FUSE,
// whose drivers (exfat-fuse among them) answer for owners as far as the
// storage behind them can.  There EPERM for another owner, or for set-id
// and sticky bits, says what the file system cannot keep.
static const long FAT_MAGIC = 0x4d44;
static const long EXFAT_MAGIC = 0x2011BAB0;
static const long FUSE_MAGIC = 0x65735546;

// Asked only once the file system has refused something with EPERM, which
// on a file system that keeps owners is a failure of its own.  errno is
// left as it was.
static bool keeps_no_owners(int fd)
{
    int error = errno;
    struct statfs fs;
    bool known = fstatfs(fd, &fs) == 0;
    errno = error;
    if (!known)
        return false;
    long type = static_cast<long>(fs.f_type);
    return type == FAT_MAGIC || type == EXFAT_MAGIC || type == FUSE_MAGIC;
}

mode_t permitted_mode(mode_t mode, const struct stat &source, const struct stat &copy)
{
    if (copy.st_uid != source.st_uid)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if (copy.st_gid != source.st_gid)
        mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

// -1 until asked.  Not a local static, which would bring in the C++
// runtime's guarded initialisation for nothing.  The first creation asks,
// on the copying thread or a worker's; two that ask at once store the same
// value.
static std::atomic<int> as_root(-1);

bool running_as_root(void)
{
    if (as_root.load() < 0)
        as_root.store(geteuid() == 0 ? 1 : 0);
    return as_root.load() == 1;
}

bool carry_owner(int fd, const struct stat &source)
{
    if (!running_as_root())
        return true;
    return fchown(fd, source.st_uid, source.st_gid) == 0 || (errno == EPERM && keeps_no_owners(fd));
}

// A file just made has the running user's owner (and its directory's or
// the user's group): the change is made only where those are not the
// source's already, and `copy` then says the owner it gave.
bool carry_owner_to_new(int fd, const struct stat &source, struct stat *copy)
{
    if (!running_as_root() || (copy->st_uid == source.st_uid && copy->st_gid == source.st_gid))
        return true;
    if (fchown(fd, source.st_uid, source.st_gid) == 0) {
        copy->st_uid = source.st_uid;
        copy->st_gid = source.st_gid;
        return true;
    }
    return errno == EPERM && keeps_no_owners(fd);
}

static const mode_t SPECIAL_BITS = S_ISUID | S_ISGID | S_ISVTX;

bool set_mode_as_kept(file_reach file, mode_t mode)
{
    if (reach_chmod(file, mode))
        return true;
    if (errno != EPERM || (mode & SPECIAL_BITS) == 0 || !keeps_no_owners(file.fd))
        return false;
    return reach_chmod(file, mode & ~SPECIAL_BITS);
}
