// Plain loopback sockets for the test servers that speak below HTTP.
#pragma once

#include <cstddef>

namespace ostrel::testing {

// A listening TCP socket on 127.0.0.1 at an ephemeral port, which is stored in port.
int ListenLoopback(int& port);
// Writes all of p, or returns false when the peer is gone.
bool SendAll(int fd, const char* p, std::size_t n);

}  // namespace ostrel::testing
