// The client through a fake transport: errors, retries, paging, logging and the S3 specifics.
#include "platform/aws/client.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>

#include "platform/aws/codec.h"
#include "platform/aws/model.h"
#include "platform/aws/sigv4.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace platform::aws::client_test {
namespace {

// The status doubles as a script for FakeTransport: a positive value is returned as an HTTP
// answer, while zero and negative values make send() throw. answer(0, "") therefore queues a
// refused connection, not a response.
http::Response answer(int status, std::string body, http::Headers headers = {},
                      std::string reason = "") {
  http::Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Answers from a queue (the last answer repeats) and records every request.
class FakeTransport : public http::Transport {
 public:
  // The request is recorded before anything can throw, so requests.size() counts attempts,
  // including those that end in a transport error.
  http::Response send(const http::Request& request, const http::Options&) override {
    requests.push_back(request);
    if (answers.empty()) throw http::TransportError("no answer queued");
    // This has to be a copy, because the front element may be popped on the next line or kept for
    // the next call.
    http::Response r = answers.front();
    // The queue never drains once it has been filled: with {a, b} the first call gets a and every
    // later call gets b. Retry tests use this to make one failure last for all attempts.
    if (answers.size() > 1) answers.pop_front();
    // An error built from the message alone stands for a request that never went out, so the
    // client may send even a change again.
    if (r.status == 0) throw http::TransportError("connection refused");
    // This test must stay ahead of the one for all negative values, which would otherwise take -2
    // as a plain reset and let a read be sent again.
    if (r.status == -2)
      throw http::TransportError("too large", http::TransportError::Stage::Sent, false, true);
    // Any other negative status, -1 in these tests, fails at Stage::Sent: the peer may already
    // have acted on the request.
    if (r.status < 0)
      throw http::TransportError("connection reset", http::TransportError::Stage::Sent);
    return r;
  }
  // Names are compared without regard to case, as HTTP header names are, and the first match wins.
  // A missing header and an empty one both give "", while an index past the recorded requests
  // throws std::out_of_range.
  std::string header(std::size_t i, const std::string& name) const {
    for (const auto& [k, v] : requests.at(i).headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  // Tests usually assign a whole new list here, since the last answer of an earlier phase is still
  // queued.
  std::deque<http::Response> answers;
  // This grows across all clients of one test, because they share the transport. A test with
  // several phases clears it before counting or indexing from zero again.
  std::vector<http::Request> requests;
};

class CaptureHandler : public log::Handler {
 public:
  void emit(const log::Record& record) override { lines.push_back(record.message); }
  std::vector<std::string> lines;
};

// A session token is included so that the tests can look for the security token header and check
// that the debug log leaks neither of the two secret values.
const Credentials kCredentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                               "FQoGZXIvYXdzEXAMPLESESSIONTOKEN"};

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // An endpoint taken from the developer's environment would replace the default amazonaws.com
    // hosts that many tests compare in full.
    for (const char* v : {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL_EC2",
                          "AWS_ENDPOINT_URL_STS", "AWS_ENDPOINT_URL_DIRECT_CONNECT"}) {
      unsetenv(v);
    }
    // Retry waits are recorded in seconds instead of being slept. The lambda captures this
    // fixture, so the previous sleeper must be put back before the fixture is destroyed, which
    // TearDown does.
    previousSleeper_ = sys::setSleeper([this](double s) { sleeps.push_back(s); });
    transport = std::make_shared<FakeTransport>();
  }
  void TearDown() override { sys::setSleeper(previousSleeper_); }

  Client client(const std::string& service, const std::string& region = "us-east-1",
                const std::string& endpoint = "") {
    ClientOptions o;
    o.transport = transport;
    o.endpointUrl = endpoint;
    // A constant jitter makes the waits exact: 0.5 × 1 s gives 0.5 and 0.5 × 2 s gives 1.0.
    o.jitter = [] { return 0.5; };
    // A constant clock keeps whatever the client derives from the time the same on every run.
    o.clock = [] { return std::chrono::system_clock::from_time_t(1440938160); };
    return Client(service, region, kCredentials, o);
  }

  // Clients hold the same object, so a test can queue answers or read requests after a client has
  // been built.
  std::shared_ptr<FakeTransport> transport;
  // Waits asked for through the sleeper, in order. An empty list shows that no backoff took place.
  std::vector<double> sleeps;

 private:
  sys::Sleeper previousSleeper_;
};

TEST_F(ClientTest, ResultsComeInTheSdkShapeWithResponseMetadata) {
  transport->answers.push_back(answer(200, R"(<?xml version="1.0" encoding="UTF-8"?>
<DescribeRouteTablesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/">
  <requestId>req-1</requestId>
  <routeTableSet>
    <item>
      <routeTableId>rtb-1</routeTableId>
      <vpcId>vpc-1</vpcId>
      <routeSet>
        <item><destinationCidrBlock>10.0.0.0/16</destinationCidrBlock><gatewayId>local</gatewayId><state>active</state></item>
      </routeSet>
      <associationSet>
        <item><routeTableAssociationId>rtbassoc-1</routeTableAssociationId><main>true</main></item>
      </associationSet>
      <tagSet><item><key>Name</key><value>main</value></item></tagSet>
    </item>
  </routeTableSet>
</DescribeRouteTablesResponse>)"));
  Client ec2 = client("ec2");
  // The snake_case name is accepted and goes out as Action=DescribeRouteTables. The nested filter
  // is flattened with indexes that start at 1, so its first value becomes Filter.1.Value.1.
  Json result = ec2.call("describe_route_tables",
                         {{"Filters", {{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}}}});

  // The wire name routeTableSet and its item elements have become a plain array called
  // RouteTables, and the member names start with a capital.
  const Json& rt = result.at("RouteTables").at(0);
  EXPECT_EQ(rt.at("RouteTableId"), "rtb-1");
  EXPECT_EQ(rt.at("Routes").at(0).at("DestinationCidrBlock"), "10.0.0.0/16");
  // The XML carries the text "true", and the result must hold a JSON boolean, so the comparison is
  // with true and not with a string.
  EXPECT_EQ(rt.at("Associations").at(0).at("Main"), true);
  EXPECT_EQ(rt.at("Tags").at(0), (Json{{"Key", "Name"}, {"Value", "main"}}));
  EXPECT_EQ(result["ResponseMetadata"]["RequestId"], "req-1");
  EXPECT_EQ(result["ResponseMetadata"]["HTTPStatusCode"], 200);
  // This counts the repeats and not the attempts, so a call that succeeds at once reports 0.
  EXPECT_EQ(result["ResponseMetadata"]["RetryAttempts"], 0);

  // The reference points into the vector, which may reallocate on the next send. It must not be
  // used after another call.
  const http::Request& sent = transport->requests.at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "https://ec2.us-east-1.amazonaws.com/");
  EXPECT_NE(sent.body.find("Action=DescribeRouteTables"), std::string::npos);
  EXPECT_NE(sent.body.find("Filter.1.Name=vpc-id&Filter.1.Value.1=vpc-1"), std::string::npos);
  // The credential scope must name the region and service that the host belongs to, or the
  // signature would not be accepted.
  EXPECT_NE(transport->header(0, "Authorization").find("/us-east-1/ec2/aws4_request"),
            std::string::npos);

  EXPECT_THROW(ec2.call("describe_nothing"), ValueError);
  // A broken answer (a proxy's page, a cut transfer) never reads as an empty result.
  transport->answers = {answer(200, "<html><body>gateway")};
  // Status 200 alone is not enough: the body must also parse as the answer to the operation,
  // otherwise the caller gets a ValueError.
  EXPECT_THROW(ec2.call("DescribeVpcs"), ValueError);
}

// One error document per protocol: code, message, status and request id as the SDK gives them.
TEST_F(ClientTest, UnknownParametersAreRefusedBeforeAnythingIsSent) {
  // DescribeNatGateways filters by "Filter": a "Filters" that went unnoticed would list (and a
  // caller then delete) every NAT gateway of the region.
  Client ec2 = client("ec2");
  // The first case misspells a top-level parameter, the second a member inside a list of
  // structures ("Valuez"). Together they show that names are checked at depth and not just at the
  // top.
  for (const Json& params :
       {Json{{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {"vpc-1"}}}})}},
        Json{{"Filter", Json::array({{{"Name", "vpc-id"}, {"Valuez", {"vpc-1"}}}})}}}) {
    SCOPED_TRACE(params.dump());
    try {
      ec2.call("DescribeNatGateways", params);
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Unknown parameter in input"), std::string::npos);
    }
  }
  EXPECT_TRUE(transport->requests.empty());
}

