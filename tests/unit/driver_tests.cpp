// The driver (arguments, the transfer buffer, stopping at the first
// failure) and the failure reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy/failure.h"
#include "cli/driver.h"
#include "copy/status.h"
#include "copy/internal.h"
#include "engine_runs.h"

namespace {

// The line expected together with STATUS_USAGE. The first line of --help differs from it by
// "[options]", so a change to one text must not be carried over to the other unthinkingly.
const char USAGE[] = "Usage: kestrow srcfiles... dstdir\n";

TEST(Driver, FewerThanTwoArgumentsShowUsageAndReserveNothing)
{
    const std::vector<std::vector<std::string>> argument_lists = {{}, {"a.bin"}};
    for (const std::vector<std::string> &arguments : argument_lists) {
        SCOPED_TRACE(arguments.size());
        fake_reset();
        fake_add_file("a.bin", "content");

        engine_run run = run_kestrow(arguments);

        EXPECT_EQ(run.status, STATUS_USAGE);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, USAGE);
        // An empty call log shows that the arguments are counted before VirtualAlloc: a usage
        // error takes nothing that would have to be given back.
        EXPECT_TRUE(fake_log().empty());
    }
}

// Help and version: on standard output, status 0, and nothing of the
// engine runs, whatever follows them.
TEST(Options, HelpAndVersionEndTheRunBeforeAnyCopy)
{
    struct row {
        std::vector<std::string> arguments;
        const char *starts_with;
    };
    // The first option decides: "--version --help" prints the version and "--help --version" the
    // help. The row with a.bin and out/ is a complete copy command, so it would leave a target if
    // the option did not end the run.
    const row rows[] = {
        {{"--help"}, "Usage: kestrow [options] srcfiles... dstdir\n"},
        {{"--help", "a.bin", "out/"}, "Usage: kestrow [options] srcfiles... dstdir\n"},
        {{"--version"}, "kestrow "},
        {{"--version", "--help"}, "kestrow "},
        {{"--help", "--version"}, "Usage: "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.arguments[0] + " with " + std::to_string(r.arguments.size()) + " arguments");
        fake_reset();
        fake_add_directory("out");
        fake_add_file("a.bin", "content");

        engine_run run = run_kestrow(r.arguments);

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.err, "");
        // rfind with position 0 can match only at the very start, so this is a prefix test: a
        // result of 0 means the output begins with the text, npos that it does not.
        EXPECT_EQ(run.out.rfind(r.starts_with, 0), 0u) << run.out;
        EXPECT_TRUE(fake_log().empty());
        EXPECT_EQ(fake_lookup("out/a.bin"), nullptr);
    }
}

TEST(Options, HelpDescribesEveryOptionAndVersionIsOneLine)
{
    fake_reset();
    engine_run help = run_kestrow({"--help"});
    // The line break and two spaces before each name tie it to the start of its own help line, and
    // the space after it keeps a longer option name from matching. A mention inside another
    // option's description does not count.
    for (const char *option : {"\n  --help ", "\n  --version ", "\n  -- "})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << " in\n" << help.out;
    EXPECT_EQ(help.out.find("/?"), std::string::npos) << "only the Windows program knows /?";

    engine_run version = run_kestrow({"--version"});
    // Comparing the whole output, not just its beginning, is what proves that nothing follows the
    // one line.
    EXPECT_EQ(version.out, "kestrow " KESTROW_VERSION "\n");
}

// Only the arguments before the first source are options; after "--" and
// after a source every argument is a source, and an argument that names no
// option is a source as it always was.
TEST(Options, ArgumentsThatAreSourcesAsBefore)
{
    struct row {
        std::vector<std::string> arguments;
        std::vector<std::string> copied;
    };
    // Only the first "--" is consumed: in {"--", "--", "out/"} the second is copied as a file of
    // that name. Option names match exactly, case included, so "--HELP" and "-h" are sources.
    const row rows[] = {
        {{"--", "--help", "out/"}, {"--help"}},
        {{"--", "--", "out/"}, {"--"}},
        {{"a.bin", "--help", "out/"}, {"a.bin", "--help"}},
        {{"a.bin", "--version", "--", "out/"}, {"a.bin", "--version", "--"}},
        {{"--foo", "out/"}, {"--foo"}},
        {{"-h", "out/"}, {"-h"}},
        {{"--HELP", "out/"}, {"--HELP"}},
        {{"--", "a.bin", "out/"}, {"a.bin"}},
    };
    for (const row &r : rows) {
        std::string line;
        for (const std::string &a : r.arguments)
            line += a + " ";
        SCOPED_TRACE(line);
        fake_reset();
        fake_add_directory("out");
        // Every name used in the rows exists as a file with content of its own, so an argument
        // taken as a source can be copied, and a copy of the wrong file shows in the content.
        for (const char *name : {"a.bin", "--help", "--version", "--", "--foo", "-h", "--HELP"})
            fake_add_file(name, std::string("content of ") + name);

        engine_run run = run_kestrow(r.arguments);

        EXPECT_EQ(run.status, STATUS_OK) << run.err;
        EXPECT_EQ(run.err, "");
        std::vector<std::string> expected;
        for (const std::string &name : r.copied) {
            // Built in argument order, since the comparison below is of whole vectors: a missing,
            // extra or reordered copy fails. For a.bin the line is 'a.bin' -> 'out/a.bin'.
            expected.push_back("'" + name + "' -> 'out/" + name + "'");
            // ASSERT rather than EXPECT, because the next line dereferences the same lookup and a
            // null node would crash the test program.
            ASSERT_NE(fake_lookup("out/" + name), nullptr) << name;
            EXPECT_TRUE(fake_lookup("out/" + name)->content == fake_lookup(name)->content) << name;
        }
        EXPECT_EQ(mapping_lines(run.out), expected) << run.out;
    }
}

