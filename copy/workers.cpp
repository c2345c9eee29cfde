// Several small files copied at once: the workers, the files in flight in
// copy order, and how each is finished in its turn on the copying thread.
//
// Why: a tree of small files is copied one file at a time, and each file
// waits for the device twice (its read, which bypasses the cache and so has
// no read-ahead, and its write).  A device without a seek penalty serves
// many such waits at once.
//
// How a file is handed out.  The copying thread walks the tree as before,
// in listing order.  A file entry that the listing shows no larger than a
// worker's buffer (WORKER_BUFFER_SIZE), met inside a tree, is put in the
// next place of a ring of files in flight (up to 32 per worker, 256 at
// most and no more than a batch holds, so that the workers go on past a
// file the device keeps waiting and while the copying thread settles a
// batch), and the first idle worker takes the earliest file not yet
// taken.  The listing's word that an entry is a file, no link, is taken:
// the worker's open finds what it is by then, as a copy of one file at a
// time does when the entry changes after its look.  Each worker has a buffer of its own, aligned for unbuffered I/O,
// one block for the files it takes: the trace of such a file is the one
// buffer's (one block, then the read that finds the end).  A file that has
// grown past the buffer when the worker opens it is handed back with
// nothing created or shown, and the copying thread copies it in its turn.
// Everything else the walk meets (a larger file, a link that leads
// nowhere, a directory that exists already or that is refused or passed
// over, the failure of a listing, the end of the command-line item)
// first waits for every file in flight (finish_files_in_flight).
//
// How the walk goes on into a directory.  At each directory the workers
// would run dry while the copying thread waited for the last of them and
// then made and listed the next one.  A directory met while files are in
// flight, for which nothing would be shown before its entries (new, within
// the depth limit, neither the copy's output nor one around it), is made
// at once and walked (copy_directory_ahead): its beginning takes a place
// in the ring (JOB_DIRECTORY_BEGINS) that holds its mapping line and, in
// its turn, gives it its batch place, as a copy in turn would then.  The
// end of every directory inside the tree also takes a place
// (JOB_DIRECTORY_ENDS) where files are in flight: its times and final mode
// are given in its turn, after its last entry, whichever worker copied it.
// When a file fails, a directory whose beginning lies after it is undone:
// its files in flight are discarded, so it holds no final name, and it is
// removed, innermost first, as a copy in turn would never have made it.  A
// directory whose beginning lies before the failure and whose end after
// it holds the failed file, and is ended with the failure's status, as the
// walk's return through it ends it.
//
// How output is held.  Whatever the file shows, from its mapping line on
// (the progress display's steps, the size line, the trace characters, the
// failures and notices with the error code of the moment), the worker
// keeps as events (held_output.h) in the file's place in the ring, and
// shows nothing; it tells the progress display only the bytes it writes
// ahead of the file's turn, and the copying thread, as it waits for a
// file, names that file as the item in turn.  The copying thread takes the places in ring order: once
// the first file in flight is done, its events are shown through the very
// calls a copy of one file at a time makes, and then its remaining steps
// are made there, in its turn: the batch (finish_file), which the copying
// thread alone holds, or the publication when nothing waits.  So standard
// output, standard error and the progress display see the calls of a copy
// of one file at a time, in the same order with the same values; a
// failure's report settles the batch in its turn, as it would have then.
// The batch's flush is made ahead by a thread of its own (flush_ahead.h)
// while workers run.
//
// How the moves are made.  A settle's files are all in their turn, so
// their moves to their final names are made at once (move_files_at_once)
// by the workers, which take them before any file, and by the copying
// thread, each thread the files of one directory that come one after
// another (moves in one directory wait for its lock, each other's too);
// each move's step and error wait in its transfer, and the settle reports
// them in order as before.  A file moved ahead of a failure before it in
// the same settle is deleted again from its final name (discard_waiting_
// target), as a copy in turn never gives it that name.  An interruption's
// settle moves each file in its turn.
//
// The source's directories are listed ahead of the walk by a thread of
// its own (listing_ahead.h), and a link to a file is handed out as a file.
//
// How failures are ordered.  A file's status is known in its turn only: the
// first file that fails in copy order decides, since every file before it
// was finished first, and a later file that failed sooner waits, unshown,
// behind it.  After a failure no file is handed out; those in the ring that
// no worker took are never begun, and the others are waited for and
// discarded: a complete one's temporary is deleted, nothing it held is
// shown, and the walk ends with the failed file's status.  An interruption
// deletes every worker's temporary through the same registry as any
// target's (partial.h): the console signals reach the copying thread only
// (the platform's threads start with them blocked), a worker that meets an
// interruption begins and finishes nothing more, and the copying thread,
// which looks for one while it waits for the workers, completes the files
// waiting in the batch, deletes the rest and ends the process.
//
// How many.  The command-line item's source and destination must both lie
// on devices that are known to have no seek penalty (platform:
// without_seek_penalty); then DEFAULT_FILES_AT_ONCE workers, measured in
// bench/parallel.py (BENCHMARKS.md).  One, today's copy, where either has
// a seek penalty or cannot be told, with --verify, --continue and
// --archive, whose steps and state are the copying thread's own, and
// wherever the options ask for one (the fault sweep, which fails each call
// in turn).
#include "workers.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "../platform/targets.h"
#include "batch.h"
#include "failure.h"
#include "flush_ahead.h"
#include "held_output.h"
#include "listing_ahead.h"
#include "partial.h"
#include "progress.h"
#include "status.h"
#include "transfer.h"

