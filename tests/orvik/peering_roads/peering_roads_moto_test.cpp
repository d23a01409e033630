// The routes toward a peering on both of its sides, along the roads where a file's records do not
// tell the whole story: two files whose VPCs are peered (one file's peering step deletes the other
// VPC's routes too), and a peer that no file names with a copy of the account folder put back.
// A gone route is a file's own only where it stood at that file's switch and no other record
// holds it; every way a run prints, run as printed, ends with each VPC at its start or as the
// other file's migration left it. Judged on the whole routing state, or on the routes toward the
// peering in both VPCs' tables.
// ctest shards: 3
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orvik/basekit.h"
#include "platform/value/json.h"
#include "tests/fakes/fault_proxy.h"
#include "tests/orvik/peering_roads/peering_roads.h"

namespace orvik::peering_roads_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

using test::Step;

using test::kPeering;
using test::kSwitch;
using test::PeeringRoads;

// Road 1: file a names A, file b names B, A and B peered, both discovered first. A's peering step
// (file a's record) deletes the routes toward the peering in A's and B's tables. B's switch and
// its revert never name those routes as b's, never give a command that puts them back (that
// would undo A's step while a's record says it is done): where B switched after that step its
// record kept nothing toward the peering, with or without a's clean-up; where B switched before
// it, the routes are named once as a's record's with a's revert, which, run as printed, puts
// them back; an earlier version's record of B (without the routes) is read from discovery's
// files to the same end. B discovered again after A's migration ends 0 as before.
struct RoadOne {
  const char* name;
  bool cleanup, bFirst, earlierRecord, rediscover;
  bool ownFolders = false;  // each file its own output folder, no state bucket
};
class TwoFiles : public PeeringRoads, public testing::WithParamInterface<RoadOne> {};

