// The command line's options: one table of the options kestrow knows, read
// from the arguments before the first source.  Any other argument is a
// source, so that every command line without options means what it did.
#ifndef KESTROW_CLI_OPTIONS_H
#define KESTROW_CLI_OPTIONS_H

#include "../copy/options.h"

// What is left to do once the options are read.
enum options_outcome {
    // Copy the arguments from the first source on.
    OPTIONS_COPY,
    // The help or the version is on standard output: the run ends, status 0.
    OPTIONS_SHOWN,
};

// Reads the options from argv[1] up to the first argument that is none (or
// just past "--"), setting what they ask in `*options`; `*first_source` is
// the index of the argument after the options.
options_outcome read_options(int argc, char **argv, copy_options *options, int *first_source);

#endif
