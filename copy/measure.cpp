// The totals of a tree, for the time a tree's copy has left.  Measured on
// a tree of 100,000 small files, the count takes 0.2 s with the metadata
// cached and 1.7 s after a remount, against about 250 s for the copy: well
// under 1%, and it warms the cache for the copy's own listing.  Only done
// when a progress status is shown.
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "progress.h"

// One directory being listed.  The walk keeps one per level instead of
// recursing, MAX_DEPTH levels at most, as deep as the copy lists.
struct listing_level {
    char *directory;
    HANDLE listing;
    WIN32_FIND_DATAA data;
    bool has_entry;
    // Its identity and those of the levels above: a link back to one of
    // them is not walked, as the copy does not walk it.
    directory_chain around;
};

// Takes `directory`, which close_level frees, and frees it at once when
// it is not walked: it cannot be listed, or it is one of the directories
// `around` it.
static bool open_level(listing_level *level, char *directory, const directory_chain *around)
{
    if (directory == nullptr)
        return false;
    level->around.outer = around;
    if (identify_directory(directory, &level->around.identity) != nullptr ||
        is_around(level->around.identity, around)) {
        free(directory);
        return false;
    }
    level->directory = directory;
    char *pattern = join_path(directory, PATH_SEPARATOR, "*.*");
    level->listing = pattern != nullptr ? FindFirstFileA(pattern, &level->data) : INVALID_HANDLE_VALUE;
    free(pattern);
    level->has_entry = level->listing != INVALID_HANDLE_VALUE;
    if (!level->has_entry)
        free(directory);
    return level->has_entry;
}

static void close_level(listing_level *level)
{
    FindClose(level->listing);
    free(level->directory);
}

static bool is_self_or_parent(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The next entry's path, the listing moved on past it; null when the
// entry is "." or "..", or no memory.
static char *take_entry(listing_level *level)
{
    char *entry = nullptr;
    if (!is_self_or_parent(level->data.cFileName))
        entry = join_path(level->directory, PATH_SEPARATOR, level->data.cFileName);
    level->has_entry = FindNextFileA(level->listing, &level->data) != 0;
    return entry;
}

// With --archive, the files of several names met so far: each such file's
// bytes count once, as its copy moves them once.
struct measured_groups {
    file_identity *identities;
    size_t count;
    size_t capacity;
};

// True the first time the identity is met (and where there is no memory to
// tell: then a group may count more than once).
static bool first_of_group(measured_groups *groups, const file_identity &identity)
{
    for (size_t i = 0; i < groups->count; i++)
        if (same_identity(groups->identities[i], identity))
            return false;
    if (groups->count == groups->capacity) {
        size_t capacity = groups->capacity == 0 ? 64 : 2 * groups->capacity;
        file_identity *grown =
            static_cast<file_identity *>(realloc(groups->identities, capacity * sizeof *grown));
        if (grown == nullptr)
            return true;
        groups->identities = grown;
        groups->capacity = capacity;
    }
    groups->identities[groups->count++] = identity;
    return true;
}

struct entry_size {
    bool directory;
    uint64_t bytes;
};

// What an entry adds, as the copy will meet it: a directory to walk, or its
// bytes.  With --archive an entry is what it is in itself: a link or a node
// moves no bytes, and a file of several names moves them once.
static entry_size size_of_entry(const char *entry, measured_groups *groups)
{
    if (run_options.archive) {
        entry_look look;
        if (!look_at_entry_itself(entry, &look))
            return {false, 0};
        if (look.kind == ENTRY_DIRECTORY)
            return {true, 0};
        bool counted = look.kind == ENTRY_REGULAR && (look.links < 2 || first_of_group(groups, look.identity));
        return {false, counted ? look.record.size : 0};
    }
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (GetFileAttributesExA(entry, GetFileExInfoStandard, &data) == 0)
        return {false, 0};
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return {true, 0};
    return {false, (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow};
}

// Mirrors the copy's walk: entries in listing order, no deeper than the
// copy lists, no link back to a directory being walked.  What cannot be listed or read counts as an item of no
// bytes; the copy will report it.
void progress_measure_tree(const char *directory)
{
    if (!progress_wants_tree_totals())
        return;
    // The count asks the system things the copy asks again: what it leaves
    // as the last error is not the copy's.
    DWORD error = GetLastError();
    uint64_t items = 1;
    uint64_t bytes = 0;
    measured_groups group_members = {nullptr, 0, 0};
    static listing_level levels[MAX_DEPTH];
    int top = open_level(&levels[0], join_path(directory, '\0', ""), nullptr) ? 0 : -1;
    while (top >= 0) {
        listing_level *level = &levels[top];
        if (!level->has_entry) {
            close_level(level);
            top--;
            continue;
        }
        char *entry = take_entry(level);
        if (entry == nullptr)
            continue;
        items++;
        entry_size size = size_of_entry(entry, &group_members);
        if (size.directory) {
            // The entry's own entries are at depth top + 2.
            if (top + 2 > MAX_DEPTH)
                free(entry);
            else if (open_level(&levels[top + 1], entry, &levels[top].around))
                top++;
            continue;
        }
        bytes += size.bytes;
        free(entry);
    }
    free(group_members.identities);
    SetLastError(error);
    progress_tree_measured(items, bytes);
}
