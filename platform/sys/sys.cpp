#include "platform/sys/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/log/log.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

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

void endRefusedCall(const std::string& reason) {
  std::cerr << reason << std::endl;
  std::_Exit(kRefusedCallStatus);
}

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
  if (!logged) std::cerr << escapeControls(failure) << std::endl;  // as the log would show it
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

mode_t newFileMode(const std::string& path) {
  struct stat st;
  // Replacing a file keeps its permissions; a new one gets what open() would give it.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

namespace {

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

std::string baseOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The new file beside a path is this prefix and the six characters mkstemp adds.
std::string temporaryPrefix(const std::string& path) { return "." + baseOf(path) + ".tmp."; }

// A rename is durable only once its folder is synced.
void syncFolder(const std::string& dir) {
  int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// The open batch's new files, in the order their paths were first written.
struct Pending {
  std::string path, temp;
  dev_t filesystem = 0;
};
struct BatchFiles {
  std::vector<Pending> files;
  std::map<std::string, std::size_t> at;  // the path's normal absolute form -> its entry
  // A folder of each filesystem written to, open from before the first write there: its sync
  // reports any write-back failure since.
  std::map<dev_t, int> filesystems;
  ~BatchFiles() {
    for (const auto& [dev, fd] : filesystems) ::close(fd);
  }
};
BatchFiles*& openBatch() {
  static BatchFiles* batch = nullptr;
  return batch;
}

std::string pathKey(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  return (ec ? std::filesystem::path(path) : p).lexically_normal().string();
}

}  // namespace

AtomicFile::AtomicFile(const std::string& path) : path_(path) {
  if (path.empty() || path.back() == '/') fail(path, "not a file path", EISDIR);
  const std::string dir = folderOf(path);
  temp_ = (dir == "/" ? "" : dir) + "/" + temporaryPrefix(path) + "XXXXXX";
  mode_ = newFileMode(path);
  fd_ = ::mkstemp(temp_.data());
  if (fd_ < 0) fail(path, "cannot create a temporary file in " + dir, errno);
}

AtomicFile::~AtomicFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!done_) ::unlink(temp_.c_str());
}

void AtomicFile::abandon(const std::string& what) {
  const int err = errno;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  done_ = true;
  fail(path_, what, err);
}

void AtomicFile::write(std::string_view bytes) {
  if (fd_ < 0) fail(path_, "write", EBADF);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      abandon("write");
    }
    done += static_cast<std::size_t>(n);
  }
}

void AtomicFile::clear() {
  if (fd_ < 0) fail(path_, "truncate", EBADF);
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) abandon("truncate");
}

void AtomicFile::commit() {
  if (fd_ < 0) fail(path_, "commit", EBADF);
  if (::fchmod(fd_, mode_) != 0) abandon("chmod");
  BatchFiles* batch = openBatch();
  if (!batch && ::fsync(fd_) != 0) abandon("fsync");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) abandon("close");
  done_ = true;
  if (batch) {
    // The sync and the rename wait for the batch's commit.
    const std::string folder = folderOf(path_);
    struct stat st;
    auto drop = [&](const std::string& what) {
      const int err = errno;
      ::unlink(temp_.c_str());
      fail(path_, what, err);
    };
    if (::stat(folder.c_str(), &st) != 0) drop("folder " + folder);
    if (!batch->filesystems.count(st.st_dev)) {
      const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dirFd < 0) drop("open the folder " + folder);
      batch->filesystems[st.st_dev] = dirFd;
    }
    auto [it, fresh] = batch->at.emplace(pathKey(path_), batch->files.size());
    if (fresh) {
      batch->files.push_back({path_, temp_, st.st_dev});
    } else {
      ::unlink(batch->files[it->second].temp.c_str());
      batch->files[it->second].temp = temp_;
    }
    return;
  }
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    fail(path_, "rename", err);
  }
  syncFolder(folderOf(path_));
}

