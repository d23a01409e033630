// The libcurl transport against loopback servers: plain HTTP, HTTPS with a private CA, a server
// that demands a client certificate, a refused port, a server that never answers, one that hangs
// up once it has read a change, the memory a large answer takes, and a proxy named by the
// environment.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/http.h"
#include "tests/fakes/hangup_server.h"
#include "tests/fakes/loopback_server.h"
#include "tests/support/env_support.h"
#include "tests/support/loopback.h"
#include "tests/support/sys_support.h"
#include "tests/support/tls_support.h"

namespace curl_fake_test {

namespace http = platform::http;
using orvik::test::LoopbackServer;

namespace {

struct Seen {
  std::string method, path, query, body;
  httplib::Headers headers;
  int remotePort = 0;
};

// Echoes what it got and answers with a chosen reason phrase and repeated headers.
void addEcho(httplib::Server& server, std::mutex& mutex, std::vector<Seen>& seen) {
  auto handler = [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex);
      std::string query;
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      seen.push_back({req.method, req.path, query, req.body, req.headers, req.remote_port});
    }
    res.status = 201;
    res.set_header("X-Multi", "first");
    res.set_header("X-Multi", "second");
    res.set_content("got " + req.method + " " + req.body, "text/plain");
  };
  server.Get("/echo", handler);
  server.Post("/echo", handler);
  server.Put("/echo", handler);
  server.Patch("/echo", handler);
  server.Delete("/echo", handler);
}

class CurlTransport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
    dir_ = new testsupport::TempDir();
    pki_ = new orvik::test::TestPki(orvik::test::makeTestPki(dir_->path()));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  http::Response send(http::Request request, http::Options options = {}) {
    return http::curlTransport()->send(request, options);
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline orvik::test::TestPki* pki_ = nullptr;
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

TEST_F(CurlTransport, RoundTripCarriesMethodHeadersBodyAndReason) {
  LoopbackServer server;
  addEcho(server.server(), mutex_, seen_);
  server.start();

  struct Case {
    std::string method, body;
  };
  for (const Case& c : std::vector<Case>{{"GET", ""},
                                         {"POST", "Action=X&Version=1"},
                                         {"PUT", ""},
                                         {"PUT", "raw bytes"},
                                         {"PATCH", "{}"},
                                         {"DELETE", ""}}) {
    SCOPED_TRACE(c.method + " '" + c.body + "'");
    seen_.clear();
    http::Request req{c.method, server.url() + "/echo?a=1&b=x%20y", {{"X-Custom", "v 1"}}, c.body};
    http::Response res = send(req);
    EXPECT_EQ(res.status, 201);
    EXPECT_EQ(res.reason, "Created");
    EXPECT_EQ(res.body, "got " + c.method + " " + c.body);
    EXPECT_EQ(res.header("content-type"), "text/plain");
    std::vector<std::string> multi;
    for (const auto& [k, v] : res.headers)
      if (k == "X-Multi") multi.push_back(v);
    EXPECT_EQ(multi, (std::vector<std::string>{"first", "second"}));

    ASSERT_EQ(seen_.size(), 1u);
    const Seen& s = seen_[0];
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.path, "/echo");
    EXPECT_EQ(s.query, "a=1&b=x y");
    EXPECT_EQ(s.body, c.body);
    auto custom = s.headers.find("X-Custom");
    ASSERT_NE(custom, s.headers.end());
    EXPECT_EQ(custom->second, "v 1");
    // Nothing the caller did not ask for: no form content type, no 100-continue.
    EXPECT_FALSE(s.headers.count("Content-Type")) << c.method;
    EXPECT_FALSE(s.headers.count("Expect"));
  }
}

TEST_F(CurlTransport, HeadAndErrorStatusesAreResponsesNotErrors) {
  LoopbackServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_header("x-amz-request-id", "r-1");
  });
  server.start();
  http::Response head = send({"HEAD", server.url() + "/missing", {}, ""});
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.reason, "Not Found");
  EXPECT_EQ(head.header("X-Amz-Request-Id"), "r-1");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(send({"GET", server.url() + "/missing", {}, ""}).status, 404);
}

