/*
 * Turns a configured SNAT policy into an XlatRule. References are looked up in the spoke record
 * first, and the XlatRule constructor then checks the field names and fills in defaults.
 */
#include "orvik/res/XlatRuleDoc.h"

#include "platform/log/log.h"
#include "platform/value/errors.h"

namespace orvik::res {

const platform::Json XlatRuleDoc::DEFAULT_POLICY = {
    {"connection", "None"}, {"interface", "eth0"},   {"new_src_ip", "$private_ip"},
    {"protocol", "all"},    {"src_ip", "0.0.0.0/0"}, {"apply_route_entry", "true"}};

platform::Json XlatRuleDoc::composeDefaultPolicy(const platform::Json& srcIp) {
  // Working on a copy leaves the shared constant unchanged for later calls.
  platform::Json policy = DEFAULT_POLICY;
  policy["src_ip"] = srcIp;
  return policy;
}

XlatRuleDoc::XlatRuleDoc(platform::Json yamlPolicy)
    : logger(&platform::log::getLogger("orvik.res.XlatRuleDoc")),
      yamlPolicy_(std::move(yamlPolicy)) {}

XlatRule XlatRuleDoc::returnXlatRule(const Spoke* spoke) const {
  if (!yamlPolicy_.is_object()) throw platform::TypeError("snat policy is not a mapping");
  platform::Json resolved = platform::Json::object();
  for (const auto& [key, value] : yamlPolicy_.items()) {
    resolved[key] = value;
    if (!value.is_string()) continue;
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text[0] != '$') continue;
    // "$private_ip" asks the record for "private_ip". A known field that is still empty resolves
    // to empty text without an error.
    const auto field = spoke ? spoke->field(text.substr(1)) : std::nullopt;
    if (field) {
      resolved[key] = *field;
    } else {
      // The "$" text already stored in resolved stays as the value.
      logger->error("**Error** unknown snat_policy attribute value " + text);
    }
  }
  return XlatRule(resolved);
}

}  // namespace orvik::res
