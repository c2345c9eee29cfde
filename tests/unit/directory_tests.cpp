// Directory copies: creating or reusing the target, walking the listing,
// the depth limit, and giving the target the source directory's times.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "copy/status.h"
#include "copy/internal.h"
#include "engine_runs.h"

namespace {

std::string listing_pattern(const std::string &directory)
{
    return directory + PATH_SEPARATOR + "*.*";
}

// src/a (a small file), src/b (a file with a remainder, or a directory
// holding x) and src/c.
void add_three_entry_tree(bool b_is_directory)
{
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_file("src/a", patterned_content(10, 1));
    if (b_is_directory) {
        fake_add_directory("src/b");
        fake_add_file("src/b/x", patterned_content(20, 2));
    } else {
        fake_add_file("src/b", patterned_content(0x10001, 2));
    }
    fake_add_file("src/c", patterned_content(30, 3));
}

void expect_same_content(const std::string &source, const std::string &target)
{
    const fake_node *s = fake_lookup(source);
    const fake_node *t = fake_lookup(target);
    ASSERT_NE(s, nullptr) << source;
    ASSERT_NE(t, nullptr) << target;
    EXPECT_TRUE(s->content == t->content) << target;
}

// The target directory ends with its source's times, set after the
// entries went in (which change a directory's times).
void expect_directory_times_copied(const std::string &source, const std::string &target)
{
    const fake_node *s = fake_lookup(source);
    const fake_node *t = fake_lookup(target);
    ASSERT_NE(s, nullptr) << source;
    ASSERT_NE(t, nullptr) << target;
    EXPECT_TRUE(same_times(*s, *t)) << target;
}

TEST(DirectoryWalk, CopiesEntriesInListingOrderAndSkipsDotEntriesWhereverTheyAre)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_file("src/b", patterned_content(10, 1));
    fake_add_file("src/a", patterned_content(70000, 2));
    fake_add_directory("src/sub");
    fake_add_file("src/sub/z", "");
    fake_add_file("src/c", patterned_content(65536, 4));
    fake_lookup("src")->entries = {"b", ".", "a", "..", "sub", "c"};

    engine_run run = run_copy_item("src", "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(mapping_lines(run.out), (std::vector<std::string>{
                                          "'src' -> 'out/src'",
                                          "'src/b' -> 'out/src/b'",
                                          "'src/a' -> 'out/src/a'",
                                          "'src/sub' -> 'out/src/sub'",
                                          "'src/sub/z' -> 'out/src/sub/z'",
                                          "'src/c' -> 'out/src/c'",
                                      }));
    EXPECT_EQ(fake_lookup("out/src")->entries, (std::vector<std::string>{".", "..", "b", "a", "sub", "c"}));
    const char *files[] = {"b", "a", "sub/z", "c"};
    for (const char *file : files)
        expect_same_content(std::string("src/") + file, std::string("out/src/") + file);
    std::vector<fake_call> listings = fake_calls("FindFirstFileA");
    ASSERT_EQ(listings.size(), 2u);
    EXPECT_EQ(listings[0].name, listing_pattern("src"));
    EXPECT_EQ(listings[1].name, listing_pattern("src/sub"));
    EXPECT_FALSE(fake_named("src/."));
    EXPECT_FALSE(fake_named("src/.."));
    expect_directory_times_copied("src", "out/src");
    expect_directory_times_copied("src/sub", "out/src/sub");
}

