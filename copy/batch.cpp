// The batch: files that wait with their handles for one flush of their
// file system, and directories whose times wait behind their entries;
// how a batch is settled, and what a failed one takes back.
#include "batch.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "failure.h"
#include "flush_ahead.h"
#include "identity.h"
#include "partial.h"
#include "report.h"
#include "status.h"
#include "workers.h"

// The bounds of a batch beside the platform's count of files: the bytes
// still only in the cache, and the age of its first item, so that a slow
// tree still reaches the disk steadily.
static const uint64_t MOST_WAITING_BYTES = 64ull << 20;
static const ULONGLONG MOST_WAITING_MILLISECONDS = 1000;
// A flush ahead is asked for once this part of a full batch waits.
static const DWORD FLUSH_AHEAD_PARTS = 4;

// A file that waits with its handles open, or a directory whose times wait
// behind its entries.
struct waiting_item {
    batch_place place;
    bool is_file;
    transfer file;
    // The file system that holds the file.
    uint64_t volume;
    char *source;
    char *target;
    bool created;
};

// The batch is the run's own: every global below is written and read by
// the copying thread only, between copy_begin and copy_finish, and by no
// signal handler (the interruption reads the waiting files' names and
// records through their partial slots, partial.h).
//
// The waiting items in the order the run finished them: the one place that
// knows which targets are not yet complete.
static waiting_item *waiting = nullptr;
static size_t waiting_count = 0;
static uint64_t waiting_bytes = 0;
static ULONGLONG batch_started = 0;

static bool limit_known = false;
static DWORD batch_limit = 0;
static batch_place last_place = 0;

// The first failure found in a batch, and the place of its file.
static int failed_status = STATUS_OK;
static batch_place failed_place = 0;

// One handle on every file system the run has written to, open since
// before its first write there, for the flushes of the batches and the
// last one.
struct file_system_anchor {
    uint64_t volume;
    HANDLE handle;
};
static const int MOST_ANCHORS = 16;
static file_system_anchor anchors[MOST_ANCHORS];
static int anchor_count = 0;

// A copy that is verified is read back and shown as proven at once, in
// the order of its trace: none waits.
static bool batching(void)
{
    if (run_options.verify)
        return false;
    if (!limit_known) {
        batch_limit = deferred_flush_limit();
        limit_known = true;
    }
    return batch_limit > 0 && failed_status == STATUS_OK;
}

// A worker asks what the copying thread found as it handed the file out:
// the batch is the copying thread's own.
bool flush_may_wait(void)
{
    bool given = false;
    if (flush_wait_given(&given))
        return given;
    return batching();
}

