// What each build of the contract tests (contract_tests.cpp) provides: a
// fresh directory to work in, on the scripted platform or on the disk, and
// which of the three platforms it is.
#ifndef KESTROW_TESTS_UNIT_CONTRACT_WORLD_H
#define KESTROW_TESTS_UNIT_CONTRACT_WORLD_H

#include <string>

enum contract_platform { SCRIPTED_PLATFORM, LINUX_LAYER, WINDOWS_PROGRAM };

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
// Another user's doing, which the platform's operations do not offer: a
// file of their own, or a link to `to`, put under the name of a file; and
// a writer that changes a file while it is open.  False when it could not
// be done (on the scripted platform and on Windows the writer is refused,
// by the source's share mode).  On the disk the file that had the name
// is moved aside (to NAME-moved), not deleted.
bool contract_replace_with_file(const std::string &name);
bool contract_replace_with_link(const std::string &name, const std::string &to);
bool contract_append_to(const std::string &name);
// What a copy carries beyond the read-only bit: on the Linux layer the
// source gets an owner (65534), a set-group-ID bit, a user.* extended
// attribute and an access ACL; on Windows the hidden and system bits and a
// last-write time of its own.  carried_extras describes what the target
// has of them ("" on the scripted platform, which has none).
bool contract_give_extras(const std::string &name);
std::string contract_carried_extras(const std::string &name);
// Removes what contract_fresh_directory made, read-only entries included.
void contract_remove_directory(const std::string &directory);

#endif
