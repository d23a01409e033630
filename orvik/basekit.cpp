/*
 * Turns the parsed YAML configuration into the flat settings the rest of the run works with, and
 * supplies the AWS clients, folders and log targets that go with them. Account values are written
 * into a settings map first, and values of a single VPC then replace them; VpcMap gives the
 * per-VPC readers direct access to the entries inside the region's configuration, so a change made
 * through it shows in the configuration itself. Optional settings mostly fall back to a default,
 * often with an alert, while required ones throw. Clients are built from temporary credentials
 * obtained by assuming a role. Logging goes through one named logger, apart from the per-VPC
 * resource reports, which share a logger that is re-pointed for each report.
 */
#include "orvik/basekit.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "orvik/aws.h"
#include "orvik/core/config.h"
#include "orvik/hcl.h"
#include "orvik/journalrig.h"
#include "orvik/recordfolder.h"
#include "orvik/res/Globals.h"
#include "orvik/source_root.h"
#include "orvik/tfhead.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/aws/sigv4.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik {

using platform::Json;
namespace fs = std::filesystem;

namespace {

platform::log::Logger& basekitLog() { return platform::log::getLogger("orvik.basekit"); }

// The name of a value's kind, for error texts.
using platform::kindName;

// The value under `key` of a map: KeyError when the key is missing, TypeError when `obj` is not
// a map (a null section included).
// `key in obj` for a map; TypeError for anything else.
bool has(const Json& obj, const std::string& key) {
  // A section written without keys arrives as null and throws here too, so callers that accept an
  // empty section must test for null before calling.
  if (!obj.is_object()) {
    throw platform::TypeError("argument of type '" + kindName(obj) + "' is not a map");
  }
  return obj.contains(key);
}

// Present and not null.
bool hasValue(const Json& obj, const std::string& key) {
  // Unlike has, anything that is not a map simply answers false, so this form suits sections that
  // may be null or absent.
  return obj.is_object() && obj.contains(key) && !obj.at(key).is_null();
}

// Works byte by byte. The lambda takes unsigned char because std::tolower is undefined for
// negative values, which bytes of non-ASCII text would be where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Settings such as tvo may be written as a YAML boolean or as text in any case; going through text
// and lower case lets later code compare against "true" and "false".
std::string lowerText(const Json& value) { return lower(platform::str(value)); }

// Text made only of whitespace gives an empty string, which readAccountOption relies on to spot a
// blank name. For " ab " first is 1 and last is 2, so the length is 2 - 1 + 1 = 2 and "ab"
// remains.
std::string strip(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  auto first = text.find_first_not_of(ws);
  if (first == std::string::npos) return "";
  auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

// Length in characters of UTF-8 text.
std::size_t charLength(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so counting the other bytes counts code
    // points: a two-byte "é" adds 1, not 2.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string join(const std::vector<std::string>& items, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A bad value of a list setting: what is wrong, naming the offending entry.
struct BadSetting : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A list of CIDR texts parsed strictly into canonical network texts.
Json parseNetworks(const Json& list, const std::string& name) {
  if (!list.is_array()) {
    throw BadSetting(name + " must be a list of address ranges, not " + platform::repr(list));
  }
  Json out = Json::array();
  for (const auto& entry : list) {
    try {
      // An entry that is not text makes get throw, and a malformed range makes parse throw; both
      // end in the handler below. One bad entry therefore rejects the whole list, and no partly
      // parsed list is returned.
      out.push_back(platform::net::IpNetwork::parse(entry.get<std::string>()).str());
    } catch (const std::exception&) {
      throw BadSetting(name + " entry " + platform::repr(entry) + " is not an address range");
    }
  }
  return out;
}

// Tag pairs {"Key": .., "Value": ..} from a list of maps with `key` and `value`.
Json parseTags(const Json& list, const std::string& name) {
  if (!list.is_array()) {
    throw BadSetting(name + " must be a list of tags, not " + platform::repr(list));
  }
  Json out = Json::array();
  for (const auto& entry : list) {
    // The key and value keep the type they had in the YAML; only their presence is checked. As
    // with the networks, one incomplete entry rejects the whole list.
    if (!entry.is_object() || !entry.contains("key") || !entry.contains("value")) {
      throw BadSetting(name + " entry " + platform::repr(entry) + " needs a key and a value");
    }
    Json pair = Json::object();
    pair["Key"] = entry.at("key");
    pair["Value"] = entry.at("value");
    out.push_back(std::move(pair));
  }
  return out;
}

// The value at section -> key; nullptr when the section or key is missing or the section is not
// a map: the list settings read that as "not configured".
const Json* lookup(const Json& tree, const std::string& section, const std::string& key) {
  if (!tree.is_object()) return nullptr;
  auto s = tree.find(section);
  if (s == tree.end() || !s->is_object()) return nullptr;
  auto k = s->find(key);
  if (k == s->end()) return nullptr;
  // The pointer leads into the caller's tree and is valid only while that tree lives and is not
  // changed. A key holding null still gives a pointer, so callers test for null separately.
  return &*k;
}

platform::aws::Credentials credentialsFrom(const Json& creds) {
  // Read in this order, so a map without one of them fails on the first missing.
  std::string accessKey = platform::item(creds, "AccessKeyId").get<std::string>();
  std::string secretKey = platform::item(creds, "SecretAccessKey").get<std::string>();
  std::string token = platform::item(creds, "SessionToken").get<std::string>();
  platform::aws::Credentials out;
  out.accessKeyId = accessKey;
  out.secretAccessKey = secretKey;
  out.sessionToken = token;
  return out;
}

// The common end of the client factories below: they differ in the service name they pass. Because
// credentialsFrom reads the map, a missing credential key throws here, before any client exists.
std::shared_ptr<platform::aws::Client> makeClient(const std::string& service,
                                                  const std::string& region, const Json& creds) {
  return std::make_shared<platform::aws::Client>(service, region, credentialsFrom(creds));
}

void banner(int level, char fill, const std::vector<std::string>& body) {
  Common::logBanner(basekitLog(), level, fill, body);
}

fs::path userBase() {
  // An empty HOME counts as unset, since it would otherwise give the relative path ".local". The
  // password database is asked next; the last resort is a literal "~", which the filesystem
  // library does not expand.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".local";
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
    return fs::path(pw->pw_dir) / ".local";
  }
  return fs::path("~") / ".local";
}

// The folder above the running program's bin/.
fs::path installPrefix() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "/usr/local";
  // The first parent_path drops the program's name and the second drops its folder:
  // /opt/orvik/bin/tool gives /opt/orvik. When the link cannot be read, /usr/local stands in.
  return exe.parent_path().parent_path();
}

}  // namespace

// ---------------------------------------------------------------- VpcMap

