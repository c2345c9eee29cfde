// Links met in the walk of a tree: links back to a directory being copied
// are not followed, links that lead nowhere are passed over, and every
// other link is followed as before.  A junction or a link to a directory
// is a node with the index of the directory it leads to; a link that leads
// nowhere is a node whose opens fail (see fake_platform.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "copy/status.h"
#include "engine_runs.h"

namespace {

const DWORD DIRECTORY_LINK = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
const DWORD FILE_LINK = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;

std::string pattern_of(const std::string &directory)
{
    return directory + "/*.*";
}

// `link` leads to the directory `to`.
void add_directory_link(const std::string &link, const std::string &to, DWORD attributes = DIRECTORY_LINK)
{
    fake_add_directory(link, attributes);
    fake_lookup(link)->index = fake_lookup(to)->index;
}

void add_link_to_nowhere(const std::string &link, DWORD attributes, DWORD error)
{
    fake_add_file(link, "", attributes);
    fake_lookup(link)->open_error = error;
}

std::string parent_notice(const std::string &path)
{
    return "kestrow: link to a parent directory not followed: '" + path + "'\n";
}

std::string nowhere_notice(const std::string &path, DWORD error)
{
    return "kestrow: link leads nowhere, not copied: '" + path + "': " + fake_message_text(error) + "\n";
}

void expect_copied(const std::string &source, const std::string &target)
{
    const fake_node *s = fake_lookup(source);
    const fake_node *t = fake_lookup(target);
    ASSERT_NE(s, nullptr) << source;
    ASSERT_NE(t, nullptr) << target;
    EXPECT_EQ(t->content, s->content) << target;
}

// src/a, then what the row adds, then src/z: the walk goes on past the link.
void add_files_around(void (*add_between)(void))
{
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_file("src/a", patterned_content(100, 1));
    add_between();
    fake_add_file("src/z", patterned_content(70000, 2));
}

TEST(DirectoryLinks, LinkBackToADirectoryAroundIsNeitherCreatedNorEntered)
{
    struct row {
        const char *what;
        void (*add)(void);
        const char *link;
    };
    const row rows[] = {
        {"link to its own directory (X11 -> .)", [] { add_directory_link("src/self", "src"); }, "src/self"},
        {"link to the parent", [] {
             fake_add_directory("src/sub");
             add_directory_link("src/sub/up", "src");
         }, "src/sub/up"},
        {"link to the top from deeper down", [] {
             fake_add_directory("src/sub");
             fake_add_directory("src/sub/deeper");
             add_directory_link("src/sub/deeper/top", "src");
         }, "src/sub/deeper/top"},
        // As AppData\Local\Application Data -> AppData\Local: the open for
        // the identity must not need the listing right.
        {"junction back to its parent that denies listing", [] {
             fake_add_directory("src/Local");
             add_directory_link("src/Local/Application Data", "src/Local",
                                DIRECTORY_LINK | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
             fake_lookup("src/Local/Application Data")->denies_listing = true;
         }, "src/Local/Application Data"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        add_files_around(r.add);
        std::string link = r.link;

        engine_run run = run_copy_item("src", "out/");

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.err, parent_notice(link));
        std::vector<std::string> mappings = mapping_lines(run.out);
        EXPECT_EQ(std::count(mappings.begin(), mappings.end(), "'" + link + "' -> 'out/" + link + "'"), 1);
        EXPECT_EQ(fake_lookup("out/" + link), nullptr);
        EXPECT_TRUE(fake_calls("FindFirstFileA", pattern_of(link)).empty());
        EXPECT_TRUE(fake_calls("CreateDirectoryExA", "out/" + link).empty());
        // Whether it leads anywhere, then its identity: for information only.
        std::vector<fake_call> opens = fake_calls("CreateFileA", link);
        ASSERT_EQ(opens.size(), 2u);
        for (const fake_call &open : opens) {
            EXPECT_EQ(open.access, 0u);
            EXPECT_TRUE(open.flags & FILE_FLAG_BACKUP_SEMANTICS);
        }
        expect_copied("src/a", "out/src/a");
        expect_copied("src/z", "out/src/z");
    }
}

// a/tob leads to b and b/toa to a: each is followed once, from the other
// side, and cut where it would lead back.
TEST(DirectoryLinks, JunctionLoopOfTwoDirectoriesIsCutAtTheSecondStep)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_directory("src/a");
    fake_add_directory("src/b");
    fake_add_file("src/a/fa", "in a");
    fake_add_file("src/b/fb", "in b");
    add_directory_link("src/a/tob", "src/b");
    fake_add_file("src/a/tob/fb", "in b");
    add_directory_link("src/a/tob/toa", "src/a");
    add_directory_link("src/b/toa", "src/a");
    fake_add_file("src/b/toa/fa", "in a");
    add_directory_link("src/b/toa/tob", "src/b");

    engine_run run = run_copy_item("src", "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, parent_notice("src/a/tob/toa") + parent_notice("src/b/toa/tob"));
    for (const char *file : {"a/fa", "b/fb", "a/tob/fb", "b/toa/fa"})
        expect_copied(std::string("src/") + file, std::string("out/src/") + file);
    EXPECT_EQ(fake_lookup("out/src/a/tob/toa"), nullptr);
    EXPECT_EQ(fake_lookup("out/src/b/toa/tob"), nullptr);
}

// Not around: copied as a directory each time it is met.  An identity of
// index 0 (some network file systems give no other) tells nothing.
TEST(DirectoryLinks, OtherDirectoriesAreFollowedEachTime)
{
    fake_reset();
    fake_add_directory("out");
    fake_add_directory("src");
    fake_add_directory("src/real");
    fake_add_file("src/real/f", "real");
    add_directory_link("src/one", "src/real");
    fake_add_file("src/one/f", "real");
    fake_add_directory("src/sub");
    add_directory_link("src/sub/two", "src/real");
    fake_add_file("src/sub/two/f", "real");
    fake_add_directory("src/sub/two/unknown");
    fake_add_file("src/sub/two/unknown/g", "g");
    fake_lookup("src/sub/two/unknown")->index = 0;
    fake_lookup("src")->index = 0;

    engine_run run = run_copy_item("src", "out/");

    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.err, "");
    for (const char *file : {"real/f", "one/f", "sub/two/f", "sub/two/unknown/g"})
        expect_copied(std::string("src/") + file, std::string("out/src/") + file);
}

TEST(DirectoryLinks, LinkThatLeadsNowhereIsPassedOverWithTheReason)
{
    struct row {
        const char *what;
        DWORD attributes;
        DWORD error;
    };
    // On Windows a link's own attributes are readable, its target is not.
    const row rows[] = {
        {"dangling link", FILE_LINK, ERROR_FILE_NOT_FOUND},
        {"dangling directory link", DIRECTORY_LINK, ERROR_PATH_NOT_FOUND},
        {"two file links that name each other", FILE_LINK, ERROR_CANT_RESOLVE_FILENAME},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        static const row *current;
        current = &r;
        add_files_around([] { add_link_to_nowhere("src/link", current->attributes, current->error); });

        engine_run run = run_copy_item("src", "out/");

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.err, nowhere_notice("src/link", r.error));
        std::vector<std::string> mappings = mapping_lines(run.out);
        EXPECT_EQ(std::count(mappings.begin(), mappings.end(), "'src/link' -> 'out/src/link'"), 1);
        EXPECT_FALSE(fake_named("out/src/link"));
        expect_copied("src/a", "out/src/a");
        expect_copied("src/z", "out/src/z");
    }
}

