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

// With --archive a symbolic link or a junction is copied as what it is:
// the same reparse record, the source's times, never followed (the
// stand-in's links lead nowhere, so any open through one fails), and no
// temporary left beside it.  A file link is made as one and a directory
// link as one; a junction is a directory given the source's record.
TEST(ArchiveLinks, LinksAndJunctionsAreCopiedAsWhatTheyAre)
{
    struct row {
        const char *what;
        void (*add)(void);
        const char *text;
        bool directory;
        const char *creation;
    };
    const row rows[] = {
        {"relative file link", [] { fake_add_symbolic_link("src/m", "..\\elsewhere\\f", false); }, "..\\elsewhere\\f",
         false, "CreateSymbolicLinkA"},
        {"absolute file link", [] { fake_add_symbolic_link("src/m", "C:\\data\\f", false); }, "C:\\data\\f", false,
         "CreateSymbolicLinkA"},
        {"directory link", [] { fake_add_symbolic_link("src/m", "sub", true); }, "sub", true,
         "CreateSymbolicLinkA"},
        {"junction", [] { fake_add_junction("src/m", "C:\\Users\\Public"); }, "C:\\Users\\Public", true,
         "CreateDirectoryA"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        add_files_around(r.add);

        engine_run run = run_kestrow({"--archive", "src", "out/"});

        EXPECT_EQ(run.status, STATUS_OK);
        EXPECT_EQ(run.err, "");
        const fake_node *source = fake_lookup("src/m");
        const fake_node *copy = fake_lookup("out/src/m");
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(fake_link_text("out/src/m"), r.text);
        EXPECT_EQ(copy->reparse_record, source->reparse_record);
        EXPECT_EQ(copy->is_directory, r.directory);
        EXPECT_EQ(copy->attributes & FILE_ATTRIBUTE_REPARSE_POINT, FILE_ATTRIBUTE_REPARSE_POINT);
        EXPECT_EQ(copy->last_write_time.dwLowDateTime, source->last_write_time.dwLowDateTime);
        EXPECT_EQ(copy->creation_time.dwLowDateTime, source->creation_time.dwLowDateTime);
        EXPECT_EQ(fake_calls(r.creation).size(), 1u);
        for (const fake_call &call : fake_calls("CreateSymbolicLinkA")) {
            EXPECT_NE(call.flags & SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE, 0u);
            EXPECT_EQ((call.flags & SYMBOLIC_LINK_FLAG_DIRECTORY) != 0, r.directory);
        }
        for (const fake_call &call : fake_calls("CreateFileA", "src/m"))
            EXPECT_NE(call.flags & FILE_FLAG_OPEN_REPARSE_POINT, 0u);
        EXPECT_TRUE(fake_calls("FindFirstFileA", pattern_of("src/m")).empty());
        EXPECT_EQ(fake_lookup("out/src")->entries, (std::vector<std::string>{".", "..", "a", "m", "z"}));
        expect_copied("src/z", "out/src/z");
        EXPECT_EQ(fake_open_handles(), 0);
    }
}

// A link's item that fails is status 3 with the system's text and leaves
// nothing of its own: the right to make links missing, a junction's
// directory that takes no record, a name in the way before the copy or
// taken just before the move (the temporary, a directory link, goes
// again).  The run ends there, as at any item's failure.
TEST(ArchiveLinks, LinkThatCannotBeMadeIsItsCreationStep)
{
    struct row {
        const char *what;
        void (*add)(void);
        void (*disturb)(void);
        const char *label;
        DWORD error;
    };
    const row rows[] = {
        {"no right to make links", [] { fake_add_symbolic_link("src/m", "f", false); },
         [] { fake_fail("CreateSymbolicLinkA", 1, ERROR_PRIVILEGE_NOT_HELD); }, "CreateSymbolicLink",
         ERROR_PRIVILEGE_NOT_HELD},
        {"junction's record refused", [] { fake_add_junction("src/m", "C:\\x"); },
         [] {
             fake_before("CreateDirectoryA", 1, [] { fake_fail("DeviceIoControl", 1, ERROR_ACCESS_DENIED); });
         },
         "CreateSymbolicLink", ERROR_ACCESS_DENIED},
        {"name in the way", [] { fake_add_symbolic_link("src/m", "f", false); },
         [] {
             fake_add_directory("out/src");
             fake_add_file("out/src/m", "theirs");
         },
         "CreateFile", ERROR_FILE_EXISTS},
        {"name taken before the move", [] { fake_add_symbolic_link("src/m", "sub", true); },
         [] { fake_before("MoveFileExA", 1, [] { fake_add_file("out/src/m", "theirs"); }); }, "CreateFile",
         ERROR_FILE_EXISTS},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fake_reset();
        add_files_around(r.add);
        r.disturb();

        engine_run run = run_kestrow({"--archive", "src", "out/"});

        EXPECT_EQ(run.status, STATUS_TARGET_CREATE);
        EXPECT_EQ(run.err, report_line(r.label, r.error));
        const fake_node *there = fake_lookup("out/src/m");
        if (there != nullptr) {
            EXPECT_EQ(there->content, "theirs");
        }
        std::vector<std::string> left = {".", "..", "a"};
        if (there != nullptr)
            left.push_back("m");
        std::vector<std::string> entries = fake_lookup("out/src")->entries;
        std::sort(entries.begin(), entries.end());
        EXPECT_EQ(entries, left);
        EXPECT_EQ(fake_open_handles(), 0);
    }
}

// With --continue a link copied by an earlier run is passed over as a
// complete file is; one whose text differs is a name in the way.
TEST(ArchiveLinks, ContinuedRunPassesOverALinkAlreadyCopied)
{
    fake_reset();
    add_files_around([] { fake_add_symbolic_link("src/m", "f", false); });
    ASSERT_EQ(run_kestrow({"--archive", "src", "out/"}).status, STATUS_OK);

    engine_run again = run_kestrow({"--archive", "--continue", "src", "out/"});
    EXPECT_EQ(again.status, STATUS_OK);
    EXPECT_NE(again.err.find("kestrow: already copied: 'out/src/m'\n"), std::string::npos);
    EXPECT_EQ(fake_calls("CreateSymbolicLinkA").size(), 1u);

    fake_add_symbolic_link("src/other", "g", false);
    fake_add_symbolic_link("out/src/other", "not g", false);
    engine_run differing = run_kestrow({"--archive", "--continue", "src", "out/"});
    EXPECT_EQ(differing.status, STATUS_TARGET_CREATE);
    EXPECT_EQ(fake_link_text("out/src/other"), "not g");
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
