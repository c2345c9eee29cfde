// One file's transfer: the trace, the content, the unbuffered discipline
// seen in the call log, and every way the transfer can fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "copy/status.h"
#include "copy/internal.h"
#include "engine_runs.h"

namespace {

const char SOURCE[] = "a.bin";
const char TARGET[] = "out/a.bin";
const char MAPPING[] = "'a.bin' -> 'out/a.bin'\n";

// One size class: its trace, the lengths the unbuffered handle must
// write, and the remainder that must go through the reopened handle.
struct size_case {
    uint64_t size;
    const char *trace;
    std::vector<DWORD> unbuffered_writes;
    // 0 when no reopen is due.
    DWORD remainder;
    // Where in the buffer the remainder starts.
    DWORD remainder_offset;
    // The size the target must have when it is reopened.
    uint64_t reopen_position;
};

const std::vector<size_case> &size_cases(void)
{
    static const std::vector<size_case> cases = {
        {0, ".", {}, 0, 0, 0},
        {1, ".+%+.", {}, 1, 0, 0},
        {65535, ".+%+.", {}, 65535, 0, 0},
        {65536, ".+.", {65536}, 0, 0, 0},
        {65537, ".+%+.", {65536}, 1, 65536, 65536},
        {3 * 65536 + 100, ".+%+.", {3 * 65536}, 100, 3 * 65536, 3 * 65536},
        {BLOCK_SIZE - 1, ".+%+.", {BLOCK_SIZE - 65536}, 65535, BLOCK_SIZE - 65536, BLOCK_SIZE - 65536},
        {BLOCK_SIZE, ".+.", {BLOCK_SIZE}, 0, 0, 0},
        // The second block's aligned part is empty: no unbuffered write
        // for it, and the remainder starts at the buffer's start.
        {BLOCK_SIZE + 1ull, ".+.+%+.", {BLOCK_SIZE}, 1, 0, BLOCK_SIZE},
    };
    return cases;
}

void add_source(uint64_t size, DWORD attributes)
{
    fake_add_directory("out");
    fake_add_file(SOURCE, patterned_content(size, 7), attributes);
}

bool opened_unbuffered(const fake_call &call)
{
    return (call.handle_flags & FILE_FLAG_NO_BUFFERING) != 0;
}

std::vector<fake_call> target_reopens(void)
{
    std::vector<fake_call> reopens;
    for (const fake_call &call : fake_calls("CreateFileA", TARGET))
        if (call.disposition == OPEN_EXISTING)
            reopens.push_back(call);
    return reopens;
}

size_t log_index(const std::string &op, const std::string &name)
{
    const std::vector<fake_call> &log = fake_log();
    for (size_t i = log.size(); i > 0; i--)
        if (log[i - 1].op == op && log[i - 1].name == name)
            return i - 1;
    return SIZE_MAX;
}

void expect_complete_copy(const fake_node *source, const fake_node *target)
{
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->content.size(), source->content.size());
    EXPECT_TRUE(target->content == source->content) << "content differs";
    EXPECT_EQ(target->attributes, source->attributes);
    EXPECT_TRUE(same_times(*target, *source)) << "times differ";
}

TEST(FileCopy, EachSizeClassGivesItsTraceAndAnExactCopy)
{
    for (const size_case &c : size_cases()) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        fake_reset();
        add_source(c.size, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.out, MAPPING + size_line(c.size) + c.trace + "\n");
        EXPECT_EQ(run.err, "");
        expect_complete_copy(fake_lookup(SOURCE), fake_lookup(TARGET));
    }
}

