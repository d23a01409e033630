// The switch-traffic command end to end, as a process, against the AWS emulator and the fake
// controller: a switch and its revert, the refusal while a revert.json exists, the dry run, a VPC
// that was already switched, and the early stops with their exit statuses; the record folder
// named after the YAML file, the bucket after a revert, a controller change never taken, and
// the pair form of krvn_cidr from discovery on. The route-table pairing of the library runs
// in-process against the emulator.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "orvik/basekit.h"
#include "orvik/cutoverkit.h"
#include "orvik/toolstart.h"
#include "platform/aws/resources.h"
#include "platform/aws/sigv4.h"
#include "tests/orvik/cutover_run_fixture.h"
#include "tests/orvik/trial_fixture.h"
#include "tests/support/earlier_switch.h"
#include "tests/support/log_support.h"
#include "tests/support/syntax_check.h"

namespace orvik::cutover_run_moto_test {
namespace {

TEST_F(CutoverRunMoto, SwitchesRefusesASecondRunAndRevertsEverything) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYaml();

  Result fwd = run("--yaml_file " + yaml + " --rm_static_route");
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  // Terraform file, associations, controller and TGW all switched.
  std::string tf = testsupport::readFile(tfPath());
  EXPECT_NE(tf.find("switch_traffic = true"), std::string::npos) << tf;
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], fresh) << s;
  EXPECT_EQ(ctrl.gateway(kGw)["include_cidr_list"], Json::array({"10.0.0.0/16"}));
  EXPECT_EQ(ctrl.gateway(kGw)["snat"], true);
  EXPECT_EQ(ctrl.requests("enable_snat").at(0).hasParam("mode"), false);  // single-IP SNAT
  EXPECT_TRUE(staticRoutes().empty());
  // The record holds what a revert needs, in its fixed key order.
  Json record = Json::parse(testsupport::readFile(revertPath()));
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"vpcid-tf-size", "vpcid-tf-head", "vpcid-tf-blocks",
                                            "static", "propagated", "gw_adv_cidr", "written_ns",
                                            "yaml_file", "moved", "peering_routes", "snat",
                                            "gw_adv_cidr_set"}));
  EXPECT_EQ(record["gw_adv_cidr_set"], (Json{{kGw, {"10.0.0.0/16"}}}));
  // When its switch was written, which every copy keeps.
  EXPECT_GT(recordfolder::writtenIn(record), 0);
  EXPECT_EQ(record["snat"][kGw], "single_ip");
  // The folder is one files share (tmp_folder_id null): the record names the file that wrote it.
  EXPECT_EQ(record["yaml_file"], std::filesystem::canonical(yaml).string());
  // The size and digest of the file whose flag already reads true.
  EXPECT_EQ(record["vpcid-tf-size"]["aws-us-east-1-" + vpc + ".tf"], tf.size());
  EXPECT_EQ(record["vpcid-tf-head"]["aws-us-east-1-" + vpc + ".tf"], platform::aws::sha256Hex(tf));
  EXPECT_EQ(record["vpcid-tf-blocks"]["aws-us-east-1-" + vpc + ".tf"], Json::array());
  EXPECT_EQ(record["static"][kAccount + "-us-east-1-" + vpc + "-" + attachment + "-" + tgwRt],
            Json::array({"172.16.0.0/12"}));
  EXPECT_EQ(record["propagated"], Json::object());
  EXPECT_EQ(record["gw_adv_cidr"][kGw], Json::array({"10.9.0.0/16"}));
  // Each move that took, by the VPC, with the association it made: the mark of a switch that
  // stood, and of whose switch that is.
  std::map<std::string, std::string> moved = {{subnets[0], fresh}, {subnets[1], fresh}};
  const Json onFresh = ec2->call("DescribeRouteTables", {{"RouteTableIds", {fresh}}});
  for (const auto& a : onFresh["RouteTables"][0]["Associations"])
    moved[a["RouteTableAssociationId"].get<std::string>()] = a["SubnetId"];
  EXPECT_EQ(moved.size(), 4u);
  ASSERT_EQ(record["moved"].size(), 1u) << record["moved"];
  EXPECT_EQ(record["moved"][kAccount + "-us-east-1-" + vpc].get<decltype(moved)>(), moved);
  std::string log = logText();
  EXPECT_NE(log.find("- Configure " + kGw + " with advertised cidrs 10.0.0.0/16"),
            std::string::npos);
  EXPECT_NE(log.find("- sleep 0 sec"), std::string::npos);

  // While revert.json exists, a forward run refuses the account and reports the error.
  ctrl.clearRequests();
  Result again = run("--yaml_file " + yaml);
  EXPECT_EQ(again.status, 40);
  EXPECT_NE(logText().find("**Error** revert.json found for account " + kAccount + " in " +
                           accountDir() + "/tmp, the record of " + fs::canonical(yaml).string() +
                           ". Please revert first (orvik.cutover_run --revert --yaml_file " + yaml +
                               ") before rerunning orvik.cutover_run for this account."),
            std::string::npos);
  EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"get_api_token", "login"}));

  Result back = run("--yaml_file " + yaml + " --revert");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(testsupport::readFile(tfPath()),
            std::regex_replace(tfText, std::regex("= true"), "= false"));
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << s;
  EXPECT_EQ(ctrl.gateway(kGw)["include_cidr_list"], Json::array({"10.9.0.0/16"}));
  EXPECT_EQ(ctrl.gateway(kGw)["snat"], false);
  EXPECT_EQ(staticRoutes(), (std::set<std::string>{"172.16.0.0/12"}));
  EXPECT_FALSE(fs::exists(revertPath()));
  EXPECT_NE(logText().find("- Revert " + kGw + " advertised cidrs to 10.9.0.0/16"),
            std::string::npos);

  // Nothing left to revert: a warning, and a clean status.
  Result none = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(logText().find("**Alert** revert.json NOT found for account " + kAccount +
                           ", nothing to revert for this account (no record below"),
            std::string::npos);
}

TEST_F(CutoverRunMoto, ManagedTgwSplitsTheAdvertisementAndCustomSnatCoversPrimaryAndHa) {
  buildNetwork();
  writeTf("false");
  const std::string gw = "aws-use1-0ac80000-gw";  // deduced from us-east-1 and 10.200.0.0/24
  ctrl.addSpokeGateway(gw, vpc, {});
  ctrl.addSpokeGateway(gw + "-hagw", vpc, {});
  const std::string yaml = writeYaml(
      "  snat_policies:\n"
      "    - src_ip: 10.0.1.0/24\n"
      "      new_src_ip: $private_ip\n"
      "      protocol: tcp\n"
      "      apply_route_entry: true\n",
      "    managed_tgw: true\n");
  std::string text = testsupport::readFile(yaml);
  text =
      std::regex_replace(text, std::regex("configure_gw_name: true"), "configure_gw_name: false");
  dir.write("discovery.yaml", text);

  Result fwd = run("--yaml_file " + yaml);
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  EXPECT_EQ(ctrl.gateway(gw)["include_cidr_list"], Json::array({"10.0.0.0/17", "10.0.128.0/17"}));
  auto snat = ctrl.requests("enable_snat");
  ASSERT_EQ(snat.size(), 2u);
  EXPECT_EQ(snat[0].param("gateway_name"), gw);
  EXPECT_EQ(snat[1].param("gateway_name"), gw + "-hagw");
  Json policies = Json::parse(snat[0].param("policy_list"));
  EXPECT_EQ(snat[0].param("mode"), "customized_snat");
  ASSERT_EQ(policies.size(), 2u);  // the configured policy, then the VPC's own range
  EXPECT_EQ(policies[0]["src_ip"], "10.0.1.0/24");
  EXPECT_EQ(policies[0]["apply_route_entry"], true);
  EXPECT_EQ(policies[1]["src_ip"], "10.0.0.0/16");
  // An empty advertisement before the switch is recorded too: the revert puts it back.
  EXPECT_EQ(Json::parse(testsupport::readFile(revertPath()))["gw_adv_cidr"],
            (Json{{gw, Json::array()}}));

  Result back = run("--yaml_file " + yaml + " --revert");
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(ctrl.gateway(gw)["include_cidr_list"], Json::array());
  auto off = ctrl.requests("disable_snat");
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0].param("gateway_name"), gw);
  EXPECT_EQ(off[1].param("gateway_name"), gw + "-hagw");
  EXPECT_NE(logText().find("- Revert " + gw + " advertised cidrs to \n"), std::string::npos);
}

TEST_F(CutoverRunMoto, ARunThatFailsKeepsTheRecordOfTheVpcsItChanged) {
  buildNetwork();
  writeTf("false");
  // A second listed VPC without its Terraform file stops the run after the first was switched.
  std::string second =
      ec2->call("CreateVpc", {{"CidrBlock", "10.1.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
  std::string entry = testsupport::readFile(writeYaml());
  std::string vpcEntry = entry.substr(entry.find("          - vpc_id: "));
  vpcEntry.replace(vpcEntry.find(vpc), vpc.size(), second);
  const std::string yaml = dir.write("discovery.yaml", entry + vpcEntry);

  Result r = run("--yaml_file " + yaml);
  EXPECT_NE(r.status, 0);
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], fresh) << s;
  Json record = Json::parse(testsupport::readFile(revertPath()));
  EXPECT_TRUE(record["vpcid-tf-size"].contains("aws-us-east-1-" + vpc + ".tf"));
  EXPECT_EQ(record["gw_adv_cidr"][kGw], Json::array({"10.9.0.0/16"}));
}

// A record that cannot be read is kept where it is, in the state bucket and locally, with an
// ERROR naming the file and why; nothing is reverted. The rows: no JSON; a member nested past
// the readers' bound before the real content; one so deep that the library's parser alone would
// overflow the stack copying it when the next member is added.
TEST_F(CutoverRunMoto, AnUnreadableRecordIsKeptAndNothingIsReverted) {
  buildNetwork();
  writeTf("true");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  s3.call("CreateBucket", {{"Bucket", "orvik-state"}});
  std::string text = testsupport::readFile(writeYaml());
  text.insert(text.find("account_info:"),
              "aws:\n  s3:\n    name: orvik-state\n    account: '" + kAccount +
                  "'\n    role_name: state-role\n    region: us-east-1\n");
  const std::string yaml = dir.write("discovery.yaml", text);
  const std::string key = "orvik/" + kAccount + "/tmp/revert.json";
  const std::string content =
      "\"vpcid-tf-size\": {\"aws-us-east-1-" + vpc +
      ".tf\": 10}, \"static\": {}, \"propagated\": {}, \"gw_adv_cidr\": {}}";
  auto padded = [&](int depth) {
    return "{\"pad\": " + std::string(depth, '[') + std::string(depth, ']') + ", " + content;
  };
  for (const std::string& record :
       {std::string("{\"vpcid-tf-size\": {"), padded(600), padded(60000)}) {
    SCOPED_TRACE(record.substr(0, 20));
    fs::remove_all(accountDir() + "/tmp");
    s3.call("PutObject", {{"Bucket", "orvik-state"}, {"Key", key}, {"Body", record}});
    Result r = run("--yaml_file " + yaml + " --revert --s3download --s3backup");
    EXPECT_EQ(r.status, 40) << r.err;
    const std::string error =
        "**Error** revert.json of account " + kAccount + " cannot be read (Invalid JSON in \"";
    const size_t at = r.err.find(error);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find("/tmp/revert.json\": ", at), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readFile(revertPath()), record);
    EXPECT_EQ(s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", key}})["Body"], record);
    EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
  }
}

// Names of the working folder that are no regular files, and a configuration file far larger
// than any real one: each run ends at once with an error naming the file (a FIFO would hold an
// ordinary open for ever; the watch below ends such a run after a minute). A record that is a
// FIFO is kept and nothing is reverted (status 40); a log that is a FIFO or a symbolic link, and
// the oversized file, stop the run before it starts (status 1), the link's target untouched.
TEST_F(CutoverRunMoto, FilesThatAreNoPlainFilesOrTooLargeEndTheRunAtOnce) {
  auto bounded = [&](const std::string& args) {
    test::ToolProcess tool;
    tool.start(dir, dir.path(), "orvik.cutover_run", args);
    auto done = std::async(std::launch::async, [&] { return tool.wait(); });
    if (done.wait_for(std::chrono::minutes(1)) == std::future_status::timeout) tool.kill();
    return done.get();
  };
  buildNetwork();
  writeTf("true");
  const std::string yaml = writeYaml();
  fs::create_directories(accountDir() + "/tmp");
  ASSERT_EQ(mkfifo(revertPath().c_str(), 0600), 0);
  Result revert = bounded("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(revert.status, 40) << revert.err;
  EXPECT_NE(revert.err.find("**Error** revert.json of account " + kAccount + " cannot be read (\"" +
                            revertPath() + "\" is a FIFO, not a regular file), nothing reverted"),
            std::string::npos)
      << revert.err;
  EXPECT_TRUE(fs::is_fifo(revertPath()));
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
  fs::remove(revertPath());

  const std::string log = dir.file("out/log/orvik.log");
  const std::string elsewhere = dir.write("elsewhere.txt", "kept\n");
  fs::remove(log);
  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  Result fifo = bounded("--yaml_file " + yaml);
  EXPECT_EQ(fifo.status, 1);
  EXPECT_NE(fifo.err.find("\"" + log + "\" is a FIFO, not a regular file"), std::string::npos)
      << fifo.err;
  fs::remove(log);
  fs::create_symlink(elsewhere, log);
  Result link = bounded("--yaml_file " + yaml);
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("\"" + log + "\" is a symbolic link, not a regular file"),
            std::string::npos)
      << link.err;
  EXPECT_EQ(testsupport::readFile(elsewhere), "kept\n");
  fs::remove(log);

  const std::string large = dir.write("large.yaml", "config:\n  add_vpc_cidr: [\n");
  fs::resize_file(large, (16 << 20) + 1);
  Result tooLarge = bounded("--yaml_file " + large);
  EXPECT_EQ(tooLarge.status, 1);
  EXPECT_NE((tooLarge.out + tooLarge.err)
                .find("YAML error in \"" + large +
                      "\": the file is larger than 16 MiB, the bound of a configuration file"),
            std::string::npos)
      << tooLarge.out << tooLarge.err;
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
}

TEST_F(CutoverRunMoto, DryRunChangesNothing) {
  buildNetwork();
  writeTf("false");
  // What a killed write left is the next writing run's to remove, not a dry run's.
  const std::string leftovers[] = {
      dir.write("out/" + kAccount + "/tmp/.revert.json.tmp.abc123", "partial"),
      dir.write("out/" + kAccount + "/.aws-us-east-1-" + vpc + ".tf.tmp.abc123", "partial")};
  Result r = run("--yaml_file " + writeYaml() + " --dry_run --rm_static_route");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const auto& path : leftovers) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << s;
  EXPECT_EQ(ctrl.gateway(kGw)["include_cidr_list"], Json::array({"10.9.0.0/16"}));
  EXPECT_FALSE(ctrl.gateway(kGw).contains("snat"));
  EXPECT_EQ(staticRoutes(), (std::set<std::string>{"172.16.0.0/12"}));
  EXPECT_FALSE(fs::exists(revertPath()));
  for (const auto& action : ctrl.actions()) {
    EXPECT_TRUE(action == "get_api_token" || action == "login" ||
                action == "list_primary_and_ha_spoke_gateways" || action == "get_gateway_info")
        << action;
  }
  std::string log = logText();
  EXPECT_NE(log.find("- Configure " + kGw + " with advertised cidrs 10.0.0.0/16"),
            std::string::npos);
  EXPECT_NE(log.find("- sleep 0 sec"), std::string::npos);
}

