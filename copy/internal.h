// What the engine's files share and nothing outside the engine calls.
#ifndef KESTROW_COPY_INTERNAL_H
#define KESTROW_COPY_INTERNAL_H

#include <cstdint>

#include "copy.h"

// The one transfer buffer of BLOCK_SIZE bytes, page-aligned, reserved by
// copy_begin for the whole run and used by copy_file for every file.
extern void *transfer_buffer;

// `head`, then `separator` unless it is '\0', then `tail`, in new memory;
// null when there is none.
char *join_path(const char *head, char separator, const char *tail);

// True when `name` exists and is a directory, following links.
bool is_directory(const char *name);

// Copies one file's content, times and attributes to a new target.
int copy_file(const char *source, const char *target);

// Creates or reuses the target directory, copies the entries below it and
// gives it the source directory's times.
int copy_directory(const char *source, const char *target, const char *destination, int depth);

#endif
