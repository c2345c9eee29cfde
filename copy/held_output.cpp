// The events a worker's file holds for its turn, and their showing on the
// copying thread through the calls that would have shown them at once.
#include "held_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "partial.h"
#include "progress.h"
#include "report.h"
#include "transfer.h"

// The calling thread's held output: null on the copying thread, which
// shows at once; a worker sets its file's before the copy and clears it
// after.  Each thread reads and writes its own only.
static thread_local held_output *holding = nullptr;

void hold_output(held_output *output)
{
    holding = output;
}

static held_event *new_event(held_kind kind)
{
    held_output *o = holding;
    if (o->count == o->room) {
        size_t room = o->room == 0 ? 16 : o->room * 2;
        held_event *grown = static_cast<held_event *>(realloc(o->events, room * sizeof *grown));
        if (grown == nullptr) {
            o->lost = true;
            return nullptr;
        }
        o->events = grown;
        o->room = room;
    }
    held_event *e = &o->events[o->count++];
    *e = {};
    e->kind = kind;
    return e;
}

// An event whose text could not be copied is lost with it.
static void keep_text(held_event *e, const char *text)
{
    if (e == nullptr || text == nullptr)
        return;
    e->text = strdup(text);
    if (e->text == nullptr) {
        holding->lost = true;
        holding->count--;
    }
}

bool hold_line(const char *text)
{
    if (holding == nullptr)
        return false;
    keep_text(new_event(HELD_LINE), text);
    return true;
}

bool hold_trace(char mark)
{
    if (holding == nullptr)
        return false;
    held_event *e = new_event(HELD_TRACE);
    if (e != nullptr)
        e->mark = mark;
    return true;
}

bool hold_failure(const char *label, const char *name)
{
    if (holding == nullptr)
        return false;
    // First, before any other call can replace it.
    DWORD code = GetLastError();
    held_event *e = new_event(HELD_FAILURE);
    if (e != nullptr) {
        e->label = label;
        e->code = code;
        keep_text(e, name);
    }
    SetLastError(code);
    return true;
}

bool hold_passed_over(const char *what, const char *path, bool with_reason)
{
    if (holding == nullptr)
        return false;
    DWORD code = GetLastError();
    held_event *e = new_event(HELD_PASSED_OVER);
    if (e != nullptr) {
        e->label = what;
        e->with_reason = with_reason;
        e->code = code;
        keep_text(e, path);
    }
    SetLastError(code);
    return true;
}

bool hold_size_change(uint64_t expected, uint64_t found)
{
    if (holding == nullptr)
        return false;
    held_event *e = new_event(HELD_SIZE_CHANGE);
    if (e != nullptr) {
        e->first = expected;
        e->second = found;
    }
    return true;
}

bool hold_progress(held_kind kind, const char *source, uint64_t value)
{
    if (holding == nullptr)
        return false;
    if (kind == HELD_FILE_WRITTEN && value > holding->written) {
        progress_bytes_ahead(value - holding->written, false);
        holding->written = value;
    }
    held_event *e = new_event(kind);
    if (e != nullptr) {
        e->first = value;
        keep_text(e, source);
    }
    return true;
}

void show_line(const char *text)
{
    if (hold_line(text))
        return;
    fputs(text, stdout);
    fflush(stdout);
}

void show_mapping_line(const char *source, const char *target)
{
    if (holding == nullptr) {
        printf("'%s' -> '%s'\n", source, target);
        fflush(stdout);
        return;
    }
    size_t length = strlen(source) + strlen(target) + sizeof "'' -> ''\n";
    char *line = static_cast<char *>(malloc(length));
    if (line == nullptr) {
        holding->lost = true;
        return;
    }
    snprintf(line, length, "'%s' -> '%s'\n", source, target);
    hold_line(line);
    free(line);
}

static void show_event(const held_event &e)
{
    switch (e.kind) {
    case HELD_LINE:
        show_line(e.text);
        break;
    case HELD_TRACE:
        show_progress(e.mark);
        break;
    case HELD_FAILURE:
        SetLastError(e.code);
        report_failure_of(e.label, e.text);
        break;
    case HELD_PASSED_OVER:
        SetLastError(e.code);
        report_passed_over(e.label, e.text, e.with_reason);
        break;
    case HELD_SIZE_CHANGE:
        report_size_change(e.first, e.second);
        break;
    case HELD_ITEM_BEGINS:
        progress_item_begins(e.text, e.first != 0);
        break;
    case HELD_FILE_BEGINS:
        progress_file_begins(e.first);
        break;
    case HELD_FILE_WRITTEN:
        progress_file_written(e.first);
        break;
    }
}

static bool is_progress_step(const held_event &e)
{
    return e.kind == HELD_ITEM_BEGINS || e.kind == HELD_FILE_BEGINS || e.kind == HELD_FILE_WRITTEN;
}

// Without a progress display, whose steps then show nothing, a file's
// lines and trace characters in a row go out in one write: the same bytes
// as one at a time, once the file is done.  Its last trace character ends
// the run's step as show_progress ends it.  Returns the index after the
// run.
static size_t show_text_run(const held_output *output, size_t first)
{
    char last_mark = '\0';
    size_t i = first;
    for (; i < output->count; i++) {
        const held_event &e = output->events[i];
        if (e.kind == HELD_LINE)
            fputs(e.text, stdout);
        else if (e.kind == HELD_TRACE)
            putchar(last_mark = e.mark);
        else if (!is_progress_step(e))
            break;
    }
    fflush(stdout);
    if (last_mark != '\0') {
        progress_after_trace(last_mark);
        interruption_point();
    }
    return i;
}

static bool is_text(const held_event &e)
{
    return e.kind == HELD_LINE || e.kind == HELD_TRACE;
}

void show_held_output(held_output *output)
{
    bool displayed = progress_display_attached();
    for (size_t i = 0; i < output->count;) {
        if (!displayed && is_text(output->events[i]))
            i = show_text_run(output, i);
        else
            show_event(output->events[i++]);
    }
    drop_held_output(output);
}

void drop_held_output(held_output *output)
{
    progress_bytes_ahead(output->written, true);
    for (size_t i = 0; i < output->count; i++)
        free(output->events[i].text);
    free(output->events);
    *output = {};
}
