#include "progress.h"

#include <atomic>

// Atomic, since progress_clear_now may run in a signal handler or on a
// console control thread.
static std::atomic<const progress_display *> attached(nullptr);

void progress_attach(const progress_display *display)
{
    attached.store(display);
}

void progress_item_begins(const char *source, bool is_directory)
{
    const progress_display *d = attached.load(std::memory_order_relaxed);
    if (d != nullptr && d->item_begins != nullptr)
        d->item_begins(source, is_directory);
}

void progress_item_ends(void)
{
    const progress_display *d = attached.load(std::memory_order_relaxed);
    if (d != nullptr && d->item_ends != nullptr)
        d->item_ends();
}

void progress_file_begins(uint64_t size)
{
    const progress_display *d = attached.load(std::memory_order_relaxed);
    if (d != nullptr && d->file_begins != nullptr)
        d->file_begins(size);
}

void progress_file_written(uint64_t total_written)
{
    const progress_display *d = attached.load(std::memory_order_relaxed);
    if (d != nullptr && d->file_written != nullptr)
        d->file_written(total_written);
}

void progress_before_trace(char mark)
{
    const progress_display *d = attached.load(std::memory_order_relaxed);
    if (d != nullptr && d->before_trace != nullptr)
        d->before_trace(mark);
}

void progress_after_trace(char mark)
{
    const progress_display *d = attached.load(std::memory_order_relaxed);
    if (d != nullptr && d->after_trace != nullptr)
        d->after_trace(mark);
}

void progress_before_message(void)
{
    const progress_display *d = attached.load(std::memory_order_relaxed);
    if (d != nullptr && d->before_message != nullptr)
        d->before_message();
}

void progress_clear_now(void)
{
    const progress_display *d = attached.load();
    if (d != nullptr && d->clear_now != nullptr)
        d->clear_now();
}
