// What the engine tells a progress display, and when: the display draws
// between these events, so their order is what keeps the status off the
// trace and the reports.
#include <gtest/gtest.h>

#include <string>

#include "copy/copy.h"
#include "copy/progress.h"
#include "copy/status.h"
#include "engine_runs.h"

namespace {

std::string events;

void on_item_begins(const char *source, bool is_directory)
{
    events += std::string("[") + source + (is_directory ? "/" : "");
}
void on_item_ends(void)
{
    events += "]";
}
void on_file_begins(uint64_t size)
{
    events += "F" + std::to_string(size);
}
void on_file_written(uint64_t total)
{
    events += "W" + std::to_string(total);
}
void on_before_trace(char mark)
{
    events += mark == '\n' ? std::string("<n") : std::string("<") + mark;
}
void on_after_trace(char mark)
{
    events += mark == '\n' ? std::string(">n") : std::string(">") + mark;
}
void on_before_message(void)
{
    events += "M";
}
void on_read_back_begins(uint64_t already_read)
{
    events += "V" + std::to_string(already_read);
}
void on_file_read_back(uint64_t total)
{
    events += "R" + std::to_string(total);
}

void on_tree_measured(uint64_t items, uint64_t bytes)
{
    events += "T" + std::to_string(items) + "/" + std::to_string(bytes);
}

const progress_display RECORDER = {on_item_begins,  on_item_ends,   on_file_begins,    on_file_written,
                                   on_before_trace, on_after_trace, on_before_message, on_tree_measured,
                                   nullptr,         nullptr,        on_read_back_begins, on_file_read_back,
                                   nullptr,         nullptr};

// A copy with the recorder attached, the events recorded from its start.
engine_run recorded_copy(const std::string &source, const std::string &destination, int depth = 0)
{
    events.clear();
    progress_attach(&RECORDER);
    engine_run run = run_copy_item(source, destination, depth);
    progress_attach(nullptr);
    return run;
}

struct progress_case {
    const char *name;
    uint64_t size;
    // Which WriteFile fails, 0 for none.
    int failing_write;
    int status;
    const char *events;
};

TEST(Progress, EventsComeInTheOrderTheDisplayDrawsBy)
{
    const progress_case cases[] = {
        {"empty file", 0, 0, STATUS_OK, "[a.binF0<.>.<n>n]"},
        {"aligned part and tail", 65537, 0, STATUS_OK, "[a.binF65537<.>.W65536<+>+<%>%W65537<+>+<.>.<n>n]"},
        // The report of the failed write comes after the status is told to
        // go, and the trace still ends with its line break.
        {"failing tail write", 65537, 2, STATUS_TRANSFER, "[a.binF65537<.>.W65536<+>+<%>%M<n>n]"},
    };
    for (const progress_case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_reset();
        fake_add_directory("out");
        fake_add_file("a.bin", patterned_content(c.size, 3));
        if (c.failing_write != 0)
            fake_fail("WriteFile", c.failing_write, FAKE_ERROR_DISK_FULL);
        engine_run run = recorded_copy("a.bin", "out/");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(events, c.events);
    }
}

TEST(Progress, ATreeTellsEveryItemAndWarnsAfterTheStatusGoes)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("d");
    fake_add_file("d/x", "12345");
    engine_run run = recorded_copy("d", "out/", MAX_DEPTH);
    EXPECT_EQ(run.status, STATUS_OK);
    // At the depth limit the directory is created empty, with a warning.
    EXPECT_EQ(events, "[d/M]");

    run = recorded_copy("d", "out/");
    EXPECT_EQ(events, "T2/5[d/[d/xF5<.>.W0<+>+<%>%W5<+>+<.>.<n>n]]");
}

TEST(Progress, ATreeIsCountedAsItsCopyWalksIt)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("d");
    fake_add_file("d/x", std::string(70000, 'x'));
    fake_add_directory("d/e");
    fake_add_file("d/e/y", "123");
    fake_add_directory("d/e/f");
    engine_run run = recorded_copy("d", "out/");
    EXPECT_EQ(run.status, STATUS_OK);
    // d, x, e, y and f, before the first item begins.
    EXPECT_EQ(events.substr(0, events.find('[')), "T5/70003");

    // Without a display that wants the totals nothing is counted.
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("d");
    fake_add_file("d/x", "1");
    run = run_copy_item("d", "out/");
    EXPECT_TRUE(fake_calls("GetFileAttributesExA").empty());
}

// The copy passes over a link back to a directory it is in (here d/self,
// a junction to d, whose node also shows d's file as the system would),
// so the count does not go into it either.
TEST(Progress, ALinkBackIsCountedAsAnItemAndNotEntered)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("d");
    fake_add_file("d/x", std::string(10, 'x'));
    fake_add_directory("d/self", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
    fake_lookup("d/self")->index = fake_lookup("d")->index;
    fake_add_file("d/self/x", std::string(10, 'x'));
    engine_run run = recorded_copy("d", "out/");
    EXPECT_EQ(run.status, STATUS_OK);
    // d, x and self, as many as the mapping lines.
    EXPECT_EQ(events.substr(0, events.find('[')), "T3/10");
    EXPECT_EQ(mapping_lines(run.out).size(), 3u);
}

}  // namespace
