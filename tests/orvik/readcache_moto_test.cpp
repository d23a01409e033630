// The discovery read cache against the AWS emulator: every read answers what the emulator
// answers for the same call (items and their order), the narrowed reads come out of one listing
// per kind (of the region, or of the named VPCs), and the reads it cannot narrow exactly, or
// that are about other VPCs than the named ones, go out as they are.
#include <gtest/gtest.h>

#include "orvik/readcache.h"
#include "platform/aws/service_error.h"
#include "tests/fakes/fault_proxy.h"
#include "tests/orvik/trial_fixture.h"

namespace orvik::readcache_moto_test {
namespace {

using platform::Json;

Json filters(std::initializer_list<std::pair<std::string, Json>> list) {
  Json out = Json::array();
  for (const auto& [name, values] : list) out.push_back({{"Name", name}, {"Values", values}});
  return out;
}

// The answer without its request metadata, or the error code.
Json outcome(platform::aws::Client& client, const std::string& op, const Json& params) {
  try {
    Json r = client.call(op, params);
    r.erase("ResponseMetadata");
    return r;
  } catch (const platform::aws::ServiceError& e) {
    return Json{{"error", e.code()}};
  }
}

class ReadCacheMoto : public test::TrialFixture {};

TEST_F(ReadCacheMoto, AnswersAsTheServiceDoesWithOneListingPerKind) {
  // The emulator lists every peering whatever the filter, unlike AWS: peerings are left out.
  const Json& id = trial.ids;
  const std::string a = trial.vpcA, b = trial.vpcB;
  // A gateway-like instance in A, the only one with the tag discovery looks for, and one without.
  const std::string subnetA = id["subnet_a_private"];
  for (const bool tagged : {true, false}) {
    Json run = {
        {"ImageId", "ami-12345678"}, {"MinCount", 1}, {"MaxCount", 1}, {"SubnetId", subnetA}};
    if (tagged) {
      run["TagSpecifications"] = Json::array(
          {{{"ResourceType", "instance"},
            {"Tags", Json::array({{{"Key", "Korvane-Created-Resource"}, {"Value", "true"}}})}}});
    }
    ec2->call("RunInstances", run);
  }

  struct Case {
    std::string op;
    Json params;
    // Answered without a request of its own by the cache that lists the whole region, and by the
    // one that lists A's objects alone.
    bool fromRegion, fromA;
  };
  const std::vector<Case> cases = {
      {"DescribeVpcs", Json::object(), false, false},
      {"DescribeVpcs", {{"VpcIds", {b}}}, true, false},
      {"DescribeRouteTables", {{"Filters", filters({{"vpc-id", {a}}})}}, false, false},
      {"DescribeRouteTables", {{"Filters", filters({{"vpc-id", {b}}})}}, true, false},
      {"DescribeRouteTables", {{"RouteTableIds", Json::array({id["rtb_a_private"]})}}, true, true},
      {"DescribeRouteTables",
       {{"Filters", filters({{"association.subnet-id", Json::array({id["subnet_b_public"]})},
                             {"vpc-id", {b}}})}},
       true, false},
      {"DescribeRouteTables",
       {{"Filters", filters({{"association.subnet-id", Json::array({id["subnet_b_public"]})},
                             {"vpc-id", {a}}})}},
       true, true},
      {"DescribeSubnets", {{"Filters", filters({{"vpc-id", {a, b}}})}}, false, false},
      {"DescribeSubnets",
       {{"Filters", filters({{"vpc-id", {a}}})},
        {"SubnetIds", {id["subnet_a_attach"], id["subnet_a_public"]}}},
       true, false},
      {"DescribeSubnets",
       {{"Filters", filters({{"cidr-block", {"10.1.2.0/24"}}, {"vpc-id", {b}}})}},
       true, false},
      {"DescribeSubnets", {{"Filters", filters({{"vpc-id", {a}}})}}, true, true},
      {"DescribeInternetGateways", {{"Filters", filters({{"attachment.vpc-id", {b}}})}}, false,
       false},
      {"DescribeVpnGateways", {{"Filters", filters({{"attachment.vpc-id", {a}}})}}, false, false},
      {"DescribeTransitGatewayVpcAttachments", {{"Filters", filters({{"vpc-id", {a}}})}}, false,
       false},
      // A subnet of A keeps the read within A.
      {"DescribeNetworkInterfaces",
       {{"Filters", filters({{"subnet-id", Json::array({id["subnet_a_private"]})}})}},
       false, false},
      {"DescribeNetworkInterfaces", {{"Filters", filters({{"vpc-id", {a}}})}}, true, true},
      {"DescribeNetworkInterfaces",
       {{"Filters", filters({{"subnet-id", Json::array({id["subnet_b_public"]})}})}},
       true, false},
      {"DescribeInstances",
       {{"Filters", filters({{"tag-key", {"Korvane-Created-Resource"}}, {"vpc-id", {a}}})}},
       false, false},
      {"DescribeInstances",
       {{"Filters", filters({{"tag-key", {"Korvane-Created-Resource"}}, {"vpc-id", {b}}})}},
       true, false},
      {"DescribeAvailabilityZones", Json::object(), false, false},
      {"DescribeAvailabilityZones", Json::object(), true, true},  // the same read again
      // Left to the service: a pattern, a page size, an id it does not hold (one that is not
      // UTF-8 text too), an unknown filter.
      {"DescribeSubnets", {{"Filters", filters({{"vpc-id", {"vpc-*"}}})}}, false, false},
      {"DescribeRouteTables", {{"MaxResults", 5}}, false, false},
      {"DescribeRouteTables", {{"RouteTableIds", {"rtb-00000000000000000"}}}, false, false},
      {"DescribeRouteTables", {{"RouteTableIds", {"rtb-\xff"}}}, false, false},
      {"DescribeRouteTables",
       {{"Filters", filters({{"route.gateway-id", Json::array({id["igw_a"]})}})}},
       false, false},
  };

  test::FaultProxy proxy(test::moto().endpoint);
  platform::aws::ClientOptions options;
  options.endpointUrl = proxy.url();
  platform::aws::Client plain("ec2", "us-east-1", platform::aws::defaultCredentials(), options);
  platform::aws::Client region = plain.withLayer(std::make_shared<Ec2ReadCache>(plain));
  platform::aws::Client onlyA =
      plain.withLayer(std::make_shared<Ec2ReadCache>(plain, std::vector<std::string>{a}));

  std::vector<Json> expected;
  for (const auto& c : cases) expected.push_back(outcome(plain, c.op, c.params));
  for (platform::aws::Client* cached : {&region, &onlyA}) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE((cached == &region ? "region: " : "A: ") + c.op + " " +
                   c.params.dump(-1, ' ', false, Json::error_handler_t::replace));
      proxy.clear();
      EXPECT_EQ(outcome(*cached, c.op, c.params), expected[i]);
      EXPECT_EQ(proxy.actions().empty(), cached == &region ? c.fromRegion : c.fromA)
          << testing::PrintToString(proxy.actions());
    }
  }
  // The narrowed instance read holds only the tagged instance, in its reservation.
  EXPECT_EQ(expected[17]["Reservations"].size(), 1u);
  EXPECT_EQ(expected[17]["Reservations"][0]["Instances"].size(), 1u);
  EXPECT_EQ(expected[18]["Reservations"].size(), 0u);
}