TEST_F(CurlTransport, TlsTrustsOnlyTheSystemStoreUnlessToldOtherwise) {
  LoopbackServer server(pki_->serverCert, pki_->serverKey);
  addEcho(server.server(), mutex_, seen_);
  server.server().set_keep_alive_max_count(100).set_keep_alive_timeout(1);
  server.start();
  const std::string url = server.url() + "/echo";

  try {
    send({"GET", url + "?X-Amz-Signature=s3cr3t", {{"Authorization", "t0ken"}}, ""});
    FAIL() << "an untrusted certificate was accepted";
  } catch (const http::TransportError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("GET " + url + ": "), std::string::npos) << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("t0ken"), std::string::npos) << text;
    EXPECT_TRUE(e.untrustedPeer());
    EXPECT_FALSE(e.maybeDelivered());
  }

  http::Options trusted;
  trusted.caBundle = pki_->caCert;
  seen_.clear();
  // The combined bundle stays in memory: nothing is left on disk by a process that is killed.
  testsupport::TempDir tmp;
  const char* savedTmp = std::getenv("TMPDIR");
  const std::string previousTmp = savedTmp ? savedTmp : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  EXPECT_EQ(send({"GET", url, {}, ""}, trusted).status, 201);
  EXPECT_EQ(send({"GET", url, {}, ""}, trusted).status, 201);
  if (savedTmp) {
    setenv("TMPDIR", previousTmp.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "a file was written for the CA bundle";
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[0].remotePort, seen_[1].remotePort) << "the connection was not kept alive";
  // The extra CA must not stick to that live connection for a request that does not trust it.
  EXPECT_THROW(send({"GET", url, {}, ""}), http::TransportError);

  http::Options unverified;
  unverified.verifyTls = false;
  EXPECT_EQ(send({"POST", url, {}, "x"}, unverified).status, 201);
  EXPECT_THROW(send({"GET", url, {}, ""}), http::TransportError);

  http::Options badBundle;
  badBundle.caBundle = dir_->write("not-a-cert.pem", "hello");
  EXPECT_THROW(send({"GET", url, {}, ""}, badBundle), http::TransportError);
}

TEST_F(CurlTransport, PresentsTheClientCertificate) {
  LoopbackServer server(pki_->serverCert, pki_->serverKey, pki_->caCert);
  addEcho(server.server(), mutex_, seen_);
  server.start();
  http::Options options;
  options.caBundle = pki_->caCert;
  EXPECT_THROW(send({"GET", server.url() + "/echo", {}, ""}, options), http::TransportError);
  options.clientCert = pki_->clientCert;
  options.clientKey = pki_->clientKey;
  EXPECT_EQ(send({"GET", server.url() + "/echo", {}, ""}, options).status, 201);
}

// A socket that accepts connections in the kernel but never reads or answers.
int listeningSocket(int* port) {
  const orvik::test::LoopbackListener listener = orvik::test::listenOnLoopback(4);
  *port = listener.port;
  return listener.fd;
}

// Reads a request up to the end of its head.
void readRequestHead(int conn) {
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Serves one connection with a canned answer: the status line and header forms httplib never
// writes (a free-text reason phrase, a folded header).
TEST_F(CurlTransport, ReasonPhraseAndHeadersComeFromTheWire) {
  int port = 0;
  const int fd = listeningSocket(&port);
  std::thread peer([fd] {
    int conn = accept(fd, nullptr, nullptr);
    readRequestHead(conn);
    const std::string answer =
        "HTTP/1.1 100 Continue\r\n\r\n"
        "HTTP/1.1 503 Slow Down, please \r\n"
        "X-Amz-Request-Id: r-9\r\n"
        "X-Folded: one\r\n"
        "   two\r\n"
        "x-amz-request-id: r-10\r\n"
        "Content-Length: 4\r\n"
        "Connection: close\r\n\r\n"
        "busy";
    EXPECT_EQ(write(conn, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    close(conn);
  });
  http::Response res = send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""});
  peer.join();
  close(fd);
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.reason, "Slow Down, please");
  EXPECT_EQ(res.body, "busy");
  EXPECT_EQ(res.headers, (http::Headers{{"X-Amz-Request-Id", "r-9"},
                                        {"X-Folded", "one two"},
                                        {"x-amz-request-id", "r-10"},
                                        {"Content-Length", "4"},
                                        {"Connection", "close"}}));
}