TEST_F(CutoverRunMoto, AlreadySwitchedVpcIsSkippedWithAnError) {
  buildNetwork();
  writeTf("true");
  Result r = run("--yaml_file " + writeYaml());
  EXPECT_EQ(r.status, 40);
  EXPECT_NE(
      logText().find("**Error** Cannot perform orvik.cutover_run for " + vpc +
                     " because the switch_traffic attribute is already set to true in aws-" + vpc +
                     ".tf and without a revert.json. Most likely this VPC has been migrated "
                     "and orvik.cleanup has been done."),
      std::string::npos);
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << s;
  EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").size(), 0u);
  EXPECT_EQ(ctrl.requests("enable_snat").size(), 0u);
  // Nothing changed, so no record is left to block the next run.
  EXPECT_FALSE(fs::exists(revertPath()));
}

// A value from the YAML or a tag forges, erases or reorders no line of the console, orvik.log or
// orvik.alert.log: a gateway name (the VPC refused) and an Org_RT tag (the VPC switched) holding
// a line feed, a terminal escape, a tab and a bidi control each show escaped inside the one line
// that names them.
TEST_F(CutoverRunMoto, AValueFromTheYamlOrATagForgesNoLogLine) {
  buildNetwork();
  writeTf("false");
  const std::string stray =
      ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateTags", {{"Resources", {stray}},
                           {"Tags", Json::array({{{"Key", "Org_RT"},
                                                  {"Value",
                                                   "org_rtb-gone\nERROR **Error** forged "
                                                   "tag\t\u202e"}}})}});
  const std::string plain = testsupport::readFile(writeYaml());
  std::string hostile = plain;
  hostile.replace(hostile.find("spoke_gw_name: " + kGw), 15 + kGw.size(),
                  "spoke_gw_name: \"" + kGw + "\\nERROR **Error** forged gw\\e[2K\"");
  const struct {
    std::string yaml;
    int status;
    std::string line;  // as the console and both log files show it
  } rows[] = {
      {hostile, 40,
       "**Error** " + kGw + "\\nERROR **Error** forged gw\\x1b[2K not found in controller, " + vpc +
           " skipped"},
      {plain, 0,
       "**Alert** " + stray +
           " carries Org_RT 'org_rtb-gone\\nERROR **Error** forged tag\\t\\u202e', which names no "
           "other route table of " +
           vpc},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const Result r = run("--yaml_file " + dir.write("discovery.yaml", row.yaml));
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.line + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\nERROR **Error** forged"), std::string::npos) << r.err;
    for (const char* log : {"out/log/orvik.log", "out/log/orvik.alert.log"}) {
      const std::string text = testsupport::readFile(dir.file(log));
      EXPECT_NE(text.find(row.line + "\n"), std::string::npos) << log;
      EXPECT_EQ(test::forgedLogLines(text), "") << log;
    }
  }
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], fresh) << s;
}