// True when the file system of the handle's file has an anchor, or has one
// now; *volume is that file system.
static bool anchor_file_system(HANDLE handle, const file_identity &identity)
{
    for (int i = 0; i < anchor_count; i++)
        if (anchors[i].volume == identity.volume)
            return true;
    HANDLE copy = INVALID_HANDLE_VALUE;
    if (anchor_count == MOST_ANCHORS ||
        !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return false;
    anchors[anchor_count++] = {identity.volume, copy};
    return true;
}

static bool anchor_file_system_of(HANDLE handle, uint64_t *volume)
{
    file_identity identity;
    if (!read_identity(handle, &identity))
        return false;
    *volume = identity.volume;
    return anchor_file_system(handle, identity);
}

static int anchor_of(uint64_t volume)
{
    for (int i = 0; i < anchor_count; i++)
        if (anchors[i].volume == volume)
            return i;
    return -1;
}

// Whether the flush made ahead covers the waiting file: it began once the
// file was written, and its file system's flush succeeded.
static bool covered_ahead(const waiting_item &item, const flush_ahead_outcome &ahead)
{
    int anchor = anchor_of(item.volume);
    return item.file.written_mark <= ahead.covers && anchor >= 0 && anchor < ahead.count && ahead.succeeded[anchor];
}

// The waiting files of the first `count` items have nothing left for their
// own flushes to write, which still report their own outcome.
static void note_covered(size_t count)
{
    for (size_t i = 0; i < count; i++)
        if (waiting[i].is_file)
            waiting[i].file.target.covered_by_file_system_flush = true;
}

// The waiting files of a file system just flushed, likewise.
static void note_covered_on(uint64_t volume)
{
    for (size_t i = 0; i < waiting_count; i++)
        if (waiting[i].is_file && waiting[i].volume == volume)
            waiting[i].file.target.covered_by_file_system_flush = true;
}

// How many waiting items from the first come before a file that the flush
// made ahead does not cover.
static size_t covered_items(const flush_ahead_outcome &ahead)
{
    size_t i = 0;
    while (i < waiting_count && (!waiting[i].is_file || covered_ahead(waiting[i], ahead)))
        i++;
    return i;
}

// Failures are left to each waiting file's own flush, which then does the
// work and reports that file's outcome.  A flush made ahead serves where it
// covers every waiting file; one that failed is not made again, since the
// file system told it its error: each file's own flush tells.
static void flush_anchored_file_systems(const flush_ahead_outcome &ahead)
{
    bool ahead_covers = covered_items(ahead) == waiting_count;
    for (int i = 0; i < anchor_count; i++) {
        bool flushed_ahead = i < ahead.count;
        if (flushed_ahead && !ahead.succeeded[i])
            continue;
        if ((flushed_ahead && ahead_covers) || flush_file_system(anchors[i].handle))
            note_covered_on(anchors[i].volume);
    }
}

static void release_item(waiting_item *item)
{
    if (item->is_file) {
        free(const_cast<char *>(item->file.target_name));
        free(const_cast<char *>(item->file.final_name));
    }
    free(item->source);
    free(item->target);
}

static int complete_item(waiting_item *item)
{
    if (item->is_file)
        return complete_file(&item->file);
    copy_directory_times(item->source, item->target);
    return STATUS_OK;
}

// Whether the settle under way is an interruption's, which names each
// waiting file it deletes: the trace showed it finished.
static bool naming_discards = false;

static void discard_waiting_file(waiting_item *item)
{
    discard_waiting_target(&item->file);
    if (naming_discards)
        report_passed_over("not completed, deleted", item->file.final_name, false);
}

// The item at `failed` of the `count` settled failed with `status`.  What
// came after it would not exist had the run stopped there: its files are
// deleted and its new directories removed, deepest first.  Then the
// directories that hold the failed file get their times, as they do when a
// failure ends their walk.
static void abandon_after(size_t failed, size_t count, int status)
{
    failed_status = status;
    failed_place = waiting[failed].place;
    for (size_t i = failed + 1; i < count; i++) {
        waiting_item *item = &waiting[i];
        if (item->is_file)
            discard_waiting_file(item);
        else if (item->place > failed_place && item->created)
            RemoveDirectoryA(item->target);
    }
    for (size_t i = failed + 1; i < count; i++) {
        waiting_item *item = &waiting[i];
        if (!item->is_file && item->place < failed_place)
            copy_directory_times(item->source, item->target);
    }
}

// What the waiting files' tails hold that is still only in the cache.
static uint64_t tail_bytes(const transfer &t)
{
    return t.flush_due ? t.total_written % ALIGN_UNIT : 0;
}

// The items after the first `count`, settled, become the first, each
// file's record moved with it: a copy first, then its new place given to
// the interruption (partial_waiting), so that a handler in between reads
// the same record at either place.
static void keep_the_rest(size_t count, size_t total)
{
    waiting_bytes = 0;
    for (size_t j = count; j < total; j++) {
        waiting_item *item = &waiting[j - count];
        *item = waiting[j];
        if (item->is_file) {
            partial_waiting(item->file.partial_slot, item->file.target_name, item->file.final_name,
                            &item->file.target);
            waiting_bytes += tail_bytes(item->file);
        }
    }
    waiting_count = total - count;
    batch_started = GetTickCount64();
}

// Where workers run, the moves of the first `count` waiting files are made
// at once, ahead of the settle that reports them in turn: they are all in
// their turn, since every file before them was finished in its own.  An
// interruption's settle, and one that finds no memory for the list, moves
// each file in its turn.
static void move_first_at_once(size_t count)
{
    if (!workers_run() || naming_discards || count < 2)
        return;
    transfer **files = new (std::nothrow) transfer *[count];
    if (files == nullptr)
        return;
    size_t moving = 0;
    for (size_t i = 0; i < count; i++) {
        transfer *t = &waiting[i].file;
        if (!waiting[i].is_file || !t->target.to_be_moved)
            continue;
        t->entry_flushed_later = entry_flush_follows(t);
        files[moving++] = t;
    }
    move_files_at_once(files, moving);
    delete[] files;
}

// Completes the first `count` waiting items, flushed.  The settle takes the
// waiting items as its own before it completes them: a failure reported
// meanwhile finds nothing waiting (failure.cpp), and nothing is added to
// the batch until the settle is done.  A failure abandons every item after
// the failed one; else the rest waits on.
static int complete_first(size_t count)
{
    size_t total = waiting_count;
    move_first_at_once(count);
    waiting_count = 0;
    waiting_bytes = 0;
    int status = STATUS_OK;
    size_t i = 0;
    for (; i < count; i++) {
        status = complete_item(&waiting[i]);
        if (status != STATUS_OK)
            break;
    }
    if (status != STATUS_OK) {
        // A file whose own flush failed is deleted (complete_file).
        if (naming_discards && status == STATUS_TRANSFER && waiting[i].is_file)
            report_passed_over("not completed, deleted", waiting[i].file.final_name, false);
        abandon_after(i, total, status);
        count = total;
    }
    for (size_t j = 0; j < count; j++)
        release_item(&waiting[j]);
    if (count < total)
        keep_the_rest(count, total);
    return status;
}

int settle_batch(void)
{
    flush_ahead_outcome ahead = take_flush_ahead();
    if (waiting_count == 0)
        return STATUS_OK;
    // What a file to be moved waited with, its data, times and attributes,
    // is durable once its file system's flush succeeds.
    flush_anchored_file_systems(ahead);
    return complete_first(waiting_count);
}

int complete_waiting_files(void)
{
    naming_discards = true;
    int status = settle_batch();
    naming_discards = false;
    return status;
}

bool file_waits(const char *final_name)
{
    for (size_t i = 0; i < waiting_count; i++)
        if (waiting[i].is_file && strcmp(waiting[i].file.final_name, final_name) == 0)
            return true;
    return false;
}

static bool batch_due(void)
{
    return waiting_count >= batch_limit || waiting_bytes >= MOST_WAITING_BYTES ||
           GetTickCount64() - batch_started >= MOST_WAITING_MILLISECONDS;
}

// The items a flush made ahead covers, from the first: they are complete
// now, as the settle of a batch cut before the first file it does not
// cover.  One that failed settles the whole batch.
static int settle_covered(const flush_ahead_outcome &ahead)
{
    for (int i = 0; i < ahead.count; i++)
        if (!ahead.succeeded[i]) {
            flush_anchored_file_systems(ahead);
            return complete_first(waiting_count);
        }
    size_t covered = covered_items(ahead);
    note_covered(covered);
    return covered > 0 ? complete_first(covered) : STATUS_OK;
}

// Where a thread flushes ahead (several files at once), a batch is settled
// as far as its flush reaches, and asked to flush again once enough waits;
// a batch due waits for the flush under way before it makes its own.
static int settle_if_due(void)
{
    flush_ahead_outcome ahead = {};
    int status = flush_ahead_found(&ahead) ? settle_covered(ahead) : STATUS_OK;
    if (status == STATUS_OK && batch_due() && flushing_ahead()) {
        ahead = take_flush_ahead();
        status = settle_covered(ahead);
    }
    if (status == STATUS_OK && batch_due())
        status = settle_batch();
    if (status == STATUS_OK && waiting_count >= batch_limit / FLUSH_AHEAD_PARTS) {
        HANDLE handles[MOST_ANCHORS];
        for (int i = 0; i < anchor_count; i++)
            handles[i] = anchors[i].handle;
        flush_ahead(handles, anchor_count);
    }
    return status;
}

// A new item's slot, or null when the batch cannot take one.
static waiting_item *new_waiting_item(void)
{
    if (waiting == nullptr) {
        waiting = static_cast<waiting_item *>(calloc(batch_limit, sizeof *waiting));
        if (waiting == nullptr)
            return nullptr;
    }
    if (waiting_count == 0)
        batch_started = GetTickCount64();
    waiting_item *item = &waiting[waiting_count];
    *item = {};
    return item;
}

int finish_file(transfer *t)
{
    if (t->target.to_be_moved) {
        int status = carry_metadata_before_wait(t);
        if (status != STATUS_OK)
            return status;
    }
    return finish_file_with_metadata(t);
}

// The target's identity, taken as it was created, tells its file system.
int finish_file_with_metadata(transfer *t)
{
    uint64_t volume = t->target.identity.volume;
    if (!batching() || !anchor_file_system(t->target.handle, t->target.identity))
        return complete_file(t);
    waiting_item *item = new_waiting_item();
    char *name = item != nullptr ? strdup(t->target_name) : nullptr;
    char *final_name = name != nullptr ? strdup(t->final_name) : nullptr;
    if (final_name == nullptr) {
        free(name);
        return complete_file(t);
    }
    item->place = ++last_place;
    item->is_file = true;
    item->file = *t;
    item->file.target_name = name;
    item->file.final_name = final_name;
    item->volume = volume;
    // An interruption completes the waiting file, or deletes it by this
    // name and record, which live as long as the file waits; the record
    // moved holds the same identity, so a handler between the two stores
    // deletes the same file.
    partial_waiting(t->partial_slot, name, final_name, &item->file.target);
    if (item->file.written_mark == 0)
        item->file.written_mark = mark_writes_done();
    waiting_count++;
    waiting_bytes += tail_bytes(*t);
    return settle_if_due();
}

bool entry_flush_follows(const transfer *t)
{
    return batch_limit > 0 && anchor_file_system(t->target.handle, t->target.identity);
}

// The directory last asked about and the answer: the entries of one
// directory come one after another.  The run's own, as the batch.
static char *flush_checked_directory = nullptr;
static bool flush_follows_there = false;

static bool anchored_directory(const char *directory)
{
    HANDLE handle = CreateFileA(directory, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return false;
    uint64_t volume = 0;
    bool anchored = anchor_file_system_of(handle, &volume);
    CloseHandle(handle);
    return anchored;
}

bool entry_flush_follows_in(const char *target)
{
    if (!batching())
        return false;
    const char *slash = strrchr(target, PATH_SEPARATOR);
    size_t length = slash != nullptr ? static_cast<size_t>(slash - target) : 0;
    if (flush_checked_directory != nullptr && strlen(flush_checked_directory) == length &&
        strncmp(flush_checked_directory, target, length) == 0)
        return flush_follows_there;
    free(flush_checked_directory);
    flush_checked_directory = slash != nullptr ? join_path(target, '\0', "") : join_path(".", '\0', "");
    if (flush_checked_directory == nullptr)
        return false;
    if (slash != nullptr)
        flush_checked_directory[length] = '\0';
    flush_follows_there = anchored_directory(flush_checked_directory);
    return flush_follows_there;
}

static const DWORD DIRECTORY_OPEN_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL;

batch_place start_directory(const char *target)
{
    // One look serves both: the directory's identity, kept so that the
    // walk never enters the copy's own output, and its file system's
    // anchor for the batches.
    HANDLE directory = CreateFileA(target, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   DIRECTORY_OPEN_FLAGS, nullptr);
    if (directory != INVALID_HANDLE_VALUE) {
        file_identity identity;
        if (read_identity(directory, &identity)) {
            remember_target_directory(identity);
            if (batching())
                anchor_file_system(directory, identity);
        }
        CloseHandle(directory);
    }
    return ++last_place;
}

static bool add_waiting_directory(const char *source, const char *target, bool created, batch_place place)
{
    waiting_item *item = new_waiting_item();
    if (item == nullptr)
        return false;
    item->source = strdup(source);
    item->target = strdup(target);
    if (item->source == nullptr || item->target == nullptr) {
        release_item(item);
        return false;
    }
    item->place = place;
    item->created = created;
    waiting_count++;
    return true;
}

int finish_directory(const char *source, const char *target, bool created, batch_place place, int status)
{
    if (batching() && status == STATUS_OK && add_waiting_directory(source, target, created, place))
        return settle_if_due();
    int settled = settle_batch();
    if (status == STATUS_OK)
        status = settled;
    if (failed_status != STATUS_OK && place > failed_place) {
        if (created)
            RemoveDirectoryA(target);
        return status;
    }
    copy_directory_times(source, target);
    return status;
}

// Everything the run created is made durable before its status is given:
// the last batch, and then, through one flush of every file system it
// wrote to, the times, attributes, names and directories of the batches
// before.  The status is the first failure in copy order: a file of a
// batch that failed came before the item whose failure settled that batch.
int copy_finish(int status)
{
    // Every walk has finished its files in flight; the workers' threads end
    // here, whatever the status, before the process can end under them.
    stop_workers();
    int settled = settle_batch();
    if (status == STATUS_OK)
        status = settled;
    for (int i = 0; i < anchor_count; i++) {
        if (!flush_file_system(anchors[i].handle) && status == STATUS_OK) {
            report_failure("FlushFileBuffers");
            status = STATUS_TRANSFER;
        }
        CloseHandle(anchors[i].handle);
    }
    if (status != STATUS_OK && failed_status != STATUS_OK)
        status = failed_status;
    // An interruption met after the last interruption point ends the run
    // here, with everything complete.
    interruption_point();
    // Back to the start, for a run that follows in the same process.
    anchor_count = 0;
    free(waiting);
    waiting = nullptr;
    limit_known = false;
    last_place = 0;
    failed_status = STATUS_OK;
    failed_place = 0;
    forget_target_directories();
    free(flush_checked_directory);
    flush_checked_directory = nullptr;
    return status;
}
