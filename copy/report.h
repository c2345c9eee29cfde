// The failure reports, on standard error.
#ifndef KESTROW_COPY_REPORT_H
#define KESTROW_COPY_REPORT_H

// Reports the calling thread's last error with the system's own text,
// under `label` (the failing operation) or, when it is null, without one.
void report_failure(const char *label);

// Reports that memory for a name could not be had; returns STATUS_BUFFER.
int report_out_of_memory(void);

#endif
