// The behaviour of the platform operations that the engine relies on, as
// one table of cases built three times: against the scripted platform that
// the engine's unit tests run on (kestrow_contract_scripted), against the
// Linux layer on a directory in /tmp (kestrow_contract_linux), and against
// the real Win32 API in a driver of the Windows build, run under Wine
// (kestrow_contract_windows.exe).  Each case runs through the operations
// the way the engine does and says what it saw; a column per platform
// holds what that platform must show, so where they differ on purpose, or
// Wine falls short of Windows, the table says so, and why.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "contract_table.h"
#include "contract_world.h"
#include "platform/final_names.h"
#include "platform/platform.h"
#include "platform/targets.h"

namespace {

// The engine's transfer unit, and the flags it opens with.
const DWORD TRANSFER_LENGTH = 0x10000;
const DWORD SOURCE_FLAGS = FILE_FLAG_NO_BUFFERING | FILE_FLAG_SEQUENTIAL_SCAN;
const DWORD TARGET_FLAGS = FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH;
const DWORD DIRECTORY_FLAGS = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL;

// Unbuffered transfers need a sector-aligned buffer on both platforms.
alignas(4096) char transfer_buffer[TRANSFER_LENGTH];

std::string joined(const std::string &directory, const char *name)
{
    return directory + "/" + name;
}

std::string failed_with(DWORD code)
{
    return "fails with " + std::to_string(code);
}

std::string hex(DWORD value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%lX", static_cast<unsigned long>(value));
    return text;
}

HANDLE open_for_reading(const std::string &name, DWORD flags)
{
    return CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, flags, nullptr);
}

// A file with `content`, made through the platform's own operations.
bool make_file(const std::string &name, const std::string &content)
{
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    bool wrote = content.empty() || (WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written,
                                               nullptr) &&
                                     written == content.size());
    return CloseHandle(h) && wrote;
}

