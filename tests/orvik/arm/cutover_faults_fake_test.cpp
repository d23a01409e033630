// The Azure switch-traffic command as a process against the fake Resource Manager, on an estate
// of three VNets in two subscriptions (locks, two of them on one VNet: a CanNotDelete lock listed
// before a ReadOnly one, a route table shared by two VNets, its name and
// its copy's name taken again in another resource group, the default table, a delegated subnet,
// a GatewaySubnet, a spoke subnet without a table, peerings with use_remote_gateways, two hub
// connections). Every state-changing request of the switch and of
// its revert fails once in each of three ways: refused (409), applied with its answer lost
// (502), and applied with the run killed before it reads the answer. After at most two reverts
// the fake's whole state and the VNet files are as at the start, the record is gone, and the
// last revert ends with 0. A revert killed at a request has marked that request's VNet in its
// record first ("reverting"): the revert run again finishes it, whatever its subnets show.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/orvik/arm/switch_world.h"
#include "tests/support/syntax_check.h"
#include "tests/support/tool_run.h"

namespace orvik::test::cutover_faults_fake_test {
namespace {

namespace fs = std::filesystem;

const std::string kLegacy = "1legacy.net";  // a name that needs cleaning to be a label

std::string vnetFile(const std::string& label) {
  return "module \"" + label + "\" {\n  source = \"./module_azure_brownfield_spoke_vnet\"\n" +
         "  switch_traffic          = false\n}\n";
}

struct Estate {
  SwitchWorld w;
  testsupport::TempDir dir;
  const std::string app = vnetId("sub-a", "rg1", "app");
  const std::string legacy = vnetId("sub-a", "rg1", kLegacy);
  const std::string far = vnetId("sub-b", "rg2", "far");
  const std::string hub = netId("sub-b", "rg-hub", "virtualHubs/hub-east");

  static std::string lockId(const std::string& sub, const std::string& rg,
                            const std::string& vnet, const std::string& name) {
    return "/subscriptions/" + sub + "/resourcegroups/" + rg +
           "/providers/Microsoft.Network/virtualNetworks/" + vnet +
           "/providers/Microsoft.Authorization/locks/" + name;
  }

  Estate() {
    w.putVnet(app, "10.1.0.0/16");
    w.putVnet(legacy, "10.3.0.0/16");
    w.putVnet(far, "10.2.0.0/16");
    w.putPeering(app, "app-to-far", far, true, false);
    w.putPeering(legacy, "legacy-to-far", far, true, false);
    w.putPeering(far, "far-to-app", app, false, true);
    w.putPeering(far, "far-to-legacy", legacy, false, true);
    w.putHub(hub);
    w.putConnection(hub, "conn-app", app);
    w.putConnection(hub, "conn-far", far);

    for (const char* t : {"rt-shared", "app-main-1", "app-main-2", "app-rt", "1legacy.net-main-1",
                          "1legacy.net-main-2"})
      w.putRouteTable(rtId("sub-a", "rg1", t), false);
    w.putRouteTable(rtId("sub-a", "rg1", "rt-shared-new"), false, {{"Org_RT", "org_rt-shared"}});
    // The same names in another group, listed later: an original and a copy the switch of these
    // VNets must leave alone.
    w.putRouteTable(rtId("sub-a", "rg9", "rt-shared"), false);
    w.putRouteTable(rtId("sub-a", "rg9", "rt-shared-new"), false, {{"Org_RT", "org_rt-shared"}});
    for (const char* t : {"far-rt", "far-main-1", "far-main-2"})
      w.putRouteTable(rtId("sub-b", "rg2", t), false);
    w.putRouteTable(rtId("sub-b", "rg2", "far-rt-new"), false, {{"Org_RT", "org_far-rt"}});

    const Json netapp = Json::array(
        {{{"name", "netapp"}, {"properties", {{"serviceName", "Microsoft.Netapp/volumes"}}}}});
    w.putSubnet(app, "GatewaySubnet", "10.1.0.0/27");
    w.putSubnet(app, "s1", "10.1.1.0/24");
    w.putSubnet(app, "s2", "10.1.2.0/24", rtId("sub-a", "rg1", "rt-shared"));
    w.putSubnet(app, "s3", "10.1.3.0/24", rtId("sub-a", "rg1", "app-rt"));
    w.putSubnet(app, "files", "10.1.4.0/24", "", netapp);
    w.putSubnet(app, "app-korvane-spoke", "10.1.5.0/24");
    w.putSubnet(legacy, "w1", "10.3.1.0/24", rtId("sub-a", "rg1", "rt-shared"));
    w.putSubnet(legacy, "w2", "10.3.2.0/24");
    w.putSubnet(far, "GatewaySubnet", "10.2.0.0/27");
    w.putSubnet(far, "f1", "10.2.1.0/24", rtId("sub-b", "rg2", "far-rt"));
    w.putSubnet(far, "f2", "10.2.2.0/24");

    w.az.putResource(lockId("sub-a", "rg1", "app", "app-keep"),
                     {{"properties", {{"level", "CanNotDelete"}, {"notes", "kept"}}}});
    w.az.putResource(lockId("sub-a", "rg1", "app", "app-lock"),
                     {{"properties", {{"level", "ReadOnly"}, {"notes", "frozen"}}}});
    w.az.putResource(
        lockId("sub-b", "rg2", "far", "far-lock"),
        {{"properties",
          {{"level", "CanNotDelete"},
           {"notes", "keep"},
           {"owners", Json::array({{{"applicationId", "owner-app"}}})}}}});

    dir.write("out/sub-a/app.tf", vnetFile("app"));
    dir.write("out/sub-a/" + kLegacy + ".tf", vnetFile("_1legacy_net"));
    dir.write("out/sub-b/far.tf", vnetFile("far"));
    const std::string cred =
        "    arm_directory_id: tenant-1\n    arm_application_id: app-1\n"
        "    arm_application_secret_env: ORVIK_TEST_ARM_SECRET\n"
        "    vwan: {subscription_id: sub-b, resource_group: rg-hub, vhub: hub-east}\n";
    dir.write("azure.yaml", "label: AZURE\n"
                            "terraform:\n  tmp_folder_id: null\n  terraform_output: " +
                                dir.file("out") +
                                "\n"
                                "config:\n  default_route_table: rt\n"
                                "account_info:\n"
                                "  - subscription_id: sub-a\n" +
                                cred + "    vnets:\n      - vnet_name: app\n      - vnet_name: '" +
                                kLegacy +
                                "'\n"
                                "  - subscription_id: sub-b\n" +
                                cred + "    vnets:\n      - vnet_name: far\n");
  }

