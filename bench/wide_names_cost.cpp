// The conversion alone: the time to turn each name kestrow.exe gives the
// system (UTF-8, relative) into its absolute extended-length UTF-16 form,
// natively, without Wine or the system calls around it.
//
//   wide_names_cost REPEATS < names      (one name a line)
//
// Prints the names, the repeats and the nanoseconds per conversion.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "platform/win/wide_names.h"

int main(int argc, char **argv)
{
    int repeats = argc > 1 ? atoi(argv[1]) : 20;
    std::vector<std::string> names;
    for (std::string line; std::getline(std::cin, line);)
        names.push_back(line);
    const char16_t current_directory[] = u"Z:\\var\\tmp\\kestrow-names-bench-0123456789";

    size_t failures = 0;
    auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < repeats; round++) {
        for (const std::string &name : names) {
            char16_t *wide = nullptr;
            char16_t *path = nullptr;
            if (wide_from_wtf8(name.c_str(), &wide) != NAME_OK ||
                extended_path(wide, current_directory, nullptr, &path) != NAME_OK)
                failures++;
            free(wide);
            free(path);
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    double conversions = static_cast<double>(names.size()) * repeats;
    printf("%zu names, %d repeats, %.0f ns per conversion, %zu failures\n", names.size(), repeats,
           seconds * 1e9 / conversions, failures);
    return failures == 0 ? 0 : 1;
}
