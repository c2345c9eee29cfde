// The texts of the failure reports and notices, on standard error.  These
// only print: a failure is told through failure.h, which first settles
// what waits in the batch.
#ifndef KESTROW_COPY_REPORT_H
#define KESTROW_COPY_REPORT_H

#include <cstdint>

#include "../platform/platform.h"

// The last error of a write that stopped short with no error from the
// system, reported with a text of our own.  Bit 29 marks an application's
// own code; bit 16 keeps it clear of every errno the Linux layer carries.
static const DWORD SHORT_WRITE_ERROR = 0x20010000;

// Prints the calling thread's last error with the system's own text,
// under `label` (the failing operation) or, when it is null, without one;
// then, unless `name` is null, ": 'NAME'": the file that the failed step
// leaves in place, for the user to remove.
void print_failure(const char *label, const char *name);

// Prints that the target's size is not what was written to it.
void print_size_change(uint64_t expected, uint64_t found);

// Tells that `path` is passed over: "kestrow: WHAT: 'PATH'", followed,
// when `with_reason`, by ": " and the system's text for the last error.
// A notice, not a failure: it waits for no batch.
void report_passed_over(const char *what, const char *path, bool with_reason);

#endif