  ToolResult run(const std::string& extra = "") {
    return runTool(dir, "orvik.arm.cutover_run", "--yaml_file azure.yaml " + extra);
  }
  std::vector<std::string> vnetFiles() const {
    return {dir.file("out/sub-a/app.tf"), dir.file("out/sub-a/" + kLegacy + ".tf"),
            dir.file("out/sub-b/far.tf")};
  }
  Json files() const {
    Json all = Json::object();
    for (const auto& f : vnetFiles()) all[f] = testsupport::readFile(f);
    return all;
  }
  bool anyRecord() const {
    return fs::exists(dir.file("out/sub-a/tmp/revert.json")) ||
           fs::exists(dir.file("out/sub-b/tmp/revert.json"));
  }
  // "METHOD path" of every state-changing request since the last clearRequests.
  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& r : w.changes()) out.push_back(r.method + " " + r.path);
    return out;
  }
};

enum class Phase { Switch, Revert };
enum class Kind { Refused, AnswerLost, Killed };

struct Point {
  Phase phase;
  std::string method;
  std::string path;
  std::string vnet;  // the VNet whose change it is
};

// Every state-changing request of a clean switch and of its revert, in order.
const std::vector<Point>& points() {
  static const std::vector<Point> all = [] {
    const std::string a = "/subscriptions/sub-a/resourceGroups/rg1/providers/Microsoft.Network/";
    const std::string b = "/subscriptions/sub-b/resourceGroups/rg2/providers/Microsoft.Network/";
    const std::string appKeep = Estate::lockId("sub-a", "rg1", "app", "app-keep");
    const std::string appLock = Estate::lockId("sub-a", "rg1", "app", "app-lock");
    const std::string farLock = Estate::lockId("sub-b", "rg2", "far", "far-lock");
    const std::string conn = "/subscriptions/sub-b/resourceGroups/rg-hub/providers/"
                             "Microsoft.Network/virtualHubs/hub-east/hubVirtualNetworkConnections/";
    const std::string legacy = a + "virtualNetworks/" + kLegacy;
    std::vector<Point> p;
    for (Phase phase : {Phase::Switch, Phase::Revert}) {
      const bool sw = phase == Phase::Switch;
      p.push_back({phase, "DELETE", appKeep, "app"});
      p.push_back({phase, "DELETE", appLock, "app"});
      for (const char* s : {"s1", "s2", "s3", "app-korvane-spoke"})
        p.push_back({phase, "PUT", a + "virtualNetworks/app/subnets/" + s, "app"});
      for (const char* t : {"app-main-1", "app-main-2", "rt-shared-new"})
        p.push_back({phase, "PUT", a + "routeTables/" + t, "app"});
      p.push_back(
          {phase, "PUT", a + "virtualNetworks/app/virtualNetworkPeerings/app-to-far", "app"});
      p.push_back({phase, sw ? "DELETE" : "PUT", conn + "conn-app", "app"});
      p.push_back({phase, "PUT", appKeep, "app"});
      p.push_back({phase, "PUT", appLock, "app"});
      for (const char* s : {"w1", "w2"})
        p.push_back({phase, "PUT", legacy + "/subnets/" + s, kLegacy});
      for (const char* t : {"1legacy.net-main-1", "1legacy.net-main-2"})
        p.push_back({phase, "PUT", a + "routeTables/" + t, kLegacy});
      p.push_back({phase, "PUT", legacy + "/virtualNetworkPeerings/legacy-to-far", kLegacy});
      p.push_back({phase, "DELETE", farLock, "far"});
      for (const char* s : {"f1", "f2"})
        p.push_back({phase, "PUT", b + "virtualNetworks/far/subnets/" + s, "far"});
      for (const char* t : {"far-main-1", "far-main-2", "far-rt-new"})
        p.push_back({phase, "PUT", b + "routeTables/" + t, "far"});
      p.push_back({phase, sw ? "DELETE" : "PUT", conn + "conn-far", "far"});
      p.push_back({phase, "PUT", farLock, "far"});
    }
    return p;
  }();
  return all;
}

