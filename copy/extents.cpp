// Where a source's data lies, in whole ALIGN_UNITs, as the system reports
// it through FSCTL_QUERY_ALLOCATED_RANGES.
#include "internal.h"

// Ranges asked for per query; a file with more asks again from where the
// last one ended.
static const DWORD RANGES_PER_QUERY = 64;

static uint64_t round_down_to_unit(uint64_t value)
{
    return value & ~static_cast<uint64_t>(ALIGN_UNIT - 1);
}

static uint64_t round_up_to_unit(uint64_t value)
{
    return round_down_to_unit(value + ALIGN_UNIT - 1);
}

// The runs found so far; `runs` may be null when only the bytes count.
struct run_collector {
    data_run *runs;
    size_t capacity;
    size_t count;
    uint64_t bytes;
    uint64_t start;
    uint64_t limit;
    data_run last;
    bool has_last;
};

static void keep_last_run(run_collector *c)
{
    if (!c->has_last)
        return;
    if (c->runs != nullptr && c->count < c->capacity)
        c->runs[c->count] = c->last;
    ++c->count;
    c->bytes += c->last.length;
}

// Widens the range to whole units, cuts it to [start, limit) and joins it
// to the run before when they touch.
static void add_range(run_collector *c, uint64_t offset, uint64_t length)
{
    uint64_t begin = round_down_to_unit(offset);
    uint64_t end = round_up_to_unit(offset + length);
    if (begin < c->start)
        begin = c->start;
    if (end > c->limit)
        end = c->limit;
    if (begin >= end)
        return;
    // The system lists ranges in order; one that starts before the last
    // run is joined to it whole all the same.
    if (c->has_last && begin <= c->last.offset + c->last.length) {
        uint64_t last_end = c->last.offset + c->last.length;
        if (begin < c->last.offset)
            c->last.offset = begin;
        c->last.length = (end > last_end ? end : last_end) - c->last.offset;
        return;
    }
    keep_last_run(c);
    c->last.offset = begin;
    c->last.length = end - begin;
    c->has_last = true;
}

// One query from `position` to `end`; false with the last error set when
// the source cannot tell.  *next is where the following query starts, `end`
// once all ranges are in.
static bool query_ranges(HANDLE source, uint64_t position, uint64_t end, run_collector *c, uint64_t *next)
{
    FILE_ALLOCATED_RANGE_BUFFER asked;
    asked.FileOffset.QuadPart = static_cast<int64_t>(position);
    asked.Length.QuadPart = static_cast<int64_t>(end - position);
    FILE_ALLOCATED_RANGE_BUFFER found[RANGES_PER_QUERY];
    DWORD returned = 0;
    BOOL complete = DeviceIoControl(source, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, found, sizeof found,
                                    &returned, nullptr);
    DWORD count = returned / sizeof found[0];
    if (!complete && (GetLastError() != ERROR_MORE_DATA || count == 0))
        return false;
    for (DWORD i = 0; i < count; ++i)
        add_range(c, static_cast<uint64_t>(found[i].FileOffset.QuadPart),
                  static_cast<uint64_t>(found[i].Length.QuadPart));
    *next = end;
    if (!complete)
        *next = static_cast<uint64_t>(found[count - 1].FileOffset.QuadPart + found[count - 1].Length.QuadPart);
    return true;
}

bool find_data_runs(HANDLE source, uint64_t start, uint64_t end, uint64_t limit, data_run *runs, size_t capacity,
                    size_t *count, uint64_t *bytes)
{
    run_collector c = {runs, capacity, 0, 0, start, limit, {0, 0}, false};
    uint64_t position = start;
    while (position < end) {
        uint64_t next = end;
        if (!query_ranges(source, position, end, &c, &next))
            return false;
        // A reply that does not move on would be asked for again forever.
        if (next <= position) {
            SetLastError(ERROR_INVALID_FUNCTION);
            return false;
        }
        position = next;
    }
    keep_last_run(&c);
    *count = c.count;
    *bytes = c.bytes;
    return true;
}
