// The cross-cloud helpers: the DETAIL level and its installation, the log location, the
// Azure-side loader and run state, and the helpers shared with the AWS side.
#include "orvik/DualCloudBase.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orvik/arm/res/Globals.h"
#include "orvik/journalrig.h"
#include "platform/log/log.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace DualCloudBase_test {

namespace {

namespace fs = std::filesystem;
using orvik::DualCloudBase::AttributeError;
using orvik::DualCloudBase::Common;
using platform::Json;
using Lines = std::vector<std::string>;

// Each test starts with no added level and leaves the logging configuration as it found it.
class DualCloudBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // addLoggingLevel refuses a name that is already defined, so a level left by an earlier test
    // would make the next one throw.
    Common::forgetAddedLevelsForTests();
    saved_ = orvik::journalrig::logging_config();
  }
  void TearDown() override {
    Common::forgetAddedLevelsForTests();
    // initLogLocation edits this shared object in place, so the copy taken in SetUp has to be
    // written back for later tests.
    orvik::journalrig::logging_config() = saved_;
    platform::log::resetForTests();
  }
  Json saved_;
};

TEST_F(DualCloudBaseTest, AddLoggingLevelInstallsAMethodNamedAfterTheLevel) {
  // An absent method name and an empty one both fall back on the level's name in lower case,
  // "TRACE" giving "trace".
  for (const auto& method : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    Common::forgetAddedLevelsForTests();
    Common::addLoggingLevel("TRACE", 5, method);
    EXPECT_EQ(Common::methodLevel("trace"), 5);
    EXPECT_EQ(platform::log::levelName(5), "TRACE");
  }
  orvik::test::LogLines log("orvik.arm.x");
  auto& logger = platform::log::getLogger("orvik.arm.x");
  Common::log(logger, "trace", "dropped below the logger's level");
  // TRACE is 5, so the message before this line is dropped and the one after it passes a threshold
  // of 1. The single captured line shows both.
  logger.setLevel(1);
  Common::log(logger, "trace", "fine");
  EXPECT_EQ(log.lines(), Lines{"TRACE fine"});
  EXPECT_THROW(Common::log(platform::log::getLogger("orvik"), "nosuch", "x"), platform::KeyError);
}

