#include "../console.h"

// A Linux terminal takes the bytes in its own encoding: nothing to switch.
void prepare_console(void)
{
}

void restore_console(void)
{
}
