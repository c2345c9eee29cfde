// The console around a run.  On Windows the names and messages kestrow
// prints are UTF-8, and a console shows them right only while its output
// code page is UTF-8 too.  On Linux the bytes go out as they are; there,
// the run is guarded against the signals that would end it halfway
// through a write.
#ifndef KESTROW_PLATFORM_CONSOLE_H
#define KESTROW_PLATFORM_CONSOLE_H

// Switches a console that stdout or stderr writes to over to UTF-8 output,
// and arranges for restore_console to run however the process ends.
void prepare_console(void);

// Gives the console back the output code page it had before
// prepare_console; does nothing when that changed nothing or already ran.
void restore_console(void);

#endif
