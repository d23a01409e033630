#include "orvik/recordfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "orvik/aws.h"
#include "orvik/res/Globals.h"
#include "platform/aws/sigv4.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::recordfolder {

namespace fs = std::filesystem;
using platform::Json;

// ---------------------------------------------------------------- names

namespace {

constexpr std::size_t kFolderNameBound = 200;  // "tmp-" and the tag, in bytes
constexpr std::size_t kNamedPaths = 5;         // paths a message names before "and <n> more"

std::string dashed(std::string text) {
  std::replace(text.begin(), text.end(), '.', '-');
  return text;
}

// The last name of a path as the operator typed it ("a/b/" names b).
std::string lastName(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  return normal.has_filename() ? normal.filename().string()
                               : normal.parent_path().filename().string();
}

bool isBucketCopy(const std::string& yamlFileName) {
  return yamlFileName == Aws::kYamlDownloadPath;
}

// The absolute path the file finally is (links followed), or the bucket copy's path as it is.
// A path the system cannot take whole (longer than its bound, as from a working folder deeper
// than 4,096 bytes) is resolved a name at a time; one that cannot be resolved at all is refused
// here, before anything is named after it (an empty path would name the folder "tmp-").
fs::path resolved(const std::string& yamlFileName) {
  if (isBucketCopy(yamlFileName)) return fs::path(yamlFileName);
  std::error_code ec;
  fs::path path = fs::canonical(yamlFileName, ec);
  if (!ec) return path;
  path = platform::sys::canonicalPath(yamlFileName, ec);
  if (!ec) return path;
  path = fs::weakly_canonical(fs::absolute(yamlFileName, ec), ec);
  if (!ec && !path.empty()) return path;
  throw std::runtime_error("the path of the YAML file " + shown(yamlFileName) +
                           " cannot be resolved (" + ec.message() + ")");
}

// A tag whose folder name would pass the bound keeps a head cut on a UTF-8 boundary, "-" and
// the first 16 hex digits of the whole tag's SHA-256.
std::string bounded(const std::string& tag) {
  if (4 + tag.size() <= kFolderNameBound) return tag;
  const std::string digest = platform::aws::sha256Hex(tag).substr(0, 16);
  std::size_t head = kFolderNameBound - 4 - 1 - digest.size();
  while (head > 0 && (static_cast<unsigned char>(tag[head]) & 0xC0) == 0x80) --head;
  return tag.substr(0, head) + "-" + digest;
}

// The resolved absolute path without its leading "/", "/" written "_" and "." written "-".
std::string flatPathTag(const std::string& yamlFileName) {
  std::string tag = resolved(yamlFileName).string();
  tag.erase(0, tag.find_first_not_of('/'));
  std::replace(tag.begin(), tag.end(), '/', '_');
  return dashed(tag);
}

std::string joined(const std::vector<std::string>& texts, const std::string& separator = ", ") {
  std::string out;
  for (const auto& text : texts) out += (out.empty() ? "" : separator) + text;
  return out;
}

// Paths for a message: each shown, the first few named, the rest counted.
std::string namedPaths(const std::vector<std::string>& paths, std::size_t total = 0) {
  std::vector<std::string> named;
  for (std::size_t i = 0; i < paths.size() && i < kNamedPaths; ++i)
    named.push_back(shown(paths[i]));
  total = std::max(total, paths.size());
  std::string out = joined(named);
  if (total > named.size()) out += " and " + std::to_string(total - named.size()) + " more";
  return out;
}

}  // namespace

std::string fileTag(const std::string& yamlFileName) {
  return bounded(dashed(lastName(resolved(yamlFileName))));
}

std::string secondTag(const std::string& yamlFileName) {
  return bounded(flatPathTag(yamlFileName));
}

std::string shown(const std::string& text) {
  if (platform::escapeNonPrintable(text) == text) return text;
  return platform::repr(Json(text));
}

std::string shellWord(const std::string& text) {
  bool plain = !text.empty(), printable = true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) printable = false;
    if (!(std::isalnum(c) || std::strchr("/._-+:@%,=", c) || c >= 0x80)) plain = false;
  }
  if (plain) return text;
  if (printable) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  for (unsigned char c : text) {
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      static const char* hex = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "'";
}

// ---------------------------------------------------------------- owners

std::string fileIdentity(const std::string& typedPath, const std::string& bucketSource) {
  return isBucketCopy(typedPath) && !bucketSource.empty() ? bucketSource
                                                          : resolved(typedPath).string();
}

