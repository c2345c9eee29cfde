// kestrow's own platform calls, named for what the copy means: a source
// opened for its copy, a target created, reopened, flushed, given its
// metadata or deleted, and the identity that tells one file from another.
// Each has a body per platform (platform/win/targets.cpp; on Linux
// platform/posix/sources.cpp and targets.cpp); the plain calls keep their
// Win32 names (platform.h).  A call that fails leaves the last error set.
#ifndef KESTROW_PLATFORM_TARGETS_H
#define KESTROW_PLATFORM_TARGETS_H

#include <cstdint>

#include "platform.h"

// Whether the device that holds the named file or directory is known to
// have no seek penalty (a solid-state drive), so that several files may be
// copied at once (Linux: the whole disk's queue/rotational in sysfs is 0).
// False where it has one or cannot be told.
bool without_seek_penalty(const char *path);

// Which file a handle stands for: its volume (Windows' serial number, the
// whole 64-bit device on Linux) and its index on it (the inode on Linux).
struct file_identity {
    uint64_t volume;
    uint64_t index;
};

bool read_identity(HANDLE file, file_identity *identity);

static inline bool same_identity(const file_identity &a, const file_identity &b)
{
    return a.volume == b.volume && a.index == b.index;
}

// What a source was as it was opened, where the platform cannot keep
// writers away while it is read (Linux has no share modes): its size, and
// its last-write and change times in nanoseconds.  `known` is false where
// nothing is to be compared (Windows' share mode keeps writers out).
struct source_stamp {
    bool known;
    uint64_t size;
    int64_t write_time;
    int64_t change_time;
};

// A source open for its copy: unbuffered, sequential, shared only with
// readers, opened without waiting (a FIFO or a device with no writer),
// its last-access time kept as it is where the platform allows.
// `at_end` is the source as source_unchanged saw it at the end of its
// content (`end_seen`), the look whose times the copy gets: a copy may be
// given them long after (a batch), and a source rewritten meanwhile must
// not lend its newer times to the older content.  Where that look failed
// (Windows), `end_error` is its error, which carry_metadata reports.
struct source_file {
    HANDLE handle;
    source_stamp stamp;
    bool end_seen;
    BY_HANDLE_FILE_INFORMATION at_end;
    DWORD end_error;
};

// False with the last error set, and `handle` INVALID_HANDLE_VALUE, when
// the source cannot be opened.
bool open_source(const char *name, source_file *source);

// Asked once its end has been read: false with ERROR_FILE_INVALID when the
// source changed since open_source, or with the error of the look itself.
// True with that look kept in `at_end` (Windows: a look at that moment,
// which the share mode keeps writers from changing).
bool source_unchanged(source_file *source);

// What a platform carries to a target beyond its times and attribute word,
// read as the target is created (Linux: the source's owner, mode and
// extended attributes).  Owned by the target record; null where nothing is
// carried.
struct carried_metadata;

// A target this run created, as long as the copy knows it.  `handle` is
// the unbuffered write-through handle, then the reopened ordinary one.
// `identity` is the file created, taken as it is created: every later step
// that reaches it by its name acts only while the name still refers to it,
// and `replaced` tells that it no longer does.
// `covered_by_file_system_flush` is set by the batch once a flush of the
// target's whole file system has made it durable, so that its own flush
// has nothing left to do.  `to_be_moved` tells that it is written under a
// temporary name and moved to its final one once complete
// (final_names.h): carry_metadata then leaves its handle open for the
// flush that makes the times and attributes durable with the data.
struct target_file {
    HANDLE handle;
    file_identity identity;
    bool replaced;
    bool covered_by_file_system_flush;
    bool to_be_moved;
    carried_metadata *carried;
};

// Creates the target exclusively (never over an existing name), for
// unbuffered write-through writes and shared for deletion, with the
// source's attributes, and takes its identity; a target whose identity
// cannot be read is deleted again and the creation fails.  On Linux,
// within a target directory of this run it is made only while that
// directory's name is still that directory, and as root it takes the
// source's owner.
bool create_target(const char *name, const source_file *source, target_file *target);