// Only a link whose target is missing or cannot be resolved is passed
// over; whatever else cannot be opened ends the copy as before.
TEST(DirectoryLinks, OtherFailuresToOpenStillEndTheCopy)
{
    struct row {
        const char *what;
        const char *source;
        void (*add)(void);
        DWORD error;
    };
    const row rows[] = {
        {"entry that is no link, gone since it was listed", "src",
         [] { add_link_to_nowhere("src/link", FILE_ATTRIBUTE_ARCHIVE, ERROR_FILE_NOT_FOUND); },
         ERROR_FILE_NOT_FOUND},
        {"link whose target is denied", "src",
         [] { add_link_to_nowhere("src/link", FILE_LINK, ERROR_ACCESS_DENIED); }, ERROR_ACCESS_DENIED},
        {"dangling link named on the command line", "src/link",
         [] { add_link_to_nowhere("src/link", FILE_LINK, ERROR_FILE_NOT_FOUND); }, ERROR_FILE_NOT_FOUND},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        add_files_around(r.add);
        if (std::string(r.source) == "src/link")
            fake_add_directory("out/src");

        engine_run run = run_copy_item(r.source, "out/");

        EXPECT_EQ(run.status, STATUS_SOURCE_OPEN);
        EXPECT_EQ(run.err, report_line("CreateFile", r.error));
        EXPECT_FALSE(fake_named("out/src/z"));
    }
}

