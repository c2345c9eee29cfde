// The one place where a failure is settled: what waits in the batch is
// completed before the failure is printed (report.cpp) or left unsaid.
#include "failure.h"

#include "../platform/platform.h"
#include "batch.h"
#include "held_output.h"
#include "report.h"
#include "status.h"

// True when the failure about to be told is the first in copy order.  A
// file that fails while the batch settles finds nothing waiting, since the
// settle has taken the batch's items as its own, and is told at once.
static bool first_in_copy_order(void)
{
    return settle_batch() == STATUS_OK;
}

// On a worker, a failure waits for its turn (held_output.h), when the
// files before it are done and the batch holds what it would hold here.
void report_failure_of(const char *label, const char *name)
{
    if (hold_failure(label, name))
        return;
    // First, before any other call can replace it.
    DWORD code = GetLastError();
    if (!first_in_copy_order())
        return;
    SetLastError(code);
    print_failure(label, name);
}

void report_failure(const char *label)
{
    report_failure_of(label, nullptr);
}

void report_size_change(uint64_t expected, uint64_t found)
{
    if (hold_size_change(expected, found))
        return;
    if (first_in_copy_order())
        print_size_change(expected, found);
}

void report_verification_failure(const char *target)
{
    if (first_in_copy_order())
        report_passed_over("verification failed", target, false);
}

int report_out_of_memory(void)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    report_failure(nullptr);
    return STATUS_BUFFER;
}