// 16 were faster than 8 once the moves, the listings and the looks at
// free names no longer held the workers up, and 24 or 32 no faster.
static const int DEFAULT_FILES_AT_ONCE = 16;
// Files done wait in the ring for their turn, each with its source and
// target open: room for many per worker lets the others go on past a file
// whose read the device keeps waiting (up to a tenth of a second measured
// here), and while the copying thread settles a batch.  At most as many as
// a batch holds, which the platform sizes by the descriptors a run may
// open; where nothing waits for a batch, RING_ROOM_UNBATCHED.
static const int FILES_IN_FLIGHT_PER_WORKER = 32;
static const int RING_ROOM = 256;
static const int RING_ROOM_UNBATCHED = 64;

// A file's place among the files in flight.  FREE outside the files in
// flight, QUEUED until a worker takes it, COPYING while it copies, DONE
// when the worker is done with it (or, for one never begun after a
// failure, when it is given up).
enum job_state { JOB_FREE, JOB_QUEUED, JOB_COPYING, JOB_DONE };

// What a place holds: a file for a worker, or a directory's beginning or
// end, which the copying thread makes in its turn (always DONE).
enum job_kind { JOB_FILE, JOB_DIRECTORY_BEGINS, JOB_DIRECTORY_ENDS };

// A transfer that `waits_for_turn` to be finished keeps its `temporary`
// name until then; `flush_may_wait` is what the batch allowed as the file
// was handed out.
struct file_job {
    char *source;
    char *target;
    char *temporary;
    held_output held;
    transfer t;
    job_state state;
    job_kind kind;
    directory_in_turn *directory;
    int status;
    bool waits_for_turn;
    bool flush_may_wait;
};

struct worker {
    HANDLE thread;
    char *buffer;
    data_run runs[WORKER_BUFFER_SIZE / ALIGN_UNIT];
};

// Under pool_lock: every job's `state`, `first_job`, `jobs_in_flight` and
// `quitting`; the copying thread alone writes the last three, and reads
// them without the lock.  A job's other fields belong to the copying thread
// until it is QUEUED, to its worker while COPYING, to the copying thread
// again once DONE.
static std::mutex pool_lock;
static std::condition_variable job_queued;
static std::condition_variable job_done;
static file_job ring[RING_ROOM];
static int first_job = 0;
static int jobs_in_flight = 0;
static bool quitting = false;

// The copying thread's own, between copy_begin and copy_end.
static worker workers[MOST_WORKERS];
static int worker_count = 0;
static int files_at_once = 1;
static int files_in_flight_room = 1;

