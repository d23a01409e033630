// The Terraform-folder maintenance command: its three file actions on a temporary account folder
// (tagging, untagging, removal, the switch-traffic guard, VPC selection, dry runs), the igw_id
// rewrite of the working folder, and the command as a process (exit statuses, usage text, the
// action loop over accounts).
#include <gtest/gtest.h>
#include "tests/support/paths.h"
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "orvik/_planaid.h"
#include "orvik/res/Globals.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/log_lines.h"
#include "tests/support/sys_support.h"

namespace orvik::planaid_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;
namespace pa = _planaid;
using Lines = std::vector<std::string>;

// Module texts for the guard in pre_destroy. With kFalse a file may be tagged; kTrue makes the
// guard refuse it unless -f is given.
const std::string kFalse = "module \"m\" {\n  switch_traffic = false\n}\n";
const std::string kTrue = "module \"m\" {\n  switch_traffic = true\n}\n";

// The id is the one field listVpcs needs from a VPC entry; the region comes from the enclosing
// entry.
Json vpcEntry(const std::string& id) { return Json{{"vpc_id", id}}; }

// Two regions; vpc-b sits in both.
Json account() {
  // A file stem is aws-, the region, a dash and the VPC id, so this account stands for
  // aws-us-east-1-vpc-a, aws-us-east-1-vpc-b and aws-us-west-2-vpc-b. The doubled vpc-b shows the
  // difference between walking the whole account and stopping at a selected id.
  return Json{
      {"account_id", "111122223333"},
      {"regions",
       Json::array({Json{{"region", "us-east-1"},
                         {"vpcs", Json::array({vpcEntry("vpc-a"), vpcEntry("vpc-b")})}},
                    Json{{"region", "us-west-2"}, {"vpcs", Json::array({vpcEntry("vpc-b")})}}})}};
}

// Goes through the command's own parser, so pre_destroy sees the same defaults as in a real run:
// no --vpc means the whole account, no -f means the guard is on. The YAML name is there because
// the parser insists on one.
platform::cli::Args options(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"discovery.yaml", "--pre_destroy"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return pa::parser().parse(argv);
}

// Calls the file actions in this process on a temporary folder and checks two things after each:
// the names left in the folder and the exact log records.
class PlanaidFiles : public testing::Test {
 protected:
  // The dry-run flag is global to the process, so it is cleared on both sides of a test; one that
  // ends with the flag set would otherwise turn the next test's renames into mere log lines.
  void SetUp() override { res::Globals::setDryRun(false); }
  void TearDown() override { res::Globals::setDryRun(false); }

  std::string folder() const { return dir.path(); }
  void put(const std::string& name, const std::string& content = "x\n") {
    dir.write(name, content);
  }
  // Top-level names as a set, so comparisons do not depend on the listing order. The set is
  // complete before it is returned, which lets callers delete files while looping over it.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.insert(e.path().filename());
    return out;
  }
  // The records in a stable order (the folder's listing order is not fixed).
  Lines sorted() const {
    // Sorts a copy; the log itself keeps its order for the checks that use front(), back() and
    // at().
    Lines out = log.lines();
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives a record's position so that two records can be compared for order. A missing record
  // fails the test here, and the index returned is then the number of records.
  std::size_t at(const std::string& line) const {
    auto it = std::find(log.lines().begin(), log.lines().end(), line);
    EXPECT_NE(it, log.lines().end()) << line;
    return it - log.lines().begin();
  }

  testsupport::TempDir dir;
  // A record reads as level, one blank, message. Messages about single files are themselves
  // indented by two blanks, hence the three blanks after INFO in the expected lines.
  test::LogLines log{"orvik"};
};

