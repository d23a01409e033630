// One custom SNAT policy as the configuration gives it. Resolving it against a spoke gateway
// record replaces "$<field>" references by that record's fields and yields an XlatRule.
#pragma once

#include "orvik/res/LeafCard.h"
#include "orvik/res/XlatRule.h"
#include "platform/value/json.h"

namespace platform::log {
class Logger;
}

namespace orvik::res {

class XlatRuleDoc {
 public:
  // The policy for all traffic out of eth0 to the gateway's own address; src_ip is the fifth
  // of its six entries.
  static const platform::Json DEFAULT_POLICY;
  // A fresh copy of DEFAULT_POLICY with src_ip set to srcIp, in place.
  static platform::Json composeDefaultPolicy(const platform::Json& srcIp);

  explicit XlatRuleDoc(platform::Json yamlPolicy);

  // Resolves the policy against `spoke` (may be null: then no reference resolves). A reference
  // that names no field of the record is logged at ERROR and kept as text. A policy key that
  // is no XlatRule field raises TypeError; a policy that is not a map raises TypeError.
  XlatRule returnXlatRule(const Spoke* spoke) const;
  XlatRule returnXlatRule(const Spoke& spoke) const { return returnXlatRule(&spoke); }

  const platform::Json& policy() const { return yamlPolicy_; }

  platform::log::Logger* logger;

 private:
  platform::Json yamlPolicy_;
};

}  // namespace orvik::res
