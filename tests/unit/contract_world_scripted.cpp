// The contract tests' world on the scripted platform: its in-memory file
// system, reset for every case.
#include "contract_world.h"

#include "fake_platform.h"

contract_platform contract_platform_under_test(void)
{
    return SCRIPTED_PLATFORM;
}

std::string contract_fresh_directory(void)
{
    fake_reset();
    fake_add_directory("contract");
    return "contract";
}

void contract_remove_directory(const std::string &)
{
    fake_reset();
}
