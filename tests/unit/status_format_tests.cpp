// The figures and text of the progress status, as tables of cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cli/status_format.h"

namespace {

const uint64_t KIB = 1024;
const uint64_t MIB = KIB * 1024;
const uint64_t GIB = MIB * 1024;

TEST(StatusFormat, SizesInBinaryUnitsWithThreeFigures)
{
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0 B"},
        {1, "1 B"},
        {1023, "1023 B"},
        {1024, "1.00 KiB"},
        {1536, "1.50 KiB"},
        {10 * KIB - 11, "9.99 KiB"},
        // What rounds up to ten takes the next precision, not "10.00".
        {10 * KIB - 1, "10.0 KiB"},
        {10 * KIB, "10.0 KiB"},
        {100 * KIB, "100 KiB"},
        {1023 * KIB, "1023 KiB"},
        {60 * MIB, "60.0 MiB"},
        {4 * GIB - 1, "4.00 GiB"},
        {4 * GIB + 1, "4.00 GiB"},
        {200000000000ull, "186 GiB"},
        {3 * 1024 * GIB, "3.00 TiB"},
        {UINT64_MAX, "16.0 EiB"},
    };
    for (const auto &c : cases) {
        char out[32];
        format_size(c.first, out, sizeof out);
        EXPECT_EQ(std::string(out), c.second) << c.first;
    }
}

TEST(StatusFormat, RatesAndTimesLeft)
{
    char out[32];
    format_rate(0, out, sizeof out);
    EXPECT_STREQ(out, "0 B/s");
    format_rate(512.4, out, sizeof out);
    EXPECT_STREQ(out, "512 B/s");
    format_rate(120.0 * MIB, out, sizeof out);
    EXPECT_STREQ(out, "120 MiB/s");
    format_rate(1.5 * GIB, out, sizeof out);
    EXPECT_STREQ(out, "1.50 GiB/s");

    const std::vector<std::pair<int64_t, std::string>> times = {
        {0, "0:00"}, {5, "0:05"}, {59, "0:59"}, {60, "1:00"}, {3599, "59:59"},
        {3600, "1:00:00"}, {3661, "1:01:01"}, {100 * 3600 - 1, "99:59:59"}, {100 * 3600, ">99h"},
    };
    for (const auto &c : times) {
        format_time_left(c.first, out, sizeof out);
        EXPECT_EQ(std::string(out), c.second) << c.first;
    }
}

TEST(StatusFormat, PercentIsWholeAndReaches100OnlyAtTheEnd)
{
    EXPECT_EQ(percent_done(0, 0), 100u);
    EXPECT_EQ(percent_done(0, 1), 0u);
    EXPECT_EQ(percent_done(5 * GIB - 1, 5 * GIB), 99u);
    EXPECT_EQ(percent_done(5 * GIB, 5 * GIB), 100u);
    EXPECT_EQ(percent_done(GIB, 5 * GIB), 20u);
    // A source that grew while it was copied.
    EXPECT_EQ(percent_done(6 * GIB, 5 * GIB), 100u);
}

