/*
 * Composes shell lines that run a tool with its output sent to files, and turns the wait status
 * and those files into a ToolResult. The blocking runs meet in runCommand and differ in folder,
 * prefix and input, while runPrinted goes through bash and a script file. ToolProcess spawns the
 * same kind of line without blocking and guards its process id with a mutex, so one thread can
 * kill the tool while another waits; start() must come before wait(), which succeeds once. Runs in
 * the same dir share their output files, so a later run overwrites an earlier one's. The remaining
 * functions pick text out of results or send EC2 query forms.
 */
#include "tests/support/tool_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <utility>

extern char** environ;

namespace orvik::test {

namespace {

bool& sanitizedTools() {
  static bool sanitized = false;
  return sanitized;
}

// The shell words that run the tool with its output in dir/stdout and dir/stderr.
std::string toolCommand(const testsupport::TempDir& dir, const std::string& tool,
                        const std::string& args, const std::string& input) {
  // The words are joined unquoted: the shell splits args into separate arguments, and the paths
  // must hold no spaces or shell characters.
  return toolsDir() + "/" + tool + " " + args + " >" + dir.file("stdout") + " 2>" +
         dir.file("stderr") + " <" + input;
}

// The variables of a tool under test: it records its sleeps in dir/sleeps instead of
// sleeping, and refuses (status 97) any AWS or Azure request its permission table lacks, so
// that every run of a test shows that table complete for the path it takes.
std::string sleepsVariable(const testsupport::TempDir& dir) {
  return "ORVIK_TEST_SLEEPS=" + dir.file("sleeps") + " ORVIK_CHECK_PERMISSIONS=1";
}

ToolResult finished(int raw, const std::string& out, const std::string& err) {
  ToolResult r;
  // WEXITSTATUS has a meaning only after a normal exit. Under std::system the status is the
  // shell's, so where the shell stays the tool's parent, a tool ended by signal 11 shows as 139,
  // not -1.
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testsupport::readFile(out);
  r.err = testsupport::readFile(err);
  return r;
}

ToolResult runCommand(const testsupport::TempDir& dir, const std::string& workFolder,
                      const std::string& prefix, const std::string& tool, const std::string& args,
                      const std::string& input) {
  // The redirections open after the cd, so a relative input path is looked up in workFolder. The
  // variables stand before the prefix, and setsid or time passes them on to the tool.
  const std::string cmd = "cd " + workFolder + " && " + sleepsVariable(dir) + " " + prefix +
                          toolCommand(dir, tool, args, input);
  return finished(std::system(cmd.c_str()), dir.file("stdout"), dir.file("stderr"));
}

}  // namespace

// Keeping the previous value lets scopes nest: an inner object's end restores true, the outermost
// one's false.
SanitizedTools::SanitizedTools() : previous_(sanitizedTools()) { sanitizedTools() = true; }
SanitizedTools::~SanitizedTools() { sanitizedTools() = previous_; }

std::string toolsDir() {
  return sanitizedTools() ? ORVIK_TOOLS_DIR : ORVIK_RELEASE_TOOLS_DIR;
}

ToolResult runTool(const testsupport::TempDir& dir, const std::string& tool,
                   const std::string& args) {
  return runCommand(dir, dir.path(), "", tool, args, "/dev/null");
}

ToolResult runToolIn(const testsupport::TempDir& dir, const std::string& workFolder,
                     const std::string& tool, const std::string& args) {
  return runCommand(dir, workFolder, "", tool, args, "/dev/null");
}

ToolResult runToolWithInput(const testsupport::TempDir& dir, const std::string& tool,
                            const std::string& args, const std::string& inputFile) {
  // With -w, setsid waits for the tool and returns its status; without it, setsid could fork and
  // return while the tool still runs.
  return runCommand(dir, dir.path(), "setsid -w ", tool, args, inputFile);
}

ToolResult runPrinted(const testsupport::TempDir& dir, const std::string& command) {
  // Written to a script instead of being put on the line below, so the outer shell does not
  // interpret the command's quotes or line breaks.
  dir.write("advice.sh", command + "\n");
  const std::string line = "cd " + dir.path() + " && PATH=" + toolsDir() +
                           ":$PATH ORVIK_TEST_SLEEPS=" + dir.file("sleeps") +
                           " ORVIK_CHECK_PERMISSIONS=1 bash advice.sh >" + dir.file("stdout") +
                           " 2>" + dir.file("stderr") + " </dev/null";
  const int raw = std::system(line.c_str());
  ToolResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testsupport::readFile(dir.file("stdout"));
  r.err = testsupport::readFile(dir.file("stderr"));
  return r;
}

std::string printedCommand(const ToolResult& r, const std::string& lead) {
  const std::size_t at = r.err.find(lead);
  EXPECT_NE(at, std::string::npos) << lead << "\n" << r.err;
  if (at == std::string::npos) return "";
  const std::size_t from = at + lead.size();
  // With lead "(run: " and the text "(run: tool --x)" this gives "tool --x". The command ends at
  // the first ")", and without one the rest of the text is returned.
  return r.err.substr(from, r.err.find(')', from) - from);
}

std::string lastLine(const ToolResult& r) {
  // For an empty or all-newline text the search gives npos, and npos + 1 wraps to 0, so the result
  // is "". The next line relies on the same wrap when there is a single line: "a\nb\n\n" gives
  // "b".
  const std::string text = r.err.substr(0, r.err.find_last_not_of('\n') + 1);
  return text.substr(text.rfind('\n') + 1);
}

std::string rawHostileWords(const std::string& out) {
  std::string raw;
  const std::pair<const char*, const char*> parts[] = {
      {"(rm -f code)", "the code's parentheses"},
      {"(rm -rf out)", "the message's parentheses"},
      {"\r", "a carriage return"},
      {"\x1b", "an escape"},
      {"\n**Error** forged", "a forged line"},
      {"\nERROR **Error** forged", "a forged line"}};
  for (const auto& [part, what] : parts)
    if (out.find(part) != std::string::npos) raw += std::string(what) + " raw\n";
  // Looks for a literal backslash followed by x28 and x29, the hex codes of the two parentheses.
  if (out.find("\\x28rm -rf out\\x29") == std::string::npos) raw += "the message not shown\n";
  return raw;
}

ToolResult runToolMeasured(const testsupport::TempDir& dir, const std::string& tool,
                           const std::string& args, long& peakKb) {
  // With -o the figure goes to its own file, so the tool's standard error stays as the tool wrote
  // it.
  ToolResult r = runCommand(dir, dir.path(), "/usr/bin/time -f %M -o " + dir.file("peak") + " ",
                            tool, args, "/dev/null");
  // Its last line: before it, time says when the command exited with another status than 0.
  std::string text = testsupport::readFile(dir.file("peak"));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  peakKb = std::stol(text.substr(text.rfind('\n') + 1));
  return r;
}

ToolProcess::~ToolProcess() {
  // Read without the lock, so no other thread may still be using the object when it is destroyed.
  if (pid_ <= 0 || reaped_) return;
  kill();
  try {
    wait();
  } catch (const std::exception&) {
    // Nothing left to reap.
  }
}

void ToolProcess::start(const testsupport::TempDir& dir, const std::string& workFolder,
                        const std::string& tool, const std::string& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  // pid_ stays set after the process is reaped, so an object runs one tool in its life.
  if (pid_ > 0) throw std::logic_error("the tool process was started already");
  // The shell execs the tool, so the process id is the tool's own once it runs.
  const std::string cmd = "cd " + workFolder + " && exec env " + sleepsVariable(dir) + " " +
                          toolCommand(dir, tool, args, "/dev/null");
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  // posix_spawn returns the error number instead of setting errno, and may leave pid_ undefined on
  // failure, hence the reset to 0.
  const int rc = posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) {
    pid_ = 0;
    throw std::system_error(rc, std::generic_category(), "cannot start " + tool);
  }
  stdout_ = dir.file("stdout");
  stderr_ = dir.file("stderr");
}

