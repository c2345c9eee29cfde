// One item of a copy, file, directory or link that leads nowhere: its
// target's name from the destination and the source, the path helpers,
// and the command line's naming rules.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "held_output.h"
#include "internal.h"
#include "progress.h"
#include "report.h"
#include "shown_names.h"
#include "status.h"
#include "workers.h"

static bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

static bool ends_in(const char *text, bool (*accepts)(char))
{
    size_t length = strlen(text);
    return length > 0 && accepts(text[length - 1]);
}

static bool ends_destination(char c)
{
    return is_separator(c) || c == ':';
}

// An empty source has no last character; it names nothing to copy.  The
// separator rule is for command-line sources only: an entry of a directory
// ends in its name, which on Linux may end in a backslash.
bool is_source_argument(const char *source)
{
    return source[0] != '\0' && !ends_in(source, is_separator);
}

bool is_destination_argument(const char *destination)
{
    return ends_in(destination, ends_destination);
}

// A source that starts with "." and a separator is placed under the
// destination without that dot; every other source keeps its shape.
static const char *relative_part(const char *source)
{
    if (source[0] == '.' && is_separator(source[1]))
        return source + 1;
    return source;
}

char *join_path(const char *head, char separator, const char *tail)
{
    size_t head_length = strlen(head);
    size_t separator_length = separator != '\0' ? 1 : 0;
    size_t tail_length = strlen(tail);
    char *joined = static_cast<char *>(malloc(head_length + separator_length + tail_length + 1));
    if (joined == nullptr)
        return nullptr;
    memcpy(joined, head, head_length);
    if (separator_length != 0)
        joined[head_length] = separator;
    memcpy(joined + head_length + separator_length, tail, tail_length + 1);
    return joined;
}

bool is_directory(const char *name)
{
    DWORD attributes = GetFileAttributesA(name);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A log of a run that stops inside this item still names it.
void show_item(const char *source, const char *target, bool directory)
{
    progress_item_begins(source, directory);
    char *held_source, *held_target;
    const char *shown_source = shown_name(CONSOLE_OUTPUT, source, &held_source);
    const char *shown_target = shown_name(CONSOLE_OUTPUT, target, &held_target);
    show_mapping_line(shown_source, shown_target);
    free(held_source);
    free(held_target);
}

// A command-line item's files go to workers as many at once as its source
// and destination allow (workers.h).
int copy_item(const char *source, const char *destination, int depth)
{
    if (depth == 0)
        choose_files_at_once(source, destination);
    return copy_item_at(source, destination, {depth, nullptr, false, UINT64_MAX});
}

// Inside a tree, a link with nothing behind it has nothing to copy, and
// one broken link must not end the copy of all the rest.  Named on the
// command line, it is a source that cannot be opened.  With --archive an
// entry is what it is in itself: a link is copied as a link, wherever it
// leads.
int copy_item_at(const char *source, const char *destination, item_place place)
{
    char *target = join_path(destination, '\0', relative_part(source));
    if (target == nullptr)
        return report_out_of_memory_in_turn();
    // A file entry of a listing, no link, is no directory: the worker that
    // opens it finds out what it is now, as the copy of one file at a time
    // does where the entry changes after its look.
    if (!run_options.archive && place.depth > 0 && place.listed_size != UINT64_MAX &&
        worker_may_copy(place.listed_size)) {
        int queued = copy_file_in_turn(source, target);
        free(target);
        return queued;
    }
    entry_look look = {};
    bool looked = !run_options.archive || look_at_entry_itself(source, &look);
    bool nowhere = !run_options.archive && place.listed_as_link && leads_nowhere(source);
    // Why it leads nowhere or could not be looked at, kept past the calls
    // that show the item.
    DWORD reason = GetLastError();
    bool directory = run_options.archive ? looked && look.kind == ENTRY_DIRECTORY : !nowhere && is_directory(source);
    // A link to a file inside a tree is copied as that file, by a worker as
    // any file entry: its open finds the size, and gives back a larger one.
    if (!directory && !nowhere && place.listed_as_link && !run_options.archive && place.depth > 0 &&
        worker_may_copy(0)) {
        int queued = copy_file_in_turn(source, target);
        free(target);
        return queued;
    }
    if (directory && place.depth > 0 && !run_options.archive && files_are_in_flight()) {
        int ahead = copy_directory_ahead(source, target, destination, place);
        if (ahead != STATUS_NOT_AHEAD) {
            free(target);
            return ahead;
        }
    }
    // Whatever else the walk meets waits for the files before it.
    int before = finish_files_in_flight();
    if (before != STATUS_OK) {
        free(target);
        return before;
    }
    if (directory && place.depth == 0)
        progress_measure_tree(source);
    show_item(source, target, directory);

    int status;
    bool ended = false;
    if (!looked) {
        SetLastError(reason);
        report_failure("CreateFile");
        status = STATUS_SOURCE_OPEN;
    } else if (nowhere) {
        SetLastError(reason);
        report_passed_over("link leads nowhere, not copied", source, true);
        status = STATUS_OK;
    } else if (directory) {
        status = copy_directory(source, target, destination, place, &ended);
    } else if (run_options.archive) {
        status = copy_entry_as_it_is(source, target, &look, place.depth > 0);
    } else {
        status = copy_file(source, target, place.depth > 0);
    }
    free(target);
    if (status == STATUS_NOT_REGULAR)
        status = place.depth == 0 ? STATUS_SOURCE_OPEN : STATUS_OK;
    if (!ended)
        progress_item_ends();
    return status;
}