// The usage line is the one of old, also when the options leave too few
// arguments.
TEST(Options, TooFewArgumentsAfterTheOptionsShowTheUsageLine)
{
    // "--" does not count towards the two arguments needed: {"--", "out/"} is two words but leaves
    // just one.
    const std::vector<std::vector<std::string>> argument_lists = {{"--"}, {"--", "out/"}, {"--", "a.bin", "out"}};
    for (const std::vector<std::string> &arguments : argument_lists) {
        SCOPED_TRACE(arguments.size());
        fake_reset();
        fake_add_directory("out");
        fake_add_file("a.bin", "content");

        engine_run run = run_kestrow(arguments);

        EXPECT_EQ(run.status, STATUS_USAGE);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, USAGE);
        EXPECT_TRUE(fake_log().empty());
    }
}

TEST(Driver, BufferThatCannotBeReservedGivesStatus7BeforeAnyCopy)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_file("a.bin", "content");
    // Scripts the first VirtualAlloc call to fail with this code, which must then appear unchanged
    // in the report.
    fake_fail("VirtualAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);

    engine_run run = run_kestrow({"a.bin", "out/"});

    EXPECT_EQ(run.status, STATUS_BUFFER);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, report_line("VirtualAlloc", ERROR_NOT_ENOUGH_MEMORY));
    std::vector<fake_call> reservations = fake_calls("VirtualAlloc");
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_EQ(reservations[0].pointer, nullptr);
    EXPECT_EQ(reservations[0].length, BLOCK_SIZE);
    EXPECT_EQ(reservations[0].flags, MEM_COMMIT);
    EXPECT_EQ(reservations[0].value, PAGE_READWRITE);
    // The source's name must not have reached the platform at all, so the buffer is reserved
    // before the first source is opened.
    EXPECT_FALSE(fake_named("a.bin"));
}

TEST(Driver, OneBufferServesTheWholeRunAndIsDecommittedAfterSuccess)
{
    fake_reset();
    fake_add_directory("out");
    // The two sizes take different paths. 0x10001 is one unit of 0x10000 and a single byte more,
    // which brings the "%" step into the trace; 0x20000 is two whole units and has no such step.
    // Different seeds make swapped contents show.
    fake_add_file("a.bin", patterned_content(0x10001, 1));
    fake_add_file("b.bin", patterned_content(0x20000, 2));

    engine_run run = run_kestrow({"a.bin", "b.bin", "out/"});

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "'a.bin' -> 'out/a.bin'\n" + size_line(0x10001) + ".+%+.\n" + "'b.bin' -> 'out/b.bin'\n" +
                           size_line(0x20000) + ".+.\n");
    std::vector<fake_call> reservations = fake_calls("VirtualAlloc");
    ASSERT_EQ(reservations.size(), 1u);
    EXPECT_EQ(reservations[0].length, BLOCK_SIZE);
    EXPECT_EQ(reservations[0].flags, MEM_COMMIT);
    EXPECT_EQ(reservations[0].value, PAGE_READWRITE);
    // The address that the reservation returned, as logged. Each read and the final release are
    // compared with it, so a second buffer or a shifted pointer fails.
    const void *buffer = reservations[0].other_pointer;
    for (const fake_call &read : fake_calls("ReadFile"))
        EXPECT_EQ(read.pointer, buffer);
    // Calling back() on an empty log would be undefined, so the test stops here if nothing was
    // logged.
    ASSERT_FALSE(fake_log().empty());
    const fake_call &last = fake_log().back();
    // The release has to be the very last call: any read or write after it would use memory that
    // is no longer committed.
    EXPECT_EQ(last.op, "VirtualFree");
    EXPECT_EQ(last.pointer, buffer);
    EXPECT_EQ(last.length, BLOCK_SIZE);
    EXPECT_EQ(last.flags, MEM_DECOMMIT);
    EXPECT_EQ(fake_calls("VirtualFree").size(), 1u);
    EXPECT_TRUE(fake_lookup("out/a.bin")->content == fake_lookup("a.bin")->content);
    EXPECT_TRUE(fake_lookup("out/b.bin")->content == fake_lookup("b.bin")->content);
}