// A gateway name the controller knows, holding a line feed and a terminal escape, reads as one
// value in the SNAT lines of the switch (custom policies on it) and of its revert: quoted, its
// characters escaped, the log forging no line.
TEST_F(CutoverRunMoto, TheSnatLinesShowTheGatewayNameAsOneValue) {
  buildNetwork();
  writeTf("false");
  const std::string gw = kGw + "\nERROR **Error** forged gw\x1b[2K";
  const std::string shown = "'" + kGw + "\\nERROR **Error** forged gw\\x1b[2K'";
  ctrl.addSpokeGateway(gw, vpc, {});
  std::string yaml = testsupport::readFile(
      writeYaml("  snat_policies:\n    - src_ip: 10.0.1.0/24\n      new_src_ip: $private_ip\n"));
  yaml.replace(yaml.find("spoke_gw_name: " + kGw), 15 + kGw.size(),
               "spoke_gw_name: \"" + kGw + "\\nERROR **Error** forged gw\\e[2K\"");
  const std::string args = "--yaml_file " + dir.write("discovery.yaml", yaml);
  const Result fwd = run(args);
  EXPECT_EQ(fwd.status, 0) << fwd.err;
  const Result back = run(args + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(ctrl.requests("disable_snat").at(0).param("gateway_name"), gw);
  const std::string log = testsupport::readFile(dir.file("out/log/orvik.log"));
  for (const std::string& line :
       {"- Configure custom SNAT on " + shown + " for " + vpc,
        "  " + shown + ": 2 SNAT policy(ies)", "- Disable custom SNAT on " + shown})
    EXPECT_NE(log.find(line + "\n"), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(test::forgedLogLines(log), "");
}

// A Terraform file whose switch line cannot be read is neither one without the line nor a
// switched VPC: the ERROR says why, the run ends with 40 and the VPC is left as it was. The rows:
// a FIFO in its place, and a regular file whose read fails (a link to the tool's own memory,
// read from address 0, which no process maps).
TEST_F(CutoverRunMoto, AVpcWhoseSwitchLineCannotBeReadIsSkippedWithTheReason) {
  buildNetwork();
  fs::create_directories(accountDir());
  const std::string yaml = writeYaml();
  const std::string tf = tfPath();
  const struct {
    std::function<void()> make;
    std::string why;
  } rows[] = {
      {[&] { ASSERT_EQ(mkfifo(tf.c_str(), 0600), 0); },
       "\"" + tf + "\" is a FIFO, not a regular file"},
      {[&] { fs::create_symlink("/proc/self/mem", tf); },
       "cannot read " + tf + ": Input/output error"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    fs::remove(tf);
    row.make();
    Result r = run("--yaml_file " + yaml);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("**Error** the switch_traffic line of " + tf + " cannot be read (" +
                         row.why + "), " + vpc + " skipped"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("attribute is missing"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("already set to true"), std::string::npos) << r.err;
    for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << s;
    EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").size(), 0u);
    EXPECT_EQ(ctrl.requests("enable_snat").size(), 0u);
    EXPECT_FALSE(fs::exists(revertPath()));
  }
}

TEST_F(CutoverRunMoto, EarlyStopsAndTheirStatuses) {
  Result none = run("");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out,
            "Missing input yaml! Please use --s3_yaml_download to download from S3  or "
            "--yaml_file to specify the local filename\n");

  Result missing = run("--yaml_file " + dir.file("nope.yaml"));
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "YAML File " + dir.file("nope.yaml") + " does not exist\n");

  Result folder = run("--yaml_file " + dir.path());
  EXPECT_EQ(folder.status, 1);

  Result s3 = run("--s3_yaml_download '' --yaml_file " + dir.file("x.yaml"));
  EXPECT_EQ(s3.status, 1);
  EXPECT_NE(s3.out.find("Failed to download YAML File from S3 using the yaml info: \n"),
            std::string::npos);

  EXPECT_EQ(run("--no_such_option").status, 2);

  // No controller credentials: status 1 after the error line; nothing switched.
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYaml();
  env.unset("korvane_controller_user");
  Result noUser = run("--yaml_file " + yaml);
  EXPECT_EQ(noUser.status, 1);
  EXPECT_NE(noUser.err.find("Missing Korvane controller username: --ctrl_user <user>"),
            std::string::npos);
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);

  // A wrong password: the login fails and the run stops with status 1.
  env.set("korvane_controller_user", "admin").set("korvane_controller_password", "wrong");
  EXPECT_EQ(run("--yaml_file " + yaml).status, 1);
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
}

TEST_F(CutoverRunMoto, PairsOriginalAndReplacementTablesBothWays) {
  buildNetwork();
  // A stray tag naming no table of the VPC is left out.
  std::string stray = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"];
  ec2->call("CreateTags",
            {{"Resources", {stray}},
             {"Tags", Json::array({{{"Key", "Org_RT"}, {"Value", "org_rtb-gone"}}})}});
  platform::aws::Ec2Resource resource(*ec2);
  platform::aws::Vpc v = resource.vpcs().filter({{"VpcIds", {vpc}}}).at(0);

  const std::vector<Json> tables = toolstart::vpcNow(*ec2, vpc, "").tables;
  Json targets = Json::object(), assocs = Json::object();
  SwitchTraffic::discoverRouteTable(false, v, tables, targets, assocs);
  EXPECT_EQ(targets, Json({{orig, fresh}}));
  std::set<std::string> listed;
  for (const auto& a : assocs[orig]) listed.insert(a["SubnetId"]);
  EXPECT_EQ(listed, std::set<std::string>(subnets.begin(), subnets.end()));

  Json back = Json::object(), none = Json::object();
  SwitchTraffic::discoverRouteTable(true, v, tables, back, none);
  EXPECT_EQ(back, Json({{fresh, orig}}));
  EXPECT_EQ(none[fresh], Json::array());
}

// Each state-changing request of a one-VPC forward run (and the reads its removals depend on)
// refused once: the revert then puts the emulator and the controller back as they were.
TEST_F(CutoverRunMoto, AForwardRunFailingAtAnyRequestIsRevertedExactly) {
  struct Row {
    const char* action;
    int nth;
    int status;  // of the forward run
  };
  const Row rows[] = {
      {"ReplaceRouteTableAssociation", 1, 40},
      {"ReplaceRouteTableAssociation", 2, 40},
      {"SearchTransitGatewayRoutes", 1, 40},
      {"DeleteTransitGatewayRoute", 1, 40},
      {"DeleteTransitGatewayRoute", 2, 40},
      {"GetTransitGatewayAttachmentPropagations", 1, 40},
      {"DisableTransitGatewayRouteTablePropagation", 1, 40},
      {"DescribeTransitGatewayVpcAttachments", 1, 1},  // uncaught: the run stops there
  };
  for (const Row& row : rows) {
    const std::string name = std::string(row.action) + " #" + std::to_string(row.nth);
    ctrl.clearRequests();
    freshNetwork();
    addRouteAndPropagation();
    const std::string yaml = writeYaml();
    const Json before = state();
    ASSERT_EQ(before["propagating"].size(), 1u);
    ASSERT_EQ(before["static"].size(), 2u);

    proxy().clear();
    proxy().failNth(row.action, row.nth);
    Result fwd = runVia("--yaml_file " + yaml + " --rm_static_route --rm_propagated_route");
    EXPECT_EQ(fwd.status, row.status) << name << fwd.err;
    proxy().clear();
    Result back = runVia("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << name << back.err;
    EXPECT_EQ(state(), before) << name;
    EXPECT_FALSE(fs::exists(revertPath())) << name;
  }
}

// A restore refused during a revert keeps what is left in revert.json (ERROR, 40); a second
// revert does only that and leaves what the first one finished byte for byte.
TEST_F(CutoverRunMoto, ARefusedRestoreKeepsTheRecordAndASecondRevertFinishes) {
  const char* rows[] = {"CreateTransitGatewayRoute", "ReplaceRouteTableAssociation",
                        "EnableTransitGatewayRouteTablePropagation"};
  for (const char* action : rows) {
    freshNetwork();
    addRouteAndPropagation();
    const std::string yaml = writeYaml();
    const Json before = state();
    proxy().clear();
    ASSERT_EQ(runVia("--yaml_file " + yaml + " --rm_static_route --rm_propagated_route").status, 0)
        << action;

    proxy().failNth(action, 1);
    Result first = runVia("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(first.status, 40) << action;
    Json record = Json::parse(testsupport::readFile(revertPath()));
    // The VPC stays recorded until it is finished; the file is already back.
    EXPECT_TRUE(record["vpcid-tf-size"].contains("aws-us-east-1-" + vpc + ".tf")) << action;
    EXPECT_EQ(testsupport::readFile(tfPath()), tfText) << action;
    EXPECT_NE(logText().find("**Error** revert.json of account " + kAccount + " is kept"),
              std::string::npos);

    proxy().clear();
    Result second = runVia("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(second.status, 0) << action << second.err;
    EXPECT_EQ(state(), before) << action;
    EXPECT_FALSE(fs::exists(revertPath())) << action;
  }
}

// SNAT that the controller refuses (it answered, so waiting changes nothing) stops the walk
// before the subnets move; the ERROR names the refusal with the controller's reason and what to
// mend before the revert. Rows: single-IP SNAT refused; custom SNAT taken by the primary and
// refused on its HA record, which the reason names.
TEST_F(CutoverRunMoto, ARefusedSnatNamesTheRefusalAndLeavesAssociationsAndRoutesUntouched) {
  using Canned = test::FakeController;
  struct Row {
    const char* name;
    bool custom;
    std::string reason;  // as the ERROR shows it
    bool recorded;       // the primary took it: the record keeps SNAT for the revert
  };
  const Row rows[] = {
      {"single IP", false, "gateway busy", false},
      {"custom, HA refused", true, kGw + "-hagw: gateway busy", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ctrl.clearFailures();
    ctrl.removeGateway(kGw);  // the network below brings it back as it was at first
    ctrl.removeGateway(kGw + "-hagw");
    freshNetwork();
    std::string yaml = writeYaml();
    if (row.custom) {
      ctrl.addSpokeGateway(kGw + "-hagw", vpc, {});
      yaml =
          writeYaml("  snat_policies:\n    - src_ip: 10.0.1.0/24\n      new_src_ip: $private_ip\n");
      ctrl.onceApplied("enable_snat",
                       [&] { ctrl.failNext("enable_snat", Canned::refuse("gateway busy")); });
    } else {
      ctrl.failNext("enable_snat", Canned::refuse("gateway busy"));
    }
    const Json before = state();
    ctrl.clearRequests();
    Result fwd = run("--yaml_file " + yaml + " --rm_static_route");
    EXPECT_EQ(fwd.status, 40);
    Json now = state();
    EXPECT_EQ(now["placement"], before["placement"]);
    EXPECT_EQ(now["static"], before["static"]);
    EXPECT_EQ(now["advertised"], before["advertised"]);
    EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").size(), 0u);
    EXPECT_NE(logText().find("**Error** the controller refused SNAT of " + kGw + " (" + row.reason +
                             "): " + vpc +
                             " stopped before its subnets were moved; the run stops here, no "
                             "VPC after it. Check on the controller why it refused SNAT of " +
                             kGw +
                             " (the gateway's state and SNAT settings, and the VPC's "
                             "snat_policies where set) and mend it, then revert with --revert "
                             "and run again."),
              std::string::npos)
        << logText();
    EXPECT_EQ(logText().find("did not confirm"), std::string::npos);
    // Only the flag was changed (and SNAT on a record that took it), and only that is undone.
    Json record = Json::parse(testsupport::readFile(revertPath()));
    EXPECT_EQ(record["gw_adv_cidr"], Json::object());
    EXPECT_EQ(record.contains("snat"), row.recorded);
    ctrl.clearRequests();
    EXPECT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(ctrl.requests("disable_snat").empty(), !row.recorded);
    EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").size(), 0u);
    fs::remove(dir.file("out/log/orvik.log"));
  }
}

// A configured policy that cannot be made into the controller's form (a key no policy has, which
// the configuration check refuses before any run) is the YAML file's fault, told apart from the
// controller's: made for both spokes before the first is sent, it stops the SNAT step with
// nothing recorded and nothing sent.
TEST_F(CutoverRunMoto, ASnatPolicyThatCannotBeMadeIsALocalFaultAndSendsNothing) {
  ctrl.requireSession(false);
  ctrl.addSpokeGateway(kGw, "vpc-1");
  ctrl.addSpokeGateway(kGw + "-hagw", "vpc-1");
  const Json vpcYaml = {
      {"snat_policies", Json::array({{{"src_ip", "10.0.1.0/24"}}, {{"src_cidr", "10.1.0.0/16"}}})},
      {"vpc_cidr_for_snat", {"10.0.0.0/16"}}};
  bool applied = true, recorded = false;
  try {
    SwitchTraffic::configureCustomSnat(platform::aws::Ec2Resource(*ec2).vpc("vpc-1"), vpcYaml,
                                       "https://" + ctrl.address() + "/v1/", "cid", kGw, &applied,
                                       nullptr, [&](const auto&) { recorded = true; });
    ADD_FAILURE() << "no PolicyError";
  } catch (const SwitchTraffic::PolicyError& e) {
    EXPECT_EQ(std::string(e.what()),
              "snat_policies[1]: XlatRule() got an unexpected keyword argument 'src_cidr'");
  }
  EXPECT_FALSE(applied);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(ctrl.requests("enable_snat").size(), 0u);
}

// A VPC the forward run skipped is recorded nowhere, and the revert leaves it alone.
TEST_F(CutoverRunMoto, ARevertAfterASkippedVpcTouchesNothingOfIt) {
  buildNetwork();
  writeTf("false");
  // A second VPC, switched long ago: subnets on its new table, flag true, SNAT on.
  const OtherVpc switched = otherVpc(*ec2, true);
  const std::string& other = switched.id;
  const std::string& otherNew = switched.fresh;
  ctrl.addSpokeGateway("spoke-other", other, {"10.1.0.0/16"});
  const std::string otherTf = "module \"" + other + "\" {\n  switch_traffic = true\n}\n";
  dir.write("out/" + kAccount + "/aws-us-east-1-" + other + ".tf", otherTf);
  std::string yamlText = testsupport::readFile(writeYaml());
  std::string entry = yamlText.substr(yamlText.find("          - vpc_id: "));
  entry.replace(entry.find(vpc), vpc.size(), other);
  entry.replace(entry.find(kGw), kGw.size(), "spoke-other");
  const std::string yaml = dir.write("discovery.yaml", yamlText + entry);

  EXPECT_EQ(run("--yaml_file " + yaml).status, 40);  // the skipped VPC's error
  EXPECT_EQ(run("--yaml_file " + yaml + " --revert").status, 0);
  EXPECT_EQ(testsupport::readFile(dir.file("out/" + kAccount + "/aws-us-east-1-" + other + ".tf")),
            otherTf);
  Json tables = ec2->call("DescribeRouteTables", {{"RouteTableIds", {otherNew}}});
  EXPECT_EQ(tables["RouteTables"][0]["Associations"].size(), 1u);
  EXPECT_EQ(ctrl.gateway("spoke-other")["include_cidr_list"], Json::array({"10.1.0.0/16"}));
  for (const auto& r : ctrl.requests()) {
    EXPECT_NE(r.param("gateway_name"), "spoke-other") << r.action();
  }
  EXPECT_NE(logText().find("  nothing recorded for " + other + ", VPC skipped"), std::string::npos);
  // The switched VPC is back.
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << s;
}

// Options that cannot work stop the VPC (or account) before anything changes: an ERROR, exit
// 40, no record, the Terraform file and the cloud as they were.
TEST_F(CutoverRunMoto, UnusableOptionsAreRefusedBeforeAnythingChanges) {
  struct Row {
    const char* name;
    std::string config, vpcEntry, terraform;  // YAML edits
    std::string error;                        // part of the ERROR line (or of stderr)
    int status = 40;  // 1: the configuration check refuses the file before the login
  };
  buildNetwork();
  const std::vector<Row> rows = {
      {"bad krvn_cidr", "", "krvn_cidr: 10.300.0.0/24", "",
       "discovery.yaml: account_info[0].regions[0].vpcs[0].krvn_cidr: '10.300.0.0/24' does not "
       "appear to be an IPv4 or IPv6 network",
       1},
      {"bad deduced name", "  configure_gw_name: false\n", "krvn_cidr: 10.200.0.0/99", "",
       "vpcs[0].krvn_cidr: '10.200.0.0/99' does not appear", 1},
      {"bad cleanup entry", "", "", "", "cleanup.vpc_cidrs[1]: 'nonsense' does not appear", 1},
      {"bad allow entry", "  allow_vpc_cidrs: [10.0.0.0/8, 10.0.0.1/8]\n", "", "",
       "config.allow_vpc_cidrs[1]: 10.0.0.1/8 has host bits set", 1},
      {"egress as 1", "  enable_spoke_egress: 1\n", "", "",
       "config.enable_spoke_egress: Invalid Global option enable_spoke_egress. Valid input is "
       "True or False.",
       1},
      {"unknown gateway", "", "spoke_gw_name: nobody", "", "nobody not found in controller"},
      {"unknown VPC", "", "vpc_id: vpc-0000dead", "", "vpc-0000dead not found in account"},
      {"VPC_ID with ..", "", "vpc_id: vpc-../../x", "  tmp_folder_id: VPC_ID\n",
       "cannot name the temporary folder"},
      {"account id with /", "", "account_id: '1234/../5678'", "", "cannot name a folder"},
  };
  for (const Row& row : rows) {
    writeTf("false");
    fs::remove_all(accountDir() + "/tmp");
    std::string yaml = testsupport::readFile(writeYaml());
    if (!row.config.empty()) {
      const std::string key = row.config.substr(2, row.config.find(':') - 2);
      if (yaml.find("  " + key + ":") != std::string::npos) {
        yaml = std::regex_replace(yaml, std::regex("  " + key + ": [^\n]*\n"), row.config);
      } else {
        yaml.insert(yaml.find("terraform:\n"), row.config);
      }
    }
    if (std::string(row.name) == "bad cleanup entry") {
      yaml.insert(yaml.find("account_info:"), "cleanup:\n  vpc_cidrs: [10.0.0.0/16, nonsense]\n");
    }
    if (!row.vpcEntry.empty()) {
      const std::string key = row.vpcEntry.substr(0, row.vpcEntry.find(':'));
      yaml = std::regex_replace(yaml, std::regex(key + ": [^\n]*"), row.vpcEntry,
                                std::regex_constants::format_first_only);
    }
    if (!row.terraform.empty()) {
      yaml = std::regex_replace(yaml, std::regex("  tmp_folder_id: null\n"), row.terraform);
    }
    const std::string file = dir.write("discovery.yaml", yaml);
    ctrl.clearRequests();
    Result r = run("--yaml_file " + file);
    EXPECT_EQ(r.status, row.status) << row.name << r.err;
    EXPECT_NE(r.err.find(row.error), std::string::npos) << row.name << r.err;
    if (row.status == 1) {
      EXPECT_TRUE(ctrl.requests().empty()) << row.name;
    }
    EXPECT_EQ(testsupport::readFile(tfPath()), tfText) << row.name;
    for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << row.name;
    EXPECT_FALSE(fs::exists(revertPath())) << row.name;
    EXPECT_EQ(ctrl.requests("enable_snat").size(), 0u) << row.name;
  }
}

TEST_F(CutoverRunMoto, MissingFileLockedFolderAndUnassumableRoleSkipWithAnError) {
  buildNetwork();
  const std::string yaml = writeYaml();
  // No Terraform file: the VPC is skipped.
  Result noFile = run("--yaml_file " + yaml);
  EXPECT_EQ(noFile.status, 40);
  EXPECT_NE(noFile.err.find(vpc + " skipped"), std::string::npos) << noFile.err;
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << s;

  // Another run holds the account's temporary folder.
  writeTf("false");
  fs::create_directories(accountDir() + "/tmp");
  {
    int fd = ::open((accountDir() + "/tmp").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Result locked = run("--yaml_file " + yaml);
    ::close(fd);
    EXPECT_EQ(locked.status, 40);
    EXPECT_NE(locked.err.find("**Error** another run works on account " + kAccount),
              std::string::npos)
        << locked.err;
    EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
  }

  // The role of the first of two accounts cannot be assumed: the second one still runs.
  std::string text = testsupport::readFile(yaml);
  const std::string accounts = text.substr(text.find("  - account_id: "));
  std::string first = accounts;
  first.replace(first.find(kAccount), kAccount.size(), "210987654321");
  text.replace(text.find("  - account_id: "), accounts.size(), first + accounts);
  dir.write("discovery.yaml", text);
  proxy().clear();
  proxy().failNth("AssumeRole", 1, "AccessDenied");
  Result role = runVia("--yaml_file " + yaml);
  EXPECT_EQ(role.status, 40);
  EXPECT_NE(role.err.find("**Error** the role of account 210987654321 cannot be assumed"),
            std::string::npos)
      << role.err;
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], fresh) << s;
}

// --s3backup and --s3download carry the record through the bucket; two regions share one
// record; the revert of a gateway the controller no longer knows gives up at once.
TEST_F(CutoverRunMoto, BucketCopyTwoRegionsAndAnUnknownGatewayOnRevert) {
  buildNetwork();
  writeTf("false");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  s3.call("CreateBucket", {{"Bucket", "orvik-state"}});
  // A second region with its own VPC and gateway.
  platform::aws::Client west("ec2", "us-west-2", platform::aws::defaultCredentials());
  const std::string wvpc =
      west.call("CreateVpc", {{"CidrBlock", "10.5.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
  ctrl.addSpokeGateway("spoke-west", wvpc, {"10.5.0.0/16"});
  const std::string wtf =
      dir.write("out/" + kAccount + "/aws-us-west-2-" + wvpc + ".tf", "switch_traffic = false\n");
  std::string text = testsupport::readFile(writeYaml(
      "", "",
      "      - region: us-west-2\n        vpcs:\n          - vpc_id: " + wvpc +
          "\n            spoke_gw_name: spoke-west\n            krvn_cidr: 10.201.0.0/24\n"));
  text.insert(text.find("account_info:"),
              "aws:\n  s3:\n    name: orvik-state\n    account: '" + kAccount +
                  "'\n    role_name: state-role\n    region: us-east-1\n");
  const std::string yaml = dir.write("discovery.yaml", text);

  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  Json record = Json::parse(testsupport::readFile(revertPath()));
  EXPECT_EQ(record["vpcid-tf-size"].size(), 2u);
  EXPECT_EQ(ctrl.gateway("spoke-west")["include_cidr_list"], Json::array({"10.5.0.0/16"}));
  Json copy = s3.call(
      "GetObject", {{"Bucket", "orvik-state"}, {"Key", "orvik/" + kAccount + "/tmp/revert.json"}});
  EXPECT_FALSE(copy.empty());

  // The local folder is lost; the revert fetches it back. The west gateway is gone from the
  // controller: one ERROR, no retries, the rest restored, the record kept for it.
  fs::remove_all(accountDir());
  ctrl.removeGateway("spoke-west");
  ctrl.clearRequests();
  Result back = run("--yaml_file " + yaml + " --revert --s3download --s3backup");
  EXPECT_EQ(back.status, 40);
  EXPECT_NE(back.err.find("**Error** spoke-west not found in controller"), std::string::npos)
      << back.err;
  EXPECT_EQ(ctrl.requests("edit_gateway_advertised_cidr").size(), 1u);  // the east one only
  for (const auto& s : subnets) EXPECT_EQ(placement()[s], orig) << s;
  EXPECT_EQ(testsupport::readFile(tfPath()), tfText);
  record = Json::parse(testsupport::readFile(revertPath()));
  // Only the west VPC is left, with its gateway's list.
  EXPECT_EQ(record["vpcid-tf-size"].size(), 1u);
  EXPECT_TRUE(record["vpcid-tf-size"].contains("aws-us-west-2-" + wvpc + ".tf"));
  EXPECT_EQ(record["gw_adv_cidr"], (Json{{"spoke-west", Json::array({"10.5.0.0/16"})}}));
  EXPECT_EQ(testsupport::readFile(wtf), "switch_traffic = false\n");
}

// The advertisement's branches, and one truth test for SNAT in both directions: a forward run
// (and its revert) per row.
TEST_F(CutoverRunMoto, AdvertisementBranchesAndTheSnatTruthTest) {
  struct Row {
    const char* name;
    std::string config;               // replaces the config line of the same key, or is added
    std::string account;              // added to the account entry
    std::string vpc;                  // added to the VPC entry
    std::optional<std::string> cidr;  // the advertisement sent; nullopt: no cidr field
    std::string line;                 // logged
    bool snat;                        // SNAT turned on (and off again by the revert)
  };
  const std::vector<Row> rows = {
      {"configured", "  configure_spoke_advertisement: true\n", "",
       "            spoke_advertisement: [10.2.0.0/16, 10.1.0.0/16]\n", "10.1.0.0/16,10.2.0.0/16",
       "- Configure " + kGw + " with advertised cidrs 10.1.0.0/16,10.2.0.0/16", true},
      {"advertise all", "  configure_spoke_gw_hs: true\n", "", "", std::nullopt,
       "  Set advertized cidrs to None to advertise all VPC cidrs", true},
      {"split failure", "  configure_spoke_advertisement: true\n", "    managed_tgw: true\n",
       "            spoke_advertisement: [10.2.0.1/16]\n", "10.2.0.1/16",
       "- Failed to find split cidr for ['10.2.0.1/16']", true},
      {"egress false", "  enable_spoke_egress: false\n", "", "", "10.0.0.0/16",
       "- Configure " + kGw + " with advertised cidrs 10.0.0.0/16", false},
  };
  for (const Row& row : rows) {
    freshNetwork();
    std::string yaml = testsupport::readFile(writeYaml("", row.account, ""));
    const std::string key = row.config.substr(2, row.config.find(':') - 2);
    if (yaml.find("  " + key + ":") != std::string::npos) {
      yaml = std::regex_replace(yaml, std::regex("  " + key + ": [^\n]*\n"), row.config);
    } else {
      yaml.insert(yaml.find("terraform:\n"), row.config);
    }
    yaml.insert(yaml.find("            krvn_cidrs:"), row.vpc);
    const std::string file = dir.write("discovery.yaml", yaml);
    ctrl.clearRequests();
    Result fwd = run("--yaml_file " + file);
    EXPECT_NE(fwd.status, 1) << row.name << fwd.err;
    auto edits = ctrl.requests("edit_gateway_advertised_cidr");
    ASSERT_EQ(edits.size(), 1u) << row.name;
    EXPECT_EQ(edits[0].hasParam("cidr"), row.cidr.has_value()) << row.name;
    EXPECT_EQ(edits[0].param("cidr"), row.cidr.value_or("")) << row.name;
    EXPECT_NE(fwd.err.find(row.line), std::string::npos) << row.name << fwd.err;
    EXPECT_EQ(ctrl.requests("enable_snat").size(), row.snat ? 1u : 0u) << row.name;

    Result back = run("--yaml_file " + file + " --revert");
    EXPECT_NE(back.status, 1) << row.name << back.err;
    EXPECT_EQ(ctrl.requests("disable_snat").size(), row.snat ? 1u : 0u) << row.name;
    EXPECT_EQ(ctrl.gateway(kGw)["include_cidr_list"], Json::array({"10.9.0.0/16"})) << row.name;
    EXPECT_FALSE(fs::exists(revertPath())) << row.name;
  }
}

// Killed once the controller has applied a change of the switch, its answer never delivered:
// the change was recorded before it was asked for, and the revert puts the gateway back.
TEST_F(CutoverRunMoto, AKillOnceTheControllerAppliedAChangeIsReverted) {
  for (const char* action : {"enable_snat", "edit_gateway_advertised_cidr"}) {
    ctrl.removeGateway(kGw);  // the network below brings it back as it was at first
    freshNetwork();
    const std::string yaml = writeYaml();
    const Json before = state();
    test::ToolProcess tool;
    ctrl.onceApplied(action, [&] { tool.kill(); });
    tool.start(dir, dir.path(), "orvik.cutover_run", "--yaml_file " + yaml + " --rm_static_route");
    Result fwd = tool.wait();
    ASSERT_TRUE(tool.killed()) << action << fwd.err;
    EXPECT_NE(state(), before) << action;  // the controller made the change
    Result back = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << action << back.err;
    EXPECT_EQ(state(), before) << action;
    EXPECT_FALSE(fs::exists(revertPath())) << action;
  }
  // The revert killed so: its mark has the next revert finish what it began.
  for (const char* action : {"edit_gateway_advertised_cidr", "disable_snat"}) {
    ctrl.removeGateway(kGw);
    freshNetwork();
    const std::string yaml = writeYaml();
    const Json before = state();
    ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route").status, 0);
    test::ToolProcess tool;
    ctrl.onceApplied(action, [&] { tool.kill(); });
    tool.start(dir, dir.path(), "orvik.cutover_run", "--yaml_file " + yaml + " --revert");
    Result stopped = tool.wait();
    ASSERT_TRUE(tool.killed()) << action << stopped.err;
    EXPECT_TRUE(Json::parse(testsupport::readFile(revertPath())).contains("reverting")) << action;
    Result back = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << action << back.err;
    EXPECT_EQ(state(), before) << action;
    EXPECT_FALSE(fs::exists(revertPath())) << action;
  }
}

const std::string kMisnamed =
    "the run stops here and changes nothing: name a VPC that the record of this YAML file names, "
    "or leave the option out";

// SNAT the gateway had on (single IP) before the switch, asked for single-IP SNAT: left as it
// is, neither sent nor recorded, and its revert leaves it on. Asked for custom policies: the
// switch applies them over it and records the mode it found; its revert turns the policies off
// and single-IP SNAT back on (an earlier version's record, without that mode, turns SNAT off as
// before). Turned off by other hands after the switch, it is left off and named. The
// controller's state after the switch and after the revert, each row. Where the revert left
// SNAT as it was, a backup of the switch's record put back after it reads as nothing to undo.
// With an HA spoke (SNAT off before the switch), the policies go to both spokes and each is put
// back as it was: a revert stopped after the primary's (killed, or its answer lost) is finished
// by the next, and the primary turned off by other hands leaves the HA spoke's to undo; a
// record without "snat_spokes" puts single-IP SNAT back on the primary only.
TEST_F(CutoverRunMoto, SnatOnBeforeTheSwitchIsWhatItsRevertLeaves) {
  using Canned = test::FakeController;
  const std::string policies =
      "  snat_policies:\n    - src_ip: 10.0.1.0/24\n      new_src_ip: $private_ip\n";
  const std::string ha = kGw + "-hagw";
  // What happens between the switch and the revert.
  enum class Between {
    Nothing,
    EarlierRecord,
    SpokelessRecord,
    OffByHand,
    RevertKilled,
    DisableLost
  };
  struct Row {
    const char* name;
    bool custom;                    // snat_policies set
    Between between;
    std::vector<std::string> fwd;   // SNAT requests of the switch, with their mode
    std::vector<std::string> back;  // SNAT requests of the (last) revert
    bool snatAfter;                 // the gateway's SNAT after the revert (single IP where on)
    std::string says;               // logged by the revert
    bool ha = false;                // the gateway has an HA spoke, its SNAT off before
  };
  const std::vector<std::string> custom = {"enable_snat customized_snat"};
  const std::vector<std::string> both = {"enable_snat customized_snat",
                                         "enable_snat customized_snat"};
  const Row rows[] = {
      {"single IP asked", false, Between::Nothing, {}, {}, true, ""},
      {"custom policies",
       true,
       Between::Nothing,
       custom,
       {"disable_snat", "enable_snat"},
       true,
       "- Enable single IP SNAT on " + kGw},
      {"custom policies, an earlier version's record",
       true,
       Between::EarlierRecord,
       custom,
       {"disable_snat"},
       false,
       ""},
      {"custom policies, turned off by other hands",
       true,
       Between::OffByHand,
       custom,
       {},
       false,
       "  **Alert** SNAT of " + kGw +
           " is off, not on as its switch left it: it is left as it is (its revert would turn "
           "single-IP SNAT back on)"},
      // Killed once the policies were off: the revert run again puts single-IP SNAT back.
      {"custom policies, the revert killed once they were off",
       true,
       Between::RevertKilled,
       custom,
       {"enable_snat"},
       true,
       "- Enable single IP SNAT on " + kGw},
      {"custom policies on a pair, the revert killed after the primary's",
       true,
       Between::RevertKilled,
       both,
       {"enable_snat", "disable_snat"},
       true,
       "- Disable custom SNAT on " + ha,
       true},
      {"custom policies on a pair, the answer to the primary's disable lost",
       true,
       Between::DisableLost,
       both,
       {"enable_snat", "disable_snat"},
       true,
       "- Disable custom SNAT on " + ha,
       true},
      // A record of the version before "snat_spokes": the policies go off on both spokes, and
      // single-IP SNAT comes back on the primary only.
      {"custom policies on a pair, a record without snat_spokes",
       true,
       Between::SpokelessRecord,
       both,
       {"disable_snat", "disable_snat", "enable_snat"},
       true,
       "- Enable single IP SNAT on " + kGw,
       true},
      {"custom policies on a pair, the primary's turned off by other hands",
       true,
       Between::OffByHand,
       both,
       {"disable_snat"},
       false,
       "  **Alert** SNAT of " + kGw + " is off, not on as its switch left it",
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ctrl.removeGateway(kGw);  // the network below brings it back as it was at first
    ctrl.removeGateway(ha);
    freshNetwork();
    if (row.ha) ctrl.addSpokeGateway(ha, vpc, {});
    const std::string yaml = writeYaml(row.custom ? policies : "");
    ctrl.setSnat(kGw, true);
    const Json before = state();
    const Json haBefore = ctrl.gateway(ha);
    auto snatRequests = [&] {  // in the order sent, with the mode of each
      std::vector<std::string> out;
      const auto enabled = ctrl.requests("enable_snat");
      std::size_t at = 0;
      for (const auto& action : ctrl.actions()) {
        if (action == "disable_snat") out.push_back(action);
        if (action != "enable_snat") continue;
        const auto& r = enabled.at(at++);
        out.push_back(action + (r.hasParam("mode") ? " " + r.param("mode") : std::string()));
      }
      return out;
    };
    ctrl.clearRequests();
    Result fwd = run("--yaml_file " + yaml + " --rm_static_route");
    EXPECT_EQ(fwd.status, 0) << fwd.err;
    EXPECT_NE(fwd.err.find("- SNAT of " + kGw + " is on already: " +
                           (row.custom ? "its custom policies are applied over it, and its "
                                         "revert puts single-IP SNAT back"
                                       : "left as it is, and its revert leaves it on")),
              std::string::npos)
        << fwd.err;
    EXPECT_EQ(snatRequests(), row.fwd);
    Json record = Json::parse(testsupport::readFile(revertPath()));
    EXPECT_EQ(record.value("snat_found", Json()),
              (row.custom ? Json({{kGw, "single_ip"}}) : Json()))
        << record;
    Json spokes = row.ha ? Json{{kGw, "single_ip"}, {ha, "off"}} : Json{{kGw, "single_ip"}};
    EXPECT_EQ(record.value("snat_spokes", Json()), (row.custom ? Json{{kGw, spokes}} : Json()))
        << record;
    for (const std::string& spoke : {kGw, ha}) {
      if (spoke == ha && !row.ha) continue;
      const Json gw = ctrl.gateway(spoke);
      EXPECT_EQ(gw["snat"], true) << spoke;
      EXPECT_EQ(gw.value("snat_mode", Json()), row.custom ? Json("customized_snat") : Json());
    }
    const std::string tmp = "out/" + kAccount + "/tmp";
    ASSERT_EQ(bash("rm -rf tmp.bak && cp -a " + tmp + " tmp.bak").status, 0);
    if (row.between == Between::EarlierRecord || row.between == Between::SpokelessRecord) {
      if (row.between == Between::EarlierRecord) record.erase("snat_found");
      record.erase("snat_spokes");
      dir.write("out/" + kAccount + "/tmp/revert.json", record.dump(2));
    }
    if (row.between == Between::OffByHand) ctrl.setSnat(kGw, false);
    if (row.between == Between::RevertKilled) {
      test::ToolProcess tool;
      ctrl.onceApplied("disable_snat", [&] { tool.kill(); });
      tool.start(dir, dir.path(), "orvik.cutover_run", "--yaml_file " + yaml + " --revert");
      const Result killed = tool.wait();
      ASSERT_TRUE(tool.killed()) << killed.err;
      ASSERT_EQ(ctrl.gateway(kGw)["snat"], false);
    }
    if (row.between == Between::DisableLost) {
      ctrl.failNext("disable_snat", Canned::lost());
      const Result lost = run("--yaml_file " + yaml + " --revert");
      EXPECT_EQ(lost.status, 40) << lost.err;
      ASSERT_EQ(ctrl.gateway(kGw)["snat"], false);
    }

    ctrl.clearRequests();
    Result back = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(snatRequests(), row.back);
    const Json after = ctrl.gateway(kGw);
    EXPECT_EQ(after["snat"], row.snatAfter) << after;
    EXPECT_FALSE(after.contains("snat_mode")) << after;
    if (row.ha) {
      Json haExpected = haBefore;
      haExpected["snat"] = false;  // off, as before the switch
      EXPECT_EQ(ctrl.gateway(ha), haExpected);
    }
    if (!row.says.empty()) EXPECT_NE(back.err.find(row.says), std::string::npos) << back.err;
    Json expected = before;
    expected["snat"] = row.snatAfter;
    EXPECT_EQ(state(), expected);
    EXPECT_FALSE(fs::exists(revertPath()));
    if (!row.snatAfter) continue;
    ASSERT_EQ(bash("rm -rf " + tmp + " && cp -a tmp.bak " + tmp).status, 0);
    // One row: the HA spoke's SNAT turned on by other hands since, which the record would turn
    // off: that cannot be told wanted, and the printed way that leaves it is run.
    const bool haOnByHand = row.between == Between::DisableLost;
    if (haOnByHand) ctrl.setSnat(ha, true);
    ctrl.clearRequests();
    back = run("--yaml_file " + yaml + " --revert");
    if (haOnByHand) {
      EXPECT_EQ(back.status, 40) << back.err;
      EXPECT_NE(back.err.find("its record differs from what stands now in: SNAT of " + ha +
                              " on. Nothing of it is changed"),
                std::string::npos)
          << back.err;
      const std::string lead = "To leave what stands as it is: ";
      const std::size_t at = back.err.find(lead) + lead.size();
      ASSERT_NE(at, std::string::npos + lead.size()) << back.err;
      back = bash(back.err.substr(at, back.err.find(';', at) - at));
    }
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err.find("cannot be told;"), std::string::npos) << back.err;
    EXPECT_EQ(snatRequests(), std::vector<std::string>());
    EXPECT_EQ(state(), expected);
    if (row.ha) EXPECT_EQ(ctrl.gateway(ha)["snat"], haOnByHand);
    EXPECT_FALSE(fs::exists(revertPath()));
  }
}

// The two ways of a record that cannot tell, given where they do not belong: without --revert a
// usage error (2); --as_found of a VPC whose switch stands, refused (40) and nothing of it
// changed. A dry run with --as_recorded changes nothing; without it, for a VPC that reads
// switched, it is the revert; once no record names the VPC, an ERROR (40).
TEST_F(CutoverRunMoto, TheWaysOfARecordThatCannotTellRefuseWhatTheyAreNotFor) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYaml();
  const std::string revert = "--yaml_file " + yaml + " --revert";
  const Json before = state();
  for (const std::string& args : {"--yaml_file " + yaml + " --as_found " + vpc,
                                  revert + " --as_found " + vpc + " --as_recorded " + vpc}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args << r.err;
    EXPECT_NE(r.err.find("error: argument --as_found/--as_recorded: "), std::string::npos) << r.err;
  }
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route").status, 0);
  const Json switched = state();
  Result r = run(revert + " --as_found " + vpc);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_NE(r.err.find("**Error** --as_found " + vpc +
                       ": its switch stands in the cloud (its record reads switched), and the "
                       "revert without --as_found undoes it (orvik.cutover_run --revert "
                       "--yaml_file " +
                       yaml + "); nothing of it is changed"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(state(), switched);
  r = run(revert + " --as_recorded " + vpc + " --dry_run");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), switched);
  r = run(revert + " --as_recorded " + vpc);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
  r = run(revert + " --as_recorded " + vpc);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_NE(r.err.find("**Error** --as_recorded " + vpc +
                       ": no record of this YAML file for "
                       "account " +
                       kAccount + " names it; " + kMisnamed),
            std::string::npos)
      << r.err;
  EXPECT_EQ(state(), before);
}

// --as_found or --as_recorded naming a VPC that no record of the file names (a typo, another
// file's VPC), beside a switched VPC of the file: the run stops before it changes anything (40),
// naming the word; the cloud, the controller, the files and the state bucket stay as they are.
// Without the wrong name, the same revert ends at the start.
TEST_F(CutoverRunMoto, AWayNamingAVpcNoRecordNamesStopsTheRunBeforeAnyChange) {
  buildNetwork();
  writeTf("false");
  auto s3 = std::make_unique<platform::aws::Client>("s3", "us-east-1",
                                                    platform::aws::defaultCredentials());
  const std::string yaml =
      dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), *s3));
  const OtherVpc another = otherVpc(*ec2, true);  // switched by another file
  const Json before = state();
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route --s3backup").status, 0);
  // What the runs may change: the cloud, the controller, the account folder, the bucket.
  auto whole = [&] {
    Json out = state();
    out["other"] = placement(nullptr, another.id);
    for (const auto& entry : fs::recursive_directory_iterator(accountDir()))
      if (entry.is_regular_file())
        out["files"][entry.path().string()] = testsupport::readFile(entry.path().string());
    const Json listed = s3->call("ListObjectsV2", {{"Bucket", "orvik-state"}});
    for (const auto& object : listed.value("Contents", Json::array()))
      out["bucket"][object.value("Key", "")] = object.value("ETag", "");
    return out;
  };
  const Json switched = whole();
  const struct {
    const char* option;
    std::string vpc;
  } rows[] = {{"--as_found", "vpc-0typo1234"},
              {"--as_recorded", "vpc-0typo1234"},
              {"--as_found", another.id},
              {"--as_recorded", another.id}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.option) + " " + row.vpc);
    ctrl.clearRequests();
    const Result r =
        run("--yaml_file " + yaml + " --revert --s3backup " + row.option + " " + row.vpc);
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("**Error** " + std::string(row.option) + " " + row.vpc +
                         ": the YAML file lists no such VPC; " + kMisnamed + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(whole(), switched);
    EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"get_api_token", "login"}));
  }
  const Result back = run("--yaml_file " + yaml + " --revert --s3backup");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
}

