// A scripted, in-memory stand-in for the platform layer: every function
// declared in platform/posix/win32_posix.h, working on a file system that
// lives in this process, recording each call and failing, shortening or
// disturbing chosen calls on request.  The engine links against it in
// place of kestrow_platform.
//
// Names are kept exactly as the engine passes them; a name's directory is
// the text before its last "/", and a name without "/" lives in the root,
// which always exists.  The stand-in behaves like Windows where that makes
// the engine's work harder: a new file takes its template's attributes
// (so a read-only source gives a read-only target), a read-only file can
// neither be opened for writing nor deleted or marked for deletion, an
// open file cannot be deleted unless it is shared for deletion, a file
// marked for deletion goes with its last handle, share modes are
// enforced, unbuffered transfers need aligned buffers and lengths, and
// creating or removing an entry changes its directory's last-write time.
#ifndef KESTROW_TESTS_UNIT_FAKE_PLATFORM_H
#define KESTROW_TESTS_UNIT_FAKE_PLATFORM_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/archive.h"
#include "platform/final_names.h"
#include "platform/posix/win32_posix.h"

// Error codes the stand-in sets beyond the ones the platform header names.
static const DWORD FAKE_ERROR_PATH_NOT_FOUND = 3;
static const DWORD FAKE_ERROR_INVALID_HANDLE = 6;
static const DWORD FAKE_ERROR_SHARING_VIOLATION = 32;
static const DWORD FAKE_ERROR_FILE_EXISTS = 80;
static const DWORD FAKE_ERROR_DISK_FULL = 112;
static const DWORD FAKE_ERROR_NEGATIVE_SEEK = 131;
static const DWORD FAKE_ERROR_MR_MID_NOT_FOUND = 317;
static const DWORD FAKE_ERROR_IO_DEVICE = 1117;
static const DWORD FAKE_ERROR_INVALID_FUNCTION = 1;
static const DWORD FAKE_ERROR_MORE_DATA = 234;

// Unbuffered transfers must use buffers, lengths and write positions that
// are whole multiples of this sector size.
static const DWORD FAKE_SECTOR_SIZE = 4096;

struct fake_node {
    bool is_directory;
    std::string content;
    DWORD attributes;
    FILETIME creation_time;
    FILETIME last_access_time;
    FILETIME last_write_time;
    // A directory's entry names in listing order, "." and ".." included.
    std::vector<std::string> entries;
    // A file with holes: the (offset, length) ranges that hold its data,
    // in order, which FSCTL_QUERY_ALLOCATED_RANGES reports.  Without them
    // the whole range asked for is reported, as for a file not marked
    // sparse.
    bool has_ranges;
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    // Marked sparse through FSCTL_SET_SPARSE.
    bool sparse;
    // The last FileAllocationInfo asked for.
    uint64_t allocation;
    // A block device: GetFileSize gives 0, IOCTL_DISK_GET_LENGTH_INFO this.
    bool is_device;
    uint64_t device_length;
    // The file index GetFileInformationByHandle gives: new for every node,
    // unless a test makes two nodes one: a junction or a link that leads to
    // another directory is a node with that directory's index.
    uint64_t index;
    // A link that leads nowhere: GetFileAttributesA gives the link's own
    // attributes, as on Windows, and every open fails with this error but
    // one of the link itself (FILE_FLAG_OPEN_REPARSE_POINT).
    DWORD open_error;
    // A directory whose listing is denied (as the junctions of a user
    // profile are): FindFirstFileA and opens for reading fail, an open for
    // its information only (access 0) succeeds.
    bool denies_listing;
    // Marked for deletion (FileDispositionInfo): it goes as the last handle
    // open on its name is closed, and no open of it succeeds meanwhile.
    bool delete_pending;
    // A symbolic link's or a junction's reparse record, as
    // FSCTL_GET_REPARSE_POINT gives it (platform/win/reparse_points.h);
    // empty for any other node, a link added by its attributes alone too.
    std::string reparse_record;
};

// One call the engine made.  Fields an operation has no use for stay zero.
struct fake_call {
    std::string op;
    // The name passed, or the name the handle passed belongs to.
    std::string name;
    // CreateDirectoryExA: the template directory.
    std::string template_name;
    HANDLE handle;
    HANDLE result_handle;
    HANDLE template_handle;
    DWORD access;
    DWORD share;
    DWORD disposition;
    // CreateFileA flags and attributes, VirtualAlloc allocation type,
    // VirtualFree free type, FormatMessageA flags, SetFilePointer method,
    // the attributes SetFileInformationByHandle(FileBasicInfo) sets.
    DWORD flags;
    // The flags the handle passed was opened with.
    DWORD handle_flags;
    // SetFileAttributesA attributes, FormatMessageA message id,
    // VirtualAlloc protection, DeviceIoControl code,
    // SetFileInformationByHandle class.
    DWORD value;
    // Bytes asked for (ReadFile, WriteFile, VirtualAlloc, VirtualFree),
    // the size set (SetFileInformationByHandle).
    uint64_t length;
    // Bytes moved.
    DWORD count;
    // Offset of the buffer passed in the transfer region that holds it,
    // -1 when it lies in none.
    int64_t buffer_offset;
    // The file position when a call on a file handle began (where a
    // transfer started); the new position after SetFilePointer, the size
    // from GetFileSize.
    uint64_t position;
    // ReadFile and WriteFile buffer, VirtualAlloc address asked for,
    // VirtualFree address, FormatMessageA text,
    // LocalFree address.
    const void *pointer;
    // VirtualAlloc result.
    const void *other_pointer;
    bool succeeded;
    DWORD error;
};

