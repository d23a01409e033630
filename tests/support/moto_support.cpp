#include "tests/support/moto_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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
#include <vector>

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

// The file `name` names: itself when it holds a slash, else the first executable of that name
// on PATH; "" when none.
std::string onPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string file = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return file;
  }
  return "";
}

// Starts `program` with `args`, its output thrown away, as a child that the kernel kills when
// this process ends, however it ends: an exit, a sanitizer's abort, a crash, a SIGKILL from
// ctest's time-out. The death signal is tied to the thread that forks, so only the main thread,
// which lives as long as the process, may start it.
pid_t spawnTiedToThisProcess(const std::string& program, const std::vector<std::string>& args) {
  if (::syscall(SYS_gettid) != ::getpid())
    throw std::runtime_error("the AWS emulator must be started from the main thread");
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot start the AWS emulator: fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to the exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ::_exit(126);
    // The parent may have ended before the line above: the signal would never come.
    if (::getppid() != parent) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0)
      ::_exit(126);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  return pid;
}

class Server {
 public:
  Server() {
    const char* py = std::getenv("ORVIK_MOTO_PYTHON");
    const std::string python = py && *py ? py : "python3";
    const std::string program = onPath(python);
    if (program.empty()) throw std::runtime_error("cannot start the AWS emulator with " + python);
    for (int attempt = 1;; ++attempt) {
      if (start(program)) break;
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
  // `python3 -m moto.server`, but for the TGW routes a search answers: the emulator keeps each
  // static route's attachment but renders it as no list, and passes over the filter by
  // attachment, so every route would read as toward no attachment and each search by attachment
  // would find the routes toward every other one too, as no search in EC2 does.
  static constexpr const char* kServer =
      "import sys\n"
      "from moto.ec2.models import transit_gateway_route_tables as t\n"
      "search = t.TransitGatewayRouteTableBackend.search_transit_gateway_routes\n"
      "def listed(self, *args, **kwargs):\n"
      "    filters = kwargs.get('filters', args[1] if len(args) > 1 else None) or {}\n"
      "    wanted = set(filters.get('attachment.transit-gateway-attachment-id') or [])\n"
      "    out = []\n"
      "    for r in search(self, *args, **kwargs):\n"
      "        a = r.get('transitGatewayAttachments')\n"
      "        if isinstance(a, dict): r = dict(r, transitGatewayAttachments=[a])\n"
      "        got = r.get('transitGatewayAttachments') or []\n"
      "        ids = {x.get('transitGatewayAttachmentId') for x in got}\n"
      "        if not wanted or wanted & ids: out.append(r)\n"
      "    return out\n"
      "t.TransitGatewayRouteTableBackend.search_transit_gateway_routes = listed\n"
      "from moto.server import main\n"
      "main(sys.argv[1:])\n";

  // Starts the emulator on a free port; false when the port turned out to be taken.
  bool start(const std::string& program) {
    info_.port = unusedLoopbackPort();
    info_.endpoint = "http://127.0.0.1:" + std::to_string(info_.port);
    pid_ = spawnTiedToThisProcess(
        program, {"-c", kServer, "-H", "127.0.0.1", "-p", std::to_string(info_.port)});
    info_.pid = pid_;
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
