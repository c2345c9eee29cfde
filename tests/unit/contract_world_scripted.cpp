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

// A link is a node of its own: one to a directory has that directory's
// index, one that leads nowhere fails every open (see fake_platform.h).
bool contract_link_to_directory(const std::string &link, const std::string &to)
{
    fake_add_directory(link, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    fake_lookup(link)->index = fake_lookup(to)->index;
    return true;
}

static bool link_that_fails(const std::string &link, DWORD error)
{
    fake_add_file(link, "", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);
    fake_lookup(link)->open_error = error;
    return true;
}

bool contract_dangling_link(const std::string &link)
{
    return link_that_fails(link, ERROR_FILE_NOT_FOUND);
}

bool contract_link_loop(const std::string &link, const std::string &other)
{
    return link_that_fails(link, ERROR_CANT_RESOLVE_FILENAME) && link_that_fails(other, ERROR_CANT_RESOLVE_FILENAME);
}

void contract_remove_directory(const std::string &)
{
    fake_reset();
}
