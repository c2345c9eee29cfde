// The thread that flushes ahead of a settle, and what it found.
//
// Why: a settle flushes whole file systems (a syncfs on Linux), which takes
// a while even on a quiet disk, and while the copying thread waits for it
// nothing is shown or finished.  The files of a batch are written long
// before its settle (the workers go ahead of the files' turns), so their
// flush can begin early, on a thread of its own, while the copying thread
// goes on showing and finishing files.
//
// What it guarantees: a flush covers the files whose writes were all done
// before it began (mark_writes_done orders both), and only those; a settle
// takes a flush made ahead as its own only when it covers every waiting
// file, and makes its own flush otherwise.  A flush ahead that failed is
// taken as failed: the file system's error has been reported to it once,
// so a later flush may not see it, and each waiting file's own flush then
// tells its outcome, as after a failed settle.  The settle itself, its
// order and everything it shows, stays where it was: only the wait is
// shorter.  Only while workers run (several files at once) does the thread
// exist: the fault sweep, one file at a time, sees the calls in their
// order.
#include "flush_ahead.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

static std::atomic<uint64_t> writes_done(0);

// Under flush_lock, shared between the copying thread and the flusher.
static std::mutex flush_lock;
static std::condition_variable flush_wanted;
static std::condition_variable flush_ended;
static HANDLE asked[MOST_FLUSHED_AHEAD];
static int asked_count = 0;
static bool asked_since_taken = false;
static bool flushing = false;
static bool flusher_quits = false;
static flush_ahead_outcome found = {};

// The copying thread's own.
static HANDLE flusher = nullptr;

uint64_t mark_writes_done(void)
{
    return writes_done.fetch_add(1) + 1;
}

// One flush of every file system asked for, with the mark read before it
// began.
static void flush_asked(std::unique_lock<std::mutex> &lock)
{
    HANDLE handles[MOST_FLUSHED_AHEAD];
    int count = asked_count;
    for (int i = 0; i < count; i++)
        handles[i] = asked[i];
    asked_count = 0;
    flushing = true;
    lock.unlock();
    flush_ahead_outcome made = {};
    made.count = count;
    made.covers = writes_done.load();
    for (int i = 0; i < count; i++)
        made.succeeded[i] = flush_file_system(handles[i]) != FALSE;
    lock.lock();
    found = made;
    flushing = false;
    flush_ended.notify_all();
}

static DWORD WINAPI flush_when_asked(LPVOID)
{
    std::unique_lock<std::mutex> lock(flush_lock);
    for (;;) {
        flush_wanted.wait(lock, [] { return asked_count > 0 || flusher_quits; });
        if (flusher_quits)
            return 0;
        flush_asked(lock);
    }
}

bool start_flushing_ahead(void)
{
    if (flusher != nullptr)
        return true;
    flusher = CreateThread(nullptr, 0, flush_when_asked, nullptr, 0, nullptr);
    return flusher != nullptr;
}

void stop_flushing_ahead(void)
{
    if (flusher == nullptr)
        return;
    {
        std::lock_guard<std::mutex> lock(flush_lock);
        flusher_quits = true;
        // A flush asked for and not begun is not made: the settle makes its own.
        asked_count = 0;
    }
    flush_wanted.notify_all();
    WaitForSingleObject(flusher, INFINITE);
    CloseHandle(flusher);
    flusher = nullptr;
    std::lock_guard<std::mutex> lock(flush_lock);
    flusher_quits = false;
}

bool flushing_ahead(void)
{
    return flusher != nullptr;
}

void flush_ahead(const HANDLE *handles, int count)
{
    if (flusher == nullptr || count == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(flush_lock);
        if (asked_since_taken)
            return;
        asked_since_taken = true;
        asked_count = count < MOST_FLUSHED_AHEAD ? count : MOST_FLUSHED_AHEAD;
        for (int i = 0; i < asked_count; i++)
            asked[i] = handles[i];
    }
    flush_wanted.notify_one();
}

// The caller holds flush_lock, with no flush under way.
static flush_ahead_outcome take_found(void)
{
    flush_ahead_outcome taken = found;
    found = {};
    asked_count = 0;
    asked_since_taken = false;
    return taken;
}

flush_ahead_outcome take_flush_ahead(void)
{
    std::unique_lock<std::mutex> lock(flush_lock);
    flush_ended.wait(lock, [] { return !flushing; });
    return take_found();
}

bool flush_ahead_found(flush_ahead_outcome *outcome)
{
    std::lock_guard<std::mutex> lock(flush_lock);
    if (flushing || found.count == 0)
        return false;
    *outcome = take_found();
    return true;
}
