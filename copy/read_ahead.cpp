// The reader thread of the copies between two disks, and the turns in
// which it and the copy share the parts of the transfer buffer.
#include "read_ahead.h"

#include "internal.h"

// The reader takes the parts in turn: it waits until part p is asked for,
// reads it, says it is done, and goes on to the next.  Once a read has come
// back short or failed, the parts asked for after it are left unread until
// the next pass, so that the source's position is the one that read left.
static DWORD WINAPI read_parts(LPVOID argument)
{
    read_ahead *r = static_cast<read_ahead *>(argument);
    for (DWORD p = 0;; p = (p + 1) % READ_AHEAD_PARTS) {
        WaitForSingleObject(r->asked[p], INFINITE);
        if (r->quitting)
            return 0;
        part_read result = {TRUE, 0, 0};
        if (!r->ended) {
            result.ok = read_from_source(r->source, r->parts[p], PART_SIZE, &result.count);
            // The last error is the thread's own: it goes with the result.
            if (!result.ok)
                result.error = GetLastError();
            r->ended = !result.ok || result.count < PART_SIZE;
        }
        r->result[p] = result;
        SetEvent(r->done[p]);
    }
}

static void close_events(HANDLE *events)
{
    for (DWORD p = 0; p < READ_AHEAD_PARTS; p++) {
        if (events[p] != nullptr)
            CloseHandle(events[p]);
        events[p] = nullptr;
    }
}

// Auto-reset events, unsignalled: each SetEvent lets one wait through.
static bool create_events(HANDLE *events)
{
    for (DWORD p = 0; p < READ_AHEAD_PARTS; p++) {
        events[p] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (events[p] == nullptr)
            return false;
    }
    return true;
}

bool read_ahead_start(read_ahead *r, void *buffer)
{
    *r = read_ahead{};
    for (DWORD p = 0; p < READ_AHEAD_PARTS; p++)
        r->parts[p] = static_cast<char *>(buffer) + static_cast<size_t>(p) * PART_SIZE;
    if (create_events(r->asked) && create_events(r->done)) {
        // The reader needs little stack: it only reads.
        r->thread = CreateThread(nullptr, 0x40000, read_parts, r, 0, nullptr);
        if (r->thread != nullptr)
            return true;
    }
    close_events(r->asked);
    close_events(r->done);
    return false;
}

void read_ahead_stop(read_ahead *r)
{
    r->quitting = true;
    SetEvent(r->asked[r->next_asked]);
    WaitForSingleObject(r->thread, INFINITE);
    CloseHandle(r->thread);
    close_events(r->asked);
    close_events(r->done);
}

static void ask_next(read_ahead *r)
{
    DWORD p = r->next_asked;
    r->next_asked = (p + 1) % READ_AHEAD_PARTS;
    r->outstanding++;
    SetEvent(r->asked[p]);
}

void read_ahead_begin(read_ahead *r, source_file *source)
{
    // No read is asked for between passes, so the reader is waiting and
    // these are the copy's to set.
    r->source = source;
    r->ended = false;
    while (r->outstanding < READ_AHEAD_PARTS)
        ask_next(r);
}

part_read read_ahead_next(read_ahead *r, const char **data)
{
    DWORD p = r->next_done;
    r->next_done = (p + 1) % READ_AHEAD_PARTS;
    r->outstanding--;
    WaitForSingleObject(r->done[p], INFINITE);
    *data = r->parts[p];
    return r->result[p];
}

void read_ahead_again(read_ahead *r)
{
    ask_next(r);
}

void read_ahead_end(read_ahead *r)
{
    const char *unused;
    while (r->outstanding > 0)
        read_ahead_next(r, &unused);
}
