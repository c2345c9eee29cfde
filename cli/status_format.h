// The text of the progress status and the figures in it, as plain
// functions of their inputs: no clock, no terminal.
#ifndef KESTROW_CLI_STATUS_FORMAT_H
#define KESTROW_CLI_STATUS_FORMAT_H

#include <cstddef>
#include <cstdint>

// How KESTROW_PROGRESS decides.
enum status_choice { STATUS_AUTO, STATUS_ALWAYS, STATUS_NEVER };

// The value of KESTROW_PROGRESS (null when unset); an unknown value is auto.
status_choice status_choice_from(const char *value);

// What one status line shows.
struct status_figures {
    uint64_t file_size;
    // The bytes done: written, or while the file is read back, read back.
    uint64_t file_done;
    // Bytes per second; 0 while no rate is known.
    double rate;
    // -1 while unknown (no rate yet).
    int64_t seconds_left;
    // A directory source: the items done and the path being copied show too.
    bool tree;
    uint64_t items_done;
    // The tree's items, counted before its copy; 0 when not known.
    uint64_t items_total;
    const char *path;
    // The file's data is on disk and is being read back (--verify).
    bool reading_back;
};

// "0 B", "1023 B", "1.00 KiB", "12.5 MiB", "125 GiB", up to EiB.
void format_size(uint64_t bytes, char *out, size_t out_size);

// format_size of the bytes moved in a second, with "/s".
void format_rate(double bytes_per_second, char *out, size_t out_size);

// "0:05", "59:59", "1:00:00", ">99h".
void format_time_left(int64_t seconds, char *out, size_t out_size);

// The whole percentage of the file that is done: 100 only once all of it
// is (an empty file is done from the start).
unsigned percent_done(uint64_t done, uint64_t size);

// `path` cut to at most `columns` characters by dropping its start, which
// "..." then stands for; control characters and bytes that are not UTF-8
// shown escaped, as in shown_names.h, and never cut.  Characters are
// counted as UTF-8 code points, an escape as its length.  Returns the
// characters written.
int shorten_path(const char *path, int columns, char *out, size_t out_size);

// The status line for a terminal `columns` wide: at most columns - 1
// characters, so that it never wraps or leaves the cursor in the last
// column.  A path gets the room the figures leave, and is dropped when
// that is too little for it.
void compose_status(const status_figures *figures, int columns, char *out, size_t out_size);

// The bytes done so far, at moments of the run: enough for the rate over
// the last few seconds.
struct rate_sample {
    int64_t ms;
    uint64_t bytes;
};
static const int RATE_SAMPLES = 64;
struct rate_history {
    rate_sample samples[RATE_SAMPLES];
    int count;
};

// Adds a sample (a run's bytes done at `ms`); one closer than 100 ms to
// the one before it replaces the newest, so that the history spans seconds
// however small the steps.
void rate_record(rate_history *history, int64_t ms, uint64_t bytes);

// Bytes per second over the last few seconds, 0 while unknown.  The rate
// is that of the completed steps; once the step under way has taken longer
// than the steps took on average, the wait counts too, so a stalled copy
// shows a falling rate.  `*end_ms` is the moment the rate counts up to.
double rate_estimate(const rate_history *history, int64_t now_ms, int64_t *end_ms);

// Seconds until `remaining` bytes are done at `rate`, counted from `end_ms`
// (see rate_estimate); -1 while the rate is unknown.
int64_t estimate_seconds_left(uint64_t remaining, double rate, int64_t now_ms, int64_t end_ms);

#endif