void VpcMap::set(const std::string& vpcId, Json* entry) {
  for (auto& [id, e] : entries_) {
    if (id == vpcId) {
      e = entry;
      return;
    }
  }
  entries_.emplace_back(vpcId, entry);
}

bool VpcMap::contains(const std::string& vpcId) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const auto& item) { return item.first == vpcId; });
}

// The method is const, yet the reference it hands out is not: callers can change the configuration
// entry behind it, as getSpokeAdvertisement does. An unknown id throws KeyError, which is how the
// per-VPC readers fail for a VPC that is not in the region.
Json& VpcMap::at(const std::string& vpcId) const {
  for (const auto& [id, e] : entries_) {
    if (id == vpcId) return *e;
  }
  throw platform::KeyError(vpcId);
}

// ---------------------------------------------------------------- data folder

std::vector<fs::path>& BASE_PATHS() {
  static std::vector<fs::path> bases = [] {
    std::vector<fs::path> out{userBase(), installPrefix()};
    std::error_code ec;
    fs::path dev = fs::canonical(fs::path(sourceRoot()), ec);
    if (!ec && !std::string(sourceRoot()).empty()) out.push_back(dev);
    return out;
  }();
  return bases;
}

fs::path _data_path_from_base(const fs::path& base_path) {
  return base_path / "migration" / "orvik_suite";
}

fs::path Common::get_data_path() {
  for (const auto& base : BASE_PATHS()) {
    fs::path candidate = _data_path_from_base(base);
    std::error_code ec;
    // The first existing folder wins, so a copy under the user's base hides an installed one. With
    // the error code form, a base that cannot be examined counts as not there and the search goes
    // on.
    if (fs::exists(candidate, ec)) return candidate;
  }
  throw FileNotFoundError("Orvik suite data directory could not be found.");
}

Json Common::convert_yaml_to_json(const fs::path& file_path, bool discovery_only) {
  return core::config::dump_to_dict(
      core::config::load_from_yaml(fs::path(file_path), discovery_only));
}

// ---------------------------------------------------------------- roles and credentials

std::string Common::get_role_arn(const Json& account_info) {
  const Json& accountId = platform::item(account_info, "account_id");
  const Json& roleName = platform::item(account_info, "role_name");
  return "arn:aws:iam::" + platform::str(accountId) + ":role/" + platform::str(roleName);
}

std::string Common::get_default_role_arn(const Json& account_id) {
  return "arn:aws:iam::" + platform::str(account_id) + ":role/" + "korvane-role-app";
}

// Asks STS to assume the role and returns the issued credentials map, which the client factories
// accept as it is. Without creds the request is signed with the environment's default credentials.
// No duration is sent, so STS applies its default of one hour. The flag logged decides only
// whether a failure is logged; the exception reaches the caller either way.
Json Common::get_temp_creds_for_account(const std::string& role_arn, const std::string& region_name,
                                        const std::optional<Json>& creds, permissions::Role role,
                                        bool logged) {
  Json reply;
  try {
    platform::aws::Credentials signing =
        creds ? credentialsFrom(*creds) : platform::aws::defaultCredentials();
    platform::aws::Client sts("sts", region_name, signing);
    Json params = Json::object();
    params["RoleArn"] = role_arn;
    params["RoleSessionName"] = "AssumeRoleSession1";
    reply = sts.call("AssumeRole", params);
  } catch (const std::exception& e) {
    if (logged) basekitLog().error("**Error** " + tfhead::inMessage(e.what()));
    throw;
  }
  const Json& issued = platform::item(reply, "Credentials");
  // noteRole ties the new access key id to the role it was issued for. The presence test must come
  // first, because operator[] on a const map with a missing key is undefined behaviour.
  if (issued.is_object() && issued.contains("AccessKeyId") && issued["AccessKeyId"].is_string()) {
    permissions::noteRole(issued["AccessKeyId"].get<std::string>(), role);
  }
  return issued;
}

// ---------------------------------------------------------------- global options

void Common::validateBoolean(const std::string& scope, const std::string& name, const Json& input) {
  if (input.is_boolean()) return;
  basekitLog().error("Invalid " + scope + " option " + name + ". Valid input is True or False.");
}

void Common::validateString(const std::string& scope, const std::string& name, const Json& input) {
  if (input.is_string()) return;
  basekitLog().error("Invalid " + scope + " option " + name + ". Valid input is a string");
}

// Copies the global options from data into YAML. Options in GLOBAL_ATTRIBUTE_LIST are optional,
// whereas the keys read with platform::item afterwards must be present. A missing one throws and
// leaves YAML filled up to that point. The config section itself can change too, since
// getSnatPolicies normalises its policies in place.
void Common::readGlobalConfigOption(Json& data, Json& YAML) {
  Json& config = platform::item(data, "config");
  for (const auto& [name, type] : GLOBAL_ATTRIBUTE_LIST) {
    if (has(config, name)) {
      const Json& value = config.at(name);
      if (type == "boolean") validateBoolean("Global", name, value);
      if (type == "string") validateString("Global", name, value);
      YAML[name] = value;
    } else {
      // An absent option still gets an entry, false for a boolean and empty text for the rest, so
      // later readers find the key.
      YAML[name] = type == "boolean" ? Json(false) : Json("");
    }
  }
  YAML["snat_policies"] = getSnatPolicies(config);
  YAML["import_resources"] = platform::item(config, "import_resources");
  YAML["tf_controller_access"] = platform::item(platform::item(data, "korvane"), "tf_controller_access");
  const Json& terraform = platform::item(data, "terraform");
  YAML["tf_cloud"] = platform::item(terraform, "tf_cloud");
  YAML["module_name"] = platform::item(terraform, "module_name");
  for (const char* key : {"terraform_version", "korvane_provider", "aws_provider"}) {
    // The double quotes become part of the stored text: a terraform_version of 1.5.0 is stored as
    // "1.5.0" with its quotes.
    YAML[key] = "\"" + platform::str(platform::item(terraform, key)) + "\"";
  }
  YAML["cleanup_vpc_cidrs"] = getVpcCidrs(data);
}

// ---------------------------------------------------------------- folders

void Common::setupTargetFolder(const Json& accounts_data, const std::string& input_file,
                               const std::string& target_location) {
  Json tag = getTmpFolderId(accounts_data, input_file);
  std::optional<std::string> tagText;
  // A null tag has to become an empty optional; passing it through str would turn it into text and
  // so into a tag.
  if (!tag.is_null()) tagText = platform::str(tag);
  res::Globals::setupAccountPath(target_location, tagText);
}

