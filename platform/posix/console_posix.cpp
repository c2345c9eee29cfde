// The console on Linux: the standard descriptors kept open, whether a
// stream is a terminal and how wide, the status line's own bytes, the
// signals held around a console step, and the clock of the display.
#include "../console.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>

#include "win32_posix.h"

// A standard stream that the caller closed (`kestrow a out/ >&-`) leaves its
// descriptor free, and the next file opened takes it: the trace written to
// standard output would then land in a target.  Each closed one of 0, 1 and
// 2 is opened on /dev/null before the run opens anything else.  If even
// that fails, the process cannot run safely and ends at once.
static void fill_standard_descriptors(void)
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null_fd != fd)
            _exit(127);
    }
}

// A Linux terminal takes the bytes in its own encoding: nothing to switch.
// What Linux does need is that no signal ends a copy halfway, which would
// leave a partial target behind: a reader of standard output that has gone
// away (SIGPIPE) or a file size limit (SIGXFSZ).  With both ignored, the
// write that meets them fails instead, and a failed write of a target is
// reported and cleaned up like any other.  The signals that interrupt a run
// on purpose are the engine's to handle (SetConsoleCtrlHandler).
void prepare_console(void)
{
    fill_standard_descriptors();
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void restore_console(void)
{
}

static int descriptor_of(console_stream stream)
{
    return stream == CONSOLE_OUTPUT ? STDOUT_FILENO : STDERR_FILENO;
}

// Asked for every name shown: the answer is looked for once per stream,
// since a descriptor's open file stays what it is, and no step of the run
// gives the standard descriptors another.
static std::atomic<int> terminal_answers[2] = {{-1}, {-1}};

bool console_is_terminal(console_stream stream)
{
    std::atomic<int> &answer = terminal_answers[stream == CONSOLE_OUTPUT ? 0 : 1];
    int known = answer.load(std::memory_order_relaxed);
    if (known < 0) {
        known = isatty(descriptor_of(stream)) == 1 ? 1 : 0;
        answer.store(known, std::memory_order_relaxed);
    }
    return known == 1;
}

// Two descriptors on one terminal name the same character device.
bool console_streams_share_terminal(void)
{
    struct stat out = {};
    struct stat err = {};
    if (!console_is_terminal(CONSOLE_OUTPUT) || !console_is_terminal(CONSOLE_ERROR))
        return false;
    if (fstat(STDOUT_FILENO, &out) != 0 || fstat(STDERR_FILENO, &err) != 0)
        return false;
    return out.st_rdev == err.st_rdev;
}

int console_columns(void)
{
    struct winsize size = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

// Back to the line's start, the text, and the rest of the line erased.
int console_line_in_place(char *out, size_t size, const char *text, int columns)
{
    (void)columns;
    int length = snprintf(out, size, "\r%s\x1b[K", text);
    return length < 0 ? 0 : std::min(length, static_cast<int>(size) - 1);
}

bool console_enable_sequences(void)
{
    return true;
}

// The mask before console_hold_signals(true), the copying thread's own:
// it holds and releases, and no handler reads it.
static sigset_t signals_before_hold;

void console_hold_signals(bool hold)
{
    if (hold) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &signals_before_hold);
    } else {
        pthread_sigmask(SIG_SETMASK, &signals_before_hold, nullptr);
    }
}

void console_write_error(const char *bytes, unsigned length)
{
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        bytes += written;
        length -= static_cast<unsigned>(written);
    }
}

// The same clock as on Windows: the layer's GetTickCount64.
int64_t console_clock_ms(void)
{
    return static_cast<int64_t>(GetTickCount64());
}
