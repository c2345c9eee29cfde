// The proof of a copy asked for with --verify: the source hashed as it is
// read, the finished target read back from its disk and hashed the same
// way, and the two compared before the target gets its times and mode.
#ifndef KESTROW_COPY_VERIFICATION_H
#define KESTROW_COPY_VERIFICATION_H

#include <cstddef>
#include <cstdint>

#include "internal.h"

// Whether the run proves its copies.
bool verifying(void);

// A file's source is about to be read from its start.
void verification_begins(void);

// Source bytes as they were read, in order; a hole as the zeros it reads as.
void verify_source_bytes(const void *data, size_t length);
void verify_source_zeros(uint64_t length);
// A block of a source with holes, [start, start + count), as read into the
// transfer buffer: its `runs` data runs at their own offsets, zeros between.
void verify_source_runs(uint64_t start, uint64_t count, const data_run *block_runs, size_t runs);

// A copy continued in an earlier run's temporary: its source's part up to
// `resumed_at`, kept in the target, read again into the source's hash.
// False once the failure is reported.
bool verify_kept_part(transfer *t);

// A copy between two disks reads each part back as soon as it is written,
// while the reader thread reads the next ones from the other disk.  Opens
// the read-back's own unbuffered handle before the first write, for a copy
// from the file's start whose run has the part buffer for it; false once
// the failure is reported.
bool read_back_alongside(transfer *t);
// The part of `length` whole units at `offset`, just written through the
// unbuffered handle: read back into the part buffer and hashed, when the
// read-back is open and has reached `offset` (else it is left for the
// end).  False, with *error the system's, when the read fails.
bool read_back_part(transfer *t, uint64_t offset, DWORD length, DWORD *error);

// Once the target's data is written, before the trace's line ends: makes
// it durable, reads back what is not read back yet through the read-back's
// unbuffered handle (opened now if it is not open) into the transfer
// buffer, hashes it and compares it with the source's.  False once the
// failure is reported.
bool verify_copy(transfer *t);

// The line of the copy just proven, once it is complete under its name:
// "XXH128 (TARGET) = HEX" on standard output.
void show_proof(const char *target);

#endif