TEST_F(CurlTransport, UnreachableAndSilentPeersAreTransportErrors) {
  const orvik::test::RefusingLoopbackPort nothingThere;
  int port = nothingThere.port();
  const std::string refused = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/p/q";
  try {
    send({"PUT", refused + "?token=abc#frag", {{"X-Amz-Security-Token", "tok"}}, "b"});
    FAIL() << "no error";
  } catch (const http::TransportError& e) {
    const std::string text = e.what();
    EXPECT_EQ(text.rfind("PUT http://127.0.0.1:" + std::to_string(port) + "/p/q: ", 0), 0u) << text;
    for (const char* secret : {"pw", "abc", "tok", "frag"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    EXPECT_FALSE(e.maybeDelivered()) << "a refused connection carried nothing";
    EXPECT_FALSE(e.untrustedPeer());
  }

  // A peer that takes the request and never answers: the no-progress limit and the limit on
  // the whole exchange both end it, and the request counts as possibly delivered.
  const int fd = listeningSocket(&port);
  http::Options quick, bounded;
  quick.lowSpeedTimeSeconds = 1;
  bounded.totalTimeoutSeconds = 1;
  for (const auto& [method, options] : {std::pair{"GET", quick}, std::pair{"POST", bounded}}) {
    try {
      send({method, "http://127.0.0.1:" + std::to_string(port) + "/", {}, "x"}, options);
      ADD_FAILURE() << "no timeout";
    } catch (const http::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find(method == std::string("GET") ? "too slow" : "timed out"),
                std::string::npos)
          << e.what();
      EXPECT_TRUE(e.maybeDelivered()) << "the request went out before the peer fell silent";
    }
  }
  close(fd);
}

}  // namespace

namespace {

// Serves one connection: reads the request, then sends an answer whose body never ends, as fast
// as it can (endless) or a byte every 50 ms (trickle). It stops once the client hangs up, and
// on its own after 10 seconds at the latest.
std::thread talkingPeer(int fd, bool trickle) {
  return std::thread([fd, trickle] {
    int conn = accept(fd, nullptr, nullptr);
    readRequestHead(conn);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 100000000000\r\n\r\n";
    ::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string block(trickle ? 1 : 16384, 'x');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until &&
           ::send(conn, block.data(), block.size(), MSG_NOSIGNAL) > 0) {
      if (trickle) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(conn);
  });
}

}  // namespace

