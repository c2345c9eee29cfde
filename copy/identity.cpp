// Whether a target name lies within a directory, found by walking up the
// target's parents and comparing their identities.
#include "identity.h"

#include <cstdlib>
#include <cstring>

#include "internal.h"

// Deeper than any real path: the walk to the root ends long before.
static const int MAX_PARENT_STEPS = 512;
static const char PARENT_NAME[] = "..";

// The identity of a directory by its name, opened only to read it, links
// followed.  False with the last error set when it cannot be opened.
static bool identity_of_directory(const char *name, file_identity *identity)
{
    HANDLE directory = CreateFileA(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE)
        return false;
    bool known = read_identity(directory, identity);
    CloseHandle(directory);
    return known;
}

// Windows takes "/" as well as its own separator; on Linux a backslash is
// part of a name.
static const char *const PATH_SEPARATORS = PATH_SEPARATOR == '/' ? "/" : "/\\";

static bool is_path_separator(char c)
{
    return c != '\0' && strchr(PATH_SEPARATORS, c) != nullptr;
}

// The directory a new entry of that name would go into: the text before
// its last separator (the separator kept where it is all there is, as in
// "/" or "C:\"), or the current directory.  Null when there is no memory.
static char *parent_text(const char *name)
{
    size_t end = strlen(name);
    while (end > 0 && !is_path_separator(name[end - 1]) && name[end - 1] != ':')
        end--;
    if (end == 0)
        return join_path(".", '\0', "");
    size_t kept = end;
    while (kept > 0 && is_path_separator(name[kept - 1]))
        kept--;
    if (kept == 0 || name[kept - 1] == ':')
        kept = end;
    char *parent = static_cast<char *>(malloc(kept + 1));
    if (parent == nullptr)
        return nullptr;
    memcpy(parent, name, kept);
    parent[kept] = '\0';
    return parent;
}

// Goes up from `start`, whose identity is `here`, through its parents to
// the root, the one directory that is its own parent, comparing each with
// `directory`.  `start` is given in new memory and freed here.
static bool ancestors_include(char *start, file_identity here, const file_identity &directory)
{
    char *current = start;
    bool found = same_identity(here, directory);
    for (int step = 0; step < MAX_PARENT_STEPS && !found && current != nullptr; step++) {
        char *parent = join_path(current, PATH_SEPARATOR, PARENT_NAME);
        free(current);
        current = parent;
        file_identity above;
        if (parent == nullptr || !identity_of_directory(parent, &above) || same_identity(above, here))
            break;
        here = above;
        found = same_identity(here, directory);
    }
    free(current);
    return found;
}

bool lies_within(const char *target, const file_identity &directory)
{
    file_identity here;
    if (identity_of_directory(target, &here))
        return ancestors_include(join_path(target, '\0', ""), here, directory);
    char *parent = parent_text(target);
    if (parent == nullptr || !identity_of_directory(parent, &here)) {
        free(parent);
        return false;
    }
    return ancestors_include(parent, here, directory);
}
