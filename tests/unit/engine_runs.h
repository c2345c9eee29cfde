// Runs of the engine against the stand-in, with their output captured and
// the stand-in checked for what a run must never leave behind.
#ifndef KESTROW_TESTS_UNIT_ENGINE_RUNS_H
#define KESTROW_TESTS_UNIT_ENGINE_RUNS_H

#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.h"

struct engine_run {
    int status;
    std::string out;
    std::string err;
};

// copy_item / copy_file with the shared transfer region as the buffer.
engine_run run_copy_item(const std::string &source, const std::string &destination, int depth = 0);
engine_run run_copy_file(const std::string &source, const std::string &target);
// run_driver with "kestrow" followed by `arguments`.
engine_run run_kestrow(const std::vector<std::string> &arguments);

// Content whose bytes depend on their position and the seed, so a block
// that lands in the wrong place shows.
std::string patterned_content(size_t size, unsigned seed);

// The report line for the stand-in's text of `code`, with or without label.
std::string report_line(const char *label, DWORD code);
// The same report naming the file that the failed step leaves in place.
std::string named_report_line(const char *label, DWORD code, const char *name);

// "File size = ..." for a file of `size` bytes.
std::string size_line(uint64_t size);

bool same_time(const FILETIME &a, const FILETIME &b);
// Whether the two nodes carry the same three times.
bool same_times(const fake_node &a, const fake_node &b);

// One way a transfer fails, for the tables of such cases: what happens,
// the script that makes it happen, the trace up to it, and standard error.
struct transfer_failure {
    const char *what;
    void (*script)(void);
    const char *trace;
    std::string err;
};

// The lines of `text` that map a source to its target.
std::vector<std::string> mapping_lines(const std::string &text);

#endif
