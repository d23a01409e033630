// The AWS client over the real transport against a peer that dies once it has read a change.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/aws/client.h"
#include "platform/http/http.h"
#include "platform/value/json.h"
#include "tests/fakes/hangup_server.h"
#include "tests/support/aws_script.h"

namespace platform::aws::client_fake_test {
namespace {

using orvik::test::HangUpServer;

// EC2 reads and changes are all POSTs: the reads share one connection, and a change that the
// peer read before it died reaches it once (neither libcurl nor the client sends it again).
TEST(ClientOverCurl, AChangeReachesAPeerThatHangsUpOnce) {
  HangUpServer peer([](const HangUpServer::Seen& s) -> std::optional<HangUpServer::Answer> {
    if (s.body.find("Action=ReplaceRouteTableAssociation") != std::string::npos)
      return std::nullopt;
    return HangUpServer::Answer{
        200, "text/xml",
        "<DescribeVpcsResponse><requestId>r</requestId><vpcSet/></DescribeVpcsResponse>"};
  });
  orvik::test::RecordedSleeps sleeps;
  ClientOptions o;
  o.transport = http::curlTransport();
  o.endpointUrl = peer.url();
  o.jitter = [] { return 0.5; };
  Client ec2("ec2", "us-east-1", {"AKIDEXAMPLE", "secret", ""}, o);

  ec2.call("DescribeVpcs", Json::object());
  ec2.call("DescribeVpcs", Json::object());
  try {
    ec2.call("ReplaceRouteTableAssociation",
             {{"AssociationId", "rtbassoc-1"}, {"RouteTableId", "rtb-1"}});
    ADD_FAILURE() << "no error";
  } catch (const http::TransportError& e) {
    EXPECT_TRUE(e.maybeDelivered()) << e.what();
  }
  const auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_NE(seen[2].body.find("Action=ReplaceRouteTableAssociation"), std::string::npos);
  EXPECT_TRUE(sleeps.seconds.empty());
}

}  // namespace
}  // namespace platform::aws::client_fake_test
