// The console control handlers on Linux: SIGINT, SIGQUIT, SIGHUP and SIGTERM
// call them, and ExitProcess ends the process as such a signal would.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "internal.h"

struct console_signal {
    int number;
    DWORD event;
};

static const console_signal CONSOLE_SIGNALS[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

// What a console signal's handler reads, and all it reads here: the
// routines (written by SetConsoleCtrlHandler with the signals' actions
// changed after, so a handler never sees a routine half stored) and
// sig_atomic_t flags.  The start-up record of ignored signals is the
// copying thread's own.
static const int MAX_ROUTINES = 4;
static PHANDLER_ROUTINE routines[MAX_ROUTINES];
static volatile sig_atomic_t routine_count = 0;
// The console signal being handled; 0 before the first.
static volatile sig_atomic_t received_signal = 0;
// Which of the signals were ignored when the process started.
static bool ignored_at_start[sizeof CONSOLE_SIGNALS / sizeof CONSOLE_SIGNALS[0]];
static bool handlers_installed = false;

// Ends the process by `number` with its default action.  The signal is
// blocked while its handler runs; unblocked, the raised one is delivered
// at once.
static void end_by_signal(int number)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, number);
    raise(number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // A default action that does not end the process cannot be one of
    // these four; should it happen, the status still says "interrupted".
    _exit(128 + number);
}

void ExitProcess(UINT uExitCode)
{
    if (uExitCode == STATUS_CONTROL_C_EXIT && received_signal != 0)
        end_by_signal(received_signal);
    _exit(static_cast<int>(uExitCode & 0xFF));
}

static volatile sig_atomic_t handling_signal = 0;

bool in_console_signal_handler(void)
{
    return handling_signal != 0;
}

static void on_console_signal(int number)
{
    int saved_errno = errno;
    handling_signal = 1;
    received_signal = number;
    DWORD event = CTRL_C_EVENT;
    for (const console_signal &s : CONSOLE_SIGNALS)
        if (s.number == number)
            event = s.event;
    for (int i = routine_count - 1; i >= 0; i--) {
        if (routines[i](event)) {
            handling_signal = 0;
            errno = saved_errno;
            return;
        }
    }
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

static void set_console_signal_action(bool handled)
{
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (const console_signal &s : CONSOLE_SIGNALS)
        sigaddset(&action.sa_mask, s.number);
    // Calls interrupted by a routine that lets the process go on resume.
    action.sa_flags = SA_RESTART;
    action.sa_handler = handled ? on_console_signal : SIG_DFL;
    for (size_t i = 0; i < sizeof CONSOLE_SIGNALS / sizeof CONSOLE_SIGNALS[0]; i++) {
        if (!handlers_installed) {
            struct sigaction old = {};
            sigaction(CONSOLE_SIGNALS[i].number, nullptr, &old);
            ignored_at_start[i] = old.sa_handler == SIG_IGN;
        }
        if (!ignored_at_start[i])
            sigaction(CONSOLE_SIGNALS[i].number, &action, nullptr);
    }
    handlers_installed = true;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add)
{
    if (HandlerRoutine == nullptr) {
        fail_with(EINVAL);
        return FALSE;
    }
    if (Add) {
        if (routine_count == MAX_ROUTINES) {
            fail_with(ENOMEM);
            return FALSE;
        }
        routines[routine_count] = HandlerRoutine;
        routine_count = routine_count + 1;
        set_console_signal_action(true);
        return TRUE;
    }
    for (int i = routine_count - 1; i >= 0; i--) {
        if (routines[i] != HandlerRoutine)
            continue;
        for (int j = i; j + 1 < routine_count; j++)
            routines[j] = routines[j + 1];
        routine_count = routine_count - 1;
        if (routine_count == 0)
            set_console_signal_action(false);
        return TRUE;
    }
    fail_with(EINVAL);
    return FALSE;
}

void hold_console_signals(sigset_t *previous)
{
    int saved_errno = errno;
    sigset_t console;
    sigemptyset(&console);
    for (const console_signal &s : CONSOLE_SIGNALS)
        sigaddset(&console, s.number);
    pthread_sigmask(SIG_BLOCK, &console, previous);
    errno = saved_errno;
}

void release_console_signals(const sigset_t *previous)
{
    int saved_errno = errno;
    pthread_sigmask(SIG_SETMASK, previous, nullptr);
    errno = saved_errno;
}

void Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == INFINITE) {
        for (;;)
            pause();
    }
    struct timespec wait = {static_cast<time_t>(dwMilliseconds / 1000),
                            static_cast<long>(dwMilliseconds % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
}