// A record that cannot be written stops the switch before the VPC's file changes: the
// account's temporary folder takes no new file here (as on a full disk).
TEST_F(CutoverRunMoto, ARecordThatCannotBeWrittenStopsBeforeTheFileChanges) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYaml();
  const Json before = state();
  fs::create_directory_symlink("/proc/self/fdinfo", accountDir() + "/tmp");
  Result fwd = run("--yaml_file " + yaml);
  EXPECT_EQ(fwd.status, 1) << fwd.err;
  EXPECT_NE(fwd.err.find("cannot write " + accountDir() + "/tmp/revert.json"), std::string::npos)
      << fwd.err;
  EXPECT_EQ(state(), before);
  EXPECT_TRUE(ctrl.requests("enable_snat").empty());
  fs::remove(accountDir() + "/tmp");
}

// A run killed between two of its file writes, constructed as the kill leaves the files (with
// the hidden temporary of a write cut short): a switch that recorded the VPC but had not yet
// switched its file, and a revert that had put the file back but not yet saved the record. The
// next revert finishes, cuts no file twice, and leaves of the account folder only what was
// there before the switch, the association scripts of the temporary folder (the undo script's
// "terraform state rm" lines are needed after a revert) and the temporary that is not the
// tool's: none of the tool's stale temporaries.
TEST_F(CutoverRunMoto, ARevertAfterAKillBetweenTwoFileWritesFinishesTheJob) {
  for (const bool switched : {false, true}) {
    fs::remove_all(accountDir());
    freshNetwork();
    // What discovery left for the association blocks.
    const std::string yaml = writeImportingYaml();
    const Json before = state();
    const std::string fname = "aws-us-east-1-" + vpc + ".tf";
    if (!switched) {
      const Json record = {{"vpcid-tf-size", {{fname, tfText.size() - 1}}},
                           {"static", Json::object()},
                           {"propagated", Json::object()},
                           {"gw_adv_cidr", Json::object()}};
      dir.write("out/" + kAccount + "/tmp/revert.json", record.dump(2));
    } else {
      Result fwd = run("--yaml_file " + yaml + " --rm_static_route");
      ASSERT_EQ(fwd.status, 0) << fwd.err;
      ASSERT_TRUE(fs::exists(accountDir() + "/tmp/terraform-undo-import-associations.sh"));
      dir.write("out/" + kAccount + "/" + fname, tfText);
    }
    dir.write("out/" + kAccount + "/tmp/.revert.json.tmp.Kx81Qz", "{\"vpcid-tf");
    dir.write("out/" + kAccount + "/." + fname + ".tmp.Zq0aB1", "module");
    dir.write("out/" + kAccount + "/.notes.txt.tmp.Ab12Cd", "not the tool's");
    Result back = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << switched << back.err;
    EXPECT_EQ(state(), before) << switched;
    std::set<std::string> kept{fname, "tmp/discovery.json", ".notes.txt.tmp.Ab12Cd"};
    if (switched) {
      kept.insert(
          {"tmp/terraform-import-associations.sh", "tmp/terraform-undo-import-associations.sh"});
      EXPECT_NE(testsupport::readFile(accountDir() + "/tmp/terraform-undo-import-associations.sh")
                    .find("terraform state rm "),
                std::string::npos);
    }
    EXPECT_EQ(testsupport::filesUnder(accountDir()), kept) << switched;
  }
}

