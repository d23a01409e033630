#include "platform/sys/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/log/log.h"

namespace platform::sys {

// ---- entry point ----

namespace {
std::string& programNameStore() {
  static std::string name;
  return name;
}
}  // namespace

const std::string& programName() { return programNameStore(); }

void setProgramName(const std::string& name) { programNameStore() = name; }

void disableCoreDumps() {
  // No core file, and not dumpable at all: a pipe to a crash collector ignores the size limit.
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

namespace {
// Tests run the tools as processes and never wait for real: with ORVIK_TEST_SLEEPS naming a
// file, each sleep is appended to it as one line of seconds and returns at once.
void sleepsFromEnvironment() {
  const char* file = std::getenv("ORVIK_TEST_SLEEPS");
  if (file == nullptr || *file == '\0') return;
  std::string path = file;
  setSleeper([path](double seconds) {
    std::ofstream(path, std::ios::app) << seconds << '\n';
  });
}
}  // namespace

int runMain(int argc, char** argv, const MainFn& main) {
  disableCoreDumps();
  sleepsFromEnvironment();
  if (argc > 0 && argv[0] != nullptr) {
    std::string name = argv[0];
    const auto slash = name.rfind('/');
    setProgramName(slash == std::string::npos ? name : name.substr(slash + 1));
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  int status = 1;
  std::string failure;
  try {
    status = main(args);
  } catch (const Exit& e) {
    status = e.status;
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  out().flush();
  if (failure.empty()) return status;
  bool logged = false;
  if (platform::log::isConfigured()) {
    try {
      platform::log::getLogger("orvik").critical(failure);
      logged = true;
    } catch (...) {
      // A broken handler must not hide the failure: fall back to stderr below.
    }
  }
  if (!logged) std::cerr << failure << std::endl;
  return 1;
}

// ---- standard output ----

namespace {
std::ostream* g_out = nullptr;
}  // namespace

std::ostream& out() { return g_out != nullptr ? *g_out : std::cout; }

void setOut(std::ostream* stream) { g_out = stream; }

// ---- sleeping and retries ----

namespace {
Sleeper& installedSleeper() {
  static Sleeper sleeper;
  return sleeper;
}
}  // namespace

void sleepFor(double seconds) {
  const Sleeper& sleeper = installedSleeper();
  if (sleeper) {
    sleeper(seconds);
    return;
  }
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

Sleeper setSleeper(Sleeper sleeper) {
  Sleeper previous = std::move(installedSleeper());
  installedSleeper() = std::move(sleeper);
  return previous;
}

void retry(int tries, double delay, double backoff, const std::function<void()>& fn) {
  // At least one call, so that a caller's mistaken count never swallows the work silently.
  for (int attempt = 1;; ++attempt) {
    try {
      fn();
      return;
    } catch (const Exit&) {
      throw;  // ending the process is not a failure to retry
    } catch (...) {
      if (attempt >= tries) throw;
    }
    sleepFor(delay);
    delay *= backoff;
  }
}

// ---- password prompt ----

namespace {

PasswordPrompter& installedPrompter() {
  static PasswordPrompter prompter;
  return prompter;
}

// Echo state to restore when an interrupt arrives while echo is off.
int g_echoFd = -1;
struct termios g_savedTermios;

extern "C" void restoreEchoAndReraise(int signo) {
  if (g_echoFd >= 0) tcsetattr(g_echoFd, TCSAFLUSH, &g_savedTermios);
  std::signal(signo, SIG_DFL);
  std::raise(signo);
}

void writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// Reads up to a newline; false when the input ended before any character.
bool readLine(int fd, std::string& line) {
  line.clear();
  bool any = false;
  char c;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("cannot read the password: ") + std::strerror(errno));
    }
    if (n == 0) return any;
    any = true;
    if (c == '\n') return true;
    line.push_back(c);
  }
}

std::string readWithoutEcho(int inFd, int outFd, const std::string& prompt) {
  struct termios old;
  const bool terminal = isatty(inFd) && tcgetattr(inFd, &old) == 0;
  std::string line;
  bool got;
  if (terminal) {
    struct termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    g_savedTermios = old;
    g_echoFd = inFd;
    auto previousInt = std::signal(SIGINT, restoreEchoAndReraise);
    auto previousTerm = std::signal(SIGTERM, restoreEchoAndReraise);
    // Echo goes off before the prompt shows, so nothing typed after it is ever echoed.
    tcsetattr(inFd, TCSAFLUSH, &quiet);
    writeAll(outFd, prompt);
    try {
      got = readLine(inFd, line);
    } catch (...) {
      tcsetattr(inFd, TCSAFLUSH, &old);
      g_echoFd = -1;
      std::signal(SIGINT, previousInt);
      std::signal(SIGTERM, previousTerm);
      throw;
    }
    tcsetattr(inFd, TCSAFLUSH, &old);
    g_echoFd = -1;
    std::signal(SIGINT, previousInt);
    std::signal(SIGTERM, previousTerm);
    writeAll(outFd, "\n");
  } else {
    writeAll(outFd, prompt);
    got = readLine(inFd, line);
  }
  if (!got) throw std::runtime_error("cannot read the password: end of input");
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

std::string promptPassword(const std::string& prompt) {
  const PasswordPrompter& prompter = installedPrompter();
  if (prompter) return prompter(prompt);
  std::cout.flush();
  int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0) {
    try {
      std::string answer = readWithoutEcho(tty, tty, prompt);
      ::close(tty);
      return answer;
    } catch (...) {
      ::close(tty);
      throw;
    }
  }
  // No controlling terminal: the prompt goes to stderr and the answer is a line of stdin.
  return readWithoutEcho(STDIN_FILENO, STDERR_FILENO, prompt);
}

PasswordPrompter setPasswordPrompter(PasswordPrompter prompter) {
  PasswordPrompter previous = std::move(installedPrompter());
  installedPrompter() = std::move(prompter);
  return previous;
}

// ---- atomic write ----

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& what, int err) {
  throw std::runtime_error("cannot write " + path + ": " + what + ": " + std::strerror(err));
}

// atomicWrite's temporary file of `base` is this prefix and the six characters mkstemp adds.
std::string temporaryPrefix(const std::string& base) { return "." + base + ".tmp."; }

void splitPath(const std::string& path, std::string& dir, std::string& base) {
  const auto slash = path.rfind('/');
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  base = slash == std::string::npos ? path : path.substr(slash + 1);
}

mode_t newFileMode(const std::string& path) {
  struct stat st;
  // Replacing a file keeps its permissions; a new one gets what open() would give it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

void atomicWrite(const std::string& path, std::string_view bytes) {
  if (path.empty() || path.back() == '/') fail(path, "not a file path", EISDIR);
  std::string dir, base;
  splitPath(path, dir, base);
  std::string tmpl = (dir == "/" ? "" : dir) + "/" + temporaryPrefix(base) + "XXXXXX";

  const mode_t mode = newFileMode(path);
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) fail(path, "cannot create a temporary file in " + dir, errno);
  auto abandon = [&](const std::string& what) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmpl.c_str());
    fail(path, what, err);
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("write");
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) abandon("chmod");
  if (::fsync(fd) != 0) abandon("fsync");
  if (::close(fd) != 0) {
    fd = -1;
    abandon("close");
  }
  fd = -1;
  if (::rename(tmpl.c_str(), path.c_str()) != 0) abandon("rename");
  // The rename itself is durable only once the folder is synced.
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

std::vector<std::string> removeStaleTemporaries(const std::string& path) {
  std::string dir, base;
  splitPath(path, dir, base);
  const std::string prefix = temporaryPrefix(base);
  std::vector<std::string> removed;
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return removed;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    // mkstemp's letters: ASCII letters and digits, whatever the locale.
    bool six = true;
    for (std::size_t i = prefix.size(); i < name.size(); ++i) {
      const char c = name[i];
      six = six && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
    if (six) names.push_back(name);
  }
  ::closedir(folder);
  for (const auto& name : names) {
    const std::string file = (dir == "/" ? "" : dir) + "/" + name;
    struct stat st;
    // A link or folder of that name is not one of ours.
    if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(file.c_str()) == 0) removed.push_back(file);
  }
  return removed;
}

}  // namespace platform::sys
