// The contract tests' world in the Windows program: a directory of its own
// under the temporary directory, reached through the real Win32 API (under
// Wine, a directory of the Wine prefix on the disk).
#include "contract_world.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

contract_platform contract_platform_under_test(void)
{
    return WINDOWS_PROGRAM;
}

std::string contract_fresh_directory(void)
{
    static unsigned made = 0;
    char temporary[MAX_PATH];
    DWORD length = GetTempPathA(sizeof temporary, temporary);
    if (length == 0 || length >= sizeof temporary) {
        fprintf(stderr, "GetTempPathA fails with %lu\n", static_cast<unsigned long>(GetLastError()));
        abort();
    }
    for (;;) {
        char name[MAX_PATH + 64];
        snprintf(name, sizeof name, "%skestrow-contract-%lu-%u", temporary, static_cast<unsigned long>(GetCurrentProcessId()), made++);
        if (CreateDirectoryExA(temporary, name, nullptr))
            return name;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            fprintf(stderr, "CreateDirectoryExA %s fails with %lu\n", name, static_cast<unsigned long>(GetLastError()));
            abort();
        }
    }
}

// Unprivileged creation needs the developer mode on Windows.  Wine 8
// reports success and makes nothing: the link is looked for afterwards,
// by its own attributes (a link's are its own, whatever it leads to).
static bool symbolic_link(const std::string &link, const std::string &to, DWORD flags)
{
    return CreateSymbolicLinkA(link.c_str(), to.c_str(), flags | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
           GetFileAttributesA(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool contract_link_to_directory(const std::string &link, const std::string &to)
{
    return symbolic_link(link, to, SYMBOLIC_LINK_FLAG_DIRECTORY);
}

bool contract_dangling_link(const std::string &link)
{
    return symbolic_link(link, link + "-nowhere", 0);
}

bool contract_link_loop(const std::string &link, const std::string &other)
{
    return symbolic_link(link, other, 0) && symbolic_link(other, link, 0);
}

static bool make_writable(const std::string &name, DWORD attributes)
{
    return (attributes & FILE_ATTRIBUTE_READONLY) == 0 ||
           SetFileAttributesA(name.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
}

// Links are removed themselves, never followed.
void contract_remove_directory(const std::string &directory)
{
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA((directory + "/*").c_str(), &data);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::string entry = data.cFileName;
            if (entry == "." || entry == "..")
                continue;
            std::string name = directory + "/" + entry;
            make_writable(name, data.dwFileAttributes);
            bool tree = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                        !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
            if (tree)
                contract_remove_directory(name);
            else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !DeleteFileA(name.c_str()))
                RemoveDirectoryA(name.c_str());
        } while (FindNextFileA(h, &data));
        FindClose(h);
    }
    make_writable(directory, GetFileAttributesA(directory.c_str()));
    RemoveDirectoryA(directory.c_str());
}

static bool write_new_file(const std::string &name, const char *content)
{
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD length = static_cast<DWORD>(strlen(content)), written = 0;
    bool wrote = WriteFile(h, content, length, &written, nullptr) && written == length;
    return CloseHandle(h) && wrote;
}

// The copy keeps its target open shared for deletion, which lets another
// user rename it away, though not delete its name while it is open: the
// file moved aside stays, and theirs takes the name.
static bool move_aside(const std::string &name)
{
    return MoveFileExA(name.c_str(), (name + "-moved").c_str(), 0) != 0;
}

bool contract_replace_with_file(const std::string &name)
{
    return move_aside(name) && write_new_file(name, "theirs");
}

bool contract_replace_with_link(const std::string &name, const std::string &to)
{
    return move_aside(name) && symbolic_link(name, to, 0);
}

bool contract_append_to(const std::string &name)
{
    HANDLE h = CreateFileA(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool wrote = WriteFile(h, "more", 4, &written, nullptr) && written == 4;
    return CloseHandle(h) && wrote;
}

// What Windows carries beyond the read-only bit that the table's cases
// set: the hidden and system attributes, and a last-write time of its own
// (1 January 2001, 00:00 UTC), which must not be the time of the copy.
static const ULONGLONG CARRIED_WRITE_TIME = 126227808000000000ULL;

bool contract_give_extras(const std::string &name)
{
    DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return false;
    HANDLE h = CreateFileA(name.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    FILETIME written = {static_cast<DWORD>(CARRIED_WRITE_TIME), static_cast<DWORD>(CARRIED_WRITE_TIME >> 32)};
    bool timed = SetFileTime(h, nullptr, nullptr, &written) != 0;
    return CloseHandle(h) && timed &&
           SetFileAttributesA(name.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
}

std::string contract_carried_extras(const std::string &name)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data))
        return "missing";
    std::string seen = (data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN) ? "hidden" : "not hidden";
    seen += (data.dwFileAttributes & FILE_ATTRIBUTE_SYSTEM) ? ", system" : ", not system";
    ULONGLONG written = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
    return seen + (written == CARRIED_WRITE_TIME ? ", the source's write time" : ", another write time");
}