// A VPC file whose last line has no line end (a comment, a closing brace, CR LF lines whose last
// has none): the switch's association blocks start lines of their own, so that Terraform reads
// the file while it is switched; the revert gives it back byte for byte, and a second revert
// leaves it so. So too after a switch of an earlier version, which wrote its first block's header
// right after such a last line, a comment (Terraform then reads the header as part of it, and
// the block's lines after it alone), and recorded no line end: its record and file are made here
// as that version left them.
TEST_F(CutoverRunMoto, BlocksAfterALastLineWithoutItsLineEndAreReadAndRevertedByteForByte) {
  auto crlf = [](const std::string& text) {
    return std::regex_replace(text, std::regex("\n"), "\r\n");
  };
  const struct {
    const char* name;
    std::function<std::string(const std::string&)> ending;
    bool earlier = false;  // switched by that earlier version
  } rows[] = {
      {"a comment", [](const std::string& tf) { return tf + "# end"; }},
      {"a closing brace", [](const std::string& tf) { return tf.substr(0, tf.size() - 1); }},
      {"CR LF lines", [&](const std::string& tf) { return crlf(tf.substr(0, tf.size() - 1)); }},
      {"a comment, an earlier version's switch", [](const std::string& tf) { return tf + "# end"; },
       true},
      {"a // comment of CR LF lines, an earlier version's switch",
       [&](const std::string& tf) { return crlf(tf) + "// end"; }, true},
  };
  // One network for every row: each revert puts it back as it was.
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeImportingYaml();
  std::vector<std::string> blocks;
  for (const auto& subnet : subnets)
    blocks.push_back("resource \"aws_route_table_association\" \"" + subnet + "_" + fresh + "\"");
  std::sort(blocks.begin(), blocks.end());
  // Each row's file as switched, read by one run of the parser after the rows.
  std::vector<std::string> switched;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dir.write("out/" + kAccount + "/aws-us-east-1-" + vpc + ".tf", row.ending(tfText));
    const Json before = state();

    const Result fwd = run("--yaml_file " + yaml);
    ASSERT_EQ(fwd.status, 0) << fwd.err;
    if (row.earlier) {
      test::asEarlierSwitch(revertPath(), "vpcid-tf", tfPath());
    } else {
      switched.push_back(dir.write("switched/" + std::to_string(switched.size()) + ".tf",
                                   testsupport::readFile(tfPath())));
    }

    const Result back = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(state(), before);
    const Result again = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(testsupport::readFile(tfPath()), before["tf"].get<std::string>());
  }
  EXPECT_EQ(test::hclBlocks(switched, {"aws_route_table_association"}),
            std::vector<std::optional<std::vector<std::string>>>(switched.size(), blocks));
}

// With tmp_folder_id YAML_ID the record lives in tmp/tmp-<the file's name>: a revert finds the
// switch's record whatever spelling of the path each run was given (relative, "./", absolute,
// through a linked folder, from another working folder). A record that an earlier version left
// in the folder it named after the path as typed (nested: "./", absolute, "../") or after the
// resolved absolute path (flat) is found whatever this run's spelling, said so, and used.
TEST_F(CutoverRunMoto, TheRecordFolderIsTheFilesWhateverThePathSpelling) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYamlId();
  fs::create_directory_symlink(dir.path(), dir.file("linked"));
  fs::create_directories(dir.file("work"));
  const std::string flat = dashed(fs::canonical(yaml).string().substr(1), true);
  const Json before = state();
  struct Row {
    std::string forward, back;
    std::string earlier;  // the folder (after tmp/tmp-) the record is moved to before the revert
  };
  const std::vector<Row> rows = {
      {"discovery.yaml", "./discovery.yaml", ""},   {"./discovery.yaml", yaml, ""},
      {yaml, "linked/discovery.yaml", ""},          {yaml, "../linked/discovery.yaml", ""},
      {yaml, "discovery.yaml", "-/discovery-yaml"}, {yaml, "linked/discovery.yaml", dashed(yaml)},
      {yaml, yaml, "--/cfg/discovery-yaml"},        {yaml, "../discovery.yaml", flat}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.forward + " then " + row.back + " from " + row.earlier);
    fs::remove_all(accountDir() + "/tmp");
    Result fwd = run("--yaml_file " + row.forward);
    ASSERT_EQ(fwd.status, 0) << fwd.err;
    ASSERT_NE(state(), before);
    ASSERT_EQ(
        testsupport::filesUnder(accountDir() + "/tmp"),
        (std::set<std::string>{"tmp-discovery-yaml/owner.json", "tmp-discovery-yaml/revert.json"}));
    const std::string earlierFolder = accountDir() + "/tmp/tmp-" + row.earlier;
    if (!row.earlier.empty()) {
      fs::create_directories(earlierFolder);
      fs::rename(recordPath(), earlierFolder + "/revert.json");
    }
    const bool up = row.back.starts_with("../");
    Result back = up ? test::runToolIn(dir, dir.file("work"), "orvik.cutover_run",
                                       "--yaml_file " + row.back + " --revert")
                     : run("--yaml_file " + row.back + " --revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(state(), before);
    // Left: the owner of each folder this file's runs used.
    std::set<std::string> owners = {"tmp-discovery-yaml/owner.json"};
    if (!row.earlier.empty()) owners.insert("tmp-" + row.earlier + "/owner.json");
    EXPECT_EQ(testsupport::filesUnder(accountDir() + "/tmp"), owners);
    EXPECT_EQ(back.err.find("**Alert** " + earlierFolder +
                            " is a folder an earlier version wrote without an owner, taken as "
                            "this file's") != std::string::npos,
              !row.earlier.empty())
        << back.err;
  }
}

// From a working folder deeper than the system takes in one path (5,000 bytes here), a file
// given by a relative name is still this file: its record lives in tmp/tmp-discovery-yaml,
// owned by the file's whole path, and the revert finds it.
TEST_F(CutoverRunMoto, AWorkingFolderDeeperThanOnePathKeepsTheFilesRecordFolder) {
  buildNetwork();
  writeTf("false");
  const std::string text = testsupport::readFile(writeYamlId());
  // Two halves of the depth, each under the bound, joined by a rename; "near" leads down the
  // first and "near/far" down the second, so the shell reaches the bottom by a short path.
  std::string half;
  for (int i = 0; i < 12; ++i) half += (i ? "/" : "") + std::string(200, 'd');
  dir.write("rest/" + half + "/discovery.yaml", text);
  fs::create_directories(dir.file("deep/" + half));
  fs::create_directory_symlink(dir.file("deep/" + half), dir.file("near"));
  fs::rename(dir.file("rest"), dir.file("near/rest"));
  fs::create_directory_symlink("rest/" + half, dir.file("near/far"));
  struct Shallower {  // the temporary folder's removal takes no path over the bound
    const testsupport::TempDir& dir;
    ~Shallower() {
      std::error_code ec;
      fs::rename(dir.file("near/rest"), dir.file("rest"), ec);
    }
  } shallower{dir};
  const std::string deep =
      fs::canonical(dir.path()).string() + "/deep/" + half + "/rest/" + half + "/discovery.yaml";
  ASSERT_GT(deep.size(), 4096u);
  const Json before = state();

  Result fwd =
      test::runToolIn(dir, dir.file("near/far"), "orvik.cutover_run", "--yaml_file discovery.yaml");
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  EXPECT_NE(state(), before);
  ASSERT_TRUE(fs::exists(recordPath()));
  const Json owner =
      Json::parse(testsupport::readFile(accountDir() + "/tmp/tmp-discovery-yaml/owner.json"));
  EXPECT_EQ(owner["yaml_file"], deep);
  Result back = test::runToolIn(dir, dir.file("near/far"), "orvik.cutover_run",
                                "--yaml_file discovery.yaml --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(recordPath()));
}

// The bucket's copy of the account folder: each key below orvik/<account>/ (the run's logs
// aside) with its bytes.
std::map<std::string, std::string> bucketCopy(platform::aws::Client& s3) {
  std::map<std::string, std::string> out;
  const std::string prefix = "orvik/" + kAccount + "/";
  for (const auto& o : s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", prefix}})
                           .value("Contents", Json::array())) {
    const std::string key = o["Key"].get<std::string>();
    if (key.ends_with(".log")) continue;
    out[key.substr(prefix.size())] =
        s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", key}}).value("Body", "");
  }
  return out;
}

std::set<std::string> keysOf(const std::map<std::string, std::string>& copy) {
  std::set<std::string> keys;
  for (const auto& [key, bytes] : copy) keys.insert(key);
  return keys;
}

// A file without a state bucket has no copy in S3: its finished revert says nothing of one. A
// file whose name holds a newline, its bucket gone: in the forward and the revert with
// --s3backup every line naming its record folder or a key (uploads, the record's removal, the
// deletes and their ERRORs) shows it escaped, so no line of the log begins inside a name.
TEST_F(CutoverRunMoto, BucketLinesAreTrueAndNameFoldersEscaped) {
  buildNetwork();
  writeTf("false");
  const std::string plain = writeYamlId();
  ASSERT_EQ(run("--yaml_file " + plain).status, 0);
  Result back = run("--yaml_file " + plain + " --revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(back.err.find("S3"), std::string::npos) << back.err;
  EXPECT_FALSE(fs::exists(recordPath()));

  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string text = withStateBucket(testsupport::readFile(plain), s3);
  s3.call("DeleteBucket", {{"Bucket", "orvik-state"}});
  const std::string odd = dir.write("x\ny.yaml", text);
  const std::string folder = "tmp-x\\ny-yaml";  // as a log line shows it
  for (const std::string mode : {"", " --revert"}) {
    SCOPED_TRACE(mode);
    fs::remove(dir.file("out/log/orvik.log"));
    Result r = run("--yaml_file '" + odd + "' --s3backup" + mode);
    EXPECT_EQ(r.status, 40) << r.err;  // the bucket's refusals
    EXPECT_NE(r.err.find("**Error** failed to upload '" + accountDir() + "/tmp/" + folder),
              std::string::npos)
        << r.err;
    if (!mode.empty()) {
      EXPECT_NE(r.err.find("- Remove '" + accountDir() + "/tmp/" + folder + "/revert.json'"),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("**Error** failed to delete 'orvik/" + kAccount + "/tmp/" + folder +
                           "/revert.json' in S3 bucket orvik-state: "),
                std::string::npos)
          << r.err;
    }
    for (const std::string& text : {r.err, logText()}) {
      std::istringstream in(text);
      for (std::string line; std::getline(in, line);) {
        EXPECT_FALSE(line.starts_with("y-yaml") || line.starts_with("y.yaml")) << line;
      }
    }
  }
  EXPECT_FALSE(fs::exists(accountDir() + "/tmp/tmp-x\ny-yaml/revert.json"));
}

// The record folder does not depend on where the working folder lives: a switch run in one
// folder (terraform_output relative) is reverted after the folder was moved, and a folder whose
// path is longer than 260 characters works as any other.
TEST_F(CutoverRunMoto, TheRecordFolderMovesWithTheWorkingFolder) {
  buildNetwork();
  writeTf("false");
  std::string text = testsupport::readFile(writeYamlId());
  text.replace(text.find(dir.file("out")), dir.file("out").size(), "out");
  const std::string deep = std::string(200, 'l') + "/" + std::string(100, 'm');
  const Json before = state();
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"w1", "w2"}, {deep + "/w1", deep + "/w2"}}) {
    SCOPED_TRACE(to.size());
    if (from != "w1") ASSERT_GT(dir.file(from).size(), 260u);
    const std::string tf = "/out/" + kAccount + "/aws-us-east-1-" + vpc + ".tf";
    dir.write(from + "/dy.yaml", text);
    dir.write(from + tf, tfText);
    Result fwd = test::runToolIn(dir, dir.file(from), "orvik.cutover_run", "--yaml_file dy.yaml");
    ASSERT_EQ(fwd.status, 0) << fwd.err;
    EXPECT_NE(testsupport::readFile(dir.file(from + tf)), tfText);
    fs::rename(dir.file(from), dir.file(to));
    Result back = test::runToolIn(dir, dir.file(to), "orvik.cutover_run",
                                  "--yaml_file " + dir.file(to + "/dy.yaml") + " --revert");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(back.err.find("NOT found"), std::string::npos) << back.err;
    EXPECT_EQ(state(), before);
    EXPECT_EQ(testsupport::readFile(dir.file(to + tf)), tfText);
    EXPECT_EQ(testsupport::filesUnder(dir.file(to + "/out/" + kAccount + "/tmp")),
              std::set<std::string>{"tmp-dy-yaml/owner.json"});
    EXPECT_EQ(Json::parse(testsupport::readFile(
                  dir.file(to + "/out/" + kAccount + "/tmp/tmp-dy-yaml/owner.json")))["yaml_file"],
              fs::canonical(dir.file(to + "/dy.yaml")).string());
  }
}