TEST(PlanaidHelpers, SelectionAndAffixes) {
  EXPECT_EQ(pa::listVpcs(account(), std::nullopt),
            (Lines{"aws-us-east-1-vpc-a", "aws-us-east-1-vpc-b", "aws-us-west-2-vpc-b"}));
  // An id stops the walk at its first entry.
  EXPECT_EQ(pa::listVpcs(account(), std::string("vpc-b")), Lines{"aws-us-east-1-vpc-b"});
  // An empty id is a selection that matches nothing; it is not the same as nullopt, which selects
  // the whole account.
  EXPECT_TRUE(pa::listVpcs(account(), std::string("vpc-zz")).empty());
  EXPECT_TRUE(pa::listVpcs(account(), std::string("")).empty());

  // Without a selection the region of the first entry is needed to build its stems, so its absence
  // throws instead of the entry being passed over.
  Json noRegion = account();
  noRegion["regions"][0].erase("region");
  EXPECT_THROW(pa::listVpcs(noRegion, std::nullopt), platform::KeyError);
  // With a selection only the matching entry's region is read.
  noRegion["regions"][0]["vpcs"] = Json::array();
  // The first region now has no VPCs, so nothing matches there and its missing name is not asked
  // for; the walk goes on to vpc-b in us-west-2.
  EXPECT_EQ(pa::listVpcs(noRegion, std::string("vpc-b")), Lines{"aws-us-west-2-vpc-b"});
  Json noVpcs = account();
  // A null list is an error, unlike the empty list above, which is simply walked past.
  noVpcs["regions"][1]["vpcs"] = nullptr;
  EXPECT_THROW(pa::listVpcs(noVpcs, std::nullopt), platform::TypeError);

  EXPECT_EQ(pa::removeprefix("/a/aws-x.tf", "/a/"), "aws-x.tf");
  EXPECT_EQ(pa::removeprefix("aws-x.tf", "/a/"), "aws-x.tf");
  EXPECT_EQ(pa::removesuffix("aws-x.tf.destroy", ".tf.destroy"), "aws-x");
  EXPECT_EQ(pa::removesuffix("aws-x.tf", ".tf.destroy"), "aws-x.tf");
  // The text is shorter than the suffix, so the length has to be compared before the end is cut
  // out.
  EXPECT_EQ(pa::removesuffix(".tf", ".tf.destroy"), ".tf");
}

TEST_F(PlanaidFiles, TagUntagAndRemoveRoundTrip) {
  // The .tf files carry kFalse to get past the guard. The variables files hold only filler, as the
  // guard does not look at them. There is no file for vpc-b in us-east-1, and that stem is passed
  // over without a record.
  put("aws-us-east-1-vpc-a.tf", kFalse);
  put("aws-us-east-1-vpc-a.auto.tfvars");
  put("aws-us-west-2-vpc-b.tf", kFalse);
  put("aws-us-west-2-vpc-b.auto.tfvars");
  // Its switch_traffic is true, so if the action so much as examined this file, an ERROR would
  // show up in the exact record list below.
  put("aws-extra.tf", kTrue);                 // no VPC of the account
  put("aws-us-east-1-vpc-other.tf", kFalse);  // a VPC of another account

  pa::pre_destroy(account(), folder(), options({}));
  const std::set<std::string> others{"aws-extra.tf", "aws-us-east-1-vpc-other.tf"};
  std::set<std::string> tagged = others;
  for (const char* f :
       {"aws-us-east-1-vpc-a.tf.destroy", "aws-us-east-1-vpc-a.auto.tfvars.destroy",
        "aws-us-west-2-vpc-b.tf.destroy", "aws-us-west-2-vpc-b.auto.tfvars.destroy"})
    tagged.insert(f);
  EXPECT_EQ(names(), tagged);
  EXPECT_EQ(log.lines().front(), "INFO - Tag VPC TF files in 111122223333 for terraform destroy");
  // Compared sorted, because the order between VPCs is not fixed; the order within a pair is
  // checked separately below.
  EXPECT_EQ(
      sorted(),
      (Lines{"INFO   aws-us-east-1-vpc-a.auto.tfvars to aws-us-east-1-vpc-a.auto.tfvars.destroy",
             "INFO   aws-us-east-1-vpc-a.tf to aws-us-east-1-vpc-a.tf.destroy",
             "INFO   aws-us-west-2-vpc-b.auto.tfvars to aws-us-west-2-vpc-b.auto.tfvars.destroy",
             "INFO   aws-us-west-2-vpc-b.tf to aws-us-west-2-vpc-b.tf.destroy",
             "INFO - Tag VPC TF files in 111122223333 for terraform destroy"}));
  // Within a pair the .tf goes first and its variables file follows.
  EXPECT_LT(
      at("INFO   aws-us-east-1-vpc-a.tf to aws-us-east-1-vpc-a.tf.destroy"),
      at("INFO   aws-us-east-1-vpc-a.auto.tfvars to aws-us-east-1-vpc-a.auto.tfvars.destroy"));
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf.destroy"), kFalse);

  // Already tagged: nothing matches any more.
  log.clear();
  // The .tf.destroy names no longer end in .tf, so a repeated run finds no candidate and adds no
  // second .destroy.
  pa::pre_destroy(account(), folder(), options({"--vpc", "vpc-a"}));
  EXPECT_EQ(log.lines().back(), "INFO   Nothing to tag");
  EXPECT_EQ(names(), tagged);

  log.clear();
  pa::restore(account(), folder(), std::string("vpc-a"));
  // With one VPC selected the order of the records is fixed, so they are compared unsorted.
  EXPECT_EQ(log.lines(), (Lines{"INFO - Un-tag VPC TF files in 111122223333",
                                "INFO   aws-us-east-1-vpc-a.tf.destroy to aws-us-east-1-vpc-a.tf",
                                "INFO   aws-us-east-1-vpc-a.auto.tfvars.destroy to "
                                "aws-us-east-1-vpc-a.auto.tfvars"}));
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf"), kFalse);

  // Removal takes the tagged files of vpc-b only; untagged ones are never removed.
  log.clear();
  // No VPC is selected, yet vpc-a's files survive: the restore above took their .destroy ending
  // away, and removal goes by that ending.
  pa::post_destory(account(), folder(), std::nullopt);
  std::set<std::string> left = others;
  left.insert("aws-us-east-1-vpc-a.tf");
  left.insert("aws-us-east-1-vpc-a.auto.tfvars");
  EXPECT_EQ(names(), left);
  EXPECT_EQ(log.lines(), (Lines{"INFO - Remove the tagged VPC TF files in 111122223333",
                                "INFO   remove aws-us-west-2-vpc-b.tf.destroy",
                                "INFO   remove aws-us-west-2-vpc-b.auto.tfvars.destroy"}));
  log.clear();
  pa::post_destory(account(), folder(), std::nullopt);
  EXPECT_EQ(log.lines().back(), "INFO   Nothing to remove");
}

