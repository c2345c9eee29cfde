// How names are shown: the escapes a terminal gets, and the choice, stream
// by stream, between those and the name's own bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "copy/shown_names.h"
#include "copy/status.h"
#include "engine_runs.h"

namespace {

// Gives the name as a terminal on standard output would get it. The reset on every call means no
// file or stream setting carries over from one row to the next.
std::string on_terminal(const std::string &name)
{
    fake_reset();
    fake_set_terminal(CONSOLE_OUTPUT, true);
    char *held;
    // The text is copied into a string before held is freed, because an escaped name lives in that
    // allocation. When nothing needed an escape, held is null and free does nothing.
    std::string shown = shown_name(CONSOLE_OUTPUT, name.c_str(), &held);
    free(held);
    return shown;
}

TEST(ShownNames, ControlCharactersAndBytesThatAreNoUtf8AreEscaped)
{
    struct row {
        const char *what;
        std::string name;
        std::string shown;
    };
    // The notation tells a character from a byte: \xc2\x9b is the valid character U+009B and shows
    // as its code in octal, \233, while a lone byte 9b is no character and shows as \x9b. A
    // backslash is not escaped, so a name that spells out \033 looks the same as one holding a
    // real ESC.
    const row rows[] = {
        {"plain", "docs/a.txt", "docs/a.txt"},
        {"a backslash stands as itself", "a\\033b", "a\\033b"},
        {"screen clear", "a\x1b[2Jb", "a\\033[2Jb"},
        {"a faked report line", "x\nkestrow: interrupted", "x\\nkestrow: interrupted"},
        {"the C escapes", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"other C0 controls and DEL in octal", "\x01\x1f\x7f", "\\001\\037\\177"},
        {"C1 controls in octal of their code", "\xc2\x80\xc2\x9b\xc2\x9f", "\\200\\233\\237"},
        {"the first character past C1 is shown", "\xc2\xa0", "\xc2\xa0"},
        {"two-, three- and four-byte characters are shown", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
         "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
        {"a stray byte in hex", "a\x9b[2J", "a\\x9b[2J"},
        {"bytes never in UTF-8", "\xff\xfe\xc0\xc1\xf5", "\\xff\\xfe\\xc0\\xc1\\xf5"},
        {"a sequence cut by the end", "a\xc3", "a\\xc3"},
        {"a sequence cut by a character", "\xe6\x97(", "\\xe6\\x97("},
        {"an overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"a surrogate (WTF-8 of a lone one)", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"the last character there is", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(on_terminal(r.name), r.shown);
    }
}

TEST(ShownNames, AFileOrPipeGetsTheNameItself)
{
    fake_reset();
    const char name[] = "a\x1b[2J\r\x9b";
    char *held;
    // Both sides are pointers, so this checks that the caller's own string comes back, not an
    // equal copy. The null held confirms that nothing was allocated.
    EXPECT_EQ(shown_name(CONSOLE_OUTPUT, name, &held), name);
    EXPECT_EQ(held, nullptr);
    // On a terminal too, when nothing in it needs an escape.
    fake_set_terminal(CONSOLE_ERROR, true);
    const char plain[] = "d/\xc3\xa9t\xc3\xa9";
    EXPECT_EQ(shown_name(CONSOLE_ERROR, plain, &held), plain);
    EXPECT_EQ(held, nullptr);
}

// The mapping line follows standard output, the notice standard error:
// each stream is asked for itself.
TEST(ShownNames, EachStreamEscapesOnlyWhenItIsATerminal)
{
    struct row {
        bool output_terminal;
        bool error_terminal;
        const char *out;
        const char *err;
    };
    // The name holds ESC ]0;x BEL, the sequence that sets a terminal's title. In the second row
    // only output is a terminal, so the mapping line shows \033 and \a while the notice keeps the
    // raw bytes.
    const row rows[] = {
        {false, false, "'s\x1b]0;x\a' -> 'out/s\x1b]0;x\a'\n", "kestrow: not a regular file: 's\x1b]0;x\a'\n"},
        {true, false, "'s\\033]0;x\\a' -> 'out/s\\033]0;x\\a'\n", "kestrow: not a regular file: 's\x1b]0;x\a'\n"},
        {false, true, "'s\x1b]0;x\a' -> 'out/s\x1b]0;x\a'\n", "kestrow: not a regular file: 's\\033]0;x\\a'\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.output_terminal) + std::to_string(r.error_terminal));
        fake_reset();
        fake_add_directory("out");
        fake_add_file("s\x1b]0;x\a", "");
        // A source that is a pipe is refused after its mapping line is written, so one run puts
        // the same name on both streams.
        fake_set_file_type("s\x1b]0;x\a", FILE_TYPE_PIPE);
        fake_set_terminal(CONSOLE_OUTPUT, r.output_terminal);
        fake_set_terminal(CONSOLE_ERROR, r.error_terminal);

        engine_run run = run_copy_item("s\x1b]0;x\a", "out/");

        EXPECT_EQ(run.status, STATUS_SOURCE_OPEN);
        EXPECT_EQ(run.out, r.out);
        EXPECT_EQ(run.err, r.err);
    }
}

}  // namespace
