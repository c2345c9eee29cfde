// Extended attributes: the POSIX ACLs (the system.posix_acl_* attributes),
// user.*, and trusted.* and security.* (file capabilities among them) when
// running as root, read from an open source and set on its copy, which
// keeps none of what its parent's default ACL gave it.
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal.h"

static const char ACCESS_ACL[] = "system.posix_acl_access";
static const char DEFAULT_ACL[] = "system.posix_acl_default";

static bool starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Only root may read or set trusted.*; security.* other than what a user
// may set would fail on the copy for anyone else.  A default ACL exists
// only on directories.
static bool is_carried(const char *name, bool directory)
{
    if (starts_with(name, "user.") || strcmp(name, ACCESS_ACL) == 0)
        return true;
    if (strcmp(name, DEFAULT_ACL) == 0)
        return directory;
    if (starts_with(name, "trusted.") || starts_with(name, "security."))
        return running_as_root();
    return false;
}

static bool is_unsupported(int error)
{
    return error == ENOTSUP || error == EOPNOTSUPP;
}

// Entries are packed as: the name with its NUL, the value's length, the
// value.
static bool append_entry(xattr_set *set, const char *name, const char *value, size_t value_length)
{
    size_t name_length = strlen(name) + 1;
    size_t added = name_length + sizeof value_length + value_length;
    char *data = static_cast<char *>(realloc(set->data, set->length + added));
    if (data == nullptr)
        return false;
    char *p = data + set->length;
    memcpy(p, name, name_length);
    memcpy(p + name_length, &value_length, sizeof value_length);
    memcpy(p + name_length + sizeof value_length, value, value_length);
    set->data = data;
    set->length += added;
    return true;
}

// A value that went between the listing and its read is no longer there
// to carry (ENODATA); every other failure is the set's error.
static bool read_value(int fd, const char *name, xattr_set *set)
{
    ssize_t length = fgetxattr(fd, name, nullptr, 0);
    if (length < 0)
        return errno == ENODATA;
    char *value = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (value == nullptr) {
        errno = ENOMEM;
        return false;
    }
    ssize_t got = fgetxattr(fd, name, value, static_cast<size_t>(length));
    bool ok = got >= 0 ? append_entry(set, name, value, static_cast<size_t>(got)) : errno == ENODATA;
    if (got >= 0 && !ok)
        errno = ENOMEM;
    free(value);
    return ok;
}

static char *list_names(int fd, ssize_t *length)
{
    *length = flistxattr(fd, nullptr, 0);
    if (*length <= 0)
        return nullptr;
    char *names = static_cast<char *>(malloc(static_cast<size_t>(*length)));
    if (names == nullptr) {
        errno = ENOMEM;
        *length = -1;
        return nullptr;
    }
    *length = flistxattr(fd, names, static_cast<size_t>(*length));
    if (*length < 0) {
        free(names);
        return nullptr;
    }
    return names;
}

void read_xattrs(int fd, bool directory, xattr_set *set)
{
    *set = {nullptr, 0, 0};
    ssize_t length = 0;
    char *names = list_names(fd, &length);
    if (length < 0 && !is_unsupported(errno))
        set->error = errno;
    for (ssize_t at = 0; names != nullptr && at < length; at += static_cast<ssize_t>(strlen(names + at)) + 1) {
        if (is_carried(names + at, directory) && !read_value(fd, names + at, set)) {
            set->error = errno;
            break;
        }
    }
    free(names);
}

bool write_xattrs(file_reach file, const xattr_set &set)
{
    if (set.error != 0) {
        errno = set.error;
        return false;
    }
    size_t at = 0;
    while (at < set.length) {
        const char *name = set.data + at;
        size_t name_length = strlen(name) + 1;
        size_t value_length = 0;
        memcpy(&value_length, set.data + at + name_length, sizeof value_length);
        const char *value = set.data + at + name_length + sizeof value_length;
        if (!reach_setxattr(file, name, value, value_length) && !is_unsupported(errno))
            return false;
        at += name_length + sizeof value_length + value_length;
    }
    return true;
}

// Where the parent has a default ACL, a new entry takes it as its access
// ACL, and a new directory as its default ACL too: a source without an ACL
// would give a copy that others may read.  The source's own come with the
// final mode (write_xattrs).
bool drop_inherited_acls(int fd, bool directory)
{
    const char *inherited[] = {ACCESS_ACL, DEFAULT_ACL};
    for (int i = 0; i < (directory ? 2 : 1); i++)
        if (fremovexattr(fd, inherited[i]) != 0 && errno != ENODATA && !is_unsupported(errno))
            return false;
    return true;
}

void free_xattrs(xattr_set *set)
{
    free(set->data);
    *set = {nullptr, 0, 0};
}
