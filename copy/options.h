// What the command line's options ask of the engine, one field per option:
// plain data, given to copy_begin for the whole run.
#ifndef KESTROW_COPY_OPTIONS_H
#define KESTROW_COPY_OPTIONS_H

struct copy_options {
    // Every option that changes the copy adds its field here, set by its
    // row in the command line's table (cli/options.cpp).  With none given,
    // all fields are zero and the copy is the plain one.

    // --continue: a target that is already a complete copy of its source
    // is passed over, a temporary an earlier run left for the same source
    // is continued from its last whole unit, and an interruption keeps
    // the temporary of the file being copied.
    bool continue_copies;
    // --verify: every copy is read back from its disk and proven equal to
    // its source before it gets its times and attributes.
    bool verify;
    // --archive: every entry is copied as what it is, never followed: a
    // symbolic link as a link with its own text, a FIFO or a device node
    // made again, and a further name of a file already copied as a hard
    // link to that copy.
    bool archive;
    // How many files of a tree are copied at once (workers.h): 0 lets the
    // devices decide; set from KESTROW_FILES_AT_ONCE, for the fault sweep,
    // the tests and the benchmarks, which compare counts on one device.
    int files_at_once;
};

#endif
