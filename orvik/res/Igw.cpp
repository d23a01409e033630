#include "orvik/res/Igw.h"

#include "orvik/hcl.h"
#include "platform/log/log.h"
#include "platform/value/errors.h"

namespace orvik::res {

namespace {
const platform::Json& required(const platform::Json& map, const std::string& key) {
  if (!map.is_object() || !map.contains(key)) throw platform::KeyError(key);
  return map.at(key);
}

std::string text(const platform::Json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}
}  // namespace

Igw::Igw(const platform::Json& igw, const std::string& vpcId_) : vpcId(vpcId_) {
  igwId = text(required(igw, "InternetGatewayId"));
  for (const auto& tag : required(igw, "Tags")) {
    tags[text(required(tag, "Key"))] = required(tag, "Value");
  }
}

std::string Igw::address() const { return "aws_internet_gateway.igw-" + vpcId; }

void Igw::toTfImport(std::ostream& outfile, int) const {
  writeText(outfile, "terraform import " + shellQuote(address()) + " " + shellQuote(igwId) + "\n");
  platform::log::getLogger("res").info("  imported igw: " + igwId);
}

void Igw::toUndoTfImport(std::ostream& outfile, int) const {
  writeText(outfile, "terraform state rm " + shellQuote(address()) + "\n");
}

}  // namespace orvik::res
