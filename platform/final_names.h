// kestrow's own platform calls for final names, beside those for a copy's
// target (targets.h): a target is created (create_target) under a
// temporary name beside its final one and moved there, never over
// anything, once it is complete on disk.  Bodies in
// platform/posix/final_names.cpp and platform/win/final_names.cpp.  A call
// that fails leaves the last error set.
#ifndef KESTROW_PLATFORM_FINAL_NAMES_H
#define KESTROW_PLATFORM_FINAL_NAMES_H

#include <cstdint>

#include "targets.h"

// What a source is as its copy begins: its identity, size, last-write and
// change times (nanoseconds on Linux, 100 ns units on Windows).  A copy cut
// short can be continued only while the source still has all of them.
struct source_record {
    uint64_t volume;
    uint64_t index;
    uint64_t size;
    int64_t write_time;
    int64_t change_time;
};

bool read_source_record(HANDLE source, source_record *record);

// True when nothing, not even a link that leads nowhere, has the name.
// False with ERROR_FILE_EXISTS when something has, else with the error of
// the look itself.  `listed_entry` tells that the name is that of an entry
// of the directory being walked, which no other entry of its listing has:
// where it lies in a directory this run made for that walk, and that no
// one but the running user or a privileged one may add to, a body may
// answer true without a look, since every step that gives the name (a
// move, a link, an exclusive creation) fails on a name taken since, as it
// must in any case.
bool name_is_free(const char *name, bool listed_entry);

// How a complete file reaches its final name on a file system: by a rename
// that refuses to replace, by a link that refuses to replace and the
// removal of the temporary name, or not at all (it is then written under
// its final name from the start).
enum publish_way { PUBLISH_BY_RENAME, PUBLISH_BY_LINK, PUBLISH_IN_PLACE };

// The way for the temporary name `temporary`, not yet created, where it is
// known already; false where it is to be found once the temporary exists
// (publish_way_for).  A temporary whose whole path is longer than the
// system takes, where the final path is not, is PUBLISH_IN_PLACE (Linux:
// 4,095 bytes).
bool known_publish_way(const char *temporary, publish_way *way);

// The way of the file system that holds the just created, still empty
// `temporary`: found once per file system, by renaming or linking the
// temporary to `temporary` + "~" and back, and remembered for the run.
// False, with the error of the rename back, where the temporary could not
// be given its name back: it is then removed.
bool publish_way_for(const char *temporary, publish_way *way);

// Hides the temporary where the system hides by an attribute (Windows);
// on Linux its leading dot hides it.  A failure only leaves it visible.
void hide_temporary(HANDLE target);

// How publish_target ended: the file has its final name (PUBLISHED, or
// PUBLISH_ENTRY_FLUSH when that name could not be made durable), or it is
// still the temporary, whose flush failed or whose move was refused.
enum publish_step { PUBLISHED, PUBLISH_FLUSH, PUBLISH_MOVE, PUBLISH_ENTRY_FLUSH };

// Makes the complete `temporary`'s data, times and attributes durable
// (fsync on Linux, unless a flush of its whole file system did:
// covered_by_file_system_flush; FlushFileBuffers on Windows), closes its
// handle and gives it the name `final_name` in the same directory, never
// replacing: PUBLISH_MOVE with ERROR_FILE_EXISTS when something has the
// name by then, and the temporary is left as it is.  On Linux the
// directory is reached through its checked descriptor, where it is a
// target directory of this run.  The new entry is durable on return
// unless `entry_flushed_later`, which says that a flush of the whole file
// system will follow before the run ends (Linux's batches).
publish_step publish_target(const char *temporary, const char *final_name, target_file *target, publish_way way,
                            bool entry_flushed_later);

// Whether `name` holds a complete copy of the open source: a regular
// file, not a link, with the source's size and last-write time (in the
// 100 ns units that times are carried in).
bool holds_copy_of(const char *name, HANDLE source);

// What a temporary left by an earlier run is, for the copy of `source`:
// nothing (LEFTOVER_NONE), or this run's own kind of leftover, a regular
// file of the user the run gives its targets to (on Linux the running user,
// or as root the source's owner) with one link and not a link itself
// (LEFTOVER_OURS), or anything else (LEFTOVER_FOREIGN), which is never
// touched.  LEFTOVER_FAILED with the last error set where it cannot be
// looked at.  Windows looks at no owner: who may make files in the
// directory is the directory's rights' business.
enum leftover_kind { LEFTOVER_NONE, LEFTOVER_OURS, LEFTOVER_FOREIGN, LEFTOVER_FAILED };

struct leftover {
    file_identity identity;
    uint64_t size;
};

leftover_kind look_at_leftover(const char *name, const source_file *source, leftover *found);

// Opens the leftover that look_at_leftover found to be ours for the copy to
// go on in it, as create_target opens a new target: unbuffered, written
// through, never following a link, only while it is still that file (else
// ERROR_FILE_INVALID), with the source's attributes (as root its owner)
// and a record of it.  A read-only bit it took from its source is cleared
// for the open.
bool continue_target(const char *name, const source_file *source, const leftover *found, target_file *target);

#endif
