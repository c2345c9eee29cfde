// Sends the engine's printf and fprintf to versions that write a console
// in UTF-16 (WriteConsoleW), so that names show as they are whatever the
// console's code page; files and pipes get the C library's bytes.
// Included by platform.h, which the engine's printing files include.
#ifndef KESTROW_PLATFORM_WIN_ROUTE_TO_CONSOLE_H
#define KESTROW_PLATFORM_WIN_ROUTE_TO_CONSOLE_H

// First, so that no later <cstdio> meets (or takes back) the names below.
#include <cstdio>

int console_printf(const char *format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));
int console_fprintf(FILE *stream, const char *format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));

#define printf console_printf
#define fprintf console_fprintf

#endif