bool make_read_only(const std::string &name)
{
    DWORD attributes = GetFileAttributesA(name.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           SetFileAttributesA(name.c_str(), attributes | FILE_ATTRIBUTE_READONLY);
}

std::string setup_failed(void)
{
    return "setup " + failed_with(GetLastError());
}

// One read of a source as the engine makes it: at its end, the look for a
// change since its open.
bool read_from_contract_source(source_file *source, DWORD *count)
{
    *count = 0;
    if (!ReadFile(source->handle, transfer_buffer, TRANSFER_LENGTH, count, nullptr))
        return false;
    return *count != 0 || source_unchanged(source);
}

// ---- the cases -------------------------------------------------------

// What the reader thread of a copy between two disks does with its events.
struct handshake {
    HANDLE go;
    HANDLE done;
    int runs;
    DWORD own_error;
};

DWORD WINAPI answer_once(LPVOID argument)
{
    handshake *h = static_cast<handshake *>(argument);
    WaitForSingleObject(h->go, INFINITE);
    h->runs++;
    SetLastError(1234);
    h->own_error = GetLastError();
    SetEvent(h->done);
    return 0;
}

std::string thread_and_events(const std::string &)
{
    handshake h = {CreateEventA(nullptr, FALSE, FALSE, nullptr), CreateEventA(nullptr, FALSE, FALSE, nullptr), 0, 0};
    if (h.go == nullptr || h.done == nullptr)
        return setup_failed();
    SetLastError(ERROR_SUCCESS);
    HANDLE thread = CreateThread(nullptr, 0x40000, answer_once, &h, 0, nullptr);
    if (thread == nullptr)
        return "CreateThread " + failed_with(GetLastError());
    SetEvent(h.go);
    bool answered = WaitForSingleObject(h.done, INFINITE) == WAIT_OBJECT_0;
    bool ended = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
    std::string seen = std::to_string(h.runs) + (answered ? " run, answered" : " run, no answer") +
                       (ended ? ", ended" : ", not ended") +
                       (h.own_error == 1234 && GetLastError() == ERROR_SUCCESS ? ", last errors apart" : ", last error shared");
    CloseHandle(thread);
    CloseHandle(h.go);
    CloseHandle(h.done);
    return seen;
}

std::string files_of_one_directory_share_a_disk(const std::string &directory)
{
    std::string a = joined(directory, "a"), b = joined(directory, "b");
    if (!make_file(a, "a") || !make_file(b, "b"))
        return setup_failed();
    HANDLE first = open_for_reading(a, SOURCE_FLAGS), second = open_for_reading(b, SOURCE_FLAGS);
    std::string seen = files_share_a_disk(first, second) ? "one disk" : "two disks";
    CloseHandle(first);
    CloseHandle(second);
    return seen;
}

std::string read_at_the_end(const std::string &directory)
{
    std::string name = joined(directory, "ten");
    if (!make_file(name, "0123456789"))
        return setup_failed();
    HANDLE h = open_for_reading(name, SOURCE_FLAGS);
    if (h == INVALID_HANDLE_VALUE)
        return "open " + failed_with(GetLastError());
    std::string seen;
    for (int read = 0; read < 2; read++) {
        DWORD count = 12345;
        if (!ReadFile(h, transfer_buffer, TRANSFER_LENGTH, &count, nullptr)) {
            seen += "read " + failed_with(GetLastError());
            break;
        }
        seen += std::to_string(count) + " bytes;";
    }
    CloseHandle(h);
    return seen;
}

std::string listing(const std::string &directory)
{
    if (!make_file(joined(directory, "a"), "a") ||
        !CreateDirectoryExA(directory.c_str(), joined(directory, "s").c_str(), nullptr))
        return setup_failed();
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(joined(directory, "*.*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return "FindFirstFileA " + failed_with(GetLastError());
    std::vector<std::string> names;
    do
        names.push_back(data.cFileName);
    while (FindNextFileA(h, &data));
    DWORD end = GetLastError();
    FindClose(h);
    std::sort(names.begin(), names.end());
    std::string seen;
    for (const std::string &name : names)
        seen += name + " ";
    return seen + "then " + failed_with(end);
}

std::string create_new_on_an_existing_name(const std::string &directory)
{
    std::string name = joined(directory, "old");
    if (!make_file(name, "old"))
        return setup_failed();
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, TARGET_FLAGS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed_with(GetLastError());
    CloseHandle(h);
    return "created";
}

std::string directory_on_an_existing_one(const std::string &directory)
{
    std::string name = joined(directory, "d");
    if (!CreateDirectoryExA(directory.c_str(), name.c_str(), nullptr))
        return setup_failed();
    if (CreateDirectoryExA(directory.c_str(), name.c_str(), nullptr))
        return "created again";
    return failed_with(GetLastError());
}

std::string template_gives_its_attributes(const std::string &directory)
{
    std::string source = joined(directory, "source"), target = joined(directory, "target");
    if (!make_file(source, "content") || !make_read_only(source))
        return setup_failed();
    DWORD wanted = GetFileAttributesA(source.c_str());
    HANDLE t = open_for_reading(source, SOURCE_FLAGS);
    if (t == INVALID_HANDLE_VALUE)
        return setup_failed();
    HANDLE h = CreateFileA(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, TARGET_FLAGS, t);
    DWORD error = GetLastError();
    CloseHandle(t);
    if (h == INVALID_HANDLE_VALUE)
        return "create " + failed_with(error);
    CloseHandle(h);
    DWORD got = GetFileAttributesA(target.c_str());
    return got == wanted ? "the template's" : hex(got) + " for the template's " + hex(wanted);
}

std::string read_only_bit_round_trip(const std::string &directory)
{
    std::string name = joined(directory, "f");
    if (!make_file(name, "f"))
        return setup_failed();
    DWORD before = GetFileAttributesA(name.c_str());
    if (!SetFileAttributesA(name.c_str(), before | FILE_ATTRIBUTE_READONLY))
        return "set " + failed_with(GetLastError());
    DWORD set = GetFileAttributesA(name.c_str());
    if (!SetFileAttributesA(name.c_str(), set & ~FILE_ATTRIBUTE_READONLY))
        return "clear " + failed_with(GetLastError());
    DWORD cleared = GetFileAttributesA(name.c_str());
    std::string seen = (set & FILE_ATTRIBUTE_READONLY) ? "read-only, " : "still writable, ";
    if (cleared == before)
        return seen + "then as before";
    return seen + "then " + hex(cleared) + " where it was " + hex(before);
}

// As the engine does it: the new directory is filled, then given its final
// mode and its times through a handle opened for writing, with the
// source's times.  The template is hidden as well as read-only: Wine keeps
// no read-only bit on a directory, and Linux no hidden one.
std::string late_directory_mode(const std::string &directory)
{
    std::string source = joined(directory, "source"), target = joined(directory, "target");
    if (!CreateDirectoryExA(directory.c_str(), source.c_str(), nullptr) || !make_read_only(source) ||
        !SetFileAttributesA(source.c_str(), GetFileAttributesA(source.c_str()) | FILE_ATTRIBUTE_HIDDEN))
        return setup_failed();
    DWORD wanted = GetFileAttributesA(source.c_str());
    if (!CreateDirectoryExA(source.c_str(), target.c_str(), nullptr))
        return "create " + failed_with(GetLastError());
    std::string seen = make_file(joined(target, "entry"), "entry") ? "filled, " : "fill " + failed_with(GetLastError());
    HANDLE s = open_for_reading(source, DIRECTORY_FLAGS);
    HANDLE t = CreateFileA(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           DIRECTORY_FLAGS, nullptr);
    BY_HANDLE_FILE_INFORMATION info;
    bool timed = s != INVALID_HANDLE_VALUE && t != INVALID_HANDLE_VALUE && GetFileInformationByHandle(s, &info) &&
                 finish_target_directory(t) &&
                 SetFileTime(t, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime);
    if (!timed)
        seen += "times " + failed_with(GetLastError()) + ", ";
    CloseHandle(s);
    CloseHandle(t);
    DWORD got = GetFileAttributesA(target.c_str());
    return seen + (got == wanted ? "then the template's" : "then " + hex(got) + " for the template's " + hex(wanted));
}

// A name already there where a target directory is to be made: a
// directory of its own, a link to one, a file.
std::string reuse_what_is_there(const std::string &directory)
{
    std::string kept = joined(directory, "kept"), link = joined(directory, "link"), file = joined(directory, "file");
    if (!CreateDirectoryExA(directory.c_str(), kept.c_str(), nullptr) || !make_file(file, "file") ||
        !contract_link_to_directory(link, kept))
        return setup_failed();
    std::string seen;
    for (const std::string &name : {kept, link, file})
        seen += reuse_target_directory(name.c_str()) ? "reused; " : failed_with(GetLastError()) + "; ";
    return seen;
}

std::string writer_beside_a_reader(const std::string &directory)
{
    std::string name = joined(directory, "shared");
    if (!make_file(name, "shared"))
        return setup_failed();
    HANDLE reader = open_for_reading(name, FILE_ATTRIBUTE_NORMAL);
    HANDLE writer = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string seen = writer == INVALID_HANDLE_VALUE ? failed_with(GetLastError()) : "opens";
    if (writer != INVALID_HANDLE_VALUE)
        CloseHandle(writer);
    CloseHandle(reader);
    return seen;
}

std::string delete_a_read_only_file(const std::string &directory)
{
    std::string name = joined(directory, "locked");
    if (!make_file(name, "locked") || !make_read_only(name))
        return setup_failed();
    return DeleteFileA(name.c_str()) ? "deleted" : failed_with(GetLastError());
}

uint64_t size_of(HANDLE h)
{
    DWORD high = 0;
    DWORD low = GetFileSize(h, &high);
    return (static_cast<uint64_t>(high) << 32) | low;
}

// The engine asks where the data lies, then reads from where it stood.
std::string allocated_ranges_then_read(const std::string &directory)
{
    std::string name = joined(directory, "dense");
    if (!make_file(name, "0123456789"))
        return setup_failed();
    HANDLE h = open_for_reading(name, SOURCE_FLAGS);
    if (h == INVALID_HANDLE_VALUE)
        return setup_failed();
    FILE_ALLOCATED_RANGE_BUFFER asked, found[4];
    asked.FileOffset.QuadPart = 0;
    asked.Length.QuadPart = 10;
    DWORD returned = 0;
    std::string seen;
    if (!DeviceIoControl(h, FSCTL_QUERY_ALLOCATED_RANGES, &asked, sizeof asked, found, sizeof found, &returned,
                         nullptr))
        seen = "query " + failed_with(GetLastError()) + " ";
    for (DWORD i = 0; i < returned / sizeof found[0]; i++)
        seen += std::to_string(found[i].FileOffset.QuadPart) + "+" + std::to_string(found[i].Length.QuadPart) + " ";
    DWORD count = 0;
    seen += ReadFile(h, transfer_buffer, TRANSFER_LENGTH, &count, nullptr) ? "then " + std::to_string(count) + " bytes"
                                                                           : "then read " + failed_with(GetLastError());
    CloseHandle(h);
    return seen;
}

// A reservation keeps the size; an end of file sets it.
std::string reserve_then_set_the_end(const std::string &directory)
{
    std::string name = joined(directory, "sized");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, TARGET_FLAGS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return setup_failed();
    FILE_ALLOCATION_INFO allocation;
    allocation.AllocationSize.QuadPart = 1 << 20;
    std::string seen = SetFileInformationByHandle(h, FileAllocationInfo, &allocation, sizeof allocation)
                           ? "reserved, size " + std::to_string(size_of(h))
                           : "reserve " + failed_with(GetLastError());
    FILE_END_OF_FILE_INFO end;
    end.EndOfFile.QuadPart = 70000;
    seen += SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)
                ? "; end set, size " + std::to_string(size_of(h))
                : "; end " + failed_with(GetLastError());
    CloseHandle(h);
    return seen;
}

std::string device_length_of_a_file(const std::string &directory)
{
    std::string name = joined(directory, "plain");
    if (!make_file(name, "plain"))
        return setup_failed();
    HANDLE h = open_for_reading(name, SOURCE_FLAGS);
    if (h == INVALID_HANDLE_VALUE)
        return setup_failed();
    GET_LENGTH_INFORMATION length;
    DWORD returned = 0;
    bool given = DeviceIoControl(h, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned,
                                 nullptr);
    std::string seen = given ? std::to_string(length.Length.QuadPart) : failed_with(GetLastError());
    CloseHandle(h);
    return seen;
}

// A second handle on a file serves the flushes of its file system after
// the first is closed, and the tail written through the first is flushed.
std::string kept_handle_flushes_the_file_system(const std::string &directory)
{
    std::string name = joined(directory, "kept");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return setup_failed();
    HANDLE kept = INVALID_HANDLE_VALUE;
    DWORD written = 0;
    bool duplicated = DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &kept, 0, FALSE,
                                      DUPLICATE_SAME_ACCESS) != 0;
    bool wrote = WriteFile(h, "tail", 4, &written, nullptr) && written == 4;
    std::string seen = duplicated ? "kept" : "not kept: " + failed_with(GetLastError());
    seen += flush_file_system(duplicated ? kept : h) ? ", file system flushed" : ", " + failed_with(GetLastError());
    seen += wrote && FlushFileBuffers(h) ? ", file flushed" : ", " + failed_with(GetLastError());
    CloseHandle(h);
    if (duplicated)
        seen += flush_file_system(kept) ? ", again" : ", " + failed_with(GetLastError());
    if (duplicated)
        CloseHandle(kept);
    return seen;
}

std::string remove_directories(const std::string &directory)
{
    std::string empty = joined(directory, "empty");
    std::string full = joined(directory, "full");
    if (!CreateDirectoryExA(directory.c_str(), empty.c_str(), nullptr) ||
        !CreateDirectoryExA(directory.c_str(), full.c_str(), nullptr) || !make_file(joined(full, "x"), "x"))
        return setup_failed();
    std::string seen = RemoveDirectoryA(empty.c_str()) ? "empty removed" : failed_with(GetLastError());
    seen += GetFileAttributesA(empty.c_str()) == INVALID_FILE_ATTRIBUTES ? " (gone)" : " (still there)";
    seen += RemoveDirectoryA(full.c_str()) ? ", full removed" : ", full " + failed_with(GetLastError());
    return seen;
}

// A regular file has stored content: the engine copies only such sources.
std::string type_of_a_file(const std::string &directory)
{
    std::string name = joined(directory, "typed");
    if (!make_file(name, "typed"))
        return setup_failed();
    HANDLE h = open_for_reading(name, SOURCE_FLAGS);
    if (h == INVALID_HANDLE_VALUE)
        return "open " + failed_with(GetLastError());
    DWORD type = GetFileType(h);
    CloseHandle(h);
    return type == FILE_TYPE_DISK ? "disk" : "type " + std::to_string(type);
}

// A last-access time of all ones, set on the source as it is opened, is
// accepted and changes none of its times.
std::string all_ones_access_time(const std::string &directory)
{
    std::string name = joined(directory, "read");
    if (!make_file(name, "read"))
        return setup_failed();
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, SOURCE_FLAGS, nullptr);
    BY_HANDLE_FILE_INFORMATION before, after;
    if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &before))
        return "open " + failed_with(GetLastError());
    FILETIME unchanged = {};
    unchanged.dwLowDateTime = 0xFFFFFFFF;
    unchanged.dwHighDateTime = 0xFFFFFFFF;
    std::string seen = SetFileTime(h, nullptr, &unchanged, nullptr) ? "accepted" : failed_with(GetLastError());
    bool same = GetFileInformationByHandle(h, &after) &&
                after.ftLastAccessTime.dwLowDateTime == before.ftLastAccessTime.dwLowDateTime &&
                after.ftLastAccessTime.dwHighDateTime == before.ftLastAccessTime.dwHighDateTime &&
                after.ftLastWriteTime.dwLowDateTime == before.ftLastWriteTime.dwLowDateTime &&
                after.ftLastWriteTime.dwHighDateTime == before.ftLastWriteTime.dwHighDateTime;
    CloseHandle(h);
    return seen + (same ? ", times as they were" : ", times changed");
}