TEST_P(TwoFiles, BsRevertLeavesWhatAsPeeringStepDid) {
  const RoadOne c = GetParam();
  if (c.ownFolders) {
    // Each file's records in its own output folder: no run of b sees a's record. A's migration
    // is told by the cloud: A stands switched.
    ownOutputFolders();
  } else {
    prepare("A", "B", false, "ab");
  }
  if (HasFatalFailure()) return;
  Json end;  // A's migration as file a leaves it, B at its start otherwise
  const auto capture = [&] { end = test::routingSnapshot(*ec2, trial); };
  // a's peering-route record as its step wrote it: no printed way of b's road touches it.
  std::string aRecord;
  const auto aRecordPath = [&] {
    for (const auto& e : fs::recursive_directory_iterator(dir.file(c.ownFolders ? "out-a" : "out")))
      if (e.path().filename() == "peer-route-revert.json" &&
          (c.ownFolders || e.path().parent_path().string() + "/revert.json" == recordOf("a")))
        return e.path().string();
    return std::string();
  };
  const auto aRecordNow = [&] {
    const std::string path = aRecordPath();
    return path.empty() ? std::string() : testsupport::readFile(path);
  };
  const auto keepARecord = [&] {
    capture();
    aRecord = aRecordNow();
  };
  const auto aRecordUntouched = [&] { EXPECT_EQ(aRecordNow(), aRecord); };
  const std::string held =
      "@A (account " + trial.account + "), the far side of " + id("pcx") +
      ", stands switched by a migration this YAML file does not name, whose peering-route step "
      "removes the routes toward it on both sides; they stay as that migration left them. Its "
      "revert (";
  std::vector<Step> steps = {{"a", kSwitch, "", 0, {}, 's', 'o'}};
  if (c.bFirst) {
    steps.push_back({"b", kSwitch, "", 0, {}, 's', 's'});
    if (c.earlierRecord)
      steps.push_back({"b", "do", "", 0, {}, 's', 's', "", "", [&] {
                         const std::string path = recordOf("b");
                         Json record = Json::parse(testsupport::readFile(path));
                         ASSERT_TRUE(record.contains("peering_routes"));
                         record.erase("peering_routes");
                         dir.write(path.substr(dir.path().size() + 1), record.dump(2));
                       }});
    steps.push_back({"a", kPeering, "", 0, {}, 's', 's', "", "", keepARecord});
    steps.push_back({"b",
                     kSwitch,
                     "--revert",
                     0,
                     {held, ") undoes that migration's step: run it only where that migration is "
                            "rolled back too"},
                     's',
                     'o',
                     held,
                     ")",
                     aRecordUntouched,
                     "",
                     {"create-route", "**Error**", "held by"}});
    // a rolled back too: a's peering revert, as printed, puts back the routes of both sides;
    // then a's switch revert ends the road at the start.
    steps.push_back({"a", "bash", "", 0, {}, 's', 'o'});
    steps.push_back({"a", kSwitch, "--revert", 0, {}, 'o', 'o'});
    road(steps);
    return;
  }
  if (c.ownFolders) {
    // b switched first: its record keeps both sides of the peering; A's step removes them.
    steps.insert(steps.begin(), {"b", kSwitch, "", 0, {}, 'o', 's'});
    steps.back().b = 's';
    steps.push_back({"a", kPeering, "", 0, {}, 's', 's', "", "", keepARecord});
    if (c.cleanup)
      steps.push_back({"a", "orvik.cleanup", "", 0, {}, 's', 's', "", "", keepARecord});
    if (c.cleanup) {
      steps.push_back({"b", kSwitch, "--revert", 0, {}, 's', 'o', "", "", aRecordUntouched, "",
                       {"create-route", "**Error**", "Its revert", "purge_link_paths"}});
    } else {
      // No record of either step is where b's runs look: whose step removed the routes cannot
      // be told. The commands that would put them back go to a file of their own, which the
      // ERROR says to set aside where A's migration removed them, as here.
      const std::string untold = dir.file("out-b/" + trial.account) +
                                 "/peering-routes-of-an-untold-step.txt";
      steps.push_back({"b", kSwitch, "--revert", 40,
                       {"), and whose step removed them cannot be told: @A (account " +
                            trial.account + "), the far side of " + id("pcx") +
                            ", stands switched by a migration this YAML file does not name",
                        "set the file aside, which no run reads (mv -n " + untold + " " + untold +
                            ".stale)"},
                       's', 'o', "set the file aside, which no run reads (", ")", [&, untold] {
                         aRecordUntouched();
                         const std::string text = testsupport::readFile(untold);
                         EXPECT_TRUE(text.starts_with("# ")) << text;
                         EXPECT_NE(text.find("aws ec2 create-route --region us-east-1 "
                                             "--route-table-id " + id("rtb_b_main")),
                                   std::string::npos)
                             << text;
                       }, "", {"Its revert", "held by"}});
      steps.push_back({"b", "bash", "", 0, {}, 's', 'o', "", "", [untold] {
                         EXPECT_FALSE(fs::exists(untold));
                         EXPECT_TRUE(fs::exists(untold + ".stale"));
                       }});
    }
    // Run again, it names nothing of it either. A's tables as its migration left them; B's at
    // its start but for the routes toward the peering, which A's step removed.
    steps.push_back({"b", kSwitch, "--revert", 0, {}, 's', 'o', "", "", [&] {
                       aRecordUntouched();
                       const Json now = test::routingSnapshot(*ec2, trial);
                       EXPECT_EQ(now["route_tables"][trial.vpcA], end["route_tables"][trial.vpcA]);
                       EXPECT_EQ(now["route_tables"][trial.vpcB],
                                 withoutPeering(start["route_tables"][trial.vpcB]));
                       end = now;
                     }, "", {"create-route", "**Error**"}});
    road(steps, "", end);
    EXPECT_EQ(towardPeering(), Json::object());
    return;
  }
  steps.push_back({"a", kPeering, "", 0, {}, 's', 'o', "", "", capture});
  if (c.cleanup) steps.push_back({"a", "orvik.cleanup", "", 0, {}, 's', 'o', "", "", capture});
  if (c.rediscover) steps.push_back({"b", "orvik.survey_run", "", 0, {}, 's', 'o'});
  steps.push_back({"b", kSwitch, "", 0, {}, 's', 's'});
  steps.push_back({"b",
                   kSwitch,
                   "--revert",
                   0,
                   {},
                   's',
                   'o',
                   "",
                   "",
                   [] {},
                   "",
                   {"create-route", "**Error**", "held by"}});
  road(steps, "", end);
  EXPECT_EQ(towardPeering(), Json::object());
}
INSTANTIATE_TEST_SUITE_P(
    Roads, TwoFiles,
    testing::Values(RoadOne{"AfterAsPeeringStep", false, false, false, false},
                    RoadOne{"AfterAsCleanUp", true, false, false, false},
                    RoadOne{"BDiscoveredAfterAsMigration", false, false, false, true},
                    RoadOne{"BeforeAsPeeringStep", false, true, false, false},
                    RoadOne{"BeforeItWithAnEarlierRecord", false, true, true, false},
                    RoadOne{"OwnOutputFolders", false, false, false, false, true},
                    RoadOne{"OwnOutputFoldersAfterAsCleanUp", true, false, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Road 2: the file names A only; B, its peer in the same account, is no file's (a shared-services
// VPC). A copy of the account folder taken after the switch (cp -a, tar) or after discovery is put
// back over the peering step's folder. The peering revert names A's routes and B's (the switch
// kept both sides), and its printed commands put them back; with a copy taken before the switch,
// it names A's route as discovery saw it and B as a far side holding no route toward the peering,
// with the near side's range, and the README's way by hand puts both back. Then the revert ends 0
// and the switch's revert (where its record came back) ends at the start.
struct RoadTwo {
  const char* name;
  bool afterSwitch, tar;
  bool farAccount = false;  // A is peered too with d, of an account no file names
  bool farUnread = false;   // the switch cannot assume d's account's role
};
class APeerOfNoFile : public PeeringRoads, public testing::WithParamInterface<RoadTwo> {};

TEST_P(APeerOfNoFile, TheFarSidesRoutesAreNamedAndPutBack) {
  const RoadTwo c = GetParam();
  dir.write("a/dy.yaml", fileOf("A", true, true));
  auto run = [&](const std::string& tool, const std::string& args) {
    return test::runTool(dir, tool, "--yaml_file a/dy.yaml " + args);
  };
  FarPeer peer;
  if (c.farAccount) peer = peerInAnotherAccount();
  const std::string &d = peer.d, &ad = peer.ad, &td = peer.td;
  const std::string farAccount = kFarAccount;
  const auto farRoutes = [&] { return peer.routes(); };
  const std::size_t farStart = farRoutes();
  ASSERT_EQ(run("orvik.survey_run", "").status, 0);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  const Json start = test::routingSnapshot(*ec2, trial), routes = towardPeering();
  const std::string copy =
      c.tar ? "tar -C " + dir.file("out") + " -cf " + dir.file("copy.tar") + " " + trial.account
            : "cp -a " + account() + " " + dir.file("copy");
  const std::string putBack = "rm -rf " + account() + " && " +
                              (c.tar ? "tar -C " + dir.file("out") + " -xf " + dir.file("copy.tar")
                                     : "cp -a " + dir.file("copy") + " " + account());
  if (!c.afterSwitch) ASSERT_EQ(std::system(copy.c_str()), 0);
  {
    // Where d's role cannot be assumed, the switch says so, keeps what it read, and goes on.
    test::FaultProxy proxy(test::moto().endpoint);
    if (c.farUnread) {
      proxy.refuse({"Action=AssumeRole", farAccount}, 403,
                   test::FaultProxy::queryError("AccessDenied", "not trusted"));
      env.set("AWS_ENDPOINT_URL", proxy.url());
    }
    const test::ToolResult switched = run(kSwitch, "");
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    ASSERT_EQ(switched.status, 0) << switched.err;
    EXPECT_EQ(switched.err.find("cannot be read before the switch") == std::string::npos,
              !c.farUnread)
        << switched.err;
    if (c.farUnread) {
      EXPECT_NE(switched.err.find("**Alert** the routes toward peering " + ad + " in " + d +
                                  " (account " + farAccount +
                                  ") cannot be read before the switch (An error occurred "
                                  "\\x28AccessDenied\\x29"),
                std::string::npos)
          << switched.err;
      EXPECT_NE(switched.err.find("For the record to keep them, let the starting credentials "
                                  "assume the role arn:aws:iam::" +
                                  farAccount + ":role/korvane-role-app (sts:AssumeRole), then, "
                                  "before orvik.purge_link_paths runs, revert ("),
                std::string::npos)
          << switched.err;
    }
  }
  if (c.afterSwitch) ASSERT_EQ(std::system(copy.c_str()), 0);
  ASSERT_EQ(run(kPeering, "").status, 0);
  ASSERT_EQ(towardPeering(), Json::object());
  ASSERT_EQ(std::system(putBack.c_str()), 0);

  const std::string pcx = id("pcx"), a = trial.vpcA, b = trial.vpcB;
  const test::ToolResult named = run(kPeering, "--revert");
  EXPECT_EQ(named.status, 40) << named.err;
  const std::string last = test::lastLine(named);
  EXPECT_TRUE(last.starts_with("**Error** ")) << named.err;
  EXPECT_NE(last.find("10.1.0.0/16 to " + pcx + " in " + id("rtb_a_private") + " of " + a),
            std::string::npos)
      << last;
  const std::string hand = test::printedCommand(named, "record that is gone\" tells (");
  if (c.afterSwitch) {
    EXPECT_NE(last.find("10.0.0.0/16 to " + pcx + " in " + id("rtb_b_main") + " of " + b),
              std::string::npos)
        << last;
    EXPECT_NE(hand.find("--route-table-id " + id("rtb_b_main")), std::string::npos) << hand;
    if (c.farUnread) {
      // d's routes are no record's: d is read as a far side, and put back the README's way.
      EXPECT_NE(last.find(d + " (account " + farAccount + ", us-west-2), the far side of " + ad +
                          ", holds no route toward it"),
                std::string::npos)
          << last;
      EXPECT_EQ(hand.find(td), std::string::npos) << hand;
      EXPECT_EQ(test::runPrinted(dir, hand).status, 0);
      EXPECT_EQ(test::runPrinted(
                    dir, "AWS_ACCESS_KEY_ID=" + farCreds()["AccessKeyId"].get<std::string>() +
                             " aws ec2 create-route --region us-west-2 "
                             "--route-table-id " +
                             td +
                             " --destination-cidr-block 10.0.0.0/16 "
                             "--vpc-peering-connection-id " +
                             ad)
                    .status,
                0);
    } else if (c.farAccount) {
      // d's route, named with its account, is run with that account's credentials.
      EXPECT_NE(last.find("10.0.0.0/16 to " + ad + " in " + td + " of " + d + " (account " +
                          farAccount + ")"),
                std::string::npos)
          << last;
      std::string mine;
      for (std::size_t from = 0; from < hand.size();) {
        const std::size_t end = std::min(hand.find("; ", from), hand.size());
        const std::string one = hand.substr(from, end - from);
        if (one.find(td) == std::string::npos)
          mine += (mine.empty() ? "" : "; ") + one;
        else
          EXPECT_EQ(test::runPrinted(
                        dir, "AWS_ACCESS_KEY_ID=" + farCreds()["AccessKeyId"].get<std::string>() +
                                 " " + one)
                        .status,
                    0);
        from = end + 2;
      }
      EXPECT_EQ(test::runPrinted(dir, mine).status, 0);
    } else {
      EXPECT_EQ(test::runPrinted(dir, hand).status, 0);
    }
  } else {
    EXPECT_NE(last.find(b + " (account " + trial.account + ", us-east-1), the far side of " + pcx +
                        ", holds no route toward it in its route tables ("),
              std::string::npos)
        << last;
    EXPECT_NE(last.find(id("rtb_b_main")), std::string::npos) << last;
    EXPECT_NE(last.find("likely went to 10.0.0.0/16"), std::string::npos) << last;
    EXPECT_EQ(hand.find(id("rtb_b_main")), std::string::npos) << hand;
    EXPECT_EQ(test::runPrinted(dir, hand).status, 0);
    // The README's way for the far side: its route toward the near side's range, by hand.
    EXPECT_EQ(test::runPrinted(dir, "aws ec2 create-route --route-table-id " + id("rtb_b_main") +
                                        " --destination-cidr-block 10.0.0.0/16 "
                                        "--vpc-peering-connection-id " +
                                        pcx)
                  .status,
              0);
  }
  EXPECT_EQ(towardPeering(), routes);
  EXPECT_EQ(farRoutes(), farStart);
  if (!c.afterSwitch) return;  // A stands switched with no record: that road is the switch's
  const test::ToolResult again = run(kPeering, "--revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("nothing to revert for this account"), std::string::npos) << again.err;
  const test::ToolResult back = run(kSwitch, "--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}
INSTANTIATE_TEST_SUITE_P(Copies, APeerOfNoFile,
                         testing::Values(RoadTwo{"CpAfterTheSwitch", true, false},
                                         RoadTwo{"TarAfterTheSwitch", true, true},
                                         RoadTwo{"CpAfterDiscovery", false, false},
                                         RoadTwo{"APeerInAnotherAccount", true, false, true},
                                         RoadTwo{"APeerTheSwitchCannotRead", true, false, true,
                                                 true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The switch whose read of its VPC's peerings is refused goes on, and its Alert names the action
// and the role to grant and the way to a record that keeps the routes: granted, the revert and
// the switch it prints, run as printed, leave the VPC switched with a record that keeps the
// routes toward the peering on both sides.
TEST_F(PeeringRoads, TheSwitchsRefusedReadNamesItsGrant) {
  dir.write("a/dy.yaml", fileOf("A", true, true));
  ASSERT_EQ(test::runTool(dir, "orvik.survey_run", "--yaml_file a/dy.yaml").status, 0);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  const std::string a = trial.vpcA, key = trial.account + "-us-east-1-" + a;
  test::ToolResult switched;
  {
    test::FaultProxy proxy(test::moto().endpoint);
    proxy.refuse({"Action=DescribeVpcPeeringConnections"}, 400,
                 test::FaultProxy::ec2Error("UnauthorizedOperation", "not granted"));
    env.set("AWS_ENDPOINT_URL", proxy.url());
    switched = test::runTool(dir, kSwitch, "--yaml_file a/dy.yaml");
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
  }
  ASSERT_EQ(switched.status, 0) << switched.err;
  EXPECT_TRUE(this->switched(a));
  EXPECT_NE(switched.err.find("**Alert** the routes toward the peerings in " + a + " (account " +
                              trial.account +
                              ") cannot be read before the switch (An error occurred "
                              "\\x28UnauthorizedOperation\\x29"),
            std::string::npos)
      << switched.err;
  EXPECT_NE(switched.err.find("the record does not keep them, and a revert reads what the cloud "
                              "shows of them then. For the record to keep them, grant the action "
                              "ec2:DescribeVpcPeeringConnections to the role arn:aws:iam::" +
                              trial.account + ":role/"),
            std::string::npos)
      << switched.err;
  Json record = Json::parse(testsupport::readFile(account() + "/tmp/revert.json"));
  EXPECT_TRUE(record["peering_routes"][key]["routes"].empty()) << record.dump();

  EXPECT_EQ(test::runPrinted(dir, test::printedCommand(
                                      switched, "before orvik.purge_link_paths runs, revert ("))
                .status,
            0);
  EXPECT_FALSE(this->switched(a));
  const test::ToolResult again =
      test::runPrinted(dir, test::printedCommand(switched, "), then switch again ("));
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("cannot be read before the switch"), std::string::npos) << again.err;
  EXPECT_TRUE(this->switched(a));
  record = Json::parse(testsupport::readFile(account() + "/tmp/revert.json"));
  const Json& entry = record["peering_routes"][key];
  EXPECT_TRUE(entry["unread"].empty()) << entry.dump();
  std::set<std::string> tables;
  for (const Json& r : entry["routes"]) tables.insert(r["table"].get<std::string>());
  EXPECT_TRUE(tables.contains(id("rtb_a_private")) && tables.contains(id("rtb_b_main")))
      << entry.dump();
}

// The switch's revert first, where a read it needs is refused or unanswered: A's table gained a
// route and an IPv6 route toward the peering after discovery, A is peered too with d of an
// account no file names, and a copy taken after the switch is put back over the peering step. It
// puts the subnets back, names what it could not read (40, an ERROR last, no command by hand) and
// keeps every route its record held, unchecked, as the file's peering-route record; that record's
// revert, run as printed once the account answers, puts every route back on both sides, and the
// road ends at the start.
struct Unanswered {
  const char* name;
  bool far;  // the refusal is of d's account
  std::vector<std::string> match;
  int status;
  const char* code;
  bool bucket = false;  // the file names the state bucket (`match` names its role)
  // A copy of the account folder beside it, taken after the peering step, whose record cannot
  // be read: 'c' cut short, 'f' a FIFO in its place.
  char copy = 0;
};
class KeepsWhatItCannotRead : public PeeringRoads, public testing::WithParamInterface<Unanswered> {};

TEST_P(KeepsWhatItCannotRead, AndItsRevertPutsEveryRouteBack) {
  const Unanswered c = GetParam();
  Json routes;
  FarPeer peer;
  std::size_t farStart = 0;
  if (c.bucket) stateBucket();
  const std::string beside = account() + ".bak/tmp/peer-route-revert.json";
  const Json start = copyPutBackOverThePeeringStep(
      routesBeyondDiscovery(routes, peer, farStart), false, [&] {
        if (c.copy == 'c') {
          ASSERT_EQ(std::system(("cp -a " + account() + " " + account() + ".bak").c_str()), 0);
          fs::resize_file(beside, fs::file_size(beside) / 2);
        } else if (c.copy == 'f') {
          fs::create_directories(fs::path(beside).parent_path());
          ASSERT_EQ(std::system(("mkfifo " + beside).c_str()), 0);
        }
      });
  if (HasFailure()) return;
  std::vector<std::string> match = c.match;
  for (auto& m : match)
    if (m == "@td") m = peer.td;
  test::ToolResult back;
  {
    test::FaultProxy proxy(test::moto().endpoint);
    if (!match.empty()) {
      proxy.refuse(match, c.status,
                   c.status == 500 ? test::FaultProxy::ec2Error("InternalError", "try later")
                   : match.front() == "Action=AssumeRole"
                       ? test::FaultProxy::queryError(c.code, "not trusted")
                       : test::FaultProxy::ec2Error(c.code, "not granted"));
      env.set("AWS_ENDPOINT_URL", proxy.url());
    }
    back = runA(kSwitch, "--revert");
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
  }
  EXPECT_EQ(back.status, 40) << back.err;
  const std::string last = test::lastLine(back);
  EXPECT_TRUE(last.starts_with("**Error** ")) << back.err;
  EXPECT_NE(back.err.find("cannot be told (account " + trial.account + "): "), std::string::npos)
      << back.err;
  EXPECT_NE(back.err.find(account() + "/tmp/peer-route-revert.json, this YAML file's "
                          "peering-route record"),
            std::string::npos)
      << back.err;
  EXPECT_EQ(back.err.find("create-route"), std::string::npos) << back.err;
  EXPECT_FALSE(switched(trial.vpcA));
  EXPECT_FALSE(fs::exists(account() + "/tmp/revert.json"));

  // Each revert the run printed, run as printed once the account answers; where it names a copy
  // that cannot be read with its rm, that too, and the revert again.
  for (const char* lead : {"run its revert (", "its revert puts them back ("}) {
    if (back.err.find(lead) == std::string::npos) continue;
    test::ToolResult way = test::runPrinted(dir, test::printedCommand(back, lead));
    if (c.copy && way.status == 40) {
      EXPECT_EQ(test::runPrinted(dir, test::printedCommand(way, "remove it where it is no record ("))
                    .status,
                0);
      way = test::runPrinted(dir, test::printedCommand(back, lead));
    }
    EXPECT_EQ(way.status, 0) << way.err;
  }
  EXPECT_EQ(towardPeering(), routes);
  EXPECT_EQ(peer.routes(), farStart);
  EXPECT_FALSE(fs::exists(account() + "/tmp/peer-route-revert.json"));
  const test::ToolResult done = runA(kSwitch, "--revert");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}
INSTANTIATE_TEST_SUITE_P(
    Reads, KeepsWhatItCannotRead,
    testing::Values(
        Unanswered{"PeeringsRefused", false, {"Action=DescribeVpcPeeringConnections"}, 400,
                   "UnauthorizedOperation"},
        Unanswered{"PeeringsUnanswered", false, {"Action=DescribeVpcPeeringConnections"}, 500,
                   "InternalError"},
        Unanswered{"AFarTableRefused", true, {"Action=DescribeRouteTables", "@td"}, 400,
                   "UnauthorizedOperation"},
        Unanswered{"TheFarRoleRefused", true, {"Action=AssumeRole", "111122223333"}, 403,
                   "AccessDenied"},
        Unanswered{"TheBucketsRoleRefused", false, {"Action=AssumeRole", "state-role"}, 403,
                   "AccessDenied", true},
        Unanswered{"TheBucketsRoleUnanswered", false, {"Action=AssumeRole", "state-role"}, 500,
                   "InternalError", true},
        Unanswered{"ACopyBesideCutShort", false, {}, 0, "", false, 'c'},
        Unanswered{"AFifoAtACopysPath", false, {}, 0, "", false, 'f'}),
    [](const auto& info) { return std::string(info.param.name); });

// The switch's revert run while this file's peering-route record holds what its step removed:
// here (the road's step 4 out of order), in a copy of the account folder beside it taken after
// the peering step with the folder put back from an earlier copy, or only in the state bucket (a
// second machine that typed --s3backup, as the first did). It reverts the subnets and ends 40, an
// ERROR last naming the routes and that record's revert; the revert as printed puts them back on
// both sides, and the switch's revert then ends 0 at the start.
struct Found {
  const char* name;
  int where;  // 0 here, 1 a copy beside, 2 the bucket on a second machine
};
class ItsRecordFound : public PeeringRoads, public testing::WithParamInterface<Found> {};

TEST_P(ItsRecordFound, TheSwitchRevertFirstNamesItsRevert) {
  const Found c = GetParam();
  const bool bucket = c.where == 2;
  if (bucket) stateBucket();
  dir.write("a/dy.yaml", fileOf("A", true, true));
  const std::string s3 = bucket ? " --s3backup" : "";
  ASSERT_EQ(runA("orvik.survey_run", "").status, 0);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  const Json start = test::routingSnapshot(*ec2, trial), routes = towardPeering();
  ASSERT_EQ(runA(kSwitch, s3).status, 0);
  const std::string earlier = dir.file("earlier"), beside = account() + ".bak";
  if (c.where == 1) ASSERT_EQ(std::system(("cp -a " + account() + " " + earlier).c_str()), 0);
  ASSERT_EQ(runA(kPeering, s3).status, 0);
  ASSERT_EQ(towardPeering(), Json::object());
  if (c.where == 1)
    ASSERT_EQ(std::system(("cp -a " + account() + " " + beside + " && rm -rf " + account() +
                           " && cp -a " + earlier + " " + account())
                              .c_str()),
              0);
  test::ToolResult back;
  if (bucket) {
    // The switch's revert on the first machine keeps nothing of the peering step (its record is
    // here); a second machine then has only the bucket.
    back = runA(kSwitch, "--revert" + s3);
    EXPECT_EQ(back.status, 40) << back.err;
    ASSERT_EQ(std::system(("mv " + dir.file("out") + " " + dir.file("machine1")).c_str()), 0);
    back = runA(kSwitch, "--revert" + s3);
  } else {
    back = runA(kSwitch, "--revert");
  }
  EXPECT_EQ(back.status, 40) << back.err;
  const std::string last = test::lastLine(back);
  EXPECT_TRUE(last.starts_with("**Error** ")) << back.err;
  EXPECT_NE(last.find("10.1.0.0/16 to " + id("pcx") + " in " + id("rtb_a_private")),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("this YAML file's peering-route record"), std::string::npos) << last;
  EXPECT_EQ(back.err.find("nothing to revert"), std::string::npos) << back.err;
  EXPECT_EQ(back.err.find("another migration"), std::string::npos) << back.err;
  EXPECT_EQ(back.err.find("that migration left them"), std::string::npos) << back.err;
  EXPECT_FALSE(switched(trial.vpcA));
  const std::string lead = bucket ? "Its revert, with the state bucket's copy, puts them back ("
                         : c.where == 1 ? "its revert puts them back ("
                                        : "its revert puts them back (";
  const test::ToolResult way = test::runPrinted(dir, test::printedCommand(back, lead));
  EXPECT_EQ(way.status, 0) << way.err;
  EXPECT_EQ(towardPeering(), routes);
  const test::ToolResult done = runA(kSwitch, "--revert" + s3);
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("nothing to revert"), std::string::npos) << done.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}
INSTANTIATE_TEST_SUITE_P(Where, ItsRecordFound,
                         testing::Values(Found{"Here", 0}, Found{"InACopyBeside", 1},
                                         Found{"InTheBucketOnASecondMachine", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// A's step whose record is nowhere a run of a looks (a copy of a's account folder taken before
// a's peering step put back over it), while B, a's peer, stands switched by b, whose peering tool
// has not run: whose step removed the routes cannot be told. a's switch revert says so (40, the
// ERROR last) and writes the commands that would put them back to a file of their own; run as its
// head says for a's own step, they put A's and B's routes back; a's revert then removes it as
// stale, and b's revert ends the road at the start.
TEST_F(PeeringRoads, ThisFilesStepWhoseRecordIsNowhere) {
  ownOutputFolders();
  if (HasFatalFailure()) return;
  const Json routes = towardPeering();
  auto run = [&](const char* f, const std::string& tool, const std::string& args) {
    return test::runTool(dir, tool, std::string("--yaml_file ") + f + "/dy.yaml " + args);
  };
  const std::string aFolder = dir.file("out-a/" + trial.account), copy = dir.file("copy");
  ASSERT_EQ(run("b", kSwitch, "").status, 0);
  ASSERT_EQ(run("a", kSwitch, "").status, 0);
  ASSERT_EQ(std::system(("cp -a " + aFolder + " " + copy).c_str()), 0);
  ASSERT_EQ(run("a", kPeering, "").status, 0);
  ASSERT_EQ(towardPeering(), Json::object());
  ASSERT_EQ(std::system(("rm -rf " + aFolder + " && cp -a " + copy + " " + aFolder).c_str()), 0);

  const test::ToolResult back = run("a", kSwitch, "--revert");
  EXPECT_EQ(back.status, 40) << back.err;
  const std::string last = test::lastLine(back);
  EXPECT_TRUE(last.starts_with("**Error** the routes toward active peerings that stood at this "
                               "YAML file's switch are gone from their tables: "))
      << back.err;
  EXPECT_NE(last.find("whose step removed them cannot be told: " + trial.vpcB + " (account " +
                      trial.account + "), the far side of " + id("pcx")),
            std::string::npos)
      << last;
  EXPECT_FALSE(switched(trial.vpcA));
  EXPECT_TRUE(switched(trial.vpcB));
  const std::string lead = "put them back: run each line of ";
  const std::size_t at = last.find(lead) + lead.size();
  const std::string file = last.substr(at, last.find(" as written", at) - at);
  ASSERT_EQ(file, aFolder + "/peering-routes-of-an-untold-step.txt");
  EXPECT_EQ(std::system(("bash -e " + file).c_str()), 0);
  EXPECT_EQ(towardPeering(), routes);

  const test::ToolResult again = run("a", kSwitch, "--revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run("b", kSwitch, "--revert").status, 0);
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}

// Road 1 with each file's records in its own output folder, both files naming the state bucket,
// b's runs keeping theirs there (--s3backup), a's not: b's switch revert cannot tell whose step
// removed the routes toward the peering, writes the file of that untold step and uploads it
// (40). On a second machine (no output folder of b's there) the revert with --s3download brings
// it down and names it (40); its way, run as printed, sets it aside and reverts again, which
// takes the bucket's copy out (0). A third machine brings down nothing of it (0); the first
// one's way, run as printed there, ends 0 too; the routes as A's migration left them.
TEST_F(PeeringRoads, AnUntoldStepsFileEndsOnEveryMachine) {
  stateBucket();
  ownOutputFolders();
  if (HasFatalFailure()) return;
  auto run = [&](const char* f, const std::string& tool, const std::string& args) {
    return test::runTool(dir, tool, std::string("--yaml_file ") + f + "/dy.yaml " + args);
  };
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string key = "orvik/" + trial.account + "/peering-routes-of-an-untold-step.txt";
  auto inBucket = [&] {
    for (const auto& o :
         s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}}).value("Contents", Json::array()))
      if (o["Key"] == key) return true;
    return false;
  };
  ASSERT_EQ(run("b", kSwitch, "--s3backup").status, 0);
  ASSERT_EQ(run("a", kSwitch, "").status, 0);
  ASSERT_EQ(run("a", kPeering, "").status, 0);
  const Json aMigrated = test::routingSnapshot(*ec2, trial)["route_tables"][trial.vpcA];

  const std::string b = dir.file("out-b"),
                    untold = b + "/" + trial.account + "/peering-routes-of-an-untold-step.txt";
  const std::string lead =
      "set the file aside, which no run reads, and revert again, which "
      "removes the state bucket's copy of it (";
  const test::ToolResult first = run("b", kSwitch, "--revert --s3backup");
  EXPECT_EQ(first.status, 40) << first.err;
  const std::string firstWay = test::printedCommand(first, lead);
  EXPECT_EQ(firstWay, "mv -n " + untold + " " + untold +
                          ".stale && orvik.cutover_run --revert --yaml_file b/dy.yaml --s3backup");
  EXPECT_TRUE(inBucket());
  EXPECT_FALSE(switched(trial.vpcB));

  // The second machine: its revert, as the first one's way words it, with the bucket's copy.
  fs::rename(b, dir.file("machine-1"));
  const test::ToolResult second = run("b", kSwitch, "--revert --s3backup --s3download");
  EXPECT_EQ(second.status, 40) << second.err;
  EXPECT_TRUE(test::lastLine(second).starts_with("**Error** revert.json NOT found for account " +
                                                 trial.account + ", yet " + untold + " stands"))
      << second.err;
  const test::ToolResult way = test::runPrinted(dir, test::printedCommand(second, lead));
  EXPECT_EQ(way.status, 0) << way.err;
  EXPECT_NE(
      way.err.find("- Remove the state bucket's copy orvik-state/" + key + ": it holds what " +
                   untold + ".stale holds, set aside here, which no run reads"),
      std::string::npos)
      << way.err;
  EXPECT_FALSE(inBucket());

  // A third machine: nothing of it comes down.
  fs::remove_all(b);
  const test::ToolResult third = run("b", kSwitch, "--revert --s3backup --s3download");
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_FALSE(fs::exists(untold));

  // Back on the first machine, its own way ends there too.
  fs::remove_all(b);
  fs::rename(dir.file("machine-1"), b);
  const test::ToolResult back = test::runPrinted(dir, firstWay);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(run("b", kSwitch, "--revert --s3backup --s3download").status, 0);
  EXPECT_FALSE(inBucket());

  // A's tables as its migration left them; B's at its start but for the routes toward the
  // peering, which A's step removed.
  const Json now = test::routingSnapshot(*ec2, trial)["route_tables"];
  EXPECT_EQ(now[trial.vpcA], aMigrated);
  EXPECT_EQ(now[trial.vpcB], withoutPeering(start["route_tables"][trial.vpcB]));
}

// A file of an untold step that is not as the tool writes it, where the switch revert of file a
// (A discovered, never switched) reads it back: a line with a command added, one naming an
// account no entry of the file names (the peering joins A and B of the trial's account), or a
// byte-exact line for a bystander's route in the file's own account (a peering of two VPCs the
// file does not name). The revert names it as not the tool's (40, the ERROR last), gives none of
// its lines as a way, only the move that sets it aside, and asks that account nothing; the file
// stays. The tool's own lines, one of them d's, of another
// account that the peering shows as its far end, are read back: they stand, and the file goes
// as stale (0).
TEST_F(PeeringRoads, AnUntoldStepsFileIsReadOnlyAsTheToolWritesIt) {
  dir.write("a/dy.yaml", fileOf("A", true, false));
  ASSERT_EQ(runA("orvik.survey_run", "").status, 0);
  const FarPeer peer = peerInAnotherAccount();
  const std::string other = "999988887777",
                    file = account() + "/peering-routes-of-an-untold-step.txt";
  auto line = [](const std::string& region, const std::string& table, const std::string& to,
                 const std::string& pcx, const std::string& tail) {
    return "aws ec2 create-route --region " + region + " --route-table-id " + table +
           " --destination-cidr-block " + to + " --vpc-peering-connection-id " + pcx + tail + "\n";
  };
  const std::string head = "# whose step removed them cannot be told\n";
  // The bystanders: C and D of the trial's account, peered, C's route toward D gone.
  const std::string c = ec2->call("CreateVpc", {{"CidrBlock", "10.5.0.0/16"}})["Vpc"]["VpcId"],
                    d = ec2->call("CreateVpc", {{"CidrBlock", "10.6.0.0/16"}})["Vpc"]["VpcId"];
  const std::string made =
      test::rawEc2(*ec2, "Action=CreateVpcPeeringConnection&VpcId=" + c + "&PeerVpcId=" + d);
  const std::size_t pcxAt = made.find("<vpcPeeringConnectionId>") + 24;
  const std::string cd = made.substr(pcxAt, made.find('<', pcxAt) - pcxAt);
  test::rawEc2(*ec2, "Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + cd);
  const std::string tc =
      ec2->call("CreateRouteTable", {{"VpcId", c}})["RouteTable"]["RouteTableId"];
  const std::string own = line("us-east-1", id("rtb_a_private"), "10.1.0.0/16", id("pcx"),
                               "  # " + trial.vpcA + " (account " + trial.account + ")");
  test::FaultProxy proxy(test::moto().endpoint);
  proxy.refuse({"Action=AssumeRole", other}, 403,
               test::FaultProxy::queryError("AccessDenied", "not trusted"));
  env.set("AWS_ENDPOINT_URL", proxy.url());
  const std::pair<const char*, std::string> planted[] = {
      {"a command added", head + line("us-east-1", id("rtb_a_private"), "10.1.0.0/16", id("pcx"),
                                      " && touch " + dir.file("pwned") + "  # " + trial.vpcA +
                                          " (account " + trial.account + ")")},
      {"a line naming another account",
       head + own +
           line("us-east-1", id("rtb_b_main"), "10.0.0.0/16", id("pcx"),
                "  # " + trial.vpcB + " (account " + other + ")")},
      {"a bystander's route in the file's own account",
       head + own +
           line("us-east-1", tc, "10.6.0.0/16", cd,
                "  # " + c + " (account " + trial.account + ")")}};
  for (const auto& [name, text] : planted) {
    SCOPED_TRACE(name);
    dir.write(file.substr(dir.path().size() + 1), text);
    const test::ToolResult r = runA(kSwitch, "--revert");
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_TRUE(test::lastLine(r).starts_with("**Error** revert.json NOT found for account " +
                                              trial.account + ", and " + file +
                                              " is not as this tool writes it ("))
        << r.err;
    EXPECT_NE(test::lastLine(r).find("none of its lines is given as a way, and no account is "
                                     "asked of them. Set it aside, which no run reads and no "
                                     "download brings back (mv -n " +
                                     file + " " + file + ".stale), then run this again"),
              std::string::npos)
        << r.err;
    for (const char* never : {"touch", "as written", "create-route"})
      EXPECT_EQ(r.err.find(never), std::string::npos) << never << "\n" << r.err;
    EXPECT_EQ(testsupport::readFile(file), text);
  }
  EXPECT_EQ(proxy.caught(), 0);
  EXPECT_FALSE(fs::exists(dir.file("pwned")));

  dir.write(file.substr(dir.path().size() + 1),
            head + own +
                line("us-west-2", peer.td, "10.0.0.0/16", peer.ad,
                     "  # " + peer.d + " (account " + std::string(kFarAccount) + ")"));
  const test::ToolResult stale = runA(kSwitch, "--revert");
  env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
  EXPECT_EQ(stale.status, 0) << stale.err;
  EXPECT_NE(stale.err.find("- Remove stale " + file + ": the routes it would put back stand"),
            std::string::npos)
      << stale.err;
  EXPECT_FALSE(fs::exists(file));
}

// The state bucket's copy of the untold-step file is not as the tool writes it: each
// --s3download brings it down, and the revert names it (40) with the move that sets it aside;
// run as printed, the next revert with --s3download brings nothing down, takes the bucket's copy
// out and ends 0.
TEST_F(PeeringRoads, ABucketCopyNotTheToolsEndsWithItsWay) {
  stateBucket();
  dir.write("a/dy.yaml", fileOf("A", true, false));
  ASSERT_EQ(runA("orvik.survey_run", "").status, 0);
  platform::aws::Client s3("s3", "us-east-1", platform::aws::defaultCredentials());
  const std::string key = "orvik/" + trial.account + "/peering-routes-of-an-untold-step.txt";
  s3.call("PutObject", {{"Bucket", "orvik-state"},
                        {"Key", key},
                        {"Body", "# planted\naws ec2 delete-vpc --vpc-id " + trial.vpcA + "\n"}});
  const test::ToolResult named = runA(kSwitch, "--revert --s3download");
  EXPECT_EQ(named.status, 40) << named.err;
  const std::string way = test::printedCommand(named, "no run reads and no download brings back (");
  ASSERT_TRUE(way.starts_with("mv -n ")) << named.err;
  EXPECT_EQ(test::runPrinted(dir, way).status, 0);
  const test::ToolResult again = runA(kSwitch, "--revert --s3download");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("is not as this tool writes it"), std::string::npos) << again.err;
  EXPECT_TRUE(s3.call("ListObjectsV2", {{"Bucket", "orvik-state"}, {"Prefix", key}})
                  .value("Contents", Json::array())
                  .empty());
  EXPECT_EQ(runA(kSwitch, "--revert --s3download").status, 0);
}

// The road to its end (switch, peering tool, deleting clean-up): the switch's revert then says
// there is nothing to revert (0), prints no way and changes nothing.
TEST_F(PeeringRoads, AFinishedMigrationStaysFinished) {
  dir.write("a/dy.yaml", fileOf("A", true, false));
  ASSERT_EQ(runA("orvik.survey_run", "").status, 0);
  test::applyReplacementTables(
      *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
  ASSERT_EQ(runA(kSwitch, "").status, 0);
  ASSERT_EQ(runA(kPeering, "").status, 0);
  const test::ToolResult cleaned = runA("orvik.cleanup", "");
  ASSERT_EQ(cleaned.status, 0) << cleaned.err;
  const Json finished = test::routingSnapshot(*ec2, trial);
  const test::ToolResult back = runA(kSwitch, "--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.err.find("nothing to revert"), std::string::npos) << back.err;
  for (const char* never : {"**Error**", "purge_link_paths", "create-route"})
    EXPECT_EQ(back.err.find(never), std::string::npos) << never << "\n" << back.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), finished);
}

// Road 2 with the switch's revert first: A's table gained a route and an IPv6 route toward the
// peering after discovery; A is peered too with d, of an account no file names; the switch kept
// them, B's and d's; a copy taken after the switch is put
// back over the peering step. The switch's revert keeps the routes its record held as the file's
// peering-route record (40, naming it and its revert); run again it names them and that revert
// (40), never "nothing to revert"; each revert it printed, run as printed, puts every route back,
// both sides; the switch's revert then ends 0 at the start.
TEST_F(PeeringRoads, TheSwitchRevertFirstKeepsWhatItsRecordHeld) {
  Json routes;
  FarPeer peer;
  std::size_t farStart = 0;
  const Json start = copyPutBackOverThePeeringStep(routesBeyondDiscovery(routes, peer, farStart));
  if (HasFailure()) return;

  const std::string pcx = id("pcx");
  const test::ToolResult back = runA(kSwitch, "--revert");
  EXPECT_EQ(back.status, 40) << back.err;
  std::string last = test::lastLine(back);
  EXPECT_TRUE(last.starts_with("**Error** the routes toward active peerings that stood at this "
                               "YAML file's switch are gone from their tables: "))
      << back.err;
  for (const std::string& route :
       {"10.77.0.0/16 to " + pcx + " in " + id("rtb_a_private"),
        "2600:1f18:aaaa::/56 to " + pcx + " in " + id("rtb_a_private"),
        "10.0.0.0/16 to " + pcx + " in " + id("rtb_b_main") + " of " + trial.vpcB,
        "10.0.0.0/16 to " + peer.ad + " in " + peer.td + " of " + peer.d + " (account " +
            kFarAccount + ")"})
    EXPECT_NE(last.find(route), std::string::npos) << route << "\n" << last;
  EXPECT_NE(last.find("They are kept in " + account() + "/tmp/peer-route-revert.json, this YAML "
                      "file's peering-route record"),
            std::string::npos)
      << last;
  EXPECT_EQ(back.err.find("create-route"), std::string::npos) << back.err;
  EXPECT_FALSE(switched(trial.vpcA));

  const test::ToolResult again = runA(kSwitch, "--revert");
  EXPECT_EQ(again.status, 40) << again.err;
  last = test::lastLine(again);
  EXPECT_TRUE(last.starts_with("**Error** revert.json NOT found for account " + trial.account +
                               ", yet " + account() + "/tmp/peer-route-revert.json"))
      << again.err;
  EXPECT_NE(last.find("2600:1f18:aaaa::/56 to " + pcx), std::string::npos) << last;
  EXPECT_EQ(again.err.find("nothing to revert"), std::string::npos) << again.err;

  for (const auto& [r, lead] : {std::pair{&back, "its revert puts them back ("},
                                std::pair{&again, "Its revert puts them back ("}}) {
    const test::ToolResult way = test::runPrinted(dir, test::printedCommand(*r, lead));
    EXPECT_EQ(way.status, 0) << way.err;
  }
  EXPECT_EQ(towardPeering(), routes);
  EXPECT_EQ(peer.routes(), farStart);
  const test::ToolResult done = runA(kSwitch, "--revert");
  EXPECT_EQ(done.status, 0) << done.err;
  EXPECT_NE(done.err.find("nothing to revert"), std::string::npos) << done.err;
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}

// More than twenty routes gone with no peering-route record: a folder where the file of hand
// commands goes stops either revert before anything (40, naming the path and what to do: the
// switch's revert of an earlier version's record, which knows them from discovery, leaves A
// switched and its record as it was); moved away, the peering-route revert's ERROR names the
// first routes and how many more the file holds, and the file's lines, run as written, put them
// back; the revert then ends 0 and removes the file.
TEST_F(PeeringRoads, ManyHandCommandsAndAFolderInTheFilesPlace) {
  const Json start = copyPutBackOverThePeeringStep([&] {
    // With A's own route, one more than a message gives in its line.
    for (int i = 0; i < 20; ++i)
      ec2->call("CreateRoute", {{"RouteTableId", id("rtb_a_private")},
                                {"DestinationCidrBlock", "10.60." + std::to_string(i) + ".0/24"},
                                {"VpcPeeringConnectionId", id("pcx")}});
  }, true);
  if (HasFailure()) return;
  const std::string hand = account() + "/peering-routes-by-hand.txt";
  fs::create_directory(hand);
  {
    const std::string path = account() + "/tmp/revert.json", kept = testsupport::readFile(path);
    Json earlier = Json::parse(kept);
    earlier.erase("peering_routes");
    dir.write(path.substr(dir.path().size() + 1), earlier.dump(2));
    const std::string before = testsupport::readFile(path);
    const test::ToolResult back = runA(kSwitch, "--revert");
    EXPECT_EQ(back.status, 40) << back.err;
    EXPECT_EQ(test::lastLine(back),
              "**Error** " + hand +
                  " is no plain file (a folder, a link or another kind stands there): the 21 "
                  "commands that put the routes toward the peerings back by hand cannot be "
                  "written to it. Move it away, then run this again; nothing is reverted for "
                  "account " +
                  trial.account + ".")
        << back.err;
    EXPECT_TRUE(switched(trial.vpcA));
    EXPECT_EQ(testsupport::readFile(path), before);
    dir.write(path.substr(dir.path().size() + 1), kept);
  }
  const test::ToolResult folder = runA(kPeering, "--revert");
  EXPECT_EQ(folder.status, 40) << folder.err;
  EXPECT_TRUE(test::lastLine(folder).starts_with(
      "**Error** " + hand + " is no plain file (a folder, a link or another kind stands there)"))
      << folder.err;
  EXPECT_NE(test::lastLine(folder).find("Move it away, then run this again"), std::string::npos);
  fs::remove(hand);
  const test::ToolResult named = runA(kPeering, "--revert");
  EXPECT_EQ(named.status, 40) << named.err;
  const std::string last = test::lastLine(named);
  EXPECT_NE(last.find(" more, each named by its command in " + hand), std::string::npos) << last;
  std::size_t listed = 0;
  for (auto at = last.find(" to " + id("pcx") + " in "); at != std::string::npos;
       at = last.find(" to " + id("pcx") + " in ", at + 1))
    ++listed;
  EXPECT_EQ(listed, 20u) << last;
  EXPECT_EQ(std::system(("bash -e " + hand).c_str()), 0);
  const test::ToolResult again = runA(kPeering, "--revert");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(hand));
  EXPECT_EQ(runA(kSwitch, "--revert").status, 0);
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start);
}

}  // namespace
}  // namespace orvik::peering_roads_moto_test
