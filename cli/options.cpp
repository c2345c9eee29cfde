// The table of options, and what each does.  An option that changes the
// copy is one row here and one field of copy_options; the help text is
// made from the rows, so it lists every option there is.
#include "options.h"

#include <cstdio>
#include <cstring>

#ifndef KESTROW_VERSION
#define KESTROW_VERSION "unknown"
#endif

enum option_kind {
    OPTION_HELP,
    OPTION_VERSION,
    // "--": what follows is a source, however it looks.
    OPTION_END,
    // Sets the field `flag` of copy_options.
    OPTION_FLAG,
};

struct option_row {
    const char *name;
    option_kind kind;
    bool copy_options::*flag;
    const char *description;
};

static const option_row OPTIONS[] = {
    {"--help", OPTION_HELP, nullptr, "show this help and end"},
#ifdef _WIN32
    {"/?", OPTION_HELP, nullptr, "the same as --help"},
#endif
    {"--version", OPTION_VERSION, nullptr, "show the version and end"},
    // The options that change the copy come here, each as
    // {"--NAME", OPTION_FLAG, &copy_options::FIELD, "what it does"}.
    {"--archive", OPTION_FLAG, &copy_options::archive,
     "copy links as links, hard links as links, FIFOs and devices as nodes"},
    {"--continue", OPTION_FLAG, &copy_options::continue_copies,
     "finish a cut copy: skip complete copies, continue partial ones"},
    {"--verify", OPTION_FLAG, &copy_options::verify,
     "read each copy back from its disk and prove it equal to its source"},
    {"--", OPTION_END, nullptr, "end the options: every argument after it is a source"},
};

static const option_row *find_option(const char *argument)
{
    for (const option_row &row : OPTIONS)
        if (strcmp(row.name, argument) == 0)
            return &row;
    return nullptr;
}

static void show_help(void)
{
    fputs("Usage: kestrow [options] srcfiles... dstdir\n"
          "\n"
          "Copies each source, a file or a directory tree, below the directory dstdir,\n"
          "which ends in \"/\", \"\\\" or \":\". Reads and writes bypass the file cache\n"
          "and are written through to disk; an existing file is never overwritten, a\n"
          "partly written target is removed, times and attributes are carried over,\n"
          "and the exit status names the step that failed.\n"
          "\n"
          "Options, recognised only before the first source:\n",
          stdout);
    for (const option_row &row : OPTIONS)
        printf("  %-11s %s\n", row.name, row.description);
}

static void show_version(void)
{
    puts("kestrow " KESTROW_VERSION);
}

options_outcome read_options(int argc, char **argv, copy_options *options, int *first_source)
{
    int i = 1;
    for (; i < argc; i++) {
        const option_row *row = find_option(argv[i]);
        if (row == nullptr)
            break;
        switch (row->kind) {
        case OPTION_HELP:
            show_help();
            return OPTIONS_SHOWN;
        case OPTION_VERSION:
            show_version();
            return OPTIONS_SHOWN;
        case OPTION_END:
            *first_source = i + 1;
            return OPTIONS_COPY;
        case OPTION_FLAG:
            options->*row->flag = true;
            break;
        }
    }
    *first_source = i;
    return OPTIONS_COPY;
}
