// Whether a target name lies within a directory, found by walking up the
// target's parents and comparing their identities, and the set of the
// run's target directories.
#include "identity.h"

#include <cstdlib>
#include <cstring>

#include "internal.h"

// Deeper than any real path: the walk to the root ends long before.
static const int MAX_PARENT_STEPS = 512;
static const char PARENT_NAME[] = "..";

bool identity_of_directory(const char *name, file_identity *identity)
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

// The set of target directories: open addressing in a table of a power of
// two slots, kept at most half full.  An empty slot has the index 0, which
// some network file systems give every file: such an identity tells
// nothing, and is neither kept nor matched.
static file_identity *target_directories = nullptr;
static size_t target_directory_slots = 0;
static size_t target_directory_count = 0;

static bool is_empty_slot(const file_identity &slot)
{
    return slot.index == 0;
}

static size_t slot_of(const file_identity *table, size_t slots, const file_identity &identity)
{
    uint64_t key = identity.index ^ (identity.volume * 0x9E3779B97F4A7C15ull);
    size_t i = static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 17) & (slots - 1);
    while (!is_empty_slot(table[i]) && !same_identity(table[i], identity))
        i = (i + 1) & (slots - 1);
    return i;
}

static bool grow_target_directories(void)
{
    size_t slots = target_directory_slots == 0 ? 64 : target_directory_slots * 2;
    file_identity *table = static_cast<file_identity *>(calloc(slots, sizeof *table));
    if (table == nullptr)
        return false;
    for (size_t i = 0; i < target_directory_slots; i++)
        if (!is_empty_slot(target_directories[i]))
            table[slot_of(table, slots, target_directories[i])] = target_directories[i];
    free(target_directories);
    target_directories = table;
    target_directory_slots = slots;
    return true;
}

void remember_target_directory(const file_identity &identity)
{
    if (is_empty_slot(identity) || is_target_directory(identity))
        return;
    if ((target_directory_count + 1) * 2 > target_directory_slots && !grow_target_directories())
        return;
    target_directories[slot_of(target_directories, target_directory_slots, identity)] = identity;
    target_directory_count++;
}

bool is_target_directory(const file_identity &identity)
{
    if (target_directory_count == 0 || is_empty_slot(identity))
        return false;
    return same_identity(target_directories[slot_of(target_directories, target_directory_slots, identity)],
                         identity);
}

void forget_target_directories(void)
{
    free(target_directories);
    target_directories = nullptr;
    target_directory_slots = 0;
    target_directory_count = 0;
}
