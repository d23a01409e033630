/*
 * Fills the public fields of a Spoke by hand and checks its two answers: whether it counts as
 * defined, and which single status line it logs.
 */
#include "orvik/res/LeafCard.h"

#include <gtest/gtest.h>

#include "tests/support/log_lines.h"

namespace orvik::res::LeafCard_test {
namespace {

TEST(Spoke, DefinedAndStatusFollowAddressThenTransit) {
  struct Case {
    std::string transit, ip, name;
    bool defined;
    std::string line;
  };
  // Either an address or a transit name makes a spoke defined; a gateway name alone does not. The
  // status looks at the address first, so a spoke lacking both reports the missing private_ip. The
  // double space in the first line is where the empty name goes.
  const Case cases[] = {
      {"", "", "", false, "ERROR   **Error** spoke  private_ip not found"},
      {"", "10.0.1.5", "gw1", true, "ERROR   **Error** spoke gw1 is not attached to a transit"},
      {"tr1", "", "gw1", true, "ERROR   **Error** spoke gw1 private_ip not found"},
      {"tr1", "10.0.1.5", "gw1", true, "INFO   found tr1"},
      {"", "", "gw1", false, "ERROR   **Error** spoke gw1 private_ip not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    test::LogLines log("orvik.res.LeafCard");
    Spoke spoke;
    spoke.transit_name = c.transit;
    spoke.private_ip = c.ip;
    spoke.gw_name = c.name;
    EXPECT_EQ(spoke.isDefined(), c.defined);
    spoke.checkStatus();
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace orvik::res::LeafCard_test