// Closes the unbuffered handle and opens the target by its name again for
// the ordinary writes of a remainder, never following a link there; the
// reopened file must be the one created (else ERROR_FILE_INVALID, with
// `replaced` set).  A read-only bit from the source is cleared for it, on
// the file created only.
bool reopen_target(const char *name, target_file *target);

// Makes what was written to the target durable.
bool flush_target(target_file *target);

// Opens the finished target by its name again to read it back from its
// drive (--verify), never following a link there: for reading only (shared
// with the copy's own handle, which stays open) and bypassing the system's
// cache, so that every read asks the drive; where a Linux file system
// refuses unbuffered reads, the file's pages are dropped from the cache
// first.  The reads are unbuffered ones (whole units from unit offsets, the
// last one ending at the file's end).  The file must be the one created
// (else ERROR_FILE_INVALID, with `replaced` set).  False with the last
// error set, and *file INVALID_HANDLE_VALUE, on failure.
bool open_for_read_back(const char *name, target_file *target, HANDLE *file);

// For the bodies of open_for_read_back: closes a handle that failed its
// check, keeping the check's error.  Returns false.
static inline bool give_up_read_back(HANDLE *file)
{
    DWORD error = GetLastError();
    CloseHandle(*file);
    *file = INVALID_HANDLE_VALUE;
    SetLastError(error);
    return false;
}

// The step of carry_metadata that failed.
enum metadata_step { METADATA_CARRIED, METADATA_SOURCE_INFO, METADATA_TIMES, METADATA_ATTRIBUTES };

// Gives the complete target its source's times (those of `at_end` once the
// end was seen, else a look now) and attributes and closes both handles
// (the target's stays open when it is to be moved): on the file created
// only.  Windows sets the attributes through the target's handle, the
// read-only bit with them after the times, before the close; Linux closes
// first and sets the mode, owner's set-id bits, ACLs and extended
// attributes by name, only while the name is still this file.
// Returns the step that failed, with the last error set, or
// METADATA_CARRIED.  The carried metadata is released either way.
metadata_step carry_metadata(const char *name, source_file *source, target_file *target);

// Deletes the target by its name, only while the name is still this file
// (else ERROR_FILE_INVALID); a read-only bit from the source is cleared
// for it where the platform needs that.  The record's handle may still be
// open (an interruption: the handler calls this while the copy goes on,
// from a thread of its own on Windows) or closed (the copy's own cleanup
// closes it first); it is never used, since the copy may close it at any
// moment and its value then stand for another file.  Windows opens the
// name for deletion, checks the file opened and marks that very file;
// Linux checks the name and then unlinks it.  Async-signal-safe on Linux,
// for the interruption handler.
bool delete_target(const char *name, const target_file *target);

// Gives back what the record holds (its handle stays as it is).
void release_target(target_file *target);

// Whether a name already there, where a target directory was to be made,
// is a directory to reuse: one of its own (Linux: opened O_NOFOLLOW|
// O_DIRECTORY under its checked parent), then recorded as a target
// directory.  Anything else, a link to a directory among them, is in the
// way: false with ERROR_ALREADY_EXISTS.
bool reuse_target_directory(const char *name);

// A target directory this run created keeps a working mode that lets its
// entries be made (Linux: the running user's, owner-only; Windows needs
// none) until this gives it its final one: the template's owner (as root),
// permission bits and extended attributes, through the descriptor the
// directory was made with.  `directory` is the target directory opened
// for writing, for its times, once its entries are in.  A reused
// directory keeps its own.
bool finish_target_directory(HANDLE directory);

// With `adopt` (a continued run), an existing directory met where a target
// directory is to be made, and owned by the user the run gives its targets
// to, is taken on as one this run created: it keeps a working mode until
// finish_target_directory gives it its template's (Linux; Windows gives a
// directory its attributes as it is made, and changes no existing one).
void continue_in_existing_directories(bool adopt);

// For an interrupted run: every directory still waiting for its final mode
// gets it now, through the descriptor it was made with.  Async-signal-safe.
void finish_target_directories_now(void);

#endif