Owner ownerOf(Cloud cloud, const std::string& typedPath, const Json& data,
              const std::string& scopeId, const std::string& bucketSource) {
  Owner owner;
  owner.yaml = fileIdentity(typedPath, bucketSource);
  std::set<std::string> networks;
  const Json& accounts = data.is_object() ? data.value("account_info", Json()) : Json();
  const char* idKey = cloud == Cloud::Aws ? "account_id" : "subscription_id";
  for (const auto& entry : accounts.is_array() ? accounts : Json::array()) {
    if (!entry.is_object() || !entry.contains(idKey) || platform::str(entry[idKey]) != scopeId)
      continue;
    auto add = [&](const Json& list, const char* key) {
      for (const auto& item : list.is_array() ? list : Json::array()) {
        if (item.is_object() && item.contains(key) && !item[key].is_null())
          networks.insert(platform::str(item[key]));
      }
    };
    if (cloud == Cloud::Aws) {
      const Json regions = entry.value("regions", Json());
      for (const auto& region : regions.is_array() ? regions : Json::array()) {
        if (region.is_object()) add(region.value("vpcs", Json()), "vpc_id");
      }
    } else {
      add(entry.value("vnets", Json()), "vnet_name");
    }
  }
  owner.networks.assign(networks.begin(), networks.end());
  return owner;
}

Json readOwner(const std::string& folder) {
  const std::string path = folder + "/" + kOwnerFile;
  const std::optional<std::string> text = platform::readRegularFile(path, platform::Links::refuse);
  if (!text) return nullptr;
  Json owner = platform::loadsPy(*text, path);
  bool shaped = owner.is_object() && owner.contains("yaml_file") &&
                owner["yaml_file"].is_string() && owner.contains("networks") &&
                owner["networks"].is_array();
  for (const auto& network : shaped ? owner["networks"] : Json::array())
    shaped = shaped && network.is_string();
  if (!shaped) {
    throw platform::ValueError("\"" + path +
                               "\" is no owner record: it needs \"yaml_file\" (text) and "
                               "\"networks\" (a list of texts)");
  }
  return owner;
}

void claim(const std::string& folder, const Owner& self) {
  // A folder whose owner.json cannot be read was refused by the decision: never here.
  const Json current = readOwner(folder);
  if (current.is_object() && current["yaml_file"] == self.yaml &&
      current["networks"] == Json(self.networks))
    return;
  Json record = Json::object();
  record["yaml_file"] = self.yaml;
  record["networks"] = self.networks;
  platform::sys::atomicWrite(folder + "/" + kOwnerFile, platform::dumpsPy(record, 2));
}

// ---------------------------------------------------------------- scripts of the account folder

namespace {

// <account>/tmp/import-scripts.json beside the account folder's `script`.
std::string scriptWritersPath(const std::string& script) {
  return (fs::path(script).parent_path() / "tmp" / kScriptWriters).string();
}

// Who writes `copy` (and with it `script`), as the writers' record names it: the copy's record
// folder below the account folder ("tmp/tmp-<tag>", or "tmp" where tmp_folder_id names the
// folder itself) and, where that folder has an owner, the owner's YAML file.
Json scriptWriter(const std::string& script, const std::string& copy) {
  const fs::path account = fs::path(script).parent_path().lexically_normal();
  const fs::path folder = fs::path(copy).parent_path().lexically_normal();
  Json writer = {{"folder", folder.lexically_relative(account).string()}};
  try {
    // As this run left it: a discovery's owner.json waits in its batch until the run ends.
    const auto text =
        platform::sys::readBack((folder / kOwnerFile).string(), platform::Links::refuse);
    const Json owner = text ? platform::loadsPy(*text, (folder / kOwnerFile).string()) : Json();
    if (owner.is_object() && owner.contains("yaml_file") && owner["yaml_file"].is_string())
      writer["yaml_file"] = owner["yaml_file"];
  } catch (const std::exception&) {
    // An owner that cannot be read names no file: the folder alone tells.
  }
  return writer;
}

// Whether the recorded writer of a script is `self`: the same YAML file where both name one,
// else the same folder (shared folders, and a file that was moved: its old path is gone).
bool sameWriter(const Json& recorded, const Json& self) {
  const bool sameFolder = recorded.value("folder", Json()) == self["folder"];
  if (!recorded.contains("yaml_file") || !self.contains("yaml_file")) return sameFolder;
  if (recorded["yaml_file"] == self["yaml_file"]) return true;
  std::error_code ec;
  return sameFolder && fs::symlink_status(recorded["yaml_file"].get<std::string>(), ec).type() ==
                           fs::file_type::not_found;
}

// The writers' record: by script name, {"folder": text, "yaml_file": text (optional)}; null when
// there is none. Throws with the path and why when it cannot be read or is not of that shape.
Json readScriptWriters(const std::string& script) {
  const std::string path = scriptWritersPath(script);
  const std::optional<std::string> text = platform::sys::readBack(path, platform::Links::refuse);
  if (!text) return nullptr;
  Json writers = platform::loadsPy(*text, path);
  bool shaped = writers.is_object();
  for (const auto& [name, writer] : shaped ? writers.items() : Json::object().items()) {
    shaped = shaped && writer.is_object() && writer.contains("folder") &&
             writer["folder"].is_string() &&
             (!writer.contains("yaml_file") || writer["yaml_file"].is_string());
  }
  if (!shaped) {
    throw platform::ValueError("\"" + path +
                               "\" is no record of the scripts' writers: each script needs "
                               "\"folder\" (text) and may have \"yaml_file\" (text)");
  }
  return writers;
}

}  // namespace

