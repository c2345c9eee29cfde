// What the engine's files share and nothing outside the engine calls.
#ifndef KESTROW_COPY_INTERNAL_H
#define KESTROW_COPY_INTERNAL_H

#include <cstdint>

#include "../platform/archive.h"
#include "../platform/final_names.h"
#include "../platform/platform.h"
#include "copy.h"
#include "identity.h"

// The one transfer buffer of BLOCK_SIZE bytes, page-aligned, reserved by
// copy_begin for the whole run and used by copy_file for every file.
extern void *transfer_buffer;

// The options of the run, as copy_begin was given them.
extern copy_options run_options;

// `head`, then `separator` unless it is '\0', then `tail`, in new memory;
// null when there is none.
char *join_path(const char *head, char separator, const char *tail);

// True when `name` exists and is a directory, following links.
bool is_directory(const char *name);

// A stretch of a source's data, from a multiple of ALIGN_UNIT.
struct data_run {
    uint64_t offset;
    uint64_t length;
};

// The source's data in [start, end) as the system reports it, each range
// widened to whole ALIGN_UNITs from `start` (a multiple of ALIGN_UNIT), cut
// at `limit` and joined where they touch; in order, at most `capacity` of
// them kept in `runs` (which may be null).  *count is the number of runs,
// kept or not, *bytes their length together.  False with the last error
// set when the source cannot tell where its data lies.
bool find_data_runs(HANDLE source, uint64_t start, uint64_t end, uint64_t limit, data_run *runs, size_t capacity,
                    size_t *count, uint64_t *bytes);

// What copy_file returns, once it has said so, for a source with no stored
// content (a pipe, a socket, a character device), or for a block device
// inside a tree: the command line's item fails with STATUS_SOURCE_OPEN, an
// entry of a tree is skipped.
static const int STATUS_NOT_REGULAR = -1;

// Copies one file's content, times and attributes to a new target.  Inside
// a tree a block device is passed over; named on the command line it is
// read into an image.
int copy_file(const char *source, const char *target, bool inside_tree);

struct transfer;

// copy_file in the transfer given, whose buffer is set (a worker's own).
int copy_file_in(transfer *t, const char *source, const char *target, bool inside_tree);

// Reads from the source; a read that finds its end (no bytes) asks
// whether the source changed since its open (source_unchanged).  False with
// the last error set: ERROR_FILE_INVALID for a source that changed.
bool read_from_source(source_file *source, char *data, DWORD length, DWORD *count);

// The state of one file's transfer, the copy's own: nothing in it is
// shared with another file's.  `target.handle` is the unbuffered,
// write-through handle until a remainder is due, then the reopened
// ordinary handle, and INVALID_HANDLE_VALUE after a failed reopen.
// `total_written` is the size the target has from this copy's writes: the
// bytes written, or where holes are kept, the end of the last write.
// `size` is the source's size when the copy began; a source with holes is
// copied as its data runs (`sparse`), planned from that size.
// `target.replaced` tells that the name no longer refers to the file this
// run created: then nothing is deleted under it.
struct transfer {
    // The buffer the transfer reads into and writes from, aligned for
    // unbuffered I/O, `block_size` bytes (a multiple of ALIGN_UNIT), with
    // room for the data runs of one block where holes are kept: the run's
    // one buffer of BLOCK_SIZE on the copying thread, or a worker's own
    // smaller one (workers.h).  The trace does not depend on it: a worker
    // takes only files that fit in one block.
    char *buffer;
    data_run *runs;
    const char *source_name;
    const char *target_name;
    // The target's place among the targets an interruption deletes.
    int partial_slot;
    DWORD block_size;
    source_file source;
    target_file target;
    bool target_cached;
    uint64_t total_written;
    uint64_t size;
    bool sparse;
    // The room reserved for the target before its first byte.
    uint64_t reserved;
    // The remainder went through the ordinary handle and waits for its
    // flush, which a batch makes (batch.h).
    bool flush_due;
    // Where a batch waits, the mark of the moment its writes were all done
    // (flush_ahead.h); 0 until then.
    uint64_t written_mark;
    // Where the file system can move a complete file to its final name
    // without replacing, `target_name` is a temporary name beside
    // `final_name` (temporary_name.h) and the target is to be moved there
    // (target.to_be_moved); PUBLISH_IN_PLACE writes it under its final name.
    const char *final_name;
    publish_way way;
    // The file is an entry of a directory being walked, not a command-line
    // item (name_is_free).
    bool listed_entry;
    // A copy continued in a temporary left by an earlier run (--continue)
    // begins at the end of the temporary's last whole unit.
    bool continued;
    uint64_t resumed_at;
    // --verify: the target opened again to be read back (its own
    // unbuffered handle, else INVALID_HANDLE_VALUE), and how much of it,
    // from its start, is read back and hashed so far.
    HANDLE read_back;
    uint64_t read_back_done;
    // A move to the final name made ahead of the file's turn, at once with
    // the other moves of its settle (move_ahead): its step and error wait
    // here for the turn, which reports them.
    bool moved_ahead;
    bool entry_flushed_later;
    publish_step ahead_step;
    DWORD ahead_error;
};