TEST(FileCopy, CallLogShowsTheUnbufferedDiscipline)
{
    for (const size_case &c : size_cases()) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        fake_reset();
        add_source(c.size, FILE_ATTRIBUTE_ARCHIVE);

        ASSERT_EQ(run_copy_file(SOURCE, TARGET).status, STATUS_OK);

        std::vector<fake_call> opens = fake_calls("CreateFileA");
        ASSERT_GE(opens.size(), 2u);
        const fake_call &source_open = opens[0];
        const fake_call &target_create = opens[1];
        EXPECT_EQ(source_open.name, SOURCE);
        // The right to write attributes is for suspending last-access
        // updates (SetFileTime with all ones), nothing else.
        EXPECT_EQ(source_open.access, GENERIC_READ | FILE_WRITE_ATTRIBUTES);
        EXPECT_EQ(source_open.share, FILE_SHARE_READ);
        EXPECT_EQ(source_open.disposition, static_cast<DWORD>(OPEN_EXISTING));
        EXPECT_NE(source_open.flags & FILE_FLAG_NO_BUFFERING, 0u);
        EXPECT_EQ(target_create.name, TARGET);
        // The right to delete is for a target whose identity cannot be
        // read: it goes again through the handle that made it.
        EXPECT_EQ(target_create.access, GENERIC_WRITE | DELETE);
        EXPECT_EQ(target_create.disposition, static_cast<DWORD>(CREATE_NEW));
        EXPECT_EQ(target_create.flags & (FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH),
                  FILE_FLAG_NO_BUFFERING | FILE_FLAG_WRITE_THROUGH);
        EXPECT_EQ(target_create.template_handle, source_open.result_handle);

        for (const fake_call &read : fake_calls("ReadFile")) {
            EXPECT_EQ(read.length, BLOCK_SIZE);
            EXPECT_EQ(read.buffer_offset, 0);
            EXPECT_EQ(read.handle, source_open.result_handle);
        }

        std::vector<DWORD> unbuffered_lengths;
        std::vector<fake_call> cached_writes;
        for (const fake_call &write : fake_calls("WriteFile")) {
            if (!opened_unbuffered(write)) {
                cached_writes.push_back(write);
                continue;
            }
            EXPECT_EQ(write.buffer_offset, 0);
            EXPECT_EQ(write.length % ALIGN_UNIT, 0u);
            unbuffered_lengths.push_back(static_cast<DWORD>(write.length));
        }
        EXPECT_EQ(unbuffered_lengths, c.unbuffered_writes);

        std::vector<fake_call> reopens = target_reopens();
        if (c.remainder == 0) {
            EXPECT_TRUE(reopens.empty());
            EXPECT_TRUE(cached_writes.empty());
            EXPECT_TRUE(fake_calls("FlushFileBuffers").empty());
            continue;
        }
        ASSERT_EQ(reopens.size(), 1u);
        // The right to delete is for the move to the final name through
        // this handle.
        EXPECT_EQ(reopens[0].access, GENERIC_WRITE | DELETE);
        EXPECT_EQ(reopens[0].flags, FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(reopens[0].template_handle, nullptr);
        std::vector<fake_call> seeks = fake_calls("SetFilePointer");
        ASSERT_EQ(seeks.size(), 1u);
        EXPECT_EQ(seeks[0].flags, static_cast<DWORD>(FILE_END));
        EXPECT_EQ(seeks[0].position, c.reopen_position);
        ASSERT_EQ(cached_writes.size(), 1u);
        EXPECT_EQ(cached_writes[0].handle, reopens[0].result_handle);
        EXPECT_EQ(cached_writes[0].length, c.remainder);
        EXPECT_EQ(cached_writes[0].buffer_offset, c.remainder_offset);
        EXPECT_EQ(cached_writes[0].position, c.reopen_position);
        // The remainder is flushed before the target gets its times.
        size_t flush = log_index("FlushFileBuffers", TARGET);
        ASSERT_NE(flush, SIZE_MAX);
        EXPECT_LT(log_index("WriteFile", TARGET), flush);
        EXPECT_LT(flush, log_index("SetFileTime", TARGET));
    }
}

