#include "tests/support/tool_run.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>

namespace orvik::test {

namespace {

bool& sanitizedTools() {
  static bool sanitized = false;
  return sanitized;
}

ToolResult runCommand(const testsupport::TempDir& dir, const std::string& workFolder,
                      const std::string& prefix, const std::string& tool, const std::string& args,
                      const std::string& input) {
  const std::string cmd = "cd " + workFolder + " && ORVIK_TEST_SLEEPS=" + dir.file("sleeps") +
                          " " + prefix + toolsDir() + "/" + tool + " " + args + " >" +
                          dir.file("stdout") + " 2>" + dir.file("stderr") + " <" + input;
  ToolResult r;
  const int raw = std::system(cmd.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testsupport::readFile(dir.file("stdout"));
  r.err = testsupport::readFile(dir.file("stderr"));
  return r;
}

}  // namespace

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
  return runCommand(dir, dir.path(), "setsid -w ", tool, args, inputFile);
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
    ADD_FAILURE() << e.what();
    return "";
  }
}

}  // namespace orvik::test
