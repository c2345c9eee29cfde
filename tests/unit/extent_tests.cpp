// Holes and room: a source with holes is copied as its data units only,
// the target marked sparse and given its size; the room for what will be
// written is reserved before the first byte; a block device's size comes
// from the device.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "copy/internal.h"
#include "copy/status.h"
#include "engine_runs.h"

namespace {

const char SOURCE[] = "a.img";
const char TARGET[] = "out/a.img";
const char MAPPING[] = "'a.img' -> 'out/a.img'\n";
const DWORD UNIT = ALIGN_UNIT;

typedef std::vector<std::pair<uint64_t, uint64_t>> ranges;

// A source of `size` bytes that holds patterned data in `data` and zeros
// elsewhere, reported as holes.
void add_sparse_source(uint64_t size, const ranges &data)
{
    fake_add_directory("out");
    std::string pattern = patterned_content(size, 3);
    std::string content(size, '\0');
    for (const auto &range : data)
        content.replace(range.first, range.second, pattern, range.first, range.second);
    fake_add_file(SOURCE, content);
    fake_set_allocated_ranges(SOURCE, data);
}

// The target's reservation and end of file, in order: its calls of
// SetFileInformationByHandle less those for its attributes and deletion.
std::vector<fake_call> room_calls(void)
{
    std::vector<fake_call> calls;
    for (const fake_call &call : fake_calls("SetFileInformationByHandle", TARGET))
        if (call.value == static_cast<DWORD>(FileAllocationInfo) || call.value == static_cast<DWORD>(FileEndOfFileInfo))
            calls.push_back(call);
    return calls;
}

// (offset, length) of each write through the handle with those flags.
ranges writes(bool unbuffered)
{
    ranges found;
    for (const fake_call &call : fake_calls("WriteFile", TARGET))
        if (((call.handle_flags & FILE_FLAG_NO_BUFFERING) != 0) == unbuffered)
            found.push_back({call.position, call.length});
    return found;
}

ranges reads(void)
{
    ranges found;
    for (const fake_call &call : fake_calls("ReadFile", SOURCE))
        found.push_back({call.position, call.length});
    return found;
}

uint64_t reopen_position(void)
{
    for (const fake_call &call : fake_calls("SetFilePointer", TARGET))
        if (call.flags == FILE_END)
            return call.position;
    return UINT64_MAX;
}

struct sparse_case {
    const char *what;
    uint64_t size;
    ranges data;
    const char *trace;
    // Whole units from the buffer's start, at their own offsets.
    ranges unbuffered_writes;
    // The remainder through the reopened handle, when it holds data.
    ranges cached_writes;
    // The target's size found on reopening: the end of the last unit.
    uint64_t reopened_at;
    uint64_t reserved;
};

const std::vector<sparse_case> &sparse_cases(void)
{
    const uint64_t B = BLOCK_SIZE;
    static const std::vector<sparse_case> cases = {
        {"data at the start, across a block boundary and in the tail", B + 3 * UNIT + 100,
         {{100, 10}, {B - 10, 20}, {B + 3 * UNIT + 50, 50}}, ".+.+%+.",
         {{0, UNIT}, {B - UNIT, UNIT}, {B, UNIT}}, {{B + 3 * UNIT, 100}}, B + UNIT, 3 * UNIT + 100},
        {"one range over two units and another in the same units", 5 * UNIT,
         {{UNIT - 4096, 8192}, {UNIT + 100, 10}}, ".+.", {{0, 2 * UNIT}}, {}, UINT64_MAX, 2 * UNIT},
        {"all hole", 2 * B + 100, {}, ".+.+.+%+.", {}, {}, 0, 0},
        {"hole at the end", B + 2 * UNIT, {{0, UNIT}}, ".+.+.", {{0, UNIT}}, {}, UINT64_MAX, UNIT},
        {"only a tail", B + 1000, {{B + 10, 990}}, ".+.+%+.", {}, {{B, 1000}}, 0, 1000},
    };
    return cases;
}

TEST(Holes, OnlyTheDataUnitsAreReadAndWrittenAndTheTargetIsSparseAndSized)
{
    for (const sparse_case &c : sparse_cases()) {
        SCOPED_TRACE(c.what);
        fake_reset();
        add_sparse_source(c.size, c.data);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.out, MAPPING + size_line(c.size) + c.trace + "\n");
        EXPECT_EQ(run.err, "");
        const fake_node *target = fake_lookup(TARGET);
        ASSERT_NE(target, nullptr);
        EXPECT_TRUE(target->content == fake_lookup(SOURCE)->content) << "content differs";
        EXPECT_TRUE(target->sparse);
        EXPECT_EQ(target->allocation, c.reserved);
        EXPECT_EQ(writes(true), c.unbuffered_writes);
        EXPECT_EQ(writes(false), c.cached_writes);
        // Each unit written was read at its own offset, whole.
        ranges expected_reads = c.unbuffered_writes;
        for (const auto &tail : c.cached_writes)
            expected_reads.push_back({tail.first, UNIT});
        // And the read from the first unit past the size, which must find
        // the end there.
        uint64_t end = (c.size + UNIT - 1) / UNIT * UNIT;
        expected_reads.push_back({end, BLOCK_SIZE - end % BLOCK_SIZE});
        EXPECT_EQ(reads(), expected_reads);
        if (c.reopened_at != UINT64_MAX) {
            EXPECT_EQ(reopen_position(), c.reopened_at);
        }
        // Every transfer uses the buffer where its offset lies in its block.
        for (const fake_call &call : fake_calls("ReadFile", SOURCE))
            EXPECT_EQ(static_cast<uint64_t>(call.buffer_offset), call.position % BLOCK_SIZE);
        for (const fake_call &call : fake_calls("WriteFile", TARGET))
            EXPECT_EQ(static_cast<uint64_t>(call.buffer_offset), call.position % BLOCK_SIZE);
    }
}