TEST_F(ReadCacheMoto, NamedVpcsPastOneFilterAreListedInGroups) {
  // A first, B the 201st named VPC: they fall in two groups; the odd id is left out.
  const Json& id = trial.ids;
  const std::string a = trial.vpcA, b = trial.vpcB;
  std::vector<std::string> named = {a};
  for (int i = 0; i < 199; ++i) named.push_back("vpc-0f" + std::to_string(100000000000000 + i));
  named.push_back(b);
  named.push_back("vpc-*");

  struct Case {
    std::string op;
    Json params;
    std::size_t requests;  // sent by the cache for it
  };
  const std::vector<Case> cases = {
      {"DescribeVpcs", {{"Filters", filters({{"vpc-id", {a}}})}}, 1},  // the first group
      {"DescribeVpcs", {{"Filters", filters({{"vpc-id", {b}}})}}, 1},  // the second group
      {"DescribeVpcs", {{"Filters", filters({{"vpc-id", {a}}})}}, 0},
      {"DescribeSubnets", {{"Filters", filters({{"vpc-id", {b}}})}}, 1},
      {"DescribeSubnets", {{"Filters", filters({{"vpc-id", {a, b}}})}}, 1},  // two groups: AWS
      {"DescribeRouteTables", {{"RouteTableIds", {id["rtb_b_main"]}}}, 2},  // both groups listed
      {"DescribeRouteTables", {{"RouteTableIds", {id["rtb_a_private"]}}}, 0},
      {"DescribeRouteTables", {{"RouteTableIds", {id["rtb_a_private"], id["rtb_b_main"]}}}, 1},
      // B's subnet keeps the read within the second group (the first group's subnets listed).
      {"DescribeNetworkInterfaces",
       {{"Filters", filters({{"subnet-id", Json::array({id["subnet_b_attach"]})}})}},
       2},
  };

  test::FaultProxy proxy(test::moto().endpoint);
  platform::aws::ClientOptions options;
  options.endpointUrl = proxy.url();
  platform::aws::Client plain("ec2", "us-east-1", platform::aws::defaultCredentials(), options);
  platform::aws::Client cached = plain.withLayer(std::make_shared<Ec2ReadCache>(plain, named));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + c.params.dump());
    const Json expected = outcome(plain, c.op, c.params);
    proxy.clear();
    EXPECT_EQ(outcome(cached, c.op, c.params), expected);
    EXPECT_EQ(proxy.actions().size(), c.requests) << testing::PrintToString(proxy.actions());
  }
}

}  // namespace
}  // namespace orvik::readcache_moto_test
