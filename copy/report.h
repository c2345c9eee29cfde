// The failure reports, on standard error.
#ifndef KESTROW_COPY_REPORT_H
#define KESTROW_COPY_REPORT_H

#include <cstdint>

// Every report first completes the files still waiting for their flush
// (batch.h), so that the first file to fail is the one reported: when one
// of those fails, its report stands instead, and the run ends with its
// status.

// Reports the calling thread's last error with the system's own text,
// under `label` (the failing operation) or, when it is null, without one.
void report_failure(const char *label);

// Reports that the target's size is not what was written to it.
void report_size_change(uint64_t expected, uint64_t found);

// Tells that `path` is passed over: "kestrow: WHAT: 'PATH'", followed,
// when `with_reason`, by ": " and the system's text for the last error.
// A notice, not a failure: it waits for no batch.
void report_passed_over(const char *what, const char *path, bool with_reason);

// Reports that memory for a name could not be had; returns STATUS_BUFFER.
int report_out_of_memory(void);

#endif
