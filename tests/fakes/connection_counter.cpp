/*
 * Counts connections by draining one non-blocking listening socket from two places: a background
 * thread that sleeps in poll, and connections(), which takes what still waits before it reads the
 * count. Both hold mu_ while they accept, and a byte written to a pipe ends the thread.
 */
#include "tests/fakes/connection_counter.h"

#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace orvik::test {

ConnectionCounter::ConnectionCounter() {
  const LoopbackListener listener = listenOnLoopback(64, SOCK_NONBLOCK);
  listenFd_ = listener.fd;
  port_ = listener.port;
  if (::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("cannot make the connection counter's wake-up pipe");
  }
  thread_ = std::thread([this] {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      // Tested before the listener, so a stop request wins over waiting connections.
      if (fds[1].revents) return;
      std::lock_guard<std::mutex> lock(mu_);
      takeWaiting();
    }
  });
}

ConnectionCounter::~ConnectionCounter() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wakeFds_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {listenFd_, wakeFds_[0], wakeFds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

int ConnectionCounter::connections() {
  std::lock_guard<std::mutex> lock(mu_);
  takeWaiting();
  return count_;
}

void ConnectionCounter::takeWaiting() {
  while (true) {
    // The listener is non-blocking: an empty queue ends the loop with EAGAIN instead of blocking
    // while mu_ is held.
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // A connection its client gave up on still counts; EAGAIN: none is waiting.
      if (errno == ECONNABORTED) ++count_;
      if (errno == ECONNABORTED || errno == EINTR) continue;
      return;
    }
    ++count_;
    ::close(fd);
  }
}

}  // namespace orvik::test
