// One directory's copy: its target made or reused, its entries walked in
// listing order, and its source's times given after them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "batch.h"
#include "failure.h"
#include "identity.h"
#include "internal.h"
#include "listing_ahead.h"
#include "progress.h"
#include "report.h"
#include "shown_names.h"
#include "status.h"
#include "workers.h"

static const char LISTING_SUFFIX[] = "*.*";

static bool is_self_or_parent(const char *name)
{
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

static int copy_entry(const char *directory, const WIN32_FIND_DATAA *data, const char *destination,
                      item_place place)
{
    char *entry = join_path(directory, PATH_SEPARATOR, data->cFileName);
    if (entry == nullptr)
        return report_out_of_memory_in_turn();
    int status = copy_item_at(entry, destination, place);
    free(entry);
    return status;
}

static bool is_link(const WIN32_FIND_DATAA *data)
{
    return (data->dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The size of a file entry as listed; UINT64_MAX for a directory or a link,
// which no worker copies.
static uint64_t listed_size(const WIN32_FIND_DATAA *data)
{
    if (is_link(data) || (data->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return UINT64_MAX;
    return (static_cast<uint64_t>(data->nFileSizeHigh) << 32) | data->nFileSizeLow;
}

// Copies the entry the listing gave, then every one it gives after it,
// until the listing ends or an entry fails.
static int copy_listed_entries(HANDLE listing, WIN32_FIND_DATAA *data, const char *directory,
                               const char *destination, int depth, const directory_chain *around)
{
    for (;;) {
        if (!is_self_or_parent(data->cFileName)) {
            int status = copy_entry(directory, data, destination, {depth + 1, around, is_link(data), listed_size(data)});
            if (status != STATUS_OK)
                return status;
        }
        if (!FindNextFileA(listing, data)) {
            if (GetLastError() == ERROR_NO_MORE_FILES)
                return STATUS_OK;
            // The files before the failure are told first, and may fail first.
            DWORD error = GetLastError();
            int before = finish_files_in_flight();
            if (before != STATUS_OK)
                return before;
            SetLastError(error);
            report_failure("FindNextFile");
            return STATUS_LISTING;
        }
    }
}

// Copies every entry of the directory through copy_item, in listing order.
static int walk_directory(const char *directory, const char *destination, int depth,
                          const directory_chain *around)
{
    if (depth + 1 > MAX_DEPTH) {
        char *held;
        const char *shown = shown_name(CONSOLE_ERROR, directory, &held);
        progress_before_message();
        fprintf(stderr, "Source directory (%s) depth is greater than %d, possible recursion\n", shown, MAX_DEPTH);
        free(held);
        return STATUS_OK;
    }

    char *pattern = join_path(directory, PATH_SEPARATOR, LISTING_SUFFIX);
    if (pattern == nullptr)
        return report_out_of_memory();
    WIN32_FIND_DATAA data;
    listing_reached();
    HANDLE listing = FindFirstFileA(pattern, &data);
    free(pattern);
    if (listing == INVALID_HANDLE_VALUE) {
        // A directory made ahead has files before it in flight, which are
        // told first and may fail first.
        DWORD error = GetLastError();
        int before = finish_files_in_flight();
        if (before != STATUS_OK)
            return before;
        SetLastError(error);
        report_failure("FindFirstFile");
        return STATUS_LISTING;
    }
    int status = copy_listed_entries(listing, &data, directory, destination, depth, around);
    FindClose(listing);
    return status;
}

static const DWORD DIRECTORY_OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL;

// Runs after the entries are in place, since copying them changes the
// times; the directory's final mode comes with them (just before, since
// the mode's extended attributes would not keep the times), or where they
// cannot be given, as the directory is let go.
void copy_directory_times(const char *source, const char *target)
{
    HANDLE source_dir =
        CreateFileA(source, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, DIRECTORY_OPEN_FLAGS, nullptr);
    if (source_dir == INVALID_HANDLE_VALUE)
        report_failure("CreateFile (srcdir)");
    HANDLE target_dir = CreateFileA(target, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, DIRECTORY_OPEN_FLAGS, nullptr);
    if (target_dir == INVALID_HANDLE_VALUE)
        report_failure("CreateFile (dstdir)");

    if (source_dir != INVALID_HANDLE_VALUE && target_dir != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION info;
        if (!GetFileInformationByHandle(source_dir, &info))
            report_failure("GetFileInformationByHandle(srcdir)");
        else if (!finish_target_directory(target_dir) ||
                 !SetFileTime(target_dir, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime))
            report_failure("SetFileTime(dstdir)");
    }
    if (source_dir != INVALID_HANDLE_VALUE)
        CloseHandle(source_dir);
    if (target_dir != INVALID_HANDLE_VALUE) {
        // Where the times could not be given, the final mode still is.
        finish_target_directory(target_dir);
        CloseHandle(target_dir);
    }
}

// A directory of the target's name is reused.  A file of that name is not a
// place for the entries: taking it would report an empty source directory
// as copied and give that file the directory's times; nor is a link, which
// would lead them wherever its owner pointed it (reuse_target_directory).
static bool make_target_directory(const char *source, const char *target, bool *created)
{
    *created = CreateDirectoryExA(source, target, nullptr) != 0;
    if (*created)
        return true;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS && reuse_target_directory(target))
        return true;
    SetLastError(error);
    report_failure("CreateDirectoryEx");
    return false;
}

static int refuse_copy_into_itself(const char *source, const char *target)
{
    char *held_source, *held_target;
    const char *shown_source = shown_name(CONSOLE_ERROR, source, &held_source);
    const char *shown_target = shown_name(CONSOLE_ERROR, target, &held_target);
    progress_before_message();
    fprintf(stderr, "kestrow: cannot copy a directory into itself: '%s' -> '%s'\n", shown_source, shown_target);
    free(held_source);
    free(held_target);
    return STATUS_DIRECTORY_CREATE;
}

// Keeps the identity of a target directory (or of the destination) for
// the check against the copy's own output; one that cannot be read is not
// kept, and the copy goes on.
static void remember_directory(const char *directory)
{
    file_identity identity;
    if (identity_of_directory(directory, &identity))
        remember_target_directory(identity);
}

// The identity is read before anything is created.  A command-line
// directory whose target would lie inside it would take the copy into
// itself, copy after copy, until the disk is full; every target below it
// lies below that target, so that check is made at depth 0 only.  A
// directory that is one of the run's target directories or its
// destination is the copy's own output, however it is reached (a link, a
// bind mount that the walk up by ".." does not see): entered, it would be
// copied into itself.  A directory that is one of those around it
// (reached through a link back, such as /usr/bin/X11 -> .) would hold a
// copy of itself, and that copy another.  A link inside a tree to either
// is passed over with a notice; anything else is refused.
int copy_directory(const char *source, const char *target, const char *destination, item_place place, bool *ended)
{
    directory_chain level = {{}, place.around};
    if (!read_directory_identity(source, &level.identity))
        return STATUS_LISTING;
    if (place.depth == 0)
        remember_directory(destination);
    if (place.depth == 0 && lies_within(target, level.identity))
        return refuse_copy_into_itself(source, target);
    if (is_target_directory(level.identity)) {
        if (!place.listed_as_link)
            return refuse_copy_into_itself(source, target);
        report_passed_over("link into the copy's own target not followed", source, false);
        return STATUS_OK;
    }
    if (is_around(level.identity, place.around)) {
        report_passed_over("link to a parent directory not followed", source, false);
        return STATUS_OK;
    }
    bool created = false;
    if (!make_target_directory(source, target, &created))
        return STATUS_DIRECTORY_CREATE;
    directory_in_turn *in_turn = place.depth > 0 && workers_run() ? new_directory_in_turn(source, target, created) : nullptr;
    if (in_turn != nullptr) {
        in_turn->place = start_directory(target);
        *ended = true;
        return end_directory_in_turn(in_turn, walk_directory(source, destination, place.depth, &level));
    }
    batch_place batch = start_directory(target);
    int status = walk_directory(source, destination, place.depth, &level);
    if (status == STATUS_OK)
        status = finish_files_in_flight();
    return finish_directory(source, target, created, batch, status);
}

// Made ahead only where nothing would be shown or refused before its
// entries: a new directory within the depth limit that is neither the
// copy's own output nor one around it.  Its line waits for its turn; its
// batch place is given then (hold_directory_begins).
int copy_directory_ahead(const char *source, const char *target, const char *destination, item_place place)
{
    directory_chain level = {{}, place.around};
    if (place.depth + 1 > MAX_DEPTH || identify_directory(source, &level.identity) != nullptr ||
        is_target_directory(level.identity) || is_around(level.identity, place.around))
        return STATUS_NOT_AHEAD;
    directory_in_turn *ahead = new_directory_in_turn(source, target, true);
    if (ahead == nullptr)
        return STATUS_NOT_AHEAD;
    int before = hold_directory_begins(ahead);
    if (before != STATUS_OK) {
        free_directory_in_turn(ahead);
        return before;
    }
    if (!CreateDirectoryExA(source, target, nullptr)) {
        give_back_directory_begins();
        show_at_once();
        free_directory_in_turn(ahead);
        return STATUS_NOT_AHEAD;
    }
    show_item(source, target, true);
    show_at_once();
    remember_directory(target);
    return end_directory_in_turn(ahead, walk_directory(source, destination, place.depth, &level));
}
