#ifndef KESTROW_CLI_DRIVER_H
#define KESTROW_CLI_DRIVER_H

// Writes the usage line on standard error.
void show_usage(void);

// Copies every source argument below the last argument, in order, and
// returns the exit status: 0, or the status of the first failing item.
int run_driver(int argc, char **argv);

#endif
