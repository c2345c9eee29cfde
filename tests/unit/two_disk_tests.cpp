// Copies between two disks, where a second thread reads the next parts of
// the transfer buffer while the current one is written: the same trace,
// reports, statuses and targets as a copy on one disk, in one buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy/internal.h"
#include "copy/read_ahead.h"
#include "copy/status.h"
#include "engine_runs.h"

namespace {

const char SOURCE[] = "a.bin";
const char TARGET[] = "out/a.bin";

void add_source(uint64_t size, DWORD attributes = FILE_ATTRIBUTE_ARCHIVE)
{
    fake_add_directory("out");
    fake_add_file(SOURCE, patterned_content(size, 11), attributes);
}

engine_run copy_on(bool one_disk, uint64_t size, void (*script)(void) = nullptr)
{
    // A failed run leaves the reader and the buffer to the process's end;
    // each run here stands for a process of its own.
    copy_end();
    fake_reset();
    fake_set_one_disk(one_disk);
    add_source(size);
    if (script != nullptr)
        script();
    return run_kestrow({SOURCE, "out/"});
}

void expect_exact_copy(void)
{
    const fake_node *source = fake_lookup(SOURCE);
    const fake_node *target = fake_lookup(TARGET);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->content.size(), source->content.size());
    EXPECT_TRUE(target->content == source->content) << "content differs";
    EXPECT_TRUE(same_times(*target, *source)) << "times differ";
    EXPECT_EQ(target->attributes, source->attributes);
}

// Every read asks for one whole part, into one of the buffer's parts; the
// buffer is the one of BLOCK_SIZE that the run reserves.
void expect_reads_by_part(void)
{
    std::vector<fake_call> reserved = fake_calls("VirtualAlloc");
    ASSERT_EQ(reserved.size(), 1u);
    EXPECT_EQ(reserved[0].length, BLOCK_SIZE);
    for (const fake_call &read : fake_calls("ReadFile")) {
        EXPECT_EQ(read.length, PART_SIZE);
        EXPECT_EQ(read.buffer_offset % PART_SIZE, 0);
        EXPECT_LT(read.buffer_offset, static_cast<int64_t>(BLOCK_SIZE));
    }
}

TEST(TwoDisks, EachSizeGivesTheOneDiskOutputAndAnExactCopy)
{
    const uint64_t sizes[] = {0,
                              1,
                              65536,
                              65537,
                              PART_SIZE - 1,
                              PART_SIZE,
                              PART_SIZE + 65536 + 1,
                              BLOCK_SIZE - 1,
                              BLOCK_SIZE,
                              BLOCK_SIZE + 1,
                              2ull * BLOCK_SIZE + PART_SIZE + 65536 + 3};
    for (uint64_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        engine_run alone = copy_on(true, size);
        EXPECT_TRUE(fake_calls("CreateThread").empty());

        engine_run two = copy_on(false, size);

        EXPECT_EQ(two.status, STATUS_OK);
        EXPECT_EQ(two.out, alone.out);
        EXPECT_EQ(two.err, "");
        expect_exact_copy();
        // A file of one part or less has nothing to overlap.
        if (size > PART_SIZE) {
            expect_reads_by_part();
            EXPECT_EQ(fake_calls("CreateThread").size(), 1u);
        } else {
            for (const fake_call &read : fake_calls("ReadFile"))
                EXPECT_EQ(read.length, BLOCK_SIZE);
            EXPECT_TRUE(fake_calls("CreateThread").empty());
        }
        EXPECT_EQ(fake_open_sync_objects(), 0);
        EXPECT_EQ(fake_invalid_handle_uses(), 0);
    }
}

// The source is one whole block (four parts) and a second block of one
// part with an aligned part and a remainder: parts 1-4 and 5 are read,
// writes 1-4 are the first block's, 5 the second's aligned part and 6 its
// remainder.
TEST(TwoDisks, FailuresAreReportedAsTheyWouldBeInTurn)
{
    const transfer_failure rows[] = {
        {"a part of the first block cannot be read", [] { fake_fail("ReadFile", 2, FAKE_ERROR_IO_DEVICE); }, "",
         report_line("ReadFile", FAKE_ERROR_IO_DEVICE)},
        {"the read ahead of the second block fails", [] { fake_fail("ReadFile", 5, FAKE_ERROR_IO_DEVICE); }, ".+",
         report_line("ReadFile", FAKE_ERROR_IO_DEVICE)},
        {"the read ahead finds the source changed", [] { fake_fail("ReadFile", 5, ERROR_FILE_INVALID); }, ".+",
         "kestrow: source changed during the copy: 'a.bin'\n"},
        {"the last write of the first block fails while the second is read",
         [] { fake_fail("WriteFile", 4, FAKE_ERROR_DISK_FULL); }, ".", report_line("WriteFile", FAKE_ERROR_DISK_FULL)},
        {"a write fails, then a later read of the same block: the read comes first",
         [] {
             fake_fail("WriteFile", 1, FAKE_ERROR_DISK_FULL);
             fake_fail("ReadFile", 3, FAKE_ERROR_IO_DEVICE);
         },
         "", report_line("ReadFile", FAKE_ERROR_IO_DEVICE)},
        {"the remainder cannot be written", [] { fake_fail("WriteFile", 6, FAKE_ERROR_DISK_FULL); }, ".+.+%",
         report_line("WriteFile", FAKE_ERROR_DISK_FULL)},
        {"the flush after the remainder fails", [] { fake_fail("FlushFileBuffers", 1, FAKE_ERROR_IO_DEVICE); },
         ".+.+%", report_line("FlushFileBuffers", FAKE_ERROR_IO_DEVICE)},
    };
    for (const transfer_failure &r : rows) {
        SCOPED_TRACE(r.what);
        engine_run run = copy_on(false, BLOCK_SIZE + 0x10001, r.script);

        EXPECT_EQ(run.status, STATUS_TRANSFER);
        EXPECT_EQ(run.out, "'a.bin' -> 'out/a.bin'\n" + size_line(BLOCK_SIZE + 0x10001) + r.trace + "\n");
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(fake_lookup(TARGET), nullptr) << "partial target left behind";
        // The source is closed only once no read of it is running.
        EXPECT_EQ(fake_invalid_handle_uses(), 0);
        EXPECT_EQ(fake_open_handles(), 0);
    }
}

// Without a thread or its events the copy reads and writes in turn, as on
// one disk, and leaves nothing of the refused start behind.
TEST(TwoDisks, RefusedThreadOrEventLeavesTheCopyInTurn)
{
    void (*refusals[])(void) = {
        [] { fake_fail("CreateThread", 1, ERROR_NOT_ENOUGH_MEMORY); },
        [] { fake_fail("CreateEventA", 1, ERROR_NOT_ENOUGH_MEMORY); },
        [] { fake_fail("CreateEventA", READ_AHEAD_PARTS + 2, ERROR_NOT_ENOUGH_MEMORY); },
    };
    for (auto refusal : refusals) {
        engine_run alone = copy_on(true, BLOCK_SIZE + 1);
        engine_run two = copy_on(false, BLOCK_SIZE + 1, refusal);

        EXPECT_EQ(two.status, STATUS_OK);
        EXPECT_EQ(two.out, alone.out);
        EXPECT_EQ(two.err, "");
        expect_exact_copy();
        for (const fake_call &read : fake_calls("ReadFile"))
            EXPECT_EQ(read.length, BLOCK_SIZE);
        EXPECT_EQ(fake_open_sync_objects(), 0);
    }
}

}  // namespace
