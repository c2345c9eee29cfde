// --archive: an entry that is not a directory copied as what it is: a link
// or a node made again, a socket passed over, a further name of a file
// already copied made a hard link to that copy, any other file copied.
#include <cstdlib>

#include "batch.h"
#include "failure.h"
#include "partial.h"
#include "report.h"
#include "status.h"
#include "temporary_name.h"

// The files of the run's sources that have more than one name and have
// been copied: each one's identity and the final name of its copy.  The
// run's own, written and read by the copying thread only; let go by
// forget_copied_files (copy_end).
struct copied_file {
    file_identity identity;
    char *target;
};

static copied_file *copied_files = nullptr;
static size_t copied_count = 0;
static size_t copied_capacity = 0;

static const char *copy_of_identity(const file_identity &identity)
{
    for (size_t i = 0; i < copied_count; i++)
        if (same_identity(copied_files[i].identity, identity))
            return copied_files[i].target;
    return nullptr;
}

// Without the memory to remember it, a further name is copied in full.
static void remember_copy(const file_identity &identity, const char *target)
{
    if (copied_count == copied_capacity) {
        size_t capacity = copied_capacity == 0 ? 64 : 2 * copied_capacity;
        copied_file *grown = static_cast<copied_file *>(realloc(copied_files, capacity * sizeof *grown));
        if (grown == nullptr)
            return;
        copied_files = grown;
        copied_capacity = capacity;
    }
    char *name = join_path(target, '\0', "");
    if (name == nullptr)
        return;
    copied_files[copied_count++] = {identity, name};
}

void forget_copied_files(void)
{
    for (size_t i = 0; i < copied_count; i++)
        free(copied_files[i].target);
    free(copied_files);
    copied_files = nullptr;
    copied_count = 0;
    copied_capacity = 0;
}

static int copy_first_name(const char *source, const char *target, const entry_look *look, bool inside_tree)
{
    int status = copy_file(source, target, inside_tree);
    if (status == STATUS_OK)
        remember_copy(look->identity, target);
    return status;
}

// A further name of a file copied already becomes a hard link to that
// copy, made only once the copy is complete under its final name: the
// batch it waits in is completed first.  Where the file system has no
// hard links, the name is copied in full, as without --archive.
static int copy_further_name(const char *source, const char *target, const char *copy, bool inside_tree)
{
    int status = file_waits(copy) ? settle_batch() : STATUS_OK;
    if (status != STATUS_OK)
        return status;
    if (run_options.continue_copies && names_one_file(target, copy)) {
        report_passed_over("already copied", target, false);
        return STATUS_OK;
    }
    // A name taken is a complete copy of an earlier run (--continue) or
    // refused as any name taken is.
    if (!name_is_free(target, false)) {
        if (run_options.continue_copies)
            return copy_file(source, target, inside_tree);
        report_failure("CreateFile");
        return STATUS_TARGET_CREATE;
    }
    if (link_to_copy(copy, target, entry_flush_follows_in(target)))
        return STATUS_OK;
    if (GetLastError() == ERROR_NOT_SUPPORTED)
        return copy_file(source, target, inside_tree);
    report_failure("CreateHardLink");
    return STATUS_TARGET_CREATE;
}

static const char *label_of_creation(const entry_look *look)
{
    return look->kind == ENTRY_LINK ? "CreateSymbolicLink" : "CreateFile";
}

// The status and the report of each step of remaking an entry.
static int report_remake_failure(remake_step step, const entry_look *look)
{
    DWORD error = GetLastError();
    switch (step) {
    case REMAKE_SOURCE:
        report_failure("CreateFile");
        return STATUS_SOURCE_OPEN;
    case REMAKE_CREATE:
        report_failure(label_of_creation(look));
        return STATUS_TARGET_CREATE;
    case REMAKE_ATTRIBUTES:
        report_failure("SetFileAttributes");
        return STATUS_TARGET_ATTRIBUTES;
    case REMAKE_TIMES:
        report_failure("SetFileTime");
        return STATUS_TARGET_TIMES;
    case REMAKE_MOVE:
        report_failure(error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? "CreateFile" : "MoveFileEx");
        return STATUS_TARGET_CREATE;
    case REMAKE_ENTRY_FLUSH:
        report_failure("FlushFileBuffers");
        return STATUS_TRANSFER;
    case REMADE:
        break;
    }
    return STATUS_OK;
}

// Made under a temporary name, given its owner, mode and times there, and
// only then moved to its final name: a final name only ever holds a
// complete copy, as for files.  What failed before the move is removed.
static int remake_under_temporary(const char *source, const char *target, const char *temporary,
                                  const entry_look *look)
{
    target_file record = {};
    record.handle = INVALID_HANDLE_VALUE;
    int slot = partial_begin(temporary, &record);
    remake_step step = remake_entry(source, look, temporary, &record);
    if (step != REMADE) {
        partial_cleared(slot);
        return report_remake_failure(step, look);
    }
    partial_created(slot);
    step = finish_remade_entry(source, look, temporary, target, &record, entry_flush_follows_in(target));
    int status = report_remake_failure(step, look);
    if (step != REMADE && step != REMAKE_ENTRY_FLUSH && !delete_target(temporary, &record))
        report_failure_of("DeleteFile", temporary);
    partial_cleared(slot);
    return status;
}

static int copy_remade(const char *source, const char *target, const entry_look *look)
{
    if (run_options.continue_copies && holds_remade_copy_of(target, source, look)) {
        report_passed_over("already copied", target, false);
        return STATUS_OK;
    }
    if (!name_is_free(target, false)) {
        report_failure("CreateFile");
        return STATUS_TARGET_CREATE;
    }
    char *temporary = temporary_name_for(target, look->record);
    if (temporary == nullptr)
        return report_out_of_memory();
    // A link or node that an earlier run made and could not move (a hard
    // kill between the two) is taken away and made again.
    if (run_options.continue_copies && !remove_leftover_entry(temporary, source, look)) {
        report_failure_of("DeleteFile", temporary);
        free(temporary);
        return STATUS_TARGET_CREATE;
    }
    int status = remake_under_temporary(source, target, temporary, look);
    free(temporary);
    return status;
}

int copy_entry_as_it_is(const char *source, const char *target, const entry_look *look, bool inside_tree)
{
    switch (look->kind) {
    case ENTRY_REGULAR: {
        const char *copy = look->links > 1 ? copy_of_identity(look->identity) : nullptr;
        if (copy != nullptr)
            return copy_further_name(source, target, copy, inside_tree);
        if (look->links > 1)
            return copy_first_name(source, target, look, inside_tree);
        return copy_file(source, target, inside_tree);
    }
    case ENTRY_LINK:
    case ENTRY_FIFO:
    case ENTRY_CHARACTER_DEVICE:
    case ENTRY_BLOCK_DEVICE:
        return copy_remade(source, target, look);
    case ENTRY_DIRECTORY:
    case ENTRY_OTHER:
        break;
    }
    report_passed_over("not a regular file", source, false);
    return STATUS_NOT_REGULAR;
}
