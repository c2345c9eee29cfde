// The progress status's text: sizes, rates and time left in their short
// forms, the percentage, and a name cut to the columns it may take.
#include "status_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "../copy/shown_names.h"

// Turns figures about a copy under way into one line of text that fits the terminal, and supplies
// the rate and time left shown in it. Timed byte counts go in through rate_record; rate_estimate
// draws from them a rate and the moment it is counted to, and estimate_seconds_left needs both.
// The caller puts the results in a status_figures for compose_status. Histories and buffers belong
// to the caller and nothing here takes a lock, so threads sharing a history must serialise their
// calls.
status_choice status_choice_from(const char *value)
{
    if (value != nullptr && strcmp(value, "always") == 0)
        return STATUS_ALWAYS;
    if (value != nullptr && strcmp(value, "never") == 0)
        return STATUS_NEVER;
    return STATUS_AUTO;
}

static const char *const UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

// Three significant digits from KiB up, so the figure keeps its width.
static void format_scaled(double value, const char *suffix, char *out, size_t out_size)
{
    int unit = 0;
    // Stops at index 6, the last of UNITS; a 64-bit count stays below 16 EiB.
    while (value >= 1024.0 && unit < 6) {
        value /= 1024.0;
        unit++;
    }
    // The limits sit where rounding would add a digit: 9.996 would print as "10.00" with two
    // decimals, so it takes the next branch and prints "10.0".
    if (unit == 0)
        snprintf(out, out_size, "%.0f %s%s", value, UNITS[0], suffix);
    else if (value < 9.995)
        snprintf(out, out_size, "%.2f %s%s", value, UNITS[unit], suffix);
    else if (value < 99.95)
        snprintf(out, out_size, "%.1f %s%s", value, UNITS[unit], suffix);
    else
        snprintf(out, out_size, "%.0f %s%s", value, UNITS[unit], suffix);
}

void format_size(uint64_t bytes, char *out, size_t out_size)
{
    if (bytes < 1024) {
        snprintf(out, out_size, "%" PRIu64 " B", bytes);
        return;
    }
    format_scaled(static_cast<double>(bytes), "", out, out_size);
}

void format_rate(double bytes_per_second, char *out, size_t out_size)
{
    format_scaled(bytes_per_second < 0 ? 0 : bytes_per_second, "/s", out, out_size);
}

// From this many seconds on, the time left shows only as more than 99 hours.
static const int64_t SHOWN_SECONDS_LIMIT = 100 * 3600LL;