// Chooses the tag of the temporary folder. VPC_ID takes the id of the first VPC in the first
// region of the first account, YAML_ID derives the tag from the input file's name, and any other
// value gives null, meaning no tag.
Json Common::getTmpFolderId(const Json& data, const std::string& yamlFileName) {
  const Json& id = platform::item(platform::item(data, "terraform"), "tmp_folder_id");
  if (id == "VPC_ID") {
    // The explicit return type keeps this a reference into the configuration; without it each step
    // would copy a whole subtree. An empty list throws rather than calling front(), which is
    // undefined on an empty array.
    auto first = [](const Json& list) -> const Json& {
      if (!list.is_array()) throw platform::TypeError("'" + kindName(list) + "' is not a list");
      if (list.empty()) throw std::out_of_range("list index out of range");
      return list.front();
    };
    const Json& account = first(platform::item(data, "account_info"));
    const Json& region = first(platform::item(account, "regions"));
    const Json& vpc = first(platform::item(region, "vpcs"));
    return platform::item(vpc, "vpc_id");
  }
  if (id == "YAML_ID") return yamlFolderTag(yamlFileName);
  return nullptr;
}

std::string Common::yamlFolderTag(const std::string& yamlFileName) {
  return recordfolder::fileTag(yamlFileName);
}

// ---------------------------------------------------------------- account and VPC options

void Common::readAccountOption(const Json& account, Json& YAML) {
  auto& log = basekitLog();
  YAML["onboard_account"] = false;
  if (has(account, "onboard_account")) YAML["onboard_account"] = account.at("onboard_account");

  if (account.contains("account_name")) {
    const Json& name = account.at("account_name");
    // Stored before the type check, so a name that is not text is logged as an error but still
    // kept as written.
    YAML["account_name"] = name;
    if (!name.is_string()) {
      log.error("**Error** account_name must be a string");
    } else {
      std::string trimmed = strip(name.get<std::string>());
      YAML["account_name"] = trimmed;
      if (trimmed.empty()) {
        // A blank name is replaced by one made from the account id: "  " with account 123456789012
        // gives aws-123456789012.
        YAML["account_name"] = "aws-" + platform::str(platform::item(account, "account_id"));
      }
    }
  } else {
    log.error("**Error** missing account_name attribute");
  }

  if (account.contains("enable_spoke_egress")) {
    const Json& value = account.at("enable_spoke_egress");
    validateBoolean("account", "enable_spoke_egress", value);
    YAML["enable_spoke_egress"] = value;
  }
  YAML["tvo"] = lowerText(platform::item(account, "tvo"));
  YAML["max_tvo_performance"] = nullptr;
  const Json& maxTvo = platform::item(account, "max_tvo_performance");
  if (!maxTvo.is_null()) YAML["max_tvo_performance"] = lowerText(maxTvo);
  YAML["spoke_ha"] = lowerText(platform::item(account, "spoke_ha"));
  YAML["spoke_gw_size"] = platform::item(account, "spoke_gw_size");
}

// Adds one VPC's settings on top of what readAccountOption left in YAML. Some keys are always
// overwritten, even with null; those guarded by a test replace the account's value only when the
// VPC sets one. An unknown vpcId throws KeyError on the first read. The keys read with
// platform::item must be present in the entry, even if null.
void Common::readVpcOption(const VpcMap& vpcsInRegionObj, const std::string& vpcId, Json& YAML) {
  auto& log = basekitLog();
  YAML["spoke_gw_name"] = getSpokeGatewayName(vpcsInRegionObj, vpcId, VPC_NAME_MAX_LENGTH);
  YAML["transit_gw_name"] = getTransitGatewayName(vpcsInRegionObj, vpcId);
  const Json& entry = vpcsInRegionObj.at(vpcId);
  YAML["transit_gw_egress_name"] = platform::item(entry, "transit_gw_egress_name");
  YAML["spoke_advertisement"] = getSpokeAdvertisement(vpcsInRegionObj, vpcId);
  YAML["spoke_routes"] = getSpokeRoutes(vpcsInRegionObj, vpcId);
  YAML["domain"] = getSecurityDomain(vpcsInRegionObj, vpcId);
  YAML["inspection"] = getInspection(vpcsInRegionObj, vpcId);
  YAML["spoke_gw_tags"] = getSpokeGatewayTags(vpcsInRegionObj, vpcId);
  YAML["encrypt"] = get_encrypt(vpcsInRegionObj, vpcId);
  YAML["encrypt_key"] = platform::item(entry, "encrypt_key");

  // The test is for null and not for truth, so an explicit false on the VPC overrides a true on
  // the account.
  if (const Json& v = platform::item(entry, "enable_spoke_egress"); !v.is_null()) {
    YAML["enable_spoke_egress"] = v;
  }
  // Here the test is for truth: an empty size, like a null one, leaves the account's size in
  // force.
  if (const Json& v = platform::item(entry, "spoke_gw_size"); platform::truthy(v)) YAML["spoke_gw_size"] = v;
  if (const Json& v = platform::item(entry, "tvo"); !v.is_null()) YAML["tvo"] = lowerText(v);
  if (const Json& v = platform::item(entry, "krvn_cidr"); !v.is_null()) YAML["krvn_cidr"] = v;
  YAML["krvn_cidrs"] = platform::item(entry, "krvn_cidrs");
  YAML["eips"] = platform::item(entry, "eips");
  if (const Json& v = platform::item(entry, "max_tvo_performance"); !v.is_null()) {
    YAML["max_tvo_performance"] = lowerText(v);
  }

  // Checked after the overrides, so it judges the combined result: an account with
  // max_tvo_performance set and a VPC that turns tvo off is reported, although neither level is
  // wrong alone. The comparison with "false" works because both levels store tvo through
  // lowerText. The conflict is only logged, and the values stay.
  const bool tvoOff = YAML.contains("tvo") && YAML["tvo"] == "false";
  const bool maxTvoSet =
      YAML.contains("max_tvo_performance") && !YAML["max_tvo_performance"].is_null();
  if (tvoOff && maxTvoSet) {
    log.error("  **Error** max_tvo_performance can only be set when tvo is set to True");
  }

  if (const Json& v = platform::item(entry, "spoke_ha"); !v.is_null()) YAML["spoke_ha"] = lowerText(v);
  YAML["retain_peerings"] = platform::item(entry, "retain_peerings");
  YAML["retain_peering_cidrs"] = platform::item(entry, "retain_peering_cidrs");
}

// ---------------------------------------------------------------- TGW and clean-up settings

Json Common::getTgwByRegion(const Json& accounts_data) {
  if (has(accounts_data, "tgw")) {
    const Json& tgw = accounts_data.at("tgw");
    if (has(tgw, "tgw_by_region") && !tgw.at("tgw_by_region").is_null()) {
      return tgw.at("tgw_by_region");
    }
  }
  return Json::object();
}

