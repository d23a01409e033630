/*
 * Builds the URL and signing region for a service from fixed naming rules, then lets environment
 * variables replace the URL. The region is checked first because it becomes part of a host name.
 * An override leaves the signing region as the rules set it.
 */
#include "platform/aws/endpoints.h"

#include <cctype>
#include <cstdlib>

#include "platform/value/errors.h"

namespace platform::aws {

namespace {

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// The region has to fit in one DNS label, hence the limit of 63 characters and no hyphen at either
// end. Upper case is refused, not folded.
bool validRegion(const std::string& region) {
  if (region.empty() || region.size() > 63 || region.front() == '-' || region.back() == '-')
    return false;
  for (char c : region)
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-'))
      return false;
  return true;
}

std::string withoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string canonicalPrefix(const std::string& serviceId) {
  if (serviceId == "elbv2") return "elasticloadbalancing";
  if (serviceId == "service-quotas") return "servicequotas";
  return serviceId;
}

}  // namespace

std::string endpointOverrideVariable(const std::string& modelServiceId) {
  std::string name = "AWS_ENDPOINT_URL_";
  for (char c : modelServiceId) {
    if (c == ' ' || c == '-')
      name += '_';
    else
      name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

Endpoint resolveEndpoint(const std::string& serviceId, const std::string& region,
                         const std::string& modelServiceId) {
  // This also applies to services whose URL does not contain the region, so IAM needs a valid one
  // too.
  if (!validRegion(region))
    throw ValueError("Provided region_name '" + region + "' doesn't match a supported format.");
  const std::string prefix = canonicalPrefix(serviceId);
  const bool china = region.rfind("cn-", 0) == 0;
  const bool gov = region.rfind("us-gov-", 0) == 0;
  const std::string dns = china ? "amazonaws.com.cn" : "amazonaws.com";

  Endpoint e;
  e.signingRegion = region;
  if (prefix == "iam") {
    if (china) {
      e.url = "https://iam.cn-north-1.amazonaws.com.cn";
      e.signingRegion = "cn-north-1";
    } else if (gov) {
      e.url = "https://iam.us-gov.amazonaws.com";
      e.signingRegion = "us-gov-west-1";
    } else {
      e.url = "https://iam.amazonaws.com";
      e.signingRegion = "us-east-1";
    }
  } else if (prefix == "s3" && region == "us-east-1") {
    e.url = "https://s3.amazonaws.com";
  } else {
    e.url = "https://" + prefix + "." + region + "." + dns;
  }

  std::string ignore = env("AWS_IGNORE_CONFIGURED_ENDPOINT_URLS");
  for (char& c : ignore) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ignore != "true") {
    // With no modelServiceId the canonical prefix is used: "elbv2" looks up
    // AWS_ENDPOINT_URL_ELASTICLOADBALANCING.
    std::string url =
        env(endpointOverrideVariable(modelServiceId.empty() ? prefix : modelServiceId));
    if (url.empty()) url = env("AWS_ENDPOINT_URL");
    // Only the URL changes: IAM for eu-west-1 sent to a local endpoint is still signed for
    // us-east-1.
    if (!url.empty()) e.url = withoutTrailingSlash(url);
  }
  return e;
}

}  // namespace platform::aws
