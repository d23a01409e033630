// The Azure staging tools as processes against the fake Resource Manager, each stopped at every
// state-changing request of its forward run and of its undo run in three ways: killed before
// the request is applied, killed after it is applied (its answer never read), and applied with
// its answer lost (a 502 to it and to every retry). Each estate holds what the tool must not
// touch (a same-named VNet or route table in another group, a subnet on its own table, a
// subnet-level peering with every flag). After at most two further runs the fake's whole state
// is the start, or the intended end state for a forward run that its re-run completes, and no
// record file is left.
//   pre-stage + revert and stage + revert: a cut forward run is undone by the revert;
//   grow_krvn_range + --delete and spacekeeper add + remove: a cut run is completed by its
//   re-run.
// A guard test per tool shows that a clean run makes exactly the table's requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/orvik/arm/switch_world.h"
#include "tests/support/tool_run.h"

namespace orvik::test::staging_faults_fake_test {
namespace {

namespace fs = std::filesystem;

enum class Phase { Forward, Undo };
enum class Fault { KilledBefore, KilledAfter, AnswerLost };

struct Point {
  Phase phase;
  std::string method;
  std::string path;
};

enum class Tool { PreStage, Stage, Grow, Spacekeeper };

// Each tool's record files, below its estate's folder.
std::vector<std::string> recordsOf(Tool tool) {
  switch (tool) {
    case Tool::PreStage:
      return {"out/sub-a/prestage-record.json"};
    case Tool::Stage:
      return {"stage-record.json"};
    case Tool::Grow:
      return {"grow-krvn-range-record.json"};
    case Tool::Spacekeeper:
      return {"vnet-hub-connections.json", "vnet-peering-sync.json"};
  }
  return {};
}

// What every estate offers the rows: its tool's runs, its state and its record files.
struct Estate {
  SwitchWorld w;
  testsupport::TempDir dir;

  std::string tool;
  std::string forward, undo;         // the arguments of the two runs
  std::vector<std::string> records;  // the tool's record files, below dir
  // True: a forward run cut short is completed by running it again; false: it is undone.
  bool completes = false;

  virtual ~Estate() = default;
  // The state a forward run leaves, made from the start (for a tool that completes).
  virtual Json endState(Json start) const { return start; }

