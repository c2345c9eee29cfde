// What the engine refuses or reports before and after a copy: sources with
// no stored content, a directory copied into itself, a partial target that
// cannot be deleted, and the source's last-access time kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy/status.h"
#include "engine_runs.h"

namespace {

size_t first_index(const std::string &op, const std::string &name)
{
    const std::vector<fake_call> &log = fake_log();
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].op == op && log[i].name == name)
            return i;
    return SIZE_MAX;
}

// A look at the source that failed before its target was made: reported
// with its label, nothing made, nothing left open.
void expect_failed_look(const engine_run &run, int status, const char *op, const std::string &target)
{
    EXPECT_EQ(run.status, status);
    EXPECT_EQ(run.err, report_line(op, FAKE_ERROR_IO_DEVICE));
    EXPECT_FALSE(fake_named(target));
    EXPECT_EQ(fake_open_handles(), 0);
}

}  // namespace

TEST(SpecialFiles, RefusedOnTheCommandLineSkippedInATree)
{
    const DWORD types[] = {FILE_TYPE_CHAR, FILE_TYPE_PIPE, FILE_TYPE_UNKNOWN};
    for (DWORD type : types) {
        SCOPED_TRACE("type " + std::to_string(type));
        fake_reset();
        fake_add_directory("out");
        fake_add_directory("src");
        fake_add_file("src/a", patterned_content(10, 1));
        fake_add_file("src/b", "");
        fake_add_file("src/c", patterned_content(30, 3));
        fake_set_file_type("src/b", type);

        engine_run alone = run_copy_item("src/b", "out/");

        EXPECT_EQ(alone.status, STATUS_SOURCE_OPEN);
        EXPECT_EQ(alone.out, "'src/b' -> 'out/src/b'\n");
        EXPECT_EQ(alone.err, "kestrow: not a regular file: 'src/b'\n");
        EXPECT_FALSE(fake_named("out/src/b"));

        engine_run tree = run_copy_item("src", "out/");

        EXPECT_EQ(tree.status, STATUS_OK);
        EXPECT_EQ(tree.err, "kestrow: not a regular file: 'src/b'\n");
        EXPECT_EQ(fake_lookup("out/src/b"), nullptr);
        ASSERT_NE(fake_lookup("out/src/c"), nullptr) << "the walk stopped at the skipped entry";
        EXPECT_EQ(fake_lookup("out/src/c")->content, fake_lookup("src/c")->content);
        EXPECT_EQ(fake_open_handles(), 0);
    }
}

// A block device inside a tree (a chroot's /dev) would image a disk into
// the copy; named on the command line it is read, as a disk image is made.
// An empty file inside a tree, whose size is 0 too, is no device.
TEST(SpecialFiles, BlockDevicePassedOverInATreeReadAlone)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_file("src/a", "");
    fake_add_file("src/disk", patterned_content(4096, 2));
    fake_set_device_length("src/disk", 4096);
    fake_add_file("src/z", patterned_content(30, 3));

    engine_run tree = run_copy_item("src", "out/");

    EXPECT_EQ(tree.status, STATUS_OK);
    EXPECT_EQ(tree.err, "kestrow: not a regular file: 'src/disk'\n");
    EXPECT_EQ(fake_lookup("out/src/disk"), nullptr);
    ASSERT_NE(fake_lookup("out/src/a"), nullptr);
    EXPECT_EQ(fake_lookup("out/src/a")->content, "");
    ASSERT_NE(fake_lookup("out/src/z"), nullptr) << "the walk stopped at the device";
    EXPECT_EQ(fake_lookup("out/src/z")->content, fake_lookup("src/z")->content);
    EXPECT_EQ(fake_open_handles(), 0);

    engine_run alone = run_copy_item("src/disk", "out/");

    EXPECT_EQ(alone.status, STATUS_OK);
    EXPECT_EQ(alone.err, "");
    ASSERT_NE(fake_lookup("out/src/disk"), nullptr);
    EXPECT_TRUE(fake_lookup("out/src/disk")->content == fake_lookup("src/disk")->content);

    // Inside a tree the size that tells a device is asked for before the
    // target is made: one that cannot be read fails the item, nothing made.
    fake_add_directory("again");
    fake_fail("GetFileSize", 1, FAKE_ERROR_IO_DEVICE);

    expect_failed_look(run_copy_item("src", "again/"), STATUS_SOURCE_SIZE, "GetFileSize", "again/src/a");
}