// A target opened as the engine opens it can be deleted while it is open,
// as an interruption does.
std::string delete_an_open_target(const std::string &directory)
{
    std::string name = joined(directory, "open");
    HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           TARGET_FLAGS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return setup_failed();
    std::string seen = DeleteFileA(name.c_str()) ? "deleted" : failed_with(GetLastError());
    CloseHandle(h);
    return seen + (GetFileAttributesA(name.c_str()) == INVALID_FILE_ATTRIBUTES ? ", gone" : ", still there");
}

// The walk of a tree: a link is told from what it leads to by its listing
// entry, a directory by its identity read through a handle opened for its
// information only, and a link that leads nowhere by its open's error.

// The listing's attributes of `name` in `directory`, as "link" or "other".
std::string listed_as(const std::string &directory, const std::string &name)
{
    WIN32_FIND_DATAA data;
    HANDLE h = FindFirstFileA(joined(directory, "*.*").c_str(), &data);
    if (h == INVALID_HANDLE_VALUE)
        return "FindFirstFileA " + failed_with(GetLastError());
    std::string seen = "not listed";
    do
        if (name == data.cFileName)
            seen = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? "link" : "other";
    while (FindNextFileA(h, &data));
    FindClose(h);
    return seen;
}

HANDLE open_for_information(const std::string &name)
{
    return CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The volume and index of `name`, or what failed.
std::string identity_of(const std::string &name)
{
    HANDLE h = open_for_information(name);
    if (h == INVALID_HANDLE_VALUE)
        return "open " + failed_with(GetLastError());
    BY_HANDLE_FILE_INFORMATION info;
    bool known = GetFileInformationByHandle(h, &info);
    DWORD error = GetLastError();
    CloseHandle(h);
    if (!known)
        return "information " + failed_with(error);
    return hex(info.dwVolumeSerialNumber) + ":" + hex(info.nFileIndexHigh) + ":" + hex(info.nFileIndexLow);
}

std::string link_to_a_directory(const std::string &directory)
{
    std::string sub = joined(directory, "sub"), link = joined(sub, "up");
    if (!CreateDirectoryExA(directory.c_str(), sub.c_str(), nullptr) || !contract_link_to_directory(link, directory))
        return setup_failed();
    std::string seen = listed_as(sub, "up") + ", ";
    std::string own = identity_of(directory), through_link = identity_of(link), other = identity_of(sub);
    seen += through_link == own ? "the directory's identity" : through_link + " for " + own;
    return seen + (other != own ? ", not its subdirectory's" : ", as its subdirectory's");
}

std::string links_that_lead_nowhere(const std::string &directory)
{
    if (!contract_dangling_link(joined(directory, "dead")) ||
        !contract_link_loop(joined(directory, "x"), joined(directory, "y")))
        return setup_failed();
    std::string seen;
    for (const char *name : {"dead", "x"}) {
        seen += std::string(name) + ": " + listed_as(directory, name) + ", ";
        HANDLE h = open_for_information(joined(directory, name));
        seen += h == INVALID_HANDLE_VALUE ? failed_with(GetLastError()) : "opens";
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        seen += "; ";
    }
    return seen;
}


// ---- kestrow's own calls (targets.h) ----------------------------------

// What a step of a target's life gave: "ok", or the error it failed with.
std::string outcome(bool done)
{
    return done ? "ok" : failed_with(GetLastError());
}

// A source opened for its copy and a target created from it, as the
// engine makes them.
struct copy_pair {
    source_file source;
    target_file target;
};

bool begin_copy(const std::string &directory, copy_pair *pair, const std::string &content = "content")
{
    std::string source = joined(directory, "source");
    return make_file(source, content) && open_source(source.c_str(), &pair->source) &&
           create_target(joined(directory, "target").c_str(), &pair->source, &pair->target);
}

void end_copy(copy_pair *pair)
{
    if (pair->source.handle != INVALID_HANDLE_VALUE)
        CloseHandle(pair->source.handle);
    if (pair->target.handle != INVALID_HANDLE_VALUE)
        CloseHandle(pair->target.handle);
    release_target(&pair->target);
}

// The source read to its end after another process wrote to it.
std::string source_changed_after_its_open(const std::string &directory)
{
    std::string name = joined(directory, "source");
    source_file source;
    if (!make_file(name, "0123456789") || !open_source(name.c_str(), &source))
        return setup_failed();
    std::string seen = contract_append_to(name) ? "written, " : "writer refused, ";
    DWORD count = 0, total = 0;
    bool read = true;
    do {
        read = read_from_contract_source(&source, &count);
        total += count;
    } while (read && count != 0);
    seen += std::to_string(total) + " bytes, ";
    seen += read ? "unchanged" : failed_with(GetLastError());
    CloseHandle(source.handle);
    return seen;
}

// Another file under the target's name before its reopen, its metadata and
// its deletion: each step refuses it, and it stays.
std::string target_name_taken_by_another_file(const std::string &directory)
{
    copy_pair pair;
    if (!begin_copy(directory, &pair))
        return setup_failed();
    std::string target = joined(directory, "target");
    std::string seen = "reopen " + outcome(reopen_target(target.c_str(), &pair.target));
    seen += pair.target.replaced ? " (replaced)" : "";
    // The unbuffered handle closed by the reopen: the name is taken now.
    if (!contract_replace_with_file(target))
        return seen + ", " + setup_failed();
    seen += "; then reopen " + outcome(reopen_target(target.c_str(), &pair.target));
    seen += pair.target.replaced ? " (replaced)" : "";
    seen += ", delete " + outcome(delete_target(target.c_str(), &pair.target));
    end_copy(&pair);
    return seen + (GetFileAttributesA(target.c_str()) != INVALID_FILE_ATTRIBUTES ? ", theirs stays" : ", gone");
}

// A link under the target's name: the reopen opens the link itself, which
// is not the file created.
std::string target_name_taken_by_a_link(const std::string &directory)
{
    copy_pair pair;
    std::string target = joined(directory, "target"), elsewhere = joined(directory, "elsewhere");
    if (!make_file(elsewhere, "theirs") || !begin_copy(directory, &pair))
        return setup_failed();
    if (!contract_replace_with_link(target, elsewhere)) {
        std::string seen = setup_failed();
        end_copy(&pair);
        return seen;
    }
    std::string seen = "metadata step " + std::to_string(carry_metadata(target.c_str(), &pair.source, &pair.target));
    seen += ", delete " + outcome(delete_target(target.c_str(), &pair.target));
    end_copy(&pair);
    DWORD attributes = GetFileAttributesA(elsewhere.c_str());
    return seen + ((attributes & FILE_ATTRIBUTE_READONLY) == 0 ? ", theirs untouched" : ", theirs made read-only");
}

// What became of the file another user put under the target's name.
std::string theirs_after(const std::string &name)
{
    DWORD attributes = GetFileAttributesA(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return "theirs gone";
    return (attributes & FILE_ATTRIBUTE_READONLY) ? "theirs made read-only" : "theirs stays";
}

// Another file under the target's name just before one later step of its
// copy from a read-only source, a fresh copy for each step: the step must
// refuse it or act on the file created, never on theirs.
std::string step_after_takeover(const std::string &directory, int step)
{
    std::string source = joined(directory, "source"), target = joined(directory, "target");
    copy_pair pair;
    if (!make_file(source, "content") || !make_read_only(source) || !open_source(source.c_str(), &pair.source) ||
        !create_target(target.c_str(), &pair.source, &pair.target))
        return setup_failed();
    bool reopened = step == 0 || reopen_target(target.c_str(), &pair.target);
    if (reopened && step == 3) {
        CloseHandle(pair.target.handle);
        pair.target.handle = INVALID_HANDLE_VALUE;
    }
    if (!reopened || !contract_replace_with_file(target)) {
        std::string seen = setup_failed();
        end_copy(&pair);
        return seen;
    }
    std::string seen;
    switch (step) {
    case 0:
        seen = "reopen " + outcome(reopen_target(target.c_str(), &pair.target));
        seen += pair.target.replaced ? " (replaced)" : "";
        break;
    case 1:
        seen = "flush " + outcome(flush_target(&pair.target));
        break;
    case 2:
        seen = "metadata step " + std::to_string(carry_metadata(target.c_str(), &pair.source, &pair.target));
        break;
    default:
        seen = "delete " + outcome(delete_target(target.c_str(), &pair.target));
    }
    end_copy(&pair);
    return seen + ", " + theirs_after(target);
}

std::string target_name_taken_before_each_later_step(const std::string &directory)
{
    std::string seen;
    for (int step = 0; step < 4; step++) {
        std::string own = joined(directory, std::to_string(step).c_str());
        if (!CreateDirectoryExA(directory.c_str(), own.c_str(), nullptr))
            return seen + setup_failed();
        seen += step_after_takeover(own, step) + "; ";
    }
    return seen;
}

// The source's times and attributes (and on Linux its owner, set-id bit,
// ACL and extended attributes) on the complete target.
std::string metadata_carried(const std::string &directory)
{
    std::string source = joined(directory, "source"), target = joined(directory, "target");
    if (!make_file(source, "content") || !make_read_only(source) || !contract_give_extras(source))
        return setup_failed();
    copy_pair pair;
    if (!open_source(source.c_str(), &pair.source) || !create_target(target.c_str(), &pair.source, &pair.target))
        return setup_failed();
    std::string seen = "step " + std::to_string(carry_metadata(target.c_str(), &pair.source, &pair.target));
    end_copy(&pair);
    DWORD wanted = GetFileAttributesA(source.c_str()), got = GetFileAttributesA(target.c_str());
    seen += got == wanted ? ", the source's attributes" : ", " + hex(got) + " for " + hex(wanted);
    std::string extras = contract_carried_extras(target);
    return extras.empty() ? seen : seen + ", " + extras;
}

// The target's deletion, and whether its name is gone once the copy's
// handles are closed.
std::string deletion_seen(const std::string &target, copy_pair *pair)
{
    std::string seen = "delete " + outcome(delete_target(target.c_str(), &pair->target));
    end_copy(pair);
    return seen + (GetFileAttributesA(target.c_str()) == INVALID_FILE_ATTRIBUTES ? ", gone" : ", still there");
}

// A partial target deleted while its name is still its own; made
// read-only first (as its template makes it on Windows), where the bit
// goes first if it bars the deletion.
std::string partial_target_deleted_made(const std::string &directory, bool read_only)
{
    copy_pair pair;
    if (!begin_copy(directory, &pair))
        return setup_failed();
    std::string target = joined(directory, "target");
    CloseHandle(pair.target.handle);
    pair.target.handle = INVALID_HANDLE_VALUE;
    if (read_only && !make_read_only(target)) {
        end_copy(&pair);
        return setup_failed();
    }
    return deletion_seen(target, &pair);
}

std::string partial_target_deleted(const std::string &directory)
{
    return partial_target_deleted_made(directory, false);
}

std::string read_only_partial_target_deleted(const std::string &directory)
{
    return partial_target_deleted_made(directory, true);
}

// The deletion an interruption makes while the copy still holds the target
// open for writing: it goes, at the latest once the copy's handle closes.
std::string target_deleted_while_held(const std::string &directory)
{
    copy_pair pair;
    if (!begin_copy(directory, &pair))
        return setup_failed();
    return deletion_seen(joined(directory, "target"), &pair);
}

// Which of the two files a name holds: the copy's ("content") or the one
// another user put in its place ("theirs").
std::string held_by(const std::string &name)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data))
        return "nothing";
    return data.nFileSizeLow == 7 ? "ours" : data.nFileSizeLow == 6 ? "theirs" : "size " + hex(data.nFileSizeLow);
}

