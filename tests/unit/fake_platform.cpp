/*
 * Plays the Windows calls the engine makes, on a file tree held in memory: nodes keyed by full
 * name, a table of handles, and a log of calls, together in one shared state. An operation usually
 * takes the state lock, fills in a call record, lets the test's hooks and rules act, checks its
 * handle or name, changes the nodes, and ends in succeed or fail, which log the record. Handles
 * hold names, not nodes, so an operation looks its node up afresh. A test calls fake_reset first,
 * because it sets defaults that differ from zero, then adds nodes and rules, runs the engine, and
 * reads the nodes and the log.
 */
#include "fake_platform.h"

#include "platform/win/reparse_points.h"
#include "platform/win/wide_names.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

// CLOSED_HANDLE has two uses: it marks a table slot whose handle is gone, and as a default
// argument it means that no second kind is accepted. handle_of therefore tests for it apart from
// the kinds asked for.
enum handle_kind { CLOSED_HANDLE, FILE_HANDLE, DIRECTORY_HANDLE, LISTING_HANDLE };

// One name of a directory as it stood when the listing began. It is a copy, so a later change or
// deletion of the node leaves it as it was.
struct listing_entry {
    std::string name;
    DWORD attributes;
    uint64_t size;
    FILETIME creation_time;
    FILETIME last_access_time;
    FILETIME last_write_time;
};

// An open file, directory or listing. It keeps the access and share modes it was opened with,
// since later opens of the same name are judged against them.
struct fake_handle {
    handle_kind kind;
    std::string name;
    DWORD access;
    DWORD share;
    DWORD flags;
    uint64_t position;
    // A listing is taken whole when it starts, so changes to the directory
    // during the walk do not show in it.
    std::vector<listing_entry> listing;
    // Index in `listing` of the entry that FindNextFileA gives next. FindFirstFileA gives entry 0
    // itself and leaves this at 1.
    size_t next_entry;
};

// One scripted event. Rules and hooks share the type: a rule uses `fails` with `error` or `count`,
// a hook uses `action`, and both are matched and counted by step_is_due.
struct script_step {
    std::string op;
    // An empty name matches calls on whatever name.
    std::string name;
    // Which matching call is meant, counted from 1; 0 means each matching call.
    int nth;
    // Matching calls met since the step was added, including those before its turn and after it.
    int seen;
    bool fails;
    DWORD error;
    DWORD count;
    std::function<void()> action;
};

// What the rules due at one call add up to. A failure and a count limit can both be set; the
// callers test the failure first, so it wins.
struct script_outcome {
    bool fails;
    DWORD error;
    bool limits_count;
    DWORD count;
};

struct memory_region {
    char *start;
    size_t size;
};

// The whole of what one test sees and changes. fake_reset brings it back to the start, so a new
// field needs a line there too.
struct fake_state {
    // Keyed by the exact spelling of the name: "out/a" and "out//a" are two different keys. Being
    // a map, it leaves pointers to the other nodes valid when one is added or erased.
    std::map<std::string, fake_node> nodes;
    // A handle's value is worked out from its index here, so closed slots stay in place until
    // fake_reset and no value is given out twice within a test. Growth may move the elements, so a
    // fake_handle pointer must not be kept across open_handle.
    std::vector<fake_handle> handles;
    std::vector<script_step> rules;
    std::vector<script_step> hooks;
    std::vector<fake_call> log;
    // Regions from VirtualAlloc not yet released. offset_in_regions searches them to tell where in
    // a buffer a transfer began.
    std::vector<memory_region> reserved;
    // Texts from FormatMessageA that LocalFree has not yet been given; fake_unfreed_messages
    // counts them.
    std::vector<char *> messages;
    int invalid_handle_uses;
    int bad_frees;
    bool message_text;
    // Source of the file times, in ticks. next_time moves it on, so it has no tie to the real time
    // or to `milliseconds`.
    uint64_t clock;
    DWORD deferred_flush_limit;
    // What GetTickCount64 returns. Apart from the reset, fake_advance_milliseconds alone moves it;
    // a Sleep does not.
    uint64_t milliseconds;
    // What GetFileType says of a file opened by that name; FILE_TYPE_DISK
    // for every other.
    std::map<std::string, DWORD> file_types;
    PHANDLER_ROUTINE console_routine;
    std::string standard_error;
    // Which of standard output and standard error are terminals.
    bool terminal[2];
    // How a complete file reaches its final name (publish_way_for).
    publish_way way;
};

fake_state state;
// Every operation holds this while it runs, so that a thread the engine
// starts (the reader of a copy between two disks) and the copying thread
// take turns on the state; waits let it go.
std::recursive_mutex state_lock;
// The last error is each thread's own, as on both platforms.
thread_local DWORD last_error = 0;
// Whether source and target lie on one disk (files_share_a_disk).
bool one_disk = true;

// Survives resets: tests below the driver share one transfer region.
memory_region test_region = {nullptr, 0};

// Handle values are this base plus the slot's index times HANDLE_STEP: slot 0 is 0x10000 and slot
// 3 is 0x10030. The base keeps them clear of null and of the standard error handle at 0x8.
const uintptr_t HANDLE_BASE = 0x10000;
// The standard error stream, apart from every handle the stand-in opens.
const HANDLE STANDARD_ERROR_HANDLE = reinterpret_cast<HANDLE>(0x8);
// Gaps between the values let handle_of refuse one that lies off the grid, such as 0x10008.
const uintptr_t HANDLE_STEP = 0x10;
const uint64_t CLOCK_START = 132000000000000000ull;

}  // namespace

// ---- the file system -------------------------------------------------

static FILETIME time_from_ticks(uint64_t ticks)
{
    FILETIME t;
    t.dwLowDateTime = static_cast<DWORD>(ticks);
    t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    // Between 0 and 96, so below the 100 nanoseconds of one tick. It is derived from the ticks, so
    // code that copies only the two halves of a time can be found out by comparing this field.
    t.dwNanoRemainder = static_cast<DWORD>(ticks % 97);
    return t;
}

// Every change gets a time of its own, so a time set too early shows.
static FILETIME next_time(void)
{
    // The first node added after a reset is created at CLOCK_START + 1000, accessed at + 2000 and
    // written at + 3000, so mixing up its three times shows as well.
    state.clock += 1000;
    return time_from_ticks(state.clock);
}

// The name up to its last slash, less any slashes doubled there: "out/a.img" and "out//a.img" both
// give "out". A name without a slash, or directly under the root, gives an empty string, which
// parent_exists takes as a parent that is there.
static std::string parent_of(const std::string &name)
{
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return "";
    while (slash > 0 && name[slash - 1] == '/')
        slash--;
    return name.substr(0, slash);
}

