#include "tests/fakes/loopback_server.h"

#include <stdexcept>

namespace orvik::test {

namespace {
// The server's own limits (five seconds by default) would end a slow client's handshake or
// request on a loaded machine: a test server waits as long as a test may run.
void patient(httplib::Server& server) {
  server.set_keep_alive_max_count(1);
  server.set_read_timeout(300, 0);
  server.set_write_timeout(300, 0);
}
}  // namespace

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {
  patient(*server_);
}

LoopbackServer::LoopbackServer(const std::string& certFile, const std::string& keyFile,
                               const std::string& clientCaFile)
    : server_(std::make_unique<httplib::SSLServer>(
          certFile.c_str(), keyFile.c_str(),
          clientCaFile.empty() ? nullptr : clientCaFile.c_str())),
      tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("cannot set up the TLS test server");
  patient(*server_);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback port");
  // The socket listens from here on; clients queue until the thread accepts them.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::yield();
}

void LoopbackServer::stop() {
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

}  // namespace orvik::test
