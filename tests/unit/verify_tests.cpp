// --verify against the stand-in: the manifest line of a proven copy is the
// XXH3-128 of the source's bytes (holes as zeros), the target is read back
// through a handle of its own, and a target whose bytes changed between
// the write and the read-back, or that cannot be read back, is deleted
// with status 12.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <algorithm>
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

// One read of the read-back: where it starts and what it asks for.
struct read_back_read {
    uint64_t position;
    uint64_t length;
};

// Between two disks, each part's whole units are read back as the part is
// written, the tail and the end once the rest is written; elsewhere the
// file is read back whole at the end, in whole blocks, until a read finds
// its end.
std::vector<read_back_read> read_back_reads(const layout &l)
{
    std::vector<read_back_read> reads;
    uint64_t done = 0;
    uint64_t aligned_end = l.size & ~static_cast<uint64_t>(UNIT - 1);
    for (; l.two_disks && done < aligned_end; done += PART_SIZE)
        reads.push_back({done, std::min<uint64_t>(PART_SIZE, aligned_end - done)});
    done = std::min(done, aligned_end);
    if (!l.two_disks)
        done = 0;
    for (;; done += BLOCK_SIZE) {
        reads.push_back({std::min(done, l.size), BLOCK_SIZE});
        if (done >= l.size)
            return reads;
    }
}

// The read-back of a part comes after the part's write and before the
// next part's, while the reader goes on with the source.
void expect_each_part_read_back_before_the_next_write(void)
{
    const std::vector<fake_call> &log = fake_log();
    uint64_t written_to = 0;
    bool read_back_due = false;
    for (const fake_call &c : log) {
        if (c.name != TARGET || !c.succeeded)
            continue;
        if (c.op == "WriteFile" && (c.handle_flags & FILE_FLAG_NO_BUFFERING) != 0) {
            EXPECT_FALSE(read_back_due) << "a part written at " << written_to << " is not read back before the next";
            written_to = c.position + c.count;
            read_back_due = true;
        } else if (c.op == "ReadFile" && read_back_due) {
            EXPECT_EQ(c.position + c.count, written_to);
            read_back_due = false;
        }
    }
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
        // reading only, into a buffer of its own.
        std::vector<fake_call> opens = fake_calls("CreateFileA", TARGET);
        ASSERT_FALSE(opens.empty());
        auto open = std::find_if(opens.begin(), opens.end(),
                                 [](const fake_call &c) { return c.access == static_cast<DWORD>(GENERIC_READ); });
        ASSERT_NE(open, opens.end());
        EXPECT_EQ(open->disposition, static_cast<DWORD>(OPEN_EXISTING));
        EXPECT_NE(open->flags & FILE_FLAG_NO_BUFFERING, 0u);
        std::vector<fake_call> reads = fake_calls("ReadFile", TARGET);
        std::vector<read_back_read> expected = read_back_reads(l);
        ASSERT_EQ(reads.size(), expected.size());
        for (size_t i = 0; i < reads.size(); i++) {
            SCOPED_TRACE("read " + std::to_string(i + 1));
            EXPECT_EQ(reads[i].position, expected[i].position);
            EXPECT_EQ(reads[i].length, expected[i].length);
            EXPECT_EQ(reads[i].buffer_offset, 0);
        }
        if (l.two_disks)
            expect_each_part_read_back_before_the_next_write();
    }
    copy_end();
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
const layout *corrupted;

// The read of the read-back that first reads the last byte changed: the
// change is made between that byte's write and its read-back.
int read_back_of_change(void)
{
    std::vector<read_back_read> reads = read_back_reads(*corrupted);
    uint64_t last = current->offset + current->length - 1;
    for (size_t i = 0; i < reads.size(); i++)
        if (last < reads[i].position + reads[i].length)
            return static_cast<int>(i + 1);
    return static_cast<int>(reads.size());
}

void corrupt_before_read_back(void)
{
    fake_before(
        "ReadFile", read_back_of_change(),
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
            corrupted = l;
            engine_run run = verified_copy(*l, corrupt_before_read_back);
            expect_failed_and_gone(run, "kestrow: verification failed: 'out/a.bin'\n");
        }
    }
    copy_end();
}

TEST(Verify, AReadBackThatFailsFailsTheCopy)
{
    // The open of the read-back is the target's third open on one disk,
    // after its creation and the reopen for its tail; between two disks the
    // second, before the first write.  The second read is the end's on one
    // disk, the second part's between two disks.
    struct case_ {
        layout l;
        const char *op;
        int nth;
        const char *label;
    };
    const layout dense = {"dense", BLOCK_SIZE + 7, {}, false};
    const layout two_disks = {"two disks", BLOCK_SIZE + PART_SIZE + 7, {}, true};
    static const std::vector<case_> CASES = {
        {dense, "ReadFile", 2, "ReadFile"},        {dense, "CreateFileA", 3, "CreateFile"},
        {two_disks, "ReadFile", 2, "ReadFile"},    {two_disks, "ReadFile", 6, "ReadFile"},
        {two_disks, "CreateFileA", 2, "CreateFile"},
    };
    for (const case_ &c : CASES) {
        SCOPED_TRACE(std::string(c.l.name) + ": " + c.op + " " + std::to_string(c.nth));
        static const case_ *failing;
        failing = &c;
        engine_run run = verified_copy(c.l, [] { fake_fail(failing->op, failing->nth, FAKE_ERROR_IO_DEVICE, TARGET); });
        expect_failed_and_gone(run, report_line(c.label, FAKE_ERROR_IO_DEVICE));
        std::vector<fake_call> failed = fake_calls(c.op, TARGET);
        ASSERT_GE(failed.size(), static_cast<size_t>(c.nth));
        EXPECT_EQ(failed[c.nth - 1].access, static_cast<DWORD>(c.op == std::string("ReadFile") ? 0 : GENERIC_READ));
    }
    // The reader thread ends before the stand-in does.
    copy_end();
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