TEST_F(ClientTest, ServiceErrorsCarryCodeMessageStatusAndRequestId) {
  // The last four strings are the expected accessor results, with what being the complete
  // exception text.
  struct Row {
    std::string service, region, operation;
    Json params;
    http::Response response;
    std::string code, message, requestId, what;
  };
  // The rows cover the different error shapes: Errors inside Response for EC2, ErrorResponse for
  // STS, JSON with __type for Direct Connect and a bare Error for S3. The two HeadBucket rows have
  // no body, so the status number becomes the code and the HTTP reason the message.
  const std::vector<Row> rows = {
      {"ec2",
       "us-east-1",
       "DeleteRoute",
       {{"RouteTableId", "rtb-x"}, {"DestinationCidrBlock", "0.0.0.0/0"}},
       answer(400,
              "<Response><Errors><Error><Code>InvalidRouteTableID.NotFound</Code><Message>The "
              "routeTable ID 'rtb-x' does not exist</Message></Error></Errors><RequestID>ec2-req"
              "</RequestID></Response>"),
       "InvalidRouteTableID.NotFound",
       "The routeTable ID 'rtb-x' does not exist",
       "ec2-req",
       "An error occurred (InvalidRouteTableID.NotFound) when calling the DeleteRoute operation: "
       "The routeTable ID 'rtb-x' does not exist"},
      {"ec2",
       "us-east-1",
       "DeleteRoute",
       {{"RouteTableId", "rtb-1"}, {"DryRun", true}},
       answer(412,
              "<Response><Errors><Error><Code>DryRunOperation</Code><Message>Request would have "
              "succeeded, but DryRun flag is set.</Message></Error></Errors><RequestID>r"
              "</RequestID></Response>"),
       "DryRunOperation",
       "Request would have succeeded, but DryRun flag is set.",
       "r",
       "An error occurred (DryRunOperation) when calling the DeleteRoute operation: Request would "
       "have succeeded, but DryRun flag is set."},
      {"sts",
       "us-east-1",
       "AssumeRole",
       {{"RoleArn", "arn:aws:iam::1:role/x"}, {"RoleSessionName", "s"}},
       answer(403,
              "<ErrorResponse><Error><Type>Sender</Type><Code>AccessDenied</Code><Message>not "
              "allowed</Message></Error><RequestId>sts-req</RequestId></ErrorResponse>"),
       "AccessDenied",
       "not allowed",
       "sts-req",
       "An error occurred (AccessDenied) when calling the AssumeRole operation: not allowed"},
      {"directconnect", "us-east-1", "DescribeVirtualInterfaces", Json::object(),
       answer(400, R"({"__type":"DirectConnectClientException","message":"bad vif"})",
              {{"x-amzn-RequestId", "dx-req"}}),
       "DirectConnectClientException", "bad vif", "dx-req",
       "An error occurred (DirectConnectClientException) when calling the "
       "DescribeVirtualInterfaces "
       "operation: bad vif"},
      {"s3",
       "us-east-1",
       "GetObject",
       {{"Bucket", "bkt"}, {"Key", "k"}},
       answer(404,
              "<Error><Code>NoSuchKey</Code><Message>The specified key does not exist."
              "</Message><RequestId>s3-req</RequestId></Error>"),
       "NoSuchKey",
       "The specified key does not exist.",
       "s3-req",
       "An error occurred (NoSuchKey) when calling the GetObject operation: The specified key does "
       "not exist."},
      {"s3",
       "us-east-1",
       "HeadBucket",
       {{"Bucket", "bkt"}},
       answer(404, "", {{"x-amz-request-id", "head-req"}}, "Not Found"),
       "404",
       "Not Found",
       "head-req",
       "An error occurred (404) when calling the HeadBucket operation: Not Found"},
      {"s3",
       "us-east-1",
       "HeadBucket",
       {{"Bucket", "bkt"}},
       answer(403, ""),
       "403",
       "",
       "",
       "An error occurred (403) when calling the HeadBucket operation: Unknown"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.service + " " + row.code);
    // Assigning the list drops the previous row's answer, which would otherwise still be at the
    // front.
    transport->answers = {row.response};
    Client c = client(row.service, row.region);
    try {
      c.call(row.operation, row.params);
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), row.code);
      EXPECT_EQ(e.message(), row.message);
      EXPECT_EQ(e.httpStatus(), row.response.status);
      EXPECT_EQ(e.requestId(), row.requestId);
      EXPECT_EQ(e.operation(), row.operation);
      // In the last row there is neither body nor reason: message() stays empty while the full
      // text says "Unknown", so the two need separate checks.
      EXPECT_EQ(std::string(e.what()), row.what);
      EXPECT_EQ(e.response()["Error"]["Code"], row.code);
    }
  }
  EXPECT_TRUE(sleeps.empty()) << "client errors are not retried";
}

