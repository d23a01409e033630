/*
 * Reads the configured ranges as texts or parsed networks and tests a subnet against them.
 * Validation enters at the chain's head, which looks up krvn_cidr through RunScope and hands the
 * subnet to the list link only when that value is null. RunScope's layers must therefore be set
 * before validate is called. An overlap is only logged, whereas a malformed range throws and ends
 * the check.
 */
#include "orvik/core/KrvnRangeChecker.h"

#include <algorithm>

#include "orvik/core/RunScope.h"
#include "platform/log/log.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::core {

using platform::Json;
using platform::net::IpNetwork;

namespace {

platform::log::Logger& logger() { return platform::log::getLogger("orvik.core.KrvnRangeChecker"); }

// A configured range: strict, so host bits set are an error; a bare address is a /32 or /128.
IpNetwork parseRange(const Json& value) {
  if (!value.is_string()) {
    throw platform::ValueError(platform::repr(value) +
                               " does not appear to be an IPv4 or IPv6 network");
  }
  return IpNetwork::parse(value.get<std::string>(), true);
}

void reportOverlap(const IpNetwork& subnet, const std::string& range) {
  logger().error("  **Error** existing subnet cidr " + subnet.str() + " overlaps krvn_cidr " +
                 range);
}

// `add_vpc_cidr` switches the check off unless it equals false: the boolean false or a number
// equal to zero; null, true, text or anything else skips the check.
using platform::equalsFalse;

}  // namespace

std::vector<std::string> rangeTexts(const std::string& joined) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = joined.find(',', start);
    std::string part = joined.substr(start, comma == std::string::npos ? comma : comma - start);
    const auto first = part.find_first_not_of(" \t");
    const auto last = part.find_last_not_of(" \t");
    out.push_back(first == std::string::npos ? "" : part.substr(first, last - first + 1));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::vector<std::string> krvnCidrParts(const Json& value) {
  // parseRange throws for every value that is not text, so the get_ref below is reached only with
  // a string.
  if (!value.is_string()) parseRange(value);  // throws the usual "not a network" error
  const std::vector<std::string> out = rangeTexts(value.get_ref<const std::string&>());
  if (out.size() > 2) {
    throw platform::ValueError(platform::repr(value) + " joins " + std::to_string(out.size()) +
                               " texts by \",\": krvn_cidr is one range, or the two ranges of "
                               "a gateway pair");
  }
  // Parsed only to refuse a bad part; the networks are dropped and the texts returned as written.
  for (const std::string& part : out) parseRange(Json(part));
  return out;
}

std::vector<IpNetwork> krvnCidrRanges(const Json& value) {
  std::vector<IpNetwork> out;
  for (const std::string& part : krvnCidrParts(value)) out.push_back(parseRange(Json(part)));
  return out;
}

Json krvnCidrText(const Json& value) {
  if (value.is_null()) return value;
  std::string text;
  // An empty `text` marks the first part. This holds because krvnCidrParts has refused empty parts
  // by now.
  for (const std::string& part : krvnCidrParts(value)) text += (text.empty() ? "" : ",") + part;
  return text;
}

void appendKrvnRanges(Json& cidrs, const Json& krvn) {
  // Only a text with a comma is parsed here. Any other value, null included, is appended
  // unchecked.
  if (krvn.is_string() && krvn.get<std::string>().find(',') != std::string::npos) {
    for (const IpNetwork& range : krvnCidrRanges(krvn)) cidrs.push_back(range.str());
  } else {
    cidrs.push_back(krvn);
  }
  std::sort(cidrs.begin(), cidrs.end(),
            [](const Json& a, const Json& b) { return platform::str(a) < platform::str(b); });
}

Validator* AbstractValidator::set_next(Validator* validator) {
  _next_validator = validator;
  return validator;
}

// Pure virtual, yet with a body: each link overrides it and calls it by its qualified name to pass
// the subnet on. At the end of the chain it does nothing.
void AbstractValidator::validate(const IpNetwork& subnet_cidr_ipaddr) {
  if (_next_validator != nullptr) _next_validator->validate(subnet_cidr_ipaddr);
}

void KrvnRangeChecker::validate(const IpNetwork& subnet_cidr_ipaddr) {
  RunScope& scope = RunScope::instance();
  const Json& krvnCidr = scope.getVpcContext("krvn_cidr");
  if (krvnCidr.is_null()) {
    AbstractValidator::validate(subnet_cidr_ipaddr);
    return;
  }
  // Once this returns, krvnCidr is known to be text with one or two ranges, which the
  // get<std::string>() below relies on.
  const std::vector<IpNetwork> ranges = krvnCidrRanges(krvnCidr);
  // The look-up throws when no layer holds the key; the configuration loader puts a default of
  // false into the `config` section.
  const Json& addVpcCidr = scope.getVpcContext("add_vpc_cidr");
  if (!equalsFalse(addVpcCidr)) return;
  for (const IpNetwork& range : ranges) {
    // A single range is named as configured; a part of a pair by its own text.
    if (subnet_cidr_ipaddr.overlaps(range)) {
      reportOverlap(subnet_cidr_ipaddr,
                    ranges.size() == 1 ? krvnCidr.get<std::string>() : range.str());
    }
  }
}

// Unlike the first link, this one does not read add_vpc_cidr, so its overlaps are logged whatever
// that key holds.
void KrvnCidrListValidator::validate(const IpNetwork& subnet_cidr_ipaddr) {
  const Json& krvnCidrs = RunScope::instance().getVpcContext("krvn_cidrs");
  // Null and an empty list (or any other empty value) mean "not set".
  if (!platform::truthy(krvnCidrs)) {
    AbstractValidator::validate(subnet_cidr_ipaddr);
    return;
  }
  if (!krvnCidrs.is_array()) {
    throw platform::ValueError("krvn_cidrs must be a list of ranges, not " +
                               platform::repr(krvnCidrs));
  }
  for (const Json& entry : krvnCidrs) {
    // Each entry goes to the parser whole, without splitting at commas. Text is assured after this
    // line, so the entry can be quoted as configured.
    const IpNetwork range = parseRange(entry);
    if (subnet_cidr_ipaddr.overlaps(range))
      reportOverlap(subnet_cidr_ipaddr, entry.get<std::string>());
  }
}

Validator* KrvnCidrValidation::getKrvnRangeChecker() {
  static KrvnRangeChecker head;
  static KrvnCidrListValidator list;
  // The initializer runs on the first call only, linking the two static objects before the head is
  // handed out.
  static Validator* const chain = [] {
    head.set_next(&list);
    return &head;
  }();
  return chain;
}

}  // namespace orvik::core