// The job the worker thread copies; null on the copying thread.
static thread_local file_job *own_job = nullptr;

// The moves of a settle made at once (move_files_at_once): the files, the
// next one no thread has taken and how many are done, under pool_lock.
// Set and cleared by the copying thread, which waits for every move taken
// before it goes on.
static transfer *const *moves = nullptr;
static size_t move_count = 0;
static size_t next_move = 0;
static size_t moves_done = 0;
static std::condition_variable move_done;

// ---------------------------------------------------------------------
// The workers' side

static file_job *next_queued(void)
{
    for (int i = 0; i < jobs_in_flight; i++) {
        file_job *job = &ring[(first_job + i) % RING_ROOM];
        if (job->state == JOB_QUEUED)
            return job;
    }
    return nullptr;
}

static void copy_job(file_job *job, worker *w)
{
    own_job = job;
    hold_output(&job->held);
    show_item(job->source, job->target, false);
    job->t = {};
    job->t.buffer = w->buffer;
    job->t.block_size = WORKER_BUFFER_SIZE;
    job->t.runs = w->runs;
    job->status = copy_file_in(&job->t, job->source, job->target, true);
    hold_output(nullptr);
    own_job = nullptr;
}

// Moves in one directory wait for each other there (the system locks a
// directory for each entry it adds or renames): a thread takes the moves
// of one directory that come one after another, up to MOVES_PER_TAKE.
static const size_t MOVES_PER_TAKE = 16;

static size_t directory_length(const char *path)
{
    const char *slash = strrchr(path, PATH_SEPARATOR);
    return slash != nullptr ? static_cast<size_t>(slash - path) : 0;
}

static bool same_directory(const char *a, const char *b)
{
    size_t length = directory_length(a);
    return directory_length(b) == length && memcmp(a, b, length) == 0;
}

// Takes and makes the next moves not yet taken, if any, with pool_lock
// held on entry and on return.
static bool make_next_moves(std::unique_lock<std::mutex> &lock)
{
    if (next_move == move_count)
        return false;
    size_t first = next_move++;
    while (next_move < move_count && next_move - first < MOVES_PER_TAKE &&
           same_directory(moves[first]->final_name, moves[next_move]->final_name))
        next_move++;
    size_t end = next_move;
    lock.unlock();
    for (size_t i = first; i < end; i++)
        move_ahead(moves[i]);
    lock.lock();
    moves_done += end - first;
    if (moves_done == move_count)
        move_done.notify_all();
    return true;
}

// The moves come first: the copying thread waits for them.
static DWORD WINAPI work(LPVOID parameter)
{
    worker *w = static_cast<worker *>(parameter);
    std::unique_lock<std::mutex> lock(pool_lock);
    for (;;) {
        file_job *job = nullptr;
        job_queued.wait(lock, [&job] {
            if (next_move < move_count)
                return true;
            job = next_queued();
            return job != nullptr || quitting;
        });
        if (make_next_moves(lock))
            continue;
        if (job == nullptr)
            return 0;
        job->state = JOB_COPYING;
        lock.unlock();
        copy_job(job, w);
        lock.lock();
        job->state = JOB_DONE;
        job_done.notify_all();
    }
}

int finish_file_in_turn(transfer *t, char *temporary)
{
    if (own_job == nullptr) {
        int status = finish_file(t);
        free(temporary);
        return status;
    }
    // The times and attributes are the file's own steps; the batch is the
    // copying thread's.
    if (t->target.to_be_moved) {
        int status = carry_metadata_before_wait(t);
        if (status != STATUS_OK) {
            free(temporary);
            return status;
        }
    }
    own_job->waits_for_turn = true;
    own_job->temporary = temporary;
    t->written_mark = mark_writes_done();
    return STATUS_OK;
}

