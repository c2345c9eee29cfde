// The copy engine: one source item and everything below it.
#ifndef KESTROW_COPY_COPY_H
#define KESTROW_COPY_COPY_H

#include "../platform/platform.h"
#include "options.h"

// Every read asks for a whole block; the buffer holds exactly one.
static const DWORD BLOCK_SIZE = 0x3C00000;
// Unbuffered writes are made in whole multiples of this unit.
static const DWORD ALIGN_UNIT = 0x10000;
// Directories nest no deeper than this below a command-line source.
static const int MAX_DEPTH = 100;

// Reserves the one transfer buffer of the run, before the first item, and
// keeps what the options ask for the whole run.  Returns STATUS_OK, or
// STATUS_BUFFER once the failure is reported.
int copy_begin(const copy_options *options);

// Ends the run with the status of its items: makes everything it created
// durable, and returns that status, or the status of the first failure
// found doing so.
int copy_finish(int status);

// Gives the transfer buffer back after the last item.
void copy_end(void);

// The naming rules of the command line: a source names something and does
// not end in a separator; the destination ends in a separator or ":".
bool is_source_argument(const char *source);
bool is_destination_argument(const char *destination);

// Copies `source` to its place below `destination`: the target's name is
// the destination text followed by the source text, less a leading "."
// that stands before a separator.  Returns the status of the item.
int copy_item(const char *source, const char *destination, int depth);

#endif
