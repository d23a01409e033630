// The fixture of the peering roads: the trial with its transit gateway known to the controller,
// the AWS command-line stand-in on PATH, files naming A and B with their records in one output
// folder or each in its own, a peer in another account, and the routes toward the trial's
// peering in both VPCs' tables.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "orvik/basekit.h"
#include "platform/value/json.h"
#include "tests/orvik/record_owner/road.h"

namespace orvik::test {

namespace fs = std::filesystem;

inline const std::string kSwitch = "orvik.cutover_run", kPeering = "orvik.purge_link_paths";

class PeeringRoads : public EachNetwork {
 protected:
  void SetUp() override {
    EachNetwork::SetUp();
    ctrl.addTransitGateway(kTrialTransit, kTrialTransitVpc);
    // The ways by hand run the AWS command-line interface: its stand-in sends to the emulator.
    env.set("PATH", std::string(ORVIK_SOURCE_ROOT) + "/tests/fakes/aws_cli:" + std::getenv("PATH"));
  }
  std::string id(const char* name) const { return trial.ids[name].get<std::string>(); }
  // d in another account and region, reached through its peer role as the tools reach it; one
  // route each way toward the peering ad.
  static constexpr const char* kFarAccount = "111122223333";
  struct FarPeer {
    std::shared_ptr<platform::aws::Client> client;
    std::string d, ad, td;
    std::size_t routes() const {
      return client ? client->call("DescribeRouteTables", {{"RouteTableIds", {td}}})["RouteTables"][0]
                          .value("Routes", Json::array())
                          .size()
                    : 0u;
    }
  };
  static Json farCreds() {
    return Common::get_temp_creds_for_account(Common::get_default_role_arn(Json(kFarAccount)));
  }
  FarPeer peerInAnotherAccount() {
    FarPeer p;
    p.client = Common::get_ec2_resource_handler("us-west-2", farCreds()).client;
    p.d = p.client->call("CreateVpc", {{"CidrBlock", "10.3.0.0/16"}})["Vpc"]["VpcId"];
    const std::string made = rawEc2(
        *ec2, "Action=CreateVpcPeeringConnection&VpcId=" + trial.vpcA + "&PeerVpcId=" + p.d +
                  "&PeerOwnerId=" + kFarAccount + "&PeerRegion=us-west-2");
    const std::size_t at = made.find("<vpcPeeringConnectionId>") + 24;
    p.ad = made.substr(at, made.find('<', at) - at);
    rawEc2(*p.client, "Action=AcceptVpcPeeringConnection&VpcPeeringConnectionId=" + p.ad);
    p.td = p.client->call("CreateRouteTable", {{"VpcId", p.d}})["RouteTable"]["RouteTableId"];
    ec2->call("CreateRoute", {{"RouteTableId", id("rtb_a_private")},
                              {"DestinationCidrBlock", "10.3.0.0/16"},
                              {"VpcPeeringConnectionId", p.ad}});
    p.client->call("CreateRoute", {{"RouteTableId", p.td},
                                   {"DestinationCidrBlock", "10.0.0.0/16"},
                                   {"VpcPeeringConnectionId", p.ad}});
    return p;
  }
  // A run of file `file` ("a", "b").
  ToolResult run(const char* file, const std::string& tool, const std::string& args = "") {
    return runTool(dir, tool, std::string("--yaml_file ") + file + "/dy.yaml " + args);
  }
  // Every file below `folder`, by its path, with its bytes.
  static std::map<std::string, std::string> files(const std::string& folder) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder, ec))
      if (e.is_regular_file()) out[e.path().string()] = testsupport::readFile(e.path().string());
    return out;
  }
  ToolResult runA(const std::string& tool, const std::string& args) {
    return runTool(dir, tool, "--yaml_file a/dy.yaml " + args);
  }
  // File a names A only: discovered, its replacement tables applied, `extra` done (before the
  // discovery where `seen`), switched; a copy of the account folder taken then is put back over
  // the peering step. The routing state before the switch.
  Json copyPutBackOverThePeeringStep(const std::function<void()>& extra, bool seen = false,
                                     const std::function<void()>& afterPeering = {}) {
    dir.write("a/dy.yaml", fileOf("A", true, true));
    if (seen) extra();
    EXPECT_EQ(runA("orvik.survey_run", "").status, 0);
    applyReplacementTables(
        *ec2, Json::parse(testsupport::readFile(account() + "/tmp/discovery.json")));
    if (!seen) extra();
    const Json start = routingSnapshot(*ec2, trial);
    EXPECT_EQ(runA(kSwitch, "").status, 0);
    EXPECT_EQ(std::system(("cp -a " + account() + " " + dir.file("copy")).c_str()), 0);
    EXPECT_EQ(runA(kPeering, "").status, 0);
    EXPECT_EQ(towardPeering(), Json::object());
    if (afterPeering) afterPeering();
    EXPECT_EQ(
        std::system(
            ("rm -rf " + account() + " && cp -a " + dir.file("copy") + " " + account()).c_str()),
        0);
    return start;
  }
  // Files a (A) and b (B), each with its records in its own output folder (out-a, out-b) and no
  // state bucket: no run of one sees the other's records. Both discovered, their replacement
  // tables applied; `start` taken then.
  void ownOutputFolders() {
    for (const char* f : {"b", "a"}) {
      std::string text = fileOf(f == std::string("a") ? "A" : "B", true, false);
      text.replace(text.find(dir.file("out")), dir.file("out").size(),
                   dir.file(std::string("out-") + f));
      dir.write(std::string(f) + "/dy.yaml", text);
      ASSERT_EQ(runTool(dir, "orvik.survey_run", std::string("--yaml_file ") + f + "/dy.yaml")
                    .status,
                0);
      applyReplacementTables(
          *ec2, Json::parse(testsupport::readFile(dir.file(std::string("out-") + f + "/" +
                                                           trial.account + "/tmp/discovery.json"))));
    }
    start = routingSnapshot(*ec2, trial);
  }
  // Files a and b, each with its records in its own output folder or both in one output folder
  // (a record folder each), discovered and applied: a's account folder and b's record folder.
  std::pair<std::string, std::string> twoFiles(bool ownFolders) {
    if (ownFolders)
      ownOutputFolders();
    else
      prepare("A", "B", false, "ab");
    if (HasFatalFailure()) return {};
    if (ownFolders) return {dir.file("out-a/" + trial.account), dir.file("out-b/" + trial.account)};
    return {account(), fs::path(recordOf("b")).parent_path().string()};
  }
  // What discovery never saw: A peered too with d of another account, and a route, an IPv6
  // route and a prefix-list route toward the trial's peering added to A's table; then the
  // routes toward the peering.
  std::function<void()> routesBeyondDiscovery(Json& routes, FarPeer& peer, std::size_t& farStart) {
    return [&] {
      peer = peerInAnotherAccount();
      farStart = peer.routes();
      const std::string made = rawEc2(*ec2,
                                      "Action=CreateManagedPrefixList&PrefixListName=beyond&"
                                      "AddressFamily=IPv4&MaxEntries=5&Entry.1.Cidr=10.88.0.0/16");
      const std::size_t at = made.find("<prefixListId>") + 14;
      const std::string list = made.substr(at, made.find('<', at) - at);
      for (const auto& [param, destination] :
           {std::pair<std::string, std::string>{"DestinationCidrBlock", "10.77.0.0/16"},
            {"DestinationIpv6CidrBlock", "2600:1f18:aaaa::/56"},
            {"DestinationPrefixListId", list}})
        ec2->call("CreateRoute", {{"RouteTableId", id("rtb_a_private")},
                                  {param, destination},
                                  {"VpcPeeringConnectionId", id("pcx")}});
      routes = towardPeering();
    };
  }
  // A VPC's tables of a routing snapshot without their routes toward the trial's peering.
  Json withoutPeering(Json tables) const {
    for (auto& [table, t] : tables.items()) {
      Json kept = Json::array();
      for (const auto& r : t["routes"])
        if (r.get<std::string>().find(id("pcx")) == std::string::npos) kept.push_back(r);
      t["routes"] = kept;
    }
    return tables;
  }
  // The routes toward the trial's peering in each VPC's tables.
  Json towardPeering() {
    Json out = Json::object();
    const Json snap = routingSnapshot(*ec2, trial);
    for (const auto& [vpc, tables] : snap["route_tables"].items())
      for (const auto& [table, t] : tables.items())
        for (const auto& r : t["routes"])
          if (r.get<std::string>().find(id("pcx")) != std::string::npos)
            out[vpc][table].push_back(r);
    return out;
  }
};

}  // namespace orvik::test