  const std::string& args(Phase phase) const { return phase == Phase::Forward ? forward : undo; }
  void start(Phase phase, ToolProcess& process) {
    process.start(dir, dir.path(), tool, args(phase));
  }
  ToolResult run(Phase phase) { return runTool(dir, tool, args(phase)); }
  bool anyRecord() const {
    for (const auto& r : records)
      if (fs::exists(dir.file(r))) return true;
    return false;
  }
  // "METHOD path" of every state-changing request since the last clearRequests.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& r : w.changes()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

// A clean forward run and its undo make exactly the table's requests, in order.
void expectCleanRunsMakeThePoints(Estate& e, const std::vector<Point>& points) {
  const Json start = e.w.state();
  e.w.az.clearRequests();
  ToolResult fwd = e.run(Phase::Forward);
  ASSERT_EQ(fwd.status, 0) << fwd.out << fwd.err;
  if (e.completes) {
    EXPECT_EQ(e.w.state(), e.endState(start));
  }
  std::vector<std::string> made = e.changes();
  e.w.az.clearRequests();
  ToolResult back = e.run(Phase::Undo);
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  for (const auto& c : e.changes()) made.push_back(c);
  std::vector<std::string> listed;
  for (const auto& p : points) listed.push_back(p.method + " " + p.path);
  EXPECT_EQ(made, listed);
  EXPECT_EQ(e.w.state(), start);
  EXPECT_FALSE(e.anyRecord());
}

// Brings the estate from `start` to where a clean forward run leaves it, for an undo to begin.
void forwardEnd(Estate& e, const Json& start) {
  if (e.completes) {
    // A clean forward run leaves just this (its guard test shows it), and no record.
    const Json end = e.endState(start);
    for (const auto& [id, resource] : end.items())
      if (resource != start[id]) e.w.az.putResource(id, resource);
  } else {
    ToolResult fwd = e.run(Phase::Forward);
    ASSERT_EQ(fwd.status, 0) << fwd.out << fwd.err;
  }
}

// One row: the run of the point's phase is stopped there; the next runs finish the work.
void expectRecoveredAfter(Estate& e, const Point& p, Fault fault) {
  const Json start = e.w.state();
  if (p.phase == Phase::Undo) forwardEnd(e, start);
  ToolProcess cut;
  if (fault == Fault::AnswerLost)
    e.w.az.loseAnswerNext(p.method, p.path);
  else
    e.w.az.onNext(
        p.method, p.path,
        fault == Fault::KilledBefore ? FakeAzure::At::BeforeApplied : FakeAzure::At::AfterApplied,
        [&] { cut.kill(); });
  e.start(p.phase, cut);
  ToolResult hit = cut.wait();
  if (fault == Fault::AnswerLost)
    EXPECT_NE(hit.status, 0) << hit.out << hit.err;
  else
    ASSERT_TRUE(cut.killed()) << "the run never reached " << p.method << " " << p.path << "\n"
                              << hit.out << hit.err;

  const Phase again = p.phase == Phase::Forward && e.completes ? Phase::Forward : Phase::Undo;
  ToolResult next;
  for (int i = 0; i < 2; ++i) {
    next = e.run(again);
    if (next.status == 0) break;
  }
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(e.w.state(), again == Phase::Forward ? e.endState(start) : start);
  EXPECT_FALSE(e.anyRecord()) << next.out << next.err;
}

const char* faultName(Fault f) {
  switch (f) {
    case Fault::KilledBefore:
      return "KilledBefore";
    case Fault::KilledAfter:
      return "KilledAfter";
    case Fault::AnswerLost:
      return "AnswerLost";
  }
  return "";
}

std::string credentials(const std::string& indent) {
  return indent + "arm_directory_id: " + kTenant + "\n" + indent + "arm_application_id: " + kApp +
         "\n" + indent + "arm_application_secret_env: " + kSecretEnv + "\n";
}

// A peering between chosen subnets with every flag set the other way from its default.
void everyFlag(SwitchWorld& w, const std::string& id, const char* local, const char* remote) {
  Json peering = *w.az.resource(id);
  Json& props = peering["properties"];
  props["allowForwardedTraffic"] = true;
  props["allowVirtualNetworkAccess"] = false;
  props["peerCompleteVnets"] = false;
  props["enableOnlyIPv6Peering"] = false;
  props["localSubnetNames"] = Json::array({local});
  props["remoteSubnetNames"] = Json::array({remote});
  props["doNotVerifyRemoteGateways"] = true;
  w.az.putResource(id, peering);
}

// ---------------------------------------------------------------- pre-stage

// VNet app: web and korvane-spoke-gw without a table (the forward run attaches both), db on a
// table of its own, GatewaySubnet, a NetApp subnet, and api on a table of the default table's
// name in another group; VNet other is not listed.
struct PreStageEstate : Estate {
  const std::string app = vnetId("sub-a", "rg1", "app");
  const std::string table = rtId("sub-a", "rg1", "app-default-rt");
  PreStageEstate() {
    const std::string other = vnetId("sub-a", "rg1", "other");
    const std::string own = rtId("sub-a", "rg1", "rt-own");
    const std::string foreign = rtId("sub-a", "rg9", "app-default-rt");
    w.putVnet(app, "10.1.0.0/16");
    w.putVnet(other, "10.5.0.0/16");
    w.putRouteTable(own, false);
    w.putRouteTable(foreign, false);
    w.putSubnet(app, "web", "10.1.1.0/24");
    w.putSubnet(app, "db", "10.1.2.0/24", own);
    w.putSubnet(app, "GatewaySubnet", "10.1.255.0/27");
    w.putSubnet(app, "files", "10.1.3.0/24", "",
                Json::array({{{"name", "n"},
                              {"properties", {{"serviceName", "Microsoft.Netapp/volumes"}}}}}));
    w.putSubnet(app, "korvane-spoke-gw", "10.1.4.0/28");
    w.putSubnet(app, "api", "10.1.6.0/24", foreign);
    w.putSubnet(other, "x", "10.5.1.0/24");
    dir.write("azure.yaml",
              "label: AZURE\n"
              "terraform:\n"
              "  terraform_output: " +
                  dir.file("out") +
                  "\n"
                  "config:\n"
                  "  ctrl_private_ip: 10.0.0.10\n"
                  "  default_route_table: default-rt\n"
                  "account_info:\n"
                  "  - subscription_id: sub-a\n" +
                  credentials("    ") +
                  "    vnets:\n"
                  "      - vnet_name: app\n");
    tool = "orvik.arm.preflight";
    forward = "--yaml_file azure.yaml";
    undo = forward + " --revert";
    records = recordsOf(Tool::PreStage);
  }
};

const std::vector<Point>& preStagePoints() {
  static const std::vector<Point> all = [] {
    const std::string t = rtId("sub-a", "rg1", "app-default-rt");
    const std::string s = vnetId("sub-a", "rg1", "app") + "/subnets/";
    return std::vector<Point>{{Phase::Forward, "PUT", t},
                              {Phase::Forward, "PUT", s + "web"},
                              {Phase::Forward, "PUT", s + "korvane-spoke-gw"},
                              {Phase::Undo, "PUT", s + "web"},
                              {Phase::Undo, "PUT", s + "korvane-spoke-gw"},
                              {Phase::Undo, "DELETE", t}};
  }();
  return all;
}

// Runs `phase` of the pre-stage while a second run of it starts once the first has moved subnet
// web: both results, and how many requests the fake got while the second ran.
struct SecondRun {
  ToolResult first, second;
  size_t requestsWhileSecond = 0;
};
SecondRun runTwiceAtOnce(PreStageEstate& e, Phase phase) {
  testsupport::TempDir other;
  SecondRun out;
  e.w.az.onNext(
      "PUT", vnetId("sub-a", "rg1", "app") + "/subnets/web", FakeAzure::At::AfterApplied, [&] {
        const size_t before = e.w.az.requests().size();
        out.second =
            runToolIn(other, e.dir.path(), e.tool, phase == Phase::Forward ? e.forward : e.undo);
        out.requestsWhileSecond = e.w.az.requests().size() - before;
      });
  out.first = e.run(phase);
  return out;
}

// A second pre-stage on the subscription while the first is at work gets an ERROR and sends
// nothing; the first goes on undisturbed.
TEST(StagingFaultsFake, PreStageWaitsForNoOtherRunOnTheSubscription) {
  PreStageEstate e;
  const Json start = e.w.state();
  auto [first, second, requestsWhileSecond] = runTwiceAtOnce(e, Phase::Forward);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 40) << second.err;
  EXPECT_NE(second.err.find("**Error** another run works on subscription sub-a"), std::string::npos)
      << second.err;
  EXPECT_EQ(requestsWhileSecond, 0u);
  EXPECT_EQ(e.run(Phase::Undo).status, 0);
  EXPECT_EQ(e.w.state(), start);
}

// A pre-stage revert locks the folder the forward run locked even when it is gone (the revert
// makes it again), so a second revert meanwhile is refused; where something else than a folder
// stands at that path, the revert is refused and sends nothing.
TEST(StagingFaultsFake, PreStageRevertLocksOrIsRefused) {
  PreStageEstate e;
  const Json start = e.w.state();
  ASSERT_EQ(e.run(Phase::Forward).status, 0);
  const Json forwarded = e.w.state();
  const std::string lock = e.dir.file("out/sub-a/tmp");
  fs::remove_all(lock);
  e.dir.write("out/sub-a/tmp", "");
  e.w.az.clearRequests();
  ToolResult refused = e.run(Phase::Undo);
  EXPECT_EQ(refused.status, 40) << refused.err;
  EXPECT_NE(refused.err.find("**Error** " + lock +
                             " is not a folder: it cannot be locked, nothing changed"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(e.changes().empty());
  EXPECT_EQ(e.w.state(), forwarded);
  EXPECT_TRUE(e.anyRecord());

  fs::remove(lock);
  auto [first, second, requestsWhileSecond] = runTwiceAtOnce(e, Phase::Undo);
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 40) << second.err;
  EXPECT_NE(second.err.find("**Error** another run works on subscription sub-a (" + lock +
                            " is locked), subscription skipped"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(requestsWhileSecond, 0u);
  EXPECT_EQ(e.w.state(), start);
  EXPECT_FALSE(e.anyRecord());
}

// ---------------------------------------------------------------- stage

// rt.json lists rt-new (made by the forward run) and rt-old (tagged by an earlier migration,
// there before); rg9 holds another rt-new. VNet app gets a spoke subnet, VNet second has one
// already.
struct StageEstate : Estate {
  const std::string app = vnetId("sub-a", "rg1", "app");
  StageEstate() {
    const Json tag = {{"Korvane-Created-Resource", "Do-Not-Delete-Korvane-Created-Resource"}};
    const std::string second = vnetId("sub-a", "rg2", "second");
    w.env.set("AZURE_SUBSCRIPTION_ID", "sub-a")
        .set("AZURE_TENANT_ID", kTenant)
        .set("AZURE_CLIENT_ID", kApp)
        .set("AZURE_CLIENT_SECRET", kSecret);
    w.putVnet(app, "10.1.0.0/16");
    w.putSubnet(app, "web", "10.1.0.0/28");
    w.putVnet(second, "10.2.0.0/24");
    w.putSubnet(second, "korvane-spoke-gw", "10.2.0.64/28");
    w.putRouteTable(rtId("sub-a", "rg1", "rt-old"), false, tag);
    w.putRouteTable(rtId("sub-a", "rg9", "rt-new"), false, tag);
    dir.write("stage.yaml",
              "controller_ip: 127.0.0.1\n"
              "acc_name: azure-acc\n"
              "aws_region: West US\n"
              "transit_gw: transit-1\n"
              "zorrel_az1: [10.9.0.0/28, az1]\n"
              "zorrel_az2: [10.9.0.16/28, az2]\n"
              "spoke_routes: [10.10.0.0/16]\n"
              "zorrel_mode: false\n"
              "spoke_gw_size: Standard_B2ms\n");
    dir.write("rt.json", R"({"sub-a": [
        {"name": "rt-new", "resource_group": "rg1", "location": "westus",
         "routes": [{"name": "to-nva", "address_prefix": "10.50.0.0/16",
                     "next_hop_type": "VirtualAppliance", "next_hop_ip_address": "10.1.0.4"}]},
        {"name": "rt-old", "resource_group": "rg1", "location": "westus"}]})");
    tool = "orvik.stage";
    forward = "stage.yaml";
    undo = "stage.yaml --revert";
    records = recordsOf(Tool::Stage);
  }
};

const std::vector<Point>& stagePoints() {
  static const std::vector<Point> all = [] {
    const std::string t = rtId("sub-a", "rg1", "rt-new");
    const std::string s = vnetId("sub-a", "rg1", "app") + "/subnets/korvane-spoke-gw";
    return std::vector<Point>{{Phase::Forward, "PUT", t},
                              {Phase::Forward, "PUT", s},
                              {Phase::Undo, "DELETE", t},
                              {Phase::Undo, "DELETE", s}};
  }();
  return all;
}

// ---------------------------------------------------------------- peered VNets

// app (sub-a/rg1) peered with far (sub-b/rg2, gateway transit) and, between chosen subnets
// with every flag, with near (sub-a/rg3); another VNet named app in rg9 comes later in the
// listing.
struct PeeredEstate : Estate {
  const std::string app = vnetId("sub-a", "rg1", "app");
  const std::string far = vnetId("sub-b", "rg2", "far");
  const std::string near = vnetId("sub-a", "rg3", "near");
  PeeredEstate() {
    w.putVnet(app, "10.1.0.0/16");
    w.putVnet(far, "10.2.0.0/16");
    w.putVnet(near, "10.3.0.0/16");
    w.putVnet(vnetId("sub-a", "rg9", "app"), "10.1.0.0/16");
    w.putPeering(app, "app-to-far", far, true, false);
    w.putPeering(far, "far-to-app", app, false, true);
    w.putPeering(app, "app-to-near", near, false, false);
    w.putPeering(near, "near-to-app", app, false, false);
    everyFlag(w, app + "/virtualNetworkPeerings/app-to-near", "web", "db");
    everyFlag(w, near + "/virtualNetworkPeerings/near-to-app", "db", "web");
  }
  Json endState(Json start) const override {
    start[app]["properties"]["addressSpace"]["addressPrefixes"].push_back("10.9.0.0/24");
    return start;
  }
};

// ---------------------------------------------------------------- grow_krvn_range

struct GrowEstate : PeeredEstate {
  GrowEstate() {
    w.env.set("ARM_TENANT_ID", kTenant)
        .set("ARM_CLIENT_ID", kApp)
        .set("ARM_CLIENT_SECRET", kSecret);
    tool = "orvik.arm.grow_krvn_range";
    forward = "sub-a app 10.9.0.0/24";
    undo = "--delete " + forward;
    records = recordsOf(Tool::Grow);
    completes = true;
  }
};

const std::vector<Point>& growPoints() {
  static const std::vector<Point> all = [] {
    const std::string app = vnetId("sub-a", "rg1", "app");
    const std::string ends[] = {
        app + "/virtualNetworkPeerings/app-to-far",
        vnetId("sub-b", "rg2", "far") + "/virtualNetworkPeerings/far-to-app",
        app + "/virtualNetworkPeerings/app-to-near",
        vnetId("sub-a", "rg3", "near") + "/virtualNetworkPeerings/near-to-app"};
    std::vector<Point> p;
    for (Phase phase : {Phase::Forward, Phase::Undo}) {
      for (const auto& end : ends) p.push_back({phase, "DELETE", end});
      p.push_back({phase, "PUT", app});
      for (const auto& end : ends) p.push_back({phase, "PUT", end});
    }
    return p;
  }();
  return all;
}

// ---------------------------------------------------------------- spacekeeper

// The peered estate with app connected to hub hub-east (sub-h); the far ends show app's space
// as the service does.
struct SpacekeeperEstate : PeeredEstate {
  const std::string hub = netId("sub-h", "rg-hub", "virtualHubs/hub-east");
  SpacekeeperEstate() {
    w.putHub(hub);
    w.putConnection(hub, "conn-app", app);
    for (const std::string& end : {far + "/virtualNetworkPeerings/far-to-app",
                                   near + "/virtualNetworkPeerings/near-to-app"}) {
      Json peering = *w.az.resource(end);
      peering["properties"]["remoteAddressSpace"] = {{"addressPrefixes", {"10.1.0.0/16"}}};
      w.az.putResource(end, peering);
    }
    const std::string vwan =
        "    vwan: {subscription_id: sub-h, resource_group: rg-hub, vhub: hub-east}\n";
    std::string yaml = "label: MGMT_VNET_CIDR\nvnet_cidr:\n";
    for (const char* sub : {"sub-b", "sub-h", "sub-a"})
      yaml += std::string("  - arm_subscription_id: ") + sub + "\n" + credentials("    ") + vwan +
              "    vnets:\n" + (std::string(sub) == "sub-a" ? "      app: 10.9.0.0/24\n" : "");
    dir.write("mgmt.yaml", yaml);
    tool = "orvik.arm.spacekeeper";
    forward = "mgmt.yaml";
    undo = "--delete mgmt.yaml";
    records = recordsOf(Tool::Spacekeeper);
    completes = true;
  }
  Json endState(Json start) const override {
    start = PeeredEstate::endState(start);
    const Json space = start[app]["properties"]["addressSpace"];
    for (const std::string& end :
         {far + "/virtualNetworkPeerings/far-to-app", near + "/virtualNetworkPeerings/near-to-app"})
      start[end]["properties"]["remoteAddressSpace"] = space;
    return start;
  }
};

const std::vector<Point>& spacekeeperPoints() {
  static const std::vector<Point> all = [] {
    const std::string conn =
        netId("sub-h", "rg-hub", "virtualHubs/hub-east") + "/hubVirtualNetworkConnections/conn-app";
    std::vector<Point> p;
    for (Phase phase : {Phase::Forward, Phase::Undo}) {
      p.push_back({phase, "DELETE", conn});
      p.push_back({phase, "PUT", vnetId("sub-a", "rg1", "app")});
      p.push_back(
          {phase, "PUT", vnetId("sub-b", "rg2", "far") + "/virtualNetworkPeerings/far-to-app"});
      p.push_back(
          {phase, "PUT", vnetId("sub-a", "rg3", "near") + "/virtualNetworkPeerings/near-to-app"});
      p.push_back({phase, "PUT", conn});
    }
    return p;
  }();
  return all;
}

// ---------------------------------------------------------------- the tables

const char* toolName(Tool tool) {
  switch (tool) {
    case Tool::PreStage:
      return "PreStage";
    case Tool::Stage:
      return "Stage";
    case Tool::Grow:
      return "GrowKrvnRange";
    case Tool::Spacekeeper:
      return "Spacekeeper";
  }
  return "";
}

std::unique_ptr<Estate> estateOf(Tool tool) {
  switch (tool) {
    case Tool::PreStage:
      return std::make_unique<PreStageEstate>();
    case Tool::Stage:
      return std::make_unique<StageEstate>();
    case Tool::Grow:
      return std::make_unique<GrowEstate>();
    case Tool::Spacekeeper:
      return std::make_unique<SpacekeeperEstate>();
  }
  throw std::logic_error("no such tool");
}

const std::vector<Point>& pointsOf(Tool tool) {
  switch (tool) {
    case Tool::PreStage:
      return preStagePoints();
    case Tool::Stage:
      return stagePoints();
    case Tool::Grow:
      return growPoints();
    case Tool::Spacekeeper:
      return spacekeeperPoints();
  }
  throw std::logic_error("no such tool");
}

void PrintTo(Tool tool, std::ostream* os) { *os << toolName(tool); }

constexpr Tool kTools[] = {Tool::PreStage, Tool::Stage, Tool::Grow, Tool::Spacekeeper};

class StagingCleanRuns : public ::testing::TestWithParam<Tool> {};

TEST_P(StagingCleanRuns, MakeExactlyTheTablesRequests) {
  SanitizedTools sanitized;  // the clean runs run under the sanitizers
  auto e = estateOf(GetParam());
  expectCleanRunsMakeThePoints(*e, pointsOf(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Each, StagingCleanRuns, ::testing::ValuesIn(kTools),
                         [](const auto& info) { return std::string(toolName(info.param)); });

struct Row {
  Tool tool;
  Fault fault;
  size_t point;
};

void PrintTo(const Row& row, std::ostream* os) {
  const Point& p = pointsOf(row.tool)[row.point];
  *os << toolName(row.tool) << " " << faultName(row.fault) << " at " << p.method << " " << p.path;
}

std::vector<Row> allRows() {
  std::vector<Row> out;
  for (Tool tool : kTools)
    for (Fault f : {Fault::KilledBefore, Fault::KilledAfter, Fault::AnswerLost})
      for (size_t i = 0; i < pointsOf(tool).size(); ++i) out.push_back({tool, f, i});
  return out;
}

std::string nameLetters(std::string text) {
  for (char& c : text)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return text;
}

// "<Phase>_<METHOD>_<last path part>_<n>"
std::string pointName(Tool tool, size_t point) {
  const Point& p = pointsOf(tool)[point];
  return std::string(p.phase == Phase::Forward ? "Forward_" : "Undo_") + p.method + "_" +
         nameLetters(p.path.substr(p.path.rfind('/') + 1)) + "_" + std::to_string(point);
}

// "<Tool>_<Fault>_<Phase>_<METHOD>_<last path part>_<n>"
std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  const Row& row = info.param;
  return std::string(toolName(row.tool)) + "_" + faultName(row.fault) + "_" +
         pointName(row.tool, row.point);
}

class StagingFaultRow : public ::testing::TestWithParam<Row> {};

TEST_P(StagingFaultRow, FurtherRunsFinishOrUndoTheWork) {
  // The rows run the optimised tools; a lost answer at each tool's first point runs them under
  // the sanitizers as well.
  std::optional<SanitizedTools> sanitized;
  if (GetParam().point == 0 && GetParam().fault == Fault::AnswerLost) sanitized.emplace();
  auto e = estateOf(GetParam().tool);
  expectRecoveredAfter(*e, pointsOf(GetParam().tool)[GetParam().point], GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(Each, StagingFaultRow, ::testing::ValuesIn(allRows()), rowName);

// ---------------------------------------------------------------- two runs at once

// A second run of the same phase, started while the first holds a request of its table, gets
// an ERROR naming the other run and exit 40, and sends nothing; the first finishes, and what it
// recorded is all there: the undo (or the re-run's end state) shows it.
struct OverlapRow {
  Tool tool;
  size_t point;
};

void PrintTo(const OverlapRow& row, std::ostream* os) {
  const Point& p = pointsOf(row.tool)[row.point];
  *os << toolName(row.tool) << " second run at " << p.method << " " << p.path;
}

class StagingSecondRun : public ::testing::TestWithParam<OverlapRow> {};

TEST_P(StagingSecondRun, IsRefusedAndTheFirstLosesNothing) {
  auto e = estateOf(GetParam().tool);
  const Point& p = pointsOf(GetParam().tool)[GetParam().point];
  const Json start = e->w.state();
  if (p.phase == Phase::Undo) forwardEnd(*e, start);
  testsupport::TempDir other;
  ToolResult second;
  size_t requestsBefore = 0, requestsAfter = 0;
  e->w.az.onNext(p.method, p.path, FakeAzure::At::AfterApplied, [&] {
    requestsBefore = e->w.az.requests().size();
    second = runToolIn(other, e->dir.path(), e->tool, e->args(p.phase));
    requestsAfter = e->w.az.requests().size();
  });
  ToolResult first = e->run(p.phase);
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(second.status, 40) << second.out << second.err;
  EXPECT_NE((second.out + second.err).find("**Error** another run works on "), std::string::npos)
      << second.out << second.err;
  EXPECT_EQ(requestsAfter, requestsBefore);
  if (p.phase == Phase::Forward && e->completes) {
    EXPECT_EQ(e->w.state(), e->endState(start));
  } else {
    if (p.phase == Phase::Forward) {
      ToolResult back = e->run(Phase::Undo);
      EXPECT_EQ(back.status, 0) << back.out << back.err;
    }
    EXPECT_EQ(e->w.state(), start);
  }
  EXPECT_FALSE(e->anyRecord());
}

std::vector<OverlapRow> overlapRows() {
  std::vector<OverlapRow> out;
  for (Tool tool : kTools)
    for (size_t i = 0; i < pointsOf(tool).size(); ++i) out.push_back({tool, i});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Each, StagingSecondRun, ::testing::ValuesIn(overlapRows()),
                         [](const ::testing::TestParamInfo<OverlapRow>& info) {
                           return std::string(toolName(info.param.tool)) + "_" +
                                  pointName(info.param.tool, info.param.point);
                         });

// ---------------------------------------------------------------- damaged records

enum class Damage { Truncated, NotJson, Empty };

struct DamageRow {
  Tool tool;
  size_t record;  // index into the estate's record files
  Damage damage;
  Phase phase;
};

std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string damageName(const DamageRow& row) {
  static const char* const damages[] = {"Truncated", "NotJson", "Empty"};
  return std::string(toolName(row.tool)) + "_" +
         nameLetters(baseName(recordsOf(row.tool)[row.record])) + "_" +
         damages[static_cast<int>(row.damage)] +
         (row.phase == Phase::Forward ? "_Forward" : "_Undo");
}

void PrintTo(const DamageRow& row, std::ostream* os) { *os << damageName(row); }

class StagingDamagedRecord : public ::testing::TestWithParam<DamageRow> {};

// A record that cannot be read stops the run before its first change: an ERROR naming the file
// and exit 40, nothing sent that changes the estate, and the file kept as it was.
TEST_P(StagingDamagedRecord, StopsTheRunBeforeItsFirstChange) {
  const DamageRow row = GetParam();
  auto e = estateOf(row.tool);
  if (row.phase == Phase::Undo) forwardEnd(*e, e->w.state());
  const std::string name = e->records[row.record];
  // A real record cut short where there is one, else the head of one.
  std::string text = fs::exists(e->dir.file(name))
                         ? e->dir.read(name)
                         : R"({"/subscriptions/sub-a/resourcegroups/rg1": ["/subscriptions/sub-a)";
  switch (row.damage) {
    case Damage::Truncated:
      text = text.substr(0, text.size() * 2 / 3);
      break;
    case Damage::NotJson:
      text = "peerings: none\n";
      break;
    case Damage::Empty:
      text.clear();
      break;
  }
  e->dir.write(name, text);
  const Json before = e->w.state();
  e->w.az.clearRequests();
  ToolResult r = e->run(row.phase);
  EXPECT_EQ(r.status, 40) << r.out << r.err;
  const std::string shown = r.out + r.err;
  EXPECT_NE(shown.find("**Error** record file "), std::string::npos) << shown;
  EXPECT_NE(shown.find(baseName(name) + " cannot be read ("), std::string::npos) << shown;
  EXPECT_EQ(e->changes(), std::vector<std::string>{});
  EXPECT_EQ(e->w.state(), before);
  EXPECT_EQ(e->dir.read(name), text);
}

std::vector<DamageRow> damageRows() {
  std::vector<DamageRow> out;
  for (Tool tool : kTools)
    for (size_t r = 0; r < recordsOf(tool).size(); ++r)
      for (Damage d : {Damage::Truncated, Damage::NotJson, Damage::Empty})
        for (Phase phase : {Phase::Forward, Phase::Undo}) out.push_back({tool, r, d, phase});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Each, StagingDamagedRecord, ::testing::ValuesIn(damageRows()),
                         [](const ::testing::TestParamInfo<DamageRow>& info) {
                           return damageName(info.param);
                         });

// ---------------------------------------------------------------- locks

// A lock on app (ReadOnly) or on its group rg1 (CanNotDelete), set before the run or, where only
// Azure's refusal shows it, once the run's first change is made. Where it forbids a change of
// the run, the run's last line is the ERROR that names it and its scope and the way, 40, and
// nothing is changed (a lock set during the run: the run stops there, what it did recorded);
// the lock lifted, the way as printed ends where the run without the lock ends. A lock that
// forbids nothing the run changes leaves it undisturbed.
struct LockRow {
  const char* name;
  Tool tool;
  Phase phase;
  bool group;           // on rg1 (CanNotDelete), else on app (ReadOnly)
  const char* forbids;  // the change the ERROR names; "" where the lock forbids none
  bool duringRun;
};

void PrintTo(const LockRow& row, std::ostream* os) { *os << row.name; }

class StagingLocked : public ::testing::TestWithParam<LockRow> {};

TEST_P(StagingLocked, TheErrorNamesTheLockAndItsWayEndsTheRun) {
  const LockRow row = GetParam();
  // Where the run ends without the lock: the start for an undo; for a forward run, where it ends
  // in an estate of its own (whose environment goes with it).
  Json unlocked;
  if (row.phase == Phase::Forward) {
    auto twin = estateOf(row.tool);
    ASSERT_EQ(twin->run(row.phase).status, 0);
    unlocked = twin->w.state();
  }
  auto e = estateOf(row.tool);
  const Json start = e->w.state();
  if (row.phase == Phase::Undo) unlocked = start;

  if (row.phase == Phase::Undo) forwardEnd(*e, start);
  const std::string lock =
      row.group
          ? rgId("sub-a", "rg1") + "/providers/Microsoft.Authorization/locks/rg-lock"
          : vnetId("sub-a", "rg1", "app") + "/providers/Microsoft.Authorization/locks/app-lock";
  const Json level = {{"properties", {{"level", row.group ? "CanNotDelete" : "ReadOnly"}}}};
  if (row.duringRun) {
    const Point& first = *std::find_if(pointsOf(row.tool).begin(), pointsOf(row.tool).end(),
                                       [&](const Point& p) { return p.phase == row.phase; });
    e->w.az.onNext(first.method, first.path, FakeAzure::At::AfterApplied,
                   [&] { e->w.az.putResource(lock, level); });
  } else {
    e->w.az.putResource(lock, level);
  }
  const Json before = e->w.state();
  std::vector<std::string> records;
  for (const auto& r : e->records)
    records.push_back(fs::exists(e->dir.file(r)) ? e->dir.read(r) : "");
  e->w.az.clearRequests();
  const ToolResult r = e->run(row.phase);
  if (!*row.forbids) {
    EXPECT_EQ(r.status, 0) << r.err;
    Json now = e->w.state();
    EXPECT_EQ(now[lock], before[lock]);
    now.erase(lock);
    EXPECT_EQ(now, unlocked);
    return;
  }
  EXPECT_EQ(r.status, 40) << r.err;
  const std::string last = lastLine(r);
  const std::string named =
      std::string(row.group ? "lock rg-lock (CanNotDelete) on resource group rg1"
                            : "lock app-lock (ReadOnly) on vnet app") +
      " forbids " + row.forbids + ", and " +
      (row.tool == Tool::PreStage ? "the pre-stage" : "staging") + " lifts no lock";
  EXPECT_TRUE(last.starts_with("**Error** ")) << r.err;
  EXPECT_NE(last.find(named), std::string::npos) << r.err;
  EXPECT_NE(last.find(row.duringRun ? " stopped at that change, and " : "; nothing changed"),
            std::string::npos)
      << r.err;
  if (!row.duringRun) {
    EXPECT_EQ(e->changes(), std::vector<std::string>{});
    EXPECT_EQ(e->w.state(), before);
    for (size_t i = 0; i < records.size(); ++i)
      EXPECT_EQ(fs::exists(e->dir.file(e->records[i])) ? e->dir.read(e->records[i]) : "",
                records[i]);
  }

  // The lock lifted, the way as printed.
  e->w.az.removeResource(lock);
  const std::string command = printedCommand(r, "Lift the lock and run again (");
  const size_t space = command.find(' ');
  ASSERT_EQ(command.substr(0, space), e->tool) << command;
  const ToolResult again = runTool(e->dir, e->tool, command.substr(space + 1));
  EXPECT_EQ(again.status, 0) << command << "\n" << again.err;
  EXPECT_EQ(e->w.state(), unlocked);
  if (row.phase == Phase::Forward) EXPECT_EQ(e->run(Phase::Undo).status, 0);
  EXPECT_EQ(e->w.state(), start);
  EXPECT_FALSE(e->anyRecord());
}

std::string lockRowName(const ::testing::TestParamInfo<LockRow>& info) { return info.param.name; }

// One entry per tool.
INSTANTIATE_TEST_SUITE_P(
    PreStage, StagingLocked,
    ::testing::Values(LockRow{"VnetReadOnly", Tool::PreStage, Phase::Forward, false,
                              "changing subnet web of vnet app", false},
                      LockRow{"GroupCanNotDelete", Tool::PreStage, Phase::Forward, true, "", false},
                      LockRow{"RevertVnetReadOnly", Tool::PreStage, Phase::Undo, false,
                              "changing subnet web of vnet app", false},
                      LockRow{"RevertGroupCanNotDelete", Tool::PreStage, Phase::Undo, true,
                              "deleting route table app-default-rt", false},
                      LockRow{"VnetReadOnlySetDuringTheRun", Tool::PreStage, Phase::Forward, false,
                              "changing subnet web of vnet app", true}),
    lockRowName);
INSTANTIATE_TEST_SUITE_P(
    Stage, StagingLocked,
    ::testing::Values(LockRow{"VnetReadOnly", Tool::Stage, Phase::Forward, false,
                              "creating subnet korvane-spoke-gw of vnet app", false},
                      LockRow{"GroupCanNotDelete", Tool::Stage, Phase::Forward, true, "", false},
                      LockRow{"RevertVnetReadOnly", Tool::Stage, Phase::Undo, false,
                              "deleting subnet korvane-spoke-gw of vnet app", false},
                      LockRow{"RevertGroupCanNotDelete", Tool::Stage, Phase::Undo, true,
                              "deleting route table rt-new", false},
                      LockRow{"RevertGroupCanNotDeleteSetDuringTheRun", Tool::Stage, Phase::Undo,
                              true, "deleting subnet korvane-spoke-gw of vnet app", true}),
    lockRowName);

// The locks cannot be listed (a role written without Microsoft.Authorization/locks/read): the
// run changes nothing and its last line is the ERROR naming the grant; granted, the way as
// printed ends where the run ends with it.
class StagingLocksUnlisted : public ::testing::TestWithParam<Tool> {};

TEST_P(StagingLocksUnlisted, TheErrorNamesTheGrantAndItsWayEndsTheRun) {
  auto twin = estateOf(GetParam());
  ASSERT_EQ(twin->run(Phase::Forward).status, 0);
  const Json granted = twin->w.state();
  auto e = estateOf(GetParam());
  const Json start = e->w.state();
  e->w.az.failNext("GET", "/providers/Microsoft.Authorization/locks", 403, "AuthorizationFailed",
                   "does not have authorization to perform action "
                   "'Microsoft.Authorization/locks/read'");
  e->w.az.clearRequests();
  const ToolResult r = e->run(Phase::Forward);
  EXPECT_EQ(r.status, 40) << r.err;
  const std::string last = lastLine(r);
  EXPECT_TRUE(last.starts_with("**Error** ")) << r.err;
  EXPECT_NE(last.find(" would change cannot be listed ("), std::string::npos) << r.err;
  EXPECT_EQ(e->changes(), std::vector<std::string>{});
  EXPECT_EQ(e->w.state(), start);
  EXPECT_FALSE(e->anyRecord());

  const std::string command = printedCommand(
      r,
      "Grant the operation Microsoft.Authorization/locks/read to the role the run uses, then run "
      "again (");
  const size_t space = command.find(' ');
  ASSERT_EQ(command.substr(0, space), e->tool) << command;
  const ToolResult again = runTool(e->dir, e->tool, command.substr(space + 1));
  EXPECT_EQ(again.status, 0) << command << "\n" << again.err;
  EXPECT_EQ(e->w.state(), granted);
  EXPECT_EQ(e->run(Phase::Undo).status, 0);
  EXPECT_EQ(e->w.state(), start);
  EXPECT_FALSE(e->anyRecord());
}

INSTANTIATE_TEST_SUITE_P(Each, StagingLocksUnlisted, ::testing::Values(Tool::PreStage, Tool::Stage),
                         [](const ::testing::TestParamInfo<Tool>& info) {
                           return info.param == Tool::PreStage ? "PreStage" : "Stage";
                         });

// Azure's words in the lock ERRORs, hostile (a code and a message holding a command in
// parentheses, CR, LF and an escape sequence): the lock listing refused with them, or the first
// change refused as locked (ScopeLocked) while the listing shows no lock, so that the ERROR names
// the lock by Azure's words. Every line escapes them, and the run ends 40 with the ERROR last.
struct HostileRow {
  const char* name;
  Tool tool;
  bool listing;  // the listing refused; else the first change refused as locked
};
void PrintTo(const HostileRow& row, std::ostream* os) { *os << row.name; }
class StagingHostileAnswer : public ::testing::TestWithParam<HostileRow> {};

TEST_P(StagingHostileAnswer, TheLockErrorShowsAzuresWordsEscaped) {
  const HostileRow row = GetParam();
  auto e = estateOf(row.tool);
  const Json start = e->w.state();
  if (row.listing) {
    e->w.az.failNext("GET", "/providers/Microsoft.Authorization/locks", 400, kHostileCode,
                     kHostileMessage);
  } else {
    const Point& first = *std::find_if(pointsOf(row.tool).begin(), pointsOf(row.tool).end(),
                                       [](const Point& p) { return p.phase == Phase::Forward; });
    e->w.az.failNext(first.method, first.path, 409, "ScopeLocked", kHostileMessage);
  }
  const ToolResult r = e->run(Phase::Forward);
  EXPECT_EQ(r.status, 40) << r.err;
  EXPECT_EQ(rawHostileWords(r.err), "") << r.err;
  const std::string last = lastLine(r);
  EXPECT_TRUE(last.starts_with("**Error** ")) << r.err;
  EXPECT_NE(last.find(row.listing ? " would change cannot be listed (" : "a lock forbids "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(e->w.state(), start);
}

INSTANTIATE_TEST_SUITE_P(Rows, StagingHostileAnswer,
                         ::testing::Values(HostileRow{"PreStageListing", Tool::PreStage, true},
                                           HostileRow{"PreStageLocked", Tool::PreStage, false},
                                           HostileRow{"StageListing", Tool::Stage, true},
                                           HostileRow{"StageLocked", Tool::Stage, false}),
                         [](const ::testing::TestParamInfo<HostileRow>& info) {
                           return info.param.name;
                         });

}  // namespace
}  // namespace orvik::test::staging_faults_fake_test