// A record backed up under an earlier version's key (here those of the state bucket's copy of
// the file: the path as typed, nested, and the absolute path, flat) is brought down by
// --s3download into an empty account folder and reverted; the finished revert deletes that key.
TEST_F(CutoverRunMoto, AnEarlierKeyInTheBucketIsFoundAndDeletedByTheRevert) {
  buildNetwork();
  writeTf("false");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml =
      dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYamlId()), s3));
  const std::string prefix = "orvik/" + kAccount + "/tmp/";
  const Json before = state();
  for (const std::string earlier : {"/tmp/discovery-yaml", "tmp_discovery-yaml"}) {
    SCOPED_TRACE(earlier);
    ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
    s3.call("PutObject", {{"Bucket", "orvik-state"},
                          {"Key", prefix + "tmp-" + earlier + "/revert.json"},
                          {"Body", testsupport::readFile(recordPath())}});
    s3.call("DeleteObject",
            {{"Bucket", "orvik-state"}, {"Key", prefix + "tmp-discovery-yaml/revert.json"}});
    fs::remove_all(accountDir());
    Result back = run("--yaml_file ./discovery.yaml --revert --s3download --s3backup");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_NE(back.err.find("**Alert** " + accountDir() + "/tmp/tmp-" + earlier +
                            " is a folder an earlier version wrote without an owner"),
              std::string::npos)
        << back.err;
    EXPECT_EQ(state(), before);
    for (const auto& o : s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", prefix}})
                             .value("Contents", Json::array())) {
      EXPECT_FALSE(o["Key"].get<std::string>().ends_with("/revert.json")) << o["Key"];
    }
  }
}

// Where no folder of this file holds a record, a revert names the tmp-* folders that do (0,
// nothing changed, no folder made); where two earlier folders of a file of this name hold one and neither is
// this run's spelling, the account is left alone with an ERROR naming both (40).
TEST_F(CutoverRunMoto, ARecordOfAnotherNameIsNamedAndTwoEarlierOnesStopTheAccount) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYamlId();
  const std::string tmp = accountDir() + "/tmp/";
  dir.write("out/" + kAccount + "/tmp/tmp-other-yaml/revert.json", "{}");
  Result none = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("**Alert** revert.json NOT found for account " + kAccount +
                          ", nothing to revert for this account (no record below " +
                          accountDir() + " would undo a change of a VPC of this YAML file)."),
            std::string::npos)
      << none.err;
  // Finding nothing, it made nothing: no record folder of its own, no owner.json.
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(tmp)) folders.push_back(entry.path().string());
  EXPECT_EQ(folders, std::vector<std::string>{tmp + "tmp-other-yaml"});
  fs::remove_all(tmp);

  const Json before = state();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  const Json switched = state();
  const std::string record = testsupport::readFile(recordPath());
  fs::remove(recordPath());
  for (const char* earlier : {"tmp--/discovery-yaml", "tmp-sub/discovery-yaml"})
    dir.write("out/" + kAccount + "/tmp/" + earlier + "/revert.json", record);
  Result two = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(two.status, 40) << two.err;
  const std::string refusal =
      "**Error** revert.json found in 2 folders that are each this YAML file's: " + tmp +
      "tmp--/discovery-yaml, " + tmp + "tmp-sub/discovery-yaml; account " + kAccount +
      " skipped, nothing changed. Keep the one that holds this file's records, readable and "
      "whole, and move every other one out of " +
      tmp.substr(0, tmp.size() - 1) + ": to keep " + tmp + "tmp--/discovery-yaml (";
  const std::size_t at = two.err.find(refusal);
  ASSERT_NE(at, std::string::npos) << two.err;
  EXPECT_EQ(state(), switched);
  EXPECT_EQ(testsupport::filesUnder(tmp).size(), 3u);  // the two records, the current owner
  // The advice, done as it is written, leaves one: the next revert restores everything.
  const std::size_t from = at + refusal.size();
  const std::string advice = two.err.substr(from, two.err.find(")", from) - from);
  EXPECT_EQ(advice, "mkdir -p " + accountDir() + "/set-aside && mv " + tmp +
                        "tmp-sub/discovery-yaml " + accountDir() + "/set-aside/1");
  ASSERT_EQ(std::system(advice.c_str()), 0);
  Result kept = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(state(), before);
}

// The search for this file's folders skips what lies past its bounds and goes on: a branch 200
// levels deep and 150 000 entries at a long path beside the current folder's record leave the
// record found, and the tool's memory does not grow with them (Terraform's .terraform folder is
// not searched). With no record found, the cut refuses the account (the record may lie there),
// and the advice, followed, lets the next run go.
TEST_F(CutoverRunMoto, ADeepBranchAndManyEntriesBesideTheRecordAreSearchedInBoundedMemory) {
  buildNetwork();
  writeTf("false");
  const std::string yaml = writeYamlId();
  const Json before = state();
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  const std::string tmp = accountDir() + "/tmp";
  std::string deep = tmp + "/tmp-deep";
  std::string cut;
  for (int level = 1; level < 200; ++level) {
    deep += "/d";
    if (level == 127) cut = deep;
  }
  fs::create_directories(deep);
  // Terraform's own working folder, however deep, is no place of records: never a cut.
  fs::create_directories(accountDir() + "/.terraform" + deep.substr(tmp.size()));
  std::string wide = tmp + "/tmp-wide";
  for (int level = 0; level < 12; ++level) wide += "/" + std::string(200, 'w');
  fs::create_directories(wide);
  ASSERT_EQ(std::system(("cd " + wide + " && seq 150000 | xargs touch").c_str()), 0);

  long peakKb = 0;
  Result back =
      test::runToolMeasured(dir, "orvik.cutover_run", "--yaml_file " + yaml + " --revert", peakKb);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
  EXPECT_NE(back.err.find("**Alert** the search below " + accountDir() + " left out " + cut),
            std::string::npos)
      << back.err;
  EXPECT_LT(peakKb, 64 * 1024);
  EXPECT_EQ(back.err.find("/.terraform"), std::string::npos) << back.err;

  Result again = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(again.status, 40) << again.err;
  const std::string refusal = "**Error** the search below " + accountDir() + " left out " + cut;
  const std::size_t at = again.err.find(refusal);
  ASSERT_NE(at, std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(accountDir() + "/set-aside"));
  const std::string lead =
      "Move what lies too deep or holds too many entries aside within " + accountDir() + " (";
  const std::size_t from = again.err.find(lead, at) + lead.size();
  ASSERT_GT(from, lead.size());
  const std::string advice = again.err.substr(from, again.err.find(")", from) - from);
  ASSERT_EQ(std::system(advice.c_str()), 0) << advice;
  Result none = run("--yaml_file " + yaml + " --revert");
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("revert.json NOT found for account " + kAccount), std::string::npos);
  EXPECT_EQ(state(), before);
  std::system(("rm -rf " + tmp + "/tmp-wide").c_str());
}

// One run per account folder, whatever its file: another file's switch is refused while a run
// holds the account, and makes nothing. And the state bucket's copy never writes over another
// file's records here: B's --s3download leaves A's folder as A's runs left it, though the bucket
// holds an older copy of it.
TEST_F(CutoverRunMoto, AnotherFilesRunWaitsForTheAccountAndLeavesItsRecordsAsTheyAreHere) {
  buildNetwork();
  writeTf("false");
  const OtherVpc two = otherVpc(*ec2);
  ctrl.addSpokeGateway("spoke-two", two.id, {"10.1.0.0/16"});
  dir.write("out/" + kAccount + "/aws-us-east-1-" + two.id + ".tf",
            "module \"" + two.id + "\" {\n  switch_traffic = false\n}\n");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string text = withStateBucket(testsupport::readFile(writeYamlId()), s3);
  const std::string a = dir.write("a/discovery.yaml", text);
  std::string textB = text;
  textB.replace(textB.find(vpc), vpc.size(), two.id);
  textB.replace(textB.find(kGw), kGw.size(), "spoke-two");
  const std::string b = dir.write("b/discovery.yaml", textB);
  const Json before = state();
  auto twoOn = [&] { return placement(ec2.get(), two.id).at(two.subnet); };

  ASSERT_EQ(run("--yaml_file " + a + " --s3backup").status, 0);
  const std::string folderA = accountDir() + "/tmp/tmp-discovery-yaml";
  auto bytesOf = [](const std::string& folder) {
    std::map<std::string, std::string> out;
    for (const auto& f : testsupport::filesUnder(folder))
      out[f] = testsupport::readFile(folder + "/" + f);
    return out;
  };
  const auto heldA = bytesOf(folderA);
  s3.call("PutObject", {{"Bucket", "orvik-state"},
                        {"Key", "orvik/" + kAccount + "/tmp/tmp-discovery-yaml/revert.json"},
                        {"Body", "{}"}});
  {
    toolstart::FolderLock account;
    ASSERT_EQ(account.acquire(accountDir(), false), toolstart::FolderLock::Outcome::kLocked);
    Result waits = run("--yaml_file " + b);
    EXPECT_EQ(waits.status, 40) << waits.err;
    EXPECT_NE(waits.err.find("**Error** another run works on account " + kAccount + " (" +
                             accountDir() + " is locked), account skipped"),
              std::string::npos)
        << waits.err;
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(accountDir() + "/tmp"))
      folders.insert(entry.path().filename().string());
    EXPECT_EQ(folders, std::set<std::string>{"tmp-discovery-yaml"});  // B's made none
  }
  Result forwardB = run("--yaml_file " + b + " --s3download");
  EXPECT_EQ(forwardB.status, 0) << forwardB.err;
  EXPECT_NE(forwardB.err.find("**Alert** " + folderA +
                              "/revert.json is kept as it is here: the bucket's copy "
                              "orvik-state/orvik/" +
                              kAccount +
                              "/tmp/tmp-discovery-yaml/revert.json differs from it and is not "
                              "brought down\n"),
            std::string::npos)
      << forwardB.err;
  EXPECT_EQ(bytesOf(folderA), heldA);
  EXPECT_EQ(twoOn(), two.fresh);
  EXPECT_EQ(run("--yaml_file " + b + " --revert").status, 0);
  EXPECT_EQ(twoOn(), two.orig);
  EXPECT_EQ(run("--yaml_file " + a + " --revert").status, 0);
  EXPECT_EQ(state(), before);
}

