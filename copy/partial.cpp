// The registry of targets being written, and the control handler that
// deletes them when the run is interrupted.
#include "partial.h"

#include <atomic>
#include <cstring>

#include "../platform/console.h"
#include "../platform/platform.h"
#include "batch.h"
#include "report.h"
#include "progress.h"
#include "workers.h"

// A slot's life: FREE, then CREATING while its target's creation is under
// way, then OURS once the creation has succeeded, and FREE again when the
// target is complete or gone.  An interruption takes the OURS slots
// (TAKEN) before it deletes their targets, so that a target cannot be
// finished and deleted both.
enum slot_state { FREE, CREATING, OURS, TAKEN };

// A slot in WAITING holds a file of a batch: complete but for its flush and
// metadata, shown finished in the trace (partial_waiting).
static const int WAITING = TAKEN + 1;

// Room for the files of a batch that wait, complete but for their flush
// and metadata, besides the one in transfer.  A file that finds no slot is
// copied unprotected against an interruption.
static const int SLOT_COUNT = 2048;

// What the interruption handler reads, and all it reads besides `phase`:
// a slot's name and record are stored before its state becomes OURS and
// stay unchanged (partial_waiting stores new ones whole) until the state
// leaves OURS or WAITING, so a handler that takes such a slot (TAKEN)
// reads both complete.  Each slot is the one file's whose target it names.
struct partial_slot {
    std::atomic<int> state;
    std::atomic<const char *> name;
    std::atomic<const target_file *> target;
    // A waiting file's final name, the one its trace showed.
    std::atomic<const char *> final_name;
};

static partial_slot slots[SLOT_COUNT];

// Written before the handler is installed, only read after.
static bool keep_temporaries = false;

// Written by compare-and-swap from the copying thread and from the handler
// (a signal handler on Linux, the console-control thread on Windows); the
// one other thing they share, besides the slots.
// NONE until an interruption arrives; HANDLING while the control handler
// (or, after a deferral, the main flow) deletes the targets; DEFERRED when
// the handler found a creation under way and left the work to the main
// flow, which does it as soon as that creation has returned; COMPLETING
// when the handler found files waiting in a batch and left their
// completion to the main flow, which takes it (FINISHING) at its next
// interruption point.
enum interruption_phase { NONE, HANDLING, DEFERRED, COMPLETING, FINISHING };
static std::atomic<int> phase(NONE);

// How long the handler waits for a creation under way to return.  On
// Windows the handler runs on a thread of its own, beside the copy; on
// Linux it interrupts the copy, which cannot return while it waits, so the
// wait then ends in a deferral.
static const int CREATION_WAIT_STEPS = 20;
static const DWORD CREATION_WAIT_STEP_MS = 5;

static const char INTERRUPTED_TEXT[] = "kestrow: interrupted" LINE_END;
// Whether standard output and standard error show on one terminal, where
// the interruption's line would follow an open trace line on screen.
// Asked once, when the handler is installed, not in the handler.
static bool streams_share_terminal = false;

static bool any_slot_in(int state)
{
    for (partial_slot &s : slots)
        if (s.state.load() == state)
            return true;
    return false;
}

static bool creation_under_way(void)
{
    return any_slot_in(CREATING);
}

static bool take_slot(partial_slot &s, int state)
{
    int expected = state;
    return s.state.compare_exchange_strong(expected, TAKEN);
}

// Said when a signal handler deleted waiting files, which cannot name
// them there (showing a name allocates).
static const char WAITING_DELETED_TEXT[] = "kestrow: files that waited for their flush were deleted" LINE_END;

// Deletes every target this run has created and not finished (the waiting
// ones too, where they are still there), and says so.
static void delete_partial_targets(void)
{
    bool waiting_deleted = false;
    for (partial_slot &s : slots) {
        bool waiting = take_slot(s, WAITING);
        if (!waiting && !take_slot(s, OURS))
            continue;
        const target_file *target = s.target.load();
        if (!(keep_temporaries && target->to_be_moved)) {
            delete_target(s.name.load(), target);
            waiting_deleted = waiting_deleted || waiting;
        }
    }
    finish_target_directories_now();
    progress_clear_now();
    DWORD written = 0;
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    // Standard output is left as it is: the line ends on the screen only.
    if (streams_share_terminal && progress_trace_open())
        WriteFile(error, LINE_END, sizeof LINE_END - 1, &written, nullptr);
    if (waiting_deleted)
        WriteFile(error, WAITING_DELETED_TEXT, sizeof WAITING_DELETED_TEXT - 1, &written, nullptr);
    WriteFile(error, INTERRUPTED_TEXT, sizeof INTERRUPTED_TEXT - 1, &written, nullptr);
}

// Outside a signal handler: deletes the waiting files not yet completed,
// naming each, as their traces showed them finished.
static void delete_waiting_targets_named(void)
{
    for (partial_slot &s : slots) {
        if (!take_slot(s, WAITING))
            continue;
        const char *name = s.name.load();
        const target_file *target = s.target.load();
        // A temporary kept for --continue is completed by the next run.
        if (keep_temporaries && target->to_be_moved)
            continue;
        if (!delete_target(name, target))
            print_failure("DeleteFile", name);
        else
            report_passed_over("not completed, deleted", s.final_name.load(), false);
    }
}

