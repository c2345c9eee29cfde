/*
 * Calls the engine's entry points inside the test process and returns status, standard output and
 * standard error as one engine_run. Each runner first sets the shared transfer_buffer, then starts
 * the capture, makes its call and ends in finish_capture, which also checks for leaks. The other
 * functions build patterned contents and the expected texts, or compare times and pick out lines.
 */
#include "engine_runs.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "cli/driver.h"
#include "copy/internal.h"

// Every run, failed or not, must give back all it took.
static void expect_nothing_left_over(void)
{
    // EXPECT lets all four checks report, and the caller still gets its result.
    EXPECT_EQ(fake_open_handles(), 0) << "handles left open";
    EXPECT_EQ(fake_invalid_handle_uses(), 0) << "closed or foreign handles used";
    EXPECT_EQ(fake_unfreed_messages(), 0) << "message texts not given back";
    EXPECT_EQ(fake_bad_frees(), 0) << "LocalFree of memory FormatMessageA did not give";
}

static void start_capture(void)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
}

static engine_run finish_capture(int status)
{
    engine_run run;
    run.status = status;
    run.out = testing::internal::GetCapturedStdout();
    run.err = testing::internal::GetCapturedStderr();
    // Checked after both captures have ended, so that a failure message goes to the test's real
    // output and not into run.out.
    expect_nothing_left_over();
    return run;
}

engine_run run_copy_item(const std::string &source, const std::string &destination, int depth)
{
    transfer_buffer = fake_transfer_region(BLOCK_SIZE);
    start_capture();
    int status = copy_item(source.c_str(), destination.c_str(), depth);
    return finish_capture(status);
}

engine_run run_copy_file(const std::string &source, const std::string &target)
{
    transfer_buffer = fake_transfer_region(BLOCK_SIZE);
    start_capture();
    int status = copy_file(source.c_str(), target.c_str(), false);
    return finish_capture(status);
}

engine_run run_kestrow(const std::vector<std::string> &arguments)
{
    std::vector<std::string> words = {"kestrow"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of words, which must therefore not change or go away
    // until run_driver returns.
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    // Cleared so that the driver has to reserve its own buffer and cannot go on with one left by
    // an earlier run.
    transfer_buffer = nullptr;
    start_capture();
    int status = run_driver(static_cast<int>(words.size()), argv.data());
    return finish_capture(status);
}

std::string patterned_content(size_t size, unsigned seed)
{
    std::string content(size, '\0');
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < size; i++) {
        // Wraps modulo 2^32 by design. The top byte is used because the low bits of such a
        // sequence repeat after few steps.
        x = x * 1664525u + 1013904223u;
        content[i] = static_cast<char>(x >> 24);
    }
    return content;
}

std::string report_line(const char *label, DWORD code)
{
    if (label == nullptr)
        return "kestrow: " + fake_message_text(code) + "\n";
    return std::string("kestrow (in ") + label + "): " + fake_message_text(code) + "\n";
}

std::string named_report_line(const char *label, DWORD code, const char *name)
{
    std::string line = report_line(label, code);
    // Takes off the line break so that the name can follow: "...: text\n" becomes "...: text:
    // 'name'\n".
    line.pop_back();
    return line + ": '" + name + "'\n";
}

std::string size_line(uint64_t size)
{
    char line[80];
    // The block size is written out here, so it must be changed along with BLOCK_SIZE.
    snprintf(line, sizeof line, "File size = 0x%" PRIX64 ", block size = 0x3C00000\n", size);
    return line;
}

bool same_time(const FILETIME &a, const FILETIME &b)
{
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime &&
           a.dwNanoRemainder == b.dwNanoRemainder;
}

bool same_times(const fake_node &a, const fake_node &b)
{
    return same_time(a.creation_time, b.creation_time) && same_time(a.last_access_time, b.last_access_time) &&
           same_time(a.last_write_time, b.last_write_time);
}

std::vector<std::string> mapping_lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a line break still counts; start then passes the end and the loop
        // stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] == '\'')
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}