TEST_F(ClientTest, ThrottlingIsRetriedWithBackoffThroughTheSleeper) {
  // Throttling arrives here with status 400, a status that is otherwise not retried. The decision
  // to retry has to come from the error code.
  const auto throttled =
      answer(400,
             "<ErrorResponse><Error><Code>Throttling</Code><Message>Rate exceeded"
             "</Message></Error><RequestId>t</RequestId></ErrorResponse>");
  transport->answers = {throttled, throttled,
                        answer(200,
                               "<GetCallerIdentityResponse><GetCallerIdentityResult><Account>"
                               "123456789012</Account></GetCallerIdentityResult>"
                               "</GetCallerIdentityResponse>")};
  Client sts = client("sts");
  Json result = sts.call("GetCallerIdentity");
  // Account sits directly in the result: the GetCallerIdentityResult wrapper of the XML is
  // removed.
  EXPECT_EQ(result["Account"], "123456789012");
  EXPECT_EQ(result["ResponseMetadata"]["RetryAttempts"], 2);
  EXPECT_EQ(transport->requests.size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<double>{0.5, 1.0}));  // jitter 0.5 × 1 s, × 2 s

  // Still throttled after the third attempt: the error reaches the caller.
  transport->requests.clear();
  // The waits of the first half would otherwise be added to the two expected below.
  sleeps.clear();
  transport->answers = {throttled};
  EXPECT_THROW(sts.call("GetCallerIdentity"), ServiceError);
  EXPECT_EQ(transport->requests.size(), 3u);
  EXPECT_EQ(sleeps.size(), 2u);
}