// The control handler.  Returning FALSE lets the process end as the event
// ends it: STATUS_CONTROL_C_EXIT on Windows, the signal itself on Linux.
static BOOL WINAPI on_interruption(DWORD event)
{
    (void)event;
    int current = phase.load();
    // The first interruption leaves the waiting files to the main flow.
    if (current == NONE && any_slot_in(WAITING) && phase.compare_exchange_strong(current, COMPLETING))
        return TRUE;
    // The first one with nothing waiting, or a second one while the
    // waiting files are still to be completed: everything goes now.
    bool now = current == NONE || current == COMPLETING || current == FINISHING;
    if (!now || !phase.compare_exchange_strong(current, HANDLING))
        return TRUE;
    for (int i = 0; i < CREATION_WAIT_STEPS && creation_under_way(); i++)
        Sleep(CREATION_WAIT_STEP_MS);
    if (creation_under_way()) {
        phase.store(DEFERRED);
        return TRUE;
    }
    delete_partial_targets();
    return FALSE;
}

// How long an interruption gives the waiting files to be completed: a
// batch holds at most 64 MiB still to be written, a few seconds on a slow
// stick; a device that takes longer is not to hold the end of the run.
static const DWORD COMPLETION_LIMIT_MS = 5000;

// Takes the end from the main flow once the completion is late (still
// FINISHING): the files not yet completed are deleted and named, then the
// file in transfer, and the process ends, whatever call the main flow is
// blocked in.
static DWORD WINAPI end_late_completion(LPVOID)
{
    Sleep(COMPLETION_LIMIT_MS);
    int expected = FINISHING;
    if (phase.compare_exchange_strong(expected, HANDLING)) {
        delete_waiting_targets_named();
        delete_partial_targets();
        ExitProcess(STATUS_CONTROL_C_EXIT);
    }
    return 0;
}

// The waiting files completed, as a settle of the batch completes them
// (one flush of their file systems, then each one's flush and metadata; a
// file whose flush fails is deleted and named, and so are those after it),
// within COMPLETION_LIMIT_MS, then the file in transfer deleted.  Without
// a thread to keep that limit, the waiting files are deleted and named.
static void complete_waiting_then_end(void)
{
    HANDLE limit = CreateThread(nullptr, 0, end_late_completion, nullptr, 0, nullptr);
    if (limit != nullptr) {
        CloseHandle(limit);
        complete_waiting_files();
    }
    int expected = FINISHING;
    // Otherwise the limit's thread has taken the end (a second signal
    // ends the process in its handler), which it makes without us.
    if (!phase.compare_exchange_strong(expected, HANDLING))
        for (;;)
            Sleep(CREATION_WAIT_STEP_MS);
    delete_waiting_targets_named();
    delete_partial_targets();
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

// The main flow's side.  When the handler left the work to it, it does
// that work and ends the process; while the handler is at work on another
// thread, it waits for the end of the process, creating and finishing
// nothing more.  `may_complete` is false where the batch may be settling.
static void follow_interruption(bool may_complete)
{
    // A worker (workers.h) begins and finishes nothing more: the copying
    // thread, which looks in while it waits for the workers, completes the
    // waiting files and ends the process.
    if (copying_on_a_worker()) {
        while (phase.load() != NONE)
            Sleep(CREATION_WAIT_STEP_MS);
        return;
    }
    for (;;) {
        int current = phase.load();
        if (current == NONE || current == FINISHING || (current == COMPLETING && !may_complete))
            return;
        if (current == COMPLETING && phase.compare_exchange_strong(current, FINISHING))
            complete_waiting_then_end();
        if (current == DEFERRED && phase.compare_exchange_strong(current, HANDLING)) {
            // A worker's creation may still be under way: it ends in
            // partial_created, and its target is then deleted with the rest.
            while (creation_under_way())
                Sleep(CREATION_WAIT_STEP_MS);
            delete_partial_targets();
            ExitProcess(STATUS_CONTROL_C_EXIT);
        }
        Sleep(CREATION_WAIT_STEP_MS);
    }
}

void interruption_point(void)
{
    follow_interruption(true);
}

bool watch_interruptions(void)
{
    streams_share_terminal = console_streams_share_terminal();
    return SetConsoleCtrlHandler(on_interruption, TRUE) != 0;
}

void unwatch_interruptions(void)
{
    SetConsoleCtrlHandler(on_interruption, FALSE);
}

void partial_keep_temporaries(bool keep)
{
    keep_temporaries = keep;
}

int partial_begin(const char *name, const target_file *target)
{
    for (int i = 0; i < SLOT_COUNT; i++) {
        int expected = FREE;
        if (!slots[i].state.compare_exchange_strong(expected, CREATING))
            continue;
        slots[i].name.store(name);
        slots[i].target.store(target);
        if (phase.load() != NONE) {
            // Nothing is created once an interruption has begun.
            slots[i].state.store(FREE);
            follow_interruption(true);
        }
        return i;
    }
    return -1;
}

void partial_created(int slot)
{
    if (slot < 0)
        return;
    slots[slot].state.store(OURS);
    follow_interruption(true);
}

void partial_waiting(int slot, const char *name, const char *final_name, const target_file *target)
{
    if (slot < 0)
        return;
    slots[slot].name.store(name);
    slots[slot].target.store(target);
    slots[slot].final_name.store(final_name);
    int expected = OURS;
    slots[slot].state.compare_exchange_strong(expected, WAITING);
}

void partial_cleared(int slot)
{
    if (slot < 0)
        return;
    int expected = OURS;
    if (!slots[slot].state.compare_exchange_strong(expected, FREE) && (expected == CREATING || expected == WAITING))
        slots[slot].state.compare_exchange_strong(expected, FREE);
    // Called inside a settle too, which must run to its end.
    follow_interruption(false);
}
