// One file's copy: the source opened and the target created, the
// transfer chosen (dense, between two disks, or with holes), and the file
// finished with its source's times and attributes.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "batch.h"
#include "failure.h"
#include "held_output.h"
#include "leftovers.h"
#include "partial.h"
#include "progress.h"
#include "report.h"
#include "status.h"
#include "temporary_name.h"
#include "transfer.h"
#include "verification.h"
#include "workers.h"

// Each trace character is shown as soon as its step is done, or on a
// worker, held for its turn.
void show_progress(char mark)
{
    if (hold_trace(mark))
        return;
    progress_before_trace(mark);
    putchar(mark);
    fflush(stdout);
    progress_after_trace(mark);
    // Every step of a transfer ends here.
    interruption_point();
}

// A documented Win32 code that not every set of headers names.
#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295
#endif

static bool is_out_of_space(DWORD error)
{
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL || error == ERROR_DISK_QUOTA_EXCEEDED;
}

// A source with holes is copied as its data when the target can keep
// holes; one whose data fills it, or that cannot tell, is copied dense.
// *bytes is what will be written.
static void plan_transfer(transfer *t, uint64_t *bytes)
{
    *bytes = t->size;
    size_t runs = 0;
    uint64_t data = 0;
    if (t->size == 0 || !find_data_runs(t->source.handle, 0, t->size, t->size, nullptr, 0, &runs, &data) || data >= t->size)
        return;
    FILE_SET_SPARSE_BUFFER mark;
    mark.SetSparse = TRUE;
    DWORD returned = 0;
    if (!DeviceIoControl(t->target.handle, FSCTL_SET_SPARSE, &mark, sizeof mark, nullptr, 0, &returned, nullptr))
        return;
    t->sparse = true;
    *bytes = data;
}

// Claims the room for what will be written without changing the size, so
// that a copy that cannot fit fails before its first byte.  A file system
// that cannot reserve is copied without.
static bool reserve_space(transfer *t, uint64_t bytes)
{
    if (bytes == 0)
        return true;
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = static_cast<int64_t>(bytes);
    if (SetFileInformationByHandle(t->target.handle, FileAllocationInfo, &allocation, sizeof allocation)) {
        t->reserved = bytes;
        return true;
    }
    if (!is_out_of_space(GetLastError()))
        return true;
    report_failure("SetFileInformationByHandle");
    return false;
}

static bool transfer_content(transfer *t)
{
    uint64_t bytes = 0;
    plan_transfer(t, &bytes);
    if (!reserve_space(t, bytes))
        return false;
    if (t->sparse)
        return transfer_sparse_content(t);
    if (!(between_two_disks(t) ? transfer_overlapped_content(t) : transfer_dense_content(t)))
        return false;
    // A source that shrank under the copy leaves room reserved past the
    // target's end; setting the end where it is gives that back.
    return t->reserved <= t->total_written || set_end_of_file(t, t->total_written);
}

// Gives the complete target its source's times and attributes.  A target
// to be moved to its final name keeps its handle open for the flush that
// makes them durable with its data (publish).
static int copy_metadata(transfer *t)
{
    static const int STATUS_OF_STEP[] = {STATUS_OK, STATUS_SOURCE_INFO, STATUS_TARGET_TIMES,
                                         STATUS_TARGET_ATTRIBUTES};
    metadata_step step = carry_metadata(t->target_name, &t->source, &t->target);
    if (step != METADATA_CARRIED)
        report_failure(nullptr);
    return STATUS_OF_STEP[step];
}

// A temporary without its times and attributes cannot be published: it is
// deleted.
int carry_metadata_before_wait(transfer *t)
{
    int status = copy_metadata(t);
    if (status != STATUS_OK)
        discard_target(t);
    return status;
}

static bool create_registered(transfer *t, const char *name)
{
    t->target_name = name;
    t->partial_slot = partial_begin(name, &t->target);
    if (!create_target(name, &t->source, &t->target)) {
        partial_cleared(t->partial_slot);
        release_target(&t->target);
        return false;
    }
    partial_created(t->partial_slot);
    return true;
}

// The temporary just created is not to be used after all (its file system
// writes under final names): it goes, and the target is made afresh.
static void drop_temporary(transfer *t)
{
    close_if_open(&t->target.handle);
    delete_target(t->target_name, &t->target);
    partial_cleared(t->partial_slot);
    release_target(&t->target);
}