TEST_F(ClientTest, ServerErrorsAndTransportFailuresAreRetried) {
  // Two kinds of failure share one budget of three attempts: the 503 uses the first, the refused
  // connection the second, and the third succeeds.
  transport->answers = {answer(503, "<Error><Code>SlowDown</Code><Message>slow</Message></Error>"),
                        answer(0, ""), answer(200, "", {{"x-amz-request-id", "ok"}})};
  Client s3 = client("s3");
  Json result = s3.call("HeadBucket", {{"Bucket", "bkt"}});
  // The success has an empty body, so the request id can only come from the response header.
  EXPECT_EQ(result["ResponseMetadata"]["RequestId"], "ok");
  EXPECT_EQ(transport->requests.size(), 3u);

  transport->requests.clear();
  // The single failure repeats for all attempts. After the third one the transport's own exception
  // reaches the caller, not a ServiceError.
  transport->answers = {answer(0, "")};
  EXPECT_THROW(s3.call("HeadBucket", {{"Bucket", "bkt"}}), http::TransportError);
  EXPECT_EQ(transport->requests.size(), 3u);
}

// After a transport failure that may have come after the request went out, a call that changes
// state is not sent again (the caller reads back what happened); a read is, and so is any call
// whose request certainly never went out, but not one whose answer was too large. Each request
// tells the transport whether it changes state (EC2 reads are POSTs too).
TEST_F(ClientTest, ChangesAreSentAgainOnlyWhenTheyNeverWentOut) {
  // The operation name decides, not the HTTP method. AssumeRole counts as a read because repeating
  // it merely issues another set of credentials.
  for (const char* read : {"DescribeVpcs", "GetObject", "ListObjectsV2", "HeadBucket",
                           "SearchTransitGatewayRoutes", "AssumeRole"})
    EXPECT_FALSE(changesState(read)) << read;
  for (const char* change : {"CreateRoute", "DeleteRoute", "PutObject", "ModifyVpcEndpoint",
                             "ReplaceRouteTableAssociation", "RunInstances"})
    EXPECT_TRUE(changesState(change)) << change;

  const std::string created =
      "<CreateRouteResponse><requestId>r</requestId><return>true</return></CreateRouteResponse>";
  const std::string vpcs =
      "<DescribeVpcsResponse><requestId>r</requestId><vpcSet/></DescribeVpcsResponse>";
  const Json route = {
      {"RouteTableId", "rtb-1"}, {"DestinationCidrBlock", "10.9.0.0/16"}, {"GatewayId", "igw-1"}};
  struct Case {
    const char* operation;
    Json params;
    int failure;  // -1: after sending, 0: before, -2: answer too large
    std::string body;
    std::size_t requests;  // 1: the failure is raised at once
  };
  // The same CreateRoute is sent once after a failure at -1 and twice after a failure at 0, so the
  // stage of the failure decides for a change. For DescribeVpcs a failure at -1 is retried, but -2
  // is final, since asking again would bring the same oversized answer.
  const Case cases[] = {{"CreateRoute", route, -1, created, 1},
                        {"CreateRoute", route, 0, created, 2},
                        {"DescribeVpcs", Json::object(), -1, vpcs, 2},
                        {"DescribeVpcs", Json::object(), -2, vpcs, 1}};
  Client ec2 = client("ec2");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.operation) + " " + std::to_string(c.failure));
    transport->requests.clear();
    // A success waits behind the failure. If a change were wrongly sent again, the call would
    // return normally, and both the missing exception and the request count would show it.
    transport->answers = {answer(c.failure, ""), answer(200, c.body)};
    if (c.requests == 1)
      EXPECT_THROW(ec2.call(c.operation, c.params), http::TransportError);
    else
      EXPECT_NO_THROW(ec2.call(c.operation, c.params));
    EXPECT_EQ(transport->requests.size(), c.requests);
    // The flag on the request must agree with changesState(), because the transport cannot tell an
    // EC2 read from a change by its method.
    EXPECT_EQ(transport->requests[0].changesStateAtPeer(), changesState(c.operation));
  }
}

