// Owners and set-id bits: a copy never gives anyone more than its source
// gave.  Root carries the owner and group over; any other user cannot, and
// then a set-id bit stays only where the copy's owner or group is still the
// source's.
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

mode_t permitted_mode(mode_t mode, const struct stat &source, const struct stat &copy)
{
    if (copy.st_uid != source.st_uid)
        mode &= ~static_cast<mode_t>(S_ISUID);
    if (copy.st_gid != source.st_gid)
        mode &= ~static_cast<mode_t>(S_ISGID);
    return mode;
}

// -1 until asked.  A plain variable: a local static would bring in the C++
// runtime's guarded initialisation for nothing, as the program is one thread.
static int as_root = -1;

bool running_as_root(void)
{
    if (as_root < 0)
        as_root = geteuid() == 0 ? 1 : 0;
    return as_root == 1;
}

bool carry_owner(int fd, const struct stat &source)
{
    if (!running_as_root())
        return true;
    return fchown(fd, source.st_uid, source.st_gid) == 0;
}