bool accountScriptIsOwn(const std::string& script, const std::string& copy) {
  const auto text = platform::readRegularFile(script, platform::Links::refuse);
  if (!text || text->empty()) return true;
  // Who wrote it last decides, whatever its content now (an operator may have edited it).
  Json writers;
  try {
    writers = readScriptWriters(script);
  } catch (const std::exception&) {
    writers = nullptr;  // unreadable: judged by content, and the record is left as it is
  }
  const std::string name = fs::path(script).filename().string();
  if (writers.is_object() && writers.contains(name))
    return sameWriter(writers[name], scriptWriter(script, copy));
  // No record of its writer (an earlier version wrote it): this file's copy begins with it.
  const auto copied = platform::readRegularFile(copy, platform::Links::refuse);
  return copied && copied->starts_with(*text);
}

void recordScriptWriter(const std::string& script, const std::string& copy) {
  Json writers;
  try {
    writers = readScriptWriters(script);
  } catch (const std::exception&) {
    return;  // a record that cannot be read is never written over
  }
  if (!writers.is_object()) writers = Json::object();
  const std::string name = fs::path(script).filename().string();
  const Json writer = scriptWriter(script, copy);
  if (writers.contains(name) && writers[name] == writer) return;
  writers[name] = writer;
  const std::string path = scriptWritersPath(script);
  fs::create_directories(fs::path(path).parent_path());
  platform::sys::atomicWrite(path, platform::dumpsPy(writers, 2));
}

void forgetScriptWriter(const std::string& script) {
  Json writers;
  try {
    writers = readScriptWriters(script);
  } catch (const std::exception&) {
    return;  // a record that cannot be read is never written over
  }
  const std::string name = fs::path(script).filename().string();
  if (!writers.is_object() || writers.erase(name) == 0) return;
  const std::string path = scriptWritersPath(script);
  if (writers.empty()) {
    fs::remove(path);
  } else {
    platform::sys::atomicWrite(path, platform::dumpsPy(writers, 2));
  }
}

void appendAccountScript(const std::string& script, const std::string& copy,
                         const std::string& text, bool own) {
  const auto before = platform::readRegularFile(own ? script : copy, platform::Links::refuse);
  fs::create_directories(fs::path(copy).parent_path());
  platform::sys::atomicWrite(copy, before.value_or("") + text);
  if (!own) return;
  // Named the writer before it is written: a run stopped between the two leaves the script to
  // this file, whose copy holds every line.
  recordScriptWriter(script, copy);
  platform::writeRegularFile(script, text, true);
}

std::string foreignScriptNote(const std::string& script, const std::string& copy) {
  return "  **Alert** " + shown(script) +
         " is what another YAML file's run wrote: it is left as it is, and this run's lines go "
         "to " +
         shown(copy) + " only";
}

// ---------------------------------------------------------------- the walk below <account>/tmp