TEST_F(ClientTest, PaginateFollowsTokensAcrossPages) {
  transport->answers = {
      answer(200,
             "<DescribeVpcsResponse><vpcSet><item><vpcId>vpc-1</vpcId></item></vpcSet>"
             "<nextToken>t1</nextToken></DescribeVpcsResponse>"),
      answer(200,
             "<DescribeVpcsResponse><vpcSet><item><vpcId>vpc-2</vpcId></item>"
             "<item><vpcId>vpc-3</vpcId></item></vpcSet></DescribeVpcsResponse>")};
  Client ec2 = client("ec2");
  // The first page carries nextToken t1 and the second has none, which ends the listing after two
  // requests.
  std::vector<Json> pages = ec2.paginate("describe_vpcs", {{"MaxResults", 5}});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[1]["Vpcs"][1]["VpcId"], "vpc-3");
  EXPECT_EQ(transport->requests[0].body.find("NextToken"), std::string::npos);
  EXPECT_NE(transport->requests[1].body.find("NextToken=t1"), std::string::npos);
  // The caller's own parameters are repeated on each page beside the token.
  EXPECT_NE(transport->requests[1].body.find("MaxResults=5"), std::string::npos);

  // S3 ListObjects: the next marker is NextMarker, else the last key of the page.
  transport->requests.clear();
  // The first page is truncated but has no NextMarker, so its last key, b, becomes the marker of
  // the second request.
  transport->answers = {
      answer(200,
             "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key></Contents>"
             "<Contents><Key>b</Key></Contents></ListBucketResult>"),
      answer(200,
             "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>c</Key>"
             "</Contents></ListBucketResult>")};
  Client s3 = client("s3", "us-east-1", "http://127.0.0.1:9");
  // paginateAll joins the lists of the pages: two keys from the first and one from the second make
  // three.
  Json all = s3.paginateAll("ListObjects", {{"Bucket", "bkt"}});
  ASSERT_EQ(all["Contents"].size(), 3u);
  EXPECT_EQ(all["Contents"][2]["Key"], "c");
  EXPECT_EQ(transport->requests[1].url, "http://127.0.0.1:9/bkt?marker=b");

  // DeleteRoute is not a listing, so asking for its pages is an error and not a single-page
  // result.
  EXPECT_THROW(ec2.paginate("DeleteRoute", Json::object()), ValueError);
}

// Tokens that take turns would page for ever: any token seen before stops the listing, and so
// does the page bound, and a token that is not UTF-8 text (no request can carry it); each is a
// PagingError naming the listing, the token's bytes escaped.
TEST_F(ClientTest, PagingStopsAtARepeatedTokenAndAtThePageBound) {
  // The token is pasted into the XML unescaped. A character reference is thus decoded by the
  // client's parser, and a raw byte such as 0xFF reaches it as it stands.
  auto page = [](const std::string& token) {
    return answer(200, "<DescribeVpcsResponse><vpcSet/><nextToken>" + token +
                           "</nextToken></DescribeVpcsResponse>");
  };
  struct Case {
    std::vector<std::string> tokens;
    int maxPages;
    std::string error;
  };
  // In the first case the third page returns t1 again, although the token just before it was t2:
  // comparing with the previous token alone would miss the cycle. In the third case all tokens
  // differ, and the third page still announces another one, so the bound of 3 stops it. The second
  // case uses U+202E, which reverses text direction, to check that the message shows it escaped.
  for (const Case& c :
       {Case{{"t1", "t2", "t1", "t2"},
             100,
             "The same next token was received twice listing DescribeVpcs: [\"t1\"]"},
        Case{{"t1&#x202e;", "t2", "t1&#x202e;"},
             100,
             "The same next token was received twice listing DescribeVpcs: [\"t1\\u202e\"]"},
        Case{{"t1", "t2", "t3", "t4"}, 3, "More than 3 pages listing DescribeVpcs"},
        Case{{"t1", "t2", "t3\xff"},
             100,
             "A next token that is not UTF-8 text was received listing DescribeVpcs"}}) {
    SCOPED_TRACE(c.error);
    transport->requests.clear();
    transport->answers.clear();
    for (const auto& t : c.tokens) transport->answers.push_back(page(t));
    // The options are copied from a fixture client to keep the fake transport and constant jitter,
    // and a new client is then built with the changed page bound.
    ClientOptions o = client("ec2").options();
    o.maxPages = c.maxPages;
    Client ec2("ec2", "us-east-1", kCredentials, o);
    try {
      // The callback returns true to ask for further pages, so only the client's own checks can
      // end the listing.
      ec2.paginate("DescribeVpcs", Json::object(), [](const Json&) { return true; });
      ADD_FAILURE() << "no error";
    } catch (const PagingError& e) {
      // Position 0 means that the message starts with the expected text; more may follow it.
      EXPECT_EQ(std::string(e.what()).find(c.error), 0u) << e.what();
      EXPECT_EQ(e.operation(), "DescribeVpcs");
    }
    // Each case ends on its third page, for its own reason, and no fourth request is made.
    EXPECT_EQ(transport->requests.size(), 3u);
  }
}