bool fits_its_buffer(const transfer *t)
{
    if (t->block_size == BLOCK_SIZE)
        return true;
    DWORD high = 0;
    DWORD low = GetFileSize(t->source.handle, &high);
    // A size that cannot be read is reported by the copy's own query.
    if (low == 0xFFFFFFFF && high == 0xFFFFFFFF)
        return true;
    return high == 0 && low <= t->block_size;
}

bool copying_on_a_worker(void)
{
    return own_job != nullptr;
}

bool flush_wait_given(bool *may_wait)
{
    if (own_job == nullptr)
        return false;
    *may_wait = own_job->flush_may_wait;
    return true;
}

// ---------------------------------------------------------------------
// The copying thread's side

// How many files may be in flight, once workers run.
static int ring_room(void)
{
    DWORD batch = deferred_flush_limit();
    int room = batch == 0 ? RING_ROOM_UNBATCHED : batch < RING_ROOM ? static_cast<int>(batch) : RING_ROOM;
    int most = files_at_once * FILES_IN_FLIGHT_PER_WORKER;
    return most < room ? most : room;
}

static bool start_workers(void)
{
    if (worker_count == files_at_once)
        return files_at_once > 1;
    while (worker_count < files_at_once) {
        worker *w = &workers[worker_count];
        w->buffer = static_cast<char *>(VirtualAlloc(nullptr, WORKER_BUFFER_SIZE, MEM_COMMIT, PAGE_READWRITE));
        if (w->buffer == nullptr)
            break;
        w->thread = CreateThread(nullptr, 0, work, w, 0, nullptr);
        if (w->thread == nullptr) {
            VirtualFree(w->buffer, WORKER_BUFFER_SIZE, MEM_DECOMMIT);
            break;
        }
        worker_count++;
    }
    // Where the system gives fewer, the run goes on with those it gave.
    if (worker_count < files_at_once)
        files_at_once = worker_count > 1 ? worker_count : 1;
    // Without the thread that flushes ahead, each settle makes its flush;
    // where nothing waits for a flush, there is none to make ahead.
    if (files_at_once > 1) {
        files_in_flight_room = ring_room();
        if (deferred_flush_limit() > 0)
            start_flushing_ahead();
    }
    return files_at_once > 1;
}

void stop_workers(void)
{
    stop_listing_ahead();
    stop_flushing_ahead();
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        quitting = true;
    }
    job_queued.notify_all();
    for (int i = 0; i < worker_count; i++) {
        WaitForSingleObject(workers[i].thread, INFINITE);
        CloseHandle(workers[i].thread);
        VirtualFree(workers[i].buffer, WORKER_BUFFER_SIZE, MEM_DECOMMIT);
    }
    worker_count = 0;
    std::lock_guard<std::mutex> lock(pool_lock);
    quitting = false;
}

void choose_files_at_once(const char *source, const char *destination)
{
    int wanted = run_options.files_at_once;
    if (run_options.verify || run_options.continue_copies || run_options.archive)
        wanted = 1;
    else if (wanted == 0)
        wanted = is_directory(source) && without_seek_penalty(source) && without_seek_penalty(destination)
                     ? DEFAULT_FILES_AT_ONCE
                     : 1;
    if (wanted > MOST_WORKERS)
        wanted = MOST_WORKERS;
    if (wanted < worker_count)
        stop_workers();
    files_at_once = wanted < 1 ? 1 : wanted;
    if (files_at_once > 1 && is_directory(source)) {
        reserve_descriptors();
        start_listing_ahead(source);
    } else {
        stop_listing_ahead();
    }
}

bool worker_may_copy(uint64_t listed_size)
{
    return files_at_once > 1 && listed_size <= WORKER_BUFFER_SIZE && start_workers();
}

// While it waits, the copying thread looks for an interruption now and
// then: the workers then stop, and it is the one to end the run.
static const int INTERRUPTION_LOOK_MS = 20;

// The display shows the file waited for as the item in turn, unless it is
// to be discarded.
static void wait_for_first_job(bool in_turn)
{
    std::unique_lock<std::mutex> lock(pool_lock);
    if (in_turn && ring[first_job].state != JOB_DONE) {
        lock.unlock();
        progress_item_in_turn(ring[first_job].source);
        lock.lock();
    }
    while (!job_done.wait_for(lock, std::chrono::milliseconds(INTERRUPTION_LOOK_MS),
                              [] { return ring[first_job].state == JOB_DONE; })) {
        lock.unlock();
        interruption_point();
        lock.lock();
    }
}

