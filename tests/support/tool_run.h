// Running a built tool as a process in a test's folder, and raw EC2 query requests for set-up
// steps the emulator supports but our operation list does not carry.
#pragma once

#include <string>
#include "tests/support/paths.h"

#include "platform/aws/client.h"
#include "tests/support/sys_support.h"

namespace orvik::test {

struct ToolResult {
  int status = -1;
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
// asks for is appended to dir/sleeps (one line of seconds) and returns at once.
ToolResult runTool(const testsupport::TempDir& dir, const std::string& tool,
                   const std::string& args);
// As runTool, with `workFolder` as working directory; the output is still kept in `dir`.
ToolResult runToolIn(const testsupport::TempDir& dir, const std::string& workFolder,
                     const std::string& tool, const std::string& args);
// As runTool, with standard input read from `inputFile` and no controlling terminal, so that a
// password prompt reads its answer from that file.
ToolResult runToolWithInput(const testsupport::TempDir& dir, const std::string& tool,
                            const std::string& args, const std::string& inputFile);

// Sends an EC2 query form (without Version); returns the XML answer, std::runtime_error when the
// status is not 200.
std::string ec2Query(platform::aws::Client& ec2, const std::string& form);
// ec2Query as a test step: a failure fails the test (and gives "").
std::string rawEc2(platform::aws::Client& ec2, const std::string& form);

}  // namespace orvik::test
