// Where a service of a region is reached and which region its signature names.
#pragma once

#include <string>

namespace platform::aws {

struct Endpoint {
  std::string url;            // scheme://host[:port][/path], no trailing slash
  std::string signingRegion;  // the region SigV4 signs with
};

// serviceId is the model's endpointPrefix ("ec2", "s3", "sts", "iam", "elasticloadbalancing",
// "directconnect", "servicequotas"; "elbv2" and "service-quotas" are accepted too).
// modelServiceId is the model's serviceId ("EC2", "Service Quotas", ...), which names the
// per-service override AWS_ENDPOINT_URL_<SERVICE ID upper-cased, blanks as underscores>;
// when empty, the endpoint prefix upper-cased stands in for it.
//
// Overrides, in order: AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL; both are ignored when
// AWS_IGNORE_CONFIGURED_ENDPOINT_URLS=true. Without one:
//   https://<prefix>.<region>.amazonaws.com (China regions: .amazonaws.com.cn);
//   IAM is global: https://iam.amazonaws.com signed for us-east-1 (China: iam.cn-north-1...,
//   signed for cn-north-1; GovCloud: iam.us-gov.amazonaws.com signed for us-gov-west-1);
//   STS is regional; S3 in us-east-1 is https://s3.amazonaws.com.
// Throws platform::ValueError for a region that is not a valid host label.
Endpoint resolveEndpoint(const std::string& serviceId, const std::string& region,
                         const std::string& modelServiceId = "");

// "AWS_ENDPOINT_URL_SERVICE_QUOTAS" for "Service Quotas".
std::string endpointOverrideVariable(const std::string& modelServiceId);

}  // namespace platform::aws
