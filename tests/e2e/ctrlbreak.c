/* ctrlbreak.exe: test-only Windows helper for the interruption tests (not
 * shipped).
 *
 *   ctrlbreak.exe DELAY_MS|@FILE EVENT PROGRAM [ARGUMENTS...]
 *
 * Starts PROGRAM with ARGUMENTS (for "break" in a process group of its own,
 * CREATE_NEW_PROCESS_GROUP), waits DELAY_MS milliseconds, or until a file
 * matches FILE, which may hold wildcards (polled every 10 ms, for at most a
 * minute), sends it the
 * console event EVENT ("break" = CTRL_BREAK_EVENT to its group, "c" =
 * CTRL_C_EVENT to every process of the console, this one ignoring it) with
 * GenerateConsoleCtrlEvent, and waits for it to end.  Prints
 * "sent <0|1> <GetLastError()>" and "exit 0x<code>" on stdout; exits 0,
 * or 1 on usage errors, 2 when PROGRAM could not be started.
 *
 * Built by tests/e2e/harness.py (windows_helper_exe()) with
 *   x86_64-w64-mingw32-gcc-posix -O1 -static -o ctrlbreak.exe ctrlbreak.c
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The command line of the child: every argument quoted, the backslashes
 * before the closing quote doubled (a destination ends in one); the tests
 * pass no argument that holds a quote. */
static char *command_line(int count, char **arguments) {
    size_t length = 1;
    for (int i = 0; i < count; i++)
        length += 2 * strlen(arguments[i]) + 3;
    char *line = malloc(length);
    if (line == NULL)
        return NULL;
    char *end = line;
    for (int i = 0; i < count; i++) {
        if (i)
            *end++ = ' ';
        *end++ = '"';
        size_t n = strlen(arguments[i]);
        memcpy(end, arguments[i], n);
        end += n;
        for (size_t k = n; k > 0 && arguments[i][k - 1] == '\\'; k--)
            *end++ = '\\';
        *end++ = '"';
    }
    *end = '\0';
    return line;
}

static int matches_a_file(const char *pattern) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA(pattern, &found);
    if (search == INVALID_HANDLE_VALUE)
        return 0;
    FindClose(search);
    return 1;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: ctrlbreak.exe DELAY_MS|@FILE break|c PROGRAM [ARGUMENTS...]\n");
        return 1;
    }
    const char *wait_for = argv[1][0] == '@' ? argv[1] + 1 : NULL;
    DWORD delay = wait_for ? 0 : (DWORD)strtoul(argv[1], NULL, 0);
    int use_break = strcmp(argv[2], "break") == 0;
    char *line = command_line(argc - 3, argv + 3);
    /* A console for the child to share: without one (output redirected,
     * as in the tests) there is nothing to send the event through. */
    if (GetConsoleWindow() == NULL && !AllocConsole())
        printf("no console %lu\n", (unsigned long)GetLastError());
    STARTUPINFOA startup;
    PROCESS_INFORMATION process;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    /* A new process group has Ctrl+C disabled: only Ctrl+Break goes to one. */
    DWORD creation = use_break ? CREATE_NEW_PROCESS_GROUP : 0;
    if (line == NULL || !CreateProcessA(NULL, line, NULL, NULL, TRUE, creation, NULL, NULL, &startup, &process)) {
        printf("error %lu\n", (unsigned long)GetLastError());
        return 2;
    }
    Sleep(delay);
    for (int i = 0; wait_for && i < 6000 && !matches_a_file(wait_for); i++)
        Sleep(10);
    if (!use_break)
        SetConsoleCtrlHandler(NULL, TRUE);
    BOOL sent = GenerateConsoleCtrlEvent(use_break ? CTRL_BREAK_EVENT : CTRL_C_EVENT,
                                         use_break ? process.dwProcessId : 0);
    printf("sent %d %lu\n", sent ? 1 : 0, (unsigned long)(sent ? 0 : GetLastError()));
    fflush(stdout);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    printf("exit 0x%lX\n", (unsigned long)code);
    return 0;
}