// The identity is read before the directory is created: without it the
// walk cannot tell a link back, and nothing is created.
TEST(DirectoryLinks, IdentityThatCannotBeReadGivesStatus10BeforeTheTargetIsMade)
{
    struct row {
        const char *op;
        const char *label;
    };
    const row rows[] = {
        {"CreateFileA", "CreateFile (identity)"},
        {"GetFileInformationByHandle", "GetFileInformationByHandle(identity)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.op);
        fake_reset();
        add_files_around([] { fake_add_directory("src/sub"); });
        fake_add_file("src/sub/f", "f");
        fake_fail(r.op, 1, FAKE_ERROR_IO_DEVICE, "src/sub");

        engine_run run = run_copy_item("src", "out/");

        EXPECT_EQ(run.status, STATUS_LISTING);
        EXPECT_EQ(run.err, report_line(r.label, FAKE_ERROR_IO_DEVICE));
        expect_copied("src/a", "out/src/a");
        EXPECT_EQ(fake_lookup("out/src/sub"), nullptr);
        EXPECT_TRUE(fake_calls("FindFirstFileA", pattern_of("src/sub")).empty());
        EXPECT_FALSE(fake_named("src/z"));
    }
}

// With --archive a link is copied as the link it is, or not at all: the
// Windows body makes no symbolic link or junction, so the link's item fails
// at its creation and nothing behind it is read or made.  A tree without
// links is copied as without the option.
TEST(ArchiveLinks, LinkIsNotFollowedAndFailsAtItsCreation)
{
    struct row {
        const char *what;
        void (*add)(void);
    };
    const row rows[] = {
        {"link to a file", [] {
             fake_add_file("src/m", "behind the link", FILE_LINK);
         }},
        {"link to a directory", [] {
             fake_add_directory("src/elsewhere");
             fake_add_file("src/elsewhere/f", "f");
             add_directory_link("src/m", "src/elsewhere");
         }},
        {"link that leads nowhere", [] { add_link_to_nowhere("src/m", FILE_LINK, FAKE_ERROR_PATH_NOT_FOUND); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        add_files_around(r.add);

        engine_run run = run_kestrow({"--archive", "src", "out/"});

        EXPECT_EQ(run.status, STATUS_TARGET_CREATE);
        EXPECT_EQ(run.err, report_line("CreateSymbolicLink", ERROR_NOT_SUPPORTED));
        EXPECT_EQ(fake_lookup("out/src/m"), nullptr);
        EXPECT_TRUE(fake_calls("FindFirstFileA", pattern_of("src/m")).empty());
        expect_copied("src/a", "out/src/a");
        EXPECT_FALSE(fake_named("src/z"));
    }
}

TEST(ArchiveLinks, TreeWithoutLinksIsCopiedAsWithoutTheOption)
{
    engine_run plain[2];
    for (int archive = 0; archive < 2; archive++) {
        fake_reset();
        add_files_around([] {
            fake_add_directory("src/sub");
            fake_add_file("src/sub/inner", patterned_content(5000, 3));
        });
        std::vector<std::string> arguments = {"src", "out/"};
        if (archive)
            arguments.insert(arguments.begin(), "--archive");
        plain[archive] = run_kestrow(arguments);
        expect_copied("src/sub/inner", "out/src/sub/inner");
        expect_copied("src/z", "out/src/z");
    }
    EXPECT_EQ(plain[1].status, plain[0].status);
    EXPECT_EQ(plain[1].out, plain[0].out);
    EXPECT_EQ(plain[1].err, plain[0].err);
}

}  // namespace