TEST_F(PlanaidFiles, DryRunsLogAndChangeNothing) {
  // One action with the files it starts from and its exact records. Each case stays with a single
  // VPC so that the order of the records is known.
  struct Case {
    std::string name;
    std::vector<std::string> files;
    std::function<void()> action;
    Lines expected;
  };
  // The lambdas below hold acc and f by reference, so both must outlive the table.
  const Json acc = account();
  const std::string f = folder();
  const std::vector<Case> cases{
      {"pre_destroy",
       {"aws-us-east-1-vpc-a.tf", "aws-us-east-1-vpc-a.auto.tfvars"},
       [&] {
         pa::pre_destroy(acc, f, options({"--vpc", "vpc-a"}));
       },
       {"INFO - Tag VPC TF files in 111122223333 for terraform destroy",
        "INFO   aws-us-east-1-vpc-a.tf to aws-us-east-1-vpc-a.tf.destroy",
        "INFO   aws-us-east-1-vpc-a.auto.tfvars to aws-us-east-1-vpc-a.auto.tfvars.destroy"}},
      // The variables-file message of a restore belongs to its rename: a dry run has neither.
      {"restore",
       {"aws-us-east-1-vpc-a.tf.destroy", "aws-us-east-1-vpc-a.auto.tfvars.destroy"},
       [&] { pa::restore(acc, f, std::string("vpc-a")); },
       {"INFO - Un-tag VPC TF files in 111122223333",
        "INFO   aws-us-east-1-vpc-a.tf.destroy to aws-us-east-1-vpc-a.tf"}},
      {"post_destory",
       {"aws-us-east-1-vpc-a.tf.destroy", "aws-us-east-1-vpc-a.auto.tfvars.destroy"},
       [&] { pa::post_destory(acc, f, std::string("vpc-a")); },
       {"INFO - Remove the tagged VPC TF files in 111122223333",
        "INFO   remove aws-us-east-1-vpc-a.tf.destroy",
        "INFO   remove aws-us-east-1-vpc-a.auto.tfvars.destroy"}},
  };
  // Set after the table is built, which is early enough: the actions read the flag when they are
  // called. TearDown clears it.
  res::Globals::setDryRun(true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& n : names()) fs::remove(dir.file(n));
    // All files get kFalse, so the guard has no reason to refuse the .tf in the pre_destroy case.
    for (const auto& n : c.files) put(n, kFalse);
    const auto before = names();
    log.clear();
    c.action();
    EXPECT_EQ(log.lines(), c.expected);
    EXPECT_EQ(names(), before);
  }
}

