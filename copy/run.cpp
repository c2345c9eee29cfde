// The run's own resources, shared by every file it copies: its options,
// the one transfer buffer, the reader thread of the copies between two
// disks and the buffer of their read-backs, and the watch for
// interruptions; begun before the first item.
#include "failure.h"
#include "leftovers.h"
#include "partial.h"
#include "status.h"
#include "transfer.h"
#include "workers.h"

// The run's own, like the reader below and the sparse copy's runs
// (holes.cpp): written by copy_begin and copy_end, used by one file's
// transfer at a time on the copying thread (and by the reader thread for
// the parts it is asked for).
void *transfer_buffer = nullptr;
copy_options run_options = {};
static data_run run_block_runs[BLOCK_SIZE / ALIGN_UNIT];

void use_run_buffer(transfer *t)
{
    t->buffer = static_cast<char *>(transfer_buffer);
    t->block_size = BLOCK_SIZE;
    t->runs = run_block_runs;
}

int copy_begin(const copy_options *options)
{
    run_options = *options;
    partial_keep_temporaries(run_options.continue_copies);
    continue_in_existing_directories(run_options.continue_copies);
    transfer_buffer = VirtualAlloc(nullptr, BLOCK_SIZE, MEM_COMMIT, PAGE_READWRITE);
    if (transfer_buffer == nullptr) {
        report_failure("VirtualAlloc");
        return STATUS_BUFFER;
    }
    if (!watch_interruptions()) {
        report_failure("SetConsoleCtrlHandler");
        return STATUS_BUFFER;
    }
    return STATUS_OK;
}

// The run's reader: started by the copying thread, which alone asks it for
// parts and stops it (read_ahead.h says what the two threads share).
static read_ahead reader;
static bool reader_running = false;
static bool reader_refused = false;

// The reader starts with the first copy between two disks and lasts for
// the run; where the system refuses it, copies read and write in turn.
read_ahead *run_reader(void)
{
    if (!reader_running && !reader_refused) {
        reader_running = read_ahead_start(&reader, transfer_buffer);
        reader_refused = !reader_running;
    }
    return reader_running ? &reader : nullptr;
}

// A verified copy between two disks reads each part back while the reader
// fills the transfer buffer's other parts, so the read-back needs a part
// of its own.  Taken with the first such copy and kept for the run; where
// the system refuses it, the copies are read back whole once written, as
// on one disk.
static void *read_back_buffer = nullptr;
static bool read_back_buffer_refused = false;

char *run_read_back_buffer(void)
{
    if (read_back_buffer == nullptr && !read_back_buffer_refused) {
        read_back_buffer = VirtualAlloc(nullptr, PART_SIZE, MEM_COMMIT, PAGE_READWRITE);
        read_back_buffer_refused = read_back_buffer == nullptr;
    }
    return static_cast<char *>(read_back_buffer);
}

static void give_back_read_back_buffer(void)
{
    if (read_back_buffer != nullptr)
        VirtualFree(read_back_buffer, PART_SIZE, MEM_DECOMMIT);
    read_back_buffer = nullptr;
    read_back_buffer_refused = false;
}

static void stop_reader(void)
{
    if (reader_running)
        read_ahead_stop(&reader);
    reader_running = false;
    reader_refused = false;
}

void copy_end(void)
{
    stop_workers();
    forget_leftovers();
    forget_copied_files();
    stop_reader();
    give_back_read_back_buffer();
    unwatch_interruptions();
    VirtualFree(transfer_buffer, BLOCK_SIZE, MEM_DECOMMIT);
    transfer_buffer = nullptr;
}
