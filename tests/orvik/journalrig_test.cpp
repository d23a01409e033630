/*
 * Checks the logging table from orvik::journalrig::logging_config() by running it in a real
 * process and reading what reaches stderr, the log files and the exit status. A static initializer
 * turns a second run of this binary into the child when two environment variables are set; without
 * them the run goes on to GoogleTest. runChildProcess starts that second run and collects its
 * status and stderr, and fileMessages reads the log files it leaves. The out directory must exist
 * before the child starts, so both process tests create it first. The last test reads the table in
 * the parent, where runChild has edited nothing.
 */
#include "orvik/journalrig.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <regex>
#include <sstream>

#include "orvik/core/RunVerdict.h"
#include "platform/log/log.h"
#include "platform/value/json.h"
#include "tests/support/log_support.h"
#include "tests/support/sys_support.h"

namespace journalrig_test {

namespace {

namespace log = platform::log;
using orvik::test::fileText;
using ::testing::ElementsAre;

// ---- the child process: a tool's logging start-up and end, run when the test re-executes
// itself with ORVIK_JOURNALRIG_CHILD set. It runs before GoogleTest starts and never returns.

void runChild(const std::string& mode, const std::string& dir) {
  platform::Json& table = orvik::journalrig::logging_config();
  if (mode == "full") {
    table["handlers"]["logConsoleHandler"]["filename"] = dir + "/orvik.log";
    table["handlers"]["alertHandler"]["filename"] = dir + "/orvik.alert.log";
    // Lowers the console from the table's 30 to INFO, so "basekit INFO" reaches stderr in this
    // mode while the DEBUG record still does not.
    table["handlers"]["consoleHandler"]["level"] = log::INFO;
  } else if (chdir(dir.c_str()) != 0) {  // "clean": the table as it is, files in the cwd
    // 99, like 98 and 97 in runChildProcess, tells a failed set-up apart from the statuses the
    // tests expect, 0 and 40.
    std::_Exit(99);
  }
  log::configure(table);
  log::Logger& lib = log::getLogger("orvik.basekit");
  log::Logger& outside = log::getLogger("elsewhere.lib");
  lib.debug("basekit DEBUG");
  lib.info("basekit INFO");
  lib.warning("basekit WARNING");
  if (mode == "full") {
    lib.error("basekit ERROR");
    lib.critical("basekit CRITICAL");
    outside.warning("elsewhere WARNING");
    outside.error("elsewhere ERROR");
  } else {
    outside.error("elsewhere ERROR");
    outside.critical("elsewhere CRITICAL");
  }
  // The faultTally handler hangs on the "orvik" logger at level 40, so the ERROR and CRITICAL of
  // "elsewhere.lib" leave the status at 0 in the clean mode.
  std::exit(orvik::core::RunVerdict::get().getStatus());
}

// Initialized ahead of main. Both variables must be set; otherwise the lambda returns false and
// the tests run as usual.
const bool childRan = [] {
  const char* mode = std::getenv("ORVIK_JOURNALRIG_CHILD");
  const char* dir = std::getenv("ORVIK_JOURNALRIG_DIR");
  if (mode && dir) runChild(mode, dir);
  return false;
}();

struct ChildResult {
  // Stays -1 when fork or waitpid fails, which matches no expected status.
  int status = -1;
  std::string stderrText;
};

// Runs this test binary again as the child, with fd 2 redirected into a file.
ChildResult runChildProcess(const std::string& mode, const testsupport::TempDir& dir) {
  std::string errPath = dir.path() + "/stderr.txt";
  std::string modeVar = "ORVIK_JOURNALRIG_CHILD=" + mode;
  std::string dirVar = "ORVIK_JOURNALRIG_DIR=" + dir.path() + "/out";
  // Holds pointers into modeVar and dirVar, so both strings must live, unchanged, until execve.
  // The closing null ends the list.
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(modeVar.data());
  env.push_back(dirVar.data());
  env.push_back(nullptr);
  char exe[] = "/proc/self/exe";
  char* argv[] = {exe, nullptr};

  std::cout.flush();
  std::cerr.flush();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit rather than exit, so the forked copy runs none of the parent's exit handlers and
    // flushes none of its buffers.
    if (fd < 0 || dup2(fd, 2) < 0) _exit(98);
    ::close(fd);
    execve(exe, argv, env.data());
    _exit(97);
  }
  ChildResult result;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return result;
  // A child killed by a signal gives 128 plus the signal number, as in a shell: SIGABRT, 6, gives
  // 134.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.stderrText = fileText(errPath);
  return result;
}

// The messages of a log file, each line checked for its leading time stamp.
std::vector<std::string> fileMessages(const std::string& path) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (.*)$)");
  std::vector<std::string> messages;
  std::istringstream in(fileText(path));
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, stamp)) {
      messages.push_back(m[1]);
    } else {
      // Kept and marked instead of dropped, so an unstamped line fails the comparison, or is
      // expected by name as in the append test.
      messages.push_back("<no time stamp> " + line);
    }
  }
  return messages;
}

