/*
 * Reads a gateway's id and tags from its JSON description once, at construction, then renders
 * shell lines from the stored ids.
 */
#include "orvik/res/Igw.h"

#include "orvik/hcl.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "orvik/jsonread.h"

namespace orvik::res {

namespace {
using platform::item;

}  // namespace

Igw::Igw(const platform::Json& igw, const std::string& vpcId_) : vpcId(vpcId_) {
  igwId = jsonOrText(item(igw, "InternetGatewayId"));
  for (const auto& tag : item(igw, "Tags")) {
    tags[jsonOrText(item(tag, "Key"))] = item(tag, "Value");
  }
}

// Import and undo both take the address from here, so the undo line removes the same state entry
// that the import line creates.
std::string Igw::address() const { return "aws_internet_gateway.igw-" + vpcId; }

void Igw::toTfImport(std::ostream& outfile, int) const {
  writeText(outfile, "terraform import " + shellQuote(address()) + " " + shellQuote(igwId) + "\n");
  platform::log::getLogger("res").info("  imported igw: " + igwId);
}

void Igw::toUndoTfImport(std::ostream& outfile, int) const {
  writeText(outfile, "terraform state rm " + shellQuote(address()) + "\n");
}

}  // namespace orvik::res