// The table is complete: a clean switch and revert make exactly its requests, and give the
// estate back.
TEST(CutoverFaultsFake, EveryChangeOfACleanRunHasItsRows) {
  SanitizedTools sanitized;  // the clean cycle runs under the sanitizers
  Estate e;
  const Json before = e.w.state();
  const Json files = e.files();
  e.w.az.clearRequests();
  ToolResult fwd = e.run();
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  std::vector<std::string> made = e.changes();
  e.w.az.clearRequests();
  ToolResult back = e.run("--revert");
  ASSERT_EQ(back.status, 0) << back.err;
  for (const auto& c : e.changes()) made.push_back(c);
  std::vector<std::string> listed;
  for (const auto& p : points()) listed.push_back(p.method + " " + p.path);
  EXPECT_EQ(made, listed);
  EXPECT_EQ(e.w.state(), before);
  EXPECT_EQ(e.files(), files);
  EXPECT_FALSE(e.anyRecord());
}

// The association blocks of a VNet whose name is not a label name the module discovery
// declared, and every file parses.
TEST(CutoverFaultsFake, AssociationBlocksNameTheDeclaredModule) {
  Estate e;
  ToolResult fwd = e.run();
  ASSERT_EQ(fwd.status, 0) << fwd.err;
  const std::string tf = e.dir.read("out/sub-a/" + kLegacy + ".tf");
  EXPECT_NE(tf.find("module._1legacy_net.azurerm_route_table_korvane_managed_main[0].id"),
            std::string::npos)
      << tf;
  EXPECT_NE(tf.find("module._1legacy_net.azurerm_route_table_korvane_managed[\"rt-shared-new\"]"),
            std::string::npos)
      << tf;
  EXPECT_EQ(hclErrors(e.vnetFiles()), "");
}