void ToolProcess::kill(int signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ <= 0 || reaped_) return;
  // Records that the signal was sent, not that it was what ended the process.
  if (::kill(pid_, signal) == 0) killed_ = true;
  // Gone once it can be waited for; left for wait() to reap.
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place. The lock is held throughout, so after a signal the tool
  // survives, this blocks until the tool ends by itself.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

bool ToolProcess::killed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return killed_;
}

ToolResult ToolProcess::wait() {
  pid_t pid;
  {
    // Held just to copy the id: keeping it during the long wait below would shut kill() out.
    std::lock_guard<std::mutex> lock(mutex_);
    if (pid_ <= 0 || reaped_) throw std::logic_error("no tool process to wait for");
    pid = pid_;
  }
  // Waited for without reaping, and reaped only with the lock held: a kill() meanwhile still
  // finds the process (or its zombie) under its id, never another process that took the id.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitid");
  }
  std::lock_guard<std::mutex> lock(mutex_);
  int raw = 0;
  // The process has already ended here, so this returns promptly although the lock is held.
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  reaped_ = true;
  return finished(raw, stdout_, stderr_);
}

std::string ec2Query(platform::aws::Client& ec2, const std::string& form) {
  platform::http::Request r;
  r.method = "POST";
  r.url = "/";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
  r.body = form + "&Version=2016-11-15";
  auto answer = ec2.send(r);
  if (answer.status != 200) throw std::runtime_error(form + ": " + answer.body);
  return answer.body;
}

std::string rawEc2(platform::aws::Client& ec2, const std::string& form) {
  try {
    return ec2Query(ec2, form);
  } catch (const std::exception& e) {
    // A non-fatal failure: the test goes on with the empty answer.
    ADD_FAILURE() << e.what();
    return "";
  }
}

}  // namespace orvik::test
