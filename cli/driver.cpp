#include "driver.h"

#include <cstdio>

#include "../copy/copy.h"
#include "../copy/status.h"

void show_usage(void)
{
    fputs("Usage: kestrow srcfiles... dstdir\n", stderr);
}

// Every argument is checked before the first item is copied, so that a
// mistyped command copies nothing.
static bool arguments_are_valid(int argc, char **argv)
{
    if (argc < 3)
        return false;
    for (int i = 1; i < argc - 1; i++)
        if (!is_source_argument(argv[i]))
            return false;
    return is_destination_argument(argv[argc - 1]);
}

int run_driver(int argc, char **argv)
{
    if (!arguments_are_valid(argc, argv)) {
        show_usage();
        return STATUS_USAGE;
    }
    int status = copy_begin();
    if (status != STATUS_OK)
        return status;

    const char *destination = argv[argc - 1];
    for (int i = 1; i < argc - 1 && status == STATUS_OK; i++)
        status = copy_item(argv[i], destination, 0);
    status = copy_finish(status);
    // The failing step has reported; what is still held goes with the
    // process.
    if (status == STATUS_OK)
        copy_end();
    return status;
}
