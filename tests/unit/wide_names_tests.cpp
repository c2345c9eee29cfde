// The Windows program's names: WTF-8 to UTF-16 and back, and the absolute
// extended-length form the system is given.  The conversion is plain C++,
// so it is tested here, natively.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/win/wide_names.h"

namespace {

struct path_case {
    std::string name;
    std::string current_directory;
    // The current directory of the name's drive, when that is not the
    // current drive; "" for none known.
    std::string drive_directory;
    name_status status;
    std::string path;
};

std::u16string wide(const std::string &text)
{
    char16_t *converted = nullptr;
    EXPECT_EQ(wide_from_wtf8(text.c_str(), &converted), NAME_OK) << text;
    std::u16string result = converted != nullptr ? converted : u"";
    free(converted);
    return result;
}

std::string narrow(const char16_t *text)
{
    char *converted = nullptr;
    EXPECT_EQ(wtf8_from_wide(text, &converted), NAME_OK);
    std::string result = converted;
    free(converted);
    return result;
}

// The name as it goes to the system, in WTF-8, or the failure's status.
name_status extend(const path_case &c, std::string *path)
{
    char16_t *name = nullptr;
    name_status status = wide_from_wtf8(c.name.c_str(), &name);
    if (status != NAME_OK)
        return status;
    std::u16string current = wide(c.current_directory);
    std::u16string drive = wide(c.drive_directory);
    char16_t *extended = nullptr;
    status = extended_path(name, current.c_str(), c.drive_directory.empty() ? nullptr : drive.c_str(), &extended);
    free(name);
    if (status == NAME_OK) {
        *path = narrow(extended);
        free(extended);
    }
    return status;
}

std::vector<path_case> path_cases()
{
    const std::string work = "C:\\work";
    // A name that makes the extended path exactly as long as the system
    // takes: "\\?\C:\work\" is 12 units.
    const std::string longest(LONGEST_WIDE_NAME - 12, 'n');
    return {
        // Absolute forms; "/" is "\".
        {"D:\\a\\b.txt", work, "", NAME_OK, "\\\\?\\D:\\a\\b.txt"},
        {"D:/a/b.txt", work, "", NAME_OK, "\\\\?\\D:\\a\\b.txt"},
        {"D:\\", work, "", NAME_OK, "\\\\?\\D:\\"},
        {"D:\\dir\\", work, "", NAME_OK, "\\\\?\\D:\\dir"},
        {"\\a\\b", work, "", NAME_OK, "\\\\?\\C:\\a\\b"},
        // Relative forms, against the current directory.
        {"a\\b", work, "", NAME_OK, "\\\\?\\C:\\work\\a\\b"},
        {"a\\b", "C:\\", "", NAME_OK, "\\\\?\\C:\\a\\b"},
        {"a\\*.*", work, "", NAME_OK, "\\\\?\\C:\\work\\a\\*.*"},
        // Names taken exactly: trailing dots and spaces, device names.
        {"a.", work, "", NAME_OK, "\\\\?\\C:\\work\\a."},
        {"b ", work, "", NAME_OK, "\\\\?\\C:\\work\\b "},
        {"d\\c..\\...\\e. .", work, "", NAME_OK, "\\\\?\\C:\\work\\d\\c..\\...\\e. ."},
        {"aux.txt", work, "", NAME_OK, "\\\\?\\C:\\work\\aux.txt"},
        {"out\\nul", work, "", NAME_OK, "\\\\?\\C:\\work\\out\\nul"},
        // "." and "..", never above the root.
        {".\\a\\.\\b", work, "", NAME_OK, "\\\\?\\C:\\work\\a\\b"},
        {"out\\\\..\\..\\s\\f", "C:\\work\\a\\b", "", NAME_OK, "\\\\?\\C:\\work\\a\\s\\f"},
        {"..\\..\\..\\..\\x", work, "", NAME_OK, "\\\\?\\C:\\x"},
        {"..", "C:\\", "", NAME_OK, "\\\\?\\C:\\"},
        {"D:\\a\\..\\..\\b", work, "", NAME_OK, "\\\\?\\D:\\b"},
        // Drive-relative forms: the current directory of that drive.
        {"C:a", work, "", NAME_OK, "\\\\?\\C:\\work\\a"},
        {"c:a", work, "", NAME_OK, "\\\\?\\C:\\work\\a"},
        {"Q:a", work, "", NAME_OK, "\\\\?\\Q:\\a"},
        {"Q:", work, "", NAME_OK, "\\\\?\\Q:\\"},
        {"Q:a\\..\\b", work, "Q:\\deep\\er", NAME_OK, "\\\\?\\Q:\\deep\\er\\b"},
        {"Q:..\\..\\..", work, "Q:\\deep\\er", NAME_OK, "\\\\?\\Q:\\"},
        {"Q:a", "\\\\srv\\share\\d", "", NAME_OK, "\\\\?\\Q:\\a"},
        // UNC forms: never above the share.
        {"\\\\srv\\share\\d\\f", work, "", NAME_OK, "\\\\?\\UNC\\srv\\share\\d\\f"},
        {"//srv/share/f.", work, "", NAME_OK, "\\\\?\\UNC\\srv\\share\\f."},
        {"\\\\srv\\share\\..\\..\\x", work, "", NAME_OK, "\\\\?\\UNC\\srv\\share\\x"},
        {"\\\\srv\\share", work, "", NAME_OK, "\\\\?\\UNC\\srv\\share\\"},
        {"a\\..\\b", "\\\\srv\\share\\d", "", NAME_OK, "\\\\?\\UNC\\srv\\share\\d\\b"},
        {"\\a", "\\\\srv\\share\\d", "", NAME_OK, "\\\\?\\UNC\\srv\\share\\a"},
        {"\\\\srv", work, "", NAME_INVALID, ""},
        {"\\\\srv\\", work, "", NAME_INVALID, ""},
        // Extended and device forms are the system's already: as they are.
        {"\\\\?\\C:\\a\\..\\b.", work, "", NAME_OK, "\\\\?\\C:\\a\\..\\b."},
        {"\\\\.\\pipe\\p", work, "", NAME_OK, "\\\\.\\pipe\\p"},
        // A current directory in extended form.
        {"a", "\\\\?\\C:\\long", "", NAME_OK, "\\\\?\\C:\\long\\a"},
        {"a", "\\\\?\\UNC\\srv\\share\\d", "", NAME_OK, "\\\\?\\UNC\\srv\\share\\d\\a"},
        // Over-long: the system's limit counts the whole extended path.
        {longest, work, "", NAME_OK, "\\\\?\\C:\\work\\" + longest},
        {longest + "n", work, "", NAME_TOO_LONG, ""},
        {longest + "n\\..", work, "", NAME_OK, "\\\\?\\C:\\work"},
        {"\\\\?\\" + std::string(LONGEST_WIDE_NAME, 'n'), work, "", NAME_TOO_LONG, ""},
        // Any script; a lone surrogate (WTF-8) is carried exactly.
        {"\xe6\x97\xa5\xe6\x9c\xac\\caf\xc3\xa9 \xf0\x9f\xa6\x85", work, "", NAME_OK,
         "\\\\?\\C:\\work\\\xe6\x97\xa5\xe6\x9c\xac\\caf\xc3\xa9 \xf0\x9f\xa6\x85"},
        {"x\xed\xa0\x80y\xed\xbf\xbf", work, "", NAME_OK, "\\\\?\\C:\\work\\x\xed\xa0\x80y\xed\xbf\xbf"},
        // Invalid UTF-8: stray and truncated bytes, over-long and too
        // large sequences, and a pair spelt as two lone surrogates.
        {"a\xff", work, "", NAME_INVALID, ""},
        {"\x80", work, "", NAME_INVALID, ""},
        {"\xe6\x97", work, "", NAME_INVALID, ""},
        {"\xc0\xae", work, "", NAME_INVALID, ""},
        {"\xe0\x80\xae", work, "", NAME_INVALID, ""},
        {"\xf4\x90\x80\x80", work, "", NAME_INVALID, ""},
        {"\xed\xa0\xbd\xed\xb2\xa9", work, "", NAME_INVALID, ""},
    };
}

TEST(WideNames, ExtendedLengthForms)
{
    for (const path_case &c : path_cases()) {
        SCOPED_TRACE("name '" + c.name.substr(0, 60) + "' in '" + c.current_directory + "'");
        std::string path;
        ASSERT_EQ(extend(c, &path), c.status);
        if (c.status == NAME_OK) {
            EXPECT_EQ(path, c.path);
        }
    }
}

// Every UTF-16 string, valid or not, has one WTF-8 form that comes back as
// the same string; a name the engine gets from a listing travels intact.
TEST(WideNames, EveryWideNameComesBackFromItsWtf8Form)
{
    struct wide_case {
        std::u16string wide;
        std::string wtf8;
    };
    const wide_case cases[] = {
        {u"plain", "plain"},
        {u"caf\u00e9", "caf\xc3\xa9"},
        {u"\U0001f985", "\xf0\x9f\xa6\x85"},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xed\xa0\x80x"},
        {u"x" + std::u16string(1, char16_t(0xDC00)), "x\xed\xb0\x80"},
        // A low surrogate before a high one is no pair.
        {std::u16string{char16_t(0xDC00), char16_t(0xD800)}, "\xed\xb0\x80\xed\xa0\x80"},
    };
    for (const wide_case &c : cases) {
        SCOPED_TRACE(c.wtf8);
        EXPECT_EQ(narrow(c.wide.c_str()), c.wtf8);
        EXPECT_EQ(wide(c.wtf8), c.wide);
        // A listing's fixed buffer: the text and its NUL, or nothing.
        std::vector<char> buffer(c.wtf8.size() + 1);
        EXPECT_EQ(wtf8_into(c.wide.c_str(), buffer.data(), buffer.size()), NAME_OK);
        EXPECT_EQ(std::string(buffer.data()), c.wtf8);
        EXPECT_EQ(wtf8_into(c.wide.c_str(), buffer.data(), buffer.size() - 1), NAME_TOO_LONG);
    }
}

} // namespace