// Back to an empty file system, log and script, with message texts on.
void fake_reset(void);

void fake_add_directory(const std::string &name, DWORD attributes = FILE_ATTRIBUTE_DIRECTORY);
void fake_add_file(const std::string &name, const std::string &content,
                   DWORD attributes = FILE_ATTRIBUTE_ARCHIVE);
// A symbolic link with the text `text` (relative unless it starts with a
// drive or "\\"), a directory link where `directory`, as
// CreateSymbolicLinkA makes it; and a junction to the absolute `target`.
// Neither leads anywhere in the stand-in: an open of either but of the
// link itself fails with ERROR_PATH_NOT_FOUND.
void fake_add_symbolic_link(const std::string &name, const std::string &text, bool directory);
void fake_add_junction(const std::string &name, const std::string &target);
// The print name of the node's reparse record, empty where it has none.
std::string fake_link_text(const std::string &name);
// The node of that exact name, or null.
fake_node *fake_lookup(const std::string &name);
// Gives the file holes: only these (offset, length) ranges hold data.
void fake_set_allocated_ranges(const std::string &name, const std::vector<std::pair<uint64_t, uint64_t>> &ranges);
// Makes the file a block device of that length.
void fake_set_device_length(const std::string &name, uint64_t length);
// Grows (with 'Z' bytes) or cuts the file, as another process would.
void fake_set_size(const std::string &name, uint64_t size);

// The scripts count the calls of `op` (the Win32 function's name) whose
// name is `name`, or all of them when `name` is empty; `nth` starts at 1,
// and 0 picks every such call.
//
// A SetFileInformationByHandle call counts as well as
// "SetFileInformationByHandle(CLASS)", CLASS the name of its class
// (FileBasicInfo, FileDispositionInfo, FileAllocationInfo,
// FileEndOfFileInfo), for a script that picks one class.
//
// The chosen call fails with `error` and changes nothing.
void fake_fail(const std::string &op, int nth, DWORD error, const std::string &name = "");
// The chosen ReadFile or WriteFile moves at most `count` bytes and
// succeeds; a WriteFile leaves the last error ERROR_SUCCESS.
void fake_limit_count(const std::string &op, int nth, DWORD count, const std::string &name = "");
// `action` runs just before the chosen call does its work.
void fake_before(const std::string &op, int nth, std::function<void()> action,
                 const std::string &name = "");
// How many files may wait for one flush of their file system (0 after a
// reset: none wait, as on Windows), and the clock the batch's age is read
// from, which moves only when told to.
void fake_set_deferred_flush_limit(DWORD files);
void fake_advance_milliseconds(uint64_t milliseconds);
// GetFileType gives `type` for handles opened by that name.
void fake_set_file_type(const std::string &name, DWORD type);
// The console control handler the engine installed, or null.
PHANDLER_ROUTINE fake_console_routine(void);

// Makes standard output or standard error a terminal, or none (the default),
// for console_is_terminal.
void fake_set_terminal(console_stream stream, bool is_terminal);
// What was written to GetStdHandle(STD_ERROR_HANDLE).
const std::string &fake_standard_error(void);

// How a complete file reaches its final name: PUBLISH_IN_PLACE after a
// reset (written under it, as on a file system without a rename that
// refuses to replace), or moved there from its temporary name.
void fake_set_publish_way(publish_way way);

// FormatMessageA finds no text for any code.
void fake_without_message_text(void);

// The text FormatMessageA gives for `code`, less the line break it ends in.
std::string fake_message_text(DWORD code);

const std::vector<fake_call> &fake_log(void);
std::vector<fake_call> fake_calls(const std::string &op);
std::vector<fake_call> fake_calls(const std::string &op, const std::string &name);
// The SetFileInformationByHandle calls of one class on `name`.
std::vector<fake_call> fake_information_calls(FILE_INFO_BY_HANDLE_CLASS information_class, const std::string &name);
// Whether any call named `name` (as its name or its template).
bool fake_named(const std::string &name);

// Handles (files, directories, listings) still open.
int fake_open_handles(void);
// Handles passed that were never opened, already closed or of the wrong
// kind for the call.
int fake_invalid_handle_uses(void);
// Message texts from FormatMessageA not yet given back with LocalFree.
int fake_unfreed_messages(void);
// LocalFree calls for memory FormatMessageA did not hand out.
int fake_bad_frees(void);

// Source and target lie on one disk (the default) or on two, which is what
// files_share_a_disk answers; on two, the engine reads ahead in a thread
// of its own (CreateThread, which scripts can fail like any call).
void fake_set_one_disk(bool shared);
// Threads and events not yet closed.
int fake_open_sync_objects(void);

// A page-aligned region of `size` bytes that the log measures buffer
// offsets in, kept across resets, for tests that call the engine below
// the driver (which reserves its own through VirtualAlloc).
void *fake_transfer_region(size_t size);

#endif
