#include "platform/sys/sys.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "platform/log/log.h"
#include "platform/value/json.h"
#include "tests/support/sys_support.h"

namespace sys_test {

namespace {

namespace sys = platform::sys;
using testsupport::CaptureOut;
using testsupport::RecordingSleeper;
using testsupport::TempDir;

int run(const sys::MainFn& main, std::vector<std::string> argv = {"prog"}) {
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  return sys::runMain(static_cast<int>(argv.size()), raw.data(), main);
}

TEST(RunMain, StatusFromResultOrExit) {
  struct Case {
    const char* name;
    sys::MainFn main;
    int status;
  };
  const std::vector<Case> cases = {
      {"returned", [](const auto&) { return 3; }, 3},
      {"exit 0", [](const auto&) -> int { throw sys::Exit{0}; }, 0},
      {"exit 2", [](const auto&) -> int { throw sys::Exit{2}; }, 2},
      {"exit 40", [](const auto&) -> int { throw sys::Exit{40}; }, 40},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(c.main), c.status) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
  }
}

// The tools hold passwords, session ids and keys in memory: before a tool's main runs, core
// dumps are off (no core file, and not dumpable for a crash collector either). Checked in a
// child process that allowed them first.
TEST(RunMain, TurnsCoreDumpsOffFirst) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit allowed{};
    getrlimit(RLIMIT_CORE, &allowed);
    allowed.rlim_cur = allowed.rlim_max;
    setrlimit(RLIMIT_CORE, &allowed);
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    char name[] = "tool";
    char* argv[] = {name, nullptr};
    const int status = platform::sys::runMain(1, argv, [](const std::vector<std::string>&) {
      rlimit now{};
      getrlimit(RLIMIT_CORE, &now);
      return now.rlim_cur == 0 && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 3;
    });
    _exit(status);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RunMain, PassesArgumentsWithoutProgramName) {
  std::vector<std::string> seen;
  run(
      [&](const auto& args) {
        seen = args;
        return 0;
      },
      {"prog", "--yaml_file", "a b", ""});
  EXPECT_EQ(seen, (std::vector<std::string>{"--yaml_file", "a b", ""}));
}

TEST(RunMain, UncaughtErrorGoesToStderrBeforeLoggingExists) {
  platform::log::resetForTests();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run([](const auto&) -> int { throw std::runtime_error("boom"); }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "boom\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run([](const auto&) -> int { throw std::bad_alloc(); }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "out of memory\n");
}

TEST(RunMain, UncaughtErrorIsLoggedCriticalOnceLoggingIsConfigured) {
  platform::log::resetForTests();
  platform::log::configure(platform::Json::parse(R"({
    "version": 1,
    "formatters": {"f": {"format": "%(levelname)s:%(name)s:%(message)s"}},
    "handlers": {"h": {"class": "logging.StreamHandler", "formatter": "f", "level": "DEBUG"}},
    "loggers": {"orvik": {"handlers": ["h"], "level": "DEBUG", "propagate": false}}
  })"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(run([](const auto&) -> int { throw std::out_of_range("no such thing"); }), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "CRITICAL:orvik:no such thing\n");
  platform::log::resetForTests();
}

TEST(Out, CaptureAndRestore) {
  {
    CaptureOut capture;
    sys::out() << "Done" << '\n';
    EXPECT_EQ(capture.str(), "Done\n");
  }
  EXPECT_EQ(&sys::out(), &std::cout);
}

TEST(Sleeper, RecordsAndRestoresThePreviousSleeper) {
  RecordingSleeper outer;
  {
    RecordingSleeper inner;
    sys::sleepFor(2.5);
    EXPECT_EQ(inner.calls(), std::vector<double>{2.5});
  }
  sys::sleepFor(1);
  EXPECT_EQ(outer.calls(), std::vector<double>{1});
}

TEST(Retry, TriesWaitsWithBackoffAndRethrowsTheLastFailure) {
  struct Case {
    int tries;
    int failures;  // failures before the first success
    int calls;
    std::vector<double> sleeps;
    bool throws;
  };
  const std::vector<Case> cases = {
      {3, 0, 1, {}, false}, {3, 2, 3, {1, 2}, false}, {3, 5, 3, {1, 2}, true},
      {1, 1, 1, {}, true},  {0, 1, 1, {}, true},  // a count below one still makes one call
  };
  for (const auto& c : cases) {
    RecordingSleeper sleeper;
    int calls = 0;
    auto fn = [&] {
      if (++calls <= c.failures) throw std::runtime_error("fail " + std::to_string(calls));
    };
    if (c.throws) {
      try {
        sys::retry(c.tries, 1, 2, fn);
        ADD_FAILURE() << "no error, tries " << c.tries;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "fail " + std::to_string(c.calls));
      }
    } else {
      sys::retry(c.tries, 1, 2, fn);
    }
    EXPECT_EQ(calls, c.calls) << "tries " << c.tries << " failures " << c.failures;
    EXPECT_EQ(sleeper.calls(), c.sleeps) << "tries " << c.tries << " failures " << c.failures;
  }
}

