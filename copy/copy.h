// The copy engine: one source item and everything below it.
#ifndef KESTROW_COPY_COPY_H
#define KESTROW_COPY_COPY_H

#include <cstdint>

#include "../platform/platform.h"

// Every read asks for a whole block; the buffer holds exactly one.
static const DWORD BLOCK_SIZE = 0x3C00000;
// Unbuffered writes are made in whole multiples of this unit.
static const DWORD ALIGN_UNIT = 0x10000;
// Directories nest no deeper than this below a command-line source.
static const int MAX_DEPTH = 100;

// The one transfer buffer of BLOCK_SIZE bytes, page-aligned, reserved by
// the driver for the whole run and borrowed by copy_file for every file.
extern void *transfer_buffer;

// Copies `source` to its place below `destination`: the target's name is
// the destination text followed by the source text, less a leading "."
// that stands before a separator.  Returns the status of the item.
int copy_item(const char *source, const char *destination, int depth);

// Copies one file's content, times and attributes to a new target.
int copy_file(const char *source, const char *target);

// Reads the size of an open file.  On failure reports "GetFileSize",
// gives the size as all ones and returns false.
bool query_file_size(HANDLE file, uint64_t *size);

// Creates or reuses the target directory, copies the entries below it and
// gives it the source directory's times.
int copy_directory(const char *source, const char *target, const char *destination, int depth);

// Copies every entry of the directory through copy_item, in listing order.
int walk_directory(const char *directory, const char *destination, int depth);

#endif
