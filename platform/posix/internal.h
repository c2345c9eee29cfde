// What the files of the Linux layer share: the handle record, the last
// error, the conversions between modes and attributes, and the late mode of
// the directories this process creates.  Nothing outside platform/posix/
// includes it.
#ifndef KESTROW_PLATFORM_POSIX_INTERNAL_H
#define KESTROW_PLATFORM_POSIX_INTERNAL_H

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "../final_names.h"
#include "../targets.h"
#include "win32_posix.h"

// ---------------------------------------------------------------------
// Last error (errors.cpp)

// Records errno, or the given errno value, as the thread's last error.
void fail_with_errno(void);
void fail_with(int errno_value);

// ---------------------------------------------------------------------
// Handles (handles.cpp)

enum handle_kind { FILE_HANDLE, DIRECTORY_HANDLE, FIND_HANDLE, THREAD_HANDLE, EVENT_HANDLE };

// Direct transfers need offsets and lengths in whole logical blocks; this
// covers 512-byte and 4 KiB sectors alike.
static const uint64_t DIRECT_ALIGNMENT = 4096;

struct posix_handle {
    handle_kind kind;
    int fd;
    // FILE_HANDLE of a target created under a target directory: that
    // directory's checked descriptor, kept for the reopen of the target's
    // remainder (take_target_parent), or else closed with the handle; -1
    // where there is none.
    int parent_fd;
    // FILE_HANDLE: reads and writes bypass the page cache with O_DIRECT.
    bool direct;
    // FILE_HANDLE: the file system refused O_DIRECT, so the pages each
    // transfer touched are dropped after it.
    bool drop_cache;
    // FILE_HANDLE: the offset of the next transfer, which every transfer
    // and seek goes through this layer to change.
    uint64_t position;
    // FILE_HANDLE: the file's size when last looked at, for direct reads
    // that ask no more than the file holds; only for regular files.
    bool bounded_reads;
    uint64_t known_size;
    // FILE_HANDLE opened for reading: its information when opened: its
    // type (GetFileType), the mode a file created with it as the template
    // takes, and a source's stamp (open_source).
    bool opened_known;
    struct stat opened;
    // FILE_HANDLE of a target: the file's identity, where it is known
    // (identity_known), taken as the file was created or opened again and
    // checked.  An open descriptor's file never changes, so read_identity
    // needs no second look.
    dev_t device;
    ino_t inode;
    bool identity_known;
    // FILE_HANDLE: marked sparse (FSCTL_SET_SPARSE), so a reservation
    // checks the free space in place of allocating from the start.
    bool sparse;
    // FILE_HANDLE: a search for data moved the descriptor's offset and it
    // could not be put back; the next read puts it back first.
    bool offset_lost;
    // DIRECTORY_HANDLE: a path descriptor (O_PATH), which some calls reach
    // only through its path under /proc, and whether it was opened for
    // writing.
    bool path_only;
    bool for_writing;
    // DIRECTORY_HANDLE for writing: its late mode has been looked for
    // (finish_target_directory).
    bool late_mode_done;
    // FIND_HANDLE
    DIR *listing;
    // THREAD_HANDLE, EVENT_HANDLE (threads.cpp)
    struct posix_sync *sync;
};

// A zeroed record of the kind, without a descriptor; null with the last
// error set when there is no memory.
posix_handle *new_handle(handle_kind kind);
void free_handle(posix_handle *h);

// The record behind a handle of any kind, or null with the last error set.
posix_handle *valid_handle(HANDLE handle);
// The record behind a handle of the kind, or null with the last error set.
posix_handle *handle_of(HANDLE handle, handle_kind kind);
// Either kind that has a descriptor to fstat.
posix_handle *descriptor_handle_of(HANDLE handle);

// fstat of the handle's descriptor; false with the last error set.
bool stat_handle(const posix_handle *h, struct stat *st);
// The checked parent that a target's handle keeps (parent_fd), taken from
// it: AT_FDCWD where it keeps none.
int take_target_parent(HANDLE file);
// Records the identity that `st`, a look at the handle's own descriptor,
// gives (identity_known).
void keep_identity(posix_handle *h, const struct stat &st);
// A look at a file as GetFileInformationByHandle gives it (attributes.cpp).
void describe_file(const struct stat &st, LPBY_HANDLE_FILE_INFORMATION lpFileInformation);

