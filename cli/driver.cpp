#include "driver.h"

#include "../copy/copy.h"
#include "report.h"
#include "status.h"

void *transfer_buffer = nullptr;

int run_driver(int argc, char **argv)
{
    if (argc < 3) {
        show_usage();
        return STATUS_USAGE;
    }

    transfer_buffer = VirtualAlloc(nullptr, BLOCK_SIZE, MEM_COMMIT, PAGE_READWRITE);
    if (transfer_buffer == nullptr) {
        report_failure("VirtualAlloc");
        return STATUS_BUFFER;
    }

    const char *destination = argv[argc - 1];
    for (int i = 1; i < argc - 1; i++) {
        int status = copy_item(argv[i], destination, 0);
        // The failing step has reported; what is still held goes with the
        // process.
        if (status != STATUS_OK)
            return status;
    }

    VirtualFree(transfer_buffer, BLOCK_SIZE, MEM_DECOMMIT);
    return STATUS_OK;
}