TEST(Retry, ExitIsNotRetried) {
  RecordingSleeper sleeper;
  int calls = 0;
  EXPECT_THROW(sys::retry(5, 1, 1,
                          [&] {
                            ++calls;
                            throw sys::Exit{1};
                          }),
               sys::Exit);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sleeper.calls().empty());
}

TEST(PromptPassword, InjectedAnswer) {
  testsupport::ScopedPasswordAnswer answer("s3cret");
  EXPECT_EQ(sys::promptPassword("Password: "), "s3cret");
  EXPECT_EQ(answer.prompts(), std::vector<std::string>{"Password: "});
}

// Runs promptPassword in a child process; `setup` arranges its terminal and streams there,
// `parentSide` runs in this process meanwhile. Returns what the child read, or "ERROR: <what>".
std::string promptInChild(
    const std::function<void()>& setup, const std::function<void()>& parentSide = [] {}) {
  int result[2];
  EXPECT_EQ(pipe(result), 0);
  pid_t pid = fork();
  if (pid == 0) {
    close(result[0]);
    setup();
    std::string got;
    try {
      got = sys::promptPassword("Password: ");
    } catch (const std::exception& e) {
      got = std::string("ERROR: ") + e.what();
    }
    (void)!write(result[1], got.data(), got.size());
    _exit(0);
  }
  close(result[1]);
  parentSide();
  std::string got;
  char buf[256];
  for (ssize_t n; (n = read(result[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(result[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return got;
}

TEST(PromptPassword, WithoutTerminalReadsALineOfStdinAndPromptsOnStderr) {
  struct Case {
    std::string input;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"s3cret\nrest\n", "s3cret"},
      {"last line", "last line"},
      {"\n", ""},
      {"", "ERROR: cannot read the password: end of input"},
  };
  for (const auto& c : cases) {
    int in[2], err[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(err), 0);
    ASSERT_EQ(write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(in[1]);
    std::string got = promptInChild([&] {
      setsid();  // no controlling terminal, so /dev/tty cannot be opened
      dup2(in[0], STDIN_FILENO);
      dup2(err[1], STDERR_FILENO);
    });
    close(in[0]);
    close(err[1]);
    char buf[256];
    ssize_t n = read(err[0], buf, sizeof buf);
    close(err[0]);
    EXPECT_EQ(got, c.answer) << c.input;
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "Password: ") << c.input;
  }
}

TEST(PromptPassword, OnTheTerminalTheAnswerIsNotEchoed) {
  int master = -1, slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  struct termios t;
  tcgetattr(slave, &t);
  t.c_lflag |= ECHO | ICANON;  // so that a prompt that left echo on would show the answer
  tcsetattr(slave, TCSANOW, &t);
  std::string screen;
  auto readScreen = [&](const std::string& until) {
    char buf[256];
    while (screen.find(until) == std::string::npos) {
      struct pollfd p = {master, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) break;  // a broken child must not hang the test
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      screen.append(buf, static_cast<size_t>(n));
    }
  };
  std::string got = promptInChild(
      [&] {
        setsid();
        ioctl(slave, TIOCSCTTY, 0);
        close(master);
        close(slave);
      },
      [&] {
        // The slave stays open here until the child has it, or the master would see a hang-up.
        readScreen("Password: ");
        EXPECT_EQ(write(master, "hunter2\n", 8), 8);
        readScreen("\n");
      });
  close(slave);
  close(master);
  EXPECT_EQ(got, "hunter2");
  EXPECT_EQ(screen.find("hunter2"), std::string::npos) << screen;
  EXPECT_EQ(screen.rfind("Password: ", 0), 0u) << screen;
}

TEST(AtomicWrite, WritesAndReplacesLeavingNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.file("revert.json");
  sys::atomicWrite(path, "first");
  EXPECT_EQ(dir.read("revert.json"), "first");
  sys::atomicWrite(path, std::string("second\0x", 8));
  EXPECT_EQ(dir.read("revert.json"), std::string("second\0x", 8));
  sys::atomicWrite(path, "");
  EXPECT_EQ(dir.read("revert.json"), "");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Written piece by piece: the path reads as before until the commit; a transfer that starts
// again drops what came before; one never committed leaves nothing.
TEST(AtomicFile, ThePathChangesOnlyAtTheCommit) {
  TempDir dir;
  const std::string path = dir.file("object");
  sys::atomicWrite(path, "old");
  {
    sys::AtomicFile cut(path);
    cut.write("half of it");
  }
  sys::AtomicFile file(path);
  file.write("first try");
  file.clear();
  file.write("new ");
  file.write("bytes");
  EXPECT_EQ(dir.read("object"), "old");
  file.commit();
  EXPECT_EQ(dir.read("object"), "new bytes");
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(AtomicWrite, NewFileGetsUmaskModeAndReplacedFileKeepsItsMode) {
  TempDir dir;
  const mode_t mask = umask(022);
  sys::atomicWrite(dir.file("new"), "x");
  struct stat st;
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  chmod(dir.file("new").c_str(), 0600);
  sys::atomicWrite(dir.file("new"), "y");
  ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  umask(mask);
}

TEST(AtomicWrite, FailureNamesPathAndCauseAndLeavesNothing) {
  TempDir dir;
  dir.write("folder/keep", "k");
  struct Case {
    std::string path;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {dir.file("missing/x.json"), "No such file or directory"},
      {dir.file("folder"), "Is a directory"},
  };
  for (const auto& c : cases) {
    try {
      sys::atomicWrite(c.path, "data");
      ADD_FAILURE() << c.path;
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.path), std::string::npos) << what;
      EXPECT_NE(what.find(c.cause), std::string::npos) << what;
    }
  }
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("folder")))
    ++entries;
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(dir.read("folder/keep"), "k");
}

// The names in a folder, sorted.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteBatch, PathsKeepTheirContentUntilTheCommitThenHaveTheLastWrite) {
  TempDir dir;
  dir.write("old", "old");
  dir.write("outside", "outside");
  std::filesystem::create_symlink(dir.file("outside"), dir.file("link"));
  {
    sys::WriteBatch batch;
    EXPECT_THROW(sys::WriteBatch(), std::logic_error);
    sys::atomicWrite(dir.file("old"), "first");
    sys::atomicWrite(dir.file("old"), "second");
    sys::atomicWrite(dir.file("./new"), "new");
    sys::atomicWrite(dir.file("link"), "link");
    // A crash now would find every path as it was, beside one whole new file per path.
    EXPECT_EQ(dir.read("old"), "old");
    EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
    EXPECT_EQ(dir.read("link"), "outside");
    EXPECT_EQ(namesIn(dir.path()).size(), 6u);
    EXPECT_EQ(sys::readBack(dir.file("old")), "second");
    EXPECT_EQ(sys::readBack(dir.file("new")), "new");  // the same path spelt otherwise
    EXPECT_EQ(sys::readBack(dir.file("outside")), "outside");
    EXPECT_EQ(sys::readBack(dir.file("missing")), std::nullopt);
    batch.commit();
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"link", "new", "old", "outside"}));
    EXPECT_EQ(dir.read("old"), "second");
    EXPECT_EQ(dir.read("new"), "new");
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("link")));
    EXPECT_EQ(dir.read("link"), "link");
    EXPECT_EQ(dir.read("outside"), "outside");
    // Closed by the commit: a write is immediate again.
    sys::atomicWrite(dir.file("old"), "third");
    EXPECT_EQ(dir.read("old"), "third");
  }
  // The destructor commits what the run left pending, when it ends without commit().
  {
    sys::WriteBatch batch;
    sys::atomicWrite(dir.file("new"), "again");
  }
  EXPECT_EQ(dir.read("new"), "again");
}

