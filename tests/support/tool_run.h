// Running a built tool as a process in a test's folder, and raw EC2 query requests for set-up
// steps the emulator supports but our operation list does not carry.
#pragma once

#include <sys/types.h>

#include <csignal>
#include <mutex>
#include <string>
#include "tests/support/paths.h"

#include "platform/aws/client.h"
#include "tests/support/sys_support.h"

namespace orvik::test {

struct ToolResult {
  int status = -1;  // exit status; -1 when the process did not exit (killed)
  std::string out;  // standard output
  std::string err;  // standard error (the console log)
};

// Which build of the tools runTool starts. By default the optimised build without sanitizers (the
// release tree, which the test tree keeps built): a process table runs hundreds of tool
// processes, each several times as costly under the sanitizers. A test that should exercise the
// tools under the sanitizers holds a SanitizedTools for its lifetime.
class SanitizedTools {
 public:
  SanitizedTools();
  ~SanitizedTools();
  SanitizedTools(const SanitizedTools&) = delete;
  SanitizedTools& operator=(const SanitizedTools&) = delete;

 private:
  bool previous_;
};
// The folder of the tools runTool starts now.
std::string toolsDir();

// Runs toolsDir()/<tool> <args> with `dir` as working directory and no standard input;
// its output is kept in dir/stdout and dir/stderr. A tool never sleeps for real: each sleep it
// asks for is appended to dir/sleeps (one line of seconds) and returns at once. It runs with
// ORVIK_CHECK_PERMISSIONS=1: a request outside its permission table ends it with status 97.
ToolResult runTool(const testsupport::TempDir& dir, const std::string& tool,
                   const std::string& args);
// As runTool, with `workFolder` as working directory; the output is still kept in `dir`.
ToolResult runToolIn(const testsupport::TempDir& dir, const std::string& workFolder,
                     const std::string& tool, const std::string& args);
// As runTool, with standard input read from `inputFile` and no controlling terminal, so that a
// password prompt reads its answer from that file.
ToolResult runToolWithInput(const testsupport::TempDir& dir, const std::string& tool,
                            const std::string& args, const std::string& inputFile);

// As runTool, with the tool's peak resident memory in kilobytes (GNU time, Debian package
// "time") in `peakKb`.
ToolResult runToolMeasured(const testsupport::TempDir& dir, const std::string& tool,
                           const std::string& args, long& peakKb);

// A tool run as runToolIn runs it, as a process that another thread may kill at a moment of
// its choosing (a fake server's hook on a request, say), to show what a crash there leaves:
//
//   ToolProcess tool;
//   az.onNext("PUT", "/subnets/web", FakeAzure::At::AfterApplied, [&] { tool.kill(); });
//   tool.start(dir, dir.path(), "orvik.arm.preflight", "--yaml_file azure.yaml");
//   ToolResult r = tool.wait();   // r.status -1, tool.killed() true
class ToolProcess {
 public:
  ToolProcess() = default;
  ~ToolProcess();  // a process still running is killed and reaped
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  void start(const testsupport::TempDir& dir, const std::string& workFolder,
             const std::string& tool, const std::string& args);
  // SIGKILL (or `signal`: SIGINT is a Ctrl-C, which the tools leave to its default action),
  // and back once the process is gone. Safe from any thread; does nothing before start() or
  // once the process has been waited for.
  void kill(int signal = SIGKILL);
  bool killed() const;
  // The end of the process, its output read from the files of `dir`.
  ToolResult wait();

 private:
  mutable std::mutex mutex_;  // held while starting, so a kill waits for the process id
  pid_t pid_ = 0;
  bool killed_ = false;
  bool reaped_ = false;
  std::string stdout_, stderr_;
};

// Runs `command` (one a tool printed) by bash as the operator would, in `dir`, the tools on its
// PATH before the test's own; its output is kept in dir/stdout and dir/stderr.
ToolResult runPrinted(const testsupport::TempDir& dir, const std::string& command);
// The command `r` prints after `lead`, up to the ")" that closes it ("" after a test failure where
// it prints no `lead`).
std::string printedCommand(const ToolResult& r, const std::string& lead);
// The last line a run logged (its standard error).
std::string lastLine(const ToolResult& r);

// A hostile answer's words, for the rows that have a cloud refuse with them: a code and a message
// holding a command in parentheses, a line break that would start a forged ERROR line, a carriage
// return and an escape sequence.
inline constexpr const char* kHostileCode = "Bad(rm -f code)";
inline constexpr const char* kHostileMessage = "no (rm -rf out)\r\n**Error** forged\x1b[2K";
// What of those words `out` shows raw, one item a line ("" where none): a line that shows them
// must escape every parenthesis, CR, LF and ESC of theirs. Also "" fails where `out` does not show
// the message at all (escaped), which would prove nothing.
std::string rawHostileWords(const std::string& out);

// Sends an EC2 query form (without Version); returns the XML answer, std::runtime_error when the
// status is not 200.
std::string ec2Query(platform::aws::Client& ec2, const std::string& form);
// ec2Query as a test step: a failure fails the test (and gives "").
std::string rawEc2(platform::aws::Client& ec2, const std::string& form);

}  // namespace orvik::test
