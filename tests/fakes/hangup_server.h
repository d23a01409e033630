// A plain HTTP/1.1 server on 127.0.0.1 for tests of what reaches a peer: it keeps connections
// alive and answers each request through a handler or, when the handler gives no answer, reads
// the request to its end and closes the connection without a byte of answer, as a peer that
// dies once it got the request. It records every request it read with the number of the
// connection that carried it (1, 2, ... in the order of accepting).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvik::test {

class HangUpServer {
 public:
  struct Seen {
    std::string method;
    std::string target;  // path and query as sent
    std::string body;
    int connection = 0;
  };
  struct Answer {
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
  };
  // No answer: the connection is closed as soon as the request is read.
  using Handler = std::function<std::optional<Answer>(const Seen&)>;

  explicit HangUpServer(Handler handler);
  // Stops and joins every thread before anything else goes (the rule in loopback_server.h).
  ~HangUpServer();
  HangUpServer(const HangUpServer&) = delete;
  HangUpServer& operator=(const HangUpServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<Seen> seen() const;
  // How many requests had this method and a target starting with `prefix`.
  int count(const std::string& method, const std::string& prefix) const;

 private:
  void acceptLoop();
  void serve(int fd, int connection);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Seen> seen_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace orvik::test