Json Common::getVpcCidrs(const Json& accounts_data) {
  if (has(accounts_data, "cleanup")) {
    const Json& cleanup = accounts_data.at("cleanup");
    if (has(cleanup, "vpc_cidrs")) {
      const Json& cidrs = cleanup.at("vpc_cidrs");
      if (!cidrs.is_array() && !cidrs.is_object() && !cidrs.is_string()) {
        throw platform::TypeError("cleanup vpc_cidrs must be a list, not " + platform::repr(cidrs));
      }
      // An empty list, map or text counts as not configured and falls through to null. The type
      // test above runs first, so a number, a boolean or null throws instead of being taken for
      // empty.
      if (cidrs.is_string() ? !cidrs.get<std::string>().empty() : !cidrs.empty()) return cidrs;
    }
  }
  return nullptr;
}

Json Common::getCleanupResources(const Json& accounts_data) {
  try {
    return platform::item(platform::item(accounts_data, "cleanup"), "resources");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The region's own diy_tgw_id takes precedence over the tgw_by_region table: with "tgw-1" in the
// table and "tgw-2" on the region, the result is "tgw-2". Since presence alone decides, a null
// diy_tgw_id also replaces the table's id, and the alert is then logged. Null is returned when no
// id is left.
Json Common::getTgwInGivenRegion(const Json& regionObj, const Json& accounts_data,
                                 const Json& accountId) {
  Json tgwByRegion = getTgwByRegion(accounts_data);
  Json tgwId = nullptr;
  const Json& region = platform::item(regionObj, "region");
  if (tgwByRegion.is_object() && region.is_string() &&
      tgwByRegion.contains(region.get<std::string>())) {
    tgwId = tgwByRegion.at(region.get<std::string>());
  }
  if (regionObj.contains("diy_tgw_id")) tgwId = regionObj.at("diy_tgw_id");
  if (tgwId.is_null()) {
    basekitLog().warning("**Alert** missing tgw info for " + platform::str(accountId) + " in " +
                     platform::str(region));
  }
  return tgwId;
}

// ---------------------------------------------------------------- S3 bucket

S3BucketInfo Common::getS3BucketInfo(const Json& yamlObj) {
  S3BucketInfo info{nullptr, nullptr, nullptr};
  try {
    // The three fields are filled in this order and the first failure ends the reading. If
    // role_name is missing, s3Region is kept while s3RoleName and s3AccountNo stay null, even when
    // the account is configured.
    info.s3Region = platform::item(platform::item(platform::item(yamlObj, "aws"), "s3"), "region");
    info.s3RoleName = platform::item(platform::item(platform::item(yamlObj, "aws"), "s3"), "role_name");
    info.s3AccountNo = platform::item(platform::item(platform::item(yamlObj, "aws"), "s3"), "account");
  } catch (const std::exception&) {
    basekitLog().warning("  **Alert** Failed to read S3 attribute(s) in yaml");
  }
  return info;
}

Json Common::getS3BucketName(const Json& yamlObj) {
  try {
    return platform::item(platform::item(platform::item(yamlObj, "aws"), "s3"), "name");
  } catch (const std::exception&) {
    basekitLog().warning("  **Alert** Failed to read S3 name attribute in yaml");
    return nullptr;
  }
}

// ---------------------------------------------------------------- AWS clients

namespace {

// The roles of the transit gateway's owners the configuration names for a region, in the order
// they are assumed: the global owner's, then the region's own (which wins).
std::vector<std::string> diyRoleArns(const Json& regionObj, const Json& accounts_data) {
  auto arnOf = [](const Json& account, const Json& role) {
    return "arn:aws:iam::" + platform::str(account) + ":role/" + platform::str(role);
  };
  std::vector<std::string> arns;
  // A section written without any key (`tgw:`) is null: no global owner then.
  if (accounts_data.is_object() && accounts_data.contains("tgw") &&
      !accounts_data.at("tgw").is_null()) {
    const Json& tgw = accounts_data.at("tgw");
    if (!tgw.is_object()) {
      throw platform::TypeError("tgw must be a map, not '" + kindName(tgw) + "'");
    }
    // A half-written pair, an account without a role or the reverse, adds no ARN here; the same
    // holds for the region's pair below.
    if (hasValue(tgw, "tgw_account") && hasValue(tgw, "tgw_role")) {
      arns.push_back(arnOf(tgw.at("tgw_account"), tgw.at("tgw_role")));
    }
  }
  if (hasValue(regionObj, "diy_tgw_account") && hasValue(regionObj, "diy_tgw_role")) {
    arns.push_back(arnOf(regionObj.at("diy_tgw_account"), regionObj.at("diy_tgw_role")));
  }
  return arns;
}

}  // namespace

// Returns the client to use for the transit gateway: the one passed in when no owner role is
// configured, otherwise one built with the last role's credentials. Each role is assumed from the
// default credentials, not from the role before it. The roles that do not win are assumed too, so
// a failure on the global owner's role throws even when the region names its own.
std::shared_ptr<platform::aws::Client> Common::getDiyEc2Client(
    std::shared_ptr<platform::aws::Client> ec2_client, const Json& regionObj,
    const Json& accounts_data) {
  auto result = std::move(ec2_client);
  for (const std::string& arn : diyRoleArns(regionObj, accounts_data)) {
    // The region here is only where STS is called; the EC2 client below is made for the region in
    // regionObj.
    Json creds = get_temp_creds_for_account(arn, "us-east-1", std::nullopt,
                                            permissions::Role::TransitGateway);
    result = get_ec2_resource_handler(platform::str(platform::item(regionObj, "region")), creds)
                 .client;
  }
  return result;
}

std::optional<std::string> Common::getDiyRoleArn(const Json& regionObj, const Json& accounts_data) {
  const std::vector<std::string> arns = diyRoleArns(regionObj, accounts_data);
  if (arns.empty()) return std::nullopt;
  // The last ARN is the one whose credentials getDiyEc2Client ends up with, so the two methods
  // agree on the role as long as both use diyRoleArns.
  return arns.back();
}

Ec2Resource Common::get_ec2_resource_handler(const std::string& aws_region, const Json& creds) {
  return Ec2Resource{makeClient("ec2", aws_region, creds), aws_region};
}

std::shared_ptr<platform::aws::Client> Common::get_dc_client_handler(const std::string& aws_region,
                                                                     const Json& creds) {
  return makeClient("directconnect", aws_region, creds);
}

std::shared_ptr<platform::aws::Client> Common::get_sq_client_handler(const std::string& aws_region,
                                                                     const Json& creds) {
  return makeClient("service-quotas", aws_region, creds);
}

S3Resource Common::get_s3_resource_handler(const std::string& aws_region, const Json& creds) {
  return S3Resource{makeClient("s3", aws_region, creds), aws_region};
}

std::shared_ptr<platform::aws::Client> Common::get_elbv2_client(const std::string& aws_region,
                                                                const Json& creds) {
  return makeClient("elbv2", aws_region, creds);
}

std::shared_ptr<platform::aws::Client> Common::get_iam_client(const Json& creds) {
  // IAM is global: no region of ours is given. The environment's default region still picks
  // the partition (China, GovCloud); without one, the global endpoint of the main partition.
  std::string region = platform::aws::defaultRegion();
  return makeClient("iam", region.empty() ? "us-east-1" : region, creds);
}

// ---------------------------------------------------------------- address ranges, tags

Json Common::getFilterAttachmentSubnetFlag(const Json& yamlObj) {
  if (!has(yamlObj, "config")) return false;
  const Json& config = yamlObj.at("config");
  if (!has(config, "filter_tgw_attachment_subnet")) return false;
  return config.at("filter_tgw_attachment_subnet");
}

Json Common::getExpectVpcPrefixes(const Json& yamlObj) {
  const Json* value = lookup(yamlObj, "alert", "expect_vpc_prefixes");
  // Absent, null and malformed settings all end in an empty list, but only the malformed one is
  // reported.
  if (!value || value->is_null()) return Json::array();
  try {
    return parseNetworks(*value, "expect_vpc_prefixes");
  } catch (const BadSetting& bad) {
    basekitLog().warning(std::string("  **Alert** ") + bad.what() + "; no VPC range is expected");
    return Json::array();
  }
}

Json Common::getExpectDestCidrs(const Json& yamlObj) {
  try {
    // Returned as written: unlike expect_vpc_prefixes, the entries are not parsed or put into
    // canonical form.
    return platform::item(platform::item(yamlObj, "alert"), "expect_dest_cidrs");
  } catch (const std::exception&) {
    return Json::array();
  }
}

std::string Common::getTemplateFormat(const Json&) { return "combined"; }

Json Common::getAllowVpcCidr(const Json& yamlObj) {
  const Json* value = lookup(yamlObj, "config", "allow_vpc_cidrs");
  Json everything = Json::array({"0.0.0.0/0"});
  if (!value || value->is_null()) return everything;
  try {
    return parseNetworks(*value, "allow_vpc_cidrs");
  } catch (const BadSetting& bad) {
    // A typo must not pass unnoticed: the default lets every VPC range through.
    basekitLog().error(std::string("**Error** ") + bad.what() +
                   "; every VPC range is allowed (0.0.0.0/0)");
    return everything;
  }
}

// The default covers a missing key. A filter_cidrs written as null is present, so null comes back
// and not an empty list.
Json Common::getFilterCidrs(const Json& yamlAccountObj) {
  try {
    return platform::item(yamlAccountObj, "filter_cidrs");
  } catch (const std::exception&) {
    return Json::array();
  }
}

// Each configured {key, value} entry becomes a {Key, Value} pair, the spelling the AWS API uses
// for tags. A malformed list is dropped as a whole with an alert, and the run goes on without
// these tags.
Json Common::getSubnetTags(const Json& yamlObj) {
  const Json* value = lookup(yamlObj, "config", "subnet_tags");
  if (!value || value->is_null()) return Json::array();
  try {
    return parseTags(*value, "subnet_tags");
  } catch (const BadSetting& bad) {
    basekitLog().warning(std::string("  **Alert** ") + bad.what() + "; no subnet tags are added");
    return Json::array();
  }
}

Json Common::getRouteTableTags(const Json& yamlObj) {
  const Json* value = lookup(yamlObj, "config", "route_table_tags");
  if (!value || value->is_null()) return Json::array();
  try {
    return parseTags(*value, "route_table_tags");
  } catch (const BadSetting& bad) {
    basekitLog().warning(std::string("  **Alert** ") + bad.what() + "; no route table tags are added");
    return Json::array();
  }
}

// ---------------------------------------------------------------- per-VPC settings

namespace {

// The entry's value under key, or nullptr when missing or null. The entry must be a map.
const Json* vpcValue(const Json& entry, const std::string& key) {
  // The returned pointer leads into the entry itself, so it must not outlive the entry or a change
  // to it.
  if (!has(entry, key) || entry.at(key).is_null()) return nullptr;
  return &entry.at(key);
}

// The list's texts, or nullopt when it is not a list of texts.
std::optional<std::vector<std::string>> texts(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A map key as the JSON writer names it.
std::string tagKeyText(const Json& key) {
  switch (key.type()) {
    case Json::value_t::string:
      return key.get<std::string>();
    case Json::value_t::boolean:
      return key.get<bool>() ? "true" : "false";
    case Json::value_t::null:
      return "null";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return platform::dumpsPy(key);
    default:
      throw platform::TypeError("unhashable type: '" + kindName(key) + "'");
  }
}

}  // namespace

Json Common::getKrvnCidr(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  // With an empty map, at() would throw for every id; the early return makes "no VPCs" mean "no
  // range" instead.
  if (vpcsInRegionObj.empty()) return "";
  const Json& entry = vpcsInRegionObj.at(vpcId);
  if (const Json* v = vpcValue(entry, "krvn_cidr")) return *v;
  return "";
}

// Takes the second element of each two-element list: [a, b] and [c, d] give [b, d]. Both settings
// must be present; if either is missing, or a list has another length, the result is empty. A
// number or boolean is refused with TypeError rather than read as absent.
Json Common::getZorrelAz(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  if (vpcsInRegionObj.empty()) return Json::array();
  const Json& entry = vpcsInRegionObj.at(vpcId);
  const Json* az1 = vpcValue(entry, "spoke_gw_az1");
  const Json* az2 = vpcValue(entry, "spoke_gw_az2");
  if (!az1 || !az2) return Json::array();
  for (const Json* az : {az1, az2}) {
    if (az->is_number() || az->is_boolean()) {
      throw platform::TypeError("spoke_gw_az1 and spoke_gw_az2 must be lists, not " +
                                platform::repr(*az));
    }
  }
  if (az1->is_array() && az2->is_array() && az1->size() == 2 && az2->size() == 2) {
    return Json::array({az1->at(1), az2->at(1)});
  }
  return Json::array();
}

Json Common::getAccountName(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  const Json& entry = vpcsInRegionObj.at(vpcId);
  if (const Json* v = vpcValue(entry, "account_name")) return *v;
  return "";
}

Json Common::getSpokeGatewayName(const VpcMap& vpcsInRegionObj, const std::string& vpcId,
                                 int VPC_NAME_MAX_LENGTH) {
  auto& log = basekitLog();
  const Json& entry = vpcsInRegionObj.at(vpcId);
  const Json* v = vpcValue(entry, "spoke_gw_name");
  if (!v) return nullptr;
  if (!v->is_string()) {
    log.warning("  **Alert** Failed to read spoke_gw_name attribute in yaml");
    return nullptr;
  }
  // The limit is inclusive and counts characters, not bytes: with a limit of 30, a name of 30
  // characters passes and one of 31 is refused. A refused name gives null, the same as no name,
  // with the alert as the only difference.
  if (charLength(v->get<std::string>()) > static_cast<std::size_t>(VPC_NAME_MAX_LENGTH)) {
    log.warning(
        "  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke "
        "gateway name has to be shorter than " +
        std::to_string(VPC_NAME_MAX_LENGTH + 1) + " characters.");
    return nullptr;
  }
  return *v;
}

Json Common::getTransitGatewayName(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  const Json& entry = vpcsInRegionObj.at(vpcId);
  if (const Json* v = vpcValue(entry, "transit_gw_name")) return *v;
  return nullptr;
}

// Returns the ranges as one comma-separated text, or null when the setting is missing or holds
// anything but texts. An empty list gives empty text, not null.
Json Common::getSpokeAdvertisement(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  Json& entry = vpcsInRegionObj.at(vpcId);
  if (!vpcValue(entry, "spoke_advertisement")) return nullptr;
  Json& list = entry.at("spoke_advertisement");
  auto items = texts(list);
  if (!items) return nullptr;
  // Sorted by code point (byte order of UTF-8), and the entry keeps that order.
  std::sort(items->begin(), items->end());
  // Writes the sorted list back into the configuration entry, so this reader changes its input,
  // and anything that reads the entry later sees the new order.
  list = *items;
  return join(*items, ",");
}

Json Common::getSpokeRoutes(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  const Json& entry = vpcsInRegionObj.at(vpcId);
  const Json* v = vpcValue(entry, "spoke_routes");
  if (!v) return nullptr;
  auto items = texts(*v);
  if (!items) return nullptr;
  // Unlike the advertisement, routes keep the order in which they were written, and the entry is
  // not touched.
  return join(*items, ",");
}

Json Common::getSecurityDomain(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  const Json& entry = vpcsInRegionObj.at(vpcId);
  if (const Json* v = vpcValue(entry, "domain")) return *v;
  return nullptr;
}

Json Common::getInspection(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  const Json& entry = vpcsInRegionObj.at(vpcId);
  // The result is text, so a YAML boolean comes back as "true" or "false" and must not be tested
  // as a boolean.
  if (const Json* v = vpcValue(entry, "inspection")) return lowerText(*v);
  return nullptr;
}

Json Common::get_encrypt(const VpcMap& vpcs_in_region, const std::string& vpc_id) {
  const Json& entry = vpcs_in_region.at(vpc_id);
  if (const Json* v = vpcValue(entry, "encrypt")) return lowerText(*v);
  return nullptr;
}

// Builds a map in Terraform's syntax as one text: key Name with value web gives {"Name"= "web"}. A
// missing setting, or a malformed one, gives an empty JSON map instead of text, while an empty
// list gives the text {}.
Json Common::getSpokeGatewayTags(const VpcMap& vpcsInRegionObj, const std::string& vpcId) {
  const Json& entry = vpcsInRegionObj.at(vpcId);
  const Json* v = vpcValue(entry, "spoke_gw_tags");
  if (!v) return Json::object();
  try {
    if (!v->is_array()) throw platform::TypeError("spoke_gw_tags is not a list");
    Json tags = Json::object();
    for (const auto& element : *v) {
      const Json& key = platform::item(element, "key");
      const Json& value = platform::item(element, "value");
      // Collecting the tags in a map first removes duplicates: when a key appears twice, the later
      // value wins.
      tags[tagKeyText(key)] = value;
    }
    // "=" separates key and value; a ":" inside a key or value (ARNs, URLs) stays as written.
    std::vector<std::string> items;
    for (const auto& [key, value] : tags.items()) {
      items.push_back(platform::dumpsPy(Json(key)) + "= " + platform::dumpsPy(value));
    }
    return "{" + join(items, ", ") + "}";
  } catch (const std::exception&) {
    return Json::object();
  }
}

std::vector<std::string> Common::getCidrSplitLst(const Json& vpcCidr) {
  try {
    if (!vpcCidr.is_array()) return {};
    std::vector<platform::net::IpNetwork> networks;
    for (const auto& cidr : vpcCidr) {
      // Two halves; a single-address network stands for itself.
      for (auto half : platform::net::IpNetwork::parse(cidr.get<std::string>()).subnets()) {
        networks.push_back(half);
      }
    }
    std::vector<std::string> out;
    for (const auto& network : networks) out.push_back(network.str());
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// ---------------------------------------------------------------- further single settings

Json Common::getManagedTgwFlag(const Json& yamlObj) {
  if (!has(yamlObj, "managed_tgw")) return false;
  return yamlObj.at("managed_tgw");
}

namespace {
// Declared ahead because the caller below comes before the definition. Both blocks belong to the
// same unnamed namespace of this source file, so they name one function.
long long delaySetting(const Json& yamlObj);
}  // namespace

// A negative pause is no pause an operator meant: refused like any other malformed value.
long long Common::getTgwDeleteRouteDelay(const Json& yamlObj) {
  const long long seconds = delaySetting(yamlObj);
  if (seconds < 0) {
    throw platform::ValueError("delete_tgw_route_delay must not be negative: " +
                               std::to_string(seconds));
  }
  return seconds;
}

namespace {
// Reads the pause in seconds, 5 when the section or key is missing. Whole numbers are taken as
// they are, true and false as 1 and 0, fractions are cut toward zero, and text must be a plain
// whole number. Null, lists and maps throw. The sign is not checked here but in
// getTgwDeleteRouteDelay.
long long delaySetting(const Json& yamlObj) {
  if (!has(yamlObj, "switch_traffic")) return 5;
  const Json& section = yamlObj.at("switch_traffic");
  if (!has(section, "delete_tgw_route_delay")) return 5;
  const Json& value = section.at("delete_tgw_route_delay");
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Converting a double outside the range of long long is undefined behaviour. The bound lies
    // just under 2^63, about 9.223e18, so whatever passes fits. NaN and infinity are refused by
    // the first test.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
      throw platform::ValueError("delete_tgw_route_delay is not a whole number of seconds: " +
                                 platform::floatRepr(d));
    }
    // 2.9 becomes 2, and -0.5 becomes 0, which the negative check in the caller then accepts.
    return static_cast<long long>(std::trunc(d));
  }
  if (value.is_string()) {
    const std::string text = strip(value.get<std::string>());
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // std::stoll would stop at the first character it cannot use and read "7s" as 7, so the text
    // is checked first. " +7 " passes after stripping, while "7.5", "+" and empty text are
    // refused.
    const bool digits =
        i < text.size() && std::all_of(text.begin() + static_cast<long>(i), text.end(),
                                       [](unsigned char c) { return std::isdigit(c); });
    if (!digits) {
      throw platform::ValueError("delete_tgw_route_delay is not a whole number of seconds: " +
                                 platform::repr(value));
    }
    try {
      return std::stoll(text);
    } catch (const std::out_of_range&) {
      // The digits are known to be valid here, so the remaining failure is a number too large for
      // long long.
      throw platform::ValueError("delete_tgw_route_delay is out of range: " + text);
    }
  }
  throw platform::TypeError("delete_tgw_route_delay must be a number, not " +
                            platform::repr(value));
}
}  // namespace

// The S3 backend is on unless the configuration says otherwise; a value that is present is
// returned as written, without a type check.
Json Common::getEnableS3Backend(const Json& yamlObj) {
  if (!has(yamlObj, "terraform")) return true;
  const Json& terraform = yamlObj.at("terraform");
  if (!has(terraform, "enable_s3_backend")) return true;
  return terraform.at("enable_s3_backend");
}

// ---------------------------------------------------------------- banners

void Common::logBanner(platform::log::Logger& log, int level, char fill,
                       const std::vector<std::string>& body) {
  const std::string rule(45, fill);
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
  for (const auto& line : body) log.log(level, line);
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
}

void Common::logCommandOptions(const std::string& command) {
  banner(platform::log::WARNING, '#', {command});
}

void Common::logAccountHeader(const Json& account) {
  // Record by record: a missing key stops the banner after the lines already logged.
  auto& log = basekitLog();
  const int level = platform::log::WARNING;
  const std::string rule(45, '+');
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
  log.log(level, "    Account ID :  " + platform::str(platform::item(account, "account_id")));
  log.log(level, "    Role       :  " + platform::str(platform::item(account, "role_name")));
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
}

void Common::logRegionHeader(const Json& regionObj) {
  auto& log = basekitLog();
  const int level = platform::log::INFO;
  const std::string rule(45, '=');
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
  log.log(level, "    Region     :  " + platform::str(platform::item(regionObj, "region")));
  log.log(level, "");
  log.log(level, rule);
  log.log(level, "");
}

// Logs the banner for a VPC as EC2 describes it and returns its Name tag, or empty text without
// one. The texts are put together before the banner starts, so a missing VpcId throws without
// leaving a half-written banner.
std::string Common::logVpcHeader(const Json& vpc) {
  std::vector<Json> names;
  const Json tags = vpc.is_object() ? vpc.value("Tags", Json()) : Json();
  if (!tags.is_null()) {
    for (const auto& tag : tags) {
      if (platform::item(tag, "Key") == "Name") names.push_back(platform::item(tag, "Value"));
    }
  }
  Json cidrs = Json::array();
  const Json associations =
      vpc.is_object() ? vpc.value("CidrBlockAssociationSet", Json::array()) : Json::array();
  for (const auto& association : associations) {
    // Ranges in another state, such as one being disassociated or one that failed, are left out of
    // the banner.
    if (platform::item(platform::item(association, "CidrBlockState"), "State") == "associated") {
      cidrs.push_back(platform::item(association, "CidrBlock"));
    }
  }
  const std::string nameLine =
      names.empty() ? "    Vpc Name :" : "    Vpc Name : " + platform::str(names.front());
  banner(platform::log::INFO, '-',
         {nameLine, "    Vpc ID   : " + platform::str(platform::item(vpc, "VpcId")),
          "    CIDRs    : " + platform::repr(cidrs)});
  return names.empty() ? "" : platform::str(names.front());
}

void Common::logVgwRemovalHeader() { banner(platform::log::INFO, '-', {"    Delete VGWs"}); }

// The map points into regionObj's own vpcs list, which is why the parameter is not const.
// regionObj must outlive the map, and adding or removing VPCs in the list while the map is in use
// would leave its pointers dangling. When a vpc_id occurs twice, the later entry is the one found.
VpcMap Common::getVpcsInRegion(Json& regionObj) {
  Json& vpcs = platform::item(regionObj, "vpcs");
  if (!vpcs.is_array()) {
    throw platform::TypeError("vpcs must be a list, not '" + kindName(vpcs) + "'");
  }
  VpcMap map;
  for (auto& entry : vpcs) map.set(platform::str(platform::item(entry, "vpc_id")), &entry);
  return map;
}

// ---------------------------------------------------------------- controller credentials

std::pair<std::string, std::string> Common::getCtrlCredential(
    const std::optional<std::string>& ctrl_user) {
  std::optional<std::string> user;
  std::optional<std::string> password;
  if (const char* v = std::getenv("korvane_controller_user")) user = v;
  if (const char* v = std::getenv("korvane_controller_password")) password = v;
  // A user name given by the caller replaces the one from the environment, and the password is
  // then prompted for even if the environment holds one, so the two always come from the same
  // source.
  if (ctrl_user && !ctrl_user->empty()) {
    user = *ctrl_user;
    password = platform::sys::promptPassword("Korvane Controller Password:");
  } else if (!user || !password) {
    basekitLog().error("Missing Korvane controller username: --ctrl_user <user>");
    // Ends the run through an exception, so the stack unwinds and destructors run if it is caught
    // further up, which std::exit would not do for local objects.
    throw platform::sys::Exit{1};
  }
  return {*user, *password};
}

// ---------------------------------------------------------------- log location

Json& Common::initLogLocation(const Json& accounts_data) {
  return pointLogFiles(platform::str(platform::item(platform::item(accounts_data, "terraform"), "terraform_output")) +
                       "/log");
}

Json& Common::pointLogFiles(const std::string& folder) {
  std::error_code ec;
  // symlink_status does not follow links, so a link counts as existing even when its target is
  // missing, and create_directories is not called on it. If the folder cannot be created, the
  // exception goes to the caller.
  if (!fs::exists(fs::symlink_status(folder, ec))) fs::create_directories(folder);
  Json& config = journalrig::logging_config();
  // Changes the configuration that logging_config returns in place, and gives the same object back
  // to the caller. The main log and the alert log end up side by side in one folder.
  config["handlers"]["logConsoleHandler"]["filename"] = folder + "/orvik.log";
  config["handlers"]["alertHandler"]["filename"] = folder + "/orvik.alert.log";
  return config;
}

// A missing label is noted in the log and gives null; a label written as null gives the same
// result without the note.
Json Common::getLabel(const Json& accounts_data) {
  try {
    return platform::item(accounts_data, "label");
  } catch (const std::exception&) {
    basekitLog().info("**alert** attribute \"label\" missing");
    return nullptr;
  }
}

Json Common::getTerraformModuleSrcAttribute(const Json& accounts_data) {
  auto& log = basekitLog();
  try {
    // The handler below covers a missing terraform section as well as a missing module_source, so
    // both lead to DEFAULT_MODULE_SOURCE.
    const Json& source = platform::item(platform::item(accounts_data, "terraform"), "module_source");
    log.info("- Module source \"" + platform::str(source) + "\"");
    return source;
  } catch (const std::exception&) {
    log.info(std::string("- Default module source \"") + DEFAULT_MODULE_SOURCE + "\"");
    return DEFAULT_MODULE_SOURCE;
  }
}

bool Common::getReGenerateCommonTf(const Json& accounts_data) {
  const Json* value = nullptr;
  try {
    value = &platform::item(platform::item(accounts_data, "terraform"), "regenerate_common_tf");
  } catch (const std::exception&) {
    return true;
  }
  // Only a real boolean can turn regeneration off. The quoted text "false" is not one: it is
  // reported and the answer stays true, as it is for a missing key.
  if (value->is_boolean()) return value->get<bool>();
  basekitLog().warning("**Alert** expect True or False input for regenerate_common_tf, but got \"" +
                   platform::str(*value) + "\" instead.");
  return true;
}

// Normalises apply_route_entry in each policy to lower-case text, with "false" where it is absent,
// and returns a copy of the list. The caller's configuration is changed as well. A policy that is
// not a map gives null for the whole list without a message, and the policies before it stay
// normalised.
Json Common::getSnatPolicies(Json& data) {
  try {
    Json& policies = platform::item(data, "snat_policies");
    if (policies.is_null()) return nullptr;
    if (!policies.is_array()) {
      basekitLog().error("**Error** snat_policies is NOT a list of dictionary");
      return nullptr;
    }
    for (auto& policy : policies) {
      if (!policy.is_object()) throw platform::TypeError("a SNAT policy must be a map");
      if (!policy.contains("apply_route_entry")) {
        policy["apply_route_entry"] = "false";
      } else {
        policy["apply_route_entry"] = lowerText(policy["apply_route_entry"]);
      }
    }
    return policies;
  } catch (const std::exception&) {
    return nullptr;
  }
}

namespace {

// A report written anew: its lines are kept and written whole when the handler is closed, like
// every other output of the run (in its write batch when one is open), so that a run that ends
// early leaves the earlier report as it was.
class WholeReportHandler : public platform::log::Handler {
 public:
  explicit WholeReportHandler(std::string path) : path_(std::move(path)) {}
  void emit(const platform::log::Record& record) override {
    // Lines that arrive after close are dropped, because the report has been written by then and
    // is not written again.
    if (!closed_) text_ += format(record) + "\n";
  }
  void close() override {
    if (closed_) return;
    // Set before the write, so a second close does nothing, even when the first write failed with
    // an exception. Without a call to close nothing reaches the disk: the destructor does not
    // write the report.
    closed_ = true;
    platform::sys::atomicWrite(path_, text_);
  }

 private:
  std::string path_;
  std::string text_;
  bool closed_ = false;
};

}  // namespace

// Points the shared "res" logger at the report of one VPC, <vpcId>.res in the temporary folder,
// and returns it. Mode "w" collects the report in memory, any other mode goes straight to a file
// handler. As the logger is shared, a reference kept from an earlier call now writes to the new
// report.
platform::log::Logger& Common::initResourceLogger(const Json&, const Json&,
                                                  const std::string& vpcId,
                                                  const std::string& mode) {
  const std::string folder = res::Globals::getTmpPath();
  // The report is the first file of a new account's temporary folder: make the folder first.
  if (!folder.empty()) fs::create_directories(folder);
  const std::string path = folder + "/" + vpcId + ".res";
  std::shared_ptr<platform::log::Handler> handler;
  if (mode == "w") {
    handler = std::make_shared<WholeReportHandler>(path);
  } else {
    handler = std::make_shared<platform::log::FileHandler>(path, mode);
  }
  handler->setFormatter(std::make_shared<platform::log::Formatter>("%(asctime)s - %(message)s"));
  auto& res = platform::log::getLogger("res");
  res.setLevel(platform::log::INFO);
  // Loops over a copy, since removeHandler changes the logger's own list. Closing the old handler
  // is what writes a collected report: opening the report for vpc-2 stores the one for vpc-1. The
  // last report needs a close from elsewhere.
  for (const auto& old : std::vector(res.handlers())) {
    res.removeHandler(old);
    old->close();
  }
  res.addHandler(handler);
  // Keeps report lines out of the handlers of parent loggers, so they do not appear in the main
  // log too.
  res.setPropagate(false);
  return res;
}

// Tells whether text can serve as a single component of a path. Any ".." is refused, even inside a
// longer name such as "a..b". A NUL is refused because C file functions would end the name there.
bool Common::isSafePathPart(const std::string& text) {
  return !text.empty() && text.find('/') == std::string::npos &&
         text.find("..") == std::string::npos && text.find('\0') == std::string::npos;
}

// Answers true when the first line starting with switch_traffic has a value beginning with
// "false". Any other value gives false, and so does a file without the line, though that case is
// logged as an error. An unreadable or missing file throws instead.
bool Common::isBeforeSwitchTraffic(const std::string& fname) {
  // Read whole, never waiting on a FIFO. A file that cannot be read must not pass for one
  // without the line: its callers would take the VPC for switched and say so.
  auto unreadable = [&](const std::string& why) {
    return std::runtime_error("the switch_traffic line of " + fname + " cannot be read (" + why +
                              ")");
  };
  std::optional<std::string> content;
  try {
    content = platform::readRegularFile(fname);
  } catch (const std::exception& e) {
    throw unreadable(e.what());
  }
  if (!content) throw unreadable(std::strerror(ENOENT));
  constexpr std::string_view name = "switch_traffic";
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Moves on before the line is examined, so the continue below cannot loop forever. The last
    // line may lack a newline; rest then becomes empty and the loop ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::size_t first = line.find_first_not_of(" \t\n\r\f\v");
    // The name must be the first thing on the line after whitespace, so a line commented out with
    // "#" is passed over.
    if (first == std::string_view::npos || line.substr(first, name.size()) != name) continue;
    const std::size_t at = switchTrafficValueAt(line, " ");
    // The first matching line decides; later ones are not looked at. A line whose value cannot be
    // located counts as not "false".
    return at != std::string_view::npos && line.substr(at, 5) == "false";
  }
  platform::log::getLogger("orvik").error("  **Error** switch_traffic attribute is missing in " +
                                          fname);
  return false;
}

}  // namespace orvik