TEST(WriteBatch, APathThatCannotTakeItsFileKeepsItsOwnAndTheOthersAreCommitted) {
  TempDir dir;
  dir.write("folder/keep", "k");
  sys::WriteBatch batch;
  sys::atomicWrite(dir.file("a"), "a");
  sys::atomicWrite(dir.file("folder"), "not a folder");
  sys::atomicWrite(dir.file("b"), "b");
  try {
    batch.commit();
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(dir.file("folder") + ": rename"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"a", "b", "folder"}));
  EXPECT_EQ(dir.read("a") + dir.read("b") + dir.read("folder/keep"), "abk");
}

}  // namespace

// What a write killed between mkstemp and rename leaves is removed; names that only look alike
// (other files' temporaries, other lengths or letters, links, folders) stay.
TEST(AtomicWrite, StaleTemporariesOfOneFileAreRemovedAndNothingElse) {
  TempDir dir;
  const std::vector<std::string> stale = {".revert.json.tmp.aB3dE9", ".revert.json.tmp.000000"};
  const std::vector<std::string> kept = {"revert.json",
                                         ".revert.json.tmp.aB3dE",
                                         ".revert.json.tmp.aB3dE9x",
                                         ".revert.json.tmp.aB3-E9",
                                         "revert.json.tmp.aB3dE9",
                                         ".revert.jsonx.tmp.aB3dE9",
                                         ".other.json.tmp.aB3dE9",
                                         ".revert.json.tmp.F0lder/k"};
  for (const auto& name : stale) dir.write(name, "half");
  for (const auto& name : kept) dir.write(name, "keep");
  std::filesystem::create_symlink(dir.file("revert.json"), dir.file(".revert.json.tmp.Link00"));
  EXPECT_EQ(sys::removeStaleTemporaries(dir.file("revert.json")).size(), stale.size());
  for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
  for (const auto& name : kept) EXPECT_EQ(dir.read(name), "keep") << name;
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file(".revert.json.tmp.Link00")));
  EXPECT_TRUE(sys::removeStaleTemporaries(dir.file("missing/revert.json")).empty());

  // This process's own write, pending in a batch, is not stale.
  sys::WriteBatch batch;
  sys::atomicWrite(dir.file("revert.json"), "pending");
  EXPECT_TRUE(sys::removeStaleTemporaries(dir.file("revert.json")).empty());
  batch.commit();
  EXPECT_EQ(dir.read("revert.json"), "pending");
}

