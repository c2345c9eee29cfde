// How the arguments are checked and the target named.
#include <gtest/gtest.h>

#include <string>

#include "copy/status.h"
#include "engine_runs.h"

namespace {

// Compared whole with the error output, so the wording and the closing newline both count.
const char USAGE[] = "Usage: kestrow srcfiles... dstdir\n";

// The name is plain joining with no clean-up: "./a.txt" loses its dot but keeps the separator, so
// "out/" and "/a.txt" give "out//a.txt". In "..\x" a second dot follows the first, not a
// separator, so nothing is dropped.
TEST(ItemNaming, TargetIsDestinationFollowedBySourceLessALeadingDotBeforeASeparator)
{
    struct naming_case {
        const char *source;
        const char *destination;
        const char *target;
        // Directories the copy needs (source's and target's), "" for none.
        const char *needed_directory;
    };
    const naming_case cases[] = {
        {"a.txt", "out/", "out/a.txt", ""},
        {"./a.txt", "out/", "out//a.txt", ""},
        {".\\a.txt", "out/", "out/\\a.txt", ""},
        {"..\\x", "out/", "out/..\\x", ""},
        {"..", "out/", "out/..", ""},
        {".", "out/", "out/.", ""},
        {".hidden", "out/", "out/.hidden", ""},
        {"a.txt", "E:", "E:a.txt", ""},
        {"a.txt", "out\\", "out\\a.txt", ""},
        // Nothing on the way is created: the target's directory must exist.
        {"sub/a.txt", "out/", "out/sub/a.txt", "out/sub"},
    };
    for (const naming_case &c : cases) {
        SCOPED_TRACE(std::string(c.source) + " into " + c.destination);
        // Each row starts from an empty fake, so no target or logged call of an earlier row can
        // satisfy its checks.
        fake_reset();
        fake_add_directory("out");
        if (c.needed_directory[0] != '\0')
            fake_add_directory(c.needed_directory);
        std::string content = patterned_content(300, 5);
        fake_add_file(c.source, content);

        engine_run run = run_copy_item(c.source, c.destination);

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.err, "");
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // check: the output must open with the naming line, and more may follow.
        EXPECT_EQ(run.out.rfind(std::string("'") + c.source + "' -> '" + c.target + "'\n", 0), 0u) << run.out;
        std::vector<fake_call> creations = fake_calls("CreateFileA", c.target);
        ASSERT_FALSE(creations.empty());
        // CREATE_NEW fails on an existing file, so the first open of the target cannot overwrite
        // one.
        EXPECT_EQ(creations[0].disposition, static_cast<DWORD>(CREATE_NEW));
        const fake_node *target = fake_lookup(c.target);
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->content, content);
    }
}

// A malformed argument anywhere on the line stops the run before the
// first item: the good source before it is not copied either.
TEST(ItemNaming, MalformedArgumentsShowUsageAndCopyNothing)
{
    struct usage_case {
        const char *what;
        const char *source;
        const char *destination;
    };
    const usage_case cases[] = {
        {"source ends in /", "docs/", "out/"},
        {"source ends in \\", "docs\\", "out/"},
        {"source is ./", "./", "out/"},
        {"empty source", "", "out/"},
        {"destination without separator", "a.txt", "out"},
        {"destination ends in a dot", "a.txt", "out."},
        {"empty destination", "a.txt", ""},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.what);
        fake_reset();
        fake_add_directory("out");
        // Both directories exist, so "docs/" and "out" must be refused for their spelling alone,
        // not because a lookup failed.
        fake_add_directory("docs");
        fake_add_file("a.txt", "content");

        engine_run run = run_kestrow({"a.txt", c.source, c.destination});

        EXPECT_EQ(run.status, STATUS_USAGE);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, USAGE);
        // Stronger than finding no copy: not one logged call may have been made, not even to look
        // at the good source.
        EXPECT_TRUE(fake_log().empty());
    }
}

}  // namespace