// --s3download writes over nothing that is here and brings down every file that is not, two
// files A and B on one account with a bucket. The rows: B's reverted .tf is not written over by
// A's revert from the bucket's switched copy; this file's own record here is kept where the
// bucket's differs (an ERROR naming both, the account left alone, the advice followed
// restores); on an empty machine the tmp/ the run's lock made is no reason to leave
// tmp/import-scripts.json in the bucket; without tmp_folder_id a tmp/ holding only discovery.json
// leaves no revert.json behind, for the maintenance tool and the switch alike.
TEST_F(CutoverRunMoto, TheBucketsCopyWritesOverNothingHereAndLeavesNoRecordBehind) {
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  OtherVpc two;
  std::string a, b, tfB;
  Json before;
  const std::string prefix = "orvik/" + kAccount + "/";
  auto put = [&](const std::string& key, const std::string& body) {
    s3.call("PutObject", {{"Bucket", "orvik-state"}, {"Key", prefix + key}, {"Body", body}});
  };
  auto get = [&](const std::string& key) {
    return s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", prefix + key}})["Body"]
        .get<std::string>();
  };
  auto twoOn = [&] { return placement(ec2.get(), two.id).at(two.subnet); };
  const std::string notDown = " not brought down";
  struct Row {
    const char* name;
    bool byFile;  // tmp_folder_id YAML_ID
    std::function<void()> check;
  };
  const std::vector<Row> rows = {
      {"another file's reverted .tf", true,
       [&] {
         ASSERT_EQ(run("--yaml_file " + a + " --s3backup").status, 0);
         ASSERT_EQ(run("--yaml_file " + b + " --s3backup").status, 0);
         fs::remove_all(accountDir());
         Result backB = run("--yaml_file " + b + " --revert --s3download");
         ASSERT_EQ(backB.status, 0) << backB.err;
         const std::string reverted = testsupport::readFile(tfB);
         EXPECT_NE(reverted.find("switch_traffic = false"), std::string::npos) << reverted;
         Result backA = run("--yaml_file " + a + " --revert --s3download");
         EXPECT_EQ(backA.status, 0) << backA.err;
         EXPECT_EQ(testsupport::readFile(tfB), reverted);
         EXPECT_NE(backA.err.find(prefix + fs::path(tfB).filename().string() + notDown + ": " +
                                  tfB + " is here already, and what is here is kept as it is"),
                   std::string::npos)
             << backA.err;
         EXPECT_EQ(twoOn(), two.orig);
       }},
      {"this file's own record", true,
       [&] {
         ASSERT_EQ(run("--yaml_file " + a + " --s3backup").status, 0);
         const std::string here = testsupport::readFile(recordPath());
         Json older = Json::parse(here);
         older["static"] = Json::object();
         // The record here was written after that copy.
         older["written_ns"] = older["written_ns"].get<std::int64_t>() - 1;
         const std::string key = "tmp/tmp-discovery-yaml/revert.json";
         put(key, older.dump());
         // The bucket's copy holds the same switch, was written before the record here and
         // would put back nothing beyond it: what is here is used, and that copy, whose undo
         // would change nothing then, is kept.
         Result back = run("--yaml_file " + a + " --revert --s3download");
         EXPECT_EQ(back.status, 0) << back.err;
         for (const std::string& part :
              {"**Alert** " + recordPath() + " is kept as it is here: the bucket's copy " +
                   "orvik-state/" + prefix + key +
                   " differs from it and is not brought down; that copy names " + vpc +
                   ", which this YAML file names too (here: ",
               std::string("), but its undo would change nothing in the cloud now: what is here "
                           "is used")})
           EXPECT_NE(back.err.find(part), std::string::npos) << part << "\n" << back.err;
         EXPECT_EQ(get(key), older.dump());
       }},
      {"tmp/ made by the run on an empty machine", true,
       [&] {
         ASSERT_EQ(run("--yaml_file " + a + " --s3backup").status, 0);
         const std::string writers =
             R"({"terraform-import-subnets.sh": {"folder": "tmp/tmp-other-yaml"}})";
         put("tmp/import-scripts.json", writers);
         fs::remove_all(accountDir());
         Result back = run("--yaml_file " + a + " --revert --s3download");
         EXPECT_EQ(back.status, 0) << back.err;
         EXPECT_EQ(back.err.find(notDown), std::string::npos) << back.err;
         EXPECT_EQ(Json::parse(testsupport::readFile(accountDir() + "/tmp/import-scripts.json")),
                   Json::parse(writers));
       }},
      {"tmp_folder_id null, tmp/ with discovery.json only", false,
       [&] {
         ASSERT_EQ(run("--yaml_file " + a + " --s3backup").status, 0);
         const std::string record = get("tmp/revert.json");
         fs::remove(revertPath());
         dir.write("out/" + kAccount + "/tmp/discovery.json", "{}");
         const test::ToolResult planaid =
             test::runTool(dir, "orvik.planaid", a + " --s3download");
         EXPECT_EQ(planaid.status, 0) << planaid.err;
         EXPECT_EQ(testsupport::readFile(revertPath()), record);
         fs::remove(revertPath());
         Result again = run("--yaml_file " + a + " --s3download");
         EXPECT_EQ(again.status, 40) << again.err;
         EXPECT_NE(again.err.find("**Error** revert.json found for account " + kAccount),
                   std::string::npos)
             << again.err;
         Result back = run("--yaml_file " + a + " --revert");
         EXPECT_EQ(back.status, 0) << back.err;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(accountDir());
    freshNetwork();
    two = otherVpc(*ec2);
    ctrl.addSpokeGateway("spoke-two", two.id, {"10.1.0.0/16"});
    tfB = dir.write("out/" + kAccount + "/aws-us-east-1-" + two.id + ".tf",
                    "module \"" + two.id + "\" {\n  switch_traffic = false\n}\n");
    std::string text = withStateBucket(
        testsupport::readFile(row.byFile ? writeYamlId() : writeYaml()), s3);
    a = dir.write("a/discovery.yaml", text);
    text.replace(text.find(vpc), vpc.size(), two.id);
    text.replace(text.find(kGw), kGw.size(), "spoke-two");
    b = dir.write("b/discovery.yaml", text);
    before = state();
    row.check();
    EXPECT_EQ(state(), before);
    EXPECT_EQ(twoOn(), two.orig);
  }
}

// After a revert with --s3backup the bucket holds what the account folder holds (the run's
// logs aside), the association undo script included.
TEST_F(CutoverRunMoto, AfterARevertTheBucketHoldsWhatIsLocal) {
  buildNetwork();
  writeTf("false");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml =
      writeImportingYaml([&](const std::string& text) { return withStateBucket(text, s3); });

  ASSERT_EQ(run("--yaml_file " + yaml + " --s3backup").status, 0);
  EXPECT_EQ(keysOf(bucketCopy(s3)), testsupport::filesUnder(accountDir()));
  Result back = run("--yaml_file " + yaml + " --revert --s3backup");
  ASSERT_EQ(back.status, 0) << back.err;
  const std::set<std::string> local = testsupport::filesUnder(accountDir());
  EXPECT_EQ(keysOf(bucketCopy(s3)), local);
  EXPECT_TRUE(local.contains("tmp/terraform-undo-import-associations.sh"));
  EXPECT_FALSE(local.contains("tmp/revert.json"));
}

// The bucket copy takes the plain files of the account folder and follows no link: each name
// planted below is passed over with a WARNING that names it, nothing of what a link points to
// reaches the bucket, and a FIFO holds nothing up. One file that S3 refuses is an ERROR (40)
// for itself alone: the rest is uploaded, and the revert still removes the bucket's record, so
// the next forward run from the bucket is not sent back to revert first.
TEST_F(CutoverRunMoto, TheBucketCopyTakesPlainFilesOnlyAndGoesOnPastAFailedFile) {
  buildNetwork();
  writeTf("false");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml =
      dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), s3));
  const std::string outside = dir.write("outside/secret.txt", "outside-bytes\n");
  const struct {
    std::string name;
    std::function<void(const std::string&)> plant;
    const char* kind;
  } planted[] = {
      {"file-link.tf", [&](const std::string& p) { fs::create_symlink(outside, p); },
       "a symbolic link"},
      {"folder-link", [&](const std::string& p) { fs::create_symlink(dir.file("outside"), p); },
       "a symbolic link"},
      {"tmp/pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
  };
  fs::create_directories(accountDir() + "/tmp");
  for (const auto& row : planted) row.plant(accountDir() + "/" + row.name);
  const std::string refused = dir.write("out/" + kAccount + "/refused.txt", "refuse-this-upload\n");
  proxy().refuse({"refuse-this-upload"}, 403,
                 "<Error><Code>AccessDenied</Code><Message>injected</Message></Error>");
  const Json before = state();

  const std::string tf = "aws-us-east-1-" + vpc + ".tf";
  auto checkCopy = [&](const Result& r, const std::set<std::string>& expected) {
    EXPECT_EQ(r.status, 40) << r.err;
    const std::string log = logText();
    for (const auto& row : planted) {
      EXPECT_NE(log.find("**Alert** \"" + accountDir() + "/" + row.name + "\" is " + row.kind +
                         ", not a regular file -- not uploaded"),
                std::string::npos)
          << row.name << "\n"
          << log;
    }
    EXPECT_NE(log.find("**Error** failed to upload " + refused + " to orvik/" + kAccount +
                       "/refused.txt in S3 bucket orvik-state: "),
              std::string::npos)
        << log;
    const auto copy = bucketCopy(s3);
    EXPECT_EQ(keysOf(copy), expected);
    for (const auto& [key, bytes] : copy) {
      EXPECT_EQ(bytes.find("outside-bytes"), std::string::npos) << key;
    }
  };
  checkCopy(runVia("--yaml_file " + yaml + " --s3backup"), {tf, "tmp/revert.json"});
  fs::remove(dir.file("out/log/orvik.log"));
  checkCopy(runVia("--yaml_file " + yaml + " --revert --s3backup"), {tf});
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(revertPath()));

  fs::remove(dir.file("out/log/orvik.log"));
  Result again = run("--yaml_file " + yaml + " --s3download");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(logText().find("Please revert first"), std::string::npos);
  EXPECT_EQ(testsupport::readFile(outside), "outside-bytes\n");
}

// A controller change that the switch of a VPC cannot do without, refused or never confirmed
// after the client's own tries (30 tries 30 seconds apart for the advertisement; a POST that was
// answered, if only with an error, or that may have arrived, is not sent again within a try),
// stops the walk there: the second VPC (in the same region, or in the next one) is left as it
// was and the controller hears nothing more; one ERROR says why and names it; the sleeps are one
// schedule; the record is kept, here and in the bucket; the run ends 40. The revert, with the
// controller answering again, puts everything back. The rows: the controller cut off (500 to
// every request) once the first subnet is switched; the answer to enable_snat lost after the
// controller carried it out; the advertisement refused, with a later account whose VPCs the
// ERROR names too, its role never asked for.
TEST_F(CutoverRunMoto, AControllerChangeNotConfirmedStopsTheWalkAndTheRevertRestores) {
  using Canned = test::FakeController;
  struct Row {
    const char* name;
    std::string region;           // of the second VPC
    bool laterAccount;            // a second account, listing two VPCs
    std::function<void()> fault;  // before the forward run
    std::string action;           // the last controller request of the forward run
    std::string error;            // the beginning of the ERROR
    double waited;                // the client's schedule, in seconds
  };
  const std::string stopped = "**Error** the controller did not confirm ";
  const std::vector<Row> rows = {
      {"cut", "us-east-1", false,
       [&] {
         proxy().onNth("ReplaceRouteTableAssociation", 2,
                       [&] { ctrl.failAlways("*", Canned::status(500)); });
       },
       "edit_gateway_advertised_cidr",
       stopped + "the advertised cidrs of " + kGw +
           " (ERROR: Failed to invoke Korvane API. Not sent again",
       29 * 30},
      {"SNAT answer lost", "us-east-1", false,
       [&] { ctrl.failNext("enable_snat", Canned::lost()); }, "enable_snat",
       stopped + "SNAT of " + kGw + " (ERROR: Failed to invoke Korvane API. Not sent again", 0},
      {"advertisement refused", "us-west-2", true,
       [&] {
         ctrl.failAlways("edit_gateway_advertised_cidr",
                         Canned::refuse("connection to transit is not ready"));
       },
       "edit_gateway_advertised_cidr",
       stopped + "the advertised cidrs of " + kGw + " (" + kGw +
           " connection to transit is not ready)",
       29 * 30},
  };
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string bucketKey = "orvik/" + kAccount + "/tmp/revert.json";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ctrl.clearFailures();
    ctrl.removeGateway(kGw);  // the network below brings it back as it was at first
    ctrl.removeGateway("spoke-two");
    fs::remove_all(accountDir());
    freshNetwork();
    proxy().clear();
    // The second VPC: its subnet on the original table, the replacement tagged, its gateway.
    platform::aws::Client other("ec2", row.region, platform::aws::defaultCredentials());
    const OtherVpc second = otherVpc(other);
    const std::string& vpc2 = second.id;
    ctrl.addSpokeGateway("spoke-two", vpc2, {"10.1.0.0/16"});
    const std::string tf2 = "out/" + kAccount + "/aws-" + row.region + "-" + vpc2 + ".tf";
    dir.write(tf2, "module \"" + vpc2 + "\" {\n  switch_traffic = false\n}\n");
    std::string text = testsupport::readFile(writeYaml());
    std::string entry = text.substr(text.find("          - vpc_id: "));
    entry.replace(entry.find(vpc), vpc.size(), vpc2);
    entry.replace(entry.find(kGw), kGw.size(), "spoke-two");
    if (row.region != "us-east-1")
      entry = "      - region: " + row.region + "\n        vpcs:\n" + entry;
    text = withStateBucket(std::move(text), s3);
    text += entry;
    std::string later;
    if (row.laterAccount) {
      const std::string laterId = "210987654321";
      std::string block = text.substr(text.find("  - account_id: "));
      block.replace(block.find(kAccount), kAccount.size(), laterId);
      block.replace(block.find(vpc), vpc.size(), "vpc-0000000later1");
      block.replace(block.find(vpc2), vpc2.size(), "vpc-0000000later2");
      text += block;
      later = ", vpc-0000000later1, vpc-0000000later2";
      proxy().refuse({"Action=AssumeRole", laterId}, 403,
                     test::FaultProxy::queryError("AccessDenied", "not for this test"));
    }
    const std::string yaml = dir.write("discovery.yaml", text);
    auto whole = [&] {
      Json out = state();
      for (const auto& [subnet, table] : placement(&other, vpc2)) out["placement2"][subnet] = table;
      out["tf2"] = testsupport::readFile(dir.file(tf2));
      out["gw2"] = ctrl.gateway("spoke-two");
      out["files"] = testsupport::filesUnder(accountDir());
      return out;
    };
    const Json before = whole();
    ASSERT_EQ(before["placement2"][second.subnet], second.orig);

    row.fault();
    ctrl.clearRequests();
    fs::remove(dir.file("sleeps"));
    Result fwd = runVia("--yaml_file " + yaml + " --rm_static_route --s3backup");
    EXPECT_EQ(fwd.status, 40) << fwd.err;
    const size_t at = fwd.err.find(row.error);
    EXPECT_NE(at, std::string::npos) << fwd.err;
    EXPECT_NE(fwd.err.find("; the run stops here and leaves untouched: " + vpc2 + later +
                               ". Once the controller answers, revert with --revert, then run "
                               "again.",
                           at),
              std::string::npos)
        << fwd.err;
    EXPECT_EQ(fwd.err.find("the run stops here", fwd.err.find("the run stops here") + 1),
              std::string::npos);
    // The second VPC as it was, and no controller request after the one not confirmed.
    const Json after = whole();
    EXPECT_EQ(after["placement2"], before["placement2"]);
    EXPECT_EQ(after["tf2"], before["tf2"]);
    EXPECT_EQ(after["gw2"], before["gw2"]);
    EXPECT_EQ(ctrl.actions().back(), row.action);
    EXPECT_EQ(proxy().caught(), 0);  // nothing asked for the later account
    for (const auto& r : ctrl.requests()) {
      EXPECT_NE(r.param("gateway_name"), "spoke-two") << r.action();
    }
    double waited = 0;
    std::istringstream sleeps(
        fs::exists(dir.file("sleeps")) ? testsupport::readFile(dir.file("sleeps")) : "");
    for (double seconds = 0; sleeps >> seconds;) waited += seconds;
    EXPECT_EQ(waited, row.waited) << fwd.err;
    // The record of the first VPC, on disk and in the bucket.
    const std::string record = testsupport::readFile(revertPath());
    EXPECT_TRUE(Json::parse(record)["vpcid-tf-size"].contains("aws-us-east-1-" + vpc + ".tf"));
    EXPECT_EQ(s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", bucketKey}})["Body"],
              record);

    ctrl.clearFailures();
    Result back = run("--yaml_file " + yaml + " --revert --s3backup");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_EQ(whole(), before);
    EXPECT_FALSE(fs::exists(revertPath()));
    EXPECT_TRUE(s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", bucketKey}})
                    .value("Contents", Json::array())
                    .empty());
  }
}

// The bytes of every file below `folder`, by path below it.
std::map<std::string, std::string> filesWithBytes(const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& name : testsupport::filesUnder(folder))
    out[name] = testsupport::readFile(folder + "/" + name);
  return out;
}