// The temporary an earlier run left for this source, when it is ours and
// holds no more than the source: *continued tells whether the copy goes on
// in it, from the end of its last whole unit.  One that holds more is
// deleted; one that is not ours is left, and its creation then fails.
static int take_up_leftover(transfer *t, const char *temporary, uint64_t source_size, bool *continued)
{
    *continued = false;
    leftover found;
    leftover_kind kind = look_at_leftover(temporary, &t->source, &found);
    if (kind == LEFTOVER_FAILED) {
        report_failure("CreateFile");
        return STATUS_TARGET_CREATE;
    }
    if (kind != LEFTOVER_OURS)
        return STATUS_OK;
    if (found.size > source_size) {
        target_file record = {};
        record.identity = found.identity;
        if (delete_target(temporary, &record))
            return STATUS_OK;
        report_failure("DeleteFile");
        return STATUS_TARGET_CREATE;
    }
    t->target_name = temporary;
    t->partial_slot = partial_begin(temporary, &t->target);
    if (!continue_target(temporary, &t->source, &found, &t->target)) {
        report_failure("CreateFile");
        partial_cleared(t->partial_slot);
        release_target(&t->target);
        return STATUS_TARGET_CREATE;
    }
    partial_created(t->partial_slot);
    t->continued = true;
    t->resumed_at = found.size & ~static_cast<uint64_t>(ALIGN_UNIT - 1);
    *continued = true;
    return STATUS_OK;
}

// With --continue, what earlier runs left beside the final name is cleared
// or taken up before a temporary is created.
static int look_for_leftovers(transfer *t, const char *target, const char *temporary, uint64_t source_size,
                              bool *continued)
{
    *continued = false;
    if (!run_options.continue_copies)
        return STATUS_OK;
    int status = clear_other_leftovers(target, temporary, &t->source);
    return status != STATUS_OK ? status : take_up_leftover(t, temporary, source_size, continued);
}

// Creates the target under a temporary name beside the final one, where
// its file system can move it there without replacing, else under the
// final name.  Nothing may have the final name, since nothing is ever
// written over.  *temporary is the temporary name the caller frees.
static int open_target(transfer *t, const char *target, char **temporary)
{
    *temporary = nullptr;
    if (!name_is_free(target, t->listed_entry)) {
        report_failure("CreateFile");
        return STATUS_TARGET_CREATE;
    }
    source_record record = {};
    if (read_source_record(t->source.handle, &record))
        *temporary = temporary_name_for(target, record);
    publish_way way = PUBLISH_IN_PLACE;
    bool known = *temporary != nullptr && known_publish_way(*temporary, &way);
    if (known && way == PUBLISH_IN_PLACE) {
        free(*temporary);
        *temporary = nullptr;
    }
    if (*temporary != nullptr) {
        bool continued = false;
        int status = look_for_leftovers(t, target, *temporary, record.size, &continued);
        if (status != STATUS_OK)
            return status;
        if (!continued && !create_registered(t, *temporary)) {
            report_failure("CreateFile");
            return STATUS_TARGET_CREATE;
        }
        if (!known && !publish_way_for(*temporary, &way)) {
            report_failure("CreateFile");
            close_if_open(&t->target.handle);
            partial_cleared(t->partial_slot);
            release_target(&t->target);
            return STATUS_TARGET_CREATE;
        }
        t->way = way;
        if (t->way != PUBLISH_IN_PLACE) {
            t->target.to_be_moved = true;
            hide_temporary(t->target.handle);
            return STATUS_OK;
        }
        drop_temporary(t);
        t->continued = false;
        t->resumed_at = 0;
    }
    if (!create_registered(t, target)) {
        report_failure("CreateFile");
        return STATUS_TARGET_CREATE;
    }
    return STATUS_OK;
}

// A continued copy: the temporary is cut to its last whole unit, and both
// files are read and written from there on.
static bool resume_transfer(transfer *t)
{
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = static_cast<int64_t>(t->resumed_at);
    if (!SetFileInformationByHandle(t->target.handle, FileEndOfFileInfo, &end, sizeof end)) {
        report_failure("SetFileInformationByHandle");
        return false;
    }
    if (!verify_kept_part(t) || !seek_to(t->source.handle, t->resumed_at) ||
        !seek_to(t->target.handle, t->resumed_at))
        return false;
    t->total_written = t->resumed_at;
    progress_file_resumes(t->resumed_at);
    return true;
}

