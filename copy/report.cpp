#include "report.h"

#include <cinttypes>
#include <cstdio>

#include "../platform/platform.h"
#include "batch.h"
#include "progress.h"
#include "status.h"

// The user's default language: the neutral language with the default
// sublanguage.
static const DWORD USER_DEFAULT_LANGUAGE = 0x400;

static void print_report(const char *label, const char *text)
{
    progress_before_message();
    if (label != nullptr)
        fprintf(stderr, "kestrow (in %s): %s\n", label, text);
    else
        fprintf(stderr, "kestrow: %s\n", text);
}

void report_failure(const char *label)
{
    // First, before any other call can replace it.
    DWORD code = GetLastError();
    if (!settle_before_report())
        return;
    SetLastError(code);

    LPSTR text = nullptr;
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr,
                                  code, USER_DEFAULT_LANGUAGE, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    if (length == 0 || text == nullptr) {
        // No text for this code: the number still tells what went wrong.
        char number[40];
        snprintf(number, sizeof number, "error %lu (0x%lX)", static_cast<unsigned long>(code),
                 static_cast<unsigned long>(code));
        print_report(label, number);
        return;
    }
    // The system's texts end in a line break of their own; the report is
    // one line.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r'))
        text[--length] = '\0';
    print_report(label, text);
    LocalFree(text);
}

int report_out_of_memory(void)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    report_failure(nullptr);
    return STATUS_BUFFER;
}

void report_size_change(uint64_t expected, uint64_t found)
{
    if (!settle_before_report())
        return;
    progress_before_message();
    fprintf(stderr, "While reopening target file, it's size has changed: 0x%" PRIX64 " -> 0x%" PRIX64 "\n", expected,
            found);
}