// Feeds the guard one file content after another. A content is either accepted and the pair
// tagged, or refused, and then the same files are tried again with -f.
TEST_F(PlanaidFiles, SwitchTrafficGuard) {
  const std::string missingLine = "  **Error** switch_traffic attribute is missing in ";
  const std::string isTrue = "  **Error** switch_traffic is true in ";
  struct Case {
    // tagged says whether the pair is renamed without -f. missing says that no switch_traffic line
    // is found, which adds a record of its own.
    std::string content;
    bool tagged;
    bool missing;
  };
  // The guard takes the first switch_traffic line and accepts only a lower-case false after
  // blanks. In the second case false comes before true and the pair is tagged; in the third the
  // order is reversed and it is refused. Extra blanks and a trailing comment do no harm, but a tab
  // before the name or before the value does.
  const std::vector<Case> cases{
      {"  switch_traffic  =   false # yet\n", true, false},
      {"a = 1\nswitch_traffic = false\nswitch_traffic = true\n", true, false},  // first decides
      {"switch_traffic = true\nswitch_traffic = false\n", false, false},
      {"\tswitch_traffic = false\n", false, false},  // only blanks may indent
      {"switch_traffic = False\n", false, false},
      {"switch_traffic=\tfalse\n", false, false},
      {"igw_id = \"igw-1\"\n", false, true},
  };
  // The guard's ERRORs give the full path, while the rename records give bare file names.
  const std::string tf = dir.file("aws-us-east-1-vpc-a.tf");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    for (const auto& n : names()) fs::remove(dir.file(n));
    put("aws-us-east-1-vpc-a.tf", c.content);
    put("aws-us-east-1-vpc-a.auto.tfvars");
    log.clear();
    pa::pre_destroy(account(), folder(), options({"--vpc", "vpc-a"}));
    if (c.tagged) {
      EXPECT_EQ(names(), (std::set<std::string>{"aws-us-east-1-vpc-a.tf.destroy",
                                                "aws-us-east-1-vpc-a.auto.tfvars.destroy"}));
      // The header and one record for each of the two renames.
      EXPECT_EQ(log.lines().size(), 3u);
      continue;
    }
    // A refused .tf holds its variables file back as well, so the pair never ends up half tagged.
    EXPECT_EQ(names(),
              (std::set<std::string>{"aws-us-east-1-vpc-a.tf", "aws-us-east-1-vpc-a.auto.tfvars"}));
    Lines expected{"INFO - Tag VPC TF files in 111122223333 for terraform destroy"};
    if (c.missing) expected.push_back("ERROR " + missingLine + tf);
    // The is-true record closes each refusal in this table, also for False and for a missing
    // attribute; in the latter case the missing record comes before it.
    expected.push_back("ERROR " + isTrue + tf);
    expected.push_back("INFO   Nothing to tag");
    EXPECT_EQ(log.lines(), expected);

    // Forced: tagged without the test.
    log.clear();
    // Runs on the files the refusal has just left in place, so the content is the same and -f is
    // the only difference.
    pa::pre_destroy(account(), folder(), options({"--vpc", "vpc-a", "-f"}));
    EXPECT_EQ(names(), (std::set<std::string>{"aws-us-east-1-vpc-a.tf.destroy",
                                              "aws-us-east-1-vpc-a.auto.tfvars.destroy"}));
    // Looks for ERROR at the start of a record only. With -f even the missing attribute is not
    // reported.
    for (const auto& l : log.lines()) EXPECT_EQ(l.rfind("ERROR", 0), std::string::npos) << l;
  }
}

// A rename never replaces a file: the ERROR names both files, both stay, and a dry run finds
// the same conflict.
TEST_F(PlanaidFiles, RenamesNeverOverwriteAndPartialPairs) {
  const std::string tf = folder() + "/aws-us-east-1-vpc-a.tf";
  // The message begins with the occupied target and then names the source that was held back.
  const std::string refused = "ERROR   **Error** " + tf + ".destroy already exists: " + tf +
                              " is not renamed onto it, both files are kept";
  put("aws-us-east-1-vpc-a.tf", kFalse);
  put("aws-us-east-1-vpc-a.tf.destroy", "stale\n");
  // Neither round changes a file, so the real run meets the same conflict as the dry run and must
  // log the same records.
  for (bool dry : {true, false}) {
    log.clear();
    res::Globals::setDryRun(dry);
    pa::pre_destroy(account(), folder(), options({"--vpc", "vpc-a"}));
    EXPECT_EQ(names(), (std::set<std::string>{"aws-us-east-1-vpc-a.tf",
                                              "aws-us-east-1-vpc-a.tf.destroy"}));
    EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf.destroy"), "stale\n");
    // The rename is announced before the target is checked, so the INFO record stands even though
    // the ERROR follows. A refused rename does not count as work, hence the closing Nothing to
    // tag.
    EXPECT_EQ(log.lines(),
              (Lines{"INFO - Tag VPC TF files in 111122223333 for terraform destroy",
                     "INFO   aws-us-east-1-vpc-a.tf to aws-us-east-1-vpc-a.tf.destroy", refused,
                     "INFO   Nothing to tag"}));
  }
  // Un-tagging onto an untagged file (and its variables file) is refused the same way.
  log.clear();
  put("aws-us-east-1-vpc-a.auto.tfvars.destroy", "tagged vars\n");
  put("aws-us-east-1-vpc-a.auto.tfvars", "vars\n");
  pa::restore(account(), folder(), std::nullopt);
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf"), kFalse);
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.auto.tfvars"), "vars\n");
  // Both halves of the pair now exist tagged and untagged, which makes four files, and all of them
  // must remain.
  EXPECT_EQ(names().size(), 4u);
  // Record 0 is the header, record 1 announces the rename and record 2 is the refusal.
  EXPECT_EQ(log.lines().at(2), "ERROR   **Error** " + tf + " already exists: " + tf +
                                   ".destroy is not renamed onto it, both files are kept");
  // Frees the target of the .tf but not that of the variables file, so the next restore succeeds
  // for the first half of the pair and is refused for the second.
  fs::remove(dir.file("aws-us-east-1-vpc-a.tf"));
  log.clear();
  pa::restore(account(), folder(), std::nullopt);
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf"), "stale\n");
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.auto.tfvars"), "vars\n");
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.auto.tfvars.destroy"), "tagged vars\n");
  // The refusal is the last record: the .tf did come back, so there is no Nothing to un-tag after
  // it.
  EXPECT_EQ(log.lines().back().rfind("ERROR   **Error** " + folder() +
                                         "/aws-us-east-1-vpc-a.auto.tfvars already exists",
                                     0),
            0u)
      << log.lines().back();
  fs::remove(dir.file("aws-us-east-1-vpc-a.auto.tfvars.destroy"));
  fs::remove(dir.file("aws-us-east-1-vpc-a.auto.tfvars"));

  // A .tf without variables file is tagged alone.
  put("aws-us-east-1-vpc-a.tf", kFalse);
  log.clear();
  pa::pre_destroy(account(), folder(), options({"--vpc", "vpc-a"}));
  // The missing variables file is not an error and gets no record; the header and one rename are
  // all that is logged.
  EXPECT_EQ(names(), std::set<std::string>{"aws-us-east-1-vpc-a.tf.destroy"});
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf.destroy"), kFalse);
  EXPECT_EQ(log.lines().size(), 2u);

  // Removal of a tagged .tf whose variables file is untagged leaves the latter alone.
  put("aws-us-east-1-vpc-a.auto.tfvars");
  log.clear();
  pa::post_destory(account(), folder(), std::string("vpc-a"));
  // Removal goes by the .destroy ending for each half of the pair, so the untagged variables file
  // stays.
  EXPECT_EQ(names(), std::set<std::string>{"aws-us-east-1-vpc-a.auto.tfvars"});
  EXPECT_EQ(log.lines().size(), 2u);

  // A variables file alone is never touched.
  put("aws-us-east-1-vpc-a.auto.tfvars.destroy");
  log.clear();
  pa::restore(account(), folder(), std::nullopt);
  // The .tf decides whether there is a pair at all. Without a tagged .tf, the tagged variables
  // file is neither renamed nor reported.
  EXPECT_EQ(log.lines().back(), "INFO   Nothing to un-tag");
  EXPECT_EQ(names().size(), 2u);
}

