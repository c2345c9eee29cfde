// The command line's run: its options, the check of its arguments, and
// each source copied in turn into the destination.
#include "driver.h"

#include <cstdio>
#include <cstdlib>

#include "../copy/copy.h"
#include "../copy/status.h"
#include "options.h"

void show_usage(void)
{
    fputs("Usage: kestrow srcfiles... dstdir\n", stderr);
}

// Every argument is checked before the first item is copied, so that a
// mistyped command copies nothing.  The sources are argv[first] up to the
// last argument, the destination.
static bool arguments_are_valid(int first, int argc, char **argv)
{
    if (argc - first < 2)
        return false;
    for (int i = first; i < argc - 1; i++)
        if (!is_source_argument(argv[i]))
            return false;
    return is_destination_argument(argv[argc - 1]);
}

// KESTROW_FILES_AT_ONCE: a count of files copied at once, 1 to 64, in
// place of the devices' choice; anything else leaves the choice to them.
static int files_at_once_from(const char *text)
{
    if (text == nullptr)
        return 0;
    char *end = nullptr;
    long count = strtol(text, &end, 10);
    return end != text && *end == '\0' && count >= 1 && count <= 64 ? static_cast<int>(count) : 0;
}

int run_driver(int argc, char **argv)
{
    copy_options options = {};
    options.files_at_once = files_at_once_from(getenv("KESTROW_FILES_AT_ONCE"));
    int first = 1;
    if (read_options(argc, argv, &options, &first) == OPTIONS_SHOWN)
        return STATUS_OK;
    if (!arguments_are_valid(first, argc, argv)) {
        show_usage();
        return STATUS_USAGE;
    }
    int status = copy_begin(&options);
    if (status != STATUS_OK)
        return status;

    const char *destination = argv[argc - 1];
    for (int i = first; i < argc - 1 && status == STATUS_OK; i++)
        status = copy_item(argv[i], destination, 0);
    status = copy_finish(status);
    // The failing step has reported; what is still held goes with the
    // process.
    if (status == STATUS_OK)
        copy_end();
    return status;
}
