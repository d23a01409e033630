// What scripts/demo.sh checks before it builds anything: its work folder, named from where it is
// called, and the AWS emulator, installed by scripts/emulator.sh or named with how to install it
// by hand. The build's commands are stubs here that leave a mark: none may run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/paths.h"
#include "tests/support/sys_support.h"

namespace demo_start_test {

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct ScriptRun {
  int status;
  std::string out, err;
};

// Runs `command` in `folder` with the stubs first on PATH.
ScriptRun inFolder(const testsupport::TempDir& dir, const std::string& folder,
             const std::string& command) {
  const std::string line = "cd '" + folder + "' && PATH='" + dir.file("stubs") + "':\"$PATH\" " +
                           command + " >'" + dir.file("out") + "' 2>'" + dir.file("err") +
                           "' </dev/null";
  const int raw = std::system(line.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, dir.read("out"), dir.read("err")};
}

TEST(DemoStart, TheWorkFolderAndTheEmulatorAreCheckedBeforeTheBuild) {
  testsupport::TempDir dir;
  for (const char* tool : {"cmake", "npm", "apt-get", "sudo"}) {
    const std::string stub = dir.write(std::string("stubs/") + tool,
                                       "#!/bin/sh\ntouch '" + dir.file("built") + "'\nexit 1\n");
    ::chmod(stub.c_str(), 0755);
  }
  dir.write("calls/a-file", "");
  dir.write("calls/other/x", "");
  const std::string calls = dir.file("calls");
  const std::string demo = std::string(ORVIK_SOURCE_ROOT) + "/scripts/demo.sh";
  const std::string noEmulator = "ORVIK_MOTO_PYTHON=/bin/false ";
  const struct {
    std::string env;
    std::string err;
  } cases[] = {
      {"ORVIK_DEMO_DIR=a-file ",
       "ORVIK_DEMO_DIR=" + calls + "/a-file is a file: name an empty or new folder.\n"},
      {"ORVIK_DEMO_DIR=other ",
       "ORVIK_DEMO_DIR=" + calls + "/other holds files of something else: name an empty or new "
       "folder.\n"},
      {noEmulator + "ORVIK_DEMO_DIR=fresh ",
       "The AWS emulator (the Python package moto) is not installed and could not be installed; "
       "install it by hand: /bin/false -m pip install 'moto[server]>=5,<6'"},
  };
  for (const auto& c : cases) {
    const ScriptRun r = inFolder(dir, calls, c.env + "bash '" + demo + "'");
    EXPECT_EQ(r.status, 1) << c.env << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err)) << c.env;
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("== Build"))) << c.env;
  }
  EXPECT_TRUE(fs::exists(calls + "/fresh/.orvik-demo"));  // the new folder, where it was called
  EXPECT_TRUE(fs::exists(calls + "/other/x"));
  EXPECT_FALSE(fs::exists(dir.file("built")));
}

}  // namespace

}  // namespace demo_start_test
