// The console around a run.  On Windows the names and messages kestrow
// prints are UTF-8, and a console shows them right only while its output
// code page is UTF-8 too.  On Linux the bytes go out as they are; there,
// the run is guarded against the signals that would end it halfway
// through a write.
#ifndef KESTROW_PLATFORM_CONSOLE_H
#define KESTROW_PLATFORM_CONSOLE_H

#include <cstddef>
#include <cstdint>

// Switches a console that stdout or stderr writes to over to UTF-8 output,
// and arranges for restore_console to run however the process ends.
void prepare_console(void);

// Gives the console back the output code page it had before
// prepare_console; does nothing when that changed nothing or already ran.
void restore_console(void);

// The standard streams, for the questions below.
enum console_stream { CONSOLE_OUTPUT, CONSOLE_ERROR };

// True when the stream is a terminal (on Windows: a console).
bool console_is_terminal(console_stream stream);

// True when standard output and standard error show on the same terminal,
// so that what one writes moves the cursor the other draws at.
bool console_streams_share_terminal(void);

// Columns of the terminal standard error shows on; 0 when not known.
int console_columns(void);

// Writes to `out` (at most `size` bytes, a NUL after them) what puts
// `text`, narrower than the terminal's `columns`, on standard error's
// terminal in place of the line the cursor is on, leaving the cursor after
// it; with "" it takes the line off.  Returns the bytes written, the NUL
// left out.
int console_line_in_place(char *out, size_t size, const char *text, int columns);

// Makes the terminal of standard error take cursor-movement and erase
// sequences: nothing to do on Linux; on Windows the console's virtual
// terminal processing, given back by restore_console.  False when the
// console refuses them (consoles older than Windows 10).
bool console_enable_sequences(void);

// With `hold` true, keeps the signals that interrupt a run off the threads
// started until it is called with false, so that their handlers run on the
// thread that copies.  Nothing to do on Windows, whose control handlers run
// on a thread of their own.
void console_hold_signals(bool hold);

// Writes the bytes to standard error at once, past any buffer of the C
// library.  Async-signal-safe on Linux; on Windows callable from the
// console's control thread.
void console_write_error(const char *bytes, unsigned length);

// Milliseconds on a clock that only moves forward, for rates and the
// pacing of draws.
int64_t console_clock_ms(void);

#endif
