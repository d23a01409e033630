// The filters that narrow discovery's listings to the named VPCs: plain ids only, each once, in
// groups that fit one filter.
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

TEST(VpcIdFilters, NameEachPlainIdOnceInGroupsThatFitAFilter) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    const char* values;  // the filters' values as JSON
  };
  const std::vector<Case> cases = {
      {"one", {"vpc-1"}, R"([["vpc-1"]])"},
      {"repeats once, in the order named", {"vpc-2", "vpc-1", "vpc-2"}, R"([["vpc-2","vpc-1"]])"},
      {"none named", {}, "[]"},
      // Ids the run refuses are left out; the others keep their filter.
      {"an empty id", {"vpc-1", ""}, R"([["vpc-1"]])"},
      {"a star AWS would read as a pattern", {"vpc-1", "vpc-*"}, R"([["vpc-1"]])"},
      {"a question mark", {"vpc-?"}, "[]"},
      {"a backslash", {"vpc-\\1", "vpc-2"}, R"([["vpc-2"]])"},
      {"a slash", {"vpc-1/.."}, "[]"},
  };
  for (const auto& c : cases) {
    platform::Json values = platform::Json::array();
    for (const auto& filter : vpcIdFilters(c.ids)) {
      EXPECT_EQ(filter["Name"], "vpc-id") << c.what;
      values.push_back(filter["Values"]);
    }
    EXPECT_EQ(values.dump(), c.values) << c.what;
  }

  auto sizes = [](const std::vector<std::string>& ids) {
    std::vector<std::size_t> out;
    for (const auto& filter : vpcIdFilters(ids)) out.push_back(filter["Values"].size());
    return out;
  };
  EXPECT_EQ(sizes(manyIds(kMaxFilterValues)), std::vector<std::size_t>{kMaxFilterValues});
  const std::vector<std::string> more = manyIds(2 * kMaxFilterValues + 1);
  EXPECT_EQ(sizes(more), (std::vector<std::size_t>{kMaxFilterValues, kMaxFilterValues, 1}));
  EXPECT_EQ(vpcIdFilters(more).back()["Values"][0], more.back());
  auto repeated = manyIds(kMaxFilterValues);
  repeated.push_back("vpc-0");  // a repeat does not count twice
  EXPECT_EQ(sizes(repeated), std::vector<std::size_t>{kMaxFilterValues});
}

}  // namespace
}  // namespace orvik::readcache_test