// A peer that never stops talking: an endless body is cut at the answer size cap and a trickle
// (above the no-progress rate) at the limit on the whole exchange, each with an error naming
// the endpoint. By default both bounds are set.
TEST_F(CurlTransport, EndlessAndTricklingAnswersAreCut) {
  const http::Options defaults;
  EXPECT_GT(defaults.maxResponseBytes, 0);
  EXPECT_GT(defaults.totalTimeoutSeconds, 0);

  struct Case {
    bool trickle;
    http::Options options;
    std::string error;
  };
  http::Options capped, bounded;
  capped.maxResponseBytes = 65536;
  bounded.totalTimeoutSeconds = 1;
  for (const Case& c : {Case{false, capped, "the answer is larger than 65536 bytes"},
                        Case{true, bounded, "timed out"}}) {
    SCOPED_TRACE(c.error);
    int port = 0;
    const int fd = listeningSocket(&port);
    std::thread peer = talkingPeer(fd, c.trickle);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big";
    try {
      send({"GET", url + "?sig=secret", {}, ""}, c.options);
      ADD_FAILURE() << "no error";
    } catch (const http::TransportError& e) {
      const std::string text = e.what();
      EXPECT_EQ(text.rfind("GET " + url + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(c.error), std::string::npos) << text;
      EXPECT_TRUE(e.maybeDelivered());
      EXPECT_EQ(e.tooLarge(), !c.trickle);
      EXPECT_EQ(e.worthRetrying(), c.trickle);  // the same answer would come again
    }
    peer.join();
    close(fd);
  }
}

// A peer that dies once it has read a change, before answering. libcurl sends a request again
// by itself when a reused connection dies that way; a change goes on a connection of its own,
// so the peer gets it once and the caller learns it may have arrived. Reads, and a POST that
// says it changes nothing, keep using the connection they find.
TEST_F(CurlTransport, AChangeReachesAPeerThatHangsUpOnce) {
  using orvik::test::HangUpServer;
  HangUpServer peer([](const HangUpServer::Seen& s) -> std::optional<HangUpServer::Answer> {
    if (s.target == "/change") return std::nullopt;
    return HangUpServer::Answer{200, "text/plain", "read"};
  });
  struct Case {
    std::string method;
    std::optional<bool> changesState;
  };
  for (const Case& c : {Case{"POST", {}}, Case{"PUT", {}}, Case{"DELETE", {}}, Case{"PATCH", {}},
                        Case{"GET", true}}) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(send({"GET", peer.url() + "/read", {}, ""}).body, "read");
    http::Request change{c.method, peer.url() + "/change", {}, c.method == "DELETE" ? "" : "x"};
    change.changesState = c.changesState;
    try {
      send(change);
      ADD_FAILURE() << "no error";
    } catch (const http::TransportError& e) {
      EXPECT_TRUE(e.maybeDelivered()) << e.what();
    }
    EXPECT_EQ(peer.count(c.method, "/change"), 1);
  }
  http::Request token{"POST", peer.url() + "/read", {}, "grant=x"};
  token.changesState = false;
  send({"GET", peer.url() + "/read", {}, ""});
  send(token);
  send({"HEAD", peer.url() + "/read", {}, ""});
  const auto seen = peer.seen();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[seen.size() - 1].connection, seen[seen.size() - 3].connection);
  EXPECT_EQ(seen[seen.size() - 2].connection, seen[seen.size() - 3].connection);
}

namespace {

// The most memory the process held (VmHWM) since the mark, less what it held at the mark.
class PeakMemory {
 public:
  PeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current size
    start_ = kilobytes("VmRSS:");
  }
  long long grownBytes() const { return (kilobytes("VmHWM:") - start_) * 1024; }

 private:
  static long long kilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind(field, 0) == 0) return std::stoll(line.substr(field.size()));
    return -1;
  }
  long long start_;
};

