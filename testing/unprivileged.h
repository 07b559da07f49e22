// Running one step of a test as a user whom permission bits bind, so that a
// refusal (an unwritable directory, an unreadable file) can be observed when
// the tests run as root, as they do in CI.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace ostrel::testing {

// Runs step in a child process as an unprivileged user: "nobody" when this
// process is root, else the current user. The trees named in reach (the
// test's own temporary directories) are first given to that user, so that it
// can reach them as their owner would.
//
// Returns the text that step returned, or (unexpected) why no unprivileged
// user could be had here, for the test to skip with. Throws when the child
// does not end normally (a crash, an exception thrown by step).
//
// The child is a copy of this process that holds only the calling thread:
// call it while the test's other threads (loopback servers) wait idle, and let
// step report through its return value; assertions made in the child are lost.
std::expected<std::string, std::string> AsUnprivilegedUser(const std::vector<std::string>& reach,
                                                           const std::function<std::string()>& step);

}  // namespace ostrel::testing
