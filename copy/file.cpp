// One file's copy: the source opened and the target created, the
// transfer chosen (dense, between two disks, or with holes), and the file
// finished with its source's times and attributes.
#include <cinttypes>
#include <cstdio>

#include "batch.h"
#include "failure.h"
#include "partial.h"
#include "progress.h"
#include "status.h"
#include "transfer.h"

// Each trace character is shown as soon as its step is done.
void show_progress(char mark)
{
    progress_before_trace(mark);
    putchar(mark);
    fflush(stdout);
    progress_after_trace(mark);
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

// Gives the complete target its source's times and attributes.
static int copy_metadata(transfer *t)
{
    static const int STATUS_OF_STEP[] = {STATUS_OK, STATUS_SOURCE_INFO, STATUS_TARGET_TIMES,
                                         STATUS_TARGET_ATTRIBUTES};
    metadata_step step = carry_metadata(t->target_name, &t->source, &t->target);
    if (step != METADATA_CARRIED)
        report_failure(nullptr);
    return STATUS_OF_STEP[step];
}

int copy_file(const char *source, const char *target, bool inside_tree)
{
    transfer t = {};
    t.source_name = source;
    t.target_name = target;
    t.partial_slot = -1;
    t.target.handle = INVALID_HANDLE_VALUE;

    if (!open_source(source, &t.source)) {
        report_failure("CreateFile");
        return STATUS_SOURCE_OPEN;
    }
    if (!has_stored_content(t.source.handle, source)) {
        CloseHandle(t.source.handle);
        return STATUS_NOT_REGULAR;
    }
    int refusal = inside_tree ? refuse_device_in_tree(t.source.handle, source) : STATUS_OK;
    if (refusal != STATUS_OK) {
        CloseHandle(t.source.handle);
        return refusal;
    }
    t.partial_slot = partial_begin(target, &t.target);
    if (!create_target(target, &t.source, &t.target)) {
        report_failure("CreateFile");
        partial_cleared(t.partial_slot);
        release_target(&t.target);
        CloseHandle(t.source.handle);
        return STATUS_TARGET_CREATE;
    }
    partial_created(t.partial_slot);

    uint64_t size = 0;
    if (!query_file_size(t.source.handle, &size)) {
        // An empty target would pass for a copy and block the next run.
        discard_target(&t);
        return STATUS_SOURCE_SIZE;
    }
    printf("File size = 0x%" PRIX64 ", block size = 0x%X\n", size, static_cast<unsigned>(BLOCK_SIZE));
    // A log of a run that stops here still names the size.
    fflush(stdout);
    t.size = size;
    progress_file_begins(size);

    bool transferred = transfer_content(&t);
    show_progress('\n');
    if (!transferred) {
        discard_target(&t);
        return STATUS_TRANSFER;
    }

    return finish_file(&t);
}

int complete_file(transfer *t)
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
