/*
 * Checks how a service prefix, a region and a model's service id turn into an endpoint URL and a
 * signing region. The fixture first clears the override variables, so a test sees the standard
 * hosts unless it sets an override itself. Tables of cases go through one helper, which resolves
 * each row and compares both results, because the signing region can differ from the region asked
 * for.
 */
#include "platform/aws/endpoints.h"

#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "tests/support/env_support.h"

namespace endpoints_test {

namespace aws = platform::aws;

namespace {

class Endpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name :
         {"AWS_ENDPOINT_URL", "AWS_ENDPOINT_URL_EC2", "AWS_ENDPOINT_URL_S3",
          "AWS_ENDPOINT_URL_SERVICE_QUOTAS", "AWS_ENDPOINT_URL_IAM",
          "AWS_ENDPOINT_URL_ELASTIC_LOAD_BALANCING_V2", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS"})
      env_.unset(name);
  }
  testsupport::ScopedEnv env_;
};

// An empty modelId stands for a caller that has only the service prefix and no model.
struct Case {
  std::string service, region, modelId, url, signingRegion;
};

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names the row in a failure message, since all rows share the same two expectations.
    SCOPED_TRACE(c.service + " " + c.region);
    aws::Endpoint e = aws::resolveEndpoint(c.service, c.region, c.modelId);
    EXPECT_EQ(e.url, c.url);
    EXPECT_EQ(e.signingRegion, c.signingRegion);
  }
}

TEST_F(Endpoints, StandardHosts) {
  // IAM shows why both fields are checked: eu-central-1 resolves to a host without a region and
  // signs for us-east-1, while cn-northwest-1 signs for cn-north-1. S3 drops the region from its
  // host in us-east-1 only, of the two regions listed. The elbv2 prefix leads to the same host as
  // elasticloadbalancing.
  expectAll({
      {"ec2", "eu-west-1", "EC2", "https://ec2.eu-west-1.amazonaws.com", "eu-west-1"},
      {"ec2", "cn-north-1", "EC2", "https://ec2.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"sts", "us-east-1", "STS", "https://sts.us-east-1.amazonaws.com", "us-east-1"},
      {"sts", "ap-southeast-2", "STS", "https://sts.ap-southeast-2.amazonaws.com",
       "ap-southeast-2"},
      {"iam", "eu-central-1", "IAM", "https://iam.amazonaws.com", "us-east-1"},
      {"iam", "cn-northwest-1", "IAM", "https://iam.cn-north-1.amazonaws.com.cn", "cn-north-1"},
      {"iam", "us-gov-east-1", "IAM", "https://iam.us-gov.amazonaws.com", "us-gov-west-1"},
      {"s3", "us-east-1", "S3", "https://s3.amazonaws.com", "us-east-1"},
      {"s3", "eu-west-2", "S3", "https://s3.eu-west-2.amazonaws.com", "eu-west-2"},
      {"elasticloadbalancing", "us-west-2", "Elastic Load Balancing v2",
       "https://elasticloadbalancing.us-west-2.amazonaws.com", "us-west-2"},
      {"elbv2", "us-west-2", "", "https://elasticloadbalancing.us-west-2.amazonaws.com",
       "us-west-2"},
      {"directconnect", "eu-west-1", "Direct Connect",
       "https://directconnect.eu-west-1.amazonaws.com", "eu-west-1"},
      {"servicequotas", "eu-west-1", "Service Quotas",
       "https://servicequotas.eu-west-1.amazonaws.com", "eu-west-1"},
  });
}

TEST_F(Endpoints, OverridesFromTheEnvironment) {
  // The trailing slash must be gone from the resolved URL, as the first row below expects.
  env_.set("AWS_ENDPOINT_URL", "http://127.0.0.1:5000/")
      .set("AWS_ENDPOINT_URL_S3", "http://127.0.0.1:6000")
      .set("AWS_ENDPOINT_URL_SERVICE_QUOTAS", "http://127.0.0.1:7000");
  // A service's own variable beats the general one, and an override replaces only the URL: IAM
  // still signs for us-east-1. With no model id, "servicequotas" has no underscore to match
  // SERVICE_QUOTAS, so it falls back to the general address, while "s3" gives the same variable
  // name either way.
  expectAll({
      {"ec2", "eu-west-1", "EC2", "http://127.0.0.1:5000", "eu-west-1"},
      {"iam", "eu-west-1", "IAM", "http://127.0.0.1:5000", "us-east-1"},
      {"s3", "us-east-1", "S3", "http://127.0.0.1:6000", "us-east-1"},
      {"servicequotas", "eu-west-1", "Service Quotas", "http://127.0.0.1:7000", "eu-west-1"},
      // Without the model's service id, the prefix names the variable.
      {"s3", "eu-west-1", "", "http://127.0.0.1:6000", "eu-west-1"},
      {"servicequotas", "eu-west-1", "", "http://127.0.0.1:5000", "eu-west-1"},
  });
  EXPECT_EQ(aws::endpointOverrideVariable("Elastic Load Balancing v2"),
            "AWS_ENDPOINT_URL_ELASTIC_LOAD_BALANCING_V2");
  // The overrides above remain set, so the standard host proves that this switch turns them off.
  env_.set("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS", "true");
  expectAll({{"ec2", "eu-west-1", "EC2", "https://ec2.eu-west-1.amazonaws.com", "eu-west-1"}});
}

TEST_F(Endpoints, RegionMustBeAHostLabel) {
  // The region becomes part of the host name, so an empty value, a dot, slash or space, an
  // upper-case letter or a leading hyphen must be refused before a URL is built.
  for (const char* bad : {"", "eu-west-1.evil.example/", "EU-WEST-1", "us east", "-x"})
    EXPECT_THROW(aws::resolveEndpoint("ec2", bad), platform::ValueError) << bad;
}

}  // namespace

}  // namespace endpoints_test
