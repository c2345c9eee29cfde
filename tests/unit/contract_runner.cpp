// The contract table (contract_tests.cpp) run by a runner of its own,
// where GoogleTest is not built: the Windows program's column, run under
// Wine.  A row per line, then "N passed, N failed"; the exit status is 0
// only when every row held.  An argument picks the rows whose name holds it.
#include <cstdio>
#include <cstring>

#include "contract_table.h"

int main(int argc, char **argv)
{
    const char *only = argc > 1 ? argv[1] : "";
    int passed = 0, failed = 0;
    for (size_t i = 0; i < CONTRACT_CASE_COUNT; i++) {
        const contract_case &c = CONTRACT_CASES[i];
        if (strstr(c.name, only) == nullptr)
            continue;
        std::string seen = contract_observe(c);
        if (seen == contract_expected(c)) {
            passed++;
            printf("[  passed ] %s\n", c.name);
        } else {
            failed++;
            printf("[  FAILED ] %s\n    seen:     %s\n    expected: %s\n", c.name, seen.c_str(), contract_expected(c));
        }
        fflush(stdout);
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 && passed != 0 ? 0 : 1;
}