// A record that lacks a member its revert reads, or holds one of another kind, is refused before
// the first change: one ERROR naming the file and the member, 40, no request that changes
// anything (the only AWS request is the account's role, the only controller requests the
// login's), the switched state, every file of the account folder and the bucket's copy as they
// were. The record as the switch wrote it then reverts everything.
TEST_F(CutoverRunMoto, ARecordLackingAMemberOrHoldingOneOfAnotherKindChangesNothing) {
  buildNetwork();
  addRouteAndPropagation();
  writeTf("false");
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string yaml =
      dir.write("discovery.yaml", withStateBucket(testsupport::readFile(writeYaml()), s3));
  const Json before = state();
  ASSERT_EQ(
      runVia("--yaml_file " + yaml + " --rm_static_route --rm_propagated_route --s3backup").status,
      0);
  const Json switched = state();
  const std::string written = testsupport::readFile(revertPath());
  const Json record = Json::parse(written);
  ASSERT_TRUE(record["snat"].contains(kGw));
  ASSERT_EQ(record["static"].size(), 1u);
  ASSERT_EQ(record["propagated"].size(), 1u);
  const std::string routes = record["static"].begin().key();
  const std::string propagations = record["propagated"].begin().key();
  const struct {
    std::string why;
    std::function<void(Json&)> spoil;
  } rows[] = {
      {"member 'vpcid-tf-size' missing", [](Json& r) { r.erase("vpcid-tf-size"); }},
      {"member 'static' missing", [](Json& r) { r.erase("static"); }},
      {"member 'propagated' missing", [](Json& r) { r.erase("propagated"); }},
      {"member 'gw_adv_cidr' missing", [](Json& r) { r.erase("gw_adv_cidr"); }},
      {"member 'snat' is a list, not a map", [](Json& r) { r["snat"] = Json::array({kGw}); }},
      {"member 'static' has an entry of the wrong kind: ['" + routes + "'][1] is 192, not text",
       [&](Json& r) { r["static"][routes][1] = 192; }},
      {"member 'propagated' has an entry of the wrong kind: ['" + propagations +
           "'][0] lacks 'TransitGatewayRouteTableId'",
       [&](Json& r) { r["propagated"][propagations][0].erase("TransitGatewayRouteTableId"); }},
  };
  const std::string key = "orvik/" + kAccount + "/tmp/revert.json";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    Json spoiled = record;
    row.spoil(spoiled);
    dir.write("out/" + kAccount + "/tmp/revert.json", spoiled.dump(2));
    const auto files = filesWithBytes(accountDir());
    proxy().clear();
    ctrl.clearRequests();
    Result r = runVia("--yaml_file " + yaml + " --revert --s3backup");
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("**Error** revert.json of account " + kAccount + " cannot be read (\"" +
                         revertPath() + "\" is no switch record: " + row.why +
                         "), nothing reverted for this account; the file is kept."),
              std::string::npos)
        << r.err;
    EXPECT_EQ(proxy().actions(), std::vector<std::string>{"AssumeRole"});
    EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"get_api_token", "login"}));
    EXPECT_EQ(state(), switched);
    EXPECT_EQ(filesWithBytes(accountDir()), files);
    EXPECT_EQ(s3.call("GetObject", {{"Bucket", "orvik-state"}, {"Key", key}})["Body"], written);
  }

  dir.write("out/" + kAccount + "/tmp/revert.json", written);
  Result back = runVia("--yaml_file " + yaml + " --revert --s3backup");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// An entry of "snat_spokes" the switch never writes (a name other than the gateway and its HA
// spoke: another gateway's, one with a control character; or no spoke at all) is refused before
// the first change: one ERROR naming the file, the entry and the two ways, 40, nothing sent to
// the controller but the login, the switched state and the record as they were. Each way, taken
// as worded with the revert run as printed, ends at the start: the record as the switch wrote it
// reverts both spokes; the hand step (SNAT of both spokes off, as before the switch, and the
// gateway out of the three members) leaves the rest to the revert.
TEST_F(CutoverRunMoto, ASnatSpokesEntryTheSwitchNeverWritesChangesNothing) {
  buildNetwork();
  writeTf("false");
  const std::string ha = kGw + "-hagw";
  ctrl.addSpokeGateway(ha, vpc, {});
  ctrl.addSpokeGateway("spoke-west", "vpc-2", {});
  const std::string yaml =
      writeYaml("  snat_policies:\n    - src_ip: 10.0.1.0/24\n      new_src_ip: $private_ip\n");
  const Json before = state();
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route").status, 0);
  const Json switched = state();
  const std::string written = testsupport::readFile(revertPath());
  const Json record = Json::parse(written);
  ASSERT_EQ(record["snat_spokes"], (Json{{kGw, {{kGw, "off"}, {ha, "off"}}}}));
  const std::string ways =
      ", so it is not as the switch wrote it; nothing reverted for account " + kAccount +
      ", the file is kept. Mend the entry as the switch wrote it (" + kGw +
      " and, where it has one, " + ha +
      ", each with what the switch found on it: \"single_ip\" or \"off\"), or put back by hand "
      "the SNAT of " +
      kGw + " and " + ha + " as it was before the switch and take '" + kGw +
      "' out of \"snat\", \"snat_found\" and \"snat_spokes\"; then revert again "
      "(orvik.cutover_run --revert --yaml_file " +
      yaml + ").\n";
  const struct {
    const char* name;
    Json spokes;
    std::string why;
  } rows[] = {
      {"another gateway's name",
       {{kGw, "off"}, {"spoke-west", "off"}},
       "names 'spoke-west', not " + kGw + " or its HA spoke " + ha},
      {"a control character",
       {{kGw, "off"}, {ha + "\n", "off"}},
       "names '" + ha + "\\n', not " + kGw + " or its HA spoke " + ha},
      {"no spoke", Json::object(), "names no spoke"},
  };
  std::string printed;  // the revert the ERROR names
  auto refused = [&](const Json& spokes, const std::string& why) {
    Json damaged = record;
    damaged["snat_spokes"][kGw] = spokes;
    const std::string text = damaged.dump(2);
    dir.write("out/" + kAccount + "/tmp/revert.json", text);
    ctrl.clearRequests();
    Result r = run("--yaml_file " + yaml + " --revert");
    EXPECT_EQ(r.status, 40) << r.err;
    const std::string error =
        "**Error** " + revertPath() + ": its entry ['snat_spokes']['" + kGw + "'] " + why + ways;
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), error) << r.err;
    EXPECT_EQ(ctrl.actions(), (std::vector<std::string>{"get_api_token", "login"}));
    EXPECT_EQ(state(), switched);
    EXPECT_EQ(testsupport::readFile(revertPath()), text);
    const std::size_t at = r.err.rfind("revert again (") + 14;
    printed = r.err.substr(at, r.err.rfind(").") - at);
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    refused(row.spokes, row.why);
  }

  // Mended as the switch wrote it.
  dir.write("out/" + kAccount + "/tmp/revert.json", written);
  Result back = bash(printed);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
  EXPECT_EQ(ctrl.gateway(ha)["snat"], false);
  EXPECT_FALSE(fs::exists(revertPath()));

  // The hand step.
  ASSERT_EQ(run("--yaml_file " + yaml + " --rm_static_route").status, 0);
  refused(rows[0].spokes, rows[0].why);
  for (const std::string& spoke : {kGw, ha}) ctrl.setSnat(spoke, false);
  Json edited = Json::parse(testsupport::readFile(revertPath()));
  for (const char* member : {"snat", "snat_found", "snat_spokes"})
    if (edited.contains(member)) edited[member].erase(kGw);
  dir.write("out/" + kAccount + "/tmp/revert.json", edited.dump(2));
  back = bash(printed);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(state(), before);
  EXPECT_EQ(ctrl.gateway(ha)["snat"], false);
  EXPECT_FALSE(fs::exists(revertPath()));
}

// A bucket request refused at an account's end is an ERROR naming the key, the bucket and why
// (40), and the walk goes on to the next account, for each tool that keeps a record in the
// bucket. Two accounts share a state bucket that is gone. The rows: the switch's revert, the
// clean-up, the peering-route tool's revert (each delete refused), and the switch's revert
// with --s3backup while the bucket's role is refused (the upload and each delete). Each
// account's run still ends as it would have: the switch's revert puts back both accounts'
// VPCs, and each tool removes both accounts' local records.
TEST_F(CutoverRunMoto, ARefusedBucketRequestAtAnAccountsEndIsAnErrorAndTheWalkGoesOn) {
  const std::string second = "210987654321";
  buildNetwork();
  writeTf("false");
  // The second account's VPC: its subnet on the original table, the replacement tagged, its
  // gateway.
  const Json creds =
      Common::get_temp_creds_for_account("arn:aws:iam::" + second + ":role/korvane-role-app");
  auto other = Common::get_ec2_resource_handler("us-east-1", creds).client;
  const std::string vpc2 = otherVpc(*other).id;
  ctrl.addSpokeGateway("spoke-two", vpc2, {"10.1.0.0/16"});
  const std::string tf2 = dir.write("out/" + second + "/aws-us-east-1-" + vpc2 + ".tf",
                                    "module \"" + vpc2 + "\" {\n  switch_traffic = false\n}\n");

  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string text = withStateBucket(testsupport::readFile(writeYaml()), s3);
  const std::string head = text.substr(0, text.find("  - account_id: "));
  const std::string first = text.substr(head.size());
  std::string block2 = first;
  block2.replace(block2.find(kAccount), kAccount.size(), second);
  block2.replace(block2.find(vpc), vpc.size(), vpc2);
  block2.replace(block2.find(kGw), kGw.size(), "spoke-two");
  const std::string yaml = dir.write("discovery.yaml", head + first + block2);
  // The same accounts listing no VPC: the clean-up then removes the records and nothing else.
  auto noVpcs = [](const std::string& block) {
    return block.substr(0, block.find("        vpcs:\n")) + "        vpcs: []\n";
  };
  std::string bareHead = head;
  bareHead.insert(bareHead.find("account_info:"),
                  "cleanup:\n  report_only: false\n  resources: []\n");
  const std::string bare = dir.write("bare.yaml", bareHead + noVpcs(first) + noVpcs(block2));

  auto whole = [&] {
    Json out = state();
    for (const auto& [subnet, table] : placement(other.get(), vpc2))
      out["placement2"][subnet] = table;
    out["tf2"] = testsupport::readFile(tf2);
    const Json gw = ctrl.gateway("spoke-two");
    out["advertised2"] = gw["include_cidr_list"];
    out["snat2"] = gw.value("snat", false);
    return out;
  };
  const Json before = whole();

  // The bucket is gone for every row; the last one's refusal of the bucket's role (the proxy
  // keeps it) comes before any request to the bucket.
  s3.call("DeleteBucket", {{"Bucket", "orvik-state"}});
  const std::string kSwitch = "orvik.cutover_run";
  const std::string script = "terraform-import-associations.sh";
  const struct {
    std::string tool, args;
    std::vector<std::string> deleted;  // the keys below orvik/<account>/ the run deletes
    bool roleRefused;                  // else the bucket is gone
  } rows[] = {
      {kSwitch, "--revert", {script, "tmp/revert.json"}, false},
      {"orvik.cleanup", "", {"tmp/revert.json"}, false},
      {"orvik.purge_link_paths", "--revert", {"tmp/peer-route-revert.json"}, false},
      {kSwitch, "--revert --s3backup", {script, "tmp/revert.json"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tool + " " + row.args);
    // Each account's record: the switch's own, or an empty one.
    const std::string record = row.deleted.back().substr(4);
    if (row.tool == kSwitch) {
      ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
    } else {
      for (const auto& account : {kAccount, second})
        dir.write("out/" + account + "/tmp/" + record, "{}");
    }
    if (row.roleRefused) {
      proxy().refuse({"Action=AssumeRole", "state-role"}, 403,
                     test::FaultProxy::queryError("AccessDenied", "not for this test"));
    }
    env.set("AWS_ENDPOINT_URL", proxy().url());
    Result r = test::runTool(dir, row.tool,
                             "--yaml_file " + (row.tool == kSwitch ? yaml : bare) + " " + row.args);
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    EXPECT_EQ(r.status, 40) << r.err;
    const std::string why =
        row.roleRefused
            ? "An error occurred \\x28AccessDenied\\x29 when calling the AssumeRole operation"
            : "An error occurred \\x28NoSuchBucket\\x29 when calling the DeleteObject operation";
    for (const auto& account : {kAccount, second}) {
      std::vector<std::string> said;
      if (row.roleRefused) {
        said.push_back("**Error** failed to upload " + dir.file("out/" + account) +
                       " to S3 bucket orvik-state: " + why);
      }
      for (const auto& file : row.deleted) {
        said.push_back("**Error** failed to delete orvik/" + account + "/" + file +
                       " in S3 bucket orvik-state: " + why);
      }
      for (const auto& line : said)
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
      EXPECT_FALSE(fs::exists(dir.file("out/" + account + "/tmp/" + record))) << account;
    }
    EXPECT_EQ(whole(), before);
  }

  // A refused download at an account's start leaves that account alone (what came down may be
  // part of the bucket's copy), and the walk goes on; the records stay for the next revert.
  ASSERT_EQ(run("--yaml_file " + yaml).status, 0);
  const Json switched = whole();
  Result r = run("--yaml_file " + yaml + " --revert --s3download");
  EXPECT_EQ(r.status, 40) << r.err;
  for (const auto& account : {kAccount, second}) {
    EXPECT_NE(r.err.find("**Error** failed to download orvik/" + account +
                         "/ from S3 bucket orvik-state into " + dir.file("out/" + account) +
                         ": An error occurred \\x28NoSuchBucket\\x29"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(dir.file("out/" + account + "/tmp/revert.json"))) << account;
  }
  EXPECT_EQ(whole(), switched);
  EXPECT_EQ(run("--yaml_file " + yaml + " --revert").status, 40);  // the bucket's deletes
  EXPECT_EQ(whole(), before);
}

// The pair form of krvn_cidr (two ranges of the VPC's own subnets, configure_spoke_gw_hs),
// written with a blank after the comma: discovery, the switch and its revert take it; where the
// gateway's name would be derived from krvn_cidr (configure_gw_name false) the switch refuses the
// pair before any connection.
using GatewayPair = test::TrialFixture;

TEST_F(GatewayPair, DiscoverySwitchAndRevert) {
  const std::string table =
      ec2->call("CreateRouteTable", {{"VpcId", trial.vpcA}})["RouteTable"]["RouteTableId"];
  for (const char* cidr : {"10.0.4.0/28", "10.0.4.16/28"}) {
    const std::string subnet = ec2->call(
        "CreateSubnet", {{"VpcId", trial.vpcA}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"];
    ec2->call("AssociateRouteTable", {{"RouteTableId", table}, {"SubnetId", subnet}});
  }
  auto replace = [&](const std::string& from, const std::string& to) {
    ASSERT_NE(yaml.find(from), std::string::npos) << from;
    yaml.replace(yaml.find(from), from.size(), to);
  };
  replace("configure_spoke_gw_hs: false", "configure_spoke_gw_hs: true");
  replace("krvn_cidr: 10.200.0.0/24", "krvn_cidr: 10.0.4.0/28, 10.0.4.16/28");

  test::ToolResult found = run("orvik.survey_run", "");
  ASSERT_EQ(found.status, 0) << found.err;
  EXPECT_NE(testsupport::readFile(vpcFile(trial.vpcA)).find("\"10.0.4.0/28,10.0.4.16/28\""),
            std::string::npos);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  const Json before = test::routingSnapshot(*ec2, trial);
  test::ToolResult forward = run("orvik.cutover_run", "--rm_static_route");
  EXPECT_EQ(forward.status, 0) << forward.err;
  EXPECT_NE(test::routingSnapshot(*ec2, trial), before);
  test::ToolResult back = run("orvik.cutover_run", "--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), before);

  replace("configure_gw_name: true", "configure_gw_name: false");
  ctrl.clearRequests();
  test::ToolResult refused = run("orvik.cutover_run", "");
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("discovery.yaml: account_info[0].regions[0].vpcs[0].krvn_cidr: "
                             "'10.0.4.0/28, 10.0.4.16/28' is a pair of ranges, while the spoke "
                             "gateway's name is derived from one range"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(ctrl.actions().empty());
}

}  // namespace
}  // namespace orvik::cutover_run_moto_test
