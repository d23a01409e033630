// The Azure switch-traffic library against the fake Resource Manager: each change and its
// restore give the fake's state back exactly, dry runs change nothing, and failures are logged
// where they happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "orvik/arm/cutoverkit.h"
#include "orvik/arm/res/Globals.h"
#include "orvik/arm/terraform.h"
#include "platform/value/errors.h"
#include "tests/fakes/fake_controller.h"
#include "tests/orvik/arm/switch_world.h"
#include "tests/support/log_lines.h"

namespace orvik::test::cutoverkit_fake_test {
namespace {

using arm::SwitchTraffic;
using arm::res::RunScope;

// Base fixture of the tests below. A test puts resources into the fake through w, takes w.state()
// as a snapshot, calls SwitchTraffic, and compares the state again. The log capture holds the
// library's own lines, so a test can also check which message came out and at what level.
class SwitchFake : public ::testing::Test {
 protected:
  SwitchWorld w;
  LogLines log{"orvik.arm.cutoverkit"};
  // DryRun is a static flag shared by the whole process, so a test that sets it would silently
  // turn later tests into dry runs. A derived fixture that overrides TearDown has to call this
  // one.
  void TearDown() override { SwitchTraffic::DryRun = false; }

  std::shared_ptr<arm::res::AzureCredential> cred(const std::string& sub) {
    return RunScope().generateAzureCredential(sub);
  }
  platform::azure::NetworkClient client(const std::string& sub) {
    return arm::netmodel::networkClient(cred(sub));
  }
  // Reads the VNet afresh at each call, so the library is handed the peerings and subnets as they
  // stand at that moment, not as they were at set-up.
  Json readApp() { return client("sub-a").virtualNetworksGet("rg1", "app"); }
  // Keeps the lines that begin with the level and a space. That matches both layouts used here:
  // "INFO   set ..." and "INFO - vnet ..." both count as INFO.
  std::vector<std::string> linesAt(const std::string& level) const {
    std::vector<std::string> out;
    for (const auto& l : log.lines())
      if (l.rfind(level + " ", 0) == 0) out.push_back(l);
    return out;
  }
};

TEST_F(SwitchFake, PeeringsDeletedOnBothEndsAndRecreatedExactly) {
  w.peeredAndConnected();
  w.putVnet(vnetId("sub-a", "rg1", "ctl"), "10.5.0.0/16");
  w.putPeering(w.app, "krv-peer", vnetId("sub-a", "rg1", "ctl"), false, false);
  // Taken after the last set-up write, since the final comparison is against the fake's whole
  // state.
  const Json before = w.state();
  auto local = client("sub-a");
  Json pairs = SwitchTraffic::deletePeerings("sub-a", readApp(), &local, std::string("krv-"));
  // Only app-to-far forms a pair. krv-peer is kept because of the "krv-" prefix passed in, while
  // the RemoteVnetToHubPeering_ one is kept without being asked for.
  ASSERT_EQ(pairs.size(), 1u);
  // The remote end lies in another subscription, and addPeerings is later given nothing but the
  // pairs. The record must therefore say by itself where both ends belong.
  EXPECT_EQ(pairs[0]["remoteSubscriptionId"], "sub-b");
  // The record uses snake_case keys, while the resource in the fake has camelCase ones such as
  // useRemoteGateways. Code that reads a record must not expect the resource's spelling.
  EXPECT_EQ(pairs[0]["remotePeering"]["allow_gateway_transit"], true);
  EXPECT_FALSE(w.az.resource(w.app + "/virtualNetworkPeerings/app-to-far"));
  EXPECT_FALSE(w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app"));
  EXPECT_TRUE(w.az.resource(w.app + "/virtualNetworkPeerings/krv-peer"));
  EXPECT_TRUE(w.az.resource(w.app + "/virtualNetworkPeerings/RemoteVnetToHubPeering_hub-east"));
  // Stored and read back, as the tool keeps it.
  EXPECT_TRUE(SwitchTraffic::addPeerings(Json::parse(pairs.dump())).empty());
  EXPECT_EQ(w.state(), before);
  EXPECT_TRUE(linesAt("ERROR").empty());
}

TEST_F(SwitchFake, FailedLocalDeleteStillDeletesTheRemoteEndAndKeepsThePair) {
  w.peeredAndConnected();
  // The fragment fits only the local end: the remote peering is called far-to-app, so its delete
  // is not hit by this failure.
  w.az.failNext("DELETE", "/app-to-far", 409, "Conflict", "busy");
  Json pairs = SwitchTraffic::deletePeerings("sub-a", readApp());
  // The pair has to survive the failed local delete. The remote end is gone by now, and this
  // record is what it would be rebuilt from.
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(w.az.resource(w.app + "/virtualNetworkPeerings/app-to-far"));
  EXPECT_FALSE(w.az.resource(w.far + "/virtualNetworkPeerings/far-to-app"));
  // The error text that came back from the service is escaped before it is logged: the parentheses
  // of "(Conflict)" appear as the literal characters \x28 and \x29.
  EXPECT_EQ(linesAt("ERROR"),
            std::vector<std::string>{
                "ERROR   **Error** Failed to delete peering app-to-far -\\x28Conflict\\x29 busy"});
}

TEST_F(SwitchFake, UseRemoteGatewaysOffAndBack) {
  w.peeredAndConnected();
  const Json before = w.state();
  Json records = SwitchTraffic::disableUseRemoteGwInPeering("sub-a", client("sub-a"), readApp());
  ASSERT_EQ(records.size(), 1u);
  // The record holds the value from before the change, true, while the resource itself already
  // reads false. The restore works from the record alone.
  EXPECT_EQ(records[0]["localPeering"]["use_remote_gateways"], true);
  EXPECT_EQ((*w.az.resource(
                w.app + "/virtualNetworkPeerings/app-to-far"))["properties"]["useRemoteGateways"],
            false);
  EXPECT_TRUE(SwitchTraffic::restoreUseRemoteGwInPeering(client("sub-a"), records).empty());
  EXPECT_EQ(w.state(), before);
  EXPECT_EQ(log.lines().back(), "INFO   set use_remote_gateways to True in app-to-far");
}

TEST_F(SwitchFake, DryRunOfEveryChangeSendsNothing) {
  w.peeredAndConnected();
  // Propagation starts as not disabled, so that switching it off is a real change. A table that is
  // already off would give no record and leave props empty.
  w.putRouteTable(rtId("sub-a", "rg1", "app-main-1"), false);
  w.az.putResource(w.lock, {{"properties", {{"level", "ReadOnly"}}}});
  // Set only after the world is built. From here on each call must still return its record,
  // because the matching restore takes that record as its input.
  SwitchTraffic::setDryRun();
  const Json before = w.state();
  auto nc = client("sub-a");
  Json pairs = SwitchTraffic::deletePeerings("sub-a", readApp(), &nc);
  SwitchTraffic::addPeerings(pairs);
  Json records = SwitchTraffic::disableUseRemoteGwInPeering("sub-a", nc, readApp());
  SwitchTraffic::restoreUseRemoteGwInPeering(nc, records);
  Json props = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      false, nc, readApp(), Json::array({"app-main-1:rg1"}), Json::object(), true);
  SwitchTraffic::restoreRouteTablePropagationInVnet(nc, props);
  // at(0) throws when no lock is reported, so a dry run that returned nothing would fail here and
  // not further down.
  Json lock = SwitchTraffic::deleteVnetLock(cred("sub-a"), readApp()).lifted.at(0);
  SwitchTraffic::restoreVnetLock(cred("sub-a"), readApp(), lock);
  EXPECT_EQ(pairs.size(), 1u);
  EXPECT_EQ(records.size(), 1u);
  EXPECT_EQ(props.size(), 1u);
  EXPECT_EQ(lock["name"], "app-lock");
  EXPECT_EQ(w.state(), before);
  // Needed besides the state comparison: each change above is followed by its restore, so changes
  // that were really sent and then undone could also leave the state equal.
  EXPECT_TRUE(w.changes().empty());
}

TEST_F(SwitchFake, PropagationOfStagedAndMappedTablesAndItsRestore) {
  w.putVnet(w.app, "10.1.0.0/16");
  w.putRouteTable(rtId("sub-a", "rg1", "app-main-1"), false);
  w.putRouteTable(rtId("sub-a", "rg1", "app-main-2"), true);  // already off: no record
  w.putRouteTable(rtId("sub-a", "rg1", "rt-new"), false);
  w.putRouteTable(rtId("sub-a", "rg9", "rt-new"), false);  // same name, another group
  const Json before = w.state();
  auto nc = client("sub-a");
  // Mapped tables are found by id, in their own group.
  Json map = {{rtId("sub-a", "rg1", "rt-orig"), rtId("sub-a", "rg1", "rt-new")},
              {rtId("sub-a", "rg1", "rt-x"), rtId("sub-a", "rg1", "rt-missing")},
              {rtId("sub-a", "rg9", "rt-y"), rtId("sub-a", "rg9", "rt-new")}};
  // Five tables are asked for, two staged and three mapped. app-main-2 is already off and
  // rt-missing does not exist, which leaves three records, staged ones first. The last argument,
  // true, is the value to set; the map's keys need not exist as tables, only its values are looked
  // up.
  Json props = SwitchTraffic::setDisableAllRouteTablePropagationInVnet(
      false, nc, readApp(), Json::array({"app-main-1:rg1", "app-main-2:rg1"}), map, true);
  ASSERT_EQ(props.size(), 3u);
  // Both rg1 and rg9 hold an rt-new. Looking the name up in the VNet's own group would have
  // reached the rg1 table twice and left this one unchanged.
  EXPECT_EQ(props[2]["resource_group"], "rg9");
  // The record stores the old value, false, and not the one just set, so a restore can write it
  // back as it is.
  EXPECT_EQ(props[0], Json({{"vnet", "app"},
                            {"resource_group", "rg1"},
                            {"route_table_name", "app-main-1"},
                            {"disable_bgp_route_propagation", false}}));
  EXPECT_EQ(props[1]["route_table_name"], "rt-new");
  const auto info = linesAt("INFO");
  // A mapped table that does not exist is reported at INFO and passed over; the rg9 entry after it
  // in the map is still handled.
  EXPECT_NE(std::find(info.begin(), info.end(), "INFO   **Alert** rt-missing not found"),
            info.end());
  EXPECT_TRUE(SwitchTraffic::restoreRouteTablePropagationInVnet(nc, props).empty());
  // app-main-2 must still be off here. It was off from the start and has no record, so a restore
  // that switched propagation on everywhere would fail this check.
  EXPECT_EQ(w.state(), before);
}

TEST_F(SwitchFake, VnetLockRemovedAtItsOwnScopeOnlyAndPutBack) {
  w.putVnet(w.app, "10.1.0.0/16");
  w.putSubnet(w.app, "s1", "10.1.1.0/24");
  // A second lock, on the resource group. Azure applies it to the VNet as well, but it is not the
  // VNet's own and has to stay. Its level, CanNotDelete, does not forbid updates, so the subnet
  // write further down can succeed with it in place.
  w.az.putResource(rgId("sub-a", "rg1") + "/providers/Microsoft.Authorization/locks/rg-lock",
                   {{"properties", {{"level", "CanNotDelete"}}}});
  w.az.putResource(w.lock, {{"properties", {{"level", "ReadOnly"}, {"notes", "keep"}}}});
  const Json before = w.state();
  auto nc = client("sub-a");
  // The lock refuses changes to the VNet's subnets.
  Json subnet = nc.subnetsGet("rg1", "app", "s1");
  // The same call is repeated once the lock is lifted and then succeeds, which shows that this
  // refusal came from the lock and not from the request.
  EXPECT_THROW(nc.subnetsBeginCreateOrUpdate("rg1", "app", "s1", subnet).result(),
               platform::azure::ArmError);
  Json lock = SwitchTraffic::deleteVnetLock(cred("sub-a"), readApp()).lifted.at(0);
  EXPECT_EQ(lock["name"], "app-lock");
  // Free-text properties must come along in the record, or the lock put back would differ from the
  // one removed.
  EXPECT_EQ(lock["properties"]["notes"], "keep");
  EXPECT_FALSE(w.az.resource(w.lock));
  EXPECT_TRUE(
      w.az.resource(rgId("sub-a", "rg1") + "/providers/Microsoft.Authorization/locks/rg-lock"));
  // Sends back the subnet body that was read earlier, so the write proves that the VNet can be
  // changed without altering the state compared at the end.
  nc.subnetsBeginCreateOrUpdate("rg1", "app", "s1", subnet).result();
  SwitchTraffic::restoreVnetLock(cred("sub-a"), readApp(), Json::parse(lock.dump()));
  EXPECT_EQ(w.state(), before);
  // Lifting and restoring the lock give exactly one WARNING between them.
  EXPECT_EQ(linesAt("WARNING").size(), 1u);
}

TEST_F(SwitchFake, GatewayOfAVnetFoundByTypeThroughResourceGraph) {
  // The apostrophe is deliberate: a Resource Graph query writes strings in quotes, so an id placed
  // in it unescaped would end the string early.
  const std::string odd = vnetId("sub-a", "rg1", "o'dd");
  w.putVnet(odd, "10.4.0.0/16");
  Json vnet = *w.az.resource(odd);
  EXPECT_FALSE(SwitchTraffic::isVnetWithVng(cred("sub-a"), vnet, SwitchTraffic::VPN));
  // The gateway's own id does not mention the VNet. The link is the subnet id inside its IP
  // configuration, which lies under the VNet's id.
  w.az.putResource(
      netId("sub-a", "rg1", "virtualNetworkGateways/gw"),
      {{"properties",
        {{"gatewayType", "Vpn"},
         {"ipConfigurations",
          {{{"properties", {{"subnet", {{"id", odd + "/subnets/GatewaySubnet"}}}}}}}}}}});
  EXPECT_TRUE(SwitchTraffic::isVnetWithVng(cred("sub-a"), vnet, SwitchTraffic::VPN));
  EXPECT_FALSE(SwitchTraffic::isVnetWithVng(cred("sub-a"), vnet, SwitchTraffic::ER));
  // One line for each of the three outcomes: no gateway at all, a gateway of the type asked for,
  // and a gateway of another type. The last returns false just like the first, so only the log
  // tells them apart.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "INFO - vnet o'dd has no VNG", "INFO - vnet o'dd has VNG - Vpn",
                             "INFO - vnet o'dd has VNG but NOT type ExpressRoute"}));
}

