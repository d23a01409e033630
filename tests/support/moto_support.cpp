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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/loopback.h"

extern char** environ;

namespace orvik::test {
namespace {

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

// The inode of the socket listening on 127.0.0.1:port, 0 when none.
unsigned long listeningInode(int port) {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (local == wanted && state == "0A") return inode;
  }
  return 0;
}

// True when process `pid` holds the socket listening on 127.0.0.1:port. Another test binary's
// emulator may have taken the port between our probe and our child's bind: then it answers
// there, and a test would share (and reset) someone else's emulator.
bool listensAs(pid_t pid, int port) {
  const unsigned long inode = listeningInode(port);
  if (inode == 0) return false;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(fd.path(), linkError).string() == wanted) return true;
  }
  return false;
}

class Server {
 public:
  Server() {
    const char* py = std::getenv("ORVIK_MOTO_PYTHON");
    const std::string python = py && *py ? py : "python3";
    for (int attempt = 1;; ++attempt) {
      if (start(python)) break;
      if (attempt == 5) throw std::runtime_error("the AWS emulator found no free port");
    }
    ::setenv("AWS_ENDPOINT_URL", info_.endpoint.c_str(), 1);
    ::setenv("AWS_ACCESS_KEY_ID", "testing", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "testing", 1);
    ::unsetenv("AWS_SESSION_TOKEN");
    ::unsetenv("AWS_PROFILE");
    ::setenv("AWS_DEFAULT_REGION", "us-east-1", 1);
    ::setenv("AWS_EC2_METADATA_DISABLED", "true", 1);
  }
  ~Server() { stop(); }
  const MotoServer& info() const { return info_; }

 private:
  // Starts the emulator on a free port; false when the port turned out to be taken.
  bool start(std::string python) {
    info_.port = unusedLoopbackPort();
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!listensAs(pid_, info_.port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Someone else answering there took the port first: try another.
        if (answers(info_.port)) return false;
        throw std::runtime_error("the AWS emulator exited at start-up (is moto installed?)");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("the AWS emulator did not start within 120 seconds");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return answers(info_.port) || (stop(), false);
  }

  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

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
