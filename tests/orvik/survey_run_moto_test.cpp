// The discovery command as a process against the AWS emulator and the fake controller: the runs
// that write nothing (dry run, discovery only), a VPC the region does not hold (named by its
// place, the other VPC still written), configurations whose layout is broken (exit 1), and the
// read cache (the same files and log lines with fewer AWS calls, and reads that do not grow with
// the VPCs the configuration does not name, with an odd id or more ids than one filter takes),
// the onboarded-name alert, add_vpc_cidr on each level, a run killed part-way (the earlier
// files kept, its leftovers removed by the next run) and two runs at once on one account.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <tuple>

#include "tests/fakes/fault_proxy.h"
#include "tests/orvik/trial_fixture.h"

namespace orvik::survey_run_moto_test {
namespace {

namespace fs = std::filesystem;
using platform::Json;

void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class SurveyRunMoto : public test::TrialFixture {
 protected:
  test::ToolResult run(const std::string& args) {
    return TrialFixture::run("orvik.survey_run", args);
  }

  // The configuration naming these VPCs of the region in place of the sample's two.
  void nameVpcs(const std::vector<std::string>& vpcs) {
    const std::string sample = trialYaml(trial, dir.file("out"), ctrl.address());
    const std::size_t from = sample.find("          - vpc_id: '" + trial.vpcA + "'");
    const std::string last = "transit_gw_name: trial-transit\n";
    const std::size_t to = sample.find(last, sample.find(trial.vpcB)) + last.size();
    ASSERT_NE(from, std::string::npos);
    std::string entries;
    for (std::size_t i = 0; i < vpcs.size(); ++i) {
      entries += "          - vpc_id: '" + vpcs[i] + "'\n            spoke_gw_name: named-" +
                 std::to_string(i) + "\n            krvn_cidr: 100.64." + std::to_string(i) +
                 ".0/24\n            krvn_cidrs: []\n";
    }
    yaml = sample.substr(0, from) + entries + sample.substr(to);
  }
};

TEST_F(SurveyRunMoto, DryRunAndDiscoveryOnlyWriteNothing) {
  for (const char* mode : {"--dry_run", "--discovery_only"}) {
    SCOPED_TRACE(mode);
    test::ToolResult r = run(mode);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(account()));
    EXPECT_NE(r.err.find("- Subnet import summary for " + trial.vpcA), std::string::npos);
  }
  // Discovery only needs no gateway ranges.
  replaceOnce(yaml, "krvn_cidr: 10.200.0.0/24", "krvn_cidr: null");
  EXPECT_EQ(run("--discovery_only").status, 0);
}

// An operator's edit of the account's import script does not take it from the file whose run
// wrote it: that file's next discovery writes it again, whole, and says nothing of another file.
TEST_F(SurveyRunMoto, AnEditedImportScriptIsRebuiltByTheFileThatWroteIt) {
  ASSERT_EQ(run("").status, 0);
  const std::string relative = "out/" + trial.account + "/terraform-import-subnets.sh";
  const std::string written = testsupport::readFile(dir.file(relative));
  ASSERT_NE(written.find("terraform import"), std::string::npos);
  dir.write(relative, written + "# edited by hand\n");
  const test::ToolResult r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(dir.file(relative)), written);
  EXPECT_EQ(r.err.find("another YAML file's run wrote"), std::string::npos) << r.err;
}

