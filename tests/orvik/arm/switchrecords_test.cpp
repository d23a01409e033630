// The lister of the switch records below a subscription folder: what it reads, what it does not
// follow, and the bounds that make a record it cannot see a reported one.
#include "orvik/arm/switchrecords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sys_support.h"

namespace orvik::arm::switchrecords {
namespace {

namespace fs = std::filesystem;

bool mentions(const std::vector<std::string>& lines, const std::string& path,
              const std::string& why) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(path + ": ", 0) == 0 && line.find(why) != std::string::npos;
  });
}

TEST(SwitchRecords, ReadsRecordsBelowTmpAndSetAsideWithinItsBounds) {
  testsupport::TempDir dir;
  const std::string sub = dir.file("sub");
  const std::string vnets = "/subscriptions/s/resourceGroups/rg/providers/Microsoft.Network/"
                            "virtualNetworks/";
  dir.write("sub/tmp/tmp-a/revert.json", R"({"vnets": {"v1": "app"}})");
  // Of a record, only what names a VNet asked about is kept; one naming none is left out.
  dir.write("sub/set-aside/1/tmp-b/revert.json",
            "{\"vnets\": {\"" + vnets + "app\": \"app\", \"" + vnets + "db\": \"db\"}, " +
                "\"vnetid-tf-blocks\": {\"/o/app.tf\": [\"b\"], \"/o/db.tf\": [\"c\"]}, " +
                "\"subnet_assoc\": {\"" + vnets + "db\": {\"s\": [{\"x\": [1, {}]}, null]}}, " +
                "\"vnetid-tf-size\": {\"/o/app.tf\": 1}, \"gw_adv_cidr\": [1, {\"a\": []}]}");
  dir.write("sub/set-aside/2/revert.json", "{\"vnets\": {\"" + vnets + "db\": \"db\"}}");
  dir.write("sub/revert.json", "{}");               // not below tmp or set-aside
  dir.write("sub/tmp/tmp-c/discovery.json", "{}");  // not a switch record
  dir.write("elsewhere/tmp-d/revert.json", "{}");
  // Links are not followed, to a folder or to a record (a record that is a link cannot be read).
  fs::create_directory_symlink(dir.file("elsewhere"), sub + "/tmp/linked");
  fs::create_directories(sub + "/tmp/tmp-a/x");
  fs::create_symlink(dir.file("elsewhere/tmp-d/revert.json"), sub + "/tmp/tmp-a/x/revert.json");
  dir.write("sub/tmp/tmp-e/revert.json", "[1]");
  fs::create_directories(sub + "/tmp/tmp-f");
  ASSERT_EQ(mkfifo((sub + "/tmp/tmp-f/revert.json").c_str(), 0600), 0);
  // Larger than the bound (sparse: it costs no disk).
  const std::string big = dir.write("sub/tmp/tmp-g/revert.json", "{}");
  fs::resize_file(big, kMaxRecordBytes + 1);
  // A record one level past the search's depth.
  std::string deep = sub + "/set-aside";
  for (int i = 0; i <= kMaxDepth; ++i) deep += "/d";
  fs::create_directories(deep);
  std::ofstream(deep + "/revert.json") << "{}";

  const Listing found = list(sub, {"app"});
  std::vector<std::string> paths;
  for (const auto& r : found.records) {
    paths.push_back(r.path);
    if (r.path.find("tmp-b") != std::string::npos)
      EXPECT_EQ(r.data, platform::Json::parse("{\"vnets\": {\"" + vnets + "app\": \"app\"}, " +
                                              "\"vnetid-tf-blocks\": {\"/o/app.tf\": [\"b\"]}, " +
                                              "\"subnet_assoc\": {}, \"vnetid-tf-size\": {}}"));
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{sub + "/set-aside/1/tmp-b/revert.json",
                                             sub + "/tmp/tmp-a/revert.json"}));
  EXPECT_EQ(found.unreadable.size(), 5u) << ::testing::PrintToString(found.unreadable);
  EXPECT_TRUE(mentions(found.unreadable, sub + "/tmp/tmp-a/x/revert.json", "symbolic link"));
  EXPECT_TRUE(mentions(found.unreadable, sub + "/tmp/tmp-e/revert.json", "no JSON object"));
  EXPECT_TRUE(mentions(found.unreadable, sub + "/tmp/tmp-f/revert.json", "FIFO"));
  EXPECT_TRUE(mentions(found.unreadable, big, "larger than 67108864 bytes"));
  EXPECT_TRUE(
      std::any_of(found.unreadable.begin(), found.unreadable.end(), [](const std::string& line) {
        return line.find("past 128 levels of folders, or not readable: not searched") !=
               std::string::npos;
      }));
  EXPECT_TRUE(list(dir.file("none"), {"app"}).records.empty());
}

}  // namespace
}  // namespace orvik::arm::switchrecords
