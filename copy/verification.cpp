// --verify: the running hash of the source and the read-back of the
// target (between two disks part by part as it is written, else once it is
// finished), compared; the manifest line of a proven copy in the
// format `xxhsum --tag` writes and `xxhsum -c` checks.
#include "verification.h"

#include <cstdio>
#include <cstdlib>

#include "../platform/targets.h"
#include "content_hash.h"
#include "failure.h"
#include "progress.h"
#include "shown_names.h"
#include "transfer.h"

bool verifying(void)
{
    return run_options.verify;
}

void verification_begins(void)
{
    if (!run_options.verify)
        return;
    hash_start(source_hash());
    hash_start(read_back_hash());
}

void verify_source_bytes(const void *data, size_t length)
{
    if (run_options.verify)
        hash_bytes(source_hash(), data, length);
}

void verify_source_zeros(uint64_t length)
{
    if (run_options.verify)
        hash_zeros(source_hash(), length);
}

void verify_source_runs(uint64_t start, uint64_t count, const data_run *block_runs, size_t runs)
{
    if (!run_options.verify)
        return;
    content_hash *hash = source_hash();
    const char *buffer = static_cast<const char *>(transfer_buffer);
    uint64_t end = start + count;
    uint64_t done = start;
    for (size_t i = 0; i < runs && done < end; i++) {
        const data_run &run = block_runs[i];
        uint64_t run_end = run.offset + run.length < end ? run.offset + run.length : end;
        if (run.offset >= run_end)
            continue;
        hash_zeros(hash, run.offset - done);
        hash_bytes(hash, buffer + (run.offset - start), static_cast<size_t>(run_end - run.offset));
        done = run_end;
    }
    hash_zeros(hash, end - done);
}

// Reads the rest of the file, from where its read-back stands, block by
// block through the one buffer, into the read-back hash.  False once the
// failure is reported.
static bool read_back_rest(transfer *t)
{
    for (;;) {
        DWORD count = 0;
        if (!ReadFile(t->read_back, transfer_buffer, BLOCK_SIZE, &count, nullptr)) {
            report_failure("ReadFile");
            return false;
        }
        if (count == 0)
            return true;
        hash_bytes(read_back_hash(), transfer_buffer, count);
        t->read_back_done += count;
        progress_file_read_back(t->read_back_done);
    }
}

bool read_back_alongside(transfer *t)
{
    if (!run_options.verify || t->total_written != 0 || run_read_back_buffer() == nullptr)
        return true;
    if (!open_for_read_back(t->target_name, &t->target, &t->read_back)) {
        report_failure("CreateFile");
        return false;
    }
    return true;
}

bool read_back_part(transfer *t, uint64_t offset, DWORD length, DWORD *error)
{
    // Only what went straight to the drive, in order from the start: a part
    // written through the cache is read back at the end, after its flush.
    if (t->read_back == INVALID_HANDLE_VALUE || t->target_cached || offset != t->read_back_done || length == 0)
        return true;
    char *buffer = run_read_back_buffer();
    DWORD count = 0;
    if (!ReadFile(t->read_back, buffer, length, &count, nullptr)) {
        *error = GetLastError();
        return false;
    }
    hash_bytes(read_back_hash(), buffer, count);
    t->read_back_done += count;
    return true;
}

// The digest of the last copy proven, for its line.
static content_digest proven;

void show_proof(const char *target)
{
    char text[33];
    digest_text(proven, text);
    char *held;
    const char *shown = shown_name(CONSOLE_OUTPUT, target, &held);
    printf("XXH128 (%s) = %s\n", shown, text);
    fflush(stdout);
    free(held);
}

// A continued copy's kept part, written by an earlier run, is read again
// from the source, so that the hash covers the whole file as the read-back
// does; the copy then goes on from the source's position here.
bool verify_kept_part(transfer *t)
{
    if (!run_options.verify)
        return true;
    if (!seek_to(t->source.handle, 0))
        return false;
    for (uint64_t done = 0; done < t->resumed_at;) {
        uint64_t left = t->resumed_at - done;
        DWORD length = left < BLOCK_SIZE ? static_cast<DWORD>(left) : BLOCK_SIZE;
        DWORD count = 0;
        if (!read_source(t, 0, length, &count))
            return false;
        if (count != length) {
            report_source_changed(t);
            return false;
        }
        hash_bytes(source_hash(), transfer_buffer, count);
        done += count;
    }
    return true;
}

bool verify_copy(transfer *t)
{
    // A file to be moved to its final name keeps its tail's flush for the
    // move; what is read back must be on disk first.
    if (t->flush_due) {
        t->flush_due = false;
        if (!flush_written(t))
            return false;
    }
    progress_read_back_begins(t->read_back_done);
    if (t->read_back == INVALID_HANDLE_VALUE && !open_for_read_back(t->target_name, &t->target, &t->read_back)) {
        report_failure("CreateFile");
        return false;
    }
    // A part read back short leaves the read-back at an odd offset, where
    // no unbuffered read may start: the target holds less than was written.
    bool whole_units = (t->read_back_done & REMAINDER_MASK) == 0;
    bool read = !whole_units || read_back_rest(t);
    close_if_open(&t->read_back);
    if (!read)
        return false;
    content_digest expected = hash_digest(source_hash());
    content_digest found = hash_digest(read_back_hash());
    if (!whole_units || t->read_back_done != t->total_written || !same_digest(expected, found)) {
        report_verification_failure(t->final_name);
        return false;
    }
    proven = found;
    return true;
}