TEST(StatusFormat, PathsKeepTheirEndWithinTheColumns)
{
    struct path_case {
        const char *path;
        int columns;
        const char *shown;
    };
    const std::vector<path_case> cases = {
        {"docs/a.txt", 20, "docs/a.txt"},
        {"docs/a.txt", 10, "docs/a.txt"},
        {"docs/a.txt", 9, ".../a.txt"},
        {"src/tree/deep/file.bin", 12, ".../file.bin"},
        // Four columns hold "..." and one character; three hold nothing.
        {"abcdef", 4, "...f"},
        {"abcdef", 3, ""},
        {"abcdef", 0, ""},
        // Characters, not bytes: never half of one.
        {"d/\xc3\xa9t\xc3\xa9.txt", 8, "...\xc3\xa9.txt"},
        {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 3, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
        // A newline or an escape sequence in a name would break the line:
        // shown escaped, an escape counted as its characters and never cut.
        {"a\nb", 10, "a\\nb"},
        {"a\x1b[2Jb", 10, "a\\033[2Jb"},
        {"a\x1b[2Jb", 8, "...[2Jb"},
        {"ab\x9b", 7, "ab\\x9b"},
        {"abcd\x9b", 7, "...\\x9b"},
        {"x\xc2\x9by", 6, "x\\233y"},
    };
    for (const path_case &c : cases) {
        char out[64];
        shorten_path(c.path, c.columns, out, sizeof out);
        EXPECT_STREQ(out, c.shown) << c.path << " in " << c.columns;
    }
}

TEST(StatusFormat, StatusLineFitsAnyWidth)
{
    status_figures file = {5 * GIB, 1 * GIB, 120.0 * MIB, 34, false, 0, 0, nullptr, false};
    status_figures tree = {200 * KIB, 0, 0, -1, true, 12, 0, "src/include/linux/a-long-name.h", false};
    status_figures counted = {200 * KIB, 100 * KIB, 2.0 * MIB, 75, true, 1532, 100101, "d/x.h", false};
    status_figures empty = {0, 0, 0, -1, false, 0, 0, nullptr, false};
    status_figures read_back = {5 * GIB, 4 * GIB, 500.0 * MIB, 2, false, 0, 0, nullptr, true};
    struct line_case {
        const status_figures *figures;
        int columns;
        const char *line;
    };
    const std::vector<line_case> cases = {
        {&file, 80, " 20%  1.00 GiB / 5.00 GiB  120 MiB/s  0:34 left"},
        // Narrower than the status: cut, and never into the last column.
        {&file, 20, " 20%  1.00 GiB / 5."},
        {&file, 2, " "},
        {&file, 1, ""},
        {&file, 0, ""},
        // No rate yet: no rate and no time left.
        {&tree, 80, "12 done    0%  0 B / 200 KiB  src/include/linux/a-long-name.h"},
        {&tree, 50, "12 done    0%  0 B / 200 KiB  ...ux/a-long-name.h"},
        // Too little room for a path: none.
        {&tree, 36, "12 done    0%  0 B / 200 KiB"},
        {&counted, 80, "1532/100101 done   50%  100 KiB / 200 KiB  2.00 MiB/s  1:15 left  d/x.h"},
        {&empty, 80, "100%  0 B / 0 B"},
        // The read-back is a phase of its own: it says so.
        {&read_back, 80, "verifying  80%  4.00 GiB / 5.00 GiB  500 MiB/s  0:02 left"},
    };
    for (const line_case &c : cases) {
        char out[256];
        compose_status(c.figures, c.columns, out, sizeof out);
        EXPECT_STREQ(out, c.line) << c.columns;
        EXPECT_LT(static_cast<int>(strlen(out)), c.columns > 0 ? c.columns : 1);
    }
}

TEST(StatusFormat, RateOverTheLastSecondsAndWhatAStallDoes)
{
    rate_history history = {};
    int64_t end = 0;
    EXPECT_EQ(rate_estimate(&history, 0, &end), 0);
    EXPECT_EQ(estimate_seconds_left(100, 0, 0, 0), -1);

    // A block of 60 MiB every second.
    for (int second = 0; second <= 10; second++)
        rate_record(&history, second * 1000, second * 60 * MIB);
    EXPECT_DOUBLE_EQ(rate_estimate(&history, 10000, &end), 60.0 * MIB);
    EXPECT_EQ(end, 10000);
    // Within the usual time of a step the rate holds and the time left counts down.
    EXPECT_DOUBLE_EQ(rate_estimate(&history, 10800, &end), 60.0 * MIB);
    EXPECT_EQ(estimate_seconds_left(600 * MIB, 60.0 * MIB, 10800, end), 10);
    // A step taking three times as long: the wait counts.
    EXPECT_DOUBLE_EQ(rate_estimate(&history, 13000, &end), 180.0 * MIB / 5);
    EXPECT_EQ(estimate_seconds_left(600 * MIB, 36.0 * MIB, 13000, end), 16);

    // Steps far closer than 100 ms share one sample: the history still
    // reaches seconds back.
    rate_history small = {};
    for (int step = 0; step <= 5000; step++)
        rate_record(&small, step, static_cast<uint64_t>(step) * KIB);
    EXPECT_LE(small.count, 64);
    EXPECT_NEAR(rate_estimate(&small, 5000, &end), 1000.0 * KIB, 1.0 * KIB);
    // Bytes over 4 GiB.
    rate_history large = {};
    rate_record(&large, 0, 8 * GIB);
    rate_record(&large, 4000, 16 * GIB);
    EXPECT_DOUBLE_EQ(rate_estimate(&large, 4000, &end), 2.0 * GIB);
}

TEST(StatusFormat, ProgressVariableValues)
{
    EXPECT_EQ(status_choice_from(nullptr), STATUS_AUTO);
    EXPECT_EQ(status_choice_from("auto"), STATUS_AUTO);
    EXPECT_EQ(status_choice_from("always"), STATUS_ALWAYS);
    EXPECT_EQ(status_choice_from("never"), STATUS_NEVER);
    EXPECT_EQ(status_choice_from("Always"), STATUS_AUTO);
    EXPECT_EQ(status_choice_from(""), STATUS_AUTO);
}

}  // namespace