TEST(Holes, MoreRangesThanOneQueryHoldsAreAllCopied)
{
    fake_reset();
    ranges data;
    for (uint64_t i = 0; i < 150; ++i)
        data.push_back({i * 2 * UNIT + 4096, 4096});
    uint64_t size = 300 * UNIT;
    add_sparse_source(size, data);

    engine_run run = run_copy_item(SOURCE, "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_TRUE(fake_lookup(TARGET)->content == fake_lookup(SOURCE)->content);
    EXPECT_EQ(writes(true).size(), 150u);
    EXPECT_EQ(fake_lookup(TARGET)->allocation, 150 * UNIT);
}

// A source that cannot tell where its data lies, or a target that cannot
// keep holes, is copied dense; a target is reserved all the same.
TEST(Holes, SourceOrTargetWithoutHolesIsCopiedDense)
{
    const uint64_t size = 3 * UNIT + 5;
    struct row {
        const char *what;
        void (*script)(void);
        bool with_ranges;
    };
    const row rows[] = {
        {"file not marked sparse", [] {}, false},
        {"source cannot tell", [] { fake_fail("DeviceIoControl", 1, FAKE_ERROR_INVALID_FUNCTION, SOURCE); }, true},
        {"target cannot be marked sparse",
         [] { fake_fail("DeviceIoControl", 1, FAKE_ERROR_INVALID_FUNCTION, TARGET); }, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        add_sparse_source(size, {{0, 10}});
        if (!r.with_ranges)
            fake_lookup(SOURCE)->has_ranges = false;
        r.script();

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.out, MAPPING + size_line(size) + ".+%+.\n");
        EXPECT_TRUE(fake_lookup(TARGET)->content == fake_lookup(SOURCE)->content);
        EXPECT_FALSE(fake_lookup(TARGET)->sparse);
        EXPECT_EQ(writes(true), (ranges{{0, 3 * UNIT}}));
        EXPECT_EQ(fake_lookup(TARGET)->allocation, size);
        EXPECT_TRUE(room_calls().size() == 1);
    }
}

std::string transfer_report(const char *label, DWORD code)
{
    return report_line(label, code);
}

// Every step of a copy with holes that fails ends the item with status 12
// and deletes the target.
TEST(Holes, FailuresOfTheirStepsDeleteTheTarget)
{
    const uint64_t B = BLOCK_SIZE;
    const transfer_failure rows[] = {
        {"a block's query fails",
         [] { fake_fail("DeviceIoControl", 3, FAKE_ERROR_IO_DEVICE, SOURCE); }, ".+",
         transfer_report("DeviceIoControl", FAKE_ERROR_IO_DEVICE)},
        {"a seek of the source fails", [] { fake_fail("SetFilePointer", 2, FAKE_ERROR_IO_DEVICE, SOURCE); }, "",
         transfer_report("SetFilePointer", FAKE_ERROR_IO_DEVICE)},
        {"a seek of the target fails", [] { fake_fail("SetFilePointer", 1, FAKE_ERROR_IO_DEVICE, TARGET); }, ".",
         transfer_report("SetFilePointer", FAKE_ERROR_IO_DEVICE)},
        {"a read fails", [] { fake_fail("ReadFile", 1, FAKE_ERROR_IO_DEVICE); }, "",
         transfer_report("ReadFile", FAKE_ERROR_IO_DEVICE)},
        {"a unit's write fails", [] { fake_fail("WriteFile", 2, FAKE_ERROR_DISK_FULL); }, ".",
         transfer_report("WriteFile", FAKE_ERROR_DISK_FULL)},
        {"the end of file cannot be set",
         [] { fake_fail("SetFileInformationByHandle", 2, FAKE_ERROR_IO_DEVICE, TARGET); }, ".+.+.",
         transfer_report("SetFileInformationByHandle", FAKE_ERROR_IO_DEVICE)},
        // The size found on reopening is the end of the last unit written,
        // not the bytes written: a target cut or grown is still caught.
        {"target cut before the reopen",
         [] { fake_before("CreateFileA", 2, [] { fake_set_size(TARGET, 0x10000); }, TARGET); }, ".+.+%",
         "While reopening target file, it's size has changed: 0x3C10000 -> 0x10000\n"},
    };
    for (const transfer_failure &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        // Data in the first unit, across the block boundary and at the end
        // of the aligned part, then a hole tail, or none in the last row.
        bool tail = std::string(r.what).find("reopen") != std::string::npos;
        uint64_t size = tail ? B + 3 * UNIT + 100 : B + 3 * UNIT;
        add_sparse_source(size, {{100, 10}, {B - 10, 20}});
        r.script();

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, STATUS_TRANSFER);
        EXPECT_EQ(run.out, MAPPING + size_line(size) + r.trace + "\n");
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(fake_lookup(TARGET), nullptr) << "partial target left behind";
    }
}

