// Loopback ports for the test servers: a free one to bind, and whether one is listening.
#pragma once

namespace qv::test {

// A port on 127.0.0.1 that was free a moment ago (bound to port 0 and read back).
int FreePort();

// Whether something accepts a plain TCP connection on 127.0.0.1:port now.
bool Listening(int port);

}  // namespace qv::test