TEST(DirectoryWalk, TimeStepOpensBothDirectoriesAfterTheEntriesAreIn)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_file("src/a", "abc");

    ASSERT_EQ(run_copy_item("src", "out/").status, STATUS_OK);

    // The first open of the source, for its identity, is the one before
    // the walk (see DirectoryLinks).
    std::vector<fake_call> source_opens = fake_calls("CreateFileA", "src");
    std::vector<fake_call> target_opens = fake_calls("CreateFileA", "out/src");
    // Before the target is made, the source is opened for its identity
    // and the target looked for, to see that one is not inside the other;
    // once it is made, it is opened for its own identity.
    ASSERT_EQ(source_opens.size(), 2u);
    ASSERT_EQ(target_opens.size(), 3u);
    EXPECT_FALSE(target_opens[0].succeeded);
    EXPECT_EQ(target_opens[1].access, GENERIC_READ);
    target_opens.erase(target_opens.begin(), target_opens.begin() + 2);
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL;
    EXPECT_EQ(source_opens[1].access, GENERIC_READ);
    EXPECT_EQ(source_opens[1].share, FILE_SHARE_READ);
    EXPECT_EQ(source_opens[1].disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(source_opens[1].flags, flags);
    EXPECT_EQ(target_opens[0].access, GENERIC_WRITE);
    EXPECT_EQ(target_opens[0].share, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(target_opens[0].disposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(target_opens[0].flags, flags);
    std::vector<fake_call> time_sets = fake_calls("SetFileTime", "out/src");
    ASSERT_EQ(time_sets.size(), 1u);
    EXPECT_TRUE(time_sets[0].succeeded);
    expect_directory_times_copied("src", "out/src");
}

TEST(DirectoryWalk, FirstFailingEntryEndsTheWalkWithItsOwnStatus)
{
    struct row {
        const char *what;
        bool b_is_directory;
        void (*script)(void);
        int status;
        const char *err_start;
    };
    const row rows[] = {
        {"source cannot be opened", false, [] { fake_fail("CreateFileA", 0, ERROR_ACCESS_DENIED, "src/b"); },
         STATUS_SOURCE_OPEN, "kestrow (in CreateFile): "},
        {"target appears meanwhile", false,
         [] { fake_before("CreateFileA", 1, [] { fake_add_file("out/src/b", "other"); }, "out/src/b"); },
         STATUS_TARGET_CREATE, "kestrow (in CreateFile): "},
        {"size unreadable", false, [] { fake_fail("GetFileSize", 1, FAKE_ERROR_IO_DEVICE, "src/b"); },
         STATUS_SOURCE_SIZE, "kestrow (in GetFileSize): "},
        {"read fails", false, [] { fake_fail("ReadFile", 2, FAKE_ERROR_IO_DEVICE, "src/b"); }, STATUS_TRANSFER,
         "kestrow (in ReadFile): "},
        {"source information fails", false,
         [] { fake_fail("GetFileInformationByHandle", 1, FAKE_ERROR_IO_DEVICE, "src/b"); }, STATUS_SOURCE_INFO,
         "kestrow: "},
        {"target times fail", false, [] { fake_fail("SetFileTime", 1, FAKE_ERROR_IO_DEVICE, "out/src/b"); },
         STATUS_TARGET_TIMES, "kestrow: "},
        {"target attributes fail", false,
         [] { fake_fail("SetFileInformationByHandle(FileBasicInfo)", 0, FAKE_ERROR_IO_DEVICE, "out/src/b"); },
         STATUS_TARGET_ATTRIBUTES,
         "kestrow: "},
        {"subdirectory cannot be created", true,
         [] { fake_fail("CreateDirectoryExA", 1, ERROR_ACCESS_DENIED, "out/src/b"); }, STATUS_DIRECTORY_CREATE,
         "kestrow (in CreateDirectoryEx): "},
        {"subdirectory cannot be listed", true,
         [] { fake_fail("FindFirstFileA", 1, FAKE_ERROR_IO_DEVICE, listing_pattern("src/b")); }, STATUS_LISTING,
         "kestrow (in FindFirstFile): "},
        {"entry of the subdirectory fails", true,
         [] { fake_fail("CreateFileA", 0, ERROR_ACCESS_DENIED, "src/b/x"); }, STATUS_SOURCE_OPEN,
         "kestrow (in CreateFile): "},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        add_three_entry_tree(r.b_is_directory);
        r.script();

        engine_run run = run_copy_item("src", "out/");

        EXPECT_EQ(run.status, r.status);
        EXPECT_EQ(run.err.rfind(r.err_start, 0), 0u) << run.err;
        std::vector<std::string> mappings = mapping_lines(run.out);
        ASSERT_GE(mappings.size(), 3u);
        EXPECT_EQ(mappings[1], "'src/a' -> 'out/src/a'");
        EXPECT_EQ(mappings[2], "'src/b' -> 'out/src/b'");
        expect_same_content("src/a", "out/src/a");
        EXPECT_FALSE(fake_named("src/c")) << "the walk went on after a failure";
        EXPECT_FALSE(fake_named("out/src/c"));
        EXPECT_EQ(fake_calls("FindClose", "src").size(), 1u);
        expect_directory_times_copied("src", "out/src");
    }
}

// The time step reports its own failures, after any failure of the walk,
// and leaves the status as the walk made it.
TEST(DirectoryWalk, TimeStepFailuresAreReportedAndChangeNoStatus)
{
    // The source directory's first open and information are for its
    // identity, and the target's first open is the look at where it would
    // go, before the walk; its second is for its own identity, once made.
    struct row {
        const char *op;
        int nth;
        const char *name;
        const char *label;
    };
    const row rows[] = {
        {"CreateFileA", 2, "src", "CreateFile (srcdir)"},
        {"CreateFileA", 3, "out/src", "CreateFile (dstdir)"},
        {"GetFileInformationByHandle", 2, "src", "GetFileInformationByHandle(srcdir)"},
        {"SetFileTime", 1, "out/src", "SetFileTime(dstdir)"},
    };
    const bool walk_fails[] = {false, true};
    for (bool walk_failure : walk_fails) {
        for (const row &r : rows) {
            SCOPED_TRACE(std::string(r.label) + (walk_failure ? " after a failed walk" : ""));
            fake_reset();
            fake_add_directory("out");
            fake_add_directory("src");
            fake_add_file("src/a", "abc");
            fake_add_file("src/b", "def");
            fake_fail(r.op, r.nth, FAKE_ERROR_IO_DEVICE, r.name);
            std::string expected_err = report_line(r.label, FAKE_ERROR_IO_DEVICE);
            if (walk_failure) {
                // The target directory is there already and b's place in
                // it is taken.
                fake_add_directory("out/src");
                fake_add_file("out/src/b", "taken");
                expected_err = report_line("CreateFile", FAKE_ERROR_FILE_EXISTS) + expected_err;
            }

            engine_run run = run_copy_item("src", "out/");

            EXPECT_EQ(run.status, walk_failure ? STATUS_TARGET_CREATE : STATUS_OK);
            EXPECT_EQ(run.err, expected_err);
            expect_same_content("src/a", "out/src/a");
        }
    }
}

TEST(DirectoryCreation, ExistingTargetDirectoryIsReused)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("out/src");
    fake_add_file("out/src/old", "keep me", FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
    fake_node old = *fake_lookup("out/src/old");
    fake_add_directory("src");
    fake_add_file("src/a", patterned_content(5, 1));

    engine_run run = run_copy_item("src", "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, "");
    std::vector<fake_call> creations = fake_calls("CreateDirectoryExA", "out/src");
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_EQ(creations[0].template_name, "src");
    EXPECT_EQ(creations[0].error, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    expect_same_content("src/a", "out/src/a");
    const fake_node *kept = fake_lookup("out/src/old");
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->content, old.content);
    EXPECT_EQ(kept->attributes, old.attributes);
    EXPECT_TRUE(same_times(*kept, old));
    expect_directory_times_copied("src", "out/src");
}

TEST(DirectoryCreation, OtherCreationErrorsGiveStatus11AndStopThere)
{
    struct row {
        const char *what;
        const char *destination;
        bool refused;
        DWORD error;
    };
    const row rows[] = {
        {"creation refused", "out/", true, ERROR_ACCESS_DENIED},
        {"destination missing", "none/", false, FAKE_ERROR_PATH_NOT_FOUND},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        fake_add_directory("out");
        fake_add_directory("src");
        fake_add_file("src/a", "abc");
        if (r.refused)
            fake_fail("CreateDirectoryExA", 1, r.error);

        engine_run run = run_copy_item("src", r.destination);

        EXPECT_EQ(run.status, STATUS_DIRECTORY_CREATE);
        EXPECT_EQ(run.out, std::string("'src' -> '") + r.destination + "src'\n");
        EXPECT_EQ(run.err, report_line("CreateDirectoryEx", r.error));
        EXPECT_TRUE(fake_calls("FindFirstFileA").empty());
        // Only the source's identity and the look at where the target
        // would go, before its creation.
        for (const fake_call &open : fake_calls("CreateFileA"))
            EXPECT_TRUE(open.name == "src" || open.access == FILE_READ_ATTRIBUTES) << open.name;
        EXPECT_FALSE(fake_named("src/a"));
    }
}

TEST(DirectoryListing, ListingFailuresGiveStatus10)
{
    struct row {
        const char *what;
        const char *op;
        int nth;
        const char *label;
        bool a_copied;
    };
    // The listing is ".", "..", "a", "b": the third FindNextFileA comes
    // after a is copied.
    const row rows[] = {
        {"first entry", "FindFirstFileA", 1, "FindFirstFile", false},
        {"entry after a", "FindNextFileA", 3, "FindNextFile", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        fake_add_directory("out");
        fake_add_directory("src");
        fake_add_file("src/a", "abc");
        fake_add_file("src/b", "def");
        fake_fail(r.op, r.nth, FAKE_ERROR_IO_DEVICE);

        engine_run run = run_copy_item("src", "out/");

        EXPECT_EQ(run.status, STATUS_LISTING);
        EXPECT_EQ(run.err, report_line(r.label, FAKE_ERROR_IO_DEVICE));
        EXPECT_EQ(fake_lookup("out/src/a") != nullptr, r.a_copied);
        EXPECT_FALSE(fake_named("src/b"));
        expect_directory_times_copied("src", "out/src");
    }
}

std::string chain_directory(int depth)
{
    std::string name = "s";
    for (int i = 0; i < depth; i++)
        name += "/d";
    return name;
}

// A chain s/d/d/... whose deepest directory is at `deepest` below s and
// holds a file f.
void add_chain(int deepest)
{
    fake_add_directory("out");
    for (int depth = 0; depth <= deepest; depth++)
        fake_add_directory(chain_directory(depth));
    fake_add_file(chain_directory(deepest) + "/f", "leaf");
}

TEST(DirectoryDepth, DirectoriesBelowDepth100AreNotEntered)
{
    struct row {
        int deepest;
        bool cut_off;
    };
    const row rows[] = {{99, false}, {100, true}, {101, true}};
    const std::string cut = chain_directory(MAX_DEPTH);
    for (const row &r : rows) {
        SCOPED_TRACE(r.deepest);
        fake_reset();
        add_chain(r.deepest);

        engine_run run = run_kestrow({"s", "out/"});

        EXPECT_EQ(run.status, STATUS_OK);
        expect_directory_times_copied(chain_directory(MAX_DEPTH - 1), "out/" + chain_directory(MAX_DEPTH - 1));
        if (!r.cut_off) {
            EXPECT_EQ(run.err, "");
            expect_same_content(chain_directory(r.deepest) + "/f", "out/" + chain_directory(r.deepest) + "/f");
            continue;
        }
        EXPECT_EQ(run.err, "Source directory (" + cut + ") depth is greater than 100, possible recursion\n");
        // The cut-off directory itself is created and gets its times.
        expect_directory_times_copied(cut, "out/" + cut);
        EXPECT_TRUE(fake_calls("FindFirstFileA", listing_pattern(cut)).empty());
        EXPECT_FALSE(fake_named(cut + "/f"));
        EXPECT_FALSE(fake_named(cut + "/d"));
    }
}

// A file where the target directory should go is no place for the entries:
// taken as a reused directory, an empty source would pass for copied and
// the file would get the directory's times.
TEST(DirectoryCreation, FileOfTheTargetsNameIsAFailedCreationAndStaysAsItWas)
{
    const bool source_has_entries[] = {false, true};
    for (bool has_entries : source_has_entries) {
        SCOPED_TRACE(has_entries ? "source with an entry" : "empty source");
        fake_reset();
        fake_add_directory("out");
        fake_add_file("out/src", "unrelated");
        fake_node before = *fake_lookup("out/src");
        fake_add_directory("src");
        if (has_entries)
            fake_add_file("src/a", "abc");

        engine_run run = run_copy_item("src", "out/");

        EXPECT_EQ(run.status, STATUS_DIRECTORY_CREATE);
        EXPECT_EQ(run.err, report_line("CreateDirectoryEx", ERROR_ALREADY_EXISTS));
        EXPECT_TRUE(fake_calls("FindFirstFileA").empty());
        const fake_node *after = fake_lookup("out/src");
        ASSERT_NE(after, nullptr);
        EXPECT_FALSE(after->is_directory);
        EXPECT_EQ(after->content, before.content);
        EXPECT_TRUE(same_times(*after, before));
    }
}

// The separator rule is for command-line sources; a directory's entry ends
// in its name, and a Linux name may end in a backslash.
TEST(DirectoryWalk, EntryWhoseNameEndsInASeparatorCharacterIsCopied)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_file("src/odd\\", "abc");

    engine_run run = run_copy_item("src", "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, "");
    expect_same_content("src/odd\\", "out/src/odd\\");
}

// The Windows platform lists names in WTF-8: an unpaired surrogate of the
// system's name comes as its three bytes.  Wine cannot make such a name;
// here the engine is shown to carry it, and the names that Windows' old
// rules would change, to the platform exactly as listed.
TEST(DirectoryWalk, EntryNamesReachThePlatformExactlyAsListed)
{
    const char *names[] = {"lone\xed\xa0\x80surrogate", "a.", "b ", "aux.txt", "nul"};
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("src");
    for (const char *name : names)
        fake_add_file(std::string("src/") + name, name);

    engine_run run = run_copy_item("src", "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, "");
    for (const char *name : names) {
        SCOPED_TRACE(name);
        std::string source = std::string("src/") + name;
        std::string target = std::string("out/src/") + name;
        EXPECT_NE(run.out.find("'" + source + "' -> '" + target + "'\n"), std::string::npos);
        EXPECT_FALSE(fake_calls("CreateFileA", source).empty());
        EXPECT_FALSE(fake_calls("CreateFileA", target).empty());
        expect_same_content(source, target);
    }
}

}  // namespace