TEST(SwitchTraffic, NamesPrefixesAndMainTables) {
  EXPECT_EQ(SwitchTraffic::deduceGwNameWithSubnetCidr("eastus", "10.0.5.9/28"),
            "azu-use-0a000509-gw");
  EXPECT_EQ(SwitchTraffic::deduceTransitNameWithRegion("westus2"), "azu-usw2-transit-gw");
  // Region names are looked up exactly as written, so a capital letter makes a known region
  // unknown.
  EXPECT_THROW(SwitchTraffic::deduceTransitNameWithRegion("EastUS"), platform::KeyError);
  // Two kinds of bad address give two exceptions: too few octets is an out_of_range, while four
  // parts with one that is no number is a ValueError.
  EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr("eastus", "10.1.2/24"), std::out_of_range);
  EXPECT_THROW(SwitchTraffic::deduceGwNameWithSubnetCidr("eastus", "10.x.2.0/24"),
               platform::ValueError);
  // The mapping is keyed by the second and fourth arguments, "v" and "1", joined as "v-1". Without
  // such an entry the name is built from the third and fourth instead, giving net-1-gw.
  EXPECT_EQ(SwitchTraffic::deduceGwName({{"v-1", "mine"}}, "v", "net", "1"), "mine");
  EXPECT_EQ(SwitchTraffic::deduceGwName(Json::object(), "v", "net", "1"), "net-1-gw");
  // Pins the size of the region table; adding a region means changing this number too.
  EXPECT_EQ(SwitchTraffic::region().size(), 10u);

  Json vnet = {
      {"id", vnetId("s", "rg1", "app")},
      {"name", "app"},
      {"properties", {{"addressSpace", {{"addressPrefixes", {"10.2.0.0/16", "192.168.0.0/24"}}}}}}};
  EXPECT_EQ(SwitchTraffic::discoverVpcCidr(vnet, {{"allow_vnet_cidrs", {"10.0.0.0/8"}}}),
            Json({"10.2.0.0/16"}));
  // An empty allow list lets no prefix through. It does not mean "no restriction".
  EXPECT_TRUE(SwitchTraffic::discoverVpcCidr(vnet, {{"allow_vnet_cidrs", Json::array()}}).empty());
  EXPECT_THROW(SwitchTraffic::isExpectedVpcPrefix("10.1.0.5/16", Json({"10.0.0.0/8"})),
               platform::ValueError);
  // Group and name must both match exactly, case included. app-main-10 is there because a test for
  // the beginning "app-main-1" would wrongly accept it.
  for (const auto& [rg, name, main] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"rg1", "app-main-1", true},
                                                               {"rg1", "app-main-2", true},
                                                               {"rg2", "app-main-1", false},
                                                               {"RG1", "app-main-1", false},
                                                               {"rg1", "App-main-1", false},
                                                               {"rg1", "app-main-10", false}})
    EXPECT_EQ(SwitchTraffic::isMainRtb(vnet, {{"id", rtId("s", rg, name)}, {"name", name}}), main)
        << rg << " " << name;
}

