/*
 * Builds Igw records from JSON and a VPC id, then checks the terraform command lines they write to
 * a stream and the report lines that go to the log. Output and log are captured separately, which
 * lets the tests tie a report to a write that succeeded.
 */
#include "orvik/res/Igw.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/value/errors.h"
#include "tests/support/log_lines.h"

namespace orvik::res::Igw_test {
namespace {

using platform::Json;

const Json kIgw = Json::parse(R"({"InternetGatewayId":"igw-0a1","Attachments":[],
  "Tags":[{"Key":"Name","Value":"old"},{"Key":"env","Value":"prod"},{"Key":"Name","Value":"edge"}]})");

// Tags are folded into one object by key, so the second Name entry, "edge", overwrites "old". An
// empty tag list gives an empty object, not null.
TEST(Igw, ReadsIdAndTagsWithLaterKeysWinning) {
  const Igw igw(kIgw, "vpc-0b2");
  EXPECT_EQ(igw.igwId, "igw-0a1");
  EXPECT_EQ(igw.vpcId, "vpc-0b2");
  EXPECT_EQ(igw.tags.dump(), R"({"Name":"edge","env":"prod"})");
  EXPECT_EQ(Igw(Json::parse(R"({"InternetGatewayId":"igw-1","Tags":[]})"), "v").tags,
            Json::object());
}

TEST(Igw, ImportAndUndoLinesAtAnyIndentAndReportLine) {
  test::LogLines report("res");
  const Igw igw(kIgw, "vpc-0b2");
  for (int ident : {0, 4}) {
    std::ostringstream imports, undo;
    igw.toTfImport(imports, ident);
    igw.toUndoTfImport(undo, ident);
    EXPECT_EQ(imports.str(), "terraform import aws_internet_gateway.igw-vpc-0b2 igw-0a1\n");
    EXPECT_EQ(undo.str(), "terraform state rm aws_internet_gateway.igw-vpc-0b2\n");
  }
  // Two passes give two lines, one per toTfImport call; toUndoTfImport reports nothing here.
  EXPECT_EQ(report.lines(), std::vector<std::string>(2, "INFO   imported igw: igw-0a1"));
}

TEST(Igw, ShellSpecialCharactersInIdsAreQuoted) {
  const Igw igw(Json::parse(R"({"InternetGatewayId":"igw-1; rm -rf /","Tags":[]})"), "vpc-$(x)");
  std::ostringstream imports;
  igw.toTfImport(imports);
  EXPECT_EQ(imports.str(),
            "terraform import 'aws_internet_gateway.igw-vpc-$(x)' 'igw-1; rm -rf /'\n");
}

TEST(Igw, MissingPartsFailAndFailedWritesAreNotReported) {
  EXPECT_THROW(Igw(Json::parse(R"({"Tags":[]})"), "v"), platform::KeyError);
  // The Tags key must be present even when there are no tags; an empty list is accepted, an absent
  // one is not.
  EXPECT_THROW(Igw(Json::parse(R"({"InternetGatewayId":"igw-1"})"), "v"), platform::KeyError);
  EXPECT_THROW(Igw(Json::parse(R"({"InternetGatewayId":"igw-1","Tags":[{"Key":"a"}]})"), "v"),
               platform::KeyError);

  test::LogLines report("res");
  std::ostringstream broken;
  // With badbit set the write fails, so the report line may only be logged after the write.
  broken.setstate(std::ios::badbit);
  EXPECT_ANY_THROW(Igw(kIgw, "vpc-1").toTfImport(broken));
  EXPECT_TRUE(report.lines().empty());
}

}  // namespace
}  // namespace orvik::res::Igw_test
