// The front end's run of a command line: usage, options, and the copy of
// every source.
#ifndef KESTROW_CLI_DRIVER_H
#define KESTROW_CLI_DRIVER_H

// Writes the usage line on standard error.
void show_usage(void);

// Reads the options before the first source, then copies every source
// argument below the last argument, in order, and returns the exit status:
// 0, or the status of the first failing item.  Help and version end the
// run with status 0 before anything is copied.
int run_driver(int argc, char **argv);

#endif