// The way back of a subnet another switch moved onto a copy: the table its Org_RT tag names only
// where one stands that could be the subnet's start (in the VNet's group, else the only one of
// that name, in its region, and no table a switch moves subnets to); otherwise the tag cannot be
// followed, said with why and the record's start as the other reading, the tag's value escaped.
TEST(SwitchTraffic, TagWayNamesTheTagsTableOnlyWhereItCouldBeTheStart) {
  const Json vnet = {
      {"id", vnetId("sub-a", "rg1", "app")}, {"name", "app"}, {"location", "westus"}};
  // With the default null the table gets no tags key at all, which is what an ordinary table looks
  // like, as against a copy that carries Org_RT.
  auto table = [](const std::string& rg, const std::string& name, const Json& tags = Json(),
                  const std::string& location = "westus") {
    Json t = {{"id", rtId("sub-a", rg, name)}, {"name", name}, {"location", location}};
    if (!tags.is_null()) t["tags"] = tags;
    return t;
  };
  const std::string followed = ", the route table it had before that switch";
  // Builds the whole expected refusal. The closing rt-start is the recorded start that the loop
  // below passes to tagWay as its last argument.
  auto cannot = [](const std::string& tag, const std::string& why) {
    return "the route table it had before that switch; its Org_RT tag " + tag +
           " cannot be followed (" + why + "), and the other reading is this record's start, "
           "rt-start";
  };
  struct Row {
    const char* name;
    std::string tag;
    Json tables;  // beside the copy
    std::string way;
  };
  // The name after the prefix is matched without regard to case, and the answer uses the table's
  // own spelling: org_RT-Far leads to rt-far. The form is judged before the lookup: in the last
  // row a table x does exist, yet the tag is refused. That row also shows a tag with unusual
  // characters being put in quotes and escaped, while plain ones appear as they are.
  const std::vector<Row> rows = {
      {"in the VNet's group", "org_rt-other",
       Json::array({table("rg1", "rt-other"), table("rg2", "rt-other")}), "rt-other" + followed},
      {"the only one, in another group", "org_RT-Far", Json::array({table("rg2", "rt-far")}),
       "rt-far" + followed},
      {"none of that name", "org_rt-gone", Json::array({table("rg1", "rt-other")}),
       cannot("org_rt-gone", "no route table of that name stands in subscription sub-a")},
      {"several, none in the VNet's group", "org_rt-x",
       Json::array({table("rg2", "rt-x"), table("rg3", "rt-x")}),
       cannot("org_rt-x", "route tables of that name stand in 2 resource groups, none of them "
                          "app's")},
      {"itself a copy", "org_rt-copy",
       Json::array({table("rg1", "rt-copy", {{"Org_RT", "org_rt-a"}})}),
       cannot("org_rt-copy", "that route table is itself a copy a switch moves subnets to")},
      {"another VNet's staged main table", "org_beta-main-1",
       Json::array({table("rg1", "beta-main-1")}),
       cannot("org_beta-main-1", "that route table is the staged main table of VNet beta")},
      {"this VNet's staged main table", "org_app-main-2", Json::array({table("rg1", "app-main-2")}),
       cannot("org_app-main-2", "that route table is the staged main table of VNet app")},
      {"another region", "org_rt-east", Json::array({table("rg1", "rt-east", Json(), "East US")}),
       cannot("org_rt-east", "that route table lies in East US, another region than app's")},
      {"no name after the prefix", "org_", Json::array({table("rg1", "rt-other")}),
       cannot("org_", "it is not of the form org_<route table name>")},
      {"a command and a control character", "org_x$(rm -rf ~)\x1b[2K",
       Json::array({table("rg1", "x")}),
       cannot("'org_x$\\x28rm -rf ~\\x29\\x1b[2K'",
              "it is not of the form org_<route table name>")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json copy = table("rg1", "rt-copy-of", {{"Org_RT", row.tag}});
    Json tables = row.tables;
    // The list given to tagWay includes the copy whose tag is being followed, as a listing of the
    // subscription's tables would.
    tables.push_back(copy);
    EXPECT_EQ(SwitchTraffic::tagWay(vnet, copy, tables, "rt-start"), row.way);
  }
}

}  // namespace
}  // namespace orvik::test::cutoverkit_fake_test