namespace {

// Each folder and link below <account>/tmp reached from its "tmp-*" entries, as its tag (the
// path after "tmp/tmp-") and level (1 for tmp/tmp-x), depth first; links are never followed.
// Only the path down to the folder being listed is held, so memory does not grow with the
// number of entries. A folder past the levels of `bounds`, or the rest of a folder past its
// entries, or a folder that cannot be listed, is left out and named in `cuts`.
struct Cuts {
  std::vector<std::string> paths;  // the first few
  std::size_t count = 0;
  void add(const std::string& path) {
    if (paths.size() < kNamedPaths) paths.push_back(path);
    ++count;
  }
};

using Visit = std::function<void(const std::string& tag, int level, bool link)>;

// An open folder, read entry by entry (d_type where the file system gives it).
class Listing {
 public:
  explicit Listing(const std::string& path) : dir_(::opendir(path.c_str())) {}
  Listing(Listing&& other) noexcept : dir_(other.dir_) { other.dir_ = nullptr; }
  Listing(const Listing&) = delete;
  ~Listing() {
    if (dir_) ::closedir(dir_);
  }
  bool open() const { return dir_ != nullptr; }
  // The next entry's name and kind; false at the end or on an error (`failed`).
  bool next(const std::string& path, std::string& name, fs::file_type& type, bool& failed) {
    while (true) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (!entry) {
        failed = errno != 0;
        return false;
      }
      name = entry->d_name;
      if (name == "." || name == "..") continue;
      type = kindOf(path + "/" + name, entry->d_type);
      return true;
    }
  }

 private:
  static fs::file_type kindOf(const std::string& path, unsigned char dtype) {
    switch (dtype) {
      case DT_DIR:
        return fs::file_type::directory;
      case DT_LNK:
        return fs::file_type::symlink;
      case DT_UNKNOWN:
        break;
      default:
        return fs::file_type::regular;  // any other kind: neither searched nor followed
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return fs::file_type::not_found;
    if (S_ISDIR(st.st_mode)) return fs::file_type::directory;
    if (S_ISLNK(st.st_mode)) return fs::file_type::symlink;
    return fs::file_type::regular;
  }
  DIR* dir_;
};

Cuts walk(const std::string& accountPath, const Bounds& bounds, const Visit& visit) {
  Cuts cuts;
  const std::string root = accountPath + "/tmp";
  struct Frame {
    Listing listing;
    std::string path, tag;
    int level;
    std::size_t listed = 0;
  };
  std::vector<Frame> stack;
  {
    Listing top(root);
    if (!top.open()) {
      if (errno != ENOENT && errno != ENOTDIR) cuts.add(root);
      return cuts;
    }
    stack.push_back({std::move(top), root, "", 0});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    std::string name;
    fs::file_type type;
    bool failed = false;
    if (!frame.listing.next(frame.path, name, type, failed)) {
      if (failed) cuts.add(frame.path);
      stack.pop_back();
      continue;
    }
    if (++frame.listed > bounds.entries) {
      cuts.add(frame.path);
      stack.pop_back();
      continue;
    }
    if (frame.level == 0 && !name.starts_with("tmp-")) continue;
    if (type != fs::file_type::directory && type != fs::file_type::symlink) continue;
    const std::string tag = frame.level == 0 ? name.substr(4) : frame.tag + "/" + name;
    const std::string path = frame.path + "/" + name;
    const int level = frame.level + 1;
    visit(tag, level, type == fs::file_type::symlink);
    if (type != fs::file_type::directory) continue;
    Listing below(path);
    if (!below.open()) {
      cuts.add(path);
      continue;
    }
    if (level >= bounds.depth) {
      // Listed no further: only whether something below is left out.
      std::string inner;
      fs::file_type innerType;
      bool innerFailed = false;
      while (below.next(path, inner, innerType, innerFailed)) {
        if (innerType == fs::file_type::directory) {
          cuts.add(path);
          break;
        }
      }
      continue;
    }
    stack.push_back({std::move(below), path, tag, level});
  }
  return cuts;
}

std::string folderOf(const std::string& accountPath, const std::string& tag) {
  return res::accountPaths(accountPath, tag).tmp;
}

bool holds(const std::string& folder, const std::string& record) {
  std::error_code ec;
  return fs::symlink_status(folder + "/" + record, ec).type() != fs::file_type::not_found;
}

// ---------------------------------------------------------------- what records name

// "vpc-0abc" from a text that holds a VPC id ("aws-us-east-1-vpc-0abc.tf",
// "<account>-<region>-vpc-0abc-10.0.0.0/16").
std::optional<std::string> vpcIdIn(const std::string& text) {
  const std::size_t at = text.rfind("vpc-");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + 4;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at + 4) return std::nullopt;
  return text.substr(at, end - at);
}

