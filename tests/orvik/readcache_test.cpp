// The filter that narrows discovery's listings to the named VPCs, and when it gives way to the
// region-wide listing.
#include "orvik/readcache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvik::readcache_test {
namespace {

std::vector<std::string> manyIds(std::size_t n) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back("vpc-" + std::to_string(i));
  return ids;
}

TEST(VpcIdFilter, NamesEachVpcOnceOrGivesWayToTheRegionListing) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    const char* values;  // the filter's values as JSON, or nullptr for no filter
  };
  const std::vector<Case> cases = {
      {"one", {"vpc-1"}, R"(["vpc-1"])"},
      {"repeats once, in the order named", {"vpc-2", "vpc-1", "vpc-2"}, R"(["vpc-2","vpc-1"])"},
      {"none named", {}, nullptr},
      {"an empty id", {"vpc-1", ""}, nullptr},
      {"a star AWS would read as a pattern", {"vpc-1", "vpc-*"}, nullptr},
      {"a question mark", {"vpc-?"}, nullptr},
      {"a backslash", {"vpc-\\1"}, nullptr},
  };
  for (const auto& c : cases) {
    const auto filter = vpcIdFilter(c.ids);
    if (!c.values) {
      EXPECT_FALSE(filter) << c.what;
      continue;
    }
    ASSERT_TRUE(filter) << c.what;
    EXPECT_EQ((*filter)["Name"], "vpc-id") << c.what;
    EXPECT_EQ((*filter)["Values"].dump(), c.values) << c.what;
  }

  const auto most = vpcIdFilter(manyIds(kMaxFilterValues));
  ASSERT_TRUE(most);
  EXPECT_EQ((*most)["Values"].size(), kMaxFilterValues);
  EXPECT_FALSE(vpcIdFilter(manyIds(kMaxFilterValues + 1)));
  auto repeated = manyIds(kMaxFilterValues);
  repeated.push_back("vpc-0");  // a repeat does not count twice
  EXPECT_TRUE(vpcIdFilter(repeated));
}

}  // namespace
}  // namespace orvik::readcache_test