static bool first_job_done(void)
{
    std::lock_guard<std::mutex> lock(pool_lock);
    return ring[first_job].state == JOB_DONE;
}

// The place leaves the files in flight before it is cleared: no worker
// looks at it then.
static void release_first_job(void)
{
    file_job *job = &ring[first_job];
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        job->state = JOB_FREE;
        first_job = (first_job + 1) % RING_ROOM;
        jobs_in_flight--;
    }
    free(job->source);
    free(job->target);
    free(job->temporary);
    *job = {};
}

// The first file in flight, done, in its turn: what it held is shown, and
// the steps that are the copying thread's are made.
static int finish_directory_begins(file_job *job)
{
    if (job->held.lost) {
        drop_held_output(&job->held);
        job->directory->undone = true;
        return report_out_of_memory();
    }
    show_held_output(&job->held);
    job->directory->place = start_directory(job->directory->target);
    return STATUS_OK;
}

directory_in_turn *new_directory_in_turn(const char *source, const char *target, bool created)
{
    directory_in_turn *directory = static_cast<directory_in_turn *>(calloc(1, sizeof(directory_in_turn)));
    if (directory == nullptr)
        return nullptr;
    directory->source = strdup(source);
    directory->target = strdup(target);
    directory->created = created;
    if (directory->source == nullptr || directory->target == nullptr) {
        free_directory_in_turn(directory);
        return nullptr;
    }
    return directory;
}

void free_directory_in_turn(directory_in_turn *directory)
{
    free(directory->source);
    free(directory->target);
    free(directory);
}

// The directory's end with the status its entries had, in its turn or
// after a failure: an undone one goes again, empty of final names.
static int end_directory(directory_in_turn *directory, int status)
{
    if (directory->undone) {
        RemoveDirectoryA(directory->target);
        return status;
    }
    status = finish_directory(directory->source, directory->target, directory->created, directory->place, status);
    progress_item_ends();
    return status;
}

static int finish_first_job(void)
{
    file_job *job = &ring[first_job];
    if (job->kind == JOB_DIRECTORY_BEGINS)
        return finish_directory_begins(job);
    if (job->kind == JOB_DIRECTORY_ENDS) {
        int status = end_directory(job->directory, STATUS_OK);
        free_directory_in_turn(job->directory);
        return status;
    }
    if (job->held.lost) {
        drop_held_output(&job->held);
        if (job->waits_for_turn)
            discard_target(&job->t);
        return report_out_of_memory();
    }
    show_held_output(&job->held);
    int status = job->status;
    if (status == STATUS_HANDED_BACK)
        status = copy_file(job->source, job->target, true);
    else if (job->waits_for_turn)
        status = finish_file_with_metadata(&job->t);
    if (status == STATUS_NOT_REGULAR)
        status = STATUS_OK;
    progress_item_ends();
    return status;
}

// A directory whose beginning comes after the failure is undone; one whose
// end comes after it holds the failed file, and ends with its status, as
// the walk's return through it would end it, innermost first.
static void discard_job(file_job *job, int failed)
{
    drop_held_output(&job->held);
    if (job->kind == JOB_DIRECTORY_BEGINS) {
        job->directory->undone = true;
    } else if (job->kind == JOB_DIRECTORY_ENDS) {
        end_directory(job->directory, failed);
        free_directory_in_turn(job->directory);
    } else if (job->waits_for_turn) {
        discard_target(&job->t);
    }
}

// After a failure: nothing more is begun, and what is in flight goes,
// unshown.
static void discard_files_in_flight(int failed)
{
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        for (int i = 0; i < jobs_in_flight; i++) {
            file_job *job = &ring[(first_job + i) % RING_ROOM];
            if (job->state == JOB_QUEUED)
                job->state = JOB_DONE;
        }
    }
    while (jobs_in_flight > 0) {
        wait_for_first_job(false);
        discard_job(&ring[first_job], failed);
        release_first_job();
    }
}