// "vnet-a" from ".../virtualNetworks/vnet-a" (any case of the type name).
std::optional<std::string> vnetNameIn(const std::string& id) {
  const std::string lower = platform::asciiLower(id);
  const std::size_t at = lower.rfind("/virtualnetworks/");
  if (at == std::string::npos) return std::nullopt;
  std::string rest = id.substr(at + 17);
  rest = rest.substr(0, rest.find('/'));
  if (rest.empty()) return std::nullopt;
  return rest;
}

struct RecordKind {
  const char* file;
  std::function<void(const Json&, std::set<std::string>&)> networks;
};

void keysNamingVpcs(const Json& map, std::set<std::string>& out) {
  if (!map.is_object()) return;
  for (const auto& [key, value] : map.items()) {
    if (auto id = vpcIdIn(key)) out.insert(*id);
  }
}

const std::vector<RecordKind>& recordKinds(Cloud cloud) {
  static const std::vector<RecordKind> aws = {
      {"revert.json",
       [](const Json& r, std::set<std::string>& out) {
         for (const char* key : {"vpcid-tf-size", "static", "propagated"})
           if (r.contains(key)) keysNamingVpcs(r[key], out);
       }},
      {"discovery.json",
       [](const Json& r, std::set<std::string>& out) {
         for (const char* key : {"vpcs", "subnetResourceNames"}) {
           if (!r.contains(key) || !r[key].is_object()) continue;
           for (const auto& [id, value] : r[key].items()) out.insert(id);
         }
       }},
      {"peer-route-revert.json",
       [](const Json& r, std::set<std::string>& out) {
         for (const auto& [key, entry] : r.items()) {
           if (entry.is_object() && entry.contains("localVpcId") && entry["localVpcId"].is_string())
             out.insert(entry["localVpcId"].get<std::string>());
         }
       }},
  };
  static const std::vector<RecordKind> azure = {
      {"revert.json",
       [](const Json& r, std::set<std::string>& out) {
         for (const auto& [key, section] : r.items()) {
           if (!section.is_object()) continue;
           for (const auto& [id, value] : section.items()) {
             if (key == "vnets" && value.is_string()) out.insert(value.get<std::string>());
             if (auto name = vnetNameIn(id)) out.insert(*name);
           }
         }
       }},
  };
  return cloud == Cloud::Aws ? aws : azure;
}

// ---------------------------------------------------------------- one candidate

enum class Kind {
  Mine,        // owner.json names this file
  MineMoved,   // owner.json names a file that is gone; its networks are this file's
  MineLegacy,  // no owner.json; this run's own earlier spelling, or its records name only ours
  Foreign,     // another file's
  Unknown,     // no owner.json, and nothing in it tells whose it is
  Empty,       // nothing in it
  Undecidable  // owner.json or a record cannot be read: `why`
};

struct Candidate {
  std::string tag, folder;
  bool link = false;
  Kind kind = Kind::Unknown;
  std::string why;        // Undecidable: the file and the reason
  std::string ownerYaml;  // MineMoved / Foreign: whom owner.json names
  bool sameNetworks = false;  // owner.json lists the networks this file names now
};

bool subsetOf(const std::set<std::string>& part, const std::vector<std::string>& whole) {
  for (const auto& item : part)
    if (!std::binary_search(whole.begin(), whole.end(), item)) return false;
  return true;
}

bool ownerExists(const std::string& yaml) {
  if (yaml.rfind("s3://", 0) == 0) return false;  // not on this machine: its networks decide
  std::error_code ec;
  return fs::exists(yaml, ec);
}

