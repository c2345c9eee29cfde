#include "../console.h"

#include <cstdio>
#include <cstdlib>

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

void console_write_error(const char *bytes, unsigned length)
{
    DWORD written = 0;
    WriteFile(stream_handle(CONSOLE_ERROR), bytes, length, &written, nullptr);
}

int64_t console_clock_ms(void)
{
    return static_cast<int64_t>(GetTickCount64());
}