TEST_F(PlanaidFiles, SelectionMissesAndFailures) {
  put("aws-us-east-1-vpc-a.tf", kFalse);
  put("aws-us-west-2-vpc-b.tf", kFalse);
  // A VPC listed under two regions: the selection takes the first region's stem only.
  pa::pre_destroy(account(), folder(), options({"--vpc", "vpc-b"}));
  EXPECT_EQ(names(), (std::set<std::string>{"aws-us-east-1-vpc-a.tf", "aws-us-west-2-vpc-b.tf"}));
  EXPECT_EQ(log.lines().back(), "INFO   Nothing to tag");

  // An empty --vpc behaves like an unknown id and tags nothing. Were it taken as no selection, an
  // empty shell variable would tag the whole account.
  for (const char* vpc : {"vpc-zz", ""}) {
    log.clear();
    pa::pre_destroy(account(), folder(), options({"--vpc", vpc}));
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines().back(), "INFO   Nothing to tag");
  }
  log.clear();
  // A folder that does not exist counts as one with no files, so an account without output does
  // not stop the run.
  pa::restore(account(), dir.file("no-such-folder"), std::nullopt);
  EXPECT_EQ(log.lines(),
            (Lines{"INFO - Un-tag VPC TF files in 111122223333", "INFO   Nothing to un-tag"}));

  Json noRegions = account();
  noRegions.erase("regions");
  EXPECT_THROW(pa::restore(noRegions, folder(), std::nullopt), platform::KeyError);
  // A Terraform file that cannot be opened ends the action.
  fs::create_symlink("nowhere", dir.file("aws-us-east-1-vpc-b.tf"));
  fs::remove(dir.file("aws-us-east-1-vpc-a.tf"));
  // The link is listed like a file, but its target does not exist. Its name is the stem chosen for
  // vpc-b, so the guard tries to read it and the failure comes out as an exception rather than as
  // a skipped file.
  EXPECT_ANY_THROW(pa::pre_destroy(account(), folder(), options({"--vpc", "vpc-b"})));
}

