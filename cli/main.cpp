#include "../platform/arguments.h"
#include "../platform/console.h"
#include "driver.h"

int main(int argc, char **argv)
{
    take_command_line(&argc, &argv);
    // Every path of the run comes back here, so the console is set up and
    // given back in one place.
    prepare_console();
    int status = run_driver(argc, argv);
    restore_console();
    return status;
}
