// The Windows console around a run: its code page and modes, saved and
// given back however the process ends, and text for standard output and
// standard error written to a console in UTF-16.
#include "../console.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../platform.h"

// The console's output code page from before the run, while kestrow has
// it switched to UTF-8; 0 otherwise.  Exchanged atomically, since the
// console's control handler runs on a thread of its own.
static volatile LONG saved_output_code_page = 0;

static bool writes_to_console(DWORD standard_stream)
{
    HANDLE stream = GetStdHandle(standard_stream);
    DWORD mode;
    // A file, a pipe or a missing stream takes the bytes as they are.
    return stream != nullptr && stream != INVALID_HANDLE_VALUE && GetConsoleMode(stream, &mode);
}

// The standard error console's mode from before virtual terminal
// processing was switched on for the status; -1 while it is not.
static volatile LONG saved_error_mode = -1;

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

static void put_back_output_code_page(void)
{
    UINT saved = static_cast<UINT>(InterlockedExchange(&saved_output_code_page, 0));
    if (saved != 0)
        SetConsoleOutputCP(saved);
    LONG mode = InterlockedExchange(&saved_error_mode, -1);
    if (mode != -1)
        SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), static_cast<DWORD>(mode));
}

// Ctrl+C, Ctrl+Break and closing the console window end the process
// without a return from main or the exit handlers.  Registered first, this
// handler is called last, after the engine's own: it gives the console its
// code page back and ends the process as the default handler does, with
// STATUS_CONTROL_C_EXIT.  It does that itself because under Wine the
// default handler ends the process with status 0, which would read as a
// completed copy.
static BOOL WINAPI end_on_console_event(DWORD event)
{
    (void)event;
    put_back_output_code_page();
    ExitProcess(STATUS_CONTROL_C_EXIT);
    return TRUE;
}

void prepare_console(void)
{
    SetConsoleCtrlHandler(end_on_console_event, TRUE);
    // Names and messages are UTF-8 whatever the process's code page: the
    // names come from the wide command line and listings, the messages from
    // FormatMessageW.
    if (!writes_to_console(STD_OUTPUT_HANDLE) && !writes_to_console(STD_ERROR_HANDLE))
        return;
    UINT current = GetConsoleOutputCP();
    if (current == 0 || current == CP_UTF8)
        return;
    // If the console refuses, the copy still runs; only non-ASCII names
    // show wrong on the screen, as they would have without this.
    if (!SetConsoleOutputCP(CP_UTF8))
        return;
    InterlockedExchange(&saved_output_code_page, static_cast<LONG>(current));
    // main restores on its return; this covers exit() from anywhere, and
    // end_on_console_event the console's own ways of ending the process.
    atexit(restore_console);
}

void restore_console(void)
{
    // What the C library still buffers was written for UTF-8 output.
    fflush(stdout);
    fflush(stderr);
    put_back_output_code_page();
}