// Runs the body in `folder` as the working folder, then returns to where it was.
class InFolder {
 public:
  // cigwid and rigwid take no folder and work in the current one, so the test has to move there.
  // The old path is stored before the change; it could not be found afterwards.
  explicit InFolder(const std::string& folder) : previous_(fs::current_path()) {
    fs::current_path(folder);
  }
  // Also runs when the test body is left early. As a local of the test it goes before the
  // fixture's temporary folder, so the process is not left standing in a deleted folder.
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST_F(PlanaidFiles, IgwIdLinesAreCommentedAndBroughtBack) {
  const std::string original =
      "module \"m\" {\n"
      "  igw_id = \"igw-1\"\n"
      "\tigw_id = \"tab\"\n"
      "  #igw_id = \"done\"\n"
      "  x = igw_id\n"
      "igw_id_list = []\n"
      "}";  // no final line end
  // A line is commented when igw_id follows nothing but blanks, and those blanks are dropped: the
  // two-blank line becomes #igw_id at column one. A tab, an existing # or text in front keeps a
  // line as it is. The match is on the beginning of the name, so igw_id_list is commented too. The
  // missing final line end stays missing.
  const std::string commented =
      "module \"m\" {\n"
      "#igw_id = \"igw-1\"\n"
      "\tigw_id = \"tab\"\n"
      "  #igw_id = \"done\"\n"
      "  x = igw_id\n"
      "#igw_id_list = []\n"
      "}";
  put("aws-us-east-1-vpc-a.tf", original);
  put("aws-plain.tf", "a = 1\r\n");
  put("other.tf", "  igw_id = 1\n");
  // From here on the .tf names in the records are relative to this folder.
  InFolder cwd(folder());

  res::Globals::setDryRun(true);
  pa::cigwid();
  EXPECT_EQ(names().size(), 3u);
  // Kept to show that the real run logs exactly what the dry run announced.
  const Lines dryLines = sorted();
  EXPECT_EQ(dryLines, (Lines{"INFO aws-plain.tf -> aws-plain.tf.igwid",
                             "INFO aws-us-east-1-vpc-a.tf -> aws-us-east-1-vpc-a.tf.igwid"}));
  res::Globals::setDryRun(false);
  log.clear();
  pa::cigwid();
  EXPECT_EQ(sorted(), dryLines);
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf"), commented);
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf.igwid"), original);
  // Has no igw_id line and still gets a backup; its CRLF line end must come through the rewrite
  // unchanged.
  EXPECT_EQ(dir.read("aws-plain.tf"), "a = 1\r\n");
  // Contains an igw_id line but is neither rewritten nor backed up, as its name does not start
  // with aws-.
  EXPECT_EQ(dir.read("other.tf"), "  igw_id = 1\n");

  // A second run keeps the first backups.
  log.clear();
  // The .tf is already commented now. Backing it up again would put the commented text over the
  // original and leave nothing to bring back.
  pa::cigwid();
  EXPECT_EQ(sorted(), (Lines{"INFO aws-plain.tf.igwid already exists",
                             "INFO aws-us-east-1-vpc-a.tf.igwid already exists"}));
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf.igwid"), original);

  res::Globals::setDryRun(true);
  log.clear();
  pa::rigwid();
  EXPECT_EQ(log.lines().size(), 2u);
  // Three .tf files and two backups: the dry run announces both renames and makes neither.
  EXPECT_EQ(names().size(), 5u);
  res::Globals::setDryRun(false);
  // A backup whose Terraform file is gone still comes back.
  fs::remove(dir.file("aws-plain.tf"));
  log.clear();
  pa::rigwid();
  EXPECT_EQ(sorted(), (Lines{"INFO aws-plain.tf.igwid -> aws-plain.tf",
                             "INFO aws-us-east-1-vpc-a.tf.igwid -> aws-us-east-1-vpc-a.tf"}));
  // The backups are renamed, not copied, so they are gone and a later cigwid can make new ones.
  EXPECT_EQ(names(), (std::set<std::string>{"aws-plain.tf", "aws-us-east-1-vpc-a.tf", "other.tf"}));
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf"), original);
  EXPECT_EQ(dir.read("aws-plain.tf"), "a = 1\r\n");
  log.clear();
  pa::rigwid();
  // With no backup there is no record at all, not even a closing line as the tag actions have.
  EXPECT_TRUE(log.lines().empty());

  // A commented file edited since is someone's work: the backup does not replace it.
  pa::cigwid();
  put("aws-us-east-1-vpc-a.tf", "edited\n");
  log.clear();
  pa::rigwid();
  // The rename is announced for both files and the ERROR is added for the refused one; sorting
  // brings it to the front. The commented .tf was replaced earlier, so an existing target alone is
  // no obstacle: what counts is that its content has changed since cigwid wrote it.
  EXPECT_EQ(sorted(),
            (Lines{"ERROR   **Error** aws-us-east-1-vpc-a.tf already exists: "
                   "aws-us-east-1-vpc-a.tf.igwid is not renamed onto it, both files are kept",
                   "INFO aws-plain.tf.igwid -> aws-plain.tf",
                   "INFO aws-us-east-1-vpc-a.tf.igwid -> aws-us-east-1-vpc-a.tf"}));
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf"), "edited\n");
  EXPECT_EQ(dir.read("aws-us-east-1-vpc-a.tf.igwid"), original);
  // One refusal does not keep the other backup from coming back.
  EXPECT_EQ(dir.read("aws-plain.tf"), "a = 1\r\n");
}

// ---- the command as a process ----

struct Result {
  int status = -1;
  std::string out;
  std::string err;  // the console log
};

// Starts the built tool in a temporary folder and judges it by exit status, console output and the
// files below out. No state of this process reaches it, so dry runs are asked for by option and
// not through Globals.
class PlanaidTool : public testing::Test {
 protected:
  // Two accounts; the first has vpc-a (switched) and vpc-b, the second vpc-c.
  std::string writeYaml(const std::string& extra = "") {
    // The extra text lands right after the terraform_output line, so it must end with a line end,
    // and lines indented by two blanks join the terraform section. The account ids are quoted to
    // stay text: 012345678901 would risk losing its leading zero as a number.
    return dir.write("discovery.yaml",
                     "terraform:\n"
                     "  terraform_output: " +
                         dir.file("out") + "\n" + extra +
                         "account_info:\n"
                         "  - account_id: '012345678901'\n"
                         "    regions:\n"
                         "      - region: us-east-1\n"
                         "        vpcs:\n"
                         "          - vpc_id: vpc-a\n"
                         "          - vpc_id: vpc-b\n"
                         "  - account_id: '222233334444'\n"
                         "    regions:\n"
                         "      - region: eu-west-1\n"
                         "        vpcs:\n"
                         "          - vpc_id: vpc-c\n");
  }
  void writeFolders() {
    // vpc-a is the one file the guard refuses, which gives the first account an ERROR while its
    // other VPC and the second account can still be worked on.
    dir.write("out/012345678901/aws-us-east-1-vpc-a.tf", kTrue);
    dir.write("out/012345678901/aws-us-east-1-vpc-b.tf", kFalse);
    dir.write("out/222233334444/aws-eu-west-1-vpc-c.tf", kFalse);
    dir.write("out/222233334444/aws-eu-west-1-vpc-c.auto.tfvars", "x\n");
  }
  std::set<std::string> files() const {
    std::set<std::string> out;
    // The early stops end before out is created, and iterating over a missing folder would throw.
    if (!fs::exists(dir.file("out"))) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir.file("out"))) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir.file("out")).string());
    }
    return out;
  }
  Result run(const std::string& args) {
    const std::string tool = std::string(ORVIK_TOOLS_DIR) + "/orvik.planaid";
    // The tool runs inside the folder, so the YAML can be named without a path. The arguments pass
    // through the shell, so '' arrives as an empty argument. Input comes from /dev/null so that
    // the tool cannot wait for a terminal.
    const std::string cmd = "cd " + dir.path() + " && " + tool + " " + args + " >" +
                            dir.file("stdout") + " 2>" + dir.file("stderr") + " </dev/null";
    Result r;
    int raw = std::system(cmd.c_str());
    // std::system gives a wait status, not an exit code: exit 40 has to be unpacked before it
    // compares equal to 40. If the shell did not exit normally the result is -1, which no
    // expectation accepts.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = testsupport::readFile(dir.file("stdout"));
    r.err = testsupport::readFile(dir.file("stderr"));
    fs::remove(dir.file("stdout"));
    fs::remove(dir.file("stderr"));
    return r;
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  testsupport::TempDir dir;
};

