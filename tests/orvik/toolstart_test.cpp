// The exit-status sentence that closes the "--help" of each tool.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik {
namespace {

TEST(ToolHelp, EveryToolNamesItsExitStatuses) {
  for (const char* tool : {"orvik.cleanup", "orvik.purge_link_paths", "orvik.planaid",
                           "orvik.drop_path", "orvik.limitkeeper", "orvik.grow_endpoint_paths"}) {
    SCOPED_TRACE(tool);
    testsupport::TempDir dir;
    const test::ToolResult r = test::runTool(dir, tool, "--help");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Exit status: 0 when the run logged no error, 40 when it logged an ERROR "
                         "(the run verdict), 1 when "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(", 2 when the command line is not understood."), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace orvik