// Closes a listing and frees its record (listings.cpp).
BOOL close_listing(posix_handle *h);

// Gives back a thread's or an event's record (threads.cpp).
BOOL close_sync_handle(posix_handle *h);

// ---------------------------------------------------------------------
// Modes, attributes and times (attributes.cpp)

static const mode_t PERMISSION_BITS = 07777;

// The path under /proc through which a descriptor's own file is reached
// by the calls that take no descriptor (a path descriptor has none of
// fchmod, fsetxattr).  `path` holds at least DESCRIPTOR_PATH_SIZE bytes.
static const size_t DESCRIPTOR_PATH_SIZE = 32;
void descriptor_path(int fd, char *path);

// A file that chmod and setxattr reach through its descriptor, or through
// the descriptor's path under /proc where it is a path descriptor only.
struct file_reach {
    int fd;
    bool path_only;
};

bool reach_chmod(file_reach file, mode_t mode);
bool reach_setxattr(file_reach file, const char *name, const void *value, size_t size);

// ---------------------------------------------------------------------
// Owners and set-id bits (owners.cpp)

// The permission bits a copy may have: the set-user-ID bit only when the
// copy's owner is the source's, the set-group-ID bit only when its group
// is the source's.
mode_t permitted_mode(mode_t mode, const struct stat &source, const struct stat &copy);

// Running as root, gives the new file or directory the source's owner and
// group (before its mode, since a change of owner clears set-id bits).
// Any other user cannot, and leaves them; nor can a file system that keeps
// no owners, and that is no failure.  False with errno set.
bool carry_owner(int fd, const struct stat &source);
// The same for a file just made and looked at (`copy`), which is changed
// only where its owner or group is not the source's; `copy` then holds the
// owner and group given.
bool carry_owner_to_new(int fd, const struct stat &source, struct stat *copy);
// Sets the mode; on a file system that keeps no owners, which refuses the
// set-id and sticky bits, the mode without them.  False with errno set.
bool set_mode_as_kept(file_reach file, mode_t mode);
// Whether the process runs as root, asked of the system once.
bool running_as_root(void);

// ---------------------------------------------------------------------
// Extended attributes (xattrs.cpp)

// The extended attributes of a source, read while it is open, to be set on
// its copy: the access ACL, the default ACL of a directory, user.*, and
// trusted.* and security.* when running as root.  `error` is the errno of
// a failed read, reported when they would have been set.
struct xattr_set {
    char *data;
    size_t length;
    int error;
};

void read_xattrs(int fd, bool directory, xattr_set *set);
// Sets them on the file; a file system without extended attributes takes
// none, and that is no failure.  False with errno set.
bool write_xattrs(file_reach file, const xattr_set &set);
void free_xattrs(xattr_set *set);
// Removes the ACLs that a new file or directory took from its parent's
// default ACL.  False with errno set.
bool drop_inherited_acls(int fd, bool directory);

// ---------------------------------------------------------------------
// A copy's targets (targets.cpp, files.cpp)

// The attribute word's mode (attributes.cpp).
mode_t mode_from_attributes(DWORD attributes);

// Creates the file for unbuffered writes (CREATE_NEW), within a target
// directory through its checked descriptor (open_entry_parent), taking
// the template's mode, and with `record` as a copy's target: the
// template's owner first (as root), and then the record's identity and
// carried metadata (keep_carried_metadata).
HANDLE create_checked_file(LPCSTR name, DWORD flags, HANDLE template_file, target_file *record);
bool keep_carried_metadata(target_file *record, const struct stat &copy, const struct stat &source, int source_fd);
// A temporary an earlier run left, opened again for writing as
// create_checked_file opens a new one, through the checked parent, never
// following a link, and only while it is the regular, singly linked file
// `device` and `inode` name (else ERROR_FILE_INVALID).
HANDLE reopen_checked_leftover(LPCSTR name, DWORD flags, HANDLE template_file, target_file *record, dev_t device,
                               ino_t inode);