// What follows the last slash, or the whole name if it has none. A name that ends in a slash has
// an empty leaf.
static std::string leaf_of(const std::string &name)
{
    size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Null when there is no such name. The pointer stays good while other nodes come and go, but not
// once this node is erased; the renames copy the node first for that reason.
static fake_node *node_of(const std::string &name)
{
    auto found = state.nodes.find(name);
    return found == state.nodes.end() ? nullptr : &found->second;
}

// A top-level name needs no directory to be added first. Otherwise the parent must be a node and a
// directory: a file in its place counts as missing.
static bool parent_exists(const std::string &name)
{
    std::string parent = parent_of(name);
    if (parent.empty())
        return true;
    fake_node *node = node_of(parent);
    return node != nullptr && node->is_directory;
}

// Does nothing for a name without a node, which is the case for the empty parent of a top-level
// name.
static void touch_directory(const std::string &name)
{
    fake_node *directory = node_of(name);
    if (directory != nullptr)
        directory->last_write_time = next_time();
}

// Appends the leaf, so a listing shows names in the order they were added, after "." and "..". It
// does not look for an equal leaf, so the name has to be new to the directory.
static void link_into_parent(const std::string &name)
{
    fake_node *parent = node_of(parent_of(name));
    if (parent == nullptr)
        return;
    parent->entries.push_back(leaf_of(name));
    touch_directory(parent_of(name));
}

// Takes the leaf out and gives the directory a new write time, as adding a name does. The caller
// erases the node itself; both are needed, or a listing would still show the name.
static void unlink_from_parent(const std::string &name)
{
    fake_node *parent = node_of(parent_of(name));
    if (parent == nullptr)
        return;
    auto &entries = parent->entries;
    entries.erase(std::remove(entries.begin(), entries.end(), leaf_of(name)), entries.end());
    touch_directory(parent_of(name));
}

static fake_node new_node(bool is_directory, DWORD attributes)
{
    // Not set back by fake_reset, so an index is not used again for another node in the same
    // process.
    static uint64_t last_index = 0;
    fake_node node;
    node.index = ++last_index;
    node.is_directory = is_directory;
    node.attributes = attributes;
    node.creation_time = next_time();
    node.last_access_time = next_time();
    node.last_write_time = next_time();
    // Both dot entries count as entries, which is why the tests for an empty directory elsewhere
    // compare the number with 2, not with 0.
    if (is_directory)
        node.entries = {".", ".."};
    node.has_ranges = false;
    node.sparse = false;
    node.allocation = 0;
    node.is_device = false;
    node.device_length = 0;
    node.open_error = 0;
    node.denies_listing = false;
    node.delete_pending = false;
    node.reparse_record.clear();
    return node;
}

// Tells a missing last part from a missing directory: with "out" present, "out/x" gives file not
// found; without it, path not found. name_is_free relies on the difference.
static DWORD missing_name_error(const std::string &name)
{
    return parent_exists(name) ? ERROR_FILE_NOT_FOUND : FAKE_ERROR_PATH_NOT_FOUND;
}

// ---- handles ---------------------------------------------------------

static HANDLE handle_value(size_t index)
{
    return reinterpret_cast<HANDLE>(HANDLE_BASE + index * HANDLE_STEP);
}

// Adds a slot at the end of the table and returns its value. The table may move as it grows, so
// fake_handle pointers taken earlier are void afterwards. The position starts at 0, for a
// duplicated handle as well.
static HANDLE open_handle(handle_kind kind, const std::string &name, DWORD access, DWORD share, DWORD flags)
{
    fake_handle h;
    h.kind = kind;
    h.name = name;
    h.access = access;
    h.share = share;
    h.flags = flags;
    h.position = 0;
    h.next_entry = 0;
    state.handles.push_back(h);
    return handle_value(state.handles.size() - 1);
}

// The open handle behind `value` if it is of one of the kinds accepted;
// every other use is counted as a fault of the caller.
static fake_handle *handle_of(HANDLE value, handle_kind kind, handle_kind other_kind = CLOSED_HANDLE)
{
    // Turns the value back into an index: 0x10020 less the base is 0x20, which is two steps, so
    // slot 2. A value below the base, off the grid or past the end of the table is refused before
    // any slot is read.
    uintptr_t raw = reinterpret_cast<uintptr_t>(value);
    if (raw >= HANDLE_BASE && (raw - HANDLE_BASE) % HANDLE_STEP == 0) {
        size_t index = (raw - HANDLE_BASE) / HANDLE_STEP;
        if (index < state.handles.size()) {
            fake_handle *h = &state.handles[index];
            // Without the first test, a closed slot would match the default of other_kind, which
            // is CLOSED_HANDLE itself.
            if (h->kind != CLOSED_HANDLE && (h->kind == kind || h->kind == other_kind))
                return h;
        }
    }
    state.invalid_handle_uses++;
    return nullptr;
}

// Unlike handle_of, accepts closed handles and counts no misuse. A call on a handle already closed
// is thus still logged under the name of its file.
static std::string name_of(HANDLE value)
{
    uintptr_t raw = reinterpret_cast<uintptr_t>(value);
    if (raw < HANDLE_BASE || (raw - HANDLE_BASE) % HANDLE_STEP != 0)
        return "";
    size_t index = (raw - HANDLE_BASE) / HANDLE_STEP;
    return index < state.handles.size() ? state.handles[index].name : "";
}

// The flags the handle was opened with, by the same lenient look-up as name_of; 0 for a value that
// is not in the table.
static DWORD flags_of(HANDLE value)
{
    uintptr_t raw = reinterpret_cast<uintptr_t>(value);
    if (raw < HANDLE_BASE || (raw - HANDLE_BASE) % HANDLE_STEP != 0)
        return 0;
    size_t index = (raw - HANDLE_BASE) / HANDLE_STEP;
    return index < state.handles.size() ? state.handles[index].flags : 0;
}

// Whether a new open of `name` agrees with the share modes of the handles
// already open on it, and theirs with its own.
static bool shares_with_open_handles(const std::string &name, DWORD access, DWORD share)
{
    // The check runs both ways: what the new open wants must be shared by each handle open on the
    // name, and what those have must be shared by the new one. With a source open for reading and
    // sharing only reading, a second open with GENERIC_WRITE fails on the second test. Access to
    // attributes alone clashes with nothing.
    for (const fake_handle &h : state.handles) {
        if ((h.kind != FILE_HANDLE && h.kind != DIRECTORY_HANDLE) || h.name != name)
            continue;
        if ((access & GENERIC_READ) && !(h.share & FILE_SHARE_READ))
            return false;
        if ((access & GENERIC_WRITE) && !(h.share & FILE_SHARE_WRITE))
            return false;
        if ((h.access & GENERIC_READ) && !(share & FILE_SHARE_READ))
            return false;
        if ((h.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE))
            return false;
        if ((access & DELETE) && !(h.share & FILE_SHARE_DELETE))
            return false;
        if ((h.access & DELETE) && !(share & FILE_SHARE_DELETE))
            return false;
    }
    return true;
}

// A handle that shares deletion does not bar it, as on Windows.
static bool has_open_handle(const std::string &name)
{
    for (const fake_handle &h : state.handles)
        if ((h.kind == FILE_HANDLE || h.kind == DIRECTORY_HANDLE) && h.name == name &&
            (h.share & FILE_SHARE_DELETE) == 0)
            return true;
    return false;
}

// ---- memory ----------------------------------------------------------

static int64_t offset_in_regions(const void *pointer)
{
    // Distance from the start of the region that holds the pointer, or -1 if no known region does.
    // Tests compare it with the file position to see that data sits in the buffer where its offset
    // calls for. An end address is outside its region.
    const char *p = static_cast<const char *>(pointer);
    if (test_region.start != nullptr && p >= test_region.start && p < test_region.start + test_region.size)
        return p - test_region.start;
    for (const memory_region &r : state.reserved)
        if (p >= r.start && p < r.start + r.size)
            return p - r.start;
    return -1;
}

static bool is_sector_aligned(uint64_t value)
{
    return value % FAKE_SECTOR_SIZE == 0;
}

// ---- the log and the script ------------------------------------------

static fake_call new_call(const char *op, const std::string &name)
{
    // The other fields start at zero, but 0 is a real buffer offset, so -1 stands for no known
    // buffer.
    fake_call call = {};
    call.op = op;
    call.name = name;
    call.buffer_offset = -1;
    return call;
}

// Counts only calls that match both operation and name, and counts before it compares, so 1 is the
// first match. With nth 2 the first call gives false, the second true and the third false again.
static bool step_is_due(script_step *step, const std::string &op, const std::string &name)
{
    if (step->op != op || (!step->name.empty() && step->name != name))
        return false;
    step->seen++;
    return step->nth == 0 || step->seen == step->nth;
}

static script_outcome run_script(const fake_call &call)
{
    // Hooks run before the rules and before the node is looked up, so the call meets whatever they
    // changed, and a rule added by a hook already counts for it. The loop goes by index because an
    // action may add hooks, and the vector may then move.
    for (size_t i = 0; i < state.hooks.size(); i++) {
        if (step_is_due(&state.hooks[i], call.op, call.name)) {
            // Called through a copy, since the stored function would move with the vector if the
            // action added a hook while it ran.
            std::function<void()> action = state.hooks[i].action;
            action();
        }
    }
    script_outcome outcome = {false, 0, false, 0};
    // The loop does not stop at the first rule due: the others still have to count this call.
    // Where two rules fail it, the error of the later one stands.
    for (script_step &rule : state.rules) {
        if (!step_is_due(&rule, call.op, call.name))
            continue;
        if (rule.fails) {
            outcome.fails = true;
            outcome.error = rule.error;
        } else {
            outcome.limits_count = true;
            outcome.count = rule.count;
        }
    }
    return outcome;
}

// The log takes a copy, so results such as the count or the new handle must be in the record
// before this. The last error is left as it was.
static void succeed(fake_call *call)
{
    call->succeeded = true;
    state.log.push_back(*call);
}

// Sets the last error of the calling thread and logs the call as failed. An operation should come
// here or to succeed once, or its call would show twice in the log.
static void fail(fake_call *call, DWORD error)
{
    call->succeeded = false;
    call->error = error;
    last_error = error;
    state.log.push_back(*call);
}

// The start that every operation shares, once its call is filled in: the
// script runs, and a scripted failure is logged.  True when the call has
// failed so.
static bool scripted_failure(fake_call *call, script_outcome *script)
{
    *script = run_script(*call);
    if (script->fails)
        fail(call, script->error);
    return script->fails;
}

// The same for an operation on the name of a file or directory that must
// exist: its node, or null with the failure logged.
static fake_node *node_for_call(fake_call *call, script_outcome *script)
{
    if (scripted_failure(call, script))
        return nullptr;
    // Looked up after the script, so a hook that creates or removes the name takes effect for this
    // very call, and a scripted failure also works on a name that does not exist.
    fake_node *node = node_of(call->name);
    if (node == nullptr)
        fail(call, missing_name_error(call->name));
    return node;
}

// The same for an operation on a handle: first the handle is looked up
// among the kinds accepted, and a file's position at the start is logged.
// Null, with the failure logged, when the handle is not an open one of
// those kinds or the script fails the call.
static fake_handle *handle_for_call(fake_call *call, script_outcome *script, HANDLE value, handle_kind kind,
                                    handle_kind other_kind = CLOSED_HANDLE)
{
    // The handle comes before the script here, so a call on a bad handle does not use up a turn of
    // a rule. The pointer is used after the hooks have run; a hook may change nodes, but it must
    // open no handle, as that could move the table.
    fake_handle *h = handle_of(value, kind, other_kind);
    if (h == nullptr) {
        fail(call, FAKE_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The position before the transfer: a read or write then logs where it began, not where it
    // ended. SetFilePointer later puts the new position in its place.
    if (h->kind == FILE_HANDLE)
        call->position = h->position;
    return scripted_failure(call, script) ? nullptr : h;
}

// ---- threads and events ----------------------------------------------

namespace {

// An event, or a thread with the event that its end sets (manual-reset).
struct fake_sync {
    // Guards `signalled` and is separate from state_lock, so a thread can wait here without
    // keeping the others from the state.
    std::mutex lock;
    std::condition_variable changed;
    bool signalled = false;
    bool manual_reset = false;
    // Empty for an event, so joinable() tells a thread from an event where that matters.
    std::thread thread;
};

// A handle of this sort is the address of its object, and the set holds the live ones. It stays
// outside the state, so fake_reset does not close what the engine left open.
std::set<fake_sync *> sync_objects;

}  // namespace

// The cast alone reads no memory; only an address found in the set is used. That makes it possible
// to ask about a file handle or one already closed. The caller holds state_lock, which guards the
// set.
static fake_sync *sync_of(HANDLE value)
{
    fake_sync *object = static_cast<fake_sync *>(value);
    return sync_objects.count(object) != 0 ? object : nullptr;
}

static void set_signalled(fake_sync *object)
{
    // The waiters are told while the lock is held. Otherwise one could see the signal, return and
    // have the object deleted before notify_all had run on it.
    std::lock_guard<std::mutex> hold(object->lock);
    object->signalled = true;
    object->changed.notify_all();
}

// A thread's handle may go only once the thread has ended and been waited
// for; an event's at any time.
static bool close_sync_object(HANDLE value)
{
    fake_sync *object = sync_of(value);
    if (object == nullptr)
        return false;
    sync_objects.erase(object);
    // A std::thread that is still joinable when destroyed ends the whole process. After
    // WaitForSingleObject the thread has been joined and there is nothing to detach.
    if (object->thread.joinable())
        object->thread.detach();
    delete object;
    return true;
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("CreateThread", "");
    call.flags = dwCreationFlags;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return nullptr;
    fake_sync *object = new fake_sync;
    // The signal of a thread's end stays on, so a second wait on the same handle returns as well.
    object->manual_reset = true;
    sync_objects.insert(object);
    // The thread starts at once, whatever the creation flags say; they are only logged. Its first
    // operation on the state waits until this function gives up state_lock. The start routine's
    // result is dropped.
    object->thread = std::thread([object, lpStartAddress, lpParameter] {
        lpStartAddress(lpParameter);
        set_signalled(object);
    });
    succeed(&call);
    return object;
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("CreateEventA", "");
    script_outcome script;
    if (scripted_failure(&call, &script))
        return nullptr;
    fake_sync *object = new fake_sync;
    object->manual_reset = bManualReset != 0;
    // An event created signalled lets the first wait through without a SetEvent.
    object->signalled = bInitialState != 0;
    sync_objects.insert(object);
    succeed(&call);
    return object;
}

// The event or thread behind a handle, looked up under the state's lock,
// which is let go again at once; null for any other handle, counted as a
// fault of the caller.
static fake_sync *waitable_of(HANDLE value)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_sync *object = sync_of(value);
    if (object == nullptr)
        state.invalid_handle_uses++;
    return object;
}

BOOL SetEvent(HANDLE hEvent)
{
    // Neither logged nor open to the script: events set by the two threads would otherwise mix
    // into the log in an order that changes from run to run.
    fake_sync *object = waitable_of(hEvent);
    if (object == nullptr)
        return FALSE;
    set_signalled(object);
    return TRUE;
}

// The wait lets the state go, so that the thread waited for can run.
DWORD WaitForSingleObject(HANDLE hHandle, DWORD)
{
    fake_sync *object = waitable_of(hHandle);
    if (object == nullptr)
        return WAIT_FAILED;
    std::unique_lock<std::mutex> hold(object->lock);
    // The condition is tested before sleeping and after each wake-up, so a signal given earlier is
    // not missed and a spurious wake-up does not end the wait. The time limit is ignored: a wait
    // without a signal does not return.
    object->changed.wait(hold, [object] { return object->signalled; });
    // Done under the object's lock, so one signal of an automatic event lets exactly one waiter
    // through.
    if (!object->manual_reset)
        object->signalled = false;
    hold.unlock();
    // The signal is the thread's last step but not yet its end. The join makes sure of that, and
    // lets the handle be closed without detaching.
    if (object->thread.joinable())
        object->thread.join();
    return WAIT_OBJECT_0;
}

bool files_share_a_disk(HANDLE, HANDLE)
{
    return one_disk;
}

// The scripted platform is the copying thread's alone: no device it plays
// is one the engine would copy several files of at once on.
bool without_seek_penalty(const char *)
{
    return false;
}

void fake_set_one_disk(bool shared)
{
    one_disk = shared;
}

int fake_open_sync_objects(void)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    // Events and threads alike, as long as they have not been closed. Since a reset does not clear
    // them, a leftover of one test would also be counted in the next.
    return static_cast<int>(sync_objects.size());
}


// ---- error codes and messages ----------------------------------------

DWORD GetLastError(void)
{
    return last_error;
}

void SetLastError(DWORD code)
{
    last_error = code;
}

std::string fake_message_text(DWORD code)
{
    // The text without its line break; FormatMessageA adds that, so a comparison with a report has
    // to take the break as removed.
    return "system text for error " + std::to_string(code);
}

DWORD FormatMessageA(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD dwLanguageId, LPSTR lpBuffer, DWORD,
                     void *)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("FormatMessageA", "");
    // The record has no fields of its own for a message: its number goes into `value` and the
    // language into `access`.
    call.flags = dwFlags;
    call.value = dwMessageId;
    call.access = dwLanguageId;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return 0;
    // Only the form in which the system allocates the buffer is played. A text switched off by
    // fake_without_message_text fails in the same way as an unsupported form.
    if (!state.message_text || (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) == 0 || lpBuffer == nullptr) {
        fail(&call, FAKE_ERROR_MR_MID_NOT_FOUND);
        return 0;
    }
    // As the system's texts do, it ends in a line break.
    std::string text = fake_message_text(dwMessageId) + "\r\n";
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the buffer argument is really the address of a pointer,
    // hence the cast when the copy is handed over. The copy then belongs to the caller, who
    // returns it through LocalFree.
    char *copy = static_cast<char *>(malloc(text.size() + 1));
    memcpy(copy, text.c_str(), text.size() + 1);
    state.messages.push_back(copy);
    *reinterpret_cast<LPSTR *>(lpBuffer) = copy;
    call.pointer = copy;
    succeed(&call);
    // Counts the line break but not the closing null: for code 5 the text has 23 characters and
    // the result is 25.
    return static_cast<DWORD>(text.size());
}

