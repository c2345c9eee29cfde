// Files that wait in batches for one flush of their file system, where the
// platform offers one: the order of the flushes and the metadata, and that
// a failure leaves what the same run leaves when every file is completed
// on its own (as on Windows, and as the stand-in does by default).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy/status.h"
#include "engine_runs.h"

namespace {

const DWORD WAITING_FILES = 8;

// src/a, src/b (with a remainder, so its tail waits for a flush), src/c,
// and src/d holding x: d is made after b, so a failure of b takes it back.
const std::vector<std::string> TREE_FILES = {"src/a", "src/b", "src/c", "src/d/x"};

void add_tree(void)
{
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_file("src/a", patterned_content(10, 1));
    fake_add_file("src/b", patterned_content(0x10001, 2));
    fake_add_file("src/c", patterned_content(30, 3));
    fake_add_directory("src/d");
    fake_add_file("src/d/x", patterned_content(20, 4));
}

// What a run left: for every target, whether it is there, with its
// source's content, times and attributes.
std::string state_of_targets(void)
{
    std::string state;
    for (const std::string &source : TREE_FILES) {
        const fake_node *s = fake_lookup(source);
        const fake_node *t = fake_lookup("out/" + source);
        state += source + ": ";
        if (t == nullptr) {
            state += "absent\n";
            continue;
        }
        state += t->content == s->content ? "complete" : "partial";
        state += same_times(*s, *t) ? ", times" : "";
        state += t->attributes == s->attributes ? ", attributes" : "";
        state += "\n";
    }
    for (const char *directory : {"src", "src/d"}) {
        const fake_node *t = fake_lookup(std::string("out/") + directory);
        state += std::string(directory) + ": " + (t == nullptr ? "absent" : same_times(*fake_lookup(directory), *t)
                                                                                   ? "times"
                                                                                   : "present") + "\n";
    }
    return state;
}

struct scripted_failure {
    const char *op;
    const char *name;
};

engine_run run_tree(DWORD waiting_files, const std::vector<scripted_failure> &failures)
{
    fake_reset();
    add_tree();
    fake_set_deferred_flush_limit(waiting_files);
    for (const scripted_failure &f : failures)
        // A source refused is opened again without the right to write its
        // attributes: refused both times.
        fake_fail(f.op, std::string(f.op) == "CreateFileA" ? 0 : 1, ERROR_ACCESS_DENIED, f.name);
    return run_kestrow({"src", "out/"});
}

// The index in the log of the first call of `op` on `name` after `from`,
// or -1.
long find_call(const std::string &op, const std::string &name, long from = 0)
{
    const std::vector<fake_call> &log = fake_log();
    for (size_t i = static_cast<size_t>(from); i < log.size(); i++)
        if (log[i].op == op && (name.empty() || log[i].name == name))
            return static_cast<long>(i);
    return -1;
}

// The same for the call that sets the attributes of the file `name`.
long find_attributes(const std::string &name)
{
    const std::vector<fake_call> &log = fake_log();
    for (size_t i = 0; i < log.size(); i++)
        if (log[i].op == "SetFileInformationByHandle" && log[i].value == static_cast<DWORD>(FileBasicInfo) &&
            log[i].name == name)
            return static_cast<long>(i);
    return -1;
}

TEST(Batches, TimesAndAttributesComeOnlyOnceTheFileSystemIsFlushed)
{
    engine_run run = run_tree(WAITING_FILES, {});
    ASSERT_EQ(run.status, STATUS_OK) << run.err;
    long first_flush = find_call("flush_file_system", "");
    ASSERT_GE(first_flush, 0);
    for (const std::string &source : TREE_FILES) {
        std::string target = "out/" + source;
        long written = find_call("WriteFile", target);
        long timed = find_call("SetFileTime", target);
        long attributed = find_attributes(target);
        EXPECT_LT(written, first_flush) << target;
        EXPECT_GT(timed, first_flush) << target;
        EXPECT_GT(attributed, timed) << target;
    }
    // The tail's own flush, after its file system's, tells its outcome.
    EXPECT_GT(find_call("FlushFileBuffers", "out/src/b"), first_flush);
    // A directory's times come after its entries' metadata, and the last
    // flush after everything.
    long inner_times = find_call("SetFileTime", "out/src/d");
    long outer_times = find_call("SetFileTime", "out/src");
    EXPECT_GT(inner_times, find_attributes("out/src/d/x"));
    EXPECT_GT(outer_times, inner_times);
    long last_flush = -1;
    for (long i = first_flush; i >= 0; i = find_call("flush_file_system", "", i + 1))
        last_flush = i;
    EXPECT_GT(last_flush, outer_times);
    EXPECT_EQ(state_of_targets(), "src/a: complete, times, attributes\nsrc/b: complete, times, attributes\n"
                                  "src/c: complete, times, attributes\nsrc/d/x: complete, times, attributes\n"
                                  "src: times\nsrc/d: times\n");
}

TEST(Batches, AFailureLeavesWhatTheRunLeavesWithoutBatches)
{
    struct failure_case {
        const char *what;
        std::vector<scripted_failure> failures;
    };
    const std::vector<failure_case> cases = {
        {"a waiting tail's flush", {{"FlushFileBuffers", "out/src/b"}}},
        {"the source information of a waiting file", {{"GetFileInformationByHandle", "src/b"}}},
        {"the times of a waiting file", {{"SetFileTime", "out/src/b"}}},
        {"the attributes of a waiting file", {{"SetFileInformationByHandle(FileBasicInfo)", "out/src/b"}}},
        {"the last file's times", {{"SetFileTime", "out/src/d/x"}}},
        {"a later file's open, while the earlier ones wait", {{"CreateFileA", "src/c"}}},
        {"a later directory's creation", {{"CreateDirectoryExA", "out/src/d"}}},
        {"an earlier waiting file, and a later one", {{"SetFileTime", "out/src/a"}, {"CreateFileA", "src/c"}}},
        {"the file system's flush", {{"flush_file_system", ""}}},
    };
    for (const failure_case &c : cases) {
        engine_run alone = run_tree(0, c.failures);
        std::string alone_state = state_of_targets();
        EXPECT_EQ(alone.status == STATUS_OK, c.failures[0].op == std::string("flush_file_system")) << c.what;
        engine_run batched = run_tree(WAITING_FILES, c.failures);
        EXPECT_GE(find_call("flush_file_system", ""), 0) << c.what << ": nothing waited";
        EXPECT_EQ(batched.status, alone.status) << c.what;
        EXPECT_EQ(batched.err, alone.err) << c.what;
        EXPECT_EQ(state_of_targets(), alone_state) << c.what;
    }
}

TEST(Batches, ALastFlushThatFailsIsReportedWithStatus12)
{
    fake_reset();
    add_tree();
    fake_set_deferred_flush_limit(WAITING_FILES);
    // The batch's own flush is forgiven (each file's flush then tells);
    // the one after everything is not.
    fake_fail("flush_file_system", 2, FAKE_ERROR_IO_DEVICE);
    engine_run run = run_kestrow({"src", "out/"});
    EXPECT_EQ(run.status, STATUS_TRANSFER);
    EXPECT_EQ(run.err, report_line("FlushFileBuffers", FAKE_ERROR_IO_DEVICE));
}

TEST(Batches, ABatchIsMadeDurableOnceItHoldsItsCountOfFiles)
{
    engine_run run = run_tree(2, {});
    ASSERT_EQ(run.status, STATUS_OK) << run.err;
    // a and b wait; the second flush comes with c and d/x, the last after.
    long first_flush = find_call("flush_file_system", "");
    EXPECT_LT(first_flush, find_call("CreateFileA", "src/c"));
    EXPECT_GT(find_call("SetFileTime", "out/src/b"), first_flush);
    EXPECT_LT(find_call("SetFileTime", "out/src/b"), find_call("CreateFileA", "src/c"));
}

} // namespace
