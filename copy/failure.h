// How the engine tells a failure: the files still waiting in the batch
// (batch.h) are completed first, so that the first file to fail, in copy
// order, is the one reported; when one of them fails, its report stands,
// this one is left unsaid, and the run ends with that file's status.
#ifndef KESTROW_COPY_FAILURE_H
#define KESTROW_COPY_FAILURE_H

#include <cstdint>

// Reports the calling thread's last error with the system's own text,
// under `label` (the failing operation) or, when it is null, without one.
void report_failure(const char *label);

// The same for a step whose failure leaves the file `name` in place (a
// deletion): "kestrow (in LABEL): TEXT: 'NAME'".
void report_failure_of(const char *label, const char *name);

// Reports that the target's size is not what was written to it.
void report_size_change(uint64_t expected, uint64_t found);

// Reports that the copy at `target` read back other than its source.
void report_verification_failure(const char *target);

// Reports that memory for a name could not be had; returns STATUS_BUFFER.
int report_out_of_memory(void);

#endif