// A tool's permission check sees each call as its IAM action with the credentials that sign it;
// a call it refuses is never sent: the process ends at once.
TEST_F(ClientTest, ACallThePermissionCheckRefusesIsNeverSent) {
  // The IAM action is not always the service and operation joined: elbv2 has another prefix,
  // HeadBucket is governed by s3:ListBucket, and UploadPart by s3:PutObject.
  const struct {
    const char* service;
    const char* operation;
    const char* action;
  } cases[] = {
      {"ec2", "DescribeVpcs", "ec2:DescribeVpcs"},
      {"elbv2", "DescribeListeners", "elasticloadbalancing:DescribeListeners"},
      {"service-quotas", "GetServiceQuota", "servicequotas:GetServiceQuota"},
      {"directconnect", "DeleteVirtualInterface", "directconnect:DeleteVirtualInterface"},
      {"s3", "HeadBucket", "s3:ListBucket"},
      {"s3", "UploadPart", "s3:PutObject"},
      {"s3", "GetObject", "s3:GetObject"},
  };
  for (const auto& c : cases) EXPECT_EQ(iamAction(c.service, c.operation), c.action);

  std::vector<std::string> asked;
  // An empty string allows the call, and any other text refuses it and is printed as the reason.
  // The check outlives this client and refers to the local list asked, so it must be removed
  // before the test returns.
  setCallCheck([&](const std::string& action, const Credentials& signer) {
    asked.push_back(action + " " + signer.accessKeyId);
    return action == "ec2:DeleteRoute" ? "refused: " + action : "";
  });
  Client ec2 = client("ec2");
  EXPECT_THROW(ec2.call("DescribeVpcs"), http::TransportError);  // allowed, sent: no answer
  // The number is read rather than written down, because the failed read above is tried more than
  // once.
  const size_t sent = transport->requests.size();
  // EXPECT_EXIT runs the call in a child process, which must end with code 97 and print the
  // refusal to stderr. The child's entry in asked is not seen by this process.
  EXPECT_EXIT(ec2.call("DeleteRoute", {{"RouteTableId", "rtb-1"}}), testing::ExitedWithCode(97),
              "refused: ec2:DeleteRoute");
  setCallCheck({});
  // There is one entry even though the read was sent repeatedly: the check runs once for a call,
  // not once for each attempt.
  EXPECT_EQ(asked, std::vector<std::string>{"ec2:DescribeVpcs AKIDEXAMPLE"});
  EXPECT_EQ(transport->requests.size(), sent) << "the refused call went out";
}