// The steps of a transferred file after its content: the flush still due,
// the source's times and attributes, both handles closed.  Returns the
// file's status; a failed flush deletes the target.
int complete_file(transfer *t);

// The move of a file to be moved, flushed and covered as its turn would
// find it, made now on whichever thread calls, with nothing shown: its
// turn (complete_file) reports what it found.  `t->entry_flushed_later` is
// what the batch says of its file system (entry_flush_follows), asked
// before on the copying thread.
void move_ahead(transfer *t);
// Deletes a waiting file that is not to be completed, under whichever
// name it has: a file moved ahead of a failure before it goes again from
// its final name.
void discard_waiting_target(transfer *t);

// Closes what is open of the transfer and deletes its target.
void discard_target(transfer *t);

// A file to be published gets its source's times and attributes as soon as
// its content is written (complete_file gives them to the others): returns
// the file's status; on failure the target is deleted.
int carry_metadata_before_wait(transfer *t);


// The directories being copied around an item, innermost first: a link
// back to one of them would copy it once more inside itself, without end.
struct directory_chain {
    file_identity identity;
    const directory_chain *outer;
};

// Where an item is met: its nesting depth below the command-line source,
// the directories around it, and whether its listing entry says that it is
// a link (a reparse point).  A command-line source has no directories
// around it and no listing entry.
// `listed_size` is the size the listing gave a file entry that is no link,
// UINT64_MAX for every other item: only a file listed small may be copied
// by a worker (workers.h).
struct item_place {
    int depth;
    const directory_chain *around;
    bool listed_as_link;
    uint64_t listed_size;
};

// Shows that the item is begun: the progress display's step and the line
// that maps its source to its target.
void show_item(const char *source, const char *target, bool directory);

// Whether the link, listed as one, leads to nothing that exists: its
// target is missing or cannot be resolved (a loop of links).  The last
// error then says why.
bool leads_nowhere(const char *link);

// Reads the directory's identity through a handle opened for its
// information, links followed.  Null when it is read, else the label of
// the call that failed, with the last error set.
const char *identify_directory(const char *directory, file_identity *identity);

// identify_directory, false once the failure is reported.
bool read_directory_identity(const char *directory, file_identity *identity);

// Whether the identity is that of one of the directories around.
bool is_around(const file_identity &identity, const directory_chain *around);

// copy_item for an item met in the walk of a tree.
int copy_item_at(const char *source, const char *destination, item_place place);

// Creates or reuses the target directory, copies the entries below it and
// gives it the source directory's times; passes over a directory that is
// one of those around it, and creates nothing for it.  *ended tells that
// the progress display's item end was made for it (now or in its turn).
int copy_directory(const char *source, const char *target, const char *destination, item_place place, bool *ended);

// copy_directory for a directory met while files before it are in flight:
// created now, its line and batch place waiting for their turn, and removed
// again if one of them fails.  STATUS_NOT_AHEAD (workers.h) where it cannot
// be made ahead.
int copy_directory_ahead(const char *source, const char *target, const char *destination, item_place place);

// --archive: the entry `look` found at `source`, not a directory, copied
// to `target` as what it is (archive.cpp).  Returns its status, or
// STATUS_NOT_REGULAR for what cannot be made again (a socket).
int copy_entry_as_it_is(const char *source, const char *target, const entry_look *look, bool inside_tree);

// Lets go of the files copied under more than one name (copy_end).
void forget_copied_files(void);

// Gives the target directory the source directory's times, reporting what
// fails without a status.
void copy_directory_times(const char *source, const char *target);

#endif