static int copy_to_target(transfer *t, const char *target)
{
    char *temporary = nullptr;
    int status = open_target(t, target, &temporary);
    if (status != STATUS_OK) {
        close_if_open(&t->source.handle);
        free(temporary);
        return status;
    }
    uint64_t size = 0;
    if (!query_file_size(t->source.handle, &size)) {
        // An empty target would pass for a copy and block the next run.
        discard_target(t);
        free(temporary);
        return STATUS_SOURCE_SIZE;
    }
    // A log of a run that stops here still names the size.
    char line[80];
    snprintf(line, sizeof line, "File size = 0x%" PRIX64 ", block size = 0x%X\n", size,
             static_cast<unsigned>(BLOCK_SIZE));
    show_line(line);
    t->size = size;
    progress_file_begins(size);
    verification_begins();

    bool transferred = (!t->continued || resume_transfer(t)) && transfer_content(t) && (!verifying() || verify_copy(t));
    show_progress('\n');
    if (!transferred) {
        discard_target(t);
        free(temporary);
        return STATUS_TRANSFER;
    }
    // On a worker, the file waits for its turn with its temporary name.
    return finish_file_in_turn(t, temporary);
}

int copy_file(const char *source, const char *target, bool inside_tree)
{
    transfer t = {};
    use_run_buffer(&t);
    return copy_file_in(&t, source, target, inside_tree);
}

int copy_file_in(transfer *t, const char *source, const char *target, bool inside_tree)
{
    t->source_name = source;
    t->target_name = target;
    t->final_name = target;
    t->listed_entry = inside_tree;
    t->partial_slot = -1;
    t->target.handle = INVALID_HANDLE_VALUE;
    t->read_back = INVALID_HANDLE_VALUE;
    t->way = PUBLISH_IN_PLACE;

    if (!open_source(source, &t->source)) {
        report_failure("CreateFile");
        return STATUS_SOURCE_OPEN;
    }
    if (!has_stored_content(t->source.handle, source)) {
        CloseHandle(t->source.handle);
        return STATUS_NOT_REGULAR;
    }
    int refusal = inside_tree ? refuse_device_in_tree(t->source.handle, source) : STATUS_OK;
    if (refusal == STATUS_OK && !fits_its_buffer(t))
        refusal = STATUS_HANDED_BACK;
    if (refusal != STATUS_OK) {
        CloseHandle(t->source.handle);
        return refusal;
    }
    // Nothing is read or written for a copy that is complete already.
    if (run_options.continue_copies && holds_copy_of(target, t->source.handle)) {
        CloseHandle(t->source.handle);
        report_passed_over("already copied", target, false);
        return STATUS_OK;
    }
    return copy_to_target(t, target);
}

// Moves the complete file, durable with its times and attributes, to its
// final name.  When something has taken that name meanwhile, the file is
// deleted and the report is that of a target that exists.
static int publish(transfer *t)
{
    publish_step step = PUBLISHED;
    if (t->moved_ahead) {
        step = t->ahead_step;
        SetLastError(t->ahead_error);
    } else {
        step = publish_target(t->target_name, t->final_name, &t->target, t->way, entry_flush_follows(t));
    }
    if (step == PUBLISHED || step == PUBLISH_ENTRY_FLUSH) {
        if (step == PUBLISH_ENTRY_FLUSH)
            report_failure("FlushFileBuffers");
        partial_cleared(t->partial_slot);
        release_target(&t->target);
        return step == PUBLISHED ? STATUS_OK : STATUS_TRANSFER;
    }
    if (step == PUBLISH_FLUSH) {
        report_failure("FlushFileBuffers");
        discard_target(t);
        return STATUS_TRANSFER;
    }
    DWORD error = GetLastError();
    report_failure(error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? "CreateFile" : "MoveFileEx");
    discard_target(t);
    return STATUS_TARGET_CREATE;
}

void move_ahead(transfer *t)
{
    t->ahead_step = publish_target(t->target_name, t->final_name, &t->target, t->way, t->entry_flushed_later);
    t->ahead_error = GetLastError();
    t->moved_ahead = true;
}

void discard_waiting_target(transfer *t)
{
    bool moved = t->moved_ahead && (t->ahead_step == PUBLISHED || t->ahead_step == PUBLISH_ENTRY_FLUSH);
    if (moved)
        std::swap(t->target_name, t->final_name);
    discard_target(t);
    if (moved)
        std::swap(t->target_name, t->final_name);
}

static int complete_in_place(transfer *t)
{
    if (t->flush_due) {
        t->flush_due = false;
        if (!flush_written(t)) {
            discard_target(t);
            return STATUS_TRANSFER;
        }
    }
    int status = copy_metadata(t);
    close_if_open(&t->source.handle);
    close_if_open(&t->target.handle);
    // Complete, or failing in its times or attributes only: left in place.
    partial_cleared(t->partial_slot);
    return status;
}

int complete_file(transfer *t)
{
    // A file to be moved is flushed with its times and attributes as it is
    // moved.
    int status = t->target.to_be_moved ? publish(t) : complete_in_place(t);
    if (status == STATUS_OK && verifying())
        show_proof(t->final_name);
    return status;
}
