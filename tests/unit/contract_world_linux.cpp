// The contract tests' world on the Linux layer: a directory of its own in
// /tmp, which is on the real disk, so that O_DIRECT is what it is there.
#include "contract_world.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The file created is moved aside, not deleted: a deleted file's inode may
// be given to the next one made, theirs, which then has its identity.
static bool move_aside(const std::string &name)
{
    return rename(name.c_str(), (name + "-moved").c_str()) == 0;
}

bool contract_replace_with_file(const std::string &name)
{
    if (!move_aside(name))
        return false;
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    return fd >= 0 && write(fd, "theirs", 6) == 6 && close(fd) == 0;
}

bool contract_replace_with_link(const std::string &name, const std::string &to)
{
    return move_aside(name) && symlink(to.c_str(), name.c_str()) == 0;
}

bool contract_append_to(const std::string &name)
{
    int fd = open(name.c_str(), O_WRONLY | O_APPEND);
    return fd >= 0 && write(fd, "more", 4) == 4 && close(fd) == 0;
}

// An access ACL that names user 65534 besides the owner: the entries of
// the kernel's ACL record (version 2; tag, permissions, id).
static bool give_access_acl(const char *name)
{
    struct entry {
        uint16_t tag;
        uint16_t permissions;
        uint32_t id;
    };
    const uint32_t NO_ID = 0xFFFFFFFF;
    struct {
        uint32_t version;
        entry entries[5];
    } acl = {2, {{0x01, 6, NO_ID}, {0x02, 4, 65534}, {0x04, 4, NO_ID}, {0x10, 4, NO_ID}, {0x20, 0, NO_ID}}};
    return setxattr(name, "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

bool contract_give_extras(const std::string &name)
{
    const char *n = name.c_str();
    return chown(n, 65534, 65534) == 0 && chmod(n, 02640) == 0 && setxattr(n, "user.kestrow", "kept", 4, 0) == 0 &&
           give_access_acl(n);
}

std::string contract_carried_extras(const std::string &name)
{
    struct stat st;
    if (lstat(name.c_str(), &st) != 0)
        return "missing";
    char value[16] = {};
    ssize_t length = getxattr(name.c_str(), "user.kestrow", value, sizeof value - 1);
    bool acl = getxattr(name.c_str(), "system.posix_acl_access", nullptr, 0) > 0;
    char text[96];
    snprintf(text, sizeof text, "owner %u:%u, mode %o, user.kestrow %s, %s", static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777),
             length > 0 ? value : "missing", acl ? "ACL" : "no ACL");
    return text;
}