// The mode of the name's own file, never through a link.  With a record,
// only while the name still refers to its file (ERROR_FILE_INVALID
// otherwise), with the set-id bits that its owner and group permit and,
// for the `final` mode, its source's extended attributes before it.
bool set_own_mode(LPCSTR name, mode_t mode, const target_file *record, bool final);

// fdatasync where `needed`, then the cached pages dropped.
bool flush_descriptor(posix_handle *h, bool needed);

// ---------------------------------------------------------------------
// Directories (directories.cpp)

// Where a new file or directory is created: where its parent is a target
// directory of this process, created or reused, the name within it and a
// path descriptor of the parent, opened without following a link and
// checked to be that directory; else the whole name and AT_FDCWD.
struct entry_parent {
    int fd;
    const char *name;
    // The directory is one this run made (target_directory's `made`).
    bool made = false;
};

// False with the last error set where the parent is no longer the
// directory recorded: ELOOP for a link under its name, ERROR_FILE_INVALID
// for another directory.
bool open_entry_parent(LPCSTR path, entry_parent *parent);
void close_entry_parent(entry_parent *parent);
// The same for the creation of a file, which takes the parent that the
// look at its final name kept, where that names the same directory.
bool open_parent_for_file(LPCSTR path, entry_parent *parent);
// Keeps the checked parent of a final name just found free for the next
// open_parent_for_file on this thread, where that is the next use of a
// checked parent there; any other drops it.  The parent is closed for the
// caller either way.
void keep_entry_parent(LPCSTR path, entry_parent *parent);
// The device of the target directory of this run that holds `path`, from
// its record; false where the path's parent is no such directory.
bool recorded_parent_device(const char *path, dev_t *device);
// Whether `path`'s parent is a target directory that this run created (or
// took on as created): it has no default ACL until its entries are in, so
// an entry made in it inherits none.
bool in_created_target_directory(const char *path);
// Removes an entry that this process created and could not complete.
void remove_entry(const entry_parent &parent, bool directory);

// Opens a directory for its information and times, whatever the access.
HANDLE open_directory(LPCSTR path, DWORD access);

// ---------------------------------------------------------------------
// Final names (final_names.cpp), which --archive's entries take too

// The name's own entry, never a link's target, looked at under the checked
// parent: 0, or the look's errno, or -1 with the last error set where the
// parent cannot be had.
int look_at_entry(const char *name, struct stat *st);
// The name of `path` within the directory that `parent` stands for.
const char *name_under(const entry_parent &parent, const char *path);
// Whether the errno of a renameat2 or a linkat says that the file system
// has no such operation, as against a refusal of this one.
bool rename_flag_unsupported(int error);
bool links_unsupported(int error);
// Moves `temporary` to `final_name` in the parent's directory, never
// replacing, by a rename or by a link and the removal of the temporary.
bool move_without_replacing(const entry_parent &parent, const char *temporary, const char *final_name,
                            publish_way way);
// Whether `name` under the parent is the file or entry this run made
// (`target`'s identity); else false with the last error set.
bool holds_target(const entry_parent &parent, const char *name, const target_file &target);
// Makes the directory's entries durable: an fsync of the directory.
bool flush_directory(const entry_parent &parent, const char *final_name);
// Whether a syncfs of the file system of `fd` (on `device`) writes its
// files' data and entries to its own storage, so that a batch's flush can
// stand in for a file's or a directory's own (targets.cpp).
bool syncfs_writes_data_on(int fd, uint64_t device);
// Makes a new entry durable now, unless a flush of the whole file system
// follows that reaches that file system's storage.
bool flush_entry(const entry_parent &parent, const char *final_name, uint64_t device, bool flushed_later);

// Holds SIGINT, SIGTERM, SIGHUP and SIGQUIT off the calling thread, and
// gives it back the mask it had (console_events.cpp).  errno is kept.
void hold_console_signals(sigset_t *previous);
// True while a console signal's handler runs (console_events.cpp).
bool in_console_signal_handler(void);
void release_console_signals(const sigset_t *previous);

#endif
