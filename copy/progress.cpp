// The engine's side of a progress display: each call passes its step on
// to the display attached, if any.
#include "progress.h"

#include <atomic>

#include "held_output.h"

// Atomic, since progress_clear_now may run in a signal handler or on a
// console control thread.
static std::atomic<const progress_display *> attached(nullptr);
// Whether a trace line is open on standard output: a trace character is
// out and the line's break is not.  Read on the interruption path.
static std::atomic<bool> trace_open(false);

void progress_attach(const progress_display *display)
{
    attached.store(display);
}

// Calls the attached display's `member`, when there is a display that has one.
template <typename... Args>
static void forward(void (*progress_display::*member)(Args...), Args... args)
{
    const progress_display *display = attached.load();
    if (display != nullptr && display->*member != nullptr)
        (display->*member)(args...);
}

// A worker's steps are held for their turn (held_output.h), and shown
// then in the order of the walk; so are those of a directory made ahead of
// the files before it.
void progress_item_begins(const char *source, bool is_directory)
{
    if (hold_progress(HELD_ITEM_BEGINS, source, is_directory ? 1 : 0))
        return;
    forward(&progress_display::item_begins, source, is_directory);
}

void progress_item_ends(void)
{
    forward(&progress_display::item_ends);
}

void progress_file_begins(uint64_t size)
{
    if (hold_progress(HELD_FILE_BEGINS, nullptr, size))
        return;
    forward(&progress_display::file_begins, size);
}

void progress_file_written(uint64_t total_written)
{
    if (hold_progress(HELD_FILE_WRITTEN, nullptr, total_written))
        return;
    forward(&progress_display::file_written, total_written);
}

void progress_file_resumes(uint64_t position)
{
    forward(&progress_display::file_resumes, position);
}

void progress_read_back_begins(uint64_t already_read)
{
    forward(&progress_display::read_back_begins, already_read);
}

void progress_file_read_back(uint64_t total_read)
{
    forward(&progress_display::file_read_back, total_read);
}

void progress_before_trace(char mark)
{
    forward(&progress_display::before_trace, mark);
}

void progress_after_trace(char mark)
{
    trace_open.store(mark != '\n');
    forward(&progress_display::after_trace, mark);
}

bool progress_trace_open(void)
{
    return trace_open.load();
}

void progress_before_message(void)
{
    forward(&progress_display::before_message);
}

void progress_item_in_turn(const char *source)
{
    forward(&progress_display::item_in_turn, source);
}

// The workers' bytes ahead of their turns, together.
static std::atomic<uint64_t> written_ahead(0);

void progress_bytes_ahead(uint64_t bytes, bool taken)
{
    if (bytes == 0)
        return;
    uint64_t total = taken ? written_ahead.fetch_sub(bytes) - bytes : written_ahead.fetch_add(bytes) + bytes;
    forward(&progress_display::bytes_ahead, total);
}

void progress_tree_measured(uint64_t items, uint64_t bytes)
{
    forward(&progress_display::tree_measured, items, bytes);
}

bool progress_wants_tree_totals(void)
{
    const progress_display *display = attached.load();
    return display != nullptr && display->tree_measured != nullptr;
}

bool progress_display_attached(void)
{
    return attached.load() != nullptr;
}

void progress_clear_now(void)
{
    forward(&progress_display::clear_now);
}