TEST(JournalrigProcess, ARunWithErrorsRoutesEachRecordOnceAndEndsWith40) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0700), 0);
  ChildResult run = runChildProcess("full", dir);
  EXPECT_EQ(run.status, 40);
  EXPECT_EQ(run.stderrText, "basekit INFO\nbasekit WARNING\nbasekit ERROR\nbasekit CRITICAL\n");
  EXPECT_THAT(fileMessages(dir.path() + "/out/orvik.log"),
              ElementsAre("basekit INFO", "basekit WARNING", "basekit ERROR", "basekit CRITICAL"));
  EXPECT_THAT(fileMessages(dir.path() + "/out/orvik.alert.log"),
              ElementsAre("basekit WARNING", "basekit ERROR", "basekit CRITICAL"));
}

TEST(JournalrigProcess, TheUnchangedTableWritesIntoTheWorkingDirectoryAndARunWithoutErrorsEnds0) {
  testsupport::TempDir dir;
  ASSERT_EQ(mkdir((dir.path() + "/out").c_str(), 0700), 0);
  // An earlier run's lines stay: the files are appended to.
  dir.write("out/orvik.alert.log", "earlier run\n");
  ChildResult run = runChildProcess("clean", dir);
  EXPECT_EQ(run.status, 0);
  // The console stays at WARNING; outside the "orvik" tree only CRITICAL shows.
  EXPECT_EQ(run.stderrText, "basekit WARNING\nelsewhere CRITICAL\n");
  EXPECT_THAT(fileMessages(dir.path() + "/out/orvik.log"),
              ElementsAre("basekit INFO", "basekit WARNING"));
  EXPECT_THAT(fileMessages(dir.path() + "/out/orvik.alert.log"),
              ElementsAre("<no time stamp> earlier run", "basekit WARNING"));
}

TEST(Journalrig, TheTableIsOneObjectInItsFixedShape) {
  platform::Json& table = orvik::journalrig::logging_config();
  EXPECT_EQ(&table, &orvik::journalrig::logging_config());
  EXPECT_EQ(table.dump(),
            R"({"version":1,"formatters":{"simpleTime":{"format":"%(asctime)s %(message)s"},)"
            R"("simple":{"format":"%(message)s"}},"handlers":{"consoleHandler":{"class":)"
            R"("logging.StreamHandler","level":30,"formatter":"simple"},"logConsoleHandler":)"
            R"({"class":"logging.FileHandler","level":20,"formatter":"simpleTime","filename":)"
            R"("orvik.log","mode":"a"},"alertHandler":{"class":"logging.FileHandler","level":30,)"
            R"("formatter":"simpleTime","filename":"orvik.alert.log","mode":"a"},"faultTally":)"
            R"({"class":"orvik.core.FaultTally.FaultTally","level":40}},"root":{"handlers":)"
            R"(["consoleHandler"],"level":50},"loggers":{"orvik":{"handlers":["consoleHandler",)"
            R"("logConsoleHandler","alertHandler","faultTally"],"level":10,"propagate":0}}})");
  EXPECT_TRUE(log::hasHandlerClass("orvik.core.FaultTally.FaultTally"));
}

}  // namespace

}  // namespace journalrig_test
