// The peering-route tool as a process on an account whose VPC has two peerings with routes on
// both sides, with a fault at each state-changing AWS request of the forward run (each route
// delete) and of the revert (each route creation), in four kinds: refused (never applied),
// applied with the answer lost, and the process killed just before and just after the request is
// applied. After at most two reverts every route table and peering is as it was, the account
// folder holds no file, the record is gone and the last revert ends 0. Then the record itself:
// one that cannot be read is kept and changes nothing, and one the earlier version wrote
// reverts.
//
// ctest shards: 6
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/fakes/fault_proxy.h"
#include "tests/orvik/purge_link_paths_fixture.h"

namespace orvik::purge_link_paths_faults_moto_test {
namespace {

using namespace purge_link_paths_fixture;
using purge_link_paths_fixture::kAccount;  // over any other test's in the same build unit

enum class Phase { Forward, Revert };
enum class Kind { Refused, Lost, KilledBefore, KilledAfter };

struct Fault {
  Phase phase;
  int nth;
  Kind kind;
};

// The account's routes toward its two peerings: three of ab (two tables of a, one of b) and two
// of ac; the forward run deletes each once and the revert creates each once.
constexpr int kRoutes = 5;

const char* actionOf(Phase phase) {
  return phase == Phase::Forward ? "DeleteRoute" : "CreateRoute";
}

std::vector<Fault> allFaults() {
  std::vector<Fault> out;
  for (Phase phase : {Phase::Forward, Phase::Revert})
    for (int nth = 1; nth <= kRoutes; ++nth)
      for (Kind kind : {Kind::Refused, Kind::Lost, Kind::KilledBefore, Kind::KilledAfter})
        out.push_back({phase, nth, kind});
  return out;
}

bool changesState(const std::string& action) {
  for (const char* read : {"Describe", "Get", "Search"}) {
    if (action.rfind(read, 0) == 0) return false;
  }
  return action != "AssumeRole";
}

class PeeringAccount : public PurgeLinkPathsMoto {
 protected:
  // buildNetwork's a, b and t, and c peered with a; a second table of a with a route toward b,
  // and a's and c's routes toward each other.
  void buildAccount() {
    buildNetwork();
    c = newVpc("10.2.0.0/16");
    ac = peer(a, c);
    ta2 = newTable(a);
    tc = newTable(c);
    route(ta2, "10.1.5.0/24", ab);
    route(ta, "10.2.0.0/16", ac);
    route(tc, "10.0.0.0/16", ac);
    yaml = writeYaml();
  }

  // Every route table's routes and every peering's status, and the account folder's files.
  Json accountState() {
    Json out;
    const Json tables = ec2->call("DescribeRouteTables", Json::object());
    for (const auto& table : tables["RouteTables"]) {
      const std::string id = table["RouteTableId"];
      out["tables"][id] = routes(id);
    }
    const Json peerings = ec2->call("DescribeVpcPeeringConnections", Json::object());
    for (const auto& pcx : peerings["VpcPeeringConnections"]) {
      out["peerings"][pcx["VpcPeeringConnectionId"].get<std::string>()] = pcx["Status"]["Code"];
    }
    out["files"] = testsupport::filesUnder(accountDir());
    return out;
  }

  test::FaultProxy& proxy() {
    if (!proxy_) proxy_ = std::make_unique<test::FaultProxy>(test::moto().endpoint);
    return *proxy_;
  }
  std::string args(Phase phase) const {
    return "--yaml_file " + yaml + (phase == Phase::Revert ? " --revert" : "");
  }
  // A run through the proxy, which may kill it.
  Result runVia(Phase phase, test::ToolProcess& process) {
    env.set("AWS_ENDPOINT_URL", proxy().url());
    process.start(dir, dir.path(), "orvik.purge_link_paths", args(phase));
    Result r = process.wait();
    env.set("AWS_ENDPOINT_URL", test::moto().endpoint);
    return r;
  }
  Result runVia(Phase phase) {
    test::ToolProcess process;
    return runVia(phase, process);
  }
  int sent(const std::string& action) {
    int n = 0;
    for (const auto& a : proxy().actions()) n += a == action;
    return n;
  }

