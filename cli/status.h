// The live progress status on standard error: shown when standard error is
// a terminal, or as KESTROW_PROGRESS says (auto, always, never).
#ifndef KESTROW_CLI_STATUS_H
#define KESTROW_CLI_STATUS_H

// Attaches the status to the engine when it is to be shown.
void status_begin(void);

// Takes the status off the terminal and detaches it; the terminal is left
// as it was before status_begin.
void status_end(void);

#endif