namespace orvik::test::cutoverkit_fake_test {
namespace {

// Route-table mapping and subnet re-association, with the Terraform writer on a temporary
// account folder.
class SwitchSubnetsFake : public SwitchFake {
 protected:
  testsupport::TempDir dir;
  // The default table's name is built from the VNet's name and this value: for app and "rt" it is
  // app-rt, the table that subnets on a main table return to.
  Json opts = {{"default_route_table", "rt"},
               {"subscriptionId", "sub-a"},
               {"subscriptionInfo", {{"alias", "sub_a"}}}};

  void SetUp() override {
    // The writer's folders are statics, so they are pointed at this test's own temporary folder
    // before anything can be written. TearDown resets the flags but not these paths.
    arm::Terraform::base = dir.path();
    arm::Terraform::tmp = dir.file("tmp");
    std::filesystem::create_directories(dir.file("tmp"));
    w.putVnet(w.app, "10.1.0.0/16");
    // Four tables without a tag: an original, the two staged main tables and the VNet's default
    // table. What makes rt-new a copy is the Org_RT tag it is given below.
    for (const char* t : {"rt-orig", "app-main-1", "app-main-2", "app-rt"})
      w.putRouteTable(rtId("sub-a", "rg1", t), false);
    w.putRouteTable(rtId("sub-a", "rg1", "rt-new"), false, {{"Org_RT", "org_rt-orig"}});
    // The tag's prefix is in capitals, and org_ must be lower case. So this table is never paired
    // with rt-orig; it only causes a warning.
    w.putRouteTable(rtId("sub-a", "rg1", "rt-bad"), false, {{"Org_RT", "ORG_rt-orig"}});
    w.putSubnet(w.app, "GatewaySubnet", "10.1.0.0/27");
    w.putSubnet(w.app, "s1", "10.1.1.0/24");
    // Delegated to NetApp volumes and without a route table; the forward switch is expected to
    // leave it that way.
    w.putSubnet(w.app, "nfs", "10.1.4.0/24", "",
                Json::array({{{"name", "d"},
                              {"properties", {{"serviceName", "Microsoft.Netapp/volumes"}}}}}));
    // The subnets cover the different starts: s1 has no table, s2 is on one that has a copy, and
    // s3 is on the default table.
    w.putSubnet(w.app, "s2", "10.1.2.0/24", rtId("sub-a", "rg1", "rt-orig"));
    w.putSubnet(w.app, "s3", "10.1.3.0/24", rtId("sub-a", "rg1", "app-rt"));
  }
  // The writer has a dry-run flag of its own, apart from the library's, and both have to be
  // cleared.
  void TearDown() override {
    arm::Terraform::DryRun = false;
    SwitchFake::TearDown();
  }
  // Gives only the last part of the table's id, or an empty string when the subnet has none.
  // Tables of the same name in different groups look alike here, so tests about groups compare the
  // full id.
  std::string tableOf(const std::string& subnet) {
    Json s = *w.az.resource(w.app + "/subnets/" + subnet);
    if (!s["properties"].contains("routeTable")) return "";
    std::string id = s["properties"]["routeTable"]["id"];
    return id.substr(id.rfind('/') + 1);
  }
};

TEST_F(SwitchSubnetsFake, ForwardSpreadsMainTablesMapsCopiesAndRecordsEachMove) {
  Json map = Json::object();
  // Discovery does two things: it returns the staged tables as name:group, and it fills map with
  // original id to copy id. The association step then needs that map, so discovery has to run
  // first.
  Json staged = SwitchTraffic::discoverRouteTable(client("sub-a"), false, readApp(), map);
  const std::string orig = rtId("sub-a", "rg1", "rt-orig"), fresh = rtId("sub-a", "rg1", "rt-new");
  EXPECT_EQ(map, Json({{orig, fresh}}));
  EXPECT_EQ(staged, Json({"app-main-1:rg1", "app-main-2:rg1", "rt-new:rg1"}));
  // s2 follows the map to the copy of its table. s1 and s3 have no mapped table, so they take the
  // two main tables in turn: s1 gets app-main-1 and s3 gets app-main-2.
  SwitchTraffic::updateSubnetAssociation(opts, Json(false), client("sub-a"), readApp(), map);
  EXPECT_EQ(tableOf("s1"), "app-main-1");
  EXPECT_EQ(tableOf("s2"), "rt-new");
  EXPECT_EQ(tableOf("s3"), "app-main-2");
  EXPECT_EQ(tableOf("nfs"), "");
  const std::string tf = dir.read("app.tf");
  // A main table is addressed by position, so app-main-1 is element 0; a mapped copy is addressed
  // by its name.
  EXPECT_NE(tf.find("module.app.azurerm_route_table_korvane_managed_main[0].id"),
            std::string::npos);
  EXPECT_NE(tf.find("module.app.azurerm_route_table_korvane_managed[\"rt-new\"].id"),
            std::string::npos);
  // One line for each subnet that moved, in the order of the moves, its address made of VNet,
  // subnet and new table. nfs and GatewaySubnet did not move and so must not appear.
  EXPECT_EQ(dir.read("tmp/terraform-undo-import-associations.sh"),
            "terraform state rm azurerm_subnet_route_table_association.app_s1_app-main-1\n"
            "terraform state rm azurerm_subnet_route_table_association.app_s2_rt-new\n"
            "terraform state rm azurerm_subnet_route_table_association.app_s3_app-main-2\n");
  bool warned = false;
  for (const auto& l : log.lines())
    warned |= l.find("cannot find org_<routeTableId> in the Org_RT tag of new route table") !=
              std::string::npos;
  EXPECT_TRUE(warned);

  Json back = Json::object();
  // The same discovery with true gives the opposite map, from copy to original.
  SwitchTraffic::discoverRouteTable(client("sub-a"), true, readApp(), back);
  EXPECT_EQ(back, Json({{fresh, orig}}));
  // The way back here is not an exact restore: s1 had no table at first but ends on the default
  // one, because a main table does not say what a subnet had before.
  SwitchTraffic::updateSubnetAssociation(opts, Json(true), client("sub-a"), readApp(), back);
  EXPECT_EQ(tableOf("s1"), "app-rt");  // main table -> the default table
  EXPECT_EQ(tableOf("s2"), "rt-orig");
}

TEST_F(SwitchSubnetsFake, RefusedUpdateLeavesNoTerraformRecord) {
  Json map = {{rtId("sub-a", "rg1", "rt-orig"), rtId("sub-a", "rg1", "rt-new")}};
  // Only s2 is refused. s1 comes before it and has already been moved.
  w.az.failNext("PUT", "/subnets/s2", 409, "Conflict", "busy");
  EXPECT_THROW(
      SwitchTraffic::updateSubnetAssociation(opts, Json(false), client("sub-a"), readApp(), map),
      platform::azure::ArmError);
  // A move is recorded only once its update has succeeded, and what was recorded before the
  // exception is still on disk. So s1 is listed, while the refused s2 and the unreached s3 are
  // not.
  EXPECT_EQ(dir.read("tmp/terraform-undo-import-associations.sh"),
            "terraform state rm azurerm_subnet_route_table_association.app_s1_app-main-1\n");
}

TEST_F(SwitchSubnetsFake, DryRunSendsNoUpdateButStillHandsRecordsToTheWriter) {
  SwitchTraffic::setDryRun();
  const Json before = w.state();
  const Json map = {{rtId("sub-a", "rg1", "rt-orig"), rtId("sub-a", "rg1", "rt-new")}};
  SwitchTraffic::updateSubnetAssociation(opts, Json(false), client("sub-a"), readApp(), map);
  EXPECT_EQ(w.state(), before);
  const std::string written = dir.read("app.tf");
  EXPECT_NE(written.find("app_s2_rt-new"), std::string::npos);
  arm::Terraform::setDryRun();  // the writer's own flag decides whether it writes
  SwitchTraffic::updateSubnetAssociation(opts, Json(false), client("sub-a"), readApp(), map);
  EXPECT_EQ(dir.read("app.tf"), written);
}

// The state of a VNet for a switch record is read from where its subnets are now: on the very
// tables its association blocks moved them to (by id: the VNet's group and the name), or, for a
// record without blocks (an earlier version's), on a table the switch moves to; whether the
// tables each goes back to are still there; and which record a run uses holding the same switch
// was written last. Where a subnet's recorded start is no longer its table (changed by hand),
// nothing follows from that alone. Only the VNets asked about are read.
TEST_F(SwitchSubnetsFake, TheStateOfAVnetIsReadFromWhereItsSubnetsSitAndWhichRecordIsLater) {
  // The subscription folder here; the records' files are read by their names in a folder of
  // its name (written on another machine, planted at a third path).
  arm::Terraform::base = dir.file("sub-a");
  const std::string orig = rtId("sub-a", "rg1", "rt-orig");
  // The app VNet's id again, with resourcegroups in lower case. Together with the subnet key "S2"
  // below it makes sure that ids in a record are compared without regard to case.
  const std::string upper = "/subscriptions/sub-a/resourcegroups/rg1/providers/"
                            "Microsoft.Network/virtualNetworks/app";
  // Writes a block as it stands in a record. The table can be told only from the route_table_id
  // expression: _main[0] stands for app-main-1, and ["rt-new"] for the copy of that name.
  auto block = [](const std::string& subnet, const std::string& table) {
    return "resource \"azurerm_subnet_route_table_association\" \"app_" + subnet + "\" {\n"
           "  subnet_id      = azurerm_subnet.app_" + subnet + ".id\n"
           "  route_table_id = module.app.azurerm_route_table_korvane_managed" + table + ".id\n"
           "  provider       = azurerm.sub-a\n}\n";
  };
  // A null start means the subnet had no route table, which differs from having no entry. The
  // subnet "gone" does not exist in the fake, so a recorded subnet that has since disappeared is
  // covered too.
  const Json starts = {{upper,
                        {{w.app + "/subnets/S2", orig},
                         {w.app + "/subnets/s1", nullptr},
                         {w.app + "/subnets/gone", orig}}}};
  const Json recorded = {
      {"vnets", {{upper, "app"}}},
      {"subnet_assoc", starts},
      {"vnetid-tf-blocks",
       {{"/o/sub-a/app.tf", {block("s1", "_main[0]"), block("s2", "[\"rt-new\"]")}}}}};
  // Its block names rt-never, a table that does not exist, so no subnet can sit on it and this
  // record never counts as switched.
  const Json planted = {
      {"vnets", {{upper, "app"}}},
      {"vnetid-tf-blocks", {{"/p/sub-a/app.tf", {block("s2", "[\"rt-never\"]")}}}}};
  const Json earlier = {{"vnets", {{w.app, "app"}}}};
  const Json earlierWithStarts = {{"vnets", {{w.app, "app"}}}, {"subnet_assoc", starts}};
  const std::set<std::string> app = {"app"};
  // The move is only built here and runs later in the loop. It captures by copy because the string
  // arguments are references to temporaries that are gone by then.
  auto onto = [&](const std::string& subnet, const std::string& prefix, const std::string& table) {
    return [=, this] { w.putSubnet(w.app, subnet, prefix, rtId("sub-a", "rg1", table)); };
  };
  // A table made for one case: a copy whose original is gone, a same-named copy in rg2.
  auto put = [&](const std::string& rg, const std::string& table, const std::string& org) {
    w.putRouteTable(rtId("sub-a", rg, table), false, {{"Org_RT", "org_" + org}});
  };
  // The same record, except that s2's start is a table that does not exist, so there is nothing
  // for the subnet to go back to.
  Json startGone = recorded;
  startGone["subnet_assoc"][upper][w.app + "/subnets/S2"] = rtId("sub-a", "rg1", "rt-gone");
  using State = recordfolder::SwitchState;
  // The time of the record being judged. The rivals below are set around it: 200 is later, 100 the
  // same, 50 earlier, and 0 stands for a record without a time.
  constexpr std::int64_t kWritten = 100;
  // Records a run uses, written later, at the same time or earlier than the one read.
  auto rival = [](const Json& data, std::int64_t written) {
    return SwitchTraffic::Judged{"/o/rival", data, written};
  };
  // record is a reference, so each row must name one of the Json objects above; a temporary would
  // be gone before the loop reads it.
  struct Case {
    const char* name;
    std::function<void()> move;  // where the subnets go first
    const Json& record;
    std::set<std::string> asked;
    std::optional<State> state;  // none: not read
    std::vector<SwitchTraffic::Judged> rivals = {};
  };
  // s1 and s2 start each row at their recorded places: no table, and rt-orig. A row counts as
  // switched when a subnet sits on the very table its block names: s2 on rt-new does, s2 on
  // app-main-2 does not, although that is also a table the switch uses. Rivals matter only if they
  // hold the same switch, and then the written times decide.
  const std::vector<Case> cases = {
      {"at the recorded start", [] {}, recorded, app, State::Reverted},
      {"s2 on the copy its block names", onto("s2", "10.1.2.0/24", "rt-new"), recorded, app,
       State::Switched},
      {"s1 on the main table its block names", onto("s1", "10.1.1.0/24", "app-main-1"), recorded,
       app, State::Switched},
      {"s2 on a main table its block does not name", onto("s2", "10.1.2.0/24", "app-main-2"),
       recorded, app, State::Reverted},
      {"s1 given a table by hand", onto("s1", "10.1.1.0/24", "rt-orig"), recorded, app,
       State::Reverted},
      {"not asked about", onto("s2", "10.1.2.0/24", "rt-new"), recorded, {"other"}, {}},
      {"a plant's block names a table that never was", onto("s2", "10.1.2.0/24", "rt-new"), planted,
       app, State::Reverted},
      {"earlier record, at the start", [] {}, earlier, app, State::Reverted},
      {"earlier record, s1 on a main table", onto("s1", "10.1.1.0/24", "app-main-1"), earlier, app,
       State::Switched},
      {"earlier record, s1 given a table by hand", onto("s1", "10.1.1.0/24", "rt-orig"),
       earlierWithStarts, app, State::Reverted},
      // No tool deletes a start table: switched with one gone is between, never finished.
      {"s2's recorded start deleted", onto("s2", "10.1.2.0/24", "rt-new"), startGone, app,
       State::Between},
      {"earlier record, s2 on a copy whose original is deleted",
       [&] {
         put("rg1", "rt-lone", "rt-vanished");
         // The second pair of parentheses runs the move at once; without them it would only be
         // built and then dropped.
         onto("s2", "10.1.2.0/24", "rt-lone")();
       },
       earlier, app, State::Between},
      // By id: a copy of the same name in another resource group is not the table a block names.
      {"s2 on a same-named copy in rg2",
       [&] {
         put("rg2", "rt-new", "rt-orig");
         // Written out in full because onto() can only point at tables in rg1.
         w.putSubnet(w.app, "s2", "10.1.2.0/24", rtId("sub-a", "rg2", "rt-new"));
       },
       recorded, app, State::Reverted},
      // The same switch in a record a run uses: the one written later is the live one.
      {"a later record holds the same switch",
       onto("s2", "10.1.2.0/24", "rt-new"),
       recorded,
       app,
       State::Held,
       {rival(planted, 200), rival(recorded, 200)}},
      {"a record of the same time holds it",
       onto("s2", "10.1.2.0/24", "rt-new"),
       recorded,
       app,
       State::Untold,
       {rival(recorded, kWritten)}},
      // One without the time (an earlier version's) is older than one with it.
      {"a record of an earlier version holds it",
       onto("s2", "10.1.2.0/24", "rt-new"),
       recorded,
       app,
       State::Switched,
       {rival(recorded, 0)}},
      {"an earlier record holds it",
       onto("s2", "10.1.2.0/24", "rt-new"),
       recorded,
       app,
       State::Switched,
       {rival(recorded, 50)}},
      {"a rival holding another switch",
       onto("s2", "10.1.2.0/24", "rt-new"),
       recorded,
       app,
       State::Switched,
       {rival(planted, 200)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.move();
    const auto states = SwitchTraffic::vnetStates(
        client("sub-a"), {"/o/record", c.record, kWritten}, c.asked, c.rivals);
    if (!c.state) {
      EXPECT_TRUE(states.empty());
    } else {
      // An ASSERT, so that a missing entry ends the test here and is not met as an exception from
      // at() on the next line.
      ASSERT_TRUE(states.contains("app"));
      EXPECT_EQ(states.at("app").state, *c.state) << recordfolder::stateName(*c.state);
      if (*c.state == State::Between) EXPECT_FALSE(states.at("app").gone.empty());
      // In the Held row both rivals carry the path /o/rival, yet it is expected only once. The
      // planted one must not be counted, though it is just as late, because its block names
      // another table.
      if (*c.state == State::Held || *c.state == State::Untold)
        EXPECT_EQ(states.at("app").holders, std::vector<std::string>{"/o/rival"});
    }
    // Puts both subnets back to their recorded starts, as rows build on the same world. Route
    // tables added by a row are not removed, so later rows run with rt-lone and the rg2 copy
    // present.
    w.putSubnet(w.app, "s1", "10.1.1.0/24");
    w.putSubnet(w.app, "s2", "10.1.2.0/24", orig);
  }
  // Subnets that cannot be read tell nothing.
  w.az.failNext("GET", "/virtualNetworks/app/subnets", 403, "AuthorizationFailed", "no");
  // The failed read must come out as an exception. An empty or reverted result would look like an
  // answer about the VNet.
  EXPECT_THROW(SwitchTraffic::vnetStates(client("sub-a"), {"/o/record", recorded, kWritten}, app),
               platform::azure::ArmError);
}

// Names repeat across resource groups: a same-named original and copy in another group (listed
// later) change nothing of the pairing, which goes by id. A subnet the switch leaves on a table
// whose copy it cannot pair (a tag without "org_") is an ERROR; one on a table without any copy,
// or already on a copy, only a warning.
TEST_F(SwitchSubnetsFake, TablesArePairedByIdAndASubnetLeftBehindIsAnError) {
  const std::string orig = rtId("sub-a", "rg1", "rt-orig"), fresh = rtId("sub-a", "rg1", "rt-new");
  // The second original and copy in rg9 have the names of the rg1 pair. If pairing went by name,
  // rt-orig in rg1 could end up with the copy in rg9.
  w.putRouteTable(rtId("sub-a", "rg9", "rt-orig"), false);
  w.putRouteTable(rtId("sub-a", "rg9", "rt-new"), false, {{"Org_RT", "org_rt-orig"}});
  w.putRouteTable(rtId("sub-a", "rg1", "rt-lonely"), false);
  w.putSubnet(w.app, "s4", "10.1.6.0/24", rtId("sub-a", "rg1", "rt-lonely"));
  w.putSubnet(w.app, "s5", "10.1.7.0/24", fresh);
  w.putRouteTable(rtId("sub-a", "rg1", "rt-odd"), false);
  // The tag names rt-odd but lacks the org_ prefix. So it is clear that a copy was meant, yet no
  // pair can be made, which is why s6 is treated more strictly than s4.
  w.putRouteTable(rtId("sub-a", "rg1", "rt-odd-new"), false, {{"Org_RT", "RT-ODD"}});
  w.putSubnet(w.app, "s6", "10.1.8.0/24", rtId("sub-a", "rg1", "rt-odd"));
  Json map = Json::object();
  const Json staged = SwitchTraffic::discoverRouteTable(client("sub-a"), false, readApp(), map);
  EXPECT_EQ(map, Json({{orig, fresh}}));
  // The staged list is wider than the map: the rg9 copy is staged although its pair is not in the
  // map. rt-odd-new is missing from both.
  EXPECT_EQ(staged, Json({"app-main-1:rg1", "app-main-2:rg1", "rt-new:rg1", "rt-new:rg9"}));
  SwitchTraffic::updateSubnetAssociation(opts, Json(false), client("sub-a"), readApp(), map);
  // Compares the full id, since tableOf would report "rt-new" for the table in either group.
  EXPECT_EQ((*w.az.resource(w.app + "/subnets/s2"))["properties"]["routeTable"]["id"], fresh);
  EXPECT_EQ(tableOf("s4"), "rt-lonely");
  EXPECT_EQ(tableOf("s6"), "rt-odd");
  EXPECT_EQ(linesAt("ERROR"),
            std::vector<std::string>{"ERROR   **Error** s6 associated to rt-odd, whose copy "
                                     "rt-odd-new cannot be paired with it -- not switched"});
  std::vector<std::string> warned;
  // Picks out the lines about skipped subnets, so that other warnings of the same run do not
  // affect the comparison.
  for (const auto& l : linesAt("WARNING"))
    if (l.find(" not copied -- skipped") != std::string::npos) warned.push_back(l);
  EXPECT_EQ(warned, (std::vector<std::string>{
                        "WARNING   **Alert** s4 associated to rt-lonely not copied -- skipped",
                        "WARNING   **Alert** s5 associated to rt-new not copied -- skipped"}));

  Json back = Json::object();
  SwitchTraffic::discoverRouteTable(client("sub-a"), true, readApp(), back);
  EXPECT_EQ(back, Json({{fresh, orig}}));
  SwitchTraffic::updateSubnetAssociation(opts, Json(true), client("sub-a"), readApp(), back);
  // Again the full id: the subnet must return to the rt-orig in rg1, not to its namesake in rg9.
  EXPECT_EQ((*w.az.resource(w.app + "/subnets/s2"))["properties"]["routeTable"]["id"], orig);
}

}  // namespace
}  // namespace orvik::test::cutoverkit_fake_test

namespace orvik::test::cutoverkit_fake_test {
namespace {

// The controller side: the transit gateway's VNet, and the spoke's security domain.
class SwitchControllerFake : public SwitchFake {
 protected:
  FakeController ctrl;
  // The environment variable makes the library's client accept the fake controller's certificate.
  // Sessions are not checked, so a made-up id such as "cid" is enough.
  void SetUp() override {
    w.env.set("korvane_controller_ca_bundle", ctrl.caFile());
    ctrl.requireSession(false);
  }
  // The settings and this second dry-run flag are process-wide as well, and the base fixture
  // clears only SwitchTraffic's own flag.
  void TearDown() override {
    arm::res::Globals::yaml = Json::object();
    arm::res::Globals::setDryRun(false);
    SwitchFake::TearDown();
  }
};

TEST_F(SwitchControllerFake, TransitVnetFromTheGatewaysAccount) {
  // The VNet is given as name:group:rest. The first two parts are used, tvnet in rg-t, and the
  // third is ignored.
  ctrl.addTransitGateway("azu-transit", "tvnet:rg-t:extra", "azacc");
  // The gateway names only an account, and the account names the subscription. With sub-b here, a
  // lookup that assumed the usual sub-a would find no VNet.
  ctrl.addAccount({{"account_name", "azacc"},
                   {"arm_subscription_id", "sub-b"},
                   {"arm_ad_client_id", "c"},
                   {"arm_ad_tenant_id", "t"}});
  w.putVnet(vnetId("sub-b", "rg-t", "tvnet"), "10.8.0.0/16");
  auto [cred, vnet] = SwitchTraffic::getTransitVnet(ctrl.v1(), "cid", "azu-transit");
  ASSERT_TRUE(cred && vnet);
  EXPECT_EQ(cred->getSubId(), "sub-b");
  EXPECT_EQ((*vnet)["name"], "tvnet");
  EXPECT_EQ(log.lines().back(), "INFO   azu-transit in vnet tvnet resource group rg-t");
  // A gateway the controller has no account for gives two empty results and an ERROR line, not an
  // exception, so callers have to check both values before use.
  auto [none, missing] = SwitchTraffic::getTransitVnet(ctrl.v1(), "cid", "");
  EXPECT_FALSE(none || missing);
  EXPECT_EQ(log.lines().back(),
            "ERROR   **Error** No account info for transit gateway  found in controller");
}

TEST_F(SwitchControllerFake, SpokeAttachedAndDetachedUnlessDryRun) {
  arm::res::Globals::yaml = {
      {"configure_gw_name", true}, {"domain", "prod"}, {"spoke_gw_name", "spoke-1"}};
  arm::res::Globals::CID = "cid";
  arm::res::Globals::api_ep_url = ctrl.v1();
  // The flag chooses the direction: true attaches the spoke to the domain, false detaches it. Both
  // names come from the yaml settings above.
  SwitchTraffic::attach_spoke_domain(true);
  SwitchTraffic::attach_spoke_domain(false);
  EXPECT_EQ(ctrl.actions(),
            (std::vector<std::string>{"associate_attachment_to_multi_cloud_security_domain",
                                      "disassociate_attachment_from_multi_cloud_security_domain"}));
  // This is the flag in Globals, not SwitchTraffic::DryRun; the attach call obeys this one.
  arm::res::Globals::setDryRun(true);
  SwitchTraffic::attach_spoke_domain(true);
  // Without a domain the call does nothing, not even log.
  arm::res::Globals::yaml["domain"] = nullptr;
  SwitchTraffic::attach_spoke_domain(true);
  EXPECT_EQ(ctrl.actions().size(), 2u);
  // Four calls but three lines: the dry run logs the same text as a real attach, and the call
  // without a domain logs nothing. As dry run is still on for that last call, the log shows the
  // early return and the action count does not.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO - Attach spoke-1 to domain prod",
                                                   "INFO - Detach spoke-1 from domain prod",
                                                   "INFO - Attach spoke-1 to domain prod"}));
}

}  // namespace
}  // namespace orvik::test::cutoverkit_fake_test
