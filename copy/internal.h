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

// A stretch of a source's data, from a multiple of ALIGN_UNIT.
struct data_run {
    uint64_t offset;
    uint64_t length;
};

// The source's data in [start, end) as the system reports it, each range
// widened to whole ALIGN_UNITs from `start` (a multiple of ALIGN_UNIT), cut
// at `limit` and joined where they touch; in order, at most `capacity` of
// them kept in `runs` (which may be null).  *count is the number of runs,
// kept or not, *bytes their length together.  False with the last error
// set when the source cannot tell where its data lies.
bool find_data_runs(HANDLE source, uint64_t start, uint64_t end, uint64_t limit, data_run *runs, size_t capacity,
                    size_t *count, uint64_t *bytes);

// Copies one file's content, times and attributes to a new target.
int copy_file(const char *source, const char *target);

// Creates or reuses the target directory, copies the entries below it and
// gives it the source directory's times.
int copy_directory(const char *source, const char *target, const char *destination, int depth);

#endif
