// Final names: the temporary's name (short, cut, apart for names that
// differ past the cut), and a copy that reaches its final name only by the
// move, which refuses a name taken meanwhile and deletes the temporary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "copy/internal.h"
#include "copy/status.h"
#include "copy/temporary_name.h"
#include "engine_runs.h"

namespace {

const source_record RECORD = {7, 42, 1000, 123456789, 987654321};

std::string temporary_of(const std::string &target, const source_record &record = RECORD)
{
    char *name = temporary_name_for(target.c_str(), record);
    std::string kept = name != nullptr ? name : "";
    free(name);
    return kept;
}

std::string leaf(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

size_t utf16_units(const std::string &text)
{
    size_t units = 0;
    for (unsigned char c : text)
        units += (c & 0xC0) != 0x80 ? (c >= 0xF0 ? 2 : 1) : 0;
    return units;
}

TEST(TemporaryNames, BesideTheFinalNameHiddenAndOfTheSourceRecord)
{
    std::string name = temporary_of("out/dir/report.pdf");
    ASSERT_EQ(name.rfind("out/dir/.report.pdf.kestrow-partial.", 0), 0u) << name;
    EXPECT_EQ(name.size(), std::string("out/dir/.report.pdf.kestrow-partial.").size() + 16);
    EXPECT_TRUE(is_temporary_name_of(leaf(name).c_str(), "report.pdf"));
    EXPECT_FALSE(is_temporary_name_of(leaf(name).c_str(), "report.pd"));
    EXPECT_FALSE(is_temporary_name_of("report.pdf", "report.pdf"));
    EXPECT_EQ(temporary_of("out/dir/report.pdf"), name);
    // Any change of the record gives another name.
    source_record changed = RECORD;
    changed.change_time++;
    EXPECT_NE(temporary_of("out/dir/report.pdf", changed), name);
    EXPECT_TRUE(is_temporary_name_of(leaf(temporary_of("out/dir/report.pdf", changed)).c_str(), "report.pdf"));
}

// Each name at the limit in one measure or the other: its temporary and
// the probe's name beside it ("~" added) stay within 255 bytes and 255
// UTF-16 units, cut on whole characters; names that differ only past the
// cut get temporaries apart.
TEST(TemporaryNames, LongNamesAreCutWithinBothLimits)
{
    const std::string names[] = {
        std::string(255, 'a'),
        std::string(220, 'b'),
        std::string(221, 'b'),
        std::string(254, 'a') + "z",
        // Two bytes each: 127 of them and one more byte.
        [] { std::string s; for (int i = 0; i < 127; i++) s += "\xC3\xA9"; return s + "x"; }(),
        // Four bytes and two UTF-16 units each.
        [] { std::string s; for (int i = 0; i < 63; i++) s += "\xF0\x9F\x98\x80"; return s; }(),
    };
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string temporary = leaf(temporary_of("d/" + name));
        EXPECT_LE(temporary.size() + 1, 255u);
        EXPECT_LE(utf16_units(temporary) + 1, 255u);
        EXPECT_TRUE(is_temporary_name_of(temporary.c_str(), name.c_str()));
        // No character cut in two: the text before the mark is a start of
        // the name, ending on a character's first byte or the name's end.
        size_t kept = temporary.find(name.size() > 220 || utf16_units(name) > 220 ? "~" : ".kestrow-partial.", 1) - 1;
        EXPECT_EQ(name.compare(0, kept, temporary, 1, kept), 0);
        EXPECT_TRUE(kept == name.size() || (static_cast<unsigned char>(name[kept]) & 0xC0) != 0x80);
    }
    EXPECT_EQ(leaf(temporary_of("d/" + std::string(220, 'b'))).rfind("." + std::string(220, 'b') + ".kestrow", 0),
              0u);
    std::string one = leaf(temporary_of("d/" + std::string(254, 'a') + "1"));
    std::string two = leaf(temporary_of("d/" + std::string(254, 'a') + "2"));
    EXPECT_NE(one.substr(0, one.rfind('.')), two.substr(0, two.rfind('.')));
    EXPECT_FALSE(is_temporary_name_of(one.c_str(), (std::string(254, 'a') + "2").c_str()));
}

const char SOURCE[] = "a.bin";
const char TARGET[] = "out/a.bin";

bool only_final_names_in_out(void)
{
    for (const std::string &entry : fake_lookup("out")->entries)
        if (entry != "." && entry != ".." && entry != "a.bin")
            return false;
    return true;
}

TEST(FinalNames, TheCopyReachesItsFinalNameOnlyByTheMove)
{
    fake_reset();
    fake_set_publish_way(PUBLISH_BY_RENAME);
    fake_add_directory("out");
    fake_add_file(SOURCE, patterned_content(70000, 3));

    engine_run run = run_copy_item(SOURCE, "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, "");
    ASSERT_NE(fake_lookup(TARGET), nullptr);
    EXPECT_EQ(fake_lookup(TARGET)->content, patterned_content(70000, 3));
    EXPECT_TRUE(same_times(*fake_lookup(TARGET), *fake_lookup(SOURCE)));
    EXPECT_TRUE(fake_calls("CreateFileA", TARGET).empty());
    std::vector<fake_call> moves = fake_calls("publish_target", TARGET);
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_TRUE(is_temporary_name_of(leaf(moves[0].template_name).c_str(), "a.bin"));
    // The target gets its times and attributes before the move, under
    // its temporary name.
    for (const char *op : {"SetFileTime", "SetFileInformationByHandle"})
        for (const fake_call &call : fake_calls(op))
            if (call.name != SOURCE) {
                EXPECT_EQ(call.name, moves[0].template_name) << op;
            }
    EXPECT_TRUE(only_final_names_in_out());
}

// A file put under the final name while the copy runs keeps it: the move
// refuses, the report is that of an existing target, and the temporary is
// deleted.  So is a temporary whose times or attributes cannot be set: it
// would be no copy under its final name.
TEST(FinalNames, ANameTakenMeanwhileOrMissingMetadataLeavesNoCopy)
{
    struct row {
        const char *what;
        void (*script)(void);
        int status;
        std::string err;
        bool intruder;
    };
    const row rows[] = {
        {"name taken", [] { fake_before("publish_target", 1, [] { fake_add_file(TARGET, "theirs"); }); },
         STATUS_TARGET_CREATE, report_line("CreateFile", FAKE_ERROR_FILE_EXISTS), true},
        {"move fails", [] { fake_fail("publish_target", 1, FAKE_ERROR_IO_DEVICE); }, STATUS_TARGET_CREATE,
         report_line("MoveFileEx", FAKE_ERROR_IO_DEVICE), false},
        {"times", [] { fake_fail("SetFileTime", 2, FAKE_ERROR_IO_DEVICE); }, STATUS_TARGET_TIMES,
         report_line(nullptr, FAKE_ERROR_IO_DEVICE), false},
        {"attributes", [] { fake_fail("SetFileInformationByHandle(FileBasicInfo)", 1, FAKE_ERROR_IO_DEVICE); },
         STATUS_TARGET_ATTRIBUTES, report_line(nullptr, FAKE_ERROR_IO_DEVICE), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        fake_set_publish_way(PUBLISH_BY_RENAME);
        fake_add_directory("out");
        fake_add_file(SOURCE, patterned_content(100, 4));
        r.script();

        engine_run run = run_copy_item(SOURCE, "out/");

        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err, r.err);
        EXPECT_TRUE(only_final_names_in_out());
        if (r.intruder) {
            ASSERT_NE(fake_lookup(TARGET), nullptr);
            EXPECT_EQ(fake_lookup(TARGET)->content, "theirs");
        } else {
            EXPECT_EQ(fake_lookup(TARGET), nullptr);
        }
    }
}

}  // namespace