// Compared as one block directly behind the reason, so a changed or added line in the usage text
// fails the test.
const std::string kUsage =
    "usage:\n"
    "  orvik.planaid --pre_destroy discovery.yaml\n"
    "  orvik.planaid --pre_destroy <discovery>.yaml --vpc <vpc-id>\n"
    "  orvik.planaid --post_destroy discovery.yaml\n"
    "  orvik.planaid --post_destroy <discovery>.yaml --vpc <vpc-id>\n"
    "  orvik.planaid --restore discovery.yaml\n"
    "  orvik.planaid --restore discovery.yaml --vpc <vpc-id>\n"
    "  orvik.planaid --s3download discovery.yaml\n";

TEST_F(PlanaidTool, EarlyStops) {
  Result missing = run("--restore missing.yaml");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "YAML File missing.yaml does not exist\n");
  Result folder = run("--restore .");
  EXPECT_EQ(folder.status, 1);
  EXPECT_EQ(folder.out, "");
  EXPECT_EQ(folder.err, "YAML File . is a folder\n");
  // These stops come before the log files are opened, so no output folder appears.
  EXPECT_FALSE(fs::exists(dir.file("out")));
  Result empty = run("--restore ''");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "Missing input yaml! Please name the YAML file on the command line\n");
  writeYaml();
  writeFolders();
  const auto before = files();

  // Picking no action or two stops the run before its work: the reason, then the usage.
  Result none = run("discovery.yaml --dry_run");
  EXPECT_EQ(none.status, 1);
  EXPECT_TRUE(
      has(none.err, "Pick an option: --pre_destroy, --post_destroy, or --restore\n" + kUsage));
  // The log files do exist by now: the option check comes after the YAML is read, and its message
  // goes to the alert log as well as to the console.
  EXPECT_TRUE(has(testsupport::readFile(dir.file("out/log/orvik.alert.log")), "usage:"));

  Result two = run("--restore --post_destroy discovery.yaml");
  EXPECT_EQ(two.status, 1);
  // The options are named in a fixed order, not as typed: --restore came first on the command
  // line.
  EXPECT_TRUE(has(two.err,
                  "Pick only one option of --pre_destroy, --post_destroy, or --restore, not "
                  "--post_destroy and --restore\n" +
                      kUsage))
      << two.err;
  EXPECT_EQ(files().size(), before.size() + 2);  // the two log files only

  // Errors of the command line itself, an option without its value and a missing YAML argument,
  // end with 2; the checks made after parsing end with 1.
  EXPECT_EQ(run("discovery.yaml --vpc").status, 2);
  EXPECT_EQ(run("--restore").status, 2);
}