  std::string c, ac, ta2, tc, yaml;
  std::unique_ptr<test::FaultProxy> proxy_;
};

// The table above names every state-changing request the two runs send, and how many.
TEST_F(PeeringAccount, TheTableHoldsEveryStateChangingRequest) {
  test::SanitizedTools sanitized;  // the clean cycle runs under the sanitizers
  buildAccount();
  const Json before = accountState();
  for (Phase phase : {Phase::Forward, Phase::Revert}) {
    proxy().clear();
    Result r = runVia(phase);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> made;
    for (const auto& action : proxy().actions()) {
      if (changesState(action)) ++made[action];
    }
    EXPECT_EQ(made, (std::map<std::string, int>{{actionOf(phase), kRoutes}}));
  }
  EXPECT_EQ(accountState(), before);
}

class PeeringFaults : public PeeringAccount, public testing::WithParamInterface<Fault> {};

TEST_P(PeeringFaults, AtMostTwoRevertsRestoreEverything) {
  const Fault& f = GetParam();
  const std::string action = actionOf(f.phase);
  // The rows run the optimised tools; the kill after the second change of each run (the forward
  // one is the crash that once lost two routes) runs them under the sanitizers as well.
  std::optional<test::SanitizedTools> sanitized;
  if (f.nth == 2 && f.kind == Kind::KilledAfter) sanitized.emplace();
  buildAccount();
  const Json before = accountState();
  if (f.phase == Phase::Revert) {
    ASSERT_EQ(runVia(Phase::Forward).status, 0);
  }

  test::ToolProcess cut;
  proxy().clear();
  switch (f.kind) {
    case Kind::Refused:
      proxy().failNth(action, f.nth);
      break;
    case Kind::Lost:
      proxy().loseNth(action, f.nth);
      break;
    case Kind::KilledBefore:
    case Kind::KilledAfter:
      proxy().onNth(action, f.nth,
                    f.kind == Kind::KilledBefore ? test::FaultProxy::At::BeforeApplied
                                                 : test::FaultProxy::At::AfterApplied,
                    [&] { cut.kill(); });
      break;
  }
  Result back = runVia(f.phase, cut);
  ASSERT_GE(sent(action), f.nth) << "fault not reached\n" << back.err;
  if (f.kind == Kind::KilledBefore || f.kind == Kind::KilledAfter) {
    ASSERT_TRUE(cut.killed()) << back.err;
  } else {
    // A refused or unanswered request is an ERROR; a creation whose answer was lost is found
    // done.
    const bool found = f.phase == Phase::Revert && f.kind == Kind::Lost;
    EXPECT_EQ(back.status, found ? 0 : 40) << back.err;
  }
  // Whatever became of the request, its route is in the record until it is back.
  if (back.status != 0) ASSERT_TRUE(fs::exists(revertPath()));

  for (int reverts = f.phase == Phase::Revert ? 1 : 0; back.status != 0 && reverts < 2; ++reverts) {
    proxy().clear();
    back = runVia(Phase::Revert);
  }
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(accountState(), before);
  EXPECT_FALSE(fs::exists(revertPath()));
}

std::string rowName(const testing::TestParamInfo<Fault>& info) {
  const Fault& f = info.param;
  static const char* const kinds[] = {"Refused", "Lost", "KilledBefore", "KilledAfter"};
  return std::string(actionOf(f.phase)) + "_" + std::to_string(f.nth) + "_" +
         kinds[static_cast<int>(f.kind)];
}

INSTANTIATE_TEST_SUITE_P(EachRequest, PeeringFaults, testing::ValuesIn(allFaults()), rowName);

// A record that cannot be read (cut short, not JSON, empty, no object, a member missing) stops
// the revert before its first request, with an ERROR naming the file, and the file is kept as it
// was. The record as the earlier version wrote it (IPv4 routes with destination and target only)
// then puts every route back.
TEST_F(PeeringAccount, ADamagedRecordIsKeptAndTheEarlierFormReverts) {
  buildAccount();
  const Json before = accountState();
  ASSERT_EQ(runVia(Phase::Forward).status, 0);
  const std::string written = testsupport::readFile(revertPath());
  Json missing = Json::parse(written);
  missing.begin().value().erase("remoteVpcId");
  const std::vector<std::string> damaged = {written.substr(0, written.size() / 2), "not json", "",
                                            "[]", missing.dump(2)};
  for (const std::string& content : damaged) {
    SCOPED_TRACE(content);
    dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", content);
    const Json during = accountState();
    proxy().clear();
    Result r = runVia(Phase::Revert);
    EXPECT_EQ(r.status, 40) << r.err;
    const std::string head =
        "**Error** peer-route-revert.json of account " + kAccount + " cannot be read (";
    ASSERT_TRUE(has(r.err, head)) << r.err;
    const std::size_t at = r.err.find(head);
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_TRUE(has(line, "\"" + revertPath() + "\"")) << line;
    EXPECT_TRUE(has(line, "), nothing reverted for this account; the file is kept.")) << line;
    EXPECT_EQ(sent("CreateRoute"), 0);
    EXPECT_EQ(accountState(), during);
    EXPECT_EQ(testsupport::readFile(revertPath()), content);
  }

  auto side = [](const std::string& vpc, const Json& tables) {
    Json out = Json::object();
    for (const auto& [rtb, routes] : tables.items()) {
      Json held = Json::object();
      int n = 0;
      for (const auto& [cidr, pcx] : routes.items())
        held["route_" + std::to_string(++n)] = {{"destination", cidr}, {"target", pcx}};
      out["org_" + rtb] = {{"routes", held}};
    }
    return Json{{"route_tables_" + vpc, out}};
  };
  auto entry = [&](const std::string& pcx, const std::string& peerVpc, const Json& local,
                   const Json& remote) {
    return Json{{"pcxId", pcx},
                {"localAccountId", kAccount},
                {"localRegion", "us-east-1"},
                {"localVpcId", a},
                {"remoteAccountId", kAccount},
                {"remoteRegion", "us-east-1"},
                {"remoteVpcId", peerVpc},
                {"localRouteTables", side(a, local)},
                {"remoteRouteTables", side(peerVpc, remote)}};
  };
  const Json earlier = {{kAccount + "_" + ab,
                         entry(ab, b, {{ta, {{"10.1.0.0/16", ab}}}, {ta2, {{"10.1.5.0/24", ab}}}},
                               {{tb, {{"10.0.0.0/16", ab}}}})},
                        {kAccount + "_" + ac, entry(ac, c, {{ta, {{"10.2.0.0/16", ac}}}},
                                                    {{tc, {{"10.0.0.0/16", ac}}}})}};
  dir.write("out/" + kAccount + "/tmp/peer-route-revert.json", earlier.dump(2));
  Result back = runVia(Phase::Revert);
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(accountState(), before);
}

}  // namespace
}  // namespace orvik::purge_link_paths_faults_moto_test
