/*
 * Runs a gateway lookup once during construction, logs how its answer compares with the configured
 * id, and keeps the answer. The lookup is passed in as a function, so the comparison does not
 * depend on an EC2 client.
 */
#include "orvik/res/tgw.h"

#include "orvik/aws.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "orvik/jsonread.h"

namespace orvik::res {

namespace {
using platform::item;

}  // namespace

// The lambda holds the client by reference, which is enough because the delegated constructor
// calls it before returning and does not store it.
Tgw::Tgw(platform::aws::Client& ec2_client, const platform::Json& regionObj)
    : Tgw([&ec2_client] { return orvik::Aws::getTgwId(ec2_client); }, regionObj) {}

Tgw::Tgw(const TgwLookup& lookup, const platform::Json& regionObj)
    : logger(&platform::log::getLogger("orvik.res.tgw")) {
  logger->info("- Discover TGW");
  const std::optional<std::string> found = lookup();
  if (!found) {
    logger->warning("  **Alert** no TGW found for VPCs in " + jsonOrText(item(regionObj, "region")));
  } else {
    // A region entry that leaves diy_tgw_id out configures no gateway, as a null one does.
    static const platform::Json kNone;
    const platform::Json& given = regionObj.is_object() && regionObj.contains("diy_tgw_id")
                                      ? regionObj.at("diy_tgw_id")
                                      : kNone;
    if (given.is_null()) {
      logger->info("  no given tgw, discovered " + *found);
    } else if (given.is_string() && given.get<std::string>() == *found) {
      logger->info("  given tgwId " + *found + " matches the one discovered " + *found);
    } else {
      logger->warning("  **Alert** given " + jsonOrText(given) + " does not match the one discovered " +
                      *found);
    }
  }
  // The discovered id is kept on a mismatch too, and stays empty when nothing was found.
  tgwId = found;
}

}  // namespace orvik::res
