// kestrow's own platform calls for --archive, beside those for a copy's
// target (targets.h) and final names (final_names.h): an entry looked at
// as itself, never through a link; a symbolic link, a FIFO or a device
// node made again as what it is; and a further name of a file already
// copied made as a hard link to that copy.  Bodies in
// platform/posix/archive.cpp and platform/win/archive.cpp.  A call that
// fails leaves the last error set.
#ifndef KESTROW_PLATFORM_ARCHIVE_H
#define KESTROW_PLATFORM_ARCHIVE_H

#include <cstdint>

#include "final_names.h"
#include "targets.h"

// What an entry is in itself.  ENTRY_OTHER is what the copy cannot make
// again (a socket, a door): it is passed over with a notice.
enum entry_kind {
    ENTRY_REGULAR,
    ENTRY_DIRECTORY,
    ENTRY_LINK,
    ENTRY_FIFO,
    ENTRY_CHARACTER_DEVICE,
    ENTRY_BLOCK_DEVICE,
    ENTRY_OTHER,
};

// An entry as it is, never followed: its kind, its identity and how many
// names it has (a regular file with more than one may be met again under
// another), and the record that names its temporary (temporary_name.h).
struct entry_look {
    entry_kind kind;
    file_identity identity;
    uint32_t links;
    source_record record;
};

// False with the last error set where the name cannot be looked at.
bool look_at_entry_itself(const char *name, entry_look *look);

// The steps of remaking an entry that is not a regular file or a
// directory: its source looked at again (it must still be the entry looked
// at, else ERROR_FILE_INVALID) and read (a link's text), the entry made
// under its temporary name, its owner and mode, its times, its move to the
// final name, never over anything (ERROR_FILE_EXISTS where something has
// it), and the flush that makes the new name durable.
enum remake_step {
    REMADE,
    REMAKE_SOURCE,
    REMAKE_CREATE,
    REMAKE_ATTRIBUTES,
    REMAKE_TIMES,
    REMAKE_MOVE,
    REMAKE_ENTRY_FLUSH,
};

// Makes a copy of the link, FIFO or device node `source` (as `look` found
// it) under `temporary`, beside its final name: under the checked parent
// on Linux, a device only where the system lets the user make one.
// `record` takes its identity, for delete_target.  A link is made whole,
// with its text, in one step.  REMADE, REMAKE_SOURCE or REMAKE_CREATE.
remake_step remake_entry(const char *source, const entry_look *look, const char *temporary, target_file *record);

// Gives the entry made by remake_entry its source's owner (as root) and
// mode (a node; a link has none of its own), then its times, and moves it
// to `final_name` without replacing: by a rename, or where the file system
// has none that refuses to replace, by a link and the removal of the
// temporary.  The new name is durable on return unless
// `entry_flushed_later`, which says that a flush of the whole file system
// follows before the run ends.  Returns the step that failed, with the last
// error set, or REMADE; the caller removes the temporary, where it is still
// there.
remake_step finish_remade_entry(const char *source, const entry_look *look, const char *temporary,
                                const char *final_name, const target_file *record, bool entry_flushed_later);

// Whether `name` is already a copy of the link or node `source`: the same
// kind, and the same text (a link) or device numbers (a device).
bool holds_remade_copy_of(const char *name, const char *source, const entry_look *look);

// With --continue: removes what an earlier run left under `temporary` for
// the link or node `source` when it is plainly that run's own: an entry of
// the same kind and text (a link) or device numbers, owned by the user the
// run gives its targets to.  True when nothing is left there, or when what
// is there is not such a leftover (its creation then fails and tells).
bool remove_leftover_entry(const char *temporary, const char *source, const entry_look *look);

// Makes `name` a further name of the complete copy `copy`, never over
// anything (ERROR_FILE_EXISTS), in a target directory through its checked
// parent; durable on return unless `entry_flushed_later` (as above).  False
// with ERROR_NOT_SUPPORTED where the file system that holds `copy` has no
// hard links (exFAT, FAT) or takes no more of them.
bool link_to_copy(const char *copy, const char *name, bool entry_flushed_later);

// Whether `name` and `copy` are two names of one file already (a hard link
// an earlier run made).
bool names_one_file(const char *name, const char *copy);

#endif
