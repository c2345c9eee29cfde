// The contract tests' world on the Linux layer: a directory of its own in
// /tmp, which is on the real disk, so that O_DIRECT is what it is there.
#include "contract_world.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

contract_platform contract_platform_under_test(void)
{
    return LINUX_LAYER;
}

std::string contract_fresh_directory(void)
{
    char name[] = "/tmp/kestrow-contract-XXXXXX";
    if (mkdtemp(name) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    return name;
}

bool contract_link_to_directory(const std::string &link, const std::string &to)
{
    return symlink(to.c_str(), link.c_str()) == 0;
}

bool contract_dangling_link(const std::string &link)
{
    return symlink("nowhere", link.c_str()) == 0;
}

bool contract_link_loop(const std::string &link, const std::string &other)
{
    return symlink(other.c_str(), link.c_str()) == 0 && symlink(link.c_str(), other.c_str()) == 0;
}

// Read-only directories are opened up on the way down, so that an
// unprivileged run can empty them on the way back up.
static int open_up(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D)
        chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

static int remove_entry(const char *path, const struct stat *, int type, struct FTW *)
{
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

void contract_remove_directory(const std::string &directory)
{
    nftw(directory.c_str(), open_up, 16, FTW_PHYS);
    nftw(directory.c_str(), remove_entry, 16, FTW_PHYS | FTW_DEPTH);
}
