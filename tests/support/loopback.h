// Plain loopback sockets for the test servers and for ports with nothing behind them.
#pragma once

namespace orvik::test {

struct LoopbackListener {
  int fd;    // listening, owned by the caller
  int port;
};

// A socket listening on 127.0.0.1 at a port the kernel chose. `socketFlags` are added to
// SOCK_STREAM | SOCK_CLOEXEC (e.g. SOCK_NONBLOCK). Throws std::runtime_error, leaking nothing.
LoopbackListener listenOnLoopback(int backlog, int socketFlags = 0);

// A loopback port that was free a moment ago and that nothing listens on now.
int unusedLoopbackPort();

}  // namespace orvik::test
