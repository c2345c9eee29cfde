// The texts of the failure reports and notices, printed on standard
// error with the system's own text for the last error.
#include "report.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "../platform/platform.h"
#include "held_output.h"
#include "progress.h"
#include "shown_names.h"

// The user's default language: the neutral language with the default
// sublanguage.
static const DWORD USER_DEFAULT_LANGUAGE = 0x400;

// The text of an error: the system's own, or where it has none, the
// number, which still tells what went wrong.
struct error_text {
    LPSTR system_text;
    char number[40];
    const char *text;
};

// Describes the calling thread's last error; give it back with
// release_error_text.
static void describe_last_error(error_text *e)
{
    // First, before any other call can replace it.
    DWORD code = GetLastError();
    e->system_text = nullptr;
    if (code == SHORT_WRITE_ERROR) {
        e->text = "Short write: the system took fewer bytes than asked and gave no error";
        return;
    }
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, code,
                                  USER_DEFAULT_LANGUAGE, reinterpret_cast<LPSTR>(&e->system_text), 0, nullptr);
    if (length == 0 || e->system_text == nullptr) {
        snprintf(e->number, sizeof e->number, "error %lu (0x%lX)", static_cast<unsigned long>(code),
                 static_cast<unsigned long>(code));
        e->text = e->number;
        return;
    }
    // The system's texts end in a line break of their own; a report is
    // one line.
    while (length > 0 && (e->system_text[length - 1] == '\n' || e->system_text[length - 1] == '\r'))
        e->system_text[--length] = '\0';
    e->text = e->system_text;
}

static void release_error_text(error_text *e)
{
    if (e->system_text != nullptr)
        LocalFree(e->system_text);
}

void print_failure(const char *label, const char *name)
{
    error_text e;
    describe_last_error(&e);
    char *held = nullptr;
    const char *shown = name != nullptr ? shown_name(CONSOLE_ERROR, name, &held) : nullptr;
    progress_before_message();
    // One line in one write, as every report is.
    const char *name_open = shown != nullptr ? ": '" : "";
    const char *name_close = shown != nullptr ? "'" : "";
    if (label != nullptr)
        fprintf(stderr, "kestrow (in %s): %s%s%s%s\n", label, e.text, name_open, shown ? shown : "", name_close);
    else
        fprintf(stderr, "kestrow: %s%s%s%s\n", e.text, name_open, shown ? shown : "", name_close);
    free(held);
    release_error_text(&e);
}

void report_passed_over(const char *what, const char *path, bool with_reason)
{
    if (hold_passed_over(what, path, with_reason))
        return;
    char *held;
    const char *shown = shown_name(CONSOLE_ERROR, path, &held);
    if (!with_reason) {
        progress_before_message();
        fprintf(stderr, "kestrow: %s: '%s'\n", what, shown);
        free(held);
        return;
    }
    error_text e;
    describe_last_error(&e);
    progress_before_message();
    fprintf(stderr, "kestrow: %s: '%s': %s\n", what, shown, e.text);
    release_error_text(&e);
    free(held);
}

void print_size_change(uint64_t expected, uint64_t found)
{
    progress_before_message();
    fprintf(stderr, "While reopening target file, it's size has changed: 0x%" PRIX64 " -> 0x%" PRIX64 "\n", expected,
            found);
}