// Short reads in the middle of a file (a source another process is still
// filling) put remainders between blocks; the copy must still be exact,
// and every read still asks for a whole block into the buffer's start.
TEST(FileCopy, ShortReadsStillGiveAnExactCopy)
{
    struct short_read_case {
        uint64_t size;
        std::vector<DWORD> read_limits;
        const char *trace;
    };
    const short_read_case cases[] = {
        {200000, {65536, 65536}, ".+.+.+%+."},
        {70000, {4096}, ".+%+.+%+."},
        {3 * 65536, {65536 + 10, 65536 + 20}, ".+%+.+%+.+%+."},
    };
    for (const short_read_case &c : cases) {
        SCOPED_TRACE(c.trace);
        fake_reset();
        add_source(c.size, FILE_ATTRIBUTE_ARCHIVE);
        for (size_t i = 0; i < c.read_limits.size(); i++)
            fake_limit_count("ReadFile", static_cast<int>(i + 1), c.read_limits[i]);

        engine_run run = run_copy_file(SOURCE, TARGET);

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.out, size_line(c.size) + c.trace + "\n");
        EXPECT_EQ(run.err, "");
        expect_complete_copy(fake_lookup(SOURCE), fake_lookup(TARGET));
        for (const fake_call &read : fake_calls("ReadFile")) {
            EXPECT_EQ(read.length, BLOCK_SIZE);
            EXPECT_EQ(read.buffer_offset, 0);
        }
        for (const fake_call &write : fake_calls("WriteFile")) {
            if (opened_unbuffered(write)) {
                EXPECT_EQ(write.buffer_offset, 0);
            }
        }
    }
}

// The source has an aligned part and a remainder (0x10001 bytes), so every
// step of the transfer is taken; each row makes one of them fail.
TEST(FileCopy, TransferFailuresDeleteThePartialTarget)
{
    struct failure_row {
        const char *what;
        void (*script)(void);
        const char *trace;
        std::string err_start;
    };
    const failure_row rows[] = {
        {"first read fails", [] { fake_fail("ReadFile", 1, FAKE_ERROR_IO_DEVICE); }, "",
         report_line("ReadFile", FAKE_ERROR_IO_DEVICE)},
        {"read after the remainder fails", [] { fake_fail("ReadFile", 2, FAKE_ERROR_IO_DEVICE); }, ".+%+",
         report_line("ReadFile", FAKE_ERROR_IO_DEVICE)},
        {"aligned write fails", [] { fake_fail("WriteFile", 1, FAKE_ERROR_DISK_FULL); }, ".",
         report_line("WriteFile", FAKE_ERROR_DISK_FULL)},
        {"aligned write is short and the rest is not taken",
         [] {
             fake_limit_count("WriteFile", 1, 4096);
             fake_limit_count("WriteFile", 2, 0);
         },
         ".", "kestrow (in WriteFile): "},
        // A read-only target's bit is cleared through its handle before
        // the reopen, which is tried once.
        {"reopen fails", [] { fake_fail("CreateFileA", 2, FAKE_ERROR_SHARING_VIOLATION, TARGET); }, ".+%",
         report_line("CreateFile", FAKE_ERROR_SHARING_VIOLATION)},
        {"target grew before the reopen",
         [] { fake_before("CreateFileA", 2, [] { fake_set_size(TARGET, 0x10005); }, TARGET); }, ".+%",
         "While reopening target file, it's size has changed: 0x10000 -> 0x10005\n"},
        {"target was cut before the reopen",
         [] { fake_before("CreateFileA", 2, [] { fake_set_size(TARGET, 0); }, TARGET); }, ".+%",
         "While reopening target file, it's size has changed: 0x10000 -> 0x0\n"},
        {"remainder write fails", [] { fake_fail("WriteFile", 2, FAKE_ERROR_DISK_FULL); }, ".+%",
         report_line("WriteFile", FAKE_ERROR_DISK_FULL)},
        {"remainder write is short", [] { fake_limit_count("WriteFile", 2, 0); }, ".+%",
         "kestrow (in WriteFile): "},
        {"flush fails", [] { fake_fail("FlushFileBuffers", 1, FAKE_ERROR_IO_DEVICE); }, ".+%",
         report_line("FlushFileBuffers", FAKE_ERROR_IO_DEVICE)},
        // The platform finds, at the end of the source, that it changed.
        {"source changed while it was read", [] { fake_fail("ReadFile", 2, ERROR_FILE_INVALID); }, ".+%+",
         std::string("kestrow: source changed during the copy: '") + SOURCE + "'\n"},
    };
    // A read-only source gives a read-only target, which blocks both the
    // reopen and the deletion unless the engine clears the bit first.
    const DWORD source_attributes[] = {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY};
    for (DWORD attributes : source_attributes) {
        for (const failure_row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (attributes & FILE_ATTRIBUTE_READONLY ? ", read-only" : ""));
            fake_reset();
            add_source(0x10001, attributes);
            std::string source_content = fake_lookup(SOURCE)->content;
            row.script();

            engine_run run = run_copy_item(SOURCE, "out/");

            EXPECT_EQ(run.status, STATUS_TRANSFER);
            EXPECT_EQ(run.out, MAPPING + size_line(0x10001) + row.trace + "\n");
            EXPECT_EQ(run.err.rfind(row.err_start, 0), 0u) << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
            EXPECT_EQ(fake_lookup(TARGET), nullptr) << "partial target left behind";
            EXPECT_EQ(fake_lookup("out")->entries, (std::vector<std::string>{".", ".."}));
            EXPECT_TRUE(fake_lookup(SOURCE)->content == source_content);
            EXPECT_EQ(fake_lookup(SOURCE)->attributes, attributes);
        }
    }
}

