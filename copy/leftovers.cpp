// The temporaries that earlier runs left beside final names: listed once
// per target directory (again when the walk comes back to it), each looked
// at only when a copy to its final name begins.
#include "leftovers.h"

#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "internal.h"
#include "status.h"
#include "temporary_name.h"

// The directory listed last and its entries that have the temporaries'
// mark; the copying thread's own.
static char *listed_directory = nullptr;
static char **marked = nullptr;
static size_t marked_count = 0;
static size_t marked_room = 0;

static const char MARK[] = ".kestrow-partial.";

void forget_leftovers(void)
{
    for (size_t i = 0; i < marked_count; i++)
        free(marked[i]);
    free(marked);
    free(listed_directory);
    marked = nullptr;
    listed_directory = nullptr;
    marked_count = marked_room = 0;
}

static bool keep_marked(const char *name)
{
    if (marked_count == marked_room) {
        size_t room = marked_room == 0 ? 8 : marked_room * 2;
        char **grown = static_cast<char **>(realloc(marked, room * sizeof *grown));
        if (grown == nullptr)
            return false;
        marked = grown;
        marked_room = room;
    }
    char *copy = strdup(name);
    if (copy == nullptr)
        return false;
    marked[marked_count++] = copy;
    return true;
}

static size_t directory_length(const char *path)
{
    size_t length = 0;
    for (size_t i = 0; path[i] != '\0'; i++)
        if (path[i] == '/' || path[i] == '\\')
            length = i + 1;
    return length;
}

// Lists the directory (`length` bytes of `path`, with its separator; none
// is the current directory) unless it is the one listed last.  A directory
// that cannot be listed has nothing to clear: its copy fails on its own.
static bool list_marked(const char *path, size_t length)
{
    if (listed_directory != nullptr && strlen(listed_directory) == length &&
        memcmp(listed_directory, path, length) == 0)
        return true;
    forget_leftovers();
    listed_directory = static_cast<char *>(malloc(length + 1));
    char *pattern = static_cast<char *>(malloc(length + 4));
    if (listed_directory == nullptr || pattern == nullptr) {
        free(pattern);
        return false;
    }
    memcpy(listed_directory, path, length);
    listed_directory[length] = '\0';
    memcpy(pattern, path, length);
    memcpy(pattern + length, "*.*", 4);
    WIN32_FIND_DATAA data;
    HANDLE listing = FindFirstFileA(pattern, &data);
    free(pattern);
    if (listing == INVALID_HANDLE_VALUE)
        return true;
    bool kept = true;
    do {
        if (strstr(data.cFileName, MARK) != nullptr)
            kept = keep_marked(data.cFileName) && kept;
    } while (FindNextFileA(listing, &data));
    FindClose(listing);
    return kept;
}

static void drop_marked(size_t i)
{
    free(marked[i]);
    marked[i] = marked[--marked_count];
}

// One leftover of another source's version: removed while it is still the
// file looked at, when it is ours.
static int clear_leftover(const char *path, const source_file *source)
{
    leftover found;
    leftover_kind kind = look_at_leftover(path, source, &found);
    if (kind == LEFTOVER_NONE)
        return STATUS_OK;
    if (kind == LEFTOVER_OURS) {
        target_file record = {};
        record.handle = INVALID_HANDLE_VALUE;
        record.identity = found.identity;
        if (delete_target(path, &record))
            return STATUS_OK;
        report_failure("DeleteFile");
        return STATUS_TARGET_CREATE;
    }
    if (kind == LEFTOVER_FOREIGN)
        SetLastError(ERROR_FILE_EXISTS);
    report_failure("CreateFile");
    return STATUS_TARGET_CREATE;
}

int clear_other_leftovers(const char *target, const char *temporary, const source_file *source)
{
    size_t length = directory_length(target);
    if (!list_marked(target, length))
        return report_out_of_memory();
    const char *name = target + length;
    const char *own = temporary + directory_length(temporary);
    for (size_t i = 0; i < marked_count;) {
        if (strcmp(marked[i], own) == 0 || !is_temporary_name_of(marked[i], name)) {
            i++;
            continue;
        }
        char *path = join_path(listed_directory, '\0', marked[i]);
        if (path == nullptr)
            return report_out_of_memory();
        int status = clear_leftover(path, source);
        free(path);
        if (status != STATUS_OK)
            return status;
        drop_marked(i);
    }
    return STATUS_OK;
}
