// The table of contract cases (contract_tests.cpp) and what a runner needs
// of it: GoogleTest runs it in the Linux builds (contract_gtest.cpp), a
// runner of its own in the Windows build (contract_runner.cpp).
#ifndef KESTROW_TESTS_UNIT_CONTRACT_TABLE_H
#define KESTROW_TESTS_UNIT_CONTRACT_TABLE_H

#include <cstddef>
#include <string>

// A case runs through the platform's operations in a fresh directory and
// says what it saw; each column holds what one platform must show.
struct contract_case {
    const char *name;
    std::string (*observe)(const std::string &directory);
    const char *scripted;
    const char *linux_layer;
    const char *windows;
};

extern const contract_case CONTRACT_CASES[];
extern const size_t CONTRACT_CASE_COUNT;

// The column of the platform this build runs on.
const char *contract_expected(const contract_case &c);

// What the case saw, in a directory of its own that is removed after it.
std::string contract_observe(const contract_case &c);

#endif