// Finishes the files in flight that are done, in their turn, and waits
// while more than `most_left` are in flight.
static int finish_files(int most_left)
{
    while (jobs_in_flight > 0) {
        if (jobs_in_flight > most_left)
            wait_for_first_job(true);
        else if (!first_job_done())
            return STATUS_OK;
        int status = finish_first_job();
        release_first_job();
        if (status != STATUS_OK) {
            discard_files_in_flight(status);
            return status;
        }
    }
    return STATUS_OK;
}

int finish_files_in_flight(void)
{
    return finish_files(0);
}

int report_out_of_memory_in_turn(void)
{
    int before = finish_files_in_flight();
    return before != STATUS_OK ? before : report_out_of_memory();
}

// The next place among the files in flight, once there is room; null
// with *before set when a file before it failed in its turn.
static file_job *next_place(int *before)
{
    *before = finish_files(files_in_flight_room - 1);
    if (*before != STATUS_OK)
        return nullptr;
    file_job *job = &ring[(first_job + jobs_in_flight) % RING_ROOM];
    *job = {};
    return job;
}

// A place the copying thread makes in its turn joins the files in flight.
static void add_directory_place(file_job *job, job_kind kind, directory_in_turn *directory)
{
    job->kind = kind;
    job->directory = directory;
    std::lock_guard<std::mutex> lock(pool_lock);
    job->state = JOB_DONE;
    jobs_in_flight++;
}

void move_files_at_once(transfer *const *files, size_t count)
{
    std::unique_lock<std::mutex> lock(pool_lock);
    moves = files;
    move_count = count;
    next_move = 0;
    moves_done = 0;
    job_queued.notify_all();
    while (make_next_moves(lock)) {
    }
    move_done.wait(lock, [] { return moves_done == move_count; });
    moves = nullptr;
    move_count = 0;
    next_move = 0;
    moves_done = 0;
}

bool workers_run(void)
{
    return files_at_once > 1 && worker_count > 1;
}

bool files_are_in_flight(void)
{
    return jobs_in_flight > 0;
}

int hold_directory_begins(directory_in_turn *directory)
{
    int before;
    file_job *job = next_place(&before);
    if (job == nullptr)
        return before;
    add_directory_place(job, JOB_DIRECTORY_BEGINS, directory);
    hold_output(&job->held);
    return STATUS_OK;
}

void show_at_once(void)
{
    hold_output(nullptr);
}

// The place is the last one taken: nothing has come after it.
void give_back_directory_begins(void)
{
    file_job *job = &ring[(first_job + jobs_in_flight - 1) % RING_ROOM];
    drop_held_output(&job->held);
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        job->state = JOB_FREE;
        jobs_in_flight--;
    }
    *job = {};
}

int end_directory_in_turn(directory_in_turn *directory, int status)
{
    if (status == STATUS_OK && jobs_in_flight > 0) {
        int before;
        file_job *job = next_place(&before);
        if (job != nullptr) {
            add_directory_place(job, JOB_DIRECTORY_ENDS, directory);
            return STATUS_OK;
        }
        status = before;
    }
    status = end_directory(directory, status);
    free_directory_in_turn(directory);
    return status;
}

int copy_file_in_turn(const char *source, const char *target)
{
    int before;
    file_job *job = next_place(&before);
    if (job == nullptr)
        return before;
    job->source = strdup(source);
    job->target = strdup(target);
    if (job->source == nullptr || job->target == nullptr) {
        free(job->source);
        free(job->target);
        *job = {};
        return report_out_of_memory_in_turn();
    }
    job->flush_may_wait = flush_may_wait();
    {
        std::lock_guard<std::mutex> lock(pool_lock);
        job->state = JOB_QUEUED;
        jobs_in_flight++;
    }
    job_queued.notify_one();
    return STATUS_OK;
}