void format_time_left(int64_t seconds, char *out, size_t out_size)
{
    if (seconds < 0)
        seconds = 0;
    // Tested first, so the hours cast to int below are at most 99. 3725 seconds give 1:02:05.
    if (seconds >= SHOWN_SECONDS_LIMIT)
        snprintf(out, out_size, ">99h");
    else if (seconds >= 3600)
        snprintf(out, out_size, "%d:%02d:%02d", static_cast<int>(seconds / 3600),
                 static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
    else
        snprintf(out, out_size, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
}

unsigned percent_done(uint64_t done, uint64_t size)
{
    // Also catches a size of 0, which would otherwise be a divisor: an empty file is 100% done.
    if (done >= size)
        return 100;
    unsigned percent = static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(size));
    // A double can round a huge `done` up to `size`; 100 is kept for a copy that has all its
    // bytes.
    return percent > 99 ? 99 : percent;
}

// The columns a unit of a name takes: one per character of an escape, one
// for any other character.
static int unit_columns(const shown_unit &unit)
{
    return unit.escaped ? static_cast<int>(unit.length) : 1;
}

static int shown_columns(const char *text)
{
    int columns = 0;
    for (const char *p = text; *p != '\0';) {
        shown_unit unit = show_unit(p);
        columns += unit_columns(unit);
        p += unit.consumed;
    }
    return columns;
}

// Copies the shown form of `text` into out; stops where out ends and never
// cuts a character or an escape in two.
static void copy_shown(const char *text, char *out, size_t out_size)
{
    size_t used = 0;
    for (const char *p = text; *p != '\0';) {
        shown_unit unit = show_unit(p);
        // The 1 keeps room for the terminator, which is written even when no unit fits, so
        // out_size must be at least 1.
        if (used + unit.length + 1 > out_size)
            break;
        memcpy(out + used, unit.text, unit.length);
        used += unit.length;
        p += unit.consumed;
    }
    out[used] = '\0';
}

// Keeps the end of the path, and returns the columns taken. Ten plain characters in 8 columns
// leave 5 after the dots: "abcdefghij" becomes "...fghij". Below 4 columns a path that doesn't fit
// gives an empty string and 0.
int shorten_path(const char *path, int columns, char *out, size_t out_size)
{
    static const char ELLIPSIS[] = "...";
    out[0] = '\0';
    int shown = shown_columns(path);
    if (shown <= columns) {
        copy_shown(path, out, out_size);
        return shown;
    }
    int keep = columns - (static_cast<int>(sizeof ELLIPSIS) - 1);
    if (keep < 1)
        return 0;
    const char *tail = path;
    // An escape is dropped whole, so the tail can end up narrower than `keep`.
    while (shown > keep) {
        shown_unit unit = show_unit(tail);
        shown -= unit_columns(unit);
        tail += unit.consumed;
    }
    snprintf(out, out_size, "%s", ELLIPSIS);
    copy_shown(tail, out + strlen(out), out_size - strlen(out));
    return static_cast<int>(sizeof ELLIPSIS) - 1 + shown;
}

// The least room worth giving a path: "..." and a few characters.
static const int PATH_MIN_COLUMNS = 8;

void compose_status(const status_figures *f, int columns, char *out, size_t out_size)
{
    out[0] = '\0';
    // The last column stays free, since a character there leaves the terminal waiting to wrap.
    int room = columns - 1;
    if (room <= 0 || out_size == 0)
        return;
    char done[32], size[32], figures[160];
    format_size(f->file_done, done, sizeof done);
    format_size(f->file_size, size, sizeof size);
    int length = 0;
    // A total of 0 means the tree has not been counted, so the number done stands alone.
    if (f->tree && f->items_total != 0)
        length = snprintf(figures, sizeof figures, "%" PRIu64 "/%" PRIu64 " done  ", f->items_done, f->items_total);
    else if (f->tree)
        length = snprintf(figures, sizeof figures, "%" PRIu64 " done  ", f->items_done);
    length += snprintf(figures + length, sizeof figures - length, "%s%3u%%  %s / %s",
                       f->reading_back ? "verifying " : "", percent_done(f->file_done, f->file_size), done, size);
    if (f->rate > 0) {
        char rate[32], left[16];
        format_rate(f->rate, rate, sizeof rate);
        format_time_left(f->seconds_left, left, sizeof left);
        length += snprintf(figures + length, sizeof figures - length, "  %s  %s left", rate, left);
    }
    // The figures are ASCII: a cut at a byte is a cut at a character.
    if (length > room)
        figures[room] = '\0';
    snprintf(out, out_size, "%s", figures);
    // The 2 is the gap before the path: 80 columns and 45 of figures leave it 32.
    int path_room = room - static_cast<int>(strlen(figures)) - 2;
    if (!f->tree || f->path == nullptr || path_room < PATH_MIN_COLUMNS)
        return;
    size_t used = strlen(out);
    // Two spaces and a terminator; passing this test also leaves shorten_path at least one byte.
    if (used + 3 > out_size)
        return;
    memcpy(out + used, "  ", 3);
    shorten_path(f->path, path_room, out + used + 2, out_size - used - 2);
}

void rate_record(rate_history *history, int64_t ms, uint64_t bytes)
{
    static const int64_t SAMPLE_SPACING_MS = 100;
    int count = history->count;
    // The last sample is provisional, overwritten until it is 100 ms past the one before. With
    // samples at 0 and 40, a call at 90 replaces 40, and one at 120 is appended. Frequent calls
    // thus can't flush the history, yet its newest entry is current.
    if (count >= 2 && ms - history->samples[count - 2].ms < SAMPLE_SPACING_MS) {
        history->samples[count - 1] = {ms, bytes};
        return;
    }
    if (count == RATE_SAMPLES) {
        memmove(history->samples, history->samples + 1, sizeof history->samples[0] * (RATE_SAMPLES - 1));
        count--;
    }
    history->samples[count] = {ms, bytes};
    history->count = count + 1;
}

double rate_estimate(const rate_history *history, int64_t now_ms, int64_t *end_ms)
{
    // How far back "the last few seconds" reach.
    static const int64_t WINDOW_MS = 3000;
    *end_ms = now_ms;
    int count = history->count;
    if (count < 2)
        return 0;
    const rate_sample &newest = history->samples[count - 1];
    int oldest_index = 0;
    // Finds the latest sample at least 3 seconds older than the newest; failing that, index 0
    // stands and the whole history is used.
    for (int i = count - 2; i >= 0; i--) {
        if (newest.ms - history->samples[i].ms >= WINDOW_MS) {
            oldest_index = i;
            break;
        }
    }
    const rate_sample &oldest = history->samples[oldest_index];
    int64_t span = newest.ms - oldest.ms;
    if (span <= 0 || newest.bytes <= oldest.bytes)
        return 0;
    int64_t mean_step = span / (count - 1 - oldest_index);
    int64_t end = newest.ms;
    // Once the wait exceeds the mean step, the excess counts as time without progress, so a
    // stalled copy's rate sinks. With 8000 bytes over samples at 0, 1000 and 2000 ms, the rate is
    // 4000 a second at 2500, but 2000 at 5000, where `end` is 4000.
    if (now_ms - mean_step > end)
        end = now_ms - mean_step;
    *end_ms = end;
    return static_cast<double>(newest.bytes - oldest.bytes) * 1000.0 / static_cast<double>(end - oldest.ms);
}

int64_t estimate_seconds_left(uint64_t remaining, double rate, int64_t now_ms, int64_t end_ms)
{
    if (rate <= 0)
        return -1;
    // Time since `end_ms` is taken off, so the figure counts down between samples: 8000 bytes at
    // 4000 a second, 500 ms on, give 1.5, returned as 2.
    double seconds = static_cast<double>(remaining) / rate - static_cast<double>(now_ms - end_ms) / 1000.0;
    if (seconds < 0)
        return 0;
    // Round up: "0:00 left" only at the very end.
    return static_cast<int64_t>(seconds + 0.999);
}