// Another file under the temporary's name, ours moved aside, just before
// the complete copy is moved to its final name: the move must take ours
// or refuse, never give theirs the final name.
std::string temporary_name_taken_before_the_move(const std::string &directory)
{
    copy_pair pair;
    if (!begin_copy(directory, &pair))
        return setup_failed();
    std::string temporary = joined(directory, "target"), final_name = joined(directory, "final");
    pair.target.to_be_moved = true;
    metadata_step step = carry_metadata(temporary.c_str(), &pair.source, &pair.target);
    if (step != METADATA_CARRIED || !contract_replace_with_file(temporary)) {
        std::string seen = setup_failed();
        end_copy(&pair);
        return seen;
    }
    publish_step published =
        publish_target(temporary.c_str(), final_name.c_str(), &pair.target, PUBLISH_BY_RENAME, false);
    std::string seen = published == PUBLISHED ? "moved"
                                              : "move step " + std::to_string(published) + " " +
                                                    failed_with(GetLastError());
    end_copy(&pair);
    return seen + ", final name holds " + held_by(final_name) + ", temporary name holds " + held_by(temporary);
}

}  // namespace

// ---- the table -------------------------------------------------------

// Error codes: 1 ERROR_INVALID_FUNCTION, 2 ERROR_FILE_NOT_FOUND, 5
// ERROR_ACCESS_DENIED, 18 ERROR_NO_MORE_FILES, 32 ERROR_SHARING_VIOLATION,
// 50 ERROR_NOT_SUPPORTED, 80 ERROR_FILE_EXISTS, 120
// ERROR_CALL_NOT_IMPLEMENTED, 145 ERROR_DIR_NOT_EMPTY, 183
// ERROR_ALREADY_EXISTS, 1006 ERROR_FILE_INVALID, 1921
// ERROR_CANT_RESOLVE_FILENAME.
//
// The Windows column is what the Windows program shows under Wine (8.0);
// where Windows itself shows something else, a comment says what and why.
// Columns: scripted platform, Linux layer, Windows program.
const contract_case CONTRACT_CASES[] = {
    {"ReadAtTheEndGivesSuccessWithNoBytes", read_at_the_end, "10 bytes;0 bytes;", "10 bytes;0 bytes;",
     "10 bytes;0 bytes;"},
    {"ListingHoldsDotEntriesAndEndsWithNoMoreFiles", listing, ". .. a s then fails with 18",
     ". .. a s then fails with 18", ". .. a s then fails with 18"},
    // Windows says ERROR_FILE_EXISTS; Linux has one EEXIST for files and
    // directories, which the layer maps to ERROR_ALREADY_EXISTS.
    {"CreateNewOnAnExistingNameFails", create_new_on_an_existing_name, "fails with 80", "fails with 183",
     "fails with 80"},
    {"DirectoryOnAnExistingOneGivesAlreadyExists", directory_on_an_existing_one, "fails with 183",
     "fails with 183", "fails with 183"},
    // Windows reuses what shows as a directory, a junction too; Linux
    // only a directory of its own.  Under Wine no link can be staged.
    {"OnlyADirectoryIsReused", reuse_what_is_there, "reused; reused; fails with 183; ",
     "reused; fails with 183; fails with 183; ", "setup fails with 2"},
    // Wine's CreateFile ignores its template (Windows: "the template's");
    // carry_metadata gives the target its attributes all the same.
    {"TemplateGivesItsAttributes", template_gives_its_attributes, "the template's", "the template's",
     "0x20 for the template's 0x21"},
    {"ReadOnlyBitRoundTrips", read_only_bit_round_trip, "read-only, then as before", "read-only, then as before",
     "read-only, then as before"},
    // Windows gives a directory its template's attributes as it is made,
    // and finish_target_directory has nothing left to do.  Wine's
    // CreateDirectoryEx ignores the template (Windows: "filled, then the
    // template's"), so under Wine a copied directory keeps no attributes.
    {"LateDirectoryModeIsApplied", late_directory_mode, "filled, then the template's", "filled, then the template's",
     "filled, then 0x10 for the template's 0x12"},
    // Linux has no share modes: the layer does not enforce them.
    {"WriterBesideAReaderSharingReadOnly", writer_beside_a_reader, "fails with 32", "opens", "fails with 32"},
    // unlink asks for rights on the directory, not on the file.
    {"DeleteAReadOnlyFile", delete_a_read_only_file, "fails with 5", "deleted", "fails with 5"},
    // A file without holes is all data, and asking does not move the
    // position the next read starts at.  Wine has no allocated ranges
    // (Windows on NTFS: "0+10 then 10 bytes"); the copy then reads it all.
    {"AllocatedRangesOfADenseFileLeaveThePosition", allocated_ranges_then_read, "0+10 then 10 bytes",
     "0+10 then 10 bytes", "query fails with 50 then 10 bytes"},
    // Wine cannot reserve space (Windows: "reserved, size 0; ..."); the
    // copy goes on without the reservation.
    {"ReservationKeepsTheSizeEndOfFileSetsIt", reserve_then_set_the_end, "reserved, size 0; end set, size 70000",
     "reserved, size 0; end set, size 70000", "reserve fails with 120; end set, size 70000"},
    // Only a disk or volume has a length: Windows refuses a file with 1,
    // Wine with 50.
    {"DeviceLengthOfAFileIsRefused", device_length_of_a_file, "fails with 1", "fails with 1", "fails with 50"},
    // The Windows program never flushes a whole volume, which takes
    // administrator rights: every file is flushed on its own.
    {"KeptHandleFlushesTheFileSystem", kept_handle_flushes_the_file_system,
     "kept, file system flushed, file flushed, again", "kept, file system flushed, file flushed, again",
     "kept, fails with 50, file flushed, fails with 50"},
    // ENOTEMPTY (39) comes as APPLICATION_ERROR_BIT | errno; Windows, as
    // Wine, says ERROR_DIR_NOT_EMPTY.
    {"RemoveOnlyAnEmptyDirectory", remove_directories, "empty removed (gone), full fails with 5",
     "empty removed (gone), full fails with 536870951", "empty removed (gone), full fails with 145"},
    {"FileHasStoredContent", type_of_a_file, "disk", "disk", "disk"},
    {"AllOnesAccessTimeChangesNothing", all_ones_access_time, "accepted, times as they were",
     "accepted, times as they were", "accepted, times as they were"},
    {"OpenTargetSharingDeletionCanBeDeleted", delete_an_open_target, "deleted, gone", "deleted, gone",
     "deleted, gone"},
    // Wine 8's CreateSymbolicLink reports success and makes no link, so
    // no row that needs a link can be staged under Wine.  On Windows, with
    // the right to make links, these rows are meant to show the other
    // columns' value; they have not been run there.
    {"LinkToADirectoryIsListedAsALinkAndHasItsIdentity", link_to_a_directory,
     "link, the directory's identity, not its subdirectory's", "link, the directory's identity, not its subdirectory's",
     "setup fails with 2"},
    {"LinksThatLeadNowhereAreListedAndFailToOpen", links_that_lead_nowhere,
     "dead: link, fails with 2; x: link, fails with 1921; ", "dead: link, fails with 2; x: link, fails with 1921; ",
     "setup fails with 2"},
    {"ThreadAnswersThroughAutoResetEventsWithItsOwnLastError", thread_and_events,
     "1 run, answered, ended, last errors apart", "1 run, answered, ended, last errors apart",
     "1 run, answered, ended, last errors apart"},
    {"FilesOfOneDirectoryShareADisk", files_of_one_directory_share_a_disk, "one disk", "one disk", "one disk"},
    // Windows' share mode keeps writers away from a source; Linux has
    // none, and the look at the end finds the change.
    {"SourceChangedAfterItsOpen", source_changed_after_its_open, "writer refused, 10 bytes, unchanged",
     "written, 14 bytes, fails with 1006", "writer refused, 10 bytes, unchanged"},
    // Every platform knows the file created by its identity, taken as it is
    // created, and finds another file under the name at the reopen and at
    // the deletion.
    {"TargetNameTakenByAnotherFile", target_name_taken_by_another_file,
     "reopen ok; then reopen fails with 1006 (replaced), delete fails with 1006, theirs stays",
     "reopen ok; then reopen fails with 1006 (replaced), delete fails with 1006, theirs stays",
     "reopen ok; then reopen fails with 1006 (replaced), delete fails with 1006, theirs stays"},
    // Steps: 0 METADATA_CARRIED, 3 METADATA_ATTRIBUTES.  The Windows
    // program sets the attributes through the target's own handle, on the
    // file created wherever its name went, and Linux refuses to set them by
    // a name that is no longer its file's; the scripted platform's handles
    // follow their names, so its handle reaches the file put there.  Each
    // deletion opens the name and finds another file.
    {"TargetNameTakenBeforeEachLaterStep", target_name_taken_before_each_later_step,
     "reopen fails with 1006 (replaced), theirs stays; flush ok, theirs stays; metadata step 0, theirs made "
     "read-only; delete fails with 1006, theirs stays; ",
     "reopen fails with 1006 (replaced), theirs stays; flush ok, theirs stays; metadata step 3, theirs stays; delete "
     "fails with 1006, theirs stays; ",
     "reopen fails with 1006 (replaced), theirs stays; flush ok, theirs stays; metadata step 0, theirs stays; "
     "delete fails with 1006, theirs stays; "},
    // Linux sets nothing through the link.  Wine makes no link (see
    // above); on Windows the attributes go through the target's handle,
    // and the deletion opens the link itself and finds it another file.
    {"TargetNameTakenByALink", target_name_taken_by_a_link, "metadata step 0, delete fails with 1006, theirs untouched",
     "metadata step 3, delete fails with 1006, theirs untouched", "setup fails with 2"},
    // Linux finds the temporary's name no longer its file's and refuses.
    // The Windows program moves the file through the target's own handle,
    // and Windows moves ours, wherever its name went ("moved, final name
    // holds ours, temporary name holds theirs"); Wine moves what has the
    // name the handle was opened by, theirs, which the look at the final
    // name after the move finds.  The scripted platform moves by name.
    {"TemporaryNameTakenBeforeTheMove", temporary_name_taken_before_the_move,
     "moved, final name holds theirs, temporary name holds nothing",
     "move step 2 fails with 1006, final name holds nothing, temporary name holds theirs",
     "move step 2 fails with 1006, final name holds theirs, temporary name holds nothing"},
    // Running as root, the owner comes too; the set-group-ID bit stays
    // with it.  Windows carries the hidden and system bits and the times.
    {"MetadataCarried", metadata_carried, "step 0, the source's attributes",
     "step 0, the source's attributes, owner 65534:65534, mode 2640, user.kestrow kept, ACL",
     "step 0, the source's attributes, hidden, system, the source's write time"},
    {"PartialTargetDeleted", partial_target_deleted, "delete ok, gone", "delete ok, gone", "delete ok, gone"},
    {"ReadOnlyPartialTargetDeleted", read_only_partial_target_deleted, "delete ok, gone", "delete ok, gone",
     "delete ok, gone"},
    {"TargetDeletedWhileTheCopyHoldsIt", target_deleted_while_held, "delete ok, gone", "delete ok, gone",
     "delete ok, gone"},
};

const size_t CONTRACT_CASE_COUNT = sizeof CONTRACT_CASES / sizeof CONTRACT_CASES[0];

const char *contract_expected(const contract_case &c)
{
    switch (contract_platform_under_test()) {
    case SCRIPTED_PLATFORM:
        return c.scripted;
    case LINUX_LAYER:
        return c.linux_layer;
    case WINDOWS_PROGRAM:
        break;
    }
    return c.windows;
}

std::string contract_observe(const contract_case &c)
{
    std::string directory = contract_fresh_directory();
    std::string seen = c.observe(directory);
    contract_remove_directory(directory);
    return seen;
}
