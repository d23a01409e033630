// An HTTP or HTTPS server on 127.0.0.1 at a free port, served from its own thread, for fakes
// and transport tests. Register handlers on server() before start(); the destructor stops it.
// It closes each connection after one response, so that stopping never waits for an idle
// client; a test about connection reuse raises server().set_keep_alive_max_count().
//
// The rule every fake in this folder keeps (this server's owners, and the servers with threads
// of their own): the owner's destructor stops its server first, before anything else of it is
// destroyed. stop() returns once every handler has returned and the threads are joined, so no
// handler can touch state that is already gone. Member order alone does not hold: a request
// still being served when a test leaves the fake's scope (held by a hook, or forwarded after the
// hook killed its client) would write into members destroyed before the server.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace orvik::test {

class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer();
  // HTTPS with this certificate and key; with a client CA, a client must present a certificate
  // that CA signed.
  LoopbackServer(const std::string& certFile, const std::string& keyFile,
                 const std::string& clientCaFile = "");
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds a free port and serves; returns once connections are accepted.
  void start();
  // Stops accepting, lets every request in progress finish, and joins the threads; at once when
  // stopped already.
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
  std::string url() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace orvik::test