TEST_F(ClientTest, DebugLogShowsTheCallButNoSecret) {
  auto handler = std::make_shared<CaptureHandler>();
  log::Logger& logger = log::getLogger(kLoggerName);
  logger.addHandler(handler);
  logger.setLevel(log::DEBUG);
  transport->answers = {
      answer(200,
             "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>ASIANEW</AccessKeyId>"
             "<SecretAccessKey>newSecretValue</SecretAccessKey><SessionToken>newSessionToken"
             "</SessionToken><Expiration>2026-01-01T00:00:00Z</Expiration></Credentials>"
             "</AssumeRoleResult></AssumeRoleResponse>")};
  Client sts = client("sts");
  Json result =
      sts.call("assume_role", {{"RoleArn", "arn:aws:iam::1:role/r"}, {"RoleSessionName", "s"}});
  // The logger is shared by the whole process. It is restored before the first assertion, since a
  // failing ASSERT would leave the test and skip any later cleanup.
  logger.removeHandler(handler);
  logger.setLevel(log::NOTSET);

  Credentials assumed = credentialsFromResult(result);
  EXPECT_EQ(assumed.secretAccessKey, "newSecretValue");
  // The timestamp is normalised: the trailing Z of the answer comes back as +00:00.
  EXPECT_EQ(result["Credentials"]["Expiration"], "2026-01-01T00:00:00+00:00");
  Client assumedClient = sts.withCredentials(assumed);
  EXPECT_EQ(assumedClient.credentials().sessionToken, "newSessionToken");

  // With no lines captured, the search for secrets below would pass without having looked at
  // anything.
  ASSERT_FALSE(handler->lines.empty());
  bool sawCall = false;
  // The offset 10 is the length of "Signature=". The signature is the last part of the header, so
  // the rest of the string is its value.
  const std::string signature =
      transport->header(0, "Authorization")
          .substr(transport->header(0, "Authorization").find("Signature=") + 10);
  for (const auto& line : handler->lines) {
    sawCall = sawCall || (line.find("sts.AssumeRole") != std::string::npos &&
                          line.find("arn:aws:iam::1:role/r") != std::string::npos);
    // The list covers both directions: what signed the request, and the new credentials that came
    // back in the response body.
    for (const std::string& secret :
         {kCredentials.secretAccessKey, kCredentials.sessionToken, signature,
          std::string("newSecretValue"), std::string("newSessionToken")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sawCall);
}

TEST_F(ClientTest, S3AddressesBucketsByHostUnlessThePathMustCarryThem) {
  transport->answers = {answer(200, "")};
  client("s3", "eu-west-1")
      .call("PutObject", {{"Bucket", "my-bucket"}, {"Key", "a/b c.txt"}, {"Body", "hi"}});
  // This name has capitals and a dot, so it is placed in the path; my-bucket above becomes part of
  // the host name.
  client("s3", "eu-west-1")
      .call("PutObject", {{"Bucket", "My.Bucket"}, {"Key", "k"}, {"Body", "hi"}});
  // With an explicit endpoint the bucket goes into the path even when its name would suit a host,
  // as a loopback address cannot take a bucket prefix.
  client("s3", "eu-west-1", "http://127.0.0.1:5000").call("HeadBucket", {{"Bucket", "my-bucket"}});
  // In a key the slash stays a path separator, while the space is encoded as %20.
  EXPECT_EQ(transport->requests[0].url, "https://my-bucket.s3.eu-west-1.amazonaws.com/a/b%20c.txt");
  EXPECT_EQ(transport->requests[0].body, "hi");
  EXPECT_EQ(transport->header(0, "x-amz-content-sha256"), sha256Hex("hi"));
  EXPECT_EQ(transport->requests[1].url, "https://s3.eu-west-1.amazonaws.com/My.Bucket/k");
  EXPECT_EQ(transport->requests[2].url, "http://127.0.0.1:5000/my-bucket");
}

TEST_F(ClientTest, S3BodiesCarryLocationConstraintAndContentMd5) {
  // This one answer serves both CreateBucket and the PutPublicAccessBlock call further down,
  // because the last answer repeats.
  transport->answers = {answer(200, "", {{"Location", "/bkt"}})};
  Client s3 = client("s3", "eu-central-1");
  // The caller passes no location: the client fills in the constraint from its own region,
  // eu-central-1.
  Json created = s3.call("CreateBucket", {{"Bucket", "bkt-1"}});
  EXPECT_EQ(created["Location"], "/bkt");
  EXPECT_NE(
      transport->requests[0].body.find("<LocationConstraint>eu-central-1</LocationConstraint>"),
      std::string::npos);

  s3.call("PutPublicAccessBlock", {{"Bucket", "bkt-1"},
                                   {"PublicAccessBlockConfiguration",
                                    {{"BlockPublicAcls", true},
                                     {"IgnorePublicAcls", true},
                                     {"BlockPublicPolicy", true},
                                     {"RestrictPublicBuckets", true}}}});
  const http::Request& put = transport->requests[1];
  EXPECT_EQ(put.url, "https://bkt-1.s3.eu-central-1.amazonaws.com/?publicAccessBlock");
  EXPECT_NE(put.body.find("<BlockPublicAcls>true</BlockPublicAcls>"), std::string::npos);
  // The digest is compared with one computed over the body as sent, so it must be taken after the
  // XML has been built.
  EXPECT_EQ(transport->header(1, "Content-MD5"), contentMd5(put.body));

  // The root element itself is the value here, with no member around it. The empty element in the
  // second answer must give null and not an empty string.
  transport->answers = {
      answer(
          200,
          R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/">eu-central-1</LocationConstraint>)"),
      answer(200, R"(<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"/>)")};
  EXPECT_EQ(s3.call("GetBucketLocation", {{"Bucket", "bkt-1"}})["LocationConstraint"],
            "eu-central-1");
  EXPECT_TRUE(s3.call("GetBucketLocation", {{"Bucket", "bkt-1"}})["LocationConstraint"].is_null());

  // us-east-1 needs no constraint (and refuses one).
  transport->requests.clear();
  transport->answers = {answer(200, "")};
  client("s3", "us-east-1").call("CreateBucket", {{"Bucket", "bkt-2"}});
  EXPECT_EQ(transport->requests[0].body, "");
}

TEST_F(ClientTest, S3FollowsTheBucketRegionOnce) {
  // The region comes from the response header, since the error body does not name it.
  transport->answers = {
      answer(301, "<Error><Code>PermanentRedirect</Code><Message>elsewhere</Message></Error>",
             {{"x-amz-bucket-region", "us-west-2"}}),
      answer(200, "<ListBucketResult><KeyCount>0</KeyCount></ListBucketResult>")};
  Client s3 = client("s3", "eu-west-1");
  Json listed = s3.call("ListObjectsV2", {{"Bucket", "far-bucket"}, {"Prefix", "p/"}});
  EXPECT_EQ(listed["KeyCount"], 0);
  ASSERT_EQ(transport->requests.size(), 2u);
  // The slash is encoded in a query value (p%2F), unlike in an object key within the path.
  EXPECT_EQ(transport->requests[1].url,
            "https://far-bucket.s3.us-west-2.amazonaws.com/?list-type=2&prefix=p%2F");
  // The repeated request must be signed anew for us-west-2; changing the host alone would leave a
  // scope for the wrong region.
  EXPECT_NE(transport->header(1, "Authorization").find("/us-west-2/s3/aws4_request"),
            std::string::npos);
  EXPECT_TRUE(sleeps.empty());

  // A second redirect is not followed.
  transport->requests.clear();
  // The two answers name different regions, so a client that kept following would send a third
  // request.
  transport->answers = {answer(301, "", {{"x-amz-bucket-region", "us-west-2"}}),
                        answer(301, "", {{"x-amz-bucket-region", "ap-south-1"}})};
  try {
    s3.call("HeadBucket", {{"Bucket", "far-bucket"}});
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    // The redirect has no body, so the status number serves as the error code.
    EXPECT_EQ(e.code(), "301");
  }
  EXPECT_EQ(transport->requests.size(), 2u);
}

TEST_F(ClientTest, SendSignsRawRequestsAgainstTheEndpoint) {
  transport->answers = {answer(200, "raw")};
  Client s3 = client("s3", "us-east-1", "http://127.0.0.1:5000");
  http::Request req;
  req.method = "GET";
  // A relative URL is appended to the endpoint, and its query string is kept.
  req.url = "/bkt/key?partNumber=1";
  // send() hands back the response body unparsed, unlike call(), which turns it into JSON.
  http::Response r = s3.send(req);
  EXPECT_EQ(r.body, "raw");
  EXPECT_EQ(transport->requests[0].url, "http://127.0.0.1:5000/bkt/key?partNumber=1");
  EXPECT_FALSE(transport->header(0, "Authorization").empty());
  EXPECT_FALSE(transport->header(0, "X-Amz-Security-Token").empty());
}

TEST(ServiceModels, EveryListedOperationIsEmbedded) {
  // The count has to be updated whenever a service is added to or removed from the embedded
  // models.
  EXPECT_EQ(ServiceModel::embeddedServices().size(), 7u);
  auto s3 = ServiceModel::embedded("s3");
  EXPECT_EQ(s3->protocol(), "rest-xml");
  // This flag marks operations that need a body checksum; the S3 body test sees the resulting
  // Content-MD5 header on this same operation.
  EXPECT_TRUE(s3->operation("put_public_access_block").checksumRequired);
  EXPECT_EQ(
      ServiceModel::embedded("ec2")->operation("DescribeRouteTables").paginator->at("result_key"),
      "RouteTables");
  EXPECT_THROW(ServiceModel::embedded("lambda"), ValueError);
}

}  // namespace
}  // namespace platform::aws::client_test

namespace platform::aws::client_test {
namespace {

// The build refuses an operation list that names something the models do not have.
TEST(ServiceModels, GeneratorRefusesUnknownOperations) {
  const std::string dir = testing::TempDir();
  const std::string ops = dir + "/aws_ops_unknown.txt";
  {
    // The inner scope closes the stream, so the list is on disk before the generator reads it.
    std::ofstream out(ops);
    // A valid operation comes before the unknown one, so a single bad entry must be enough to fail
    // the whole run.
    out << "# comment\nec2 DescribeVpcs\nec2 DescribeNothing\n";
  }
  // The run needs the system's Python and the botocore data directory. The output goes to the
  // temporary directory, away from the real generated models, and the expected error text is
  // discarded.
  const std::string command =
      "/usr/bin/python3 " + std::string(ORVIK_SOURCE_ROOT) +
      "/platform/aws/gen_models.py /usr/lib/python3/dist-packages/botocore/data " + ops + " " +
      dir + "/aws_models_unknown.cpp 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace platform::aws::client_test
