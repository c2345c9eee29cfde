/* holdopen.exe: test-only Windows helper for share-mode tests (not shipped).
 *
 *   holdopen.exe [--create] [--share N] [--access r|w|rw] FILE [FLAGFILE]
 *
 * Opens FILE (default GENERIC_WRITE, share mode 0 = no sharing, OPEN_EXISTING;
 * --create uses OPEN_ALWAYS; --share N passes N as dwShareMode, e.g. 1 =
 * FILE_SHARE_READ), prints "ready\n" on stdout (flushed) and then keeps the
 * handle open until FLAGFILE exists (polled every 10 ms) or, without FLAGFILE,
 * until stdin reaches EOF / is closed. Exit 0 after closing, 2 if the open
 * failed (prints "error <GetLastError()>" on stdout), 1 on usage errors.
 *
 * Built by tests/e2e/harness.py (holdopen_exe()) with
 *   x86_64-w64-mingw32-gcc-posix -O1 -static -o holdopen.exe holdopen.c
 */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
    DWORD disposition = OPEN_EXISTING, share = 0, access = GENERIC_WRITE;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; i++) {
        if (!strcmp(argv[i], "--create")) {
            disposition = OPEN_ALWAYS;
        } else if (!strcmp(argv[i], "--share") && i + 1 < argc) {
            share = (DWORD)strtoul(argv[++i], NULL, 0);
        } else if (!strcmp(argv[i], "--access") && i + 1 < argc) {
            const char *a = argv[++i];
            access = 0;
            if (strchr(a, 'r')) access |= GENERIC_READ;
            if (strchr(a, 'w')) access |= GENERIC_WRITE;
        } else {
            fprintf(stderr, "holdopen: bad option %s\n", argv[i]);
            return 1;
        }
    }
    if (i >= argc || argc - i > 2) {
        fprintf(stderr, "usage: holdopen [--create] [--share N] [--access r|w|rw] FILE [FLAGFILE]\n");
        return 1;
    }
    const char *file = argv[i], *flag = (i + 1 < argc) ? argv[i + 1] : NULL;

    HANDLE h = CreateFileA(file, access, share, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("error %lu\n", GetLastError());
        fflush(stdout);
        return 2;
    }
    printf("ready\n");
    fflush(stdout);

    if (flag) {
        while (GetFileAttributesA(flag) == INVALID_FILE_ATTRIBUTES)
            Sleep(10);
    } else {
        HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
        char buf[256];
        DWORD n;
        while (ReadFile(in, buf, sizeof buf, &n, NULL) && n > 0) {
        }
    }
    CloseHandle(h);
    return 0;
}
