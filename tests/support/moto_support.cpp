#include "tests/support/moto_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace orvik::test {
namespace {

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class Server {
 public:
  Server() {
    const char* py = std::getenv("ORVIK_MOTO_PYTHON");
    std::string python = py && *py ? py : "python3";
    info_.port = freePort();
    info_.endpoint = "http://127.0.0.1:" + std::to_string(info_.port);
    std::string port = std::to_string(info_.port);
    std::string devnull = "/dev/null";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, devnull.c_str(), O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, devnull.c_str(), O_WRONLY, 0);
    std::string m = "-m", mod = "moto.server", h = "-H", host = "127.0.0.1", p = "-p";
    char* argv[] = {python.data(), m.data(), mod.data(), h.data(), host.data(), p.data(),
                    port.data(), nullptr};
    int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the AWS emulator with " + python);
    // Waiting for a child server to listen is start-up, not a test's logic: poll briefly.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answers(info_.port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the AWS emulator exited at start-up (is moto installed?)");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the AWS emulator did not start within 60 seconds");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::setenv("AWS_ENDPOINT_URL", info_.endpoint.c_str(), 1);
    ::setenv("AWS_ACCESS_KEY_ID", "testing", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    ::unsetenv("AWS_PROFILE");
    ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const MotoServer& info() const { return info_; }

 private:
  pid_t pid_ = -1;
  MotoServer info_;
};

}  // namespace

const MotoServer& moto() {
  static Server server;
  return server.info();
}

void resetMoto() {
  const MotoServer& m = moto();
  // The emulator's reset endpoint; a raw socket keeps this helper free of the HTTP layer.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(m.port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "cannot reach the AWS emulator to reset it";
    return;
  }
  std::string req = "POST /moto-api/reset HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n";
  (void)!::write(fd, req.data(), req.size());
  char buf[512];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace orvik::test