TEST_F(PlanaidTool, ActionLoopGoesOnAfterAnErrorAndEndsWith40) {
  writeYaml();
  writeFolders();
  Result r = run("--pre_destroy discovery.yaml");
  // The status reports the ERROR for vpc-a although the rest of the run did its work.
  EXPECT_EQ(r.status, 40);
  EXPECT_TRUE(has(r.err, "\norvik.planaid --pre_destroy discovery.yaml\n")) << r.err;
  EXPECT_TRUE(has(r.err, "  **Error** switch_traffic is true in " + dir.file("out") +
                             "/012345678901/aws-us-east-1-vpc-a.tf\n"));
  EXPECT_TRUE(has(r.err,
                  "- Tag VPC TF files in 222233334444 for terraform destroy\n"
                  "  aws-eu-west-1-vpc-c.tf to aws-eu-west-1-vpc-c.tf.destroy\n"));
  // Within the first account too the refusal stops just vpc-a; vpc-b is tagged.
  std::set<std::string> expected{"012345678901/aws-us-east-1-vpc-a.tf",
                                 "012345678901/aws-us-east-1-vpc-b.tf.destroy",
                                 "222233334444/aws-eu-west-1-vpc-c.tf.destroy",
                                 "222233334444/aws-eu-west-1-vpc-c.auto.tfvars.destroy",
                                 "log/orvik.log",
                                 "log/orvik.alert.log"};
  EXPECT_EQ(files(), expected);

  // The forced restore of one VPC: -f has no effect outside pre_destroy; the other account
  // logs its header and closing line.
  Result back = run("discovery.yaml --restore --vpc vpc-c -f");
  EXPECT_EQ(back.status, 0) << back.err;
  // vpc-b of this account is still tagged but not selected, so it stays for the removal steps
  // below.
  EXPECT_TRUE(has(back.err, "- Un-tag VPC TF files in 012345678901\n  Nothing to un-tag\n"));
  EXPECT_TRUE(files().count("222233334444/aws-eu-west-1-vpc-c.auto.tfvars"));

  // A dry run sets the flag for every account.
  Result dry = run("discovery.yaml --post_destroy --dry_run");
  EXPECT_EQ(dry.status, 0);
  EXPECT_TRUE(has(dry.err, "  remove aws-us-east-1-vpc-b.tf.destroy\n"));
  // The file must outlast the dry run, because the real removal that follows is checked on it.
  EXPECT_TRUE(files().count("012345678901/aws-us-east-1-vpc-b.tf.destroy"));
  EXPECT_EQ(run("discovery.yaml --post_destroy").status, 0);
  EXPECT_FALSE(files().count("012345678901/aws-us-east-1-vpc-b.tf.destroy"));
}

TEST_F(PlanaidTool, DownloadModeIgnoresTheActionOptions) {
  // Without a bucket in the configuration each account only logs the alert; no AWS is reached.
  writeYaml();
  // Two actions together would stop the run with the usage text in the normal mode; here they must
  // have no effect.
  Result r = run("--s3download --restore --pre_destroy --dry_run discovery.yaml");
  // The alert is a warning and not an ERROR, so the status stays 0.
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(has(r.err, "usage:"));
  EXPECT_FALSE(has(r.err, "Un-tag"));
  const std::string alert = "  **Alert** failed to read S3 bucket name for download\n";
  const auto first = r.err.find(alert);
  ASSERT_NE(first, std::string::npos) << r.err;
  // Searching on from behind the first match shows that the second account was reached as well.
  EXPECT_NE(r.err.find(alert, first + 1), std::string::npos);
}

}  // namespace
}  // namespace orvik::planaid_test
