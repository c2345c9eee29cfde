// --verify against the stand-in: the manifest line of a proven copy is the
// XXH3-128 of the source's bytes (holes as zeros), the target is read back
// through a handle of its own, and a target whose bytes changed between
// the write and the read-back, or that cannot be read back, is deleted
// with status 12.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "copy/internal.h"
#include "copy/read_ahead.h"
#include "copy/status.h"
#include "engine_runs.h"

namespace {

const char SOURCE[] = "a.bin";
const char TARGET[] = "out/a.bin";

std::string xxh128_hex(const std::string &data)
{
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(data.data(), data.size()));
    static const char HEX[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : canonical.digest) {
        text += HEX[byte >> 4];
        text += HEX[byte & 0xF];
    }
    return text;
}

// The source's layouts that take different ways through the transfer.
struct layout {
    const char *name;
    uint64_t size;
    // Ranges of data in a source with holes; none for a dense one.
    std::vector<std::pair<uint64_t, uint64_t>> data;
    bool two_disks;
};

const DWORD UNIT = ALIGN_UNIT;

const std::vector<layout> LAYOUTS = {
    {"empty", 0, {}, false},
    {"tail only", 100, {}, false},
    {"aligned part and tail", 2 * BLOCK_SIZE + 3 * UNIT + 5, {}, false},
    {"whole blocks", 2 * BLOCK_SIZE, {}, false},
    {"holes, a tail in data", BLOCK_SIZE + 9 * UNIT + 7, {{UNIT, 2 * UNIT}, {BLOCK_SIZE, 9 * UNIT + 7}}, false},
    {"holes, a hole at the end", BLOCK_SIZE + 5 * UNIT + 1, {{0, UNIT}, {BLOCK_SIZE - UNIT, 2 * UNIT}}, false},
    {"two disks", BLOCK_SIZE + PART_SIZE + UNIT + 9, {}, true},
};

// The source's bytes as they read: holes are zeros.
std::string add_source(const layout &l)
{
    fake_add_directory("out");
    std::string content = patterned_content(l.size, 5);
    if (!l.data.empty()) {
        std::string with_holes(l.size, '\0');
        for (const auto &range : l.data)
            with_holes.replace(range.first, range.second, content, range.first, range.second);
        content = with_holes;
    }
    fake_add_file(SOURCE, content);
    if (!l.data.empty())
        fake_set_allocated_ranges(SOURCE, l.data);
    return content;
}

engine_run verified_copy(const layout &l, void (*script)(void) = nullptr)
{
    copy_end();
    fake_reset();
    fake_set_one_disk(!l.two_disks);
    add_source(l);
    if (script != nullptr)
        script();
    return run_kestrow({"--verify", SOURCE, "out/"});
}

std::string last_line(const std::string &text)
{
    size_t end = text.size() > 0 ? text.size() - 1 : 0;
    size_t start = text.rfind('\n', end > 0 ? end - 1 : 0);
    return text.substr(start == std::string::npos ? 0 : start + 1);
}

TEST(Verify, AProvenCopyEndsWithTheLineOfItsSourcesHash)
{
    for (const layout &l : LAYOUTS) {
        SCOPED_TRACE(l.name);
        engine_run run = verified_copy(l);
        ASSERT_EQ(run.status, STATUS_OK) << run.err;
        EXPECT_EQ(run.err, "");
        const fake_node *source = fake_lookup(SOURCE);
        const fake_node *target = fake_lookup(TARGET);
        ASSERT_NE(target, nullptr);
        EXPECT_TRUE(target->content == source->content);
        EXPECT_EQ(last_line(run.out), "XXH128 (out/a.bin) = " + xxh128_hex(source->content) + "\n");
        // The line follows the trace's line break.
        EXPECT_NE(run.out.find("\nXXH128 ("), std::string::npos);

        // Read back through an unbuffered handle of its own, opened for
        // reading only, whole blocks at a time into the run's buffer.
        std::vector<fake_call> opens = fake_calls("CreateFileA", TARGET);
        ASSERT_FALSE(opens.empty());
        const fake_call &open = opens.back();
        EXPECT_EQ(open.access, static_cast<DWORD>(GENERIC_READ));
        EXPECT_EQ(open.disposition, static_cast<DWORD>(OPEN_EXISTING));
        EXPECT_NE(open.flags & FILE_FLAG_NO_BUFFERING, 0u);
        std::vector<fake_call> reads = fake_calls("ReadFile", TARGET);
        ASSERT_EQ(reads.size(), (source->content.size() + BLOCK_SIZE - 1) / BLOCK_SIZE + 1);
        for (const fake_call &read : reads) {
            EXPECT_EQ(read.length, BLOCK_SIZE);
            EXPECT_EQ(read.buffer_offset, 0);
        }
    }
}