TEST(SpecialFiles, TypeThatCannotBeReadIsASourceFailure)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_file("a.bin", "abc");
    fake_fail("GetFileType", 1, FAKE_ERROR_IO_DEVICE);

    expect_failed_look(run_copy_item("a.bin", "out/"), STATUS_SOURCE_OPEN, "GetFileType", "out/a.bin");
}

// The stand-in's names are exact, so ".." leads nowhere in it: the parents
// further up, and links, are for the end-to-end tests to follow.
TEST(DirectoryIntoItself, RefusedWithStatus11AndNothingCreated)
{
    fake_reset();
    fake_add_directory("src");
    fake_add_directory("src/sub");
    fake_add_file("src/a", "abc");

    engine_run run = run_copy_item("src", "src/");

    EXPECT_EQ(run.status, STATUS_DIRECTORY_CREATE);
    EXPECT_EQ(run.out, "'src' -> 'src/src'\n");
    EXPECT_EQ(run.err, "kestrow: cannot copy a directory into itself: 'src' -> 'src/src'\n");
    EXPECT_TRUE(fake_calls("CreateDirectoryExA").empty());
    EXPECT_TRUE(fake_calls("FindFirstFileA").empty());
    EXPECT_EQ(fake_open_handles(), 0);
}

TEST(PartialTargets, DeletionThatFailsIsReportedAfterTheFailure)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_file("a.bin", patterned_content(0x10001, 7));
    fake_fail("ReadFile", 2, FAKE_ERROR_IO_DEVICE);
    fake_fail("SetFileInformationByHandle(FileDispositionInfo)", 0, ERROR_ACCESS_DENIED, "out/a.bin");

    engine_run run = run_copy_item("a.bin", "out/");

    EXPECT_EQ(run.status, STATUS_TRANSFER);
    EXPECT_EQ(run.err, report_line("ReadFile", FAKE_ERROR_IO_DEVICE) +
                           named_report_line("DeleteFile", ERROR_ACCESS_DENIED, "out/a.bin"));
}

TEST(LastAccessTime, SuspendedOnTheSourceBeforeItIsRead)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_file("a.bin", patterned_content(100, 7));

    ASSERT_EQ(run_copy_item("a.bin", "out/").status, STATUS_OK);

    size_t suspension = first_index("SetFileTime", "a.bin");
    ASSERT_NE(suspension, SIZE_MAX);
    EXPECT_TRUE(fake_log()[suspension].succeeded);
    EXPECT_LT(suspension, first_index("ReadFile", "a.bin"));
    EXPECT_LT(suspension, first_index("CreateFileA", "out/a.bin"));
    EXPECT_TRUE(same_times(*fake_lookup("a.bin"), *fake_lookup("out/a.bin")));
}

// Refused the right to write attributes (a user who may only read, or
// write-protected media), the source is opened again without it.
TEST(LastAccessTime, SourceThatMayOnlyBeReadIsStillCopied)
{
    const DWORD refusals[] = {ERROR_ACCESS_DENIED, ERROR_WRITE_PROTECT};
    for (DWORD refusal : refusals) {
        SCOPED_TRACE("error " + std::to_string(refusal));
        fake_reset();
        fake_add_directory("out");
        fake_add_file("a.bin", patterned_content(100, 7));
        fake_fail("CreateFileA", 1, refusal, "a.bin");

        engine_run run = run_copy_item("a.bin", "out/");

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.err, "");
        std::vector<fake_call> opens = fake_calls("CreateFileA", "a.bin");
        ASSERT_EQ(opens.size(), 2u);
        EXPECT_EQ(opens[1].access, GENERIC_READ);
        EXPECT_EQ(fake_lookup("out/a.bin")->content, fake_lookup("a.bin")->content);
    }
}

TEST(Interruptions, TheRunWatchesForThemWhileItCopies)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_file("a.bin", "abc");

    engine_run run = run_kestrow({"a.bin", "out/"});

    EXPECT_EQ(run.status, STATUS_OK);
    std::vector<fake_call> watches = fake_calls("SetConsoleCtrlHandler");
    ASSERT_EQ(watches.size(), 2u);
    EXPECT_EQ(watches[0].value, 1u);
    EXPECT_EQ(watches[1].value, 0u);
    EXPECT_LT(first_index("SetConsoleCtrlHandler", ""), first_index("CreateFileA", "a.bin"));
    EXPECT_EQ(fake_console_routine(), nullptr);
}
