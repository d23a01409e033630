// The AWS emulator a test process starts ends with that process, however it ends: a sanitizer's
// report aborts it, ctest's time-out kills it. The test runs this executable again as the
// process that starts an emulator, and watches the emulator after that process is gone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/moto_support.h"

extern char** environ;

namespace orvik::test {
namespace {

constexpr const char* kModeVariable = "ORVIK_EMULATOR_CHILD";

// Run only as the child of the test below: starts the emulator, writes "emulator <its process
// id>" on standard output, then aborts ("abort") or waits to be killed ("wait").
TEST(EmulatorChild, DISABLED_StartsTheEmulatorAndEnds) {
  const char* mode = std::getenv(kModeVariable);
  if (!mode) GTEST_SKIP() << "run by EmulatorLifetime only";
  const std::string line = "emulator " + std::to_string(moto().pid) + "\n";
  if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(3);
  if (std::strcmp(mode, "abort") == 0) std::abort();
  while (true) ::pause();
}

TEST(EmulatorLifetime, EndsWithTheProcessThatStartedIt) {
  for (const std::string mode : {"abort", "wait"}) {
    SCOPED_TRACE(mode);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string self = "/proc/self/exe", filter =
        "--gtest_filter=EmulatorChild.DISABLED_StartsTheEmulatorAndEnds",
        disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    ::setenv(kModeVariable, mode.c_str(), 1);
    pid_t child = 0;
    const int rc = posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ);
    ::unsetenv(kModeVariable);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(rc, 0) << std::strerror(rc);

    // The test framework writes there too: the line that names the emulator follows its own.
    std::string said;
    char buf[256];
    std::size_t at;
    while (((at = said.find("emulator ")) == std::string::npos ||
            said.find('\n', at) == std::string::npos)) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    const int emulator = at == std::string::npos ? 0 : std::atoi(said.c_str() + at + 9);
    // The emulator watched before its parent ends: its id cannot have gone to another process.
    const int watch = emulator > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, emulator, 0)) : -1;
    if (mode == "wait") ::kill(child, SIGKILL);
    int raw = 0;
    ASSERT_EQ(::waitpid(child, &raw, 0), child);
    ASSERT_GT(emulator, 0) << "the child said: " << said;
    ASSERT_GE(watch, 0) << std::strerror(errno);
    EXPECT_TRUE(WIFSIGNALED(raw));
    EXPECT_EQ(WTERMSIG(raw), mode == "abort" ? SIGABRT : SIGKILL);

    // Readable once the emulator has ended; a bound only so that a fault fails, not hangs.
    pollfd ended{watch, POLLIN, 0};
    if (::poll(&ended, 1, 120000) != 1) {
      ADD_FAILURE() << "the emulator outlived the process that started it";
      ::kill(emulator, SIGKILL);
    }
    ::close(watch);
  }
}

}  // namespace
}  // namespace orvik::test