void classify(Candidate& c, const Request& request, const std::set<std::string>& exact) {
  if (c.link) return;
  Json owner;
  try {
    owner = readOwner(c.folder);
  } catch (const std::exception& e) {
    c.kind = Kind::Undecidable;
    c.why = e.what();
    return;
  }
  if (owner.is_object()) {
    c.ownerYaml = owner["yaml_file"].get<std::string>();
    std::set<std::string> networks;
    for (const auto& n : owner["networks"]) networks.insert(n.get<std::string>());
    c.sameNetworks = std::equal(networks.begin(), networks.end(), request.self.networks.begin(),
                                request.self.networks.end());
    if (c.ownerYaml == request.self.yaml) {
      c.kind = Kind::Mine;
    } else if (!ownerExists(c.ownerYaml) && !networks.empty() &&
               subsetOf(networks, request.self.networks)) {
      c.kind = Kind::MineMoved;
    } else {
      c.kind = Kind::Foreign;
    }
    return;
  }
  // Nothing in it proves nothing, whatever its name: the folder this run's own lock has just
  // made under this file's flat name is no earlier version's.
  std::error_code ec;
  if (fs::is_empty(c.folder, ec) && !ec) {
    c.kind = Kind::Empty;
    return;
  }
  if (exact.contains(c.tag)) {
    c.kind = Kind::MineLegacy;
    return;
  }
  std::set<std::string> named;
  std::string damaged;
  for (const RecordKind& kind : recordKinds(request.cloud)) {
    const std::string path = c.folder + "/" + kind.file;
    try {
      const auto text = platform::readRegularFile(path, platform::Links::refuse);
      if (!text) continue;
      const Json record = platform::loadsPy(*text, path);
      if (!record.is_object()) throw platform::ValueError("\"" + path + "\" holds no JSON object");
      std::set<std::string> found;
      kind.networks(record, found);
      if (!subsetOf(found, request.self.networks)) {
        c.kind = Kind::Foreign;
        return;
      }
      named.insert(found.begin(), found.end());
    } catch (const std::exception& e) {
      if (damaged.empty()) damaged = e.what();
    }
  }
  if (!damaged.empty()) {
    c.kind = Kind::Undecidable;
    c.why = damaged;
  } else if (!named.empty()) {
    c.kind = Kind::MineLegacy;
  } else {
    c.kind = Kind::Unknown;
  }
}

bool mine(const Candidate& c) {
  return c.kind == Kind::Mine || c.kind == Kind::MineMoved || c.kind == Kind::MineLegacy;
}

// Where the advice sets a folder aside: <account>/set-aside/<n>, the first numbers free.
std::vector<std::string> asidePlaces(const std::string& accountPath, std::size_t count) {
  std::vector<std::string> places;
  for (int n = 1; places.size() < count; ++n) {
    const std::string place = accountPath + "/set-aside/" + std::to_string(n);
    std::error_code ec;
    if (fs::symlink_status(place, ec).type() == fs::file_type::not_found) places.push_back(place);
  }
  return places;
}

// "mkdir -p <aside> && mv <a> <aside>/1 && mv <b> <aside>/2"
std::string setAsideCommand(const std::string& accountPath, const std::vector<std::string>& paths) {
  const std::vector<std::string> places = asidePlaces(accountPath, paths.size());
  std::string command = "mkdir -p " + shellWord(accountPath + "/set-aside");
  for (std::size_t i = 0; i < paths.size(); ++i)
    command += " && mv " + shellWord(paths[i]) + " " + shellWord(places[i]);
  return command;
}

}  // namespace

// ---------------------------------------------------------------- the decision

