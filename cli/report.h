// The usage line and the failure reports, both on standard error.
#ifndef KESTROW_CLI_REPORT_H
#define KESTROW_CLI_REPORT_H

void show_usage(void);

// Reports the calling thread's last error with the system's own text,
// under `label` (the failing operation) or, when it is null, without one.
void report_failure(const char *label);

#endif