// Where the stand-in's file is changed after its last write: the first
// byte of the aligned part, one in its middle, the first of the tail, the
// last one, and the two bytes either side of a block's edge.
struct corruption {
    const char *where;
    uint64_t offset;
    uint64_t length;
};

const uint64_t CORRUPTED_SIZE = 2 * BLOCK_SIZE + 3 * UNIT + 5;
const std::vector<corruption> CORRUPTIONS = {
    {"aligned part, start", 0, 1},
    {"aligned part, middle", BLOCK_SIZE / 2 + 17, 1},
    {"across a block's edge", BLOCK_SIZE - 1, 2},
    {"tail, first byte", 2 * BLOCK_SIZE + 3 * UNIT, 1},
    {"tail, last byte", CORRUPTED_SIZE - 1, 1},
};

const corruption *current;

void corrupt_before_read_back(void)
{
    fake_before(
        "ReadFile", 1,
        [] {
            fake_node *target = fake_lookup(TARGET);
            for (uint64_t i = 0; i < current->length; i++)
                target->content[current->offset + i] ^= 0x5A;
        },
        TARGET);
}

void expect_failed_and_gone(const engine_run &run, const std::string &err)
{
    EXPECT_EQ(run.status, STATUS_TRANSFER);
    EXPECT_EQ(run.err, err);
    EXPECT_EQ(fake_lookup(TARGET), nullptr) << "the target is left";
    EXPECT_EQ(run.out.find("XXH128"), std::string::npos) << "a failed copy is shown as proven";
}

TEST(Verify, BytesChangedBeforeTheReadBackFailTheCopy)
{
    const layout dense = {"dense", CORRUPTED_SIZE, {}, false};
    const layout two_disks = {"two disks", CORRUPTED_SIZE, {}, true};
    for (const layout *l : {&dense, &two_disks}) {
        for (const corruption &c : CORRUPTIONS) {
            SCOPED_TRACE(std::string(l->name) + ": " + c.where);
            current = &c;
            engine_run run = verified_copy(*l, corrupt_before_read_back);
            expect_failed_and_gone(run, "kestrow: verification failed: 'out/a.bin'\n");
        }
    }
}

TEST(Verify, AReadBackThatFailsFailsTheCopy)
{
    const layout l = {"dense", BLOCK_SIZE + 7, {}, false};
    engine_run run = verified_copy(l, [] { fake_fail("ReadFile", 2, FAKE_ERROR_IO_DEVICE, TARGET); });
    expect_failed_and_gone(run, report_line("ReadFile", FAKE_ERROR_IO_DEVICE));

    // The open of the read-back: the target's third open, after its
    // creation and the reopen for its tail.
    run = verified_copy(l, [] { fake_fail("CreateFileA", 3, FAKE_ERROR_IO_DEVICE, TARGET); });
    expect_failed_and_gone(run, report_line("CreateFile", FAKE_ERROR_IO_DEVICE));
}

TEST(Verify, WithoutTheOptionNothingIsReadBack)
{
    copy_end();
    fake_reset();
    add_source({"dense", BLOCK_SIZE + 7, {}, false});
    engine_run run = run_kestrow({SOURCE, "out/"});
    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_TRUE(fake_calls("ReadFile", TARGET).empty());
    EXPECT_EQ(run.out.find("XXH128"), std::string::npos);
}

} // namespace