// A write may succeed having moved less than asked, with no error (Wine's
// does when the volume fills up).  The rest is asked for again; when the
// system refuses it, its reason is reported, and when it takes nothing
// more and says nothing, or refuses a rest that starts inside a whole unit
// (as an unbuffered handle does), the report says the write stopped short.
// The source has three whole units and a remainder; one disk and two
// (where a thread reads ahead) write through different steps.
TEST(FileCopy, ShortWritesAreCompletedOrReportedWithAReason)
{
    const uint64_t size = 3 * 65536 + 100;
    const std::string short_write = "kestrow (in WriteFile): Short write: the system took fewer bytes than asked "
                                    "and gave no error\n";
    struct short_write_row {
        const char *what;
        void (*script)(void);
        int status;
        std::string err;
    };
    const short_write_row rows[] = {
        {"aligned write stops at a whole unit", [] { fake_limit_count("WriteFile", 1, 65536); }, STATUS_OK, ""},
        {"remainder write stops short", [] { fake_limit_count("WriteFile", 2, 30); }, STATUS_OK, ""},
        {"then the volume is full",
         [] {
             fake_limit_count("WriteFile", 1, 65536);
             fake_fail("WriteFile", 2, FAKE_ERROR_DISK_FULL);
         },
         STATUS_TRANSFER, report_line("WriteFile", FAKE_ERROR_DISK_FULL)},
        {"then nothing more is taken",
         [] {
             fake_limit_count("WriteFile", 1, 65536);
             fake_limit_count("WriteFile", 2, 0);
         },
         STATUS_TRANSFER, short_write},
        {"aligned write stops inside a unit", [] { fake_limit_count("WriteFile", 1, 70000); }, STATUS_TRANSFER,
         short_write},
        {"remainder: nothing more is taken",
         [] {
             fake_limit_count("WriteFile", 2, 30);
             fake_limit_count("WriteFile", 3, 0);
         },
         STATUS_TRANSFER, short_write},
    };
    for (bool one_disk : {true, false}) {
        for (const short_write_row &row : rows) {
            SCOPED_TRACE(std::string(row.what) + (one_disk ? ", one disk" : ", two disks"));
            fake_reset();
            fake_set_one_disk(one_disk);
            add_source(size, FILE_ATTRIBUTE_ARCHIVE);
            row.script();

            engine_run run = run_copy_item(SOURCE, "out/");

            EXPECT_EQ(run.status, row.status);
            EXPECT_EQ(run.err, row.err);
            if (row.status == STATUS_OK)
                expect_complete_copy(fake_lookup(SOURCE), fake_lookup(TARGET));
            else
                EXPECT_EQ(fake_lookup(TARGET), nullptr) << "partial target left behind";
        }
    }
}

// Another file put under the target's name before the reopen for the
// remainder is neither written to nor deleted: the transfer fails as a
// failed reopen does, and the name keeps the other file.
TEST(FileCopy, TargetReplacedBeforeTheReopenIsLeftAlone)
{
    const DWORD source_attributes[] = {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY};
    for (DWORD attributes : source_attributes) {
        SCOPED_TRACE(attributes & FILE_ATTRIBUTE_READONLY ? "read-only" : "writable");
        fake_reset();
        add_source(0x10001, attributes);
        fake_before("CreateFileA", 2, [] { fake_add_file(TARGET, std::string(0x10000, 'X')); }, TARGET);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_TRANSFER);
        EXPECT_EQ(run.out, MAPPING + size_line(0x10001) + ".+%\n");
        EXPECT_EQ(run.err, report_line("CreateFile", ERROR_FILE_INVALID));
        ASSERT_NE(fake_lookup(TARGET), nullptr);
        EXPECT_EQ(fake_lookup(TARGET)->content, std::string(0x10000, 'X'));
        EXPECT_EQ(fake_lookup(TARGET)->attributes, FILE_ATTRIBUTE_ARCHIVE);
        EXPECT_TRUE(fake_information_calls(FileDispositionInfo, TARGET).empty());
        EXPECT_EQ(fake_calls("WriteFile").size(), 1u);
    }
}