TEST(Room, ReservedBeforeTheFirstByteAndAFailureForLackOfItEndsTheItemAtOnce)
{
    const uint64_t size = 3 * UNIT + 5;
    struct row {
        const char *what;
        DWORD error;
        int status;
    };
    const row rows[] = {
        {"reserved", ERROR_SUCCESS, STATUS_OK},
        {"disk full", FAKE_ERROR_DISK_FULL, STATUS_TRANSFER},
        {"handle disk full", ERROR_HANDLE_DISK_FULL, STATUS_TRANSFER},
        {"quota", ERROR_DISK_QUOTA_EXCEEDED, STATUS_TRANSFER},
        {"not supported", ERROR_NOT_SUPPORTED, STATUS_OK},
        {"invalid function", FAKE_ERROR_INVALID_FUNCTION, STATUS_OK},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        fake_add_directory("out");
        fake_add_file(SOURCE, patterned_content(size, 5));
        if (r.error != ERROR_SUCCESS)
            fake_fail("SetFileInformationByHandle", 1, r.error, TARGET);

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, r.status);
        std::vector<fake_call> reservations = room_calls();
        ASSERT_EQ(reservations.size(), 1u);
        EXPECT_EQ(reservations[0].value, static_cast<DWORD>(FileAllocationInfo));
        EXPECT_EQ(reservations[0].length, size);
        if (r.status == STATUS_OK) {
            EXPECT_TRUE(fake_lookup(TARGET)->content == fake_lookup(SOURCE)->content);
            continue;
        }
        EXPECT_EQ(run.out, MAPPING + size_line(size) + "\n");
        EXPECT_EQ(run.err, report_line("SetFileInformationByHandle", r.error));
        EXPECT_EQ(fake_lookup(TARGET), nullptr);
        EXPECT_TRUE(fake_calls("ReadFile").empty());
        EXPECT_TRUE(fake_calls("WriteFile").empty());
    }
}

// Where the reads end short of the size the room was reserved for, the
// room past the copy's end is given back by setting the end of file there.
// The script cuts the source between two reads, as no writer could on
// Windows (its share mode keeps writers out), and the scripted platform,
// like Windows, reports no change: so the copy completes at the shorter
// size.  The Linux layer finds such a change at the end of the source and
// fails the copy (status 12; contract row SourceChangedAfterItsOpen).
TEST(Room, ReservedRoomPastAnEarlyEndOfTheReadsIsGivenBack)
{
    const uint64_t size = BLOCK_SIZE + 5 * UNIT;
    fake_reset();
    fake_add_directory("out");
    fake_add_file(SOURCE, patterned_content(size, 4));
    fake_before("ReadFile", 2, [] { fake_set_size(SOURCE, BLOCK_SIZE + UNIT); }, SOURCE);

    engine_run run = run_copy_item(SOURCE, "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(fake_lookup(TARGET)->content.size(), BLOCK_SIZE + UNIT);
    std::vector<fake_call> calls = room_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].length, size);
    EXPECT_EQ(calls[1].value, static_cast<DWORD>(FileEndOfFileInfo));
    EXPECT_EQ(calls[1].length, BLOCK_SIZE + UNIT);
    EXPECT_FALSE(fake_calls("FlushFileBuffers", TARGET).empty());
}

TEST(Room, BlockDeviceGivesItsLengthToTheSizeLineAndTheReservation)
{
    const uint64_t size = 100 * 1024 * 1024 + 512;
    fake_reset();
    fake_add_directory("out");
    fake_add_file(SOURCE, patterned_content(size, 9));
    fake_set_device_length(SOURCE, size);

    engine_run run = run_copy_item(SOURCE, "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.out, MAPPING + size_line(size) + ".+.+%+.\n");
    EXPECT_TRUE(fake_lookup(TARGET)->content == fake_lookup(SOURCE)->content);
    EXPECT_EQ(fake_lookup(TARGET)->allocation, size);
}

} // namespace