// What std::filesystem::canonical gives, links followed and ".." taken after them, and its
// failures; and the same for a path longer than the system takes in one piece, absolute or
// relative to a working folder that deep.
TEST(CanonicalPath, ResolvesLikeCanonicalAtAnyLength) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string root = fs::canonical(dir.path()).string();
  dir.write("a/b/f.yaml", "x");
  fs::create_directory_symlink("a/b", dir.file("lb"));
  fs::create_symlink(dir.file("a/b/f.yaml"), dir.file("lf"));
  fs::create_symlink("loop", dir.file("loop"));
  const struct {
    std::string path, expected;
  } found[] = {{dir.file("a/b/f.yaml"), root + "/a/b/f.yaml"},
               {dir.file("lb/../b/./f.yaml"), root + "/a/b/f.yaml"},
               {dir.file("lf"), root + "/a/b/f.yaml"},
               {dir.file("lb/"), root + "/a/b"},
               {"/", "/"}};
  for (const auto& row : found) {
    std::error_code ec;
    EXPECT_EQ(sys::canonicalPath(row.path, ec), row.expected) << row.path;
    EXPECT_FALSE(ec) << row.path;
    EXPECT_EQ(fs::canonical(row.path).string(), row.expected) << row.path;
  }
  const struct {
    std::string path;
    int err;
  } refused[] = {{dir.file("loop"), ELOOP},
                 {dir.file("a/b/f.yaml/x"), ENOTDIR},
                 {dir.file("nope"), ENOENT},
                 {"", ENOENT}};
  for (const auto& row : refused) {
    std::error_code ec;
    EXPECT_EQ(sys::canonicalPath(row.path, ec), "") << row.path;
    EXPECT_EQ(ec.value(), row.err) << row.path;
  }

  // 25 folders of 200 bytes below the temporary folder, made one at a time.
  const std::string name(200, 'd');
  std::string deep = root;
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
  int fd = ::dup(top);
  int middle = -1;  // the 12th folder, for the removal below
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    if (i == 11) middle = ::dup(next);
    ::close(fd);
    fd = next;
    deep += "/" + name;
  }
  ::close(::openat(fd, "f.yaml", O_CREAT | O_WRONLY, 0600));
  ASSERT_GT(deep.size(), 4096u);
  std::error_code ec;
  EXPECT_EQ(sys::canonicalPath(deep + "/../" + name + "/f.yaml", ec), deep + "/f.yaml");
  EXPECT_FALSE(ec) << ec.message();
  const int saved = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_EQ(::fchdir(fd), 0);
  EXPECT_EQ(sys::canonicalPath("f.yaml", ec), deep + "/f.yaml");
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(::fchdir(saved), 0);
  ::close(saved);
  ::close(fd);
  // Its lower half moved up, the tree is two of a depth the folder's removal can take.
  EXPECT_EQ(::renameat(middle, name.c_str(), top, "lower"), 0);
  ::close(middle);
  ::close(top);
}

}  // namespace sys_test
