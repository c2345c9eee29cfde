#ifndef KESTROW_CLI_DRIVER_H
#define KESTROW_CLI_DRIVER_H

// Copies every source argument below the last argument, in order, and
// returns the exit status: 0, or the status of the first failing item.
int run_driver(int argc, char **argv);

#endif
