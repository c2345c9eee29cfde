#include "../console.h"

#include <csignal>

// A Linux terminal takes the bytes in its own encoding: nothing to switch.
// What Linux does need is that no signal ends a copy halfway, which would
// leave a partial target behind: a reader of standard output that has gone
// away (SIGPIPE) or a file size limit (SIGXFSZ).  With both ignored, the
// write that meets them fails instead, and a failed write of a target is
// reported and cleaned up like any other.
void prepare_console(void)
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void restore_console(void)
{
}