TEST_F(DualCloudBaseTest, AddLoggingLevelRefusesTakenNamesAndChangesNothing) {
  Common::addLoggingLevel("TRACE", 5);
  struct Case {
    std::string level;
    std::optional<std::string> method;
    std::string message;
  };
  // The first two cases have a taken level name and a free method name, the other three the
  // reverse. The message names whichever of the two was taken.
  const std::vector<Case> cases{
      {"TRACE", "other", "TRACE already defined in logging module"},
      {"INFO", "other", "INFO already defined in logging module"},
      {"NOTICE", "trace", "trace already defined in logging module"},
      {"NOTICE", "info", "info already defined in logging module"},
      {"NOTICE", "setLevel", "setLevel already defined in logger class"},
  };
  for (const auto& c : cases) {
    try {
      Common::addLoggingLevel(c.level, 25, c.method);
      ADD_FAILURE() << c.level << " accepted";
    } catch (const AttributeError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // "other" was asked for only together with taken level names, so its absence shows that a
  // refused call registers no method. "trace" still maps to 5, not to the 25 of the refused calls.
  EXPECT_EQ(Common::methodLevel("other"), std::nullopt);
  EXPECT_EQ(Common::methodLevel("trace"), 5);
}

TEST_F(DualCloudBaseTest, InitLogLocationSendsDetailToTheLogFileOnly) {
  testsupport::TempDir dir;
  const std::string out = dir.path() + "/out";
  Json& config = Common::initLogLocation({{"terraform", {{"terraform_output", out}}}});
  // The returned reference is the shared configuration itself, not a copy, so the edits made
  // through `config` below reach the logging setup.
  EXPECT_EQ(&config, &orvik::journalrig::logging_config());
  EXPECT_EQ(config["handlers"]["logConsoleHandler"]["filename"], out + "/log/orvik.log");
  EXPECT_EQ(config["handlers"]["alertHandler"]["filename"], out + "/log/orvik.alert.log");
  EXPECT_EQ(config["handlers"]["consoleHandler"], saved_["handlers"]["consoleHandler"]);
  EXPECT_EQ(platform::log::levelName(15), "DETAIL");

  // DETAIL is 15 and INFO is 20, so at this level the console handler drops the detail message
  // while the log file still takes it.
  config["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(config);
  testing::internal::CaptureStderr();
  orvik::DualCloudBase::detail(platform::log::getLogger("orvik.arm.terraform"), "revert data");
  platform::log::getLogger("orvik").warning("alert");
  const std::string console = testing::internal::GetCapturedStderr();
  platform::log::resetForTests();

  const std::string logFile = testsupport::readFile(out + "/log/orvik.log");
  const std::string alertFile = testsupport::readFile(out + "/log/orvik.alert.log");
  EXPECT_NE(logFile.find(" revert data\n"), std::string::npos) << logFile;
  EXPECT_EQ(alertFile.find("revert data"), std::string::npos);
  EXPECT_NE(alertFile.find(" alert\n"), std::string::npos);
  // The whole captured text is compared, so this shows both that the warning arrives as its bare
  // message and that the detail message stayed off the console.
  EXPECT_EQ(console, "alert\n");

  // A second call fails on the level before touching the configuration.
  config = saved_;
  try {
    Common::initLogLocation({{"terraform", {{"terraform_output", "/elsewhere"}}}});
    ADD_FAILURE() << "second call accepted";
  } catch (const AttributeError& e) {
    EXPECT_EQ(std::string(e.what()), "DETAIL already defined in logging module");
  }
  // The configuration was put back just before the refused call, so equality here proves that no
  // "/elsewhere" path was written into it.
  EXPECT_EQ(config, saved_);
}

TEST_F(DualCloudBaseTest, InitLogLocationFolderForms) {
  testsupport::TempDir dir;
  fs::create_directories(dir.path() + "/kept/log");
  struct Case {
    Json output;
    std::string logFile;
  };
  const std::vector<Case> cases{
      {dir.path() + "/a/", dir.path() + "/a//log/orvik.log"},  // joined as text
      {dir.path() + "/kept", dir.path() + "/kept/log/orvik.log"},  // folder already there
  };
  for (const auto& c : cases) {
    // Each initLogLocation call adds DETAIL again and would be refused on the second round without
    // this.
    Common::forgetAddedLevelsForTests();
    Json& config = Common::initLogLocation({{"terraform", {{"terraform_output", c.output}}}});
    EXPECT_EQ(config["handlers"]["logConsoleHandler"]["filename"], c.logFile);
    EXPECT_EQ(config["handlers"]["logConsoleHandler"]["level"], 15);
    // The log folder exists after the call in both cases, whether it had to be created or was
    // there before.
    EXPECT_TRUE(fs::is_directory(fs::path(c.logFile).parent_path()));
  }
  // A number is used in its text form (relative to the working directory: only the name).
  Common::forgetAddedLevelsForTests();
  // The relative folder "2024" is created under the working directory, which belongs to the whole
  // process. The test moves into its temporary folder for the call and moves back before checking
  // anything, so a failed check cannot leave later tests in a removed folder.
  fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  Json& config = Common::initLogLocation({{"terraform", {{"terraform_output", 2024}}}});
  fs::current_path(cwd);
  EXPECT_EQ(config["handlers"]["alertHandler"]["filename"], "2024/log/orvik.alert.log");
  // A missing section fails after DETAIL is in place.
  Common::forgetAddedLevelsForTests();
  EXPECT_THROW(Common::initLogLocation(Json::object()), platform::KeyError);
  EXPECT_EQ(Common::methodLevel("detail"), 15);
}

TEST_F(DualCloudBaseTest, YamlThroughTheAzureLoaderAndTargetFolder) {
  testsupport::TempDir dir;
  const std::string file = dir.write("my.yaml",
                                     "label: AZURE\n"
                                     "account_info:\n"
                                     "  - subscription_id: 0123\n"
                                     "terraform:\n"
                                     "  tmp_folder_id: YAML_ID\n");
  Json data = Common::convert_yaml_to_json(file);
  EXPECT_EQ(data["label"], "AZURE");
  // The file has 0123 without quotes, which YAML 1.1 would read as the octal number 83. The loader
  // must keep it as text, or the leading zero of an id would be lost.
  EXPECT_EQ(data["account_info"][0]["subscription_id"], "0123");
  EXPECT_EQ(Common::getLabel(data), "AZURE");
  // The YAML above sets no module source, so this is the path returned without one.
  EXPECT_EQ(Common::getTerraformModuleSrcAttribute(data), "../module_aws_brownfield_spoke_vpc");

  // The tag is the one the AWS side makes: the file's own name.
  Common::setupTargetFolder(data, file, "/data/out");
  EXPECT_EQ(orvik::arm::res::Globals::getTag(), std::optional<std::string>("my-yaml"));
  EXPECT_EQ(orvik::arm::res::Globals::getAccountPath(), "/data/out");
  // With YAML_ID as the folder id, the tag becomes part of the path: "my.yaml" gives the tag
  // "my-yaml" and the folder "tmp-my-yaml".
  EXPECT_EQ(orvik::arm::res::Globals::getTmpPath(), "/data/out/tmp/tmp-my-yaml");
  data["terraform"]["tmp_folder_id"] = "OTHER";
  Common::setupTargetFolder(data, "my.yaml", "/data/out");
  // With another folder id the path is the plain tmp folder, so the one set by the earlier call
  // must not survive in the shared state.
  EXPECT_EQ(orvik::arm::res::Globals::getTmpPath(), "/data/out/tmp");

  EXPECT_ANY_THROW(Common::convert_yaml_to_json(dir.file("missing.yaml")));
}

TEST_F(DualCloudBaseTest, DataPathSearchesTheBasesInOrder) {
  testsupport::TempDir dir;
  auto& bases = orvik::DualCloudBase::BASE_PATHS();
  // `bases` refers to the shared search list while `saved` is a copy of it, needed to restore the
  // list at the end of the test.
  const auto saved = bases;
  fs::create_directories(dir.path() + "/b/migration/orvik_suite");
  fs::create_directories(dir.path() + "/c/migration/orvik_suite");
  bases = {dir.path() + "/a", dir.path() + "/b", dir.path() + "/c"};
  // "/a" has no data folder, while "/b" and "/c" both do. Getting "/b" shows that a base without
  // the folder is skipped and that the first match wins.
  EXPECT_EQ(Common::get_data_path(), fs::path(dir.path() + "/b/migration/orvik_suite"));
  // With only the base that lacks the folder left, the search runs out and must throw instead of
  // returning a path that does not exist.
  bases = {dir.path() + "/a"};
  try {
    Common::get_data_path();
    ADD_FAILURE() << "no data folder accepted";
  } catch (const orvik::FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Orvik suite data directory could not be found.");
  }
  bases = saved;
}

}  // namespace

}  // namespace DualCloudBase_test
