/*
 * Opens IPv4 loopback sockets on ports the kernel picks, through one helper that either listens or
 * only binds. The callers turn its -1 into an exception.
 */
#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvik::test {

namespace {

// Binds a new socket to 127.0.0.1 at a port the kernel chooses; -1 when that fails.
int boundSocket(int socketFlags, int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | socketFlags, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed sin_port asks the kernel for a free port, and getsockname() then overwrites addr
  // with the one it chose, so it must come after bind(). A backlog of 0 skips listen(), leaving a
  // socket that is bound but refuses connections.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

LoopbackListener listenOnLoopback(int backlog, int socketFlags) {
  LoopbackListener l{-1, 0};
  l.fd = boundSocket(socketFlags, backlog, &l.port);
  if (l.fd < 0) throw std::runtime_error("cannot listen on a loopback port");
  return l;
}

int unusedLoopbackPort() {
  int port = 0;
  const int fd = boundSocket(0, 0, &port);
  // Closing gives the port back so that the caller's child can bind it.
  if (fd < 0) throw std::runtime_error("cannot bind a loopback port");
  ::close(fd);
  return port;
}

RefusingLoopbackPort::RefusingLoopbackPort() : fd_(boundSocket(0, 0, &port_)) {
  if (fd_ < 0) throw std::runtime_error("cannot bind a loopback port");
}

RefusingLoopbackPort::~RefusingLoopbackPort() { ::close(fd_); }

}  // namespace orvik::test
