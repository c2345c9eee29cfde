// The command line as the engine takes names.
#ifndef KESTROW_PLATFORM_ARGUMENTS_H
#define KESTROW_PLATFORM_ARGUMENTS_H

#ifdef _WIN32
// The arguments in UTF-8 (WTF-8), from the wide command line: every name
// arrives as it was typed, whatever the process's code page.  Falls back
// to `argv` as it is when the wide command line cannot be had.
void take_command_line(int *argc, char ***argv);
#else
// Linux names are bytes and arrive as they are.
inline void take_command_line(int *, char ***) {}
#endif

#endif