// Serves one request with `size` bytes of 'x', in one piece with Content-Length or chunked,
// from one buffer: the peer itself allocates nothing while it talks.
std::thread bodyPeer(int fd, size_t size, bool chunked) {
  return std::thread([fd, size, chunked] {
    int conn = accept(fd, nullptr, nullptr);
    readRequestHead(conn);
    const std::string head = "HTTP/1.1 200 OK\r\n" +
                             (chunked ? std::string("Transfer-Encoding: chunked")
                                      : "Content-Length: " + std::to_string(size)) +
                             "\r\n\r\n";
    constexpr size_t kBlock = 65536;
    const std::string block =
        (chunked ? "10000\r\n" : "") + std::string(kBlock, 'x') + (chunked ? "\r\n" : "");
    bool open = ::send(conn, head.data(), head.size(), MSG_NOSIGNAL) > 0;
    for (size_t sent = 0; open && sent < size; sent += kBlock)
      open = ::send(conn, block.data(), block.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(block.size());
    if (open && chunked) ::send(conn, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    close(conn);
  });
}

}  // namespace

// The body is held about once. A buffer that doubles as the answer grows holds the old and the
// new buffer at once: for an answer just past a power of two, near twice the answer (more where
// freed memory is not given back at once), and an endless answer takes more than the cap before
// it is cut. The rows' sizes are chosen so: 17 MiB against a cap of 20 MiB.
TEST_F(CurlTransport, AnAnswerIsHeldAboutOnce) {
  constexpr size_t kMiB = 1 << 20;
  constexpr size_t kCap = 20 * kMiB;
  http::Options options;
  options.maxResponseBytes = static_cast<long long>(kCap);
  struct Case {
    size_t size;
    bool chunked;
  };
  for (const Case& c : {Case{17 * kMiB, false}, Case{17 * kMiB, true}, Case{60 * kMiB, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    int port = 0;
    const int fd = listeningSocket(&port);
    std::thread peer = bodyPeer(fd, c.size, c.chunked);
    PeakMemory peak;
    try {
      const http::Response r =
          send({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, ""}, options);
      EXPECT_EQ(r.body.size(), c.size);
      EXPECT_EQ(r.body.find_first_not_of('x'), std::string::npos);
    } catch (const http::TransportError& e) {
      EXPECT_GT(c.size, kCap) << e.what();
      EXPECT_TRUE(e.tooLarge()) << e.what();
    }
    const long long held = static_cast<long long>(std::min(c.size, kCap));
    EXPECT_LT(peak.grownBytes(), held * 3 / 2) << peak.grownBytes();
    peer.join();
    close(fd);
  }
}

namespace {

// A forward proxy on 127.0.0.1 that records the first line of every connection made to it: a
// CONNECT is tunnelled to the loopback port it names; any other request is answered at once with
// "from proxy". A tunnel ends when either side closes it or the proxy goes.
class CountingProxy {
 public:
  CountingProxy() : listener_(orvik::test::listenOnLoopback(16)) {
    thread_ = std::thread([this] {
      for (int conn; (conn = accept(listener_.fd, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mutex_);
        workers_.emplace_back([this, conn] { serve(conn); });
      }
    });
  }
  ~CountingProxy() {
    stop_ = true;
    shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
    for (auto& worker : workers_) worker.join();
    close(listener_.fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(int conn) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    const std::string prefix = "CONNECT 127.0.0.1:";
    if (!line.starts_with(prefix)) {
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\nfrom proxy";
      (void)!write(conn, answer.data(), answer.size());
      close(conn);
      return;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(line.substr(prefix.size()))));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(target, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
      (void)!write(conn, ok.data(), ok.size());
      pollfd ends[2] = {{conn, POLLIN, 0}, {target, POLLIN, 0}};
      bool open = true;
      while (open && !stop_) {
        if (poll(ends, 2, 50) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!ends[i].revents) continue;
          const ssize_t n = read(ends[i].fd, buf, sizeof buf);
          open = n > 0 && write(ends[1 - i].fd, buf, static_cast<size_t>(n)) == n;
        }
      }
    }
    close(target);
    close(conn);
  }

  orvik::test::LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

}  // namespace

// A successful answer's body goes to the request's writer piece by piece, not into the
// response; an error answer keeps its body; the size cap still holds; a writer that cannot
// take a piece stops the transfer with an error not worth retrying.
TEST_F(CurlTransport, ASuccessfulBodyGoesToItsWriterAsItArrives) {
  const std::string object(3 << 20, 'o');
  LoopbackServer server;
  server.server().Get("/object", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(object, "application/octet-stream");
  });
  server.server().Get("/denied", [](const httplib::Request&, httplib::Response& res) {
    res.status = 403;
    res.set_content("<Error><Code>AccessDenied</Code></Error>", "application/xml");
  });
  server.start();
  struct Writer : http::BodyWriter {
    void restart() override {
      bytes.clear();
      ++restarts;
    }
    bool write(std::string_view piece) override {
      if (full) return false;
      largest = std::max(largest, piece.size());
      bytes.append(piece);
      return true;
    }
    std::string why() const override { return "disk full"; }
    std::string bytes;
    std::size_t largest = 0;
    int restarts = 0;
    bool full = false;
  };
  http::Options capped;
  capped.maxResponseBytes = 1 << 20;
  struct Case {
    std::string path;
    bool full;
    http::Options options;
    std::string error;  // "" : an answer
  };
  for (const Case& c : {Case{"/object", false, {}, ""}, Case{"/denied", false, {}, ""},
                        Case{"/object", true, {}, "could not be written: disk full"},
                        Case{"/object", false, capped, "larger than 1048576 bytes"}}) {
    SCOPED_TRACE(c.path + " " + c.error);
    Writer writer;
    writer.full = c.full;
    http::Request request{"GET", server.url() + c.path, {}, ""};
    request.bodyWriter = &writer;
    try {
      const http::Response r = send(request, c.options);
      EXPECT_TRUE(c.error.empty());
      const bool ok = r.status == 200;
      EXPECT_EQ(r.bodyWritten, ok);
      EXPECT_EQ(r.body, ok ? "" : "<Error><Code>AccessDenied</Code></Error>");
      EXPECT_EQ(writer.bytes, ok ? object : "");
      EXPECT_LT(writer.largest, std::size_t(1) << 20);
      EXPECT_EQ(writer.restarts, 1);
    } catch (const http::TransportError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(e.notWritten(), c.full);
      EXPECT_FALSE(e.worthRetrying());
    }
  }
}

// The proxy settings of the environment, as libcurl reads them for each request: https_proxy or
// HTTPS_PROXY for https URLs, http_proxy (small letters only) for http URLs, all_proxy or
// ALL_PROXY for both, and no_proxy or NO_PROXY naming the hosts reached directly.
TEST_F(CurlTransport, TheEnvironmentsProxyCarriesTheRequestsItCovers) {
  LoopbackServer tls(pki_->serverCert, pki_->serverKey);
  addEcho(tls.server(), mutex_, seen_);
  tls.start();
  LoopbackServer plain;
  addEcho(plain.server(), mutex_, seen_);
  plain.start();
  const std::string names[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                               "ALL_PROXY",  "all_proxy",   "NO_PROXY",   "no_proxy"};
  const struct {
    std::vector<std::string> set;  // each given the proxy's URL, or "127.0.0.1" for a no-proxy
    bool https;
    bool proxied;
  } rows[] = {
      {{"HTTPS_PROXY"}, true, true},
      {{"https_proxy"}, true, true},
      {{"ALL_PROXY"}, true, true},
      {{"HTTPS_PROXY", "NO_PROXY"}, true, false},
      {{"https_proxy", "no_proxy"}, true, false},
      {{"HTTPS_PROXY"}, false, false},
      {{"http_proxy"}, false, true},
      {{"HTTP_PROXY"}, false, false},  // never the capitals for http: a CGI header could set them
      {{}, true, false},
  };
  for (const auto& row : rows) {
    std::string label = row.https ? "https:" : "http:";
    for (const auto& name : row.set) label += " " + name;
    SCOPED_TRACE(label);
    CountingProxy proxy;
    testsupport::ScopedEnv env;
    for (const auto& name : names) env.unset(name);
    for (const auto& name : row.set)
      env.set(name, name == "NO_PROXY" || name == "no_proxy" ? "127.0.0.1" : proxy.url());
    http::Options options;
    options.caBundle = pki_->caCert;
    const std::string url = (row.https ? tls.url() : plain.url()) + "/echo";
    const http::Response answer = send({"GET", url, {}, ""}, options);
    const std::vector<std::string> through = proxy.requests();
    if (!row.proxied) {
      EXPECT_EQ(answer.body, "got GET ");
      EXPECT_TRUE(through.empty()) << through.front();
    } else if (row.https) {
      EXPECT_EQ(answer.body, "got GET ");  // through the tunnel, end to end
      ASSERT_EQ(through.size(), 1u);
      EXPECT_EQ(through[0].rfind("CONNECT 127.0.0.1:" + std::to_string(tls.port()) + " ", 0), 0u)
          << through[0];
    } else {
      EXPECT_EQ(answer.body, "from proxy");
      ASSERT_EQ(through.size(), 1u);
      EXPECT_EQ(through[0], "GET " + url + " HTTP/1.1");
    }
  }
}

}  // namespace curl_fake_test