TEST(Driver, FirstFailingSourceEndsTheRunAndLaterSourcesAreNeverLookedAt)
{
    struct row {
        const char *what;
        const char *second;
        bool second_exists;
        bool second_target_exists;
        int status;
        size_t mappings;
    };
    // Two mapping lines for a failure at the second source: the line is printed before the step
    // that fails, so b.bin has one although it is not copied, and c.bin has none.
    const row rows[] = {
        {"target exists", "b.bin", true, true, STATUS_TARGET_CREATE, 2},
        {"source missing", "b.bin", false, false, STATUS_SOURCE_OPEN, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        fake_add_directory("out");
        fake_add_file("a.bin", patterned_content(100, 1));
        if (r.second_exists)
            fake_add_file("b.bin", patterned_content(100, 2));
        if (r.second_target_exists)
            fake_add_file("out/b.bin", "already here");
        fake_add_file("c.bin", patterned_content(100, 3));

        engine_run run = run_kestrow({"a.bin", r.second, "c.bin", "out/"});

        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(mapping_lines(run.out).size(), r.mappings) << run.out;
        EXPECT_NE(run.err, "");
        // A later failure does not undo finished copies: a.bin's target stays, complete.
        EXPECT_TRUE(fake_lookup("out/a.bin")->content == fake_lookup("a.bin")->content);
        EXPECT_FALSE(fake_named("c.bin"));
        EXPECT_FALSE(fake_named("out/c.bin"));
        EXPECT_EQ(fake_lookup("out/c.bin"), nullptr);
    }
}

struct captured_report {
    std::string out;
    std::string err;
};

// The code reaches report_failure through the thread's last error, not as an argument.
// SetLastError therefore comes directly before the call, after the captures have started, since
// starting them may itself change the last error.
captured_report report_with(DWORD code, const char *label)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SetLastError(code);
    report_failure(label);
    captured_report report;
    report.out = testing::internal::GetCapturedStdout();
    report.err = testing::internal::GetCapturedStderr();
    return report;
}

TEST(Report, LabelTextAndNumberFormats)
{
    struct row {
        const char *label;
        DWORD code;
        bool has_text;
        const char *expected;
    };
    // Without a system text the number stands in for it, in decimal and hexadecimal: 1117 is 4 *
    // 256 + 5 * 16 + 13, so 0x45D. A null label drops the "(in ...)" part, a label with
    // parentheses is used as it is, and code 0 still gives a line.
    const row rows[] = {
        // The text's own line break is left out: one line.
        {"CreateFile", 5, true, "kestrow (in CreateFile): system text for error 5\n"},
        {nullptr, 112, true, "kestrow: system text for error 112\n"},
        {"ReadFile", 1117, false, "kestrow (in ReadFile): error 1117 (0x45D)\n"},
        {nullptr, 0x20000005, false, "kestrow: error 536870917 (0x20000005)\n"},
        {"SetFileTime(dstdir)", 0, false, "kestrow (in SetFileTime(dstdir)): error 0 (0x0)\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.expected);
        fake_reset();
        if (!r.has_text)
            fake_without_message_text();

        captured_report report = report_with(r.code, r.label);

        EXPECT_EQ(report.out, "");
        EXPECT_EQ(report.err, r.expected);
        std::vector<fake_call> lookups = fake_calls("FormatMessageA");
        ASSERT_EQ(lookups.size(), 1u);
        EXPECT_EQ(lookups[0].value, r.code);
        // Masking leaves just the two flags that matter here, so others may be passed as well.
        // FORMAT_MESSAGE_ALLOCATE_BUFFER is the one that makes the caller responsible for freeing
        // the text.
        EXPECT_EQ(lookups[0].flags & (FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER),
                  FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER);
        std::vector<fake_call> frees = fake_calls("LocalFree");
        // A failed lookup allocates nothing, so LocalFree must not be called, and the checks of
        // the freed pointer below do not apply.
        if (!r.has_text) {
            EXPECT_TRUE(frees.empty());
            continue;
        }
        // The text is given back.
        ASSERT_EQ(frees.size(), 1u);
        EXPECT_EQ(frees[0].pointer, lookups[0].pointer);
        EXPECT_EQ(fake_unfreed_messages(), 0);
        EXPECT_EQ(fake_bad_frees(), 0);
    }
}

// Unlike --help, which writes to standard output, this line must stay out of output that a caller
// may be collecting.
TEST(Report, UsageLineGoesToStandardError)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    show_usage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), USAGE);
}

}  // namespace
