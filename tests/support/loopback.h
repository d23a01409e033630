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

// A loopback port that was free a moment ago and that nothing listens on now, for a child
// process to bind; by the time it does, another process may have taken the port: check.
int unusedLoopbackPort();

// A loopback port that refuses every connection while this object lives: a socket bound to it
// that never listens holds it, so that neither another server's bind nor a client's own end of
// a connection can take it meanwhile, as they can take a port that was merely free.
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort();
  ~RefusingLoopbackPort();
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orvik::test