// A read-only file of theirs under the name bars the reopen: its bit is
// not cleared for it, nor is it deleted.  The failed open is reported, and
// the deletion that finds another file under the name.
TEST(FileCopy, TheirReadOnlyFileUnderTheNameKeepsItsBit)
{
    fake_reset();
    add_source(0x10001, FILE_ATTRIBUTE_ARCHIVE);
    fake_before("CreateFileA", 2,
                [] { fake_add_file(TARGET, "theirs", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY); }, TARGET);

    engine_run run = run_copy_item(SOURCE, "out/");

    EXPECT_EQ(run.status, STATUS_TRANSFER);
    EXPECT_EQ(run.err, report_line("CreateFile", ERROR_ACCESS_DENIED) +
                           named_report_line("DeleteFile", ERROR_FILE_INVALID, TARGET));
    ASSERT_NE(fake_lookup(TARGET), nullptr);
    EXPECT_EQ(fake_lookup(TARGET)->content, "theirs");
    EXPECT_EQ(fake_lookup(TARGET)->attributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(fake_calls("SetFileAttributesA").empty());
}

TEST(FileCopy, SourceThatCannotBeOpenedGivesStatus2AndNoTarget)
{
    struct row {
        const char *what;
        bool source_exists;
        DWORD error;
    };
    const row rows[] = {
        {"source missing", false, ERROR_FILE_NOT_FOUND},
        {"source refused", true, ERROR_ACCESS_DENIED},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        fake_add_directory("out");
        if (r.source_exists) {
            fake_add_file(SOURCE, "content");
            // Refused with the right to write attributes and without it.
            fake_fail("CreateFileA", 0, r.error, SOURCE);
        }

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_SOURCE_OPEN);
        EXPECT_EQ(run.out, MAPPING);
        EXPECT_EQ(run.err, report_line("CreateFile", r.error));
        EXPECT_FALSE(fake_named(TARGET));
    }
}

TEST(FileCopy, TargetThatCannotBeCreatedGivesStatus3AndIsLeftAlone)
{
    struct row {
        const char *what;
        const char *destination;
        bool target_exists;
        DWORD error;
    };
    const row rows[] = {
        {"target exists", "out/", true, FAKE_ERROR_FILE_EXISTS},
        // No directory on the way to the target is ever created.
        {"target directory missing", "none/", false, FAKE_ERROR_PATH_NOT_FOUND},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        fake_add_directory("out");
        fake_add_file(SOURCE, patterned_content(100, 1));
        std::string target = std::string(r.destination) + SOURCE;
        if (r.target_exists)
            fake_add_file(target, "somebody else's file", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
        fake_node before = r.target_exists ? *fake_lookup(target) : fake_node();

        engine_run run = run_copy_item(SOURCE, r.destination);

        EXPECT_EQ(run.status, STATUS_TARGET_CREATE);
        EXPECT_EQ(run.out, "'a.bin' -> '" + target + "'\n");
        EXPECT_EQ(run.err, report_line("CreateFile", r.error));
        EXPECT_TRUE(fake_calls("SetFileInformationByHandle", target).empty());
        EXPECT_TRUE(fake_calls("SetFileAttributesA").empty());
        EXPECT_TRUE(fake_calls("CreateDirectoryExA").empty());
        if (r.target_exists) {
            const fake_node *after = fake_lookup(target);
            ASSERT_NE(after, nullptr);
            EXPECT_EQ(after->content, before.content);
            EXPECT_EQ(after->attributes, before.attributes);
            EXPECT_TRUE(same_times(*after, before));
        } else {
            EXPECT_EQ(fake_lookup("none"), nullptr);
        }
    }
}

// A target that cannot be told from another file is no target of this
// run: it goes again, read-only or not, through the handle that made it.
TEST(FileCopy, TargetWhoseIdentityCannotBeReadGivesStatus3AndIsRemoved)
{
    const DWORD source_attributes[] = {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY};
    for (DWORD attributes : source_attributes) {
        SCOPED_TRACE(attributes);
        fake_reset();
        add_source(0x10001, attributes);
        fake_fail("GetFileInformationByHandle", 1, FAKE_ERROR_IO_DEVICE, TARGET);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_TARGET_CREATE);
        EXPECT_EQ(run.out, MAPPING);
        EXPECT_EQ(run.err, report_line("CreateFile", FAKE_ERROR_IO_DEVICE));
        EXPECT_EQ(fake_lookup(TARGET), nullptr);
        EXPECT_EQ(fake_open_handles(), 0);
    }
}

