// What each build of the contract tests (contract_tests.cpp) provides: a
// fresh directory to work in, on the scripted platform or on the disk, and
// which of the two platforms it is.
#ifndef KESTROW_TESTS_UNIT_CONTRACT_WORLD_H
#define KESTROW_TESTS_UNIT_CONTRACT_WORLD_H

#include <string>

enum contract_platform { SCRIPTED_PLATFORM, LINUX_LAYER };

contract_platform contract_platform_under_test(void);

// An empty directory that nothing else uses, by the name the platform's
// operations take; names below it are joined with "/".
std::string contract_fresh_directory(void);
// Links, which the platform's operations cannot make: one that leads to
// the directory `to`, one whose target is missing, and one of two links
// that name each other.  False when the link could not be made.
bool contract_link_to_directory(const std::string &link, const std::string &to);
bool contract_dangling_link(const std::string &link);
bool contract_link_loop(const std::string &link, const std::string &other);
// Removes what contract_fresh_directory made, read-only entries included.
void contract_remove_directory(const std::string &directory);

#endif
