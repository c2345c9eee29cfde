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

bool contract_replace_with_file(const std::string &name)
{
    fake_add_file(name, "theirs");
    return true;
}

bool contract_replace_with_link(const std::string &name, const std::string &to)
{
    fake_add_file(name, "", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT);
    fake_lookup(name)->index = fake_lookup(to)->index + 1000;
    return true;
}

// A writer is refused while the copy reads: the source is opened shared
// with readers only.
bool contract_append_to(const std::string &name)
{
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

bool contract_give_extras(const std::string &)
{
    return true;
}

std::string contract_carried_extras(const std::string &)
{
    return "";
}
