// The program's entry: the command line taken, the console prepared and
// given back, the progress status around the run, the exit status.
#include "../platform/arguments.h"
#include "../platform/console.h"
#include "driver.h"
#include "status.h"

int main(int argc, char **argv)
{
    take_command_line(&argc, &argv);
    // Every path of the run comes back here, so the console is set up and
    // given back in one place.
    prepare_console();
    status_begin();
    int status = run_driver(argc, argv);
    status_end();
    restore_console();
    return status;
}