TEST(FileCopy, UnreadableSizeGivesStatus8AndDeletesTheEmptyTarget)
{
    const DWORD source_attributes[] = {FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY};
    for (DWORD attributes : source_attributes) {
        SCOPED_TRACE(attributes);
        fake_reset();
        add_source(0x10001, attributes);
        fake_fail("GetFileSize", 1, FAKE_ERROR_IO_DEVICE);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_SOURCE_SIZE);
        EXPECT_EQ(run.out, MAPPING);
        EXPECT_EQ(run.err, report_line("GetFileSize", FAKE_ERROR_IO_DEVICE));
        EXPECT_EQ(fake_lookup(TARGET), nullptr);
        EXPECT_TRUE(fake_calls("ReadFile").empty());
    }
}

TEST(FileCopy, MetadataFailuresGiveTheirOwnStatusWithoutLabel)
{
    struct row {
        const char *op;
        const char *name;
        int status;
    };
    const row rows[] = {
        {"GetFileInformationByHandle", SOURCE, STATUS_SOURCE_INFO},
        {"SetFileTime", TARGET, STATUS_TARGET_TIMES},
        {"SetFileInformationByHandle(FileBasicInfo)", TARGET, STATUS_TARGET_ATTRIBUTES},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.op);
        fake_reset();
        add_source(0x10001, FILE_ATTRIBUTE_ARCHIVE);
        fake_fail(r.op, 0, ERROR_ACCESS_DENIED, r.name);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.out, MAPPING + size_line(0x10001) + ".+%+.\n");
        EXPECT_EQ(run.err, report_line(nullptr, ERROR_ACCESS_DENIED));
        if (r.status == STATUS_TARGET_ATTRIBUTES) {
            const fake_node *target = fake_lookup(TARGET);
            ASSERT_NE(target, nullptr);
            EXPECT_TRUE(target->content == fake_lookup(SOURCE)->content);
            EXPECT_TRUE(same_times(*target, *fake_lookup(SOURCE)));
        }
    }
}

// The target inherits the read-only bit at creation; the engine must still
// reopen it for a remainder, and it must end up read-only.
TEST(FileCopy, ReadOnlySourceGivesReadOnlyCompleteTarget)
{
    const uint64_t sizes[] = {1, 0x10000, 0x10001};
    for (uint64_t size : sizes) {
        SCOPED_TRACE(size);
        fake_reset();
        add_source(size, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.err, "");
        expect_complete_copy(fake_lookup(SOURCE), fake_lookup(TARGET));
        std::vector<fake_call> reopens = target_reopens();
        if (size % ALIGN_UNIT == 0) {
            EXPECT_TRUE(reopens.empty());
            continue;
        }
        // The bit is cleared through the unbuffered handle, before the
        // reopen, which then succeeds.
        ASSERT_EQ(reopens.size(), 1u);
        EXPECT_TRUE(reopens[0].succeeded);
        std::vector<fake_call> attribute_sets = fake_information_calls(FileBasicInfo, TARGET);
        ASSERT_FALSE(attribute_sets.empty());
        EXPECT_EQ(attribute_sets[0].flags & FILE_ATTRIBUTE_READONLY, 0u);
        EXPECT_TRUE(attribute_sets[0].handle_flags & FILE_FLAG_NO_BUFFERING);
    }
}

}  // namespace
