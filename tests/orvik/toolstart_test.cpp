// The exit-status sentence that closes the "--help" of each tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik {
namespace {

TEST(ToolHelp, EveryToolNamesItsExitStatuses) {
  int tools = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ORVIK_TOOLS_DIR)) {
    const std::string tool = entry.path().filename().string();
    if (tool.rfind("orvik.", 0) != 0) continue;
    ++tools;
    SCOPED_TRACE(tool);
    testsupport::TempDir dir;
    const test::ToolResult r = test::runTool(dir, tool, "--help");
    EXPECT_EQ(r.status, 0) << r.err;
    // The address-range tool prints instead of logging, so it has no run verdict.
    const std::string opening =
        tool == "orvik.arm.grow_krvn_range"
            ? "Exit status: 0 when done or when there is nothing to do, 1 when "
            : "Exit status: 0 when the run logged no error, 40 when it logged an ERROR (the run "
              "verdict), 1 when ";
    EXPECT_NE(r.out.find(opening), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", 2 when the command line is not understood."), std::string::npos)
        << r.out;
  }
  EXPECT_GE(tools, 14);
}

}  // namespace
}  // namespace orvik