void atomicWrite(const std::string& path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

WriteBatch::WriteBatch() {
  if (openBatch()) throw std::logic_error("a write batch is open already");
  openBatch() = new BatchFiles;
}

WriteBatch::~WriteBatch() {
  if (!openBatch()) return;
  try {
    commit();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
  }
}

void WriteBatch::commit() {
  std::unique_ptr<BatchFiles> batch(openBatch());
  openBatch() = nullptr;
  if (!batch) return;
  std::string failures;
  int failed = 0;
  auto note = [&](const Pending& f, const std::string& what, int err) {
    ::unlink(f.temp.c_str());
    if (failed++ == 0) failures = "cannot write " + f.path + ": " + what + ": " + std::strerror(err);
  };
  // Each new file is on disk before it is renamed over its path, so the path never names a part
  // of it. One sync of each filesystem writes them all, where a sync per file would flush the
  // disk's cache once a file; a filesystem whose sync fails has its files synced one by one, to
  // tell which could not be written.
  std::set<dev_t> failedSyncs;
  for (const auto& [dev, fd] : batch->filesystems) {
    if (::syncfs(fd) != 0) failedSyncs.insert(dev);
  }
  std::vector<bool> synced(batch->files.size(), true);
  for (std::size_t i = 0; i < batch->files.size(); ++i) {
    const Pending& f = batch->files[i];
    if (!failedSyncs.count(f.filesystem)) continue;
    int fd = ::open(f.temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
      note(f, "sync", errno);
      synced[i] = false;
    }
    if (fd >= 0) ::close(fd);
  }
  std::set<std::string> folders;
  for (std::size_t i = 0; i < batch->files.size(); ++i) {
    const Pending& f = batch->files[i];
    if (!synced[i]) continue;
    if (::rename(f.temp.c_str(), f.path.c_str()) != 0) {
      note(f, "rename", errno);
      continue;
    }
    folders.insert(folderOf(f.path));
  }
  for (const auto& dir : folders) syncFolder(dir);
  if (failed > 0) {
    if (failed > 1) failures += " (and " + std::to_string(failed - 1) + " more files)";
    throw std::runtime_error(failures);
  }
}

std::string pendingPath(const std::string& path) {
  if (BatchFiles* batch = openBatch()) {
    auto it = batch->at.find(pathKey(path));
    if (it != batch->at.end()) return batch->files[it->second].temp;
  }
  return path;
}

std::optional<std::string> readBack(const std::string& path, Links links) {
  return readRegularFile(pendingPath(path), links);
}

std::vector<std::string> removeStaleTemporaries(const std::string& path) {
  const std::string dir = folderOf(path);
  const std::string prefix = temporaryPrefix(path);
  std::vector<std::string> removed;
  std::set<std::string> pending;  // this process's own new files, waiting for their commit
  if (BatchFiles* batch = openBatch())
    for (const auto& f : batch->files) pending.insert(baseOf(f.temp));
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
    if (six && !pending.count(name)) names.push_back(name);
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

// ---- canonical paths of any length ----

namespace {

// An open descriptor, closed when it goes.
class OpenFd {
 public:
  explicit OpenFd(int fd = -1) : fd_(fd) {}
  ~OpenFd() { reset(); }
  OpenFd(const OpenFd&) = delete;
  OpenFd& operator=(const OpenFd&) = delete;
  OpenFd(OpenFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFd& operator=(OpenFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

constexpr int kLinkHops = 40;  // as the kernel allows in one path

int openFolderAt(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The name under which `folder` lists the entry `child` is, "" when none.
std::string nameIn(int folder, const struct stat& child) {
  OpenFd listing(openFolderAt(folder, "."));
  if (listing.get() < 0) return "";
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return "";
  listing.release();  // the stream owns it now
  std::string name;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string candidate = entry->d_name;
    if (candidate == "." || candidate == "..") continue;
    struct stat st {};
    if (::fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == child.st_dev && st.st_ino == child.st_ino) {
      name = candidate;
      break;
    }
  }
  ::closedir(dir);
  return name;
}

// The absolute path of the folder open as `fd`: climbs ".." to the root, naming each folder in
// its parent.
std::string folderPathOf(int fd, std::error_code& ec) {
  std::vector<std::string> names;
  OpenFd here(openFolderAt(fd, "."));
  while (here.get() >= 0) {
    struct stat self {
    }, parentStat{};
    OpenFd parent(openFolderAt(here.get(), ".."));
    if (::fstat(here.get(), &self) != 0 || parent.get() < 0 ||
        ::fstat(parent.get(), &parentStat) != 0) {
      break;
    }
    if (self.st_dev == parentStat.st_dev && self.st_ino == parentStat.st_ino) {
      std::string out;
      for (auto it = names.rbegin(); it != names.rend(); ++it) out += "/" + *it;
      return out.empty() ? "/" : out;
    }
    std::string name = nameIn(parent.get(), self);
    if (name.empty()) {
      errno = ENOENT;  // a folder its parent does not list: removed meanwhile
      break;
    }
    names.push_back(std::move(name));
    here = std::move(parent);
  }
  ec = std::error_code(errno ? errno : EIO, std::generic_category());
  return "";
}

std::deque<std::string> pathNames(const std::string& path) {
  std::deque<std::string> names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) names.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

}  // namespace

std::string canonicalPath(const std::string& path, std::error_code& ec) {
  ec.clear();
  auto fail = [&ec](int err) {
    ec = std::error_code(err, std::generic_category());
    return std::string();
  };
  if (path.empty()) return fail(ENOENT);
  OpenFd folder(::open(path.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(errno);
  std::deque<std::string> names = pathNames(path);
  std::string last;  // the final name when it is no folder
  int hops = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++hops > kLinkHops) return fail(ELOOP);
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
      const ssize_t n = ::readlinkat(folder.get(), name.c_str(), target.data(), target.size());
      if (n < 0) return fail(errno);
      if (static_cast<std::size_t>(n) >= target.size()) return fail(ENAMETOOLONG);
      target.resize(static_cast<std::size_t>(n));
      if (target.empty()) return fail(ENOENT);
      if (target.front() == '/') {
        folder = OpenFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() < 0) return fail(errno);
      }
      std::deque<std::string> through = pathNames(target);
      names.insert(names.begin(), through.begin(), through.end());
      continue;
    }
    if (S_ISDIR(st.st_mode) || name == "..") {
      OpenFd next(openFolderAt(folder.get(), name.c_str()));
      if (next.get() < 0) return fail(errno);
      folder = std::move(next);
      continue;
    }
    if (!names.empty()) return fail(ENOTDIR);
    last = name;
  }
  std::string out = folderPathOf(folder.get(), ec);
  if (ec) return "";
  if (!last.empty()) out += (out == "/" ? "" : "/") + last;
  return out;
}

}  // namespace platform::sys
