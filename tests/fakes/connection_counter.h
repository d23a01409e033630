// A loopback port that takes every connection, counts it and closes it at once: what a test
// points every endpoint of a tool at (controller, AWS, Azure) when the tool must reach none.
//
//   ConnectionCounter port;                   // listening once constructed
//   ... run the tool against port.address() ...
//   EXPECT_EQ(port.connections(), 0);
//
// A connection counts as soon as the kernel has completed it, also when the client is gone
// before the counter's thread took it.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace orvik::test {

class ConnectionCounter {
 public:
  ConnectionCounter();
  // Stops and joins its thread before anything else goes (the rule in loopback_server.h).
  ~ConnectionCounter();
  ConnectionCounter(const ConnectionCounter&) = delete;
  ConnectionCounter& operator=(const ConnectionCounter&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Connections made so far.
  int connections();

 private:
  void takeWaiting();  // accepts and closes what waits; with mu_ held

  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  int port_ = 0;
  int count_ = 0;
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace orvik::test