Decision decide(const Request& request) {
  Decision d;
  const std::string& account = request.account;
  const std::string current = fileTag(request.typed);
  const std::string second = secondTag(request.typed);
  const std::string currentFolder = folderOf(account, current);
  // "**Error** <what>; <scope> skipped, nothing changed. <advice>, then run again."
  auto refuse = [&](const std::string& what, const std::string& advice) {
    d.refused = true;
    d.notes.emplace_back(platform::log::ERROR, "**Error** " + what + "; " + request.scope +
                                                   " skipped, nothing changed. " + advice +
                                                   ", then run again.");
    return d;
  };

  // The names a folder of this file may carry: its name (and the name typed, through a link)
  // as the last step, and the spellings of this very run under the earlier rules.
  std::set<std::string> lastNames = {dashed(lastName(resolved(request.typed))),
                                     dashed(lastName(request.typed))};
  std::set<std::string> exact;
  const std::string firstRelease = dashed(request.typed);
  if (firstRelease.find('/') != std::string::npos) exact.insert(firstRelease);
  const std::string flat = flatPathTag(request.typed);
  if (!lastNames.contains(flat)) exact.insert(flat);
  auto named = [&](const std::string& tag, int level) {
    if (tag == current || tag == second || exact.contains(tag)) return true;
    if (level > 1) return lastNames.contains(tag.substr(tag.rfind('/') + 1));
    for (const auto& name : lastNames)
      if (tag == name || (tag.size() > name.size() && tag.ends_with("_" + name))) return true;
    return false;
  };

  std::map<std::string, Candidate> candidates;
  auto add = [&](const std::string& tag, bool link) {
    Candidate& c = candidates[tag];
    c.tag = tag;
    c.folder = folderOf(account, tag);
    c.link = c.link || link;
  };
  const Cuts cuts =
      walk(account, request.bounds, [&](const std::string& tag, int level, bool link) {
        if (named(tag, level)) add(tag, link);
      });
  // The names that need no search are looked at whatever the walk reached, and every step of
  // this run's own nested spelling: a link there leads this file's records elsewhere.
  for (const std::string& tag : std::set<std::string>{current, second}) {
    std::error_code ec;
    const auto type = fs::symlink_status(folderOf(account, tag), ec).type();
    if (type == fs::file_type::directory || type == fs::file_type::symlink)
      add(tag, type == fs::file_type::symlink);
  }
  for (const std::string& spelling : exact) {
    std::string step;
    std::size_t from = 0;
    while (true) {
      const std::size_t slash = spelling.find('/', from);
      step = spelling.substr(0, slash);
      std::error_code ec;
      const auto type = fs::symlink_status(folderOf(account, step), ec).type();
      if (type == fs::file_type::symlink) {
        add(step, true);
        break;
      }
      if (type != fs::file_type::directory) break;
      if (slash == std::string::npos) {
        add(step, false);
        break;
      }
      from = slash + 1;
    }
  }
  for (auto& [tag, c] : candidates) classify(c, request, exact);

  // Links: never followed, and never passed over either.
  std::vector<std::string> links;
  for (const auto& [tag, c] : candidates)
    if (c.link) links.push_back(c.folder);
  if (!links.empty()) {
    // The folder a link leads to is put in its place to be used; a link that is not this
    // file's is set aside.
    std::string use;
    for (const auto& link : links) {
      std::error_code ec;
      const fs::path target = fs::read_symlink(link, ec);
      const fs::path leadsTo =
          ec ? fs::path() : fs::weakly_canonical(fs::path(link).parent_path() / target, ec);
      if (!ec && fs::is_directory(leadsTo, ec)) {
        use += (use.empty() ? "To use the folder " : "; to use the folder ") + shown(link) +
               " leads to: rm " + shellWord(link) + " && mv " + shellWord(leadsTo.string()) +
               " " + shellWord(link);
      }
    }
    const std::string aside = "move " + std::string(links.size() == 1 ? "the link" : "each") +
                              " out of " + shown(account + "/tmp") + " (" +
                              setAsideCommand(account, links) + ")";
    return refuse(namedPaths(links) + (links.size() == 1 ? " is a link" : " are links") +
                      " where this YAML file's record folder may be, and a record folder is "
                      "never used through a link",
                  use.empty() ? "Where it is not this file's, " + aside
                              : use + "; where it is not this file's, " + aside);
  }
  for (const auto& [tag, c] : candidates) {
    if (c.kind != Kind::Undecidable) continue;
    return refuse(shown(c.folder) + " may hold this YAML file's records, but " + shown(c.why) +
                      ": whose they are cannot be told",
                  "Mend that file, or move the folder out of " + shown(account + "/tmp") + " (" +
                      setAsideCommand(account, {c.folder}) + ")");
  }

  auto choose = [&](const Candidate& c) {
    d.tag = c.tag;
    d.folder = c.folder;
    // A file edited to name other networks has its owner.json say so: a move later finds it.
    d.claim = c.kind != Kind::Mine || !c.sameNetworks;
  };
  auto ambiguous = [&](const std::vector<const Candidate*>& found, const std::string& what) {
    std::vector<std::string> paths;
    for (const Candidate* c : found) paths.push_back(c->folder);
    const std::vector<std::string> others(paths.begin() + 1, paths.end());
    return refuse(what + " " + std::to_string(found.size()) +
                      " folders that are each this YAML file's: " + namedPaths(paths),
                  "Keep the one that holds this file's records and move every other one out of " +
                      shown(account + "/tmp") + " (to keep " + shown(paths.front()) + ": " +
                      setAsideCommand(account, others) + ")");
  };
  auto cutText = [&] {
    return "the search below " + shown(account + "/tmp") + " left out " +
           namedPaths(cuts.paths, cuts.count) + " (past " + std::to_string(request.bounds.depth) +
           " levels of folders, past " + std::to_string(request.bounds.entries) +
           " entries in one folder, or not readable)";
  };

  for (const std::string& record : request.records) {
    std::vector<const Candidate*> found;
    for (const auto& [tag, c] : candidates)
      if (mine(c) && holds(c.folder, record)) found.push_back(&c);
    if (found.empty()) continue;
    if (found.size() > 1) return ambiguous(found, record + " found in");
    const Candidate& c = *found.front();
    choose(c);
    if (c.kind == Kind::MineMoved) {
      d.notes.emplace_back(platform::log::WARNING,
                           "  **Alert** " + record + " found in " + shown(c.folder) +
                               ", the folder of " + shown(c.ownerYaml) +
                               ", which is gone: every network it names is this file's, so this "
                               "run takes that folder over");
    } else if (c.tag != current && c.kind == Kind::MineLegacy) {
      d.notes.emplace_back(platform::log::WARNING,
                           "  **Alert** " + record + " found in " + shown(c.folder) +
                               ", the folder that an earlier version named after the YAML file's "
                               "path: this run uses that folder (the current name is " +
                               shown(currentFolder) + ")");
    }
    if (cuts.count) {
      d.notes.emplace_back(platform::log::WARNING,
                           "  **Alert** " + cutText() + ": a folder there is not looked at");
    }
    return d;
  }
  if (cuts.count) {
    return refuse(cutText() +
                      ", and no record of this YAML file was found elsewhere: it may lie "
                      "there",
                  "Move what was left out of " + shown(account + "/tmp") + " (" +
                      setAsideCommand(account, cuts.paths) + ")");
  }

  // No record the tool reads: the folder this file already has, else a new one.
  std::vector<const Candidate*> owned, all;
  for (const auto& [tag, c] : candidates) {
    if (c.kind == Kind::Mine) owned.push_back(&c);
    if (mine(c)) all.push_back(&c);
  }
  for (const auto* group : {&owned, &all}) {
    if (group->empty()) continue;
    for (const Candidate* c : *group) {
      if (c->tag == current) {
        choose(*c);
        return d;
      }
    }
    if (group->size() > 1) return ambiguous(*group, "this file has");
    choose(*group->front());
    if (group->front()->kind == Kind::MineMoved) {
      d.notes.emplace_back(platform::log::WARNING,
                           "  **Alert** " + shown(d.folder) + " was written for " +
                               shown(group->front()->ownerYaml) +
                               ", which is gone: every network it names is this file's, so this "
                               "run takes that folder over");
    }
    return d;
  }
  auto freeFor = [&](const std::string& tag) {
    auto it = candidates.find(tag);
    return it == candidates.end() || it->second.kind == Kind::Empty;
  };
  auto taken = [&](const std::string& tag) {
    auto it = candidates.find(tag);
    std::string whose = "what an earlier version wrote for a file of this name";
    if (it != candidates.end() && !it->second.ownerYaml.empty())
      whose = "the records of " + shown(it->second.ownerYaml);
    return shown(folderOf(account, tag)) + " holds " + whose;
  };
  for (const std::string& tag : {current, second}) {
    if (!freeFor(tag)) continue;
    d.tag = tag;
    d.folder = folderOf(account, tag);
    d.claim = true;
    if (tag != current) {
      d.notes.emplace_back(
          platform::log::WARNING,
          "  **Alert** " + taken(current) + ": this YAML file's records go to " + shown(d.folder));
    }
    return d;
  }
  return refuse(
      taken(current) + ", and " + taken(second) + ": this YAML file has no record folder left",
      "Move the one that is no longer needed out of " + shown(account + "/tmp"));
}

std::string otherRecordFolders(const std::string& accountPath, const std::string& tmpPath,
                               const std::string& record) {
  std::vector<std::string> paths;
  std::size_t total = 0;
  const std::string skip = fs::path(tmpPath).lexically_normal().string();
  walk(accountPath, Bounds{}, [&](const std::string& tag, int, bool link) {
    if (link) return;
    const std::string folder = folderOf(accountPath, tag);
    if (fs::path(folder).lexically_normal().string() == skip || !holds(folder, record)) return;
    if (paths.size() < kNamedPaths) paths.push_back(folder);
    ++total;
  });
  if (paths.empty()) return "";
  if (total == 1) {
    return " " + shown(paths.front()) + " holds a " + record +
           ": the record of another YAML file, or of this file under a name this version cannot "
           "tell as its own";
  }
  return " " + namedPaths(paths, total) + " hold a " + record +
         ": the records of other YAML files, or of this file under names this version cannot "
         "tell as its own";
}

}  // namespace orvik::recordfolder