HLOCAL LocalFree(HLOCAL hMem)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("LocalFree", "");
    call.pointer = hMem;
    // Matched by address against the texts given out. A second release, or a pointer from
    // elsewhere, counts as a bad free and is handed back, as a failing LocalFree does. No rule of
    // the script applies here.
    auto found = std::find(state.messages.begin(), state.messages.end(), static_cast<char *>(hMem));
    if (found == state.messages.end()) {
        state.bad_frees++;
        fail(&call, FAKE_ERROR_INVALID_HANDLE);
        return hMem;
    }
    free(*found);
    state.messages.erase(found);
    succeed(&call);
    return nullptr;
}

// ---- memory ----------------------------------------------------------

LPVOID VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("VirtualAlloc", "");
    call.pointer = lpAddress;
    call.length = dwSize;
    call.flags = flAllocationType;
    call.value = flProtect;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return nullptr;
    // Only a new region at an address of the system's choice can be asked for. Committing part of
    // an earlier reservation is refused.
    if (lpAddress != nullptr || dwSize == 0) {
        fail(&call, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Fresh pages, aligned to the page size and filled with zeros, as VirtualAlloc gives them. The
    // allocation type and protection are logged but change nothing.
    void *start = mmap(nullptr, dwSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (start == MAP_FAILED) {
        fail(&call, ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    state.reserved.push_back({static_cast<char *>(start), dwSize});
    call.other_pointer = start;
    succeed(&call);
    return start;
}

BOOL VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("VirtualFree", "");
    call.pointer = lpAddress;
    call.length = dwSize;
    call.flags = dwFreeType;
    // The address must be the start of a region; one inside it is not found. Like LocalFree, the
    // call is logged without asking the script.
    auto found = std::find_if(state.reserved.begin(), state.reserved.end(),
                              [&](const memory_region &r) { return r.start == lpAddress; });
    if (found == state.reserved.end() || dwSize > found->size) {
        fail(&call, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Gives the pages back but keeps the region on the list: the address stays valid and reads as
    // zeros afterwards. A size of 0 means the whole region.
    if (dwFreeType == MEM_DECOMMIT) {
        madvise(found->start, dwSize == 0 ? found->size : dwSize, MADV_DONTNEED);
    } else if (dwFreeType == MEM_RELEASE && dwSize == 0) {
        // As on Windows, a release takes the whole region and so requires size 0; another size
        // ends in the refusal below.
        munmap(found->start, found->size);
        state.reserved.erase(found);
    } else {
        fail(&call, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    succeed(&call);
    return TRUE;
}

// ---- names -----------------------------------------------------------

DWORD GetFileAttributesA(LPCSTR lpFileName)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("GetFileAttributesA", lpFileName);
    script_outcome script;
    fake_node *node = node_for_call(&call, &script);
    if (node == nullptr)
        return INVALID_FILE_ATTRIBUTES;
    call.value = node->attributes;
    succeed(&call);
    return node->attributes;
}

BOOL GetFileAttributesExA(LPCSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId, LPVOID lpFileInformation)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    (void)fInfoLevelId;
    fake_call call = new_call("GetFileAttributesExA", lpFileName);
    script_outcome script = run_script(call);
    if (script.fails) {
        fail(&call, script.error);
        return FALSE;
    }
    fake_node *node = node_of(lpFileName);
    if (node == nullptr) {
        fail(&call, missing_name_error(lpFileName));
        return FALSE;
    }
    WIN32_FILE_ATTRIBUTE_DATA *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(lpFileInformation);
    data->dwFileAttributes = node->attributes;
    data->ftCreationTime = node->creation_time;
    data->ftLastAccessTime = node->last_access_time;
    data->ftLastWriteTime = node->last_write_time;
    // The 64-bit size is split in two: 0x100000005 bytes give 1 here and 5 in the low half. A
    // directory has no content and so reports 0.
    data->nFileSizeHigh = static_cast<DWORD>(node->content.size() >> 32);
    data->nFileSizeLow = static_cast<DWORD>(node->content.size());
    call.value = node->attributes;
    succeed(&call);
    return TRUE;
}

BOOL SetFileAttributesA(LPCSTR lpFileName, DWORD dwFileAttributes)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("SetFileAttributesA", lpFileName);
    call.value = dwFileAttributes;
    script_outcome script;
    fake_node *node = node_for_call(&call, &script);
    if (node == nullptr)
        return FALSE;
    // Whether a node is a directory is settled when it is made; the directory bit given by the
    // caller is overruled either way.
    if (node->is_directory)
        node->attributes = dwFileAttributes | FILE_ATTRIBUTE_DIRECTORY;
    else
        node->attributes = dwFileAttributes & ~FILE_ATTRIBUTE_DIRECTORY;
    succeed(&call);
    return TRUE;
}

// ---- files -----------------------------------------------------------

static HANDLE create_new_file(fake_call *call, DWORD access, DWORD share, DWORD flags, HANDLE template_file)
{
    // A taken name is reported before a missing parent. The low 16 bits of `flags` are attributes,
    // with the archive bit added and FILE_ATTRIBUTE_NORMAL dropped; the bits above, such as
    // FILE_FLAG_NO_BUFFERING, matter only to the handle, which keeps them all.
    const std::string &name = call->name;
    if (node_of(name) != nullptr) {
        fail(call, FAKE_ERROR_FILE_EXISTS);
        return INVALID_HANDLE_VALUE;
    }
    if (!parent_exists(name)) {
        fail(call, FAKE_ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A template's attributes replace the ones asked for.
    DWORD attributes = FILE_ATTRIBUTE_ARCHIVE | (flags & 0xFFFF & ~FILE_ATTRIBUTE_NORMAL);
    if (template_file != nullptr) {
        // The template has to be an open file handle with read access. A bad one also counts as an
        // invalid use of a handle, besides failing the call.
        fake_handle *t = handle_of(template_file, FILE_HANDLE);
        fake_node *template_node = t == nullptr ? nullptr : node_of(t->name);
        if (template_node == nullptr || (t->access & GENERIC_READ) == 0) {
            fail(call, ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        attributes = template_node->attributes;
    }
    state.nodes[name] = new_node(false, attributes);
    link_into_parent(name);
    HANDLE h = open_handle(FILE_HANDLE, name, access, share, flags);
    call->result_handle = h;
    succeed(call);
    return h;
}

static HANDLE open_existing(fake_call *call, DWORD access, DWORD share, DWORD flags)
{
    const std::string &name = call->name;
    // The order of the checks decides which error is seen when several apply: a missing name
    // first, then the node's own open error, a pending deletion, the access checks, and the
    // sharing check last.
    fake_node *node = node_of(name);
    if (node == nullptr) {
        fail(call, missing_name_error(name));
        return INVALID_HANDLE_VALUE;
    }
    // An open of the link itself (FILE_FLAG_OPEN_REPARSE_POINT) needs
    // nothing behind it.
    bool link_itself = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0 && (node->attributes & FILE_ATTRIBUTE_REPARSE_POINT);
    // Lets a test make opens of one name fail. Links added by the test side carry such an error,
    // so they open only when the link itself is asked for.
    if (node->open_error != 0 && !link_itself) {
        fail(call, node->open_error);
        return INVALID_HANDLE_VALUE;
    }
    // A file marked for deletion takes no new handles, so it goes for certain once those already
    // open are closed.
    if (node->delete_pending) {
        fail(call, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (node->is_directory && (flags & FILE_FLAG_BACKUP_SEMANTICS) == 0) {
        fail(call, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // Bars reading a directory but not an open for its attributes or times, which does not ask for
    // GENERIC_READ.
    if (node->denies_listing && (access & GENERIC_READ) != 0) {
        fail(call, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    // The read-only attribute guards a file's content. On a directory it stops nothing, so a
    // directory is let through.
    if (!node->is_directory && (access & GENERIC_WRITE) && (node->attributes & FILE_ATTRIBUTE_READONLY)) {
        fail(call, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (!shares_with_open_handles(name, access, share)) {
        fail(call, FAKE_ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // The kind comes from the node. Operations for files alone, such as ReadFile, therefore refuse
    // a directory's handle as invalid.
    HANDLE h = open_handle(node->is_directory ? DIRECTORY_HANDLE : FILE_HANDLE, name, access, share, flags);
    call->result_handle = h;
    succeed(call);
    return h;
}

HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                   DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("CreateFileA", lpFileName);
    call.access = dwDesiredAccess;
    call.share = dwShareMode;
    call.disposition = dwCreationDisposition;
    call.flags = dwFlagsAndAttributes;
    call.template_handle = hTemplateFile;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return INVALID_HANDLE_VALUE;
    // Just these two dispositions are played. CREATE_NEW fails on a taken name and OPEN_EXISTING
    // on a missing one, so no open cuts or replaces a file; the other dispositions are invalid
    // parameters.
    if (dwCreationDisposition == CREATE_NEW)
        return create_new_file(&call, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes, hTemplateFile);
    if (dwCreationDisposition == OPEN_EXISTING)
        return open_existing(&call, dwDesiredAccess, dwShareMode, dwFlagsAndAttributes);
    fail(&call, ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
}

static fake_call new_handle_call(const char *op, HANDLE h)
{
    // Name and flags are taken from the table when the call begins, so a test can pick out calls
    // by file, or tell unbuffered from cached writes, without following handle values.
    fake_call call = new_call(op, name_of(h));
    call.handle = h;
    call.handle_flags = flags_of(h);
    return call;
}

static bool unbuffered_transfer_allowed(const fake_handle *h, const void *buffer, DWORD length)
{
    // An unbuffered handle wants both the address and the length in whole sectors; a length of 0
    // passes. The file position is not looked at here: WriteFile checks it, ReadFile does not.
    if ((h->flags & FILE_FLAG_NO_BUFFERING) == 0)
        return true;
    return is_sector_aligned(reinterpret_cast<uintptr_t>(buffer)) && is_sector_aligned(length);
}

BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead, void *)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("ReadFile", hFile);
    call.length = nNumberOfBytesToRead;
    call.pointer = lpBuffer;
    call.buffer_offset = offset_in_regions(lpBuffer);
    // Set to 0 before anything can fail, so a failed call reports no bytes. A read that succeeds
    // writes the count without testing the pointer, so the caller must give one.
    if (lpNumberOfBytesRead != nullptr)
        *lpNumberOfBytesRead = 0;
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE);
    if (h == nullptr)
        return FALSE;
    fake_node *node = node_of(h->name);
    if ((h->access & GENERIC_READ) == 0 || node == nullptr) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (!unbuffered_transfer_allowed(h, lpBuffer, nNumberOfBytesToRead)) {
        fail(&call, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A read at or past the end succeeds with 0 bytes, which is how the caller learns of the end.
    // With 100 bytes of content and the position at 64, a request for 4096 gets 36.
    uint64_t available = h->position < node->content.size() ? node->content.size() - h->position : 0;
    uint64_t count = std::min<uint64_t>(nNumberOfBytesToRead, available);
    // A scripted limit only shortens the read. The position moves by the shorter count, so the
    // next read goes on with the bytes held back.
    if (script.limits_count)
        count = std::min<uint64_t>(count, script.count);
    memcpy(lpBuffer, node->content.data() + h->position, count);
    h->position += count;
    call.count = static_cast<DWORD>(count);
    *lpNumberOfBytesRead = call.count;
    succeed(&call);
    return TRUE;
}

BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
               void *)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    // Text for standard error is collected apart, without log or script. A message written in the
    // middle of a copy thus does not shift the count of the WriteFile calls that a rule waits for.
    if (hFile == STANDARD_ERROR_HANDLE) {
        state.standard_error.append(static_cast<const char *>(lpBuffer), nNumberOfBytesToWrite);
        if (lpNumberOfBytesWritten != nullptr)
            *lpNumberOfBytesWritten = nNumberOfBytesToWrite;
        return TRUE;
    }
    fake_call call = new_handle_call("WriteFile", hFile);
    call.length = nNumberOfBytesToWrite;
    call.pointer = lpBuffer;
    call.buffer_offset = offset_in_regions(lpBuffer);
    if (lpNumberOfBytesWritten != nullptr)
        *lpNumberOfBytesWritten = 0;
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE);
    if (h == nullptr)
        return FALSE;
    fake_node *node = node_of(h->name);
    if ((h->access & GENERIC_WRITE) == 0 || node == nullptr) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    bool unbuffered = (h->flags & FILE_FLAG_NO_BUFFERING) != 0;
    if (!unbuffered_transfer_allowed(h, lpBuffer, nNumberOfBytesToWrite) ||
        (unbuffered && !is_sector_aligned(h->position))) {
        fail(&call, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD count = nNumberOfBytesToWrite;
    if (script.limits_count) {
        // A limit above the request has no effect. The bytes within the limit are written all the
        // same, and the call succeeds.
        count = std::min(count, script.count);
        // Short, yet with no error, as Wine's write on a full volume.
        last_error = ERROR_SUCCESS;
    }
    // A write past the end first fills the gap with zeros, so a skipped hole reads as zeros. After
    // a seek to 0x30000 in an empty file, a write of 0x1000 bytes leaves 0x31000, of which the
    // first 0x30000 are zero.
    if (h->position + count > node->content.size())
        node->content.resize(h->position + count);
    memcpy(&node->content[h->position], lpBuffer, count);
    h->position += count;
    // Each write moves the write time on, so a time set by SetFileTime lasts only if no write or
    // change of size follows it.
    node->last_write_time = next_time();
    call.count = count;
    *lpNumberOfBytesWritten = count;
    succeed(&call);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE hFile)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("FlushFileBuffers", hFile);
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE);
    if (h == nullptr)
        return FALSE;
    // There is nothing to flush. What counts is the log entry, from which a test sees that and
    // when the flush was asked for. Write access is required, as on Windows.
    if ((h->access & GENERIC_WRITE) == 0) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    succeed(&call);
    return TRUE;
}

DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("SetFilePointer", hFile);
    call.flags = dwMoveMethod;
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE);
    if (h == nullptr)
        return INVALID_SET_FILE_POINTER;
    // Without a high half, the distance is a signed 32-bit number. With one, the halves join into
    // 64 bits and the low one is taken as unsigned: 1 and 0x10 give 0x100000010, while -1 and
    // -4096 give -4096.
    int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh != nullptr)
        distance = static_cast<int64_t>((static_cast<uint64_t>(static_cast<DWORD>(*lpDistanceToMoveHigh)) << 32) |
                                        static_cast<DWORD>(lDistanceToMove));
    const fake_node *node = node_of(h->name);
    if (node == nullptr) {
        fail(&call, ERROR_ACCESS_DENIED);
        return INVALID_SET_FILE_POINTER;
    }
    // FILE_BEGIN is the case left over, with its origin at 0.
    int64_t origin = 0;
    if (dwMoveMethod == FILE_CURRENT)
        origin = static_cast<int64_t>(h->position);
    else if (dwMoveMethod == FILE_END)
        origin = static_cast<int64_t>(node->content.size());
    int64_t position = origin + distance;
    if (position < 0) {
        fail(&call, FAKE_ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    // A position past the end is accepted and leaves the file's size alone; the next write there
    // is what extends it.
    h->position = static_cast<uint64_t>(position);
    if (lpDistanceToMoveHigh != nullptr)
        *lpDistanceToMoveHigh = static_cast<LONG>(h->position >> 32);
    // Overwrites the position logged at the start of the call. A seek to FILE_END therefore logs
    // the size found, which tests read as the size on reopening.
    call.position = h->position;
    succeed(&call);
    return static_cast<DWORD>(h->position);
}

// A failure leaves *lpFileSizeHigh as it was.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("GetFileSize", hFile);
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE);
    if (h == nullptr)
        return INVALID_FILE_SIZE;
    const fake_node *node = node_of(h->name);
    if (node == nullptr) {
        fail(&call, ERROR_ACCESS_DENIED);
        return INVALID_FILE_SIZE;
    }
    // A device reports 0 here, so its real length has to come from the device query in
    // DeviceIoControl.
    uint64_t size = node->is_device ? 0 : node->content.size();
    if (lpFileSizeHigh != nullptr)
        *lpFileSizeHigh = static_cast<DWORD>(size >> 32);
    call.position = size;
    succeed(&call);
    return static_cast<DWORD>(size);
}

// The scripted ranges within [offset, end), or that whole range.
static std::vector<std::pair<uint64_t, uint64_t>> ranges_within(const fake_node *node, uint64_t offset, uint64_t end)
{
    // A node without scripted ranges counts as data throughout. That differs from one with an
    // empty list, which is a single hole.
    if (!node->has_ranges)
        return {{offset, end - offset}};
    std::vector<std::pair<uint64_t, uint64_t>> found;
    for (const auto &range : node->ranges) {
        // Cuts each range to the part asked for: the range of 50 bytes at 100, asked from 120 to
        // 200, gives 30 bytes at 120. One that only touches a border comes out empty and is left
        // out.
        uint64_t begin = std::max(range.first, offset);
        uint64_t stop = std::min(range.first + range.second, end);
        if (begin < stop)
            found.push_back({begin, stop - begin});
    }
    return found;
}

static bool query_ranges(fake_call *call, const fake_node *node, LPVOID in, DWORD in_size, LPVOID out,
                         DWORD out_size, LPDWORD returned)
{
    // On false the failure is already logged; on true the caller still has to log the success.
    // reparse_control follows the same rule, and breaking it would lose or double an entry.
    if (in == nullptr || in_size < sizeof(FILE_ALLOCATED_RANGE_BUFFER)) {
        fail(call, ERROR_INVALID_PARAMETER);
        return false;
    }
    const FILE_ALLOCATED_RANGE_BUFFER *asked = static_cast<const FILE_ALLOCATED_RANGE_BUFFER *>(in);
    uint64_t offset = static_cast<uint64_t>(asked->FileOffset.QuadPart);
    call->position = offset;
    call->length = static_cast<uint64_t>(asked->Length.QuadPart);
    auto found = ranges_within(node, offset, offset + call->length);
    // Only whole records fit: room for two and a half of them holds two.
    size_t capacity = out_size / sizeof(FILE_ALLOCATED_RANGE_BUFFER);
    size_t given = std::min(capacity, found.size());
    FILE_ALLOCATED_RANGE_BUFFER *records = static_cast<FILE_ALLOCATED_RANGE_BUFFER *>(out);
    for (size_t i = 0; i < given; ++i) {
        records[i].FileOffset.QuadPart = static_cast<int64_t>(found[i].first);
        records[i].Length.QuadPart = static_cast<int64_t>(found[i].second);
    }
    *returned = static_cast<DWORD>(given * sizeof(FILE_ALLOCATED_RANGE_BUFFER));
    call->count = static_cast<DWORD>(given);
    // The records that fit, and their size in bytes, have been handed over even though the call
    // fails. A caller can use them and ask again from the end of the last one.
    if (given < found.size()) {
        fail(call, FAKE_ERROR_MORE_DATA);
        return false;
    }
    return true;
}

// FSCTL_GET_REPARSE_POINT gives the node's record, whatever the handle's
// access; FSCTL_SET_REPARSE_POINT takes one for an empty directory or an
// empty file opened for writing, as Windows does.
static bool reparse_control(fake_call *call, fake_handle *h, fake_node *node, DWORD code, LPVOID in, DWORD in_size,
                            LPVOID out, DWORD out_size, LPDWORD returned)
{
    if (code == FSCTL_GET_REPARSE_POINT) {
        if (node->reparse_record.empty()) {
            fail(call, ERROR_NOT_A_REPARSE_POINT);
            return false;
        }
        // Nothing is handed over when the buffer is too small, unlike the query of ranges, which
        // gives the part that fits.
        if (out_size < node->reparse_record.size()) {
            fail(call, FAKE_ERROR_MORE_DATA);
            return false;
        }
        memcpy(out, node->reparse_record.data(), node->reparse_record.size());
        *returned = static_cast<DWORD>(node->reparse_record.size());
        return true;
    }
    bool empty = node->is_directory ? node->entries.size() <= 2 : node->content.empty();
    if ((h->access & GENERIC_WRITE) == 0 || !empty || in_size < REPARSE_HEADER_SIZE) {
        fail(call, ERROR_ACCESS_DENIED);
        return false;
    }
    // Kept byte for byte as received; beyond the minimum size, its layout is not examined until
    // someone reads the names from it.
    node->reparse_record.assign(static_cast<const char *>(in), in_size);
    node->attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    return true;
}

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned, void *)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("DeviceIoControl", hDevice);
    call.value = dwIoControlCode;
    *lpBytesReturned = 0;
    // Directories are let in because the two reparse controls work on them; the other controls are
    // refused for them further down.
    fake_handle *h = handle_of(hDevice, FILE_HANDLE, DIRECTORY_HANDLE);
    if (h == nullptr) {
        fail(&call, FAKE_ERROR_INVALID_HANDLE);
        return FALSE;
    }
    script_outcome script = run_script(call);
    if (script.fails) {
        fail(&call, script.error);
        return FALSE;
    }
    fake_node *node = node_of(h->name);
    if (node == nullptr) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Has to come before the refusal of directories, or the record of a junction could be neither
    // read nor set.
    if (dwIoControlCode == FSCTL_GET_REPARSE_POINT || dwIoControlCode == FSCTL_SET_REPARSE_POINT) {
        if (!reparse_control(&call, h, node, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                             nOutBufferSize, lpBytesReturned))
            return FALSE;
    } else if (h->kind == DIRECTORY_HANDLE) {
        fail(&call, FAKE_ERROR_INVALID_FUNCTION);
        return FALSE;
    } else if (dwIoControlCode == FSCTL_QUERY_ALLOCATED_RANGES) {
        if (!query_ranges(&call, node, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, lpBytesReturned))
            return FALSE;
    } else if (dwIoControlCode == FSCTL_SET_SPARSE && (h->access & GENERIC_WRITE) != 0) {
        // Just a mark on the node. Later writes and queries behave as before, and the ranges stay
        // as the test set them.
        node->sparse = true;
    } else if (dwIoControlCode == IOCTL_DISK_GET_LENGTH_INFO && node->is_device &&
               nOutBufferSize >= sizeof(GET_LENGTH_INFORMATION)) {
        static_cast<GET_LENGTH_INFORMATION *>(lpOutBuffer)->Length.QuadPart = static_cast<int64_t>(node->device_length);
        *lpBytesReturned = sizeof(GET_LENGTH_INFORMATION);
    } else {
        // The answer for whatever has no match above, among them a device length asked of an
        // ordinary file and a sparse mark through a handle without write access. The caller takes
        // it that the volume lacks the feature.
        fail(&call, FAKE_ERROR_INVALID_FUNCTION);
        return FALSE;
    }
    succeed(&call);
    return TRUE;
}

// These names become part of the text a script is matched by, such as
// "SetFileInformationByHandle(FileEndOfFileInfo)", so changing one would silently disarm the rules
// that use it.
static const char *information_class_name(FILE_INFO_BY_HANDLE_CLASS information_class)
{
    switch (information_class) {
    case FileBasicInfo:
        return "FileBasicInfo";
    case FileDispositionInfo:
        return "FileDispositionInfo";
    case FileAllocationInfo:
        return "FileAllocationInfo";
    case FileEndOfFileInfo:
        return "FileEndOfFileInfo";
    }
    return "unknown";
}

// The script of the call as such, and then of the call of its class.
static script_outcome run_information_script(const fake_call &call, FILE_INFO_BY_HANDLE_CLASS information_class)
{
    // Both scripts run, so both sets of rules count the call. A rule on
    // "SetFileInformationByHandle(FileDispositionInfo)" with nth 1 thus meets the first deletion
    // mark, however many other classes came before. If both fail the call, the error for the class
    // is used. The log keeps the plain name.
    script_outcome outcome = run_script(call);
    fake_call of_class = call;
    of_class.op += std::string("(") + information_class_name(information_class) + ")";
    script_outcome own = run_script(of_class);
    return own.fails ? own : outcome;
}

static bool is_size_class(FILE_INFO_BY_HANDLE_CLASS information_class)
{
    return information_class == FileAllocationInfo || information_class == FileEndOfFileInfo;
}

// Times are set with SetFileTime, which keeps the stand-in's nanoseconds:
// basic information that sets any is refused.
static bool set_basic_information(fake_node *node, const fake_handle *h, const FILE_BASIC_INFO *basic)
{
    if ((h->access & (GENERIC_WRITE | FILE_WRITE_ATTRIBUTES)) == 0 || basic->CreationTime.QuadPart != 0 ||
        basic->LastAccessTime.QuadPart != 0 || basic->LastWriteTime.QuadPart != 0 || basic->ChangeTime.QuadPart != 0)
        return false;
    // The directory bit is ignored, and FILE_ATTRIBUTE_NORMAL counts only when it stands alone:
    // together with read-only it is dropped and read-only stays. A value of 0 leaves the
    // attributes as they are.
    DWORD attributes = basic->FileAttributes & ~FILE_ATTRIBUTE_DIRECTORY;
    if (attributes != FILE_ATTRIBUTE_NORMAL)
        attributes &= ~FILE_ATTRIBUTE_NORMAL;
    if (attributes != 0)
        node->attributes = attributes;
    return true;
}

BOOL SetFileInformationByHandle(HANDLE hFile, FILE_INFO_BY_HANDLE_CLASS FileInformationClass,
                                LPVOID lpFileInformation, DWORD)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("SetFileInformationByHandle", hFile);
    call.value = static_cast<DWORD>(FileInformationClass);
    // A directory, a junction's included, can be marked for deletion.
    fake_handle *h = FileInformationClass == FileDispositionInfo ? handle_of(hFile, FILE_HANDLE, DIRECTORY_HANDLE)
                                                                 : handle_of(hFile, FILE_HANDLE);
    if (h == nullptr) {
        fail(&call, FAKE_ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int64_t size = 0;
    if (is_size_class(FileInformationClass)) {
        // The structures for allocation and end of file both consist of one 64-bit number, so a
        // single cast serves the two classes. The number is logged as the length.
        size = static_cast<FILE_END_OF_FILE_INFO *>(lpFileInformation)->EndOfFile.QuadPart;
        call.length = static_cast<uint64_t>(size);
    } else if (FileInformationClass == FileBasicInfo) {
        call.flags = static_cast<FILE_BASIC_INFO *>(lpFileInformation)->FileAttributes;
    }
    script_outcome script = run_information_script(call, FileInformationClass);
    if (script.fails) {
        fail(&call, script.error);
        return FALSE;
    }
    fake_node *node = node_of(h->name);
    bool refused = node == nullptr;
    // The size classes need write access and no negative size. The other two classes check their
    // own, different rights below.
    if (!refused && is_size_class(FileInformationClass))
        refused = (h->access & GENERIC_WRITE) == 0 || size < 0;
    if (refused) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (FileInformationClass == FileAllocationInfo) {
        // Records the room asked for and leaves content and size alone. Later writes do not change
        // it either, so a test can compare it with what the engine meant to reserve.
        node->allocation = static_cast<uint64_t>(size);
    } else if (FileInformationClass == FileEndOfFileInfo) {
        // Cuts the content, or extends it with zeros; the positions of open handles stay where
        // they are.
        node->content.resize(static_cast<size_t>(size));
        node->last_write_time = next_time();
    } else if (FileInformationClass == FileBasicInfo) {
        if (!set_basic_information(node, h, static_cast<FILE_BASIC_INFO *>(lpFileInformation))) {
            fail(&call, ERROR_ACCESS_DENIED);
            return FALSE;
        }
    } else if (FileInformationClass == FileDispositionInfo) {
        // A read-only file cannot be marked, as on Windows.
        if ((h->access & DELETE) == 0 || (node->attributes & FILE_ATTRIBUTE_READONLY) ||
            (node->is_directory && node->entries.size() > 2)) {
            fail(&call, ERROR_ACCESS_DENIED);
            return FALSE;
        }
        // Only marks the node, and a false value takes the mark off again. The removal happens in
        // CloseHandle, once no handle is open on the name.
        node->delete_pending = static_cast<FILE_DISPOSITION_INFO *>(lpFileInformation)->DeleteFile != 0;
    } else {
        fail(&call, ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    succeed(&call);
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE hFile, LPBY_HANDLE_FILE_INFORMATION lpFileInformation)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("GetFileInformationByHandle", hFile);
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE, DIRECTORY_HANDLE);
    if (h == nullptr)
        return FALSE;
    const fake_node *node = node_of(h->name);
    if (node == nullptr) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    info.dwFileAttributes = node->attributes;
    info.ftCreationTime = node->creation_time;
    info.ftLastAccessTime = node->last_access_time;
    info.ftLastWriteTime = node->last_write_time;
    // The same constant for every node, and the same that read_source_record gives, so all nodes
    // appear to lie on one volume and are told apart by index.
    info.dwVolumeSerialNumber = 0x4B455354;
    info.nFileSizeHigh = static_cast<DWORD>(node->content.size() >> 32);
    info.nFileSizeLow = static_cast<DWORD>(node->content.size());
    info.nNumberOfLinks = 1;
    // The index goes with the node when it is renamed, so a file can be recognized under its new
    // name.
    info.nFileIndexHigh = static_cast<DWORD>(node->index >> 32);
    info.nFileIndexLow = static_cast<DWORD>(node->index);
    *lpFileInformation = info;
    succeed(&call);
    return TRUE;
}

BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("SetFileTime", hFile);
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE, DIRECTORY_HANDLE);
    if (h == nullptr)
        return FALSE;
    fake_node *node = node_of(h->name);
    // FILE_WRITE_ATTRIBUTES is enough here, so a handle that may not write content can still set
    // times.
    if ((h->access & (GENERIC_WRITE | FILE_WRITE_ATTRIBUTES)) == 0 || node == nullptr) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // All ones only suspends the updates by this handle, which has none.
    if (lpLastAccessTime != nullptr && lpLastAccessTime->dwLowDateTime == 0xFFFFFFFF &&
        lpLastAccessTime->dwHighDateTime == 0xFFFFFFFF)
        lpLastAccessTime = nullptr;
    // A null pointer leaves that time alone. Setting a time does not move the write time on as a
    // change of content does.
    if (lpCreationTime != nullptr)
        node->creation_time = *lpCreationTime;
    if (lpLastAccessTime != nullptr)
        node->last_access_time = *lpLastAccessTime;
    if (lpLastWriteTime != nullptr)
        node->last_write_time = *lpLastWriteTime;
    succeed(&call);
    return TRUE;
}

DWORD GetFileType(HANDLE hFile)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("GetFileType", hFile);
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFile, FILE_HANDLE, DIRECTORY_HANDLE);
    if (h == nullptr)
        return FILE_TYPE_UNKNOWN;
    // Found by name and not by node, so a test may set the type before the file exists.
    auto type = state.file_types.find(h->name);
    succeed(&call);
    return type == state.file_types.end() ? FILE_TYPE_DISK : type->second;
}

// A file marked for deletion goes with the last handle open on its name.
static void remove_if_deleted(const std::string &name)
{
    // The handle being closed must already be marked closed when this runs; otherwise the loop
    // below would find it and keep the file.
    fake_node *node = node_of(name);
    if (node == nullptr || !node->delete_pending)
        return;
    for (const fake_handle &h : state.handles)
        if ((h.kind == FILE_HANDLE || h.kind == DIRECTORY_HANDLE) && h.name == name)
            return;
    state.nodes.erase(name);
    unlink_from_parent(name);
}

// Even a scripted failure closes the handle, as a failing close does.
BOOL CloseHandle(HANDLE hObject)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    // Events and threads come first. Their closing is neither logged nor scripted, so rules and
    // counts for CloseHandle concern files and directories only.
    if (close_sync_object(hObject))
        return TRUE;
    fake_call call = new_handle_call("CloseHandle", hObject);
    fake_handle *h = handle_of(hObject, FILE_HANDLE, DIRECTORY_HANDLE);
    if (h == nullptr) {
        fail(&call, FAKE_ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Before remove_if_deleted, which looks for handles still open on the name, and before the
    // script, so that a scripted failure comes when the handle is already gone.
    h->kind = CLOSED_HANDLE;
    remove_if_deleted(h->name);
    script_outcome script;
    if (scripted_failure(&call, &script))
        return FALSE;
    succeed(&call);
    return TRUE;
}

BOOL DeleteFileA(LPCSTR lpFileName)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("DeleteFileA", lpFileName);
    script_outcome script;
    fake_node *node = node_for_call(&call, &script);
    if (node == nullptr)
        return FALSE;
    if (node->is_directory || (node->attributes & FILE_ATTRIBUTE_READONLY)) {
        fail(&call, ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A handle that does not share deletion bars it. The node is then erased at once, with no mark
    // left for a later close.
    if (has_open_handle(lpFileName)) {
        fail(&call, FAKE_ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    state.nodes.erase(lpFileName);
    unlink_from_parent(lpFileName);
    succeed(&call);
    return TRUE;
}

// ---- directories -----------------------------------------------------

BOOL CreateDirectoryExA(LPCSTR lpTemplateDirectory, LPCSTR lpNewDirectory, LPSECURITY_ATTRIBUTES)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("CreateDirectoryExA", lpNewDirectory);
    // Logged beside the new name, so fake_named also finds a directory that was used only as a
    // template.
    call.template_name = lpTemplateDirectory;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return FALSE;
    const fake_node *template_node = node_of(lpTemplateDirectory);
    if (template_node == nullptr || !template_node->is_directory) {
        fail(&call, FAKE_ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    if (node_of(lpNewDirectory) != nullptr) {
        fail(&call, ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (!parent_exists(lpNewDirectory)) {
        fail(&call, FAKE_ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The new directory takes the template's attributes and nothing else: its times are new and it
    // starts out empty.
    state.nodes[lpNewDirectory] = new_node(true, template_node->attributes);
    link_into_parent(lpNewDirectory);
    succeed(&call);
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("CreateDirectoryA", lpPathName);
    script_outcome script;
    if (scripted_failure(&call, &script))
        return FALSE;
    if (node_of(lpPathName) != nullptr) {
        fail(&call, ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (!parent_exists(lpPathName)) {
        fail(&call, FAKE_ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    state.nodes[lpPathName] = new_node(true, FILE_ATTRIBUTE_DIRECTORY);
    link_into_parent(lpPathName);
    succeed(&call);
    return TRUE;
}

static listing_entry entry_of(const std::string &directory, const std::string &name)
{
    listing_entry entry = {};
    entry.name = name;
    const fake_node *node = nullptr;
    if (name == ".")
        node = node_of(directory);
    else if (name != "..")
        node = node_of(directory + "/" + name);
    // What ".." keeps, as its node is not looked up: a plain directory with zero size and times.
    entry.attributes = FILE_ATTRIBUTE_DIRECTORY;
    if (node != nullptr) {
        entry.attributes = node->attributes;
        entry.size = node->content.size();
        entry.creation_time = node->creation_time;
        entry.last_access_time = node->last_access_time;
        entry.last_write_time = node->last_write_time;
    }
    return entry;
}

static void fill_find_data(const listing_entry &entry, WIN32_FIND_DATAA *data)
{
    memset(data, 0, sizeof *data);
    data->dwFileAttributes = entry.attributes;
    data->ftCreationTime = entry.creation_time;
    data->ftLastAccessTime = entry.last_access_time;
    data->ftLastWriteTime = entry.last_write_time;
    data->nFileSizeHigh = static_cast<DWORD>(entry.size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(entry.size);
    // Cuts a name too long for the array and still ends it with a null.
    snprintf(data->cFileName, sizeof data->cFileName, "%s", entry.name.c_str());
}

// Only the "every name" patterns are understood.
HANDLE FindFirstFileA(LPCSTR lpFileName, LPWIN32_FIND_DATAA lpFindFileData)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("FindFirstFileA", lpFileName);
    script_outcome script;
    if (scripted_failure(&call, &script))
        return INVALID_HANDLE_VALUE;
    std::string pattern = lpFileName;
    std::string mask = leaf_of(pattern);
    std::string directory = parent_of(pattern);
    if (pattern.find('/') == std::string::npos || (mask != "*.*" && mask != "*")) {
        fail(&call, ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const fake_node *node = node_of(directory);
    if (node == nullptr || !node->is_directory) {
        fail(&call, FAKE_ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (node->denies_listing) {
        fail(&call, ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (node->entries.empty()) {
        fail(&call, ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = open_handle(LISTING_HANDLE, directory, 0, 0, 0);
    // Taken only after open_handle has grown the table, and nothing below opens another handle, so
    // the pointer holds until the listing is filled.
    fake_handle *listing = &state.handles.back();
    for (const std::string &name : node->entries)
        listing->listing.push_back(entry_of(directory, name));
    fill_find_data(listing->listing[0], lpFindFileData);
    listing->next_entry = 1;
    call.result_handle = h;
    succeed(&call);
    return h;
}

BOOL FindNextFileA(HANDLE hFindFile, LPWIN32_FIND_DATAA lpFindFileData)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("FindNextFileA", hFindFile);
    script_outcome script;
    fake_handle *h = handle_for_call(&call, &script, hFindFile, LISTING_HANDLE);
    if (h == nullptr)
        return FALSE;
    // The usual end of a listing: the caller tells it from a real failure by ERROR_NO_MORE_FILES.
    // A further call gets the same answer.
    if (h->next_entry >= h->listing.size()) {
        fail(&call, ERROR_NO_MORE_FILES);
        return FALSE;
    }
    fill_find_data(h->listing[h->next_entry++], lpFindFileData);
    succeed(&call);
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("FindClose", hFindFile);
    // Listings are closed here and files by CloseHandle; using one for the other counts as an
    // invalid use, and the handle stays open. The script is not asked.
    fake_handle *h = handle_of(hFindFile, LISTING_HANDLE);
    if (h == nullptr) {
        fail(&call, FAKE_ERROR_INVALID_HANDLE);
        return FALSE;
    }
    h->kind = CLOSED_HANDLE;
    succeed(&call);
    return TRUE;
}

// ---- the console -----------------------------------------------------

HANDLE GetStdHandle(DWORD nStdHandle)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    return nStdHandle == STD_ERROR_HANDLE ? STANDARD_ERROR_HANDLE : INVALID_HANDLE_VALUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("SetConsoleCtrlHandler", "");
    call.value = static_cast<DWORD>(Add);
    script_outcome script;
    if (scripted_failure(&call, &script))
        return FALSE;
    // Holds one routine at a time. Removing forgets it whichever routine is named. A test gets it
    // through fake_console_routine and calls it to play an interruption.
    state.console_routine = Add ? HandlerRoutine : nullptr;
    succeed(&call);
    return TRUE;
}

// The engine ends the process itself, or waits for ever, only after an
// interruption has begun, which no test runs through to the end.
void ExitProcess(UINT uExitCode)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    // The message goes to the real standard error, since the process ends here and the collected
    // text would be lost with it.
    fprintf(stderr, "fake platform: ExitProcess(0x%X) called\n", uExitCode);
    abort();
}

void Sleep(DWORD dwMilliseconds)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    // Other waits return at once and do not move the tick count; a test that needs time to pass
    // uses fake_advance_milliseconds.
    if (dwMilliseconds == INFINITE) {
        fprintf(stderr, "fake platform: Sleep(INFINITE) called\n");
        abort();
    }
}

// ---- the test side ---------------------------------------------------

void fake_set_file_type(const std::string &name, DWORD type)
{
    state.file_types[name] = type;
}

PHANDLER_ROUTINE fake_console_routine(void)
{
    return state.console_routine;
}

void fake_set_terminal(console_stream stream, bool is_terminal)
{
    state.terminal[stream] = is_terminal;
}

bool console_is_terminal(console_stream stream)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    return state.terminal[stream];
}

bool console_streams_share_terminal(void)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    return state.terminal[CONSOLE_OUTPUT] && state.terminal[CONSOLE_ERROR];
}

const std::string &fake_standard_error(void)
{
    return state.standard_error;
}

void fake_reset(void)
{
    // The texts and regions are released before the lists that hold their addresses are cleared.
    // The shared transfer region and the open events and threads are left as they are.
    for (char *text : state.messages)
        free(text);
    for (const memory_region &r : state.reserved)
        munmap(r.start, r.size);
    state.nodes.clear();
    state.handles.clear();
    state.rules.clear();
    state.hooks.clear();
    state.log.clear();
    state.reserved.clear();
    state.messages.clear();
    state.invalid_handle_uses = 0;
    state.bad_frees = 0;
    // Differs from the zero the static state starts with, as the clock does; without a reset
    // first, message texts would be missing.
    state.message_text = true;
    state.clock = CLOCK_START;
    // Clears the error of the calling thread only, as the variable is each thread's own.
    last_error = 0;
    state.deferred_flush_limit = 0;
    state.milliseconds = 0;
    state.file_types.clear();
    state.console_routine = nullptr;
    state.standard_error.clear();
    state.terminal[CONSOLE_OUTPUT] = state.terminal[CONSOLE_ERROR] = false;
    state.way = PUBLISH_IN_PLACE;
    one_disk = true;
}

void fake_add_directory(const std::string &name, DWORD attributes)
{
    // Setting up a tree goes past the log and the script. A parent has to be added before its
    // children: without it the child exists, but no listing shows it.
    state.nodes[name] = new_node(true, attributes | FILE_ATTRIBUTE_DIRECTORY);
    link_into_parent(name);
}

void fake_add_file(const std::string &name, const std::string &content, DWORD attributes)
{
    fake_node node = new_node(false, attributes);
    node.content = content;
    state.nodes[name] = node;
    link_into_parent(name);
}

fake_node *fake_lookup(const std::string &name)
{
    // Gives the live node, so a test can change it in place. The pointer is void once the file is
    // deleted or renamed.
    return node_of(name);
}

void fake_set_allocated_ranges(const std::string &name, const std::vector<std::pair<uint64_t, uint64_t>> &ranges)
{
    fake_node *node = node_of(name);
    if (node == nullptr)
        return;
    // Set even for an empty list, which makes the file one whole hole. The ranges are handed out
    // in the order given, so they should ascend as those of a real file do.
    node->has_ranges = true;
    node->ranges = ranges;
}

void fake_set_device_length(const std::string &name, uint64_t length)
{
    fake_node *node = node_of(name);
    if (node == nullptr)
        return;
    // Only the reported sizes change; what is read still comes from the node's content.
    node->is_device = true;
    node->device_length = length;
}

void fake_set_size(const std::string &name, uint64_t size)
{
    fake_node *node = node_of(name);
    if (node == nullptr)
        return;
    // Growth is filled with 'Z' and not with zeros, so bytes added from outside can be told from a
    // hole. Handles keep their positions, even past a new, smaller end.
    node->content.resize(size, 'Z');
    node->last_write_time = next_time();
}

static void add_rule(const std::string &op, int nth, bool fails, DWORD error, DWORD count, const std::string &name)
{
    script_step step;
    step.op = op;
    step.name = name;
    step.nth = nth;
    // Counting begins when the rule is added: calls made earlier do not count towards nth.
    step.seen = 0;
    step.fails = fails;
    step.error = error;
    step.count = count;
    state.rules.push_back(step);
}

void fake_fail(const std::string &op, int nth, DWORD error, const std::string &name)
{
    add_rule(op, nth, true, error, 0, name);
}

void fake_limit_count(const std::string &op, int nth, DWORD count, const std::string &name)
{
    add_rule(op, nth, false, 0, count, name);
}

void fake_before(const std::string &op, int nth, std::function<void()> action, const std::string &name)
{
    script_step step;
    step.op = op;
    step.name = name;
    step.nth = nth;
    step.seen = 0;
    // The fields of a rule are unused in a hook; what run_script takes from it is the action.
    step.fails = false;
    step.error = 0;
    step.count = 0;
    step.action = action;
    state.hooks.push_back(step);
}

void fake_without_message_text(void)
{
    state.message_text = false;
}

const std::vector<fake_call> &fake_log(void)
{
    return state.log;
}

std::vector<fake_call> fake_calls(const std::string &op)
{
    // Copies, in the order of the log, so they remain good while further calls are logged.
    // fake_log gives the live log instead.
    std::vector<fake_call> calls;
    for (const fake_call &call : state.log)
        if (call.op == op)
            calls.push_back(call);
    return calls;
}

std::vector<fake_call> fake_calls(const std::string &op, const std::string &name)
{
    std::vector<fake_call> calls;
    for (const fake_call &call : state.log)
        if (call.op == op && call.name == name)
            calls.push_back(call);
    return calls;
}

std::vector<fake_call> fake_information_calls(FILE_INFO_BY_HANDLE_CLASS information_class, const std::string &name)
{
    std::vector<fake_call> calls;
    for (const fake_call &call : fake_calls("SetFileInformationByHandle", name))
        if (call.value == static_cast<DWORD>(information_class))
            calls.push_back(call);
    return calls;
}

bool fake_named(const std::string &name)
{
    // Also looks at the template name, which holds the old name in a rename and the model in the
    // creation of a directory.
    for (const fake_call &call : state.log)
        if (call.name == name || call.template_name == name)
            return true;
    return false;
}

int fake_open_handles(void)
{
    // Listings count as well as files and directories; events and threads have their own count in
    // fake_open_sync_objects.
    int open = 0;
    for (const fake_handle &h : state.handles)
        if (h.kind != CLOSED_HANDLE)
            open++;
    return open;
}

int fake_invalid_handle_uses(void)
{
    return state.invalid_handle_uses;
}

int fake_unfreed_messages(void)
{
    return static_cast<int>(state.messages.size());
}

int fake_bad_frees(void)
{
    return state.bad_frees;
}

void *fake_transfer_region(size_t size)
{
    // A region that is large enough is handed out again with its old contents. A larger request
    // replaces it, after which pointers to the old one are void.
    if (test_region.start != nullptr && test_region.size >= size)
        return test_region.start;
    if (test_region.start != nullptr)
        munmap(test_region.start, test_region.size);
    void *start = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // On failure both the address and the size go back to nothing, so the next call tries again
    // and no search takes the region for valid.
    test_region.start = start == MAP_FAILED ? nullptr : static_cast<char *>(start);
    test_region.size = start == MAP_FAILED ? 0 : size;
    return test_region.start;
}

// ---- batched flushes -------------------------------------------------

void fake_set_deferred_flush_limit(DWORD files)
{
    state.deferred_flush_limit = files;
}

void fake_advance_milliseconds(uint64_t milliseconds)
{
    state.milliseconds += milliseconds;
}

DWORD deferred_flush_limit(void)
{
    return state.deferred_flush_limit;
}

// The scripted platform's handles are a table of its own.
void reserve_descriptors(void)
{
}

// A file or directory handle, and the script let the call go on: else the
// call is logged as failed.
static fake_handle *scripted_descriptor_call(fake_call *call, HANDLE h)
{
    // Works as handle_for_call does for files and directories, but logs no file position, which
    // means nothing for the operations that use it.
    fake_handle *handle = handle_of(h, FILE_HANDLE, DIRECTORY_HANDLE);
    if (handle == nullptr) {
        fail(call, FAKE_ERROR_INVALID_HANDLE);
        return nullptr;
    }
    script_outcome script = run_script(*call);
    if (script.fails) {
        fail(call, script.error);
        return nullptr;
    }
    return handle;
}

BOOL flush_file_system(HANDLE hFile)
{
    fake_call call = new_handle_call("flush_file_system", hFile);
    if (scripted_descriptor_call(&call, hFile) == nullptr)
        return FALSE;
    succeed(&call);
    return TRUE;
}

ULONGLONG GetTickCount64(void)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    return state.milliseconds;
}

HANDLE GetCurrentProcess(void)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    // The same value as the pseudo-handle for the current process on Windows. It needs no closing
    // and is not in the table.
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

BOOL DuplicateHandle(HANDLE, HANDLE hSourceHandle, HANDLE, HANDLE *lpTargetHandle, DWORD, BOOL, DWORD)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_handle_call("DuplicateHandle", hSourceHandle);
    fake_handle *h = scripted_descriptor_call(&call, hSourceHandle);
    if (h == nullptr)
        return FALSE;
    // Copied out first, because open_handle may move the table while the fields of the old slot
    // are still being read. The new handle keeps access, share modes and flags.
    fake_handle copy = *h;
    *lpTargetHandle = open_handle(copy.kind, copy.name, copy.access, copy.share, copy.flags);
    call.result_handle = *lpTargetHandle;
    succeed(&call);
    return TRUE;
}

BOOL RemoveDirectoryA(LPCSTR lpPathName)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("RemoveDirectoryA", lpPathName);
    script_outcome script = run_script(call);
    if (script.fails) {
        fail(&call, script.error);
        return FALSE;
    }
    fake_node *node = node_of(lpPathName);
    // A file, or a directory that holds more than its two dot entries, is refused with access
    // denied; only a missing name gets one of the not-found errors.
    if (node == nullptr || !node->is_directory || node->entries.size() > 2) {
        fail(&call, node == nullptr ? missing_name_error(lpPathName) : ERROR_ACCESS_DENIED);
        return FALSE;
    }
    state.nodes.erase(lpPathName);
    unlink_from_parent(lpPathName);
    succeed(&call);
    return TRUE;
}

// ---- final names -----------------------------------------------------

void fake_set_publish_way(publish_way way)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    state.way = way;
}

// Read from the node itself, so that the scripts' counts of the calls the
// engine makes stay as they were.
bool read_source_record(HANDLE source, source_record *record)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_handle *h = handle_of(source, FILE_HANDLE);
    const fake_node *node = h != nullptr ? node_of(h->name) : nullptr;
    if (node == nullptr) {
        // Set directly, without a log entry, in keeping with a read that must not show among the
        // engine's calls.
        last_error = FAKE_ERROR_INVALID_HANDLE;
        return false;
    }
    // Joins the halves of the write time into one number of ticks; the nanosecond remainder is not
    // part of the record.
    uint64_t write_time = (static_cast<uint64_t>(node->last_write_time.dwHighDateTime) << 32) |
                          node->last_write_time.dwLowDateTime;
    *record = {0x4B455354, node->index, node->content.size(), static_cast<int64_t>(write_time), 0};
    return true;
}

bool name_is_free(const char *name, bool)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("name_is_free", name);
    script_outcome script;
    if (scripted_failure(&call, &script))
        return false;
    if (node_of(name) != nullptr) {
        fail(&call, FAKE_ERROR_FILE_EXISTS);
        return false;
    }
    // A name is free only if its directory exists. A missing directory is a failure too, with path
    // not found, although nothing has the name.
    DWORD missing = missing_name_error(name);
    if (missing != ERROR_FILE_NOT_FOUND) {
        fail(&call, missing);
        return false;
    }
    succeed(&call);
    return true;
}

bool known_publish_way(const char *, publish_way *way)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    *way = state.way;
    return true;
}

bool publish_way_for(const char *, publish_way *way)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    *way = state.way;
    return true;
}

void hide_temporary(HANDLE)
{
}

// A flush of the file through FlushFileBuffers, as on Windows, then a
// rename within one directory, refused where the name is taken.
publish_step publish_target(const char *temporary, const char *final_name, target_file *target, publish_way, bool)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    // The calls to FlushFileBuffers and CloseHandle take state_lock again while it is held here,
    // which is why that lock is a recursive one. If the flush fails, the handle stays open and
    // remains the caller's to close.
    if (!FlushFileBuffers(target->handle))
        return PUBLISH_FLUSH;
    CloseHandle(target->handle);
    // Tells the caller that the handle is gone, so it does not close it again; that holds even
    // when the move below fails.
    target->handle = INVALID_HANDLE_VALUE;
    fake_call call = new_call("publish_target", final_name);
    call.template_name = temporary;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return PUBLISH_MOVE;
    if (node_of(final_name) != nullptr) {
        fail(&call, FAKE_ERROR_FILE_EXISTS);
        return PUBLISH_MOVE;
    }
    fake_node *node = node_of(temporary);
    if (node == nullptr) {
        fail(&call, ERROR_FILE_NOT_FOUND);
        return PUBLISH_MOVE;
    }
    // Copied before the erase, which would destroy the node behind the pointer. Index, times and
    // attributes go along, so the file keeps its identity under the final name.
    fake_node moving = *node;
    state.nodes.erase(temporary);
    unlink_from_parent(temporary);
    state.nodes[final_name] = moving;
    link_into_parent(final_name);
    succeed(&call);
    return PUBLISHED;
}

// A volume without hard links, as FAT: the engine then copies each name of
// a file in full.  The stand-in's files all have one name.
BOOL CreateHardLinkA(LPCSTR lpFileName, LPCSTR, LPSECURITY_ATTRIBUTES)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("CreateHardLinkA", lpFileName);
    script_outcome script;
    // A scripted failure has been logged already, so the fixed one is logged only without it.
    // Either way the call leaves one failed entry, and the script decides just the error.
    if (!scripted_failure(&call, &script))
        fail(&call, ERROR_NOT_SUPPORTED);
    return FALSE;
}

// ---- symbolic links and junctions ------------------------------------

static void append_bytes(std::string *record, const void *bytes, size_t size)
{
    record->append(static_cast<const char *>(bytes), size);
}

static void append_word(std::string *record, uint16_t word)
{
    append_bytes(record, &word, sizeof word);
}

static std::u16string utf16_of(const std::string &text)
{
    char16_t *wide = nullptr;
    // Text that cannot be converted becomes an empty name; the buffer is freed only after a
    // conversion that succeeded.
    if (wide_from_wtf8(text.c_str(), &wide) != NAME_OK)
        return u"";
    std::u16string result(wide);
    free(wide);
    return result;
}

// The documented layout: header, the names' offsets and lengths, a link's
// flags, then both names, each followed by a null the lengths leave out.
static std::string reparse_record_of(uint32_t tag, const std::u16string &substitute, const std::u16string &print,
                                     uint32_t flags)
{
    size_t substitute_bytes = substitute.size() * 2, print_bytes = print.size() * 2;
    // Bytes after the 8-byte header: 8 for four 16-bit offsets and lengths, 4 more for a link's
    // flags, both names, and 4 for their two nulls. A junction to "C:\x" has 16 bytes of
    // substitute name and 8 of print name, so 8 + 16 + 8 + 4 = 36.
    size_t names = 8 + (tag == REPARSE_TAG_SYMBOLIC_LINK ? 4 : 0) + substitute_bytes + print_bytes + 4;
    std::string record;
    append_bytes(&record, &tag, sizeof tag);
    append_word(&record, static_cast<uint16_t>(names));
    append_word(&record, 0);
    append_word(&record, 0);
    append_word(&record, static_cast<uint16_t>(substitute_bytes));
    // Offsets count from the start of the names. The substitute name is at 0, so the print name
    // begins after it and its 2-byte null.
    append_word(&record, static_cast<uint16_t>(substitute_bytes + 2));
    append_word(&record, static_cast<uint16_t>(print_bytes));
    if (tag == REPARSE_TAG_SYMBOLIC_LINK)
        append_bytes(&record, &flags, sizeof flags);
    // The two extra bytes copy the null that c_str guarantees at the end.
    append_bytes(&record, substitute.c_str(), substitute_bytes + 2);
    append_bytes(&record, print.c_str(), print_bytes + 2);
    return record;
}

static bool absolute_text(const std::string &text)
{
    // A drive letter with its colon, or two leading backslashes; rfind with position 0 tests the
    // beginning of the text only.
    return (text.size() >= 2 && text[1] == ':') || text.rfind("\\\\", 0) == 0;
}

static std::string symbolic_link_record(const std::string &text)
{
    std::u16string wide = utf16_of(text);
    if (absolute_text(text))
        return reparse_record_of(REPARSE_TAG_SYMBOLIC_LINK, u"\\??\\" + wide, wide, 0);
    return reparse_record_of(REPARSE_TAG_SYMBOLIC_LINK, wide, wide, SYMBOLIC_LINK_RELATIVE);
}

static void add_reparse_node(const std::string &name, bool directory, const std::string &record)
{
    fake_node node = new_node(directory, FILE_ATTRIBUTE_REPARSE_POINT |
                                             (directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE));
    node.reparse_record = record;
    // An ordinary open follows the link and fails, as nothing is behind it here; open_existing
    // passes over this error when the link itself is opened.
    node.open_error = FAKE_ERROR_PATH_NOT_FOUND;
    state.nodes[name] = node;
    link_into_parent(name);
}

void fake_add_symbolic_link(const std::string &name, const std::string &text, bool directory)
{
    add_reparse_node(name, directory, symbolic_link_record(text));
}

void fake_add_junction(const std::string &name, const std::string &target)
{
    std::u16string wide = utf16_of(target);
    // A junction is always a directory and its substitute name always has the prefix, so there is
    // no relative form and no flag to set.
    add_reparse_node(name, true, reparse_record_of(REPARSE_TAG_MOUNT_POINT, u"\\??\\" + wide, wide, 0));
}

std::string fake_link_text(const std::string &name)
{
    const fake_node *node = node_of(name);
    reparse_names names;
    // An empty string means that the name is missing, that its record does not parse, or that no
    // text could be made from it; a test cannot tell these apart.
    if (node == nullptr ||
        !read_reparse_names(reinterpret_cast<const unsigned char *>(node->reparse_record.data()),
                            node->reparse_record.size(), &names))
        return "";
    char *text = link_text_of(names);
    std::string result = text == nullptr ? "" : text;
    free(text);
    return result;
}

// The unprivileged flag is taken; a script fails the call with
// ERROR_PRIVILEGE_NOT_HELD where the right is missing.
BOOL CreateSymbolicLinkA(LPCSTR lpSymlinkFileName, LPCSTR lpTargetFileName, DWORD dwFlags)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("CreateSymbolicLinkA", lpSymlinkFileName);
    call.flags = dwFlags;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return FALSE;
    if (node_of(lpSymlinkFileName) != nullptr) {
        fail(&call, ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    if (!parent_exists(lpSymlinkFileName)) {
        fail(&call, FAKE_ERROR_PATH_NOT_FOUND);
        return FALSE;
    }
    // The flag decides whether the link is a directory or a file. Whether the target exists is not
    // checked, so a link to nothing can be made, as on Windows.
    add_reparse_node(lpSymlinkFileName, (dwFlags & SYMBOLIC_LINK_FLAG_DIRECTORY) != 0,
                     symbolic_link_record(lpTargetFileName));
    succeed(&call);
    return TRUE;
}

// A rename that never replaces (flags 0 only), of a file or an empty
// directory: the stand-in moves no directory's entries.
BOOL MoveFileExA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, DWORD dwFlags)
{
    std::lock_guard<std::recursive_mutex> guard(state_lock);
    fake_call call = new_call("MoveFileExA", lpNewFileName);
    call.template_name = lpExistingFileName;
    call.flags = dwFlags;
    script_outcome script;
    if (scripted_failure(&call, &script))
        return FALSE;
    fake_node *node = node_of(lpExistingFileName);
    // The nodes inside a directory are keyed by their full names. Moving a filled directory would
    // leave them under the old path, so it is refused as an invalid parameter.
    if (dwFlags != 0 || node == nullptr || (node->is_directory && node->entries.size() > 2)) {
        fail(&call, node == nullptr ? missing_name_error(lpExistingFileName) : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (node_of(lpNewFileName) != nullptr) {
        fail(&call, ERROR_ALREADY_EXISTS);
        return FALSE;
    }
    // A copy, for the same reason as in publish_target: the erase below ends the node that the
    // pointer refers to.
    fake_node moving = *node;
    state.nodes.erase(lpExistingFileName);
    unlink_from_parent(lpExistingFileName);
    state.nodes[lpNewFileName] = moving;
    link_into_parent(lpNewFileName);
    succeed(&call);
    return TRUE;
}