// Each subscription is switched by one of two switches run at once (the other gets an ERROR for
// it and changes nothing there), every VNet is recorded, and one revert gives the estate back.
void expectEachSubscriptionSwitchedOnce(Estate& e, const ToolResult& first, const ToolResult& two,
                                        const Json& before, const Json& files) {
  const std::string both = first.err + two.err;
  EXPECT_EQ(first.status == 0 && two.status == 0, false) << both;
  for (const ToolResult* r : {&first, &two}) EXPECT_TRUE(r->status == 0 || r->status == 40);
  EXPECT_TRUE(both.find(" is locked), subscription skipped") != std::string::npos ||
              both.find("Please revert first") != std::string::npos)
      << both;
  size_t recorded = 0;
  for (const char* sub : {"sub-a", "sub-b"})
    recorded += Json::parse(e.dir.read(std::string("out/") + sub + "/tmp/revert.json"))["vnets"]
                    .size();
  EXPECT_EQ(recorded, 3u);
  ToolResult back = e.run("--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(e.w.state(), before);
  EXPECT_EQ(e.files(), files);
  EXPECT_FALSE(e.anyRecord());
}

TEST(CutoverFaultsFake, TwoSwitchesAtOnceSwitchEachSubscriptionOnce) {
  Estate e;
  const Json before = e.w.state();
  const Json files = e.files();
  testsupport::TempDir other;
  const std::string args = "--yaml_file " + e.dir.file("azure.yaml");
  auto second =
      std::async(std::launch::async, [&] { return runTool(other, "orvik.arm.cutover_run", args); });
  ToolResult first = runTool(e.dir, "orvik.arm.cutover_run", args);
  expectEachSubscriptionSwitchedOnce(e, first, second.get(), before, files);
}

// A revert.json of sub-a that cannot be read: the switch refuses sub-a ("revert first") and the
// revert keeps the file; neither sends a change for sub-a, and the file stays as it was. Once
// it is mended (the switch's: removed; the revert's: its content back), one revert gives the
// estate back.
enum class Damage { Truncated, NotJson, Empty };

class CutoverDamagedRecord : public ::testing::TestWithParam<std::tuple<Damage, Phase>> {};

TEST_P(CutoverDamagedRecord, LeavesItsSubscriptionUntouched) {
  const auto [damage, phase] = GetParam();
  Estate e;
  const Json before = e.w.state();
  const Json files = e.files();
  const std::string record = "out/sub-a/tmp/revert.json";
  std::string good = R"({"vnets": {"/subscriptions/sub-a/resourceGroups/rg1/providers/x": "app"}})";
  if (phase == Phase::Revert) {
    ToolResult fwd = e.run();
    ASSERT_EQ(fwd.status, 0) << fwd.err;
    good = e.dir.read(record);
  }
  std::string text = damage == Damage::Truncated ? good.substr(0, good.size() / 2)
                     : damage == Damage::NotJson ? std::string("vnets: app\n")
                                                 : std::string();
  e.dir.write(record, text);
  e.w.az.clearRequests();
  ToolResult hit = e.run(phase == Phase::Revert ? "--revert" : "");
  EXPECT_EQ(hit.status, 40) << hit.err;
  EXPECT_NE(hit.err.find(phase == Phase::Revert
                             ? "**Error** revert.json of subscription sub-a cannot be read"
                             : "**Error** revert.json found for subscription sub-a"),
            std::string::npos)
      << hit.err;
  for (const auto& c : e.changes()) EXPECT_EQ(c.find("/subscriptions/sub-a/"), std::string::npos) << c;
  EXPECT_EQ(e.dir.read(record), text);

  if (phase == Phase::Revert)
    e.dir.write(record, good);
  else
    fs::remove(e.dir.file(record));
  ToolResult back = e.run("--revert");
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(e.w.state(), before);
  EXPECT_EQ(e.files(), files);
  EXPECT_FALSE(e.anyRecord());
}

using DamageParam = ::testing::TestParamInfo<std::tuple<Damage, Phase>>;

std::string damageName(const DamageParam& info) {
  static const char* const damages[] = {"Truncated", "NotJson", "Empty"};
  return std::string(damages[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) == Phase::Switch ? "_Switch" : "_Revert");
}

INSTANTIATE_TEST_SUITE_P(
    Each, CutoverDamagedRecord,
    ::testing::Combine(::testing::Values(Damage::Truncated, Damage::NotJson, Damage::Empty),
                       ::testing::Values(Phase::Switch, Phase::Revert)),
    damageName);

// The same with the second switch started at an exact point of the first: while the first
// holds a request of sub-a (the second switches sub-b, and the first then finds sub-b's record)
// or of sub-b (the second changes nothing).
class CutoverSecondRun : public ::testing::TestWithParam<size_t> {};

TEST_P(CutoverSecondRun, SwitchesEachSubscriptionOnce) {
  const Point& p = points()[GetParam()];
  ASSERT_EQ(p.phase, Phase::Switch);
  Estate e;
  const Json before = e.w.state();
  const Json files = e.files();
  testsupport::TempDir other;
  ToolResult two;
  e.w.az.onNext(p.method, p.path, FakeAzure::At::AfterApplied, [&] {
    two = runToolIn(other, e.dir.path(), "orvik.arm.cutover_run", "--yaml_file azure.yaml");
  });
  ToolResult first = e.run();
  expectEachSubscriptionSwitchedOnce(e, first, two, before, files);
}

// The first and the last change of each subscription.
INSTANTIATE_TEST_SUITE_P(AtPoint, CutoverSecondRun,
                         ::testing::Values(size_t{0}, size_t{17}, size_t{18}, size_t{25}));

struct Row {
  Kind kind;
  size_t point;
};

void PrintTo(const Row& row, std::ostream* os) {
  const Point& p = points()[row.point];
  *os << (row.kind == Kind::Refused      ? "refused "
          : row.kind == Kind::AnswerLost ? "answer lost "
                                         : "killed after ")
      << p.method << " " << p.path;
}

class CutoverFaultRow : public ::testing::TestWithParam<Row> {};

TEST_P(CutoverFaultRow, TwoRevertsAtMostGiveTheEstateBack) {
  const Row row = GetParam();
  const Point& p = points()[row.point];
  // The rows run the optimised tools; a few of them (the first lock delete of each subscription's
  // switch, a hub connection of the revert) run them under the sanitizers as well.
  std::optional<SanitizedTools> sanitized;
  if (row.point % 18 == 0) sanitized.emplace();
  Estate e;
  const Json before = e.w.state();
  const Json files = e.files();
  // The run of the point's phase: refused or its answer lost there (the run goes on), or killed
  // once the request is applied (the run ends there, its answer never read).
  auto hit = [&](const std::string& args) {
    if (row.kind == Kind::Killed) {
      ToolProcess cut;
      e.w.az.onNext(p.method, p.path, FakeAzure::At::AfterApplied, [&] { cut.kill(); });
      cut.start(e.dir, e.dir.path(), "orvik.arm.cutover_run", "--yaml_file azure.yaml " + args);
      ToolResult r = cut.wait();
      EXPECT_TRUE(cut.killed()) << "the run never reached " << p.method << " " << p.path << "\n"
                                << r.err;
      return r;
    }
    if (row.kind == Kind::Refused)
      e.w.az.failNext(p.method, p.path, 409, "AnotherOperationInProgress", "injected busy");
    else
      e.w.az.loseAnswerNext(p.method, p.path);
    return e.run(args);
  };
  ToolResult fwd = p.phase == Phase::Switch ? hit("") : e.run();
  if (p.phase == Phase::Revert || row.kind != Kind::Killed)
    EXPECT_EQ(fwd.status, p.phase == Phase::Switch ? 40 : 0) << fwd.err;
  ASSERT_TRUE(e.anyRecord()) << fwd.err;
  if (p.phase == Phase::Revert) {
    hit("--revert");
    if (row.kind == Kind::Killed) {
      // Marked before its first change, and still marked where the kill left it.
      const bool far = p.vnet == "far";
      const Json record = Json::parse(
          e.dir.read(std::string("out/") + (far ? "sub-b" : "sub-a") + "/tmp/revert.json"));
      const std::string id = far ? e.far : p.vnet == "app" ? e.app : e.legacy;
      EXPECT_EQ(record["reverting"], Json({{id, true}})) << record.dump(2);
    }
  }
  ToolResult back;
  for (int i = 0; i < 2; ++i) {
    back = e.run("--revert");
    if (back.status == 0) break;
    EXPECT_EQ(back.status, 40) << back.err;
    // Something is left: the record must still name it.
    EXPECT_TRUE(e.anyRecord()) << back.err;
  }
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(e.w.state(), before);
  EXPECT_EQ(e.files(), files);
  EXPECT_FALSE(e.anyRecord());
}

std::vector<Row> rows(Kind kind) {
  std::vector<Row> out;
  for (size_t i = 0; i < points().size(); ++i) out.push_back({kind, i});
  return out;
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
  const Point& p = points()[info.param.point];
  std::string name = (p.phase == Phase::Switch ? "Switch_" : "Revert_") + p.method + "_";
  std::string last = p.path.substr(p.path.rfind('/') + 1);
  for (char& c : last)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name + last + "_" + std::to_string(info.param.point);
}

INSTANTIATE_TEST_SUITE_P(Refused, CutoverFaultRow, ::testing::ValuesIn(rows(Kind::Refused)),
                         rowName);
INSTANTIATE_TEST_SUITE_P(AnswerLost, CutoverFaultRow, ::testing::ValuesIn(rows(Kind::AnswerLost)),
                         rowName);
INSTANTIATE_TEST_SUITE_P(Killed, CutoverFaultRow, ::testing::ValuesIn(rows(Kind::Killed)), rowName);

// The ways a stop at app's locks prints, each copied from the output and run as printed: the
// switch killed between its two lock deletes (the switch run again asks for the revert); a lock
// delete of the switch or of the revert, or the revert's listing of the locks, refused for want
// of a permission (the ERROR names the lock and what to run once it can be deleted; the refusal
// is gone by then); the revert's put-back of a lock refused (the ERROR names the lock and the
// revert to run once it can be set); and one lock kept in the record, alone rather than in a
// list, as earlier versions wrote it, which the revert puts back. Each ends with both locks of
// app as found and
// the estate as at the start. And a ReadOnly lock of app's resource group, which no switch lifts:
// the switch reads it before any change and changes nothing; the revert, meeting it set again
// since, stops at the first subnet of each VNet under it; a switch meeting it set once its first
// subnet moved stops there. A lock of the hub's resource group (in sub-b, the VNets' hub
// connections under it), which no switch lifts either: ReadOnly or CanNotDelete, read before any
// change in either subscription; set once app's first subnet moved, met at each hub connection's
// deletion; ReadOnly, set before the revert, met at conn-app's re-creation. Each names the lock,
// its level and scope, and the way, never Azure's raw answer; the lock lifted, each run as
// printed ends 0.
enum class LockStop {
  GroupReadOnly,
  GroupReadOnlySetDuringTheSwitch,
  HubGroup,
  HubGroupSetDuringTheSwitch,
  HubGroupMetByTheRevert,
  KilledBetweenDeletes,
  SwitchRefused,
  RevertRefused,
  RevertListingRefused,
  RevertPutBackRefused,
  EarlierRecord
};

struct LockRow {
  const char* name;
  LockStop stop;
  const char* level = "ReadOnly";  // of the hub group's lock
};

void PrintTo(const LockRow& row, std::ostream* os) { *os << row.name; }

class CutoverLockWay : public ::testing::TestWithParam<LockRow> {};

TEST_P(CutoverLockWay, EndsWithEveryLockAsFound) {
  const LockRow row = GetParam();
  Estate e;
  const Json before = e.w.state();
  const Json files = e.files();
  const std::string keep = Estate::lockId("sub-a", "rg1", "app", "app-keep");
  const std::string appLock = Estate::lockId("sub-a", "rg1", "app", "app-lock");
  const std::string farLock = Estate::lockId("sub-b", "rg2", "far", "far-lock");
  auto locks = [&](const Json& state) {
    Json out = Json::object();
    for (const auto& [id, resource] : state.items())
      if (id.find("/locks/") != std::string::npos) out[id] = resource;
    return out;
  };
  // Runs each command `r` prints after `lead`, up to the ")" that closes it, as printed.
  auto runPrinted = [&](const ToolResult& r, const std::string& lead) {
    const std::size_t at = r.err.find(lead);
    EXPECT_NE(at, std::string::npos) << lead << "\n" << r.err;
    if (at == std::string::npos) return ToolResult{};
    const std::size_t from = at + lead.size();
    const std::string command = r.err.substr(from, r.err.find(')', from) - from);
    const std::size_t space = command.find(' ');
    EXPECT_EQ(command.substr(0, space), "orvik.arm.cutover_run") << command;
    ToolResult used = runTool(e.dir, command.substr(0, space), command.substr(space + 1));
    EXPECT_EQ(used.status, 0) << command << "\n" << used.err;
    return used;
  };
  // The run's last line (the ERROR that names the lock, with its way).
  auto lastLine = [](const ToolResult& r) {
    std::string text = r.err;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  };
  // A lock of app's resource group (or of the hub's), and the end of a run it stopped: 40, its
  // last line the ERROR with its `words`, never Azure's raw answer; lifted, the way run as
  // printed ends 0.
  const std::string rgLock =
      "/subscriptions/sub-a/resourcegroups/rg1/providers/Microsoft.Authorization/locks/rg-lock";
  const std::string hubLock =
      "/subscriptions/sub-b/resourcegroups/rg-hub/providers/Microsoft.Authorization/locks/hub-lock";
  const Json readOnly = {{"properties", {{"level", "ReadOnly"}}}};
  const Json hubLevel = {{"properties", {{"level", row.level}}}};
  const std::string liftsOwn =
      " lifts only a VNet's own locks (and puts them back), none set above it";
  const std::string rgWords = "lock rg-lock (ReadOnly) on resource group rg1 forbids changing ";
  const std::string hubWords = "lock hub-lock (" + std::string(row.level) +
                               ") on resource group rg-hub forbids ";
  auto lockedEnd = [&](const ToolResult& r, const std::string& lock, const std::string& words) {
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_TRUE(lastLine(r).starts_with("**Error** " + words)) << r.err;
    EXPECT_EQ(r.err.find("ScopeLocked"), std::string::npos) << r.err;
    e.w.az.removeResource(lock);
    runPrinted(r, "Lift the lock and run again (");
  };
  const std::string stoppedSwitch =
      " stopped at that change, and its record holds what was done before, which its revert "
      "undoes before the switch can run again. Lift the lock and run again (";
  const std::string refusal =
      "does not have authorization to perform action "
      "'Microsoft.Authorization/locks/delete'";
  switch (row.stop) {
    case LockStop::GroupReadOnly: {
      e.w.az.putResource(rgLock, readOnly);
      e.w.az.clearRequests();
      const ToolResult fwd = e.run();
      EXPECT_TRUE(e.changes().empty()) << fwd.err;
      EXPECT_FALSE(e.anyRecord());
      lockedEnd(fwd, rgLock,
                rgWords + "vnet app, and the switch" + liftsOwn +
                    "; nothing is switched (subscription sub-a). Lift the lock and run again "
                    "(orvik.arm.cutover_run --yaml_file azure.yaml), then set it again");
      e.w.az.putResource(rgLock, readOnly);
      lockedEnd(e.run("--revert"), rgLock,
                rgWords + "subnet w1 of vnet 1legacy.net, and the revert" + liftsOwn +
                    "; the revert of vnet 1legacy.net stopped at that change, and its record "
                    "holds what is left. Lift the lock and run again (");
      break;
    }
    case LockStop::GroupReadOnlySetDuringTheSwitch:
      e.w.az.onNext("PUT", "/virtualNetworks/app/subnets/", FakeAzure::At::AfterApplied,
                    [&] { e.w.az.putResource(rgLock, readOnly); });
      lockedEnd(e.run(), rgLock,
                rgWords + "subnet w1 of vnet 1legacy.net, and the switch" + liftsOwn +
                    "; the switch of vnet 1legacy.net" + stoppedSwitch);
      break;
    case LockStop::HubGroup: {
      e.w.az.putResource(hubLock, hubLevel);
      const Json locked = e.w.state();
      e.w.az.clearRequests();
      const ToolResult fwd = e.run();
      EXPECT_TRUE(e.changes().empty()) << fwd.err;
      EXPECT_EQ(e.w.state(), locked);
      EXPECT_FALSE(e.anyRecord());
      // Each subscription names the connection of its own VNet; far's is said last.
      EXPECT_NE(fwd.err.find(hubWords +
                             "deleting hub connection conn-app of virtual hub hub-east "
                             "(subscription sub-b), and the switch" +
                             liftsOwn + "; nothing is switched (subscription sub-a)."),
                std::string::npos)
          << fwd.err;
      lockedEnd(fwd, hubLock,
                hubWords +
                    "deleting hub connection conn-far of virtual hub hub-east (subscription "
                    "sub-b), and the switch" +
                    liftsOwn +
                    "; nothing is switched (subscription sub-b). Lift the lock and run again "
                    "(orvik.arm.cutover_run --yaml_file azure.yaml), then set it again");
      EXPECT_FALSE(e.w.az.resource(e.hub + "/hubVirtualNetworkConnections/conn-app"));
      EXPECT_EQ(e.run("--revert").status, 0);
      break;
    }
    case LockStop::HubGroupSetDuringTheSwitch: {
      e.w.az.onNext("PUT", "/virtualNetworks/app/subnets/", FakeAzure::At::AfterApplied,
                    [&] { e.w.az.putResource(hubLock, hubLevel); });
      const ToolResult fwd = e.run();
      EXPECT_NE(fwd.err.find(hubWords + "deleting hub connection conn-app of virtual hub "
                                        "hub-east (subscription sub-b), and the switch" +
                             liftsOwn + "; the switch of vnet app" + stoppedSwitch),
                std::string::npos)
          << fwd.err;
      EXPECT_TRUE(e.w.az.resource(e.hub + "/hubVirtualNetworkConnections/conn-app"));
      lockedEnd(fwd, hubLock,
                hubWords +
                    "deleting hub connection conn-far of virtual hub hub-east (subscription "
                    "sub-b), and the switch" +
                    liftsOwn + "; the switch of vnet far" + stoppedSwitch +
                    "orvik.arm.cutover_run --revert --yaml_file azure.yaml), then set it again");
      break;
    }
    case LockStop::HubGroupMetByTheRevert:
      ASSERT_EQ(e.run().status, 0);
      e.w.az.putResource(hubLock, hubLevel);
      lockedEnd(e.run("--revert"), hubLock,
                hubWords +
                    "creating hub connection conn-far of virtual hub hub-east (subscription "
                    "sub-b), and the revert" +
                    liftsOwn +
                    "; the revert of vnet far stopped at that change, and its record holds what "
                    "is left. Lift the lock and run again (orvik.arm.cutover_run --revert "
                    "--yaml_file azure.yaml), then set it again");
      break;
    case LockStop::KilledBetweenDeletes: {
      ToolProcess cut;
      e.w.az.onNext("DELETE", keep, FakeAzure::At::AfterApplied, [&] { cut.kill(); });
      cut.start(e.dir, e.dir.path(), "orvik.arm.cutover_run", "--yaml_file azure.yaml");
      cut.wait();
      ASSERT_TRUE(cut.killed());
      ASSERT_FALSE(e.w.az.resource(keep));
      ASSERT_TRUE(e.w.az.resource(appLock));
      const ToolResult again = e.run();
      EXPECT_EQ(again.status, 40) << again.err;
      runPrinted(again, "Please revert first (");
      break;
    }
    case LockStop::SwitchRefused: {
      e.w.az.failNext("DELETE", appLock, 403, "AuthorizationFailed", refusal);
      const ToolResult fwd = e.run();
      EXPECT_EQ(fwd.status, 40) << fwd.err;
      EXPECT_TRUE(lastLine(fwd).starts_with("**Error** lock app-lock of vnet app not lifted: "))
          << fwd.err;
      // Nothing of app changed in Azure: both its locks stand as found.
      EXPECT_EQ(locks(e.w.state())[keep], locks(before)[keep]);
      EXPECT_EQ(locks(e.w.state())[appLock], locks(before)[appLock]);
      runPrinted(fwd, "Once lock app-lock can be deleted, revert (");
      EXPECT_EQ(e.w.state(), before);
      runPrinted(fwd, "then switch again (");
      EXPECT_EQ(locks(e.w.state()), locks(before));
      EXPECT_EQ(e.run("--revert").status, 0);
      break;
    }
    case LockStop::RevertRefused:
    case LockStop::RevertListingRefused: {
      const bool listing = row.stop == LockStop::RevertListingRefused;
      ASSERT_EQ(e.run().status, 0);
      const Json switched = e.w.state();
      if (listing)
        e.w.az.failNext("GET", appLock.substr(0, appLock.rfind('/')), 403, "AuthorizationFailed",
                        "does not have authorization to perform action "
                        "'Microsoft.Authorization/locks/read'");
      else
        e.w.az.failNext("DELETE", appLock, 403, "AuthorizationFailed", refusal);
      const ToolResult back = e.run("--revert");
      EXPECT_EQ(back.status, 40) << back.err;
      const std::string stop = listing ? "**Error** the locks of vnet app cannot be listed: "
                                       : "**Error** lock app-lock of vnet app not lifted: ";
      EXPECT_TRUE(lastLine(back).starts_with(stop)) << back.err;
      // app is left switched, its locks as found; the others are reverted.
      for (const auto& [id, resource] : switched.items())
        if (id.find("/virtualNetworks/app/") != std::string::npos)
          EXPECT_EQ(e.w.state()[id], resource) << id;
      runPrinted(back, listing ? "Once they can be listed, revert again ("
                               : "Once lock app-lock can be deleted, revert again (");
      break;
    }
    case LockStop::RevertPutBackRefused: {
      // The revert cannot put app-lock back: 40, app kept in the record with that lock, the
      // ERROR with its way said last; once it can be set, the way run as printed ends 0.
      ASSERT_EQ(e.run().status, 0);
      e.w.az.failNext("PUT", appLock, 403, "AuthorizationFailed",
                      "does not have authorization to perform action "
                      "'Microsoft.Authorization/locks/write'");
      const ToolResult back = e.run("--revert");
      EXPECT_EQ(back.status, 40) << back.err;
      EXPECT_TRUE(lastLine(back).starts_with(
          "**Error** lock app-lock of vnet app not put back, kept in revert.json: "))
          << back.err;
      EXPECT_FALSE(e.w.az.resource(appLock));
      const Json record = Json::parse(e.dir.read("out/sub-a/tmp/revert.json"));
      EXPECT_EQ(record["vnets"], Json({{e.app, "app"}})) << record.dump(2);
      EXPECT_EQ(record["vnet_lock"][e.app].size(), 2u) << record.dump(2);
      runPrinted(back, "once it can be set, revert again (");
      break;
    }
    case LockStop::EarlierRecord: {
      // The switch's put-back of far's lock refused: the record keeps far's one lock alone, as
      // earlier versions wrote it, and the revert puts it back.
      e.w.az.failNext("PUT", farLock, 409, "Conflict", "refused");
      ASSERT_EQ(e.run().status, 40);
      const Json record = Json::parse(e.dir.read("out/sub-b/tmp/revert.json"));
      ASSERT_EQ(record["vnet_lock"].size(), 1u) << record.dump(2);
      for (const auto& [id, entry] : record["vnet_lock"].items())
        EXPECT_EQ(entry["name"], "far-lock") << record.dump(2);
      EXPECT_EQ(e.run("--revert").status, 0);
      break;
    }
  }
  EXPECT_EQ(e.w.state(), before);
  EXPECT_EQ(e.files(), files);
  EXPECT_FALSE(e.anyRecord());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CutoverLockWay,
    ::testing::Values(LockRow{"AReadOnlyLockOfTheGroup", LockStop::GroupReadOnly},
                      LockRow{"AReadOnlyLockOfTheGroupSetDuringTheSwitch",
                              LockStop::GroupReadOnlySetDuringTheSwitch},
                      LockRow{"AReadOnlyLockOfTheHubsGroup", LockStop::HubGroup},
                      LockRow{"ACanNotDeleteLockOfTheHubsGroup", LockStop::HubGroup,
                              "CanNotDelete"},
                      LockRow{"ACanNotDeleteLockOfTheHubsGroupSetDuringTheSwitch",
                              LockStop::HubGroupSetDuringTheSwitch, "CanNotDelete"},
                      LockRow{"AReadOnlyLockOfTheHubsGroupMetByTheRevert",
                              LockStop::HubGroupMetByTheRevert},
                      LockRow{"KilledBetweenTheSwitchsLockDeletes", LockStop::KilledBetweenDeletes},
                      LockRow{"ALockDeleteOfTheSwitchRefused", LockStop::SwitchRefused},
                      LockRow{"ALockDeleteOfTheRevertRefused", LockStop::RevertRefused},
                      LockRow{"TheRevertsListingOfTheLocksRefused", LockStop::RevertListingRefused},
                      LockRow{"TheRevertsPutBackOfALockRefused", LockStop::RevertPutBackRefused},
                      LockRow{"OneLockRecordedAsAnEarlierVersionDid", LockStop::EarlierRecord}),
    [](const ::testing::TestParamInfo<LockRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvik::test::cutover_faults_fake_test