static HANDLE stream_handle(console_stream stream)
{
    return GetStdHandle(stream == CONSOLE_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

bool console_is_terminal(console_stream stream)
{
    return writes_to_console(stream == CONSOLE_OUTPUT ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// A process has one console: two streams that are consoles share it.
bool console_streams_share_terminal(void)
{
    return console_is_terminal(CONSOLE_OUTPUT) && console_is_terminal(CONSOLE_ERROR);
}

int console_columns(void)
{
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(stream_handle(CONSOLE_ERROR), &info))
        return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// On a console, spaces over the line, not an erase sequence: Wine's
// console passes the sequence on to the terminal it draws on but counts
// its characters as text of the line, so a status a few columns short of
// the width wraps on the console's count, and every line start after it
// is a row too low.  Spaces to one column short of the width never reach
// the last column, after which a console waits to wrap.  A file or a pipe
// gets the sequence, for the terminal at its other end.
int console_line_in_place(char *out, size_t size, const char *text, int columns)
{
    int length;
    if (console_is_terminal(CONSOLE_ERROR)) {
        int room = static_cast<int>(size) - 3 - static_cast<int>(strlen(text));
        length = snprintf(out, size, "\r%*s\r%s", std::max(0, std::min(columns - 1, room)), "", text);
    } else {
        length = snprintf(out, size, "\r%s\x1b[K", text);
    }
    return length < 0 ? 0 : std::min(length, static_cast<int>(size) - 1);
}

bool console_enable_sequences(void)
{
    HANDLE error = stream_handle(CONSOLE_ERROR);
    DWORD mode;
    // Not a console: the sequences go into the file or pipe as they are.
    if (!GetConsoleMode(error, &mode))
        return true;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0)
        return true;
    if (!SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING))
        return false;
    InterlockedExchange(&saved_error_mode, static_cast<LONG>(mode));
    // main restores on its return, this on exit(); end_on_console_event,
    // registered from the start, on the console's own ways of ending.
    atexit(restore_console);
    return true;
}

void console_hold_signals(bool hold)
{
    (void)hold;
}

// The console a C stream writes to, or null for a file, a pipe or any
// stream but standard output and standard error.
static HANDLE console_of(FILE *stream)
{
    DWORD standard_stream = stream == stdout ? STD_OUTPUT_HANDLE : stream == stderr ? STD_ERROR_HANDLE : 0;
    if (standard_stream == 0 || !writes_to_console(standard_stream))
        return nullptr;
    return GetStdHandle(standard_stream);
}

// UTF-8 bytes in pieces that end on a whole character, each as UTF-16.
static const unsigned PIECE_BYTES = 512;

static unsigned piece_length(const char *bytes, unsigned length)
{
    if (length <= PIECE_BYTES)
        return length;
    unsigned end = PIECE_BYTES;
    // Back to the start of the character the piece would cut.
    while (end > PIECE_BYTES - 4 && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80)
        end--;
    return end;
}

// Writes UTF-8 text to a console as UTF-16, with "\n" as "\r\n" where
// `line_ends` (as the C library's text mode writes it).  Takes no memory
// from the heap: the control thread writes through this too.
static void write_console_utf8(HANDLE console, const char *bytes, unsigned length, bool line_ends)
{
    while (length > 0) {
        unsigned piece = piece_length(bytes, length);
        char expanded[2 * PIECE_BYTES];
        unsigned expanded_length = 0;
        for (unsigned i = 0; i < piece; i++) {
            if (line_ends && bytes[i] == '\n')
                expanded[expanded_length++] = '\r';
            expanded[expanded_length++] = bytes[i];
        }
        wchar_t wide[2 * PIECE_BYTES];
        int units = MultiByteToWideChar(CP_UTF8, 0, expanded, static_cast<int>(expanded_length), wide,
                                        static_cast<int>(sizeof wide / sizeof wide[0]));
        DWORD written = 0;
        if (units > 0)
            WriteConsoleW(console, wide, static_cast<DWORD>(units), &written, nullptr);
        bytes += piece;
        length -= piece;
    }
}

static int console_vfprintf(FILE *stream, const char *format, va_list arguments)
{
    HANDLE console = console_of(stream);
    if (console == nullptr)
        return vfprintf(stream, format, arguments);
    va_list again;
    va_copy(again, arguments);
    char small[512];
    int length = vsnprintf(small, sizeof small, format, arguments);
    char *text = small;
    if (length >= static_cast<int>(sizeof small)) {
        text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
        if (text != nullptr)
            vsnprintf(text, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    if (length < 0 || text == nullptr)
        return -1;
    // What the C library holds for the stream goes first.
    fflush(stream);
    write_console_utf8(console, text, static_cast<unsigned>(length), true);
    if (text != small)
        free(text);
    return length;
}

// C variadics, as printf is, so that the compiler still checks the
// engine's formats against their arguments.
// NOLINTNEXTLINE(cert-dcl50-cpp)
int console_printf(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = console_vfprintf(stdout, format, arguments);
    va_end(arguments);
    return length;
}

// NOLINTNEXTLINE(cert-dcl50-cpp)
int console_fprintf(FILE *stream, const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    int length = console_vfprintf(stream, format, arguments);
    va_end(arguments);
    return length;
}

void console_write_error(const char *bytes, unsigned length)
{
    HANDLE error = stream_handle(CONSOLE_ERROR);
    DWORD mode;
    // The status holds a name.
    if (GetConsoleMode(error, &mode)) {
        write_console_utf8(error, bytes, length, false);
        return;
    }
    DWORD written = 0;
    WriteFile(error, bytes, length, &written, nullptr);
}

int64_t console_clock_ms(void)
{
    return static_cast<int64_t>(GetTickCount64());
}
