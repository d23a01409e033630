/*
 * Speaks just enough HTTP/1.1 over raw sockets to control when a connection ends. One thread
 * accepts connections and gives each its own worker, which reads requests in turn, records them,
 * asks the handler and either answers or closes. The mutex guards the records, the open sockets
 * and the stopping flag, which the destructor uses to wake and end all threads.
 */
#include "tests/fakes/hangup_server.h"

#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace orvik::test {

namespace {

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer into an
// error return instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

const char* reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    default:
      return "Status";
  }
}

}  // namespace

HangUpServer::HangUpServer(Handler handler) : handler_(std::move(handler)) {
  const LoopbackListener listener = listenOnLoopback(16);
  listenFd_ = listener.fd;
  port_ = listener.port;
  // Started last, as the thread reads listenFd_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HangUpServer::~HangUpServer() {
  {
    // A connection accepted around now is either in open_ already and shut down here, or sees
    // stopping_ and is closed by the acceptor.
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor goes first because it alone adds to workers_. The lock is released by now, since
  // workers need it to finish.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listenFd_);
}

std::string HangUpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HangUpServer::Seen> HangUpServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

int HangUpServer::count(const std::string& method, const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(seen_.begin(), seen_.end(), [&](const Seen& s) {
    return s.method == method && s.target.rfind(prefix, 0) == 0;
  }));
}

void HangUpServer::acceptLoop() {
  for (int connection = 1;; ++connection) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (fd < 0 || stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    open_.push_back(fd);
    workers_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void HangUpServer::serve(int fd, int connection) {
  std::string buffer;
  char chunk[16384];
  auto readMore = [&] {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  };
  for (bool open = true; open;) {
    size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) {
        open = false;
        break;
      }
    }
    if (!open) break;
    Seen seen;
    seen.connection = connection;
    const std::string head = buffer.substr(0, headEnd);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4.
    const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    seen.method = head.substr(0, sp1);
    seen.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
      const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
        length = std::stoul(line.substr(15));
    }
    buffer.erase(0, headEnd + 4);
    // A peer that leaves in mid-body ends the loop, so a partial request is not recorded.
    while (buffer.size() < length && (open = readMore())) {
    }
    if (!open) break;
    seen.body = buffer.substr(0, length);
    // Bytes past the body stay in the buffer as the start of the next request.
    buffer.erase(0, length);
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    // Called without the lock, so it may use seen() or block; workers of several connections can
    // be in it at once.
    const std::optional<Answer> answer = handler_(seen);
    if (!answer) break;
    open = sendAll(fd, "HTTP/1.1 " + std::to_string(answer->status) + " " +
                           reasonOf(answer->status) + "\r\nContent-Type: " + answer->contentType +
                           "\r\nContent-Length: " + std::to_string(answer->body.size()) +
                           "\r\n\r\n" + answer->body);
  }
  // Removal and close share one lock, so the destructor cannot shut down a descriptor number
  // already reused elsewhere.
  std::lock_guard lock(mutex_);
  open_.erase(std::find(open_.begin(), open_.end(), fd));
  ::close(fd);
}

}  // namespace orvik::test
