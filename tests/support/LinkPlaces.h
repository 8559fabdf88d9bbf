#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/TestSupport.h"

// Places for links as the rule for protected links tells them apart, made in
// a test's own directory (root only: links are given to other users):
// shared, sticky and writable by everyone as /tmp is, and rootOnly, which
// only root may write. The client's own rule refuses a link with error 40
// (ELOOP) where the kernel's, when the machine has it on, says 13 (EACCES),
// so a test that expects 40 sees the client's rule whatever the machine's.
struct LinkPlaces {
    explicit LinkPlaces(const TempDir& dir);

    // Another user's, and an administrator's (not root).
    static constexpr uid_t otherUser = 65534;
    static constexpr uid_t administrator = 1000;

    // Makes the chain links[0] -> links[1] -> ... -> target, each link owned
    // by the user beside it. False when a link cannot be made.
    static bool chain(const std::vector<std::pair<std::string, uid_t>>& links, const std::string& target);

    std::string shared;
    std::string rootOnly;
};