TEST_F(SurveyRunMoto, AVpcTheRegionDoesNotHoldIsNamedByItsPlaceAndTheOthersGoOn) {
  replaceOnce(yaml, "vpc_id: '" + trial.vpcB + "'", "vpc_id: vpc-00000000000000000");
  const test::ToolResult r = run("");
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(r.err.find("**Error** account_info[0].regions[0].vpcs[1]: vpc-00000000000000000 not "
                       "found in us-east-1"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(account() + "/aws-us-east-1-" + trial.vpcA + ".tf"));
}

TEST_F(SurveyRunMoto, SwitchedVpcFilesAreKept) {
  ASSERT_EQ(run("").status, 0);
  const std::string file = account() + "/aws-us-east-1-" + trial.vpcA + ".tf";
  std::string text = testsupport::readFile(file);
  replaceOnce(text, "switch_traffic          = false", "switch_traffic          = true");
  text += "resource \"aws_route_table_association\" \"moved\" {}\n";
  dir.write("out/" + trial.account + "/aws-us-east-1-" + trial.vpcA + ".tf", text);
  // The names its association blocks were written with stay; the other VPC's are rewritten.
  const std::string info = account() + "/tmp/discovery.json";
  Json discovery = Json::parse(testsupport::readFile(info));
  const Json names = discovery["subnetResourceNames"];
  discovery["subnetResourceNames"][trial.vpcA] = {{"subnet-kept", "kept"}};
  discovery["subnetResourceNames"][trial.vpcB] = Json::object();
  dir.write("out/" + trial.account + "/tmp/discovery.json", discovery.dump());

  test::ToolResult r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("**Alert** " + file + " is left as it is: " + trial.vpcA +
                       " is switched (revert it first to rewrite it)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testsupport::readFile(file), text);
  const Json after = Json::parse(testsupport::readFile(info))["subnetResourceNames"];
  EXPECT_EQ(after[trial.vpcA], Json({{"subnet-kept", "kept"}}));
  EXPECT_EQ(after[trial.vpcB], names[trial.vpcB]);
  EXPECT_NE(testsupport::readFile(account() + "/variables.tf")
                .find("variable \"route_tables_" + trial.vpcA + "\" {}"),
            std::string::npos);

  // Its migration finished: its subnets on replacement tables (tagged Org_RT), the originals
  // deleted as a clean-up deletes them. The file is kept, and nothing advises a revert.
  for (const char* side : {"public", "private"}) {
    const std::string original = trial.ids["rtb_a_" + std::string(side)];
    const std::string subnet = trial.ids["subnet_a_" + std::string(side)];
    const std::string fresh =
        ec2->call("CreateRouteTable", {{"VpcId", trial.vpcA}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateTags",
              {{"Resources", {fresh}},
               {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_" + original}}})}});
    const Json table = ec2->call("DescribeRouteTables", {{"RouteTableIds", {original}}});
    for (const auto& a : table["RouteTables"][0]["Associations"])
      if (a.value("SubnetId", "") == subnet)
        ec2->call("ReplaceRouteTableAssociation",
                  {{"AssociationId", a["RouteTableAssociationId"]}, {"RouteTableId", fresh}});
    ec2->call("DeleteRouteTable", {{"RouteTableId", original}});
  }
  r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("**Alert** " + file + " is kept as it stands: " + trial.vpcA +
                       "'s subnets sit on replacement route tables whose original tables (their "
                       "Org_RT tag) are gone, so its migration is finished and orvik.cleanup "
                       "has been done\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("revert"), std::string::npos) << r.err;
  EXPECT_EQ(testsupport::readFile(file), text);
}

TEST_F(SurveyRunMoto, BrokenLayoutStopsWithOne) {
  const std::string good = yaml;
  struct Case {
    std::string from, to, message;
  };
  const std::vector<Case> cases = {
      {"- vpc_id: '" + trial.vpcB + "'", "- vpc_name: " + trial.vpcB,
       "account_info[0].regions[0].vpcs[1]: missing key 'vpc_id'"},
      {"- region: us-east-1", "- zone: us-east-1",
       "account_info[0].regions[0]: missing key 'region'"},
      {"role_name: orvik-trial-role", "role: orvik-trial-role",
       "account_info[0]: missing key 'role_name'"},
      // A VPC without its gateway range: nothing is discovered, not even the other VPC.
      {"krvn_cidr: 10.200.0.0/24", "krvn_cidr: null",
       "account_info[0].regions[0].vpcs[0].krvn_cidr: expected CIDR text, got None"},
      {"krvn_cidr: 10.200.0.0/24", "krvn_cidr: 10.0.4.0/28,10.0.4.16/28,10.0.4.32/28",
       "account_info[0].regions[0].vpcs[0].krvn_cidr: '10.0.4.0/28,10.0.4.16/28,10.0.4.32/28' "
       "joins 3 texts by \",\": krvn_cidr is one range, or the two ranges of a gateway pair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    yaml = good;
    replaceOnce(yaml, c.from, c.to);
    test::ToolResult r = run("");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("discovery.yaml: " + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(account()));
  }
}

// add_vpc_cidr of the VPC, else of its account, else the global one: the VPC-range rule and the
// subnet check take the same value. A row sets the levels and whether each VPC's krvn_cidr lies
// inside its ranges (A 10.0.0.0/16, B 10.1.0.0/16) and names the ERRORs the run logs.
TEST_F(SurveyRunMoto, AddVpcCidrOfTheVpcOverTheAccountOverTheGlobalOne) {
  const std::string good = yaml;
  const std::string outsideA = "10.200.0.0/24", outsideB = "10.201.0.0/24";
  const auto notWithin = [](const std::string& g) {
    return "**Error** add_vpc_cidr is False and krvn_cidr " + g +
           " is not within given VPC cidr range(s)";
  };
  const auto overlaps = [](const std::string& g) {
    return "**Error** add_vpc_cidr is True and krvn_cidr " + g + " overlaps given VPC cidr range";
  };
  const std::string subnetOverlap =
      "**Error** existing subnet cidr 10.0.1.0/24 overlaps krvn_cidr 10.0.1.0/24";
  struct Row {
    std::string global, account, vpcA, vpcB;  // "" leaves the level silent
    std::string krvnA, krvnB;
    std::vector<std::string> errors;
  };
  const std::vector<Row> rows = {
      {"false", "", "", "", outsideA, outsideB, {notWithin(outsideA), notWithin(outsideB)}},
      {"false", "true", "", "", outsideA, outsideB, {}},
      {"false", "", "true", "true", outsideA, outsideB, {}},
      {"true", "", "false", "false", "10.0.200.0/24", "10.1.200.0/24", {}},
      {"true", "false", "true", "", outsideA, outsideB, {notWithin(outsideB)}},
      {"false", "true", "false", "", "10.0.200.0/24", "10.1.200.0/24", {overlaps("10.1.200.0/24")}},
      // The account's false reaches the subnet check too: A's range is one of its subnets.
      {"true", "false", "", "true", "10.0.1.0/24", outsideB, {subnetOverlap}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.global + " / " + row.account + " / " + row.vpcA + ", " + row.vpcB + " / " +
                 row.krvnA + ", " + row.krvnB);
    yaml = good;
    replaceOnce(yaml, "add_vpc_cidr: true", "add_vpc_cidr: " + row.global);
    if (!row.account.empty()) {
      replaceOnce(yaml, "    onboard_account: false\n",
                  "    onboard_account: false\n    add_vpc_cidr: " + row.account + "\n");
    }
    for (const auto& [from, level, krvn] :
         {std::tuple{outsideA, row.vpcA, row.krvnA}, std::tuple{outsideB, row.vpcB, row.krvnB}}) {
      replaceOnce(yaml, "krvn_cidr: " + from,
                  (level.empty() ? "" : "add_vpc_cidr: " + level + "\n            ") +
                      "krvn_cidr: " + krvn);
    }
    fs::remove_all(account());
    const test::ToolResult r = run("");
    EXPECT_EQ(r.status, row.errors.empty() ? 0 : 40) << r.err;
    std::vector<std::string> errors;
    for (std::size_t at = r.err.find("**Error**"); at != std::string::npos;
         at = r.err.find("**Error**", at + 1)) {
      errors.push_back(r.err.substr(at, r.err.find('\n', at) - at));
    }
    // The run's closing line says its last ERROR once more: counted once here.
    if (!errors.empty() && errors.back().starts_with("**Error** the run ends 40 for "))
      errors.pop_back();
    EXPECT_EQ(errors, row.errors);
  }
}

// Every file under `root` by relative path, log lines without their leading time.
std::map<std::string, std::string> filesOf(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::istringstream text(testsupport::readFile(entry.path().string()));
    std::string content, line;
    while (std::getline(text, line)) {
      // "2026-12-13 22:32:30,123 message"
      const bool timed = line.size() >= 24 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                         line[4] == '-' && line[10] == ' ' && line[19] == ',' && line[23] == ' ';
      content += (timed ? line.substr(24) : line) + "\n";
    }
    out[fs::relative(entry.path(), root).string()] = content;
  }
  return out;
}

// A VPC with two subnets and a table of its own; with `gateway`, an internet gateway and a default
// route to it.
std::string addVpc(platform::aws::Client& ec2, int i, bool gateway) {
  const std::string prefix = "10." + std::to_string(20 + i);
  const std::string vpc =
      ec2.call("CreateVpc", {{"CidrBlock", prefix + ".0.0/16"}})["Vpc"]["VpcId"];
  ec2.call("CreateTags",
           {{"Resources", {vpc}},
            {"Tags", Json::array({{{"Key", "Name"}, {"Value", "more-" + std::to_string(i)}}})}});
  std::vector<std::string> subnets;
  for (const char* third : {".1.0/24", ".2.0/24"}) {
    subnets.push_back(
        ec2.call("CreateSubnet", {{"VpcId", vpc},
                                  {"CidrBlock", prefix + third},
                                  {"AvailabilityZone", "us-east-1a"}})["Subnet"]["SubnetId"]);
  }
  const std::string table =
      ec2.call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2.call("AssociateRouteTable", {{"RouteTableId", table}, {"SubnetId", subnets[0]}});
  if (gateway) {
    const std::string created = test::rawEc2(ec2, "Action=CreateInternetGateway");
    const std::size_t at = created.find("<internetGatewayId>") + 19;
    const std::string igw = created.substr(at, created.find('<', at) - at);
    test::rawEc2(ec2, "Action=AttachInternetGateway&InternetGatewayId=" + igw + "&VpcId=" + vpc);
    ec2.call("CreateRoute",
             {{"RouteTableId", table}, {"DestinationCidrBlock", "0.0.0.0/0"}, {"GatewayId", igw}});
  }
  return vpc;
}

TEST_F(SurveyRunMoto, ReadCacheWritesTheSameAndReadsOnlyTheNamedVpcs) {
  // The emulator lists every peering for any VPC, where AWS lists a VPC's own: with the cache
  // (which answers as AWS does) the peering alerts would differ. A deleted peering is skipped.
  test::rawEc2(*ec2, "Action=DeleteVpcPeeringConnection&VpcPeeringConnectionId=" +
                         trial.ids["pcx"].get<std::string>());
  std::vector<std::string> around = {addVpc(*ec2, 0, true), addVpc(*ec2, 1, false)};
  std::vector<std::string> all;  // the emulator's default VPC too
  const Json vpcs = ec2->call("DescribeVpcs", Json::object());
  for (const auto& v : vpcs["Vpcs"]) all.push_back(v["VpcId"]);

  test::FaultProxy proxy(test::moto().endpoint);
  env.set("AWS_ENDPOINT_URL", proxy.url());
  struct Outcome {
    std::map<std::string, std::string> files;
    std::vector<std::string> answered;
  };
  auto discover = [&](const std::string& cache) {
    fs::remove_all(dir.file("out"));
    env.set("ORVIK_TEST_READ_CACHE", cache);
    proxy.clear();
    test::ToolResult r = run("");
    EXPECT_EQ(r.status, 0) << r.err;
    Outcome o{filesOf(dir.file("out")), proxy.answered()};
    o.files["(stdout)"] = r.out;
    o.files["(stderr)"] = r.err;
    return o;
  };

  const std::vector<std::string> few = {trial.vpcA, trial.vpcB, around[0]};
  Outcome fewCached;
  for (const auto& named : {std::vector<std::string>{trial.vpcA}, few, all}) {
    SCOPED_TRACE(testing::PrintToString(named));
    nameVpcs(named);
    const Outcome plain = discover("off");
    Outcome cached = discover("on");
    EXPECT_EQ(cached.files.size(), plain.files.size());
    for (const auto& [path, text] : plain.files) EXPECT_EQ(cached.files[path], text) << path;
    std::size_t vpcFiles = 0;
    for (const auto& [path, _] : plain.files) {
      vpcFiles += path.find("/aws-us-east-1-vpc-") != std::string::npos && path.ends_with(".tf");
    }
    EXPECT_EQ(vpcFiles, named.size());
    EXPECT_LT(cached.answered.size(), plain.answered.size());
    if (named == few) fewCached = std::move(cached);
  }

  // Twice the VPCs around the named ones: the same reads, with the same items in the answers.
  addVpc(*ec2, 2, false);
  addVpc(*ec2, 3, false);
  nameVpcs(few);
  EXPECT_EQ(discover("on").answered, fewCached.answered);
}

TEST_F(SurveyRunMoto, AnOddIdOrMoreThanOneFilterOfIdsKeepsTheReadsToTheNamedVpcs) {
  test::FaultProxy proxy(test::moto().endpoint);
  env.set("AWS_ENDPOINT_URL", proxy.url());
  auto reads = [&](const std::vector<std::string>& named, int status) {
    nameVpcs(named);
    fs::remove_all(dir.file("out"));
    proxy.clear();
    const test::ToolResult r = run("");
    EXPECT_EQ(r.status, status) << r.err;
    return proxy.answered();
  };
  // The odd id is refused in its place and costs no read: the others' reads stay as they were.
  const std::vector<std::string> plain = reads({trial.vpcA, trial.vpcB}, 0);
  EXPECT_EQ(reads({trial.vpcA, "vpc-*", trial.vpcB}, 40), plain);

  // B named 201st, after 199 VPCs the region does not hold: two filters, no region listing, so
  // the reads do not grow with the VPCs around the named ones.
  std::vector<std::string> many = {trial.vpcA};
  for (int i = 0; i < 199; ++i) many.push_back("vpc-0f" + std::to_string(100000000000000 + i));
  many.push_back(trial.vpcB);
  const std::vector<std::string> before = reads(many, 40);
  EXPECT_TRUE(fs::exists(vpcFile(trial.vpcB)));
  addVpc(*ec2, 0, false);
  addVpc(*ec2, 1, false);
  EXPECT_EQ(reads(many, 40), before);
}

TEST_F(SurveyRunMoto, AnAccountOnboardedUnderAnotherNameIsAnAlert) {
  ctrl.addAccount(Json{{"account_number", trial.account}, {"account_name", "legacy"}});
  const test::ToolResult r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\n  **Alert** account " + trial.account +
                       " already onboarded with an unexpected account name ['legacy']"),
            std::string::npos)
      << r.err;
}

// Every file under `root` by relative path with its bytes, and the temporaries apart.
struct Folder {
  std::map<std::string, std::string> files;
  std::vector<std::string> temporaries;  // ".<name>.tmp.XXXXXX"
};
Folder folderOf(const std::string& root) {
  Folder out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string path = fs::relative(entry.path(), root).string();
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) {
      out.temporaries.push_back(path);
    } else {
      out.files[path] = testsupport::readFile(entry.path().string());
    }
  }
  return out;
}

TEST_F(SurveyRunMoto, AKilledRunLeavesTheEarlierFilesAndTheNextRunItsOwnLeftoversNot) {
  // Without the cache every VPC's reads reach the emulator, the second VPC's too.
  test::FaultProxy proxy(test::moto().endpoint);
  env.set("AWS_ENDPOINT_URL", proxy.url());
  env.set("ORVIK_TEST_READ_CACHE", "off");
  ASSERT_EQ(run("").status, 0);
  const std::vector<std::string> requests = proxy.actions();
  const Folder earlier = folderOf(account());
  ASSERT_TRUE(earlier.temporaries.empty());
  ASSERT_TRUE(earlier.files.count("tmp/" + trial.vpcA + ".res"));

  // The next runs would write every VPC file anew.
  replaceOnce(yaml, "spoke_gw_name: trial-spoke-a", "spoke_gw_name: renamed-a");
  replaceOnce(yaml, "spoke_gw_name: trial-spoke-b", "spoke_gw_name: renamed-b");
  // Killed while it waits for a read: of A (its report begun), of B (A's files written and
  // waiting for the commit), and the last one.
  struct Kill {
    std::string action;
    int nth;
    bool aWritten;
  };
  const std::string last = requests.back();
  const std::vector<Kill> kills = {
      {"DescribeSubnets", 1, false},
      {"DescribeInstances", 2, true},
      {last, static_cast<int>(std::count(requests.begin(), requests.end(), last)), true}};
  for (const auto& [action, nth, aWritten] : kills) {
    SCOPED_TRACE("killed at " + action + " " + std::to_string(nth));
    test::ToolProcess tool;
    proxy.clear();
    proxy.onNth(action, nth, [&] { tool.kill(); });
    dir.write("discovery.yaml", yaml);
    tool.start(dir, dir.path(), "orvik.survey_run", "--yaml_file discovery.yaml");
    EXPECT_EQ(tool.wait().status, -1);
    const Folder now = folderOf(account());
    EXPECT_EQ(now.files, earlier.files);
    if (aWritten) {
      const std::string pending = ".aws-us-east-1-" + trial.vpcA + ".tf.tmp.";
      EXPECT_TRUE(std::any_of(now.temporaries.begin(), now.temporaries.end(),
                              [&](const std::string& t) { return t.find(pending) == 0; }))
          << testing::PrintToString(now.temporaries);
    }
  }

  // The next run clears what the killed ones left and writes as a run on the earlier folder
  // alone does.
  fs::create_directories(account() + "/tmp");
  dir.write("out/" + trial.account + "/tmp/.revert.json.tmp.Ab12Cd", "a switch's");
  const test::ToolResult r = run("");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("- Remove stale "), std::string::npos);
  const Folder after = folderOf(account());
  EXPECT_EQ(after.temporaries, std::vector<std::string>{"tmp/.revert.json.tmp.Ab12Cd"});
  EXPECT_NE(after.files.at("aws-us-east-1-" + trial.vpcA + ".tf").find("renamed-a"),
            std::string::npos);
  const std::map<std::string, std::string> whole = filesOf(account());
  fs::remove_all(account());
  dir.write("out/" + trial.account + "/tmp/.revert.json.tmp.Ab12Cd", "a switch's");
  ASSERT_EQ(run("").status, 0);
  EXPECT_EQ(filesOf(account()), whole);
}

TEST_F(SurveyRunMoto, ASecondRunOnTheAccountIsRefusedAndTheFirstWritesWhole) {
  testsupport::TempDir other;  // the second run's output
  test::ToolResult second;
  // The first run holds the account while it asks the controller about it.
  ctrl.onceApplied("list_accounts", [&] {
    second = test::runToolIn(other, dir.path(), "orvik.survey_run", "--yaml_file discovery.yaml");
  });
  const test::ToolResult first = run("");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 40) << second.err;
  EXPECT_NE(second.err.find("**Error** another run works on account " + trial.account + " (" +
                            account() + "/tmp is locked), account skipped"),
            std::string::npos)
      << second.err;
  const std::map<std::string, std::string> together = filesOf(account());
  fs::remove_all(account());
  ASSERT_EQ(run("").status, 0);
  EXPECT_EQ(filesOf(account()), together);
}

}  // namespace
}  // namespace orvik::survey_run_moto_test
