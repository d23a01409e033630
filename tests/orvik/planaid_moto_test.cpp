// The maintenance command's download mode as a process against the AWS emulator: every
// account folder is fetched from the state bucket, what is here is never written over, object
// keys that would leave the folder are refused, and the run ends with the run verdict. It works
// under the account folder's lock and takes away what a killed download left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>

#include "orvik/aws.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/value/json.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"
#include "tests/support/tool_run.h"

namespace orvik::planaid_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

class PlanaidMoto : public testing::Test {
 protected:
  void SetUp() override {
    test::moto();
    test::resetMoto();
    Aws::DryRun = false;
    yaml = {{"aws",
             {{"s3",
               {{"name", "state-bucket"},
                {"account", "210987654321"},
                {"region", "eu-west-1"},
                {"role_name", "s3-role"}}}}},
            {"terraform", {{"terraform_output", dir.file("out")}}}};
  }

  void put(const std::string& key, const std::string& body) {
    auto s3 = Aws::getS3Access(yaml);
    s3->call("PutObject", {{"Bucket", "state-bucket"}, {"Key", key}, {"Body", body}});
  }

  int run(const std::string& args, std::string& err) {
    const test::ToolResult r = test::runTool(dir, "orvik.planaid", args);
    err = r.err;
    return r.status;
  }

  testsupport::TempDir dir;
  testsupport::RecordingSleeper sleeper;
  Json yaml;
};

TEST_F(PlanaidMoto, DownloadsEveryAccountFolderAndRefusesKeysOutsideIt) {
  ASSERT_TRUE(Aws::createBucketIfneeded(yaml));
  const std::string a = "orvik/012345678901/";
  put(a + "aws-us-east-1-vpc-a.tf", "tf of a");
  put(a + "tmp/revert.json", "{}");
  put(a + "terraform.tfstate", "state");  // never fetched
  put(a + "sub/", "");                    // a folder marker names no file
  put(a + "/etc-escape.tf", "abs");       // an absolute part
  put(a + "x/../../escape.tf", "up");     // climbs out, if the key survives as written
  put("orvik/222233334444/aws-eu-west-1-vpc-c.tf", "tf of c");
  put("orvik/222233334444/aws-eu-west-1-vpc-d.tf", "tf of d");
  // What is here keeps what it holds, it may be newer than the copy; what is missing here comes
  // down, into a folder that is here too.
  const std::string older = R"({"vpcid-tf-size": {"aws-eu-west-1-vpc-c.tf": 10}})";
  const std::string newer = R"({"vpcid-tf-size": {}})";
  put("orvik/222233334444/tmp/tmp-x/revert.json", older);
  dir.write("out/222233334444/tmp/tmp-x/revert.json", newer);
  dir.write("out/222233334444/aws-eu-west-1-vpc-d.tf", "tf of d here");
  dir.write("out/012345678901/tmp/discovery.json", "{}");

  dir.write("discovery.yaml",
            "aws:\n"
            "  s3:\n"
            "    name: state-bucket\n"
            "    account: '210987654321'\n"
            "    region: eu-west-1\n"
            "    role_name: s3-role\n"
            "terraform:\n"
            "  terraform_output: " +
                dir.file("out") +
                "\n"
                "account_info:\n"
                "  - account_id: '012345678901'\n"
                "    regions: []\n"
                "  - account_id: '222233334444'\n"
                "    regions: []\n");
  std::string err;
  // The action options and the dry run play no part in this mode. The refused keys are ERRORs,
  // so the run ends with the run verdict.
  EXPECT_EQ(run("discovery.yaml --s3download --restore --post_destroy --dry_run", err), 40) << err;

  const std::string out = dir.file("out");
  EXPECT_EQ(testsupport::readFile(out + "/012345678901/aws-us-east-1-vpc-a.tf"), "tf of a");
  EXPECT_EQ(testsupport::readFile(out + "/012345678901/tmp/revert.json"), "{}");
  EXPECT_EQ(testsupport::readFile(out + "/222233334444/aws-eu-west-1-vpc-c.tf"), "tf of c");
  EXPECT_EQ(testsupport::readFile(out + "/222233334444/tmp/tmp-x/revert.json"), newer);
  EXPECT_EQ(testsupport::readFile(out + "/222233334444/aws-eu-west-1-vpc-d.tf"), "tf of d here");
  EXPECT_NE(err.find("  orvik/222233334444/aws-eu-west-1-vpc-d.tf not brought down: " + out +
                     "/222233334444/aws-eu-west-1-vpc-d.tf is here already, and what is here is "
                     "kept as it is\n"),
            std::string::npos)
      << err;
  // The file names no VPC of this account: its bucket copy is said, not an ERROR.
  EXPECT_NE(err.find("  **Alert** " + out +
                     "/222233334444/tmp/tmp-x/revert.json is kept as it is here: the bucket's "
                     "copy state-bucket/orvik/222233334444/tmp/tmp-x/revert.json differs from it "
                     "and is not brought down\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(out + "/012345678901/terraform.tfstate"));
  EXPECT_FALSE(fs::exists(out + "/012345678901/sub"));
  EXPECT_FALSE(fs::exists(out + "/escape.tf"));
  EXPECT_FALSE(fs::exists(out + "/012345678901/escape.tf"));
  EXPECT_FALSE(fs::exists("/etc-escape.tf"));
  EXPECT_NE(err.find("- Download S3 state-bucket/orvik/012345678901 to " + out + "/012345678901"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("  **Error** S3 object " + a + "/etc-escape.tf does not name a file below " +
                     out + "/012345678901, skipped"),
            std::string::npos)
      << err;
  // A folder marker holds no file: a warning, not an error.
  EXPECT_NE(err.find("  **Alert** S3 object " + a + "sub/ is a folder marker, skipped"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("usage:"), std::string::npos);

  // Under the account folder's lock, as every run that writes there: while another run holds
  // it the account is left alone; then what a download killed earlier left beside a file the
  // download brings down goes.
  const std::string stale = dir.write("out/012345678901/tmp/.revert.json.tmp.Qz81Kx", "{");
  {
    toolstart::FolderLock other;
    ASSERT_EQ(other.acquire(out + "/012345678901", false), toolstart::FolderLock::Outcome::kLocked);
    EXPECT_EQ(run("discovery.yaml --s3download", err), 40) << err;
    EXPECT_NE(err.find("**Error** another run works on account 012345678901 (" + out +
                       "/012345678901 is locked), account skipped"),
              std::string::npos)
        << err;
    EXPECT_TRUE(fs::exists(stale));
  }
  run("discovery.yaml --s3download", err);
  EXPECT_FALSE(fs::exists(stale)) << err;
}

}  // namespace
}  // namespace orvik::planaid_moto_test
