#include "orvik/recordfolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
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
#include "platform/value/yaml.h"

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
  // Printable as shown() takes it: no control, bidi or other format character, no byte that is
  // not UTF-8, so that a command reads as it runs.
  const bool printable = platform::escapeNonPrintable(text) == text;
  bool plain = !text.empty() && printable;
  for (unsigned char c : text)
    if (!(std::isalnum(c) || std::strchr("/._-+:@%,=", c) || c >= 0x80)) plain = false;
  if (plain) return text;
  if (printable) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  std::string out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const std::int32_t c = platform::nextCodePoint(text, i);
    const std::string_view one = std::string_view(text).substr(start, i - start);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0 || platform::escapeNonPrintable(one) != one) {
      // Each byte of it as \xNN: the shell puts the same bytes back.
      static const char* hex = "0123456789abcdef";
      for (unsigned char b : one) out += {'\\', 'x', hex[b >> 4], hex[b & 15]};
    } else {
      out += one;
    }
  }
  return out + "'";
}

// ---------------------------------------------------------------- owners

std::string fileIdentity(const std::string& typedPath, const std::string& bucketSource) {
  return isBucketCopy(typedPath) && !bucketSource.empty() ? bucketSource
                                                          : resolved(typedPath).string();
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // A bucket copy's source ("s3://...") and a relative path name no file here to compare.
  if (a.empty() || b.empty() || a[0] != '/' || b[0] != '/') return false;
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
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

namespace {

// What a search reads to decide is read with a bound, so that a planted file of any size costs
// no more than a real one: larger is a file that cannot be read.
// `shownPath` names the file in the error (a pending write's own file is read under its path).
std::string readBounded(const std::string& path, std::uint64_t bound, bool& missing,
                        const char* kind = "record", const std::string& shownPath = "") {
  std::optional<platform::RegularFile> file =
      platform::RegularFile::open(path, platform::Links::refuse);
  missing = !file;
  if (!file) return "";
  auto tooLarge = [&] {
    return platform::ValueError("\"" + (shownPath.empty() ? path : shownPath) +
                                "\" is larger than " + std::to_string(bound) +
                                " bytes, more than such a " + kind + " ever holds");
  };
  if (file->size() > bound) throw tooLarge();
  std::string text = file->read(bound + 1);
  if (text.size() > bound) throw tooLarge();
  return text;
}

}  // namespace

std::optional<std::vector<std::string>> networksNamedBy(Cloud cloud, const std::string& yaml,
                                                        const std::string& scopeId) {
  std::error_code ec;
  if (yaml.rfind("s3://", 0) == 0 || !fs::path(yaml).is_absolute() ||
      fs::status(yaml, ec).type() != fs::file_type::regular)
    return std::nullopt;
  try {
    platform::YamlOptions options;
    options.textKeys = {"account_id", "subscription_id", "vpc_id", "vnet_name"};
    return ownerOf(cloud, yaml, platform::loadYamlFile(yaml, options), scopeId).networks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json readOwner(const std::string& folder) {
  const std::string path = folder + "/" + kOwnerFile;
  bool missing = false;
  const std::string text = readBounded(path, kOwnerBound, missing);
  if (missing) return nullptr;
  Json owner = platform::loadsPy(text, path);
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

namespace {
Json parseRecord(const std::string& text, const std::string& source) {
  Json record = platform::loadsPy(text, source);
  if (!record.is_object()) throw platform::ValueError("\"" + source + "\" holds no JSON object");
  return record;
}
}  // namespace

Json readRecord(const std::string& path) {
  bool missing = false;
  const std::string text = readBounded(path, kRecordBound, missing);
  if (missing) return nullptr;
  return parseRecord(text, path);
}

namespace {

// Builds of a record's text only what a RecordPart keeps, event by event: a member it leaves out
// is passed over however large, so what is held is what is kept.
class PartReader : public nlohmann::json_sax<Json> {
 public:
  PartReader(const RecordPart& part, std::string where) : part_(part), where_(std::move(where)) {}
  Json take() { return std::move(root_); }

  bool null() override { return put(nullptr); }
  bool boolean(bool v) override { return put(v); }
  bool number_integer(number_integer_t v) override { return put(v); }
  bool number_unsigned(number_unsigned_t v) override { return put(v); }
  bool number_float(number_float_t v, const string_t&) override { return put(v); }
  bool string(string_t& v) override { return put(std::move(v)); }
  bool binary(binary_t&) override { return put(nullptr); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (skipped_ > 0) return true;
    key_ = key;
    if (stack_.size() == 1) {
      section_ = key;
      sectionNext_ = true;
    } else if (stack_.size() == 2 && part_.member && !part_.member(section_, key)) {
      skipNext_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw platform::ValueError("Invalid JSON in \"" + where_ + "\": " + e.what());
  }

 private:
  // Whether the value now starting is passed over (a section that is no object, a member left
  // out); a container passed over is counted down to its end.
  bool passOver(bool container, bool object) {
    if (skipped_ > 0) {
      skipped_ += container;
      return true;
    }
    const bool section = sectionNext_;
    sectionNext_ = false;
    if ((section && !object) || skipNext_) {
      // A later member of the same name stands for the earlier one, as in the whole record.
      if (section) root_.erase(key_);
      skipNext_ = false;
      skipped_ = container;
      return true;
    }
    return false;
  }
  Json* place(Json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_object()) return &(top[key_] = std::move(value));
    top.push_back(std::move(value));
    return &top.back();
  }
  template <class T>
  bool put(T&& value) {
    if (passOver(false, false)) return true;
    place(Json(std::forward<T>(value)));
    return true;
  }
  bool open(Json empty) {
    const bool object = empty.is_object();
    if (passOver(true, object)) return true;
    stack_.push_back(place(std::move(empty)));
    return true;
  }
  bool close() {
    if (skipped_ > 0) {
      --skipped_;
      return true;
    }
    stack_.pop_back();
    if (stack_.size() == 1 && part_.section && !part_.section(section_, root_[section_]))
      root_.erase(section_);
    return true;
  }

  const RecordPart& part_;
  std::string where_;
  Json root_;
  std::vector<Json*> stack_;
  std::string key_, section_;
  bool sectionNext_ = false, skipNext_ = false;
  std::size_t skipped_ = 0;
};

}  // namespace

Json recordTextPart(const std::string& text, const std::string& source, const RecordPart& part) {
  PartReader reader(part, source);
  platform::scanPy(text, reader, source);
  Json record = reader.take();
  if (!record.is_object()) throw platform::ValueError("\"" + source + "\" holds no JSON object");
  return record;
}

Json readRecordPart(const std::string& path, const RecordPart& part) {
  bool missing = false;
  const std::string text = readBounded(path, kRecordBound, missing);
  if (missing) return nullptr;
  return recordTextPart(text, path, part);
}

std::vector<Json> readRecords(const std::vector<std::string>& paths, const RecordPart& part) {
  std::vector<Json> read;
  for (const auto& path : paths) {
    try {
      Json record = readRecordPart(path, part);
      if (!record.is_null()) read.push_back(std::move(record));
    } catch (const std::exception&) {
    }
  }
  return read;
}

void claim(const std::string& folder, const Owner& self) {
  // A write of owner.json cut short leaves its temporary file: this file's run takes it away.
  platform::sys::removeStaleTemporaries(folder + "/" + kOwnerFile);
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

std::string& runYaml() {
  static std::string yaml;
  return yaml;
}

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
    const std::string path = (folder / kOwnerFile).string();
    bool missing = false;
    const std::string text =
        readBounded(platform::sys::pendingPath(path), kOwnerBound, missing, "record", path);
    const Json owner = missing ? Json() : platform::loadsPy(text, path);
    if (owner.is_object() && owner.contains("yaml_file") && owner["yaml_file"].is_string())
      writer["yaml_file"] = owner["yaml_file"];
  } catch (const std::exception&) {
    // An owner that cannot be read names no file: the folder alone tells.
  }
  if (!writer.contains("yaml_file") && !runYaml().empty()) writer["yaml_file"] = runYaml();
  return writer;
}

// Whether the recorded writer of a script is `self`: the same YAML file where both name one,
// else the same folder (shared folders, and a file that was moved: its old path is gone).
bool sameWriter(const Json& recorded, const Json& self) {
  const bool sameFolder = recorded.value("folder", Json()) == self["folder"];
  if (!recorded.contains("yaml_file") || !self.contains("yaml_file")) return sameFolder;
  if (sameFile(recorded["yaml_file"].get<std::string>(), self["yaml_file"].get<std::string>()))
    return true;
  std::error_code ec;
  return sameFolder && fs::symlink_status(recorded["yaml_file"].get<std::string>(), ec).type() ==
                           fs::file_type::not_found;
}

// The writers' record: by script name, {"folder": text, "yaml_file": text (optional)}; null when
// there is none. Throws with the path and why when it cannot be read (past kOwnerBound: it names
// a few scripts) or is not of that shape.
Json readScriptWriters(const std::string& script) {
  const std::string path = scriptWritersPath(script);
  bool missing = false;
  const std::string text =
      readBounded(platform::sys::pendingPath(path), kOwnerBound, missing, "record", path);
  if (missing) return nullptr;
  Json writers = platform::loadsPy(text, path);
  bool shaped = writers.is_object();
  if (shaped) {
    for (const auto& [name, writer] : writers.items()) {
      shaped = shaped && writer.is_object() && writer.contains("folder") &&
               writer["folder"].is_string() &&
               (!writer.contains("yaml_file") || writer["yaml_file"].is_string());
    }
  }
  if (!shaped) {
    throw platform::ValueError("\"" + path +
                               "\" is no record of the scripts' writers: each script needs "
                               "\"folder\" (text) and may have \"yaml_file\" (text)");
  }
  return writers;
}

}  // namespace

namespace {

// The size of the account folder's `script`, or nothing when there is none.
std::optional<std::uint64_t> scriptSize(const std::string& script) {
  const auto file = platform::RegularFile::open(script, platform::Links::refuse);
  if (!file) return std::nullopt;
  return file->size();
}

}  // namespace

void setRunYaml(const std::string& yaml) { runYaml() = yaml; }

bool accountScriptIsOwn(const std::string& script, const std::string& copy) {
  const std::optional<std::uint64_t> size = scriptSize(script);
  if (!size || *size == 0) return true;
  // A script past kScriptBound is none a run wrote (an import line is some 150 bytes: the bound
  // holds over 400,000, more than an account's subnets): it is never read whole nor rebuilt,
  // whoever the record names; it is left as it is and this run's lines go to the copy.
  if (*size > kScriptBound) return false;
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
  try {
    bool missing = false;
    const std::string text = readBounded(script, kScriptBound, missing, "script");
    const std::string copied = readBounded(copy, kScriptBound, missing, "script");
    return !missing && copied.starts_with(text);
  } catch (const platform::ValueError&) {
    return false;  // a copy past the bound begins with nothing this run can tell
  }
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
  // Both are within kScriptBound where the run goes on (accountScriptIsOwn); a copy past it
  // stops the run with its path rather than be read whole.
  bool missing = false;
  const std::string before = readBounded(own ? script : copy, kScriptBound, missing, "script");
  fs::create_directories(fs::path(copy).parent_path());
  platform::sys::atomicWrite(copy, before + text);
  if (!own) return;
  // Named the writer before it is written: a run stopped between the two leaves the script to
  // this file, whose copy holds every line.
  recordScriptWriter(script, copy);
  platform::writeRegularFile(script, text, true);
}

std::string foreignScriptNote(const std::string& script, const std::string& copy) {
  const std::optional<std::uint64_t> size = scriptSize(script);
  const std::string what = size && *size > kScriptBound
                               ? " is larger than " + std::to_string(kScriptBound) +
                                     " bytes, more than an import script ever holds"
                               : std::string(" is what another YAML file's run wrote");
  return "  **Alert** " + shown(script) + what +
         ": it is left as it is, and this run's lines go "
         "to " +
         shown(copy) + " only";
}

// ---------------------------------------------------------------- the walk below the account
// folder

namespace {

struct Cuts {
  std::vector<std::string> paths;  // the first few
  std::size_t count = 0;
  // The first few of them that could not be listed (no permission): moving such a folder aside
  // leaves it as unreadable as before, so what to do about it differs.
  std::vector<std::string> unreadable;
  void add(const std::string& path, bool listable = true) {
    if (paths.size() < kNamedPaths) paths.push_back(path);
    if (!listable && unreadable.size() < kNamedPaths) unreadable.push_back(path);
    ++count;
  }
  void add(const Cuts& other) {
    for (const auto& path : other.paths) add(path);
    count += other.count - other.paths.size();
  }
};

// Terraform's own working folder (providers, modules) in the account folder, a Terraform root:
// no tool of ours keeps a record there, and it may belong to another user.
bool terraformCache(const std::string& name) { return name == ".terraform"; }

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

// What the walk saw in one folder once it is listed.
struct Seen {
  std::set<std::string> names;  // the watched names it holds (anything but a folder)
  bool empty = true;            // it holds nothing but what leaves it free (leavesFree)
};

// What leaves a folder free for a file to take: what a write of owner.json cut short left, and
// the reports of a clean-up that changed nothing (a dry or report-only run names no owner).
bool leavesFree(const std::string& name) {
  static const std::string prefix = std::string(".") + kOwnerFile + ".tmp.";
  return (name.size() == prefix.size() + 6 && name.starts_with(prefix)) ||
         (name.size() > 4 && name.ends_with(".res") && name[0] != '.');
}

using FolderVisit = std::function<void(const std::string& path, const Seen& seen)>;
using LinkVisit = std::function<void(const std::string& path)>;

// Every folder below `root`, depth first, each visited once it is listed; links are reported,
// never followed. Only the path down to the folder being listed is held, so memory does not grow
// with the number of entries. A folder past the levels of `bounds`, the rest of a folder past its
// entries, or a folder that cannot be listed, is left out and named in the cuts.
Cuts walk(const std::string& root, const Bounds& bounds, const std::set<std::string>& watched,
          const FolderVisit& visitFolder, const LinkVisit& visitLink) {
  Cuts cuts;
  struct Frame {
    Listing listing;
    std::string path;
    int level;
    std::size_t listed = 0;
    Seen seen;
  };
  std::vector<Frame> stack;
  {
    Listing top(root);
    if (!top.open()) {
      if (errno != ENOENT && errno != ENOTDIR) cuts.add(root, false);
      return cuts;
    }
    stack.push_back({std::move(top), root, 0, 0, {}});
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    std::string name;
    fs::file_type type;
    bool failed = false;
    const bool more = frame.listing.next(frame.path, name, type, failed);
    if (more && ++frame.listed > bounds.entries) {
      cuts.add(frame.path);
    } else if (more) {
      const std::string path = frame.path + "/" + name;
      if (type == fs::file_type::directory) {
        frame.seen.empty = false;
        if (terraformCache(name)) continue;
        if (frame.level + 1 > bounds.depth) {
          // Listed no further: it is left out, with what is below it.
          Listing below(path);
          if (below.open()) {
            Seen seen;
            std::string inner;
            fs::file_type innerType;
            bool innerFailed = false;
            bool deeper = false;
            while (below.next(path, inner, innerType, innerFailed)) {
              if (innerType == fs::file_type::directory)
                deeper = true;
              else if (watched.contains(inner))
                seen.names.insert(inner);
              if (!leavesFree(inner)) seen.empty = false;
            }
            if (deeper) cuts.add(path);
            visitFolder(path, seen);
          } else {
            cuts.add(path, false);
          }
          continue;
        }
        Listing below(path);
        if (!below.open()) {
          cuts.add(path, false);
          continue;
        }
        const int level = frame.level + 1;
        stack.push_back({std::move(below), path, level, 0, {}});  // `frame` is not used past here
        continue;
      }
      if (type == fs::file_type::symlink) visitLink(path);
      if (watched.contains(name)) frame.seen.names.insert(name);
      if (!leavesFree(name)) frame.seen.empty = false;
      continue;
    } else if (failed) {
      cuts.add(frame.path, false);
    }
    if (frame.level > 0) visitFolder(frame.path, frame.seen);
    stack.pop_back();
  }
  return cuts;
}

std::string folderOf(const std::string& accountPath, const std::string& tag) {
  return res::accountPaths(accountPath, tag).tmp;
}

// ---------------------------------------------------------------- what records name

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

// What each record names, member by member: a record is a JSON object of sections, and the
// networks it names are read off the members of the sections that are objects, one at a time, so
// that neither a record nor its reader holds more than the networks asked for.
using Add = const std::function<void(const std::string&)>&;
struct RecordKind {
  const char* file;
  // A member `key` of the object `section` (its value `text` when that is text, else null).
  void (*member)(const std::string& section, const std::string& key, const std::string* text,
                 Add add);
};

const std::vector<RecordKind>& recordKinds(Cloud cloud) {
  static const std::vector<RecordKind> aws = {
      {"revert.json",
       [](const std::string& section, const std::string& key, const std::string*, Add add) {
         if (section == "vpcid-tf-size" || section == "static" || section == "propagated")
           if (auto id = vpcIdIn(key)) add(*id);
       }},
      {"discovery.json",
       [](const std::string& section, const std::string& key, const std::string*, Add add) {
         if (section == "vpcs" || section == "subnetResourceNames") add(key);
       }},
      {"peer-route-revert.json",
       [](const std::string&, const std::string& key, const std::string* text, Add add) {
         if (key == "localVpcId" && text) add(*text);
       }},
  };
  static const std::vector<RecordKind> azure = {
      {"revert.json",
       [](const std::string& section, const std::string& key, const std::string* text, Add add) {
         if (section == "vnets" && text) add(*text);
         if (auto name = vnetNameIn(key)) add(*name);
       }},
  };
  return cloud == Cloud::Aws ? aws : azure;
}

const RecordKind* kindOf(Cloud cloud, const std::string& file) {
  for (const RecordKind& kind : recordKinds(cloud))
    if (file == kind.file) return &kind;
  return nullptr;
}

// Reads a record's text event by event, handing each member of a section to `kind`.
class MemberReader : public nlohmann::json_sax<Json> {
 public:
  MemberReader(const RecordKind& kind, Add add, std::string where)
      : kind_(kind), add_(add), where_(std::move(where)) {}
  bool rootObject() const { return rootObject_; }
  // The record's writer member (kWriterField): absent, text, or of another kind (null).
  const std::optional<Json>& writer() const { return writer_; }

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  bool number_float(number_float_t, const string_t&) override { return value(nullptr); }
  bool string(string_t& text) override { return value(&text); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& key) override {
    if (stack_.size() == 1) section_ = key;
    if (stack_.size() == 2 && sectionIsObject_) {
      member_ = key;
      pending_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw platform::ValueError("Invalid JSON in \"" + where_ + "\": " + e.what());
  }

 private:
  bool value(const std::string* text) {
    if (stack_.empty()) rootObject_ = false;
    if (stack_.size() == 1 && section_ == kWriterField) writer_ = text ? Json(*text) : Json();
    if (pending_ && stack_.size() == 2) {
      pending_ = false;
      kind_.member(section_, member_, text, add_);
    }
    return true;
  }
  bool open(bool object) {
    if (stack_.empty())
      rootObject_ = object;
    else
      value(nullptr);
    if (stack_.size() == 1) sectionIsObject_ = object;
    stack_.push_back(object);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  const RecordKind& kind_;
  std::function<void(const std::string&)> add_;
  std::string where_;
  std::vector<bool> stack_;  // open containers: object or array
  std::string section_, member_;
  bool sectionIsObject_ = false, pending_ = false, rootObject_ = false;
  std::optional<Json> writer_;
};

// ---------------------------------------------------------------- what the account holds

// Of the networks a record names that a file does not name, the search holds this many; the
// record is then known to name more.
constexpr std::size_t kOthersHeld = 4096;

struct RecordAt {
  std::set<std::string> networks;  // every one of the file's, and of the others the first held
  bool more = false;               // it names others beyond those held
  std::string fault;               // why it cannot be read, or ""
  std::optional<Json> writer;      // its writer member (kWriterField), where it has one
};

// A folder below the account folder that holds owner.json or a record, or where a folder of this
// file may be.
struct Folder {
  std::string path, tag;  // tag: the path after "<account>/tmp/tmp-", when it lies there
  bool inTmp = false;     // a record folder: runs use it where it stands
  bool named = false;     // its name is one this file's folder may carry
  bool empty = false;
  bool link = false;
  bool hasOwner = false;
  bool self = false;  // its owner.json names this file
  std::string ownerYaml, ownerFault;
  std::set<std::string> ownerNetworks;
  std::map<std::string, RecordAt> records;
};

bool subsetOf(const std::set<std::string>& part, const std::vector<std::string>& whole) {
  for (const auto& item : part)
    if (!std::binary_search(whole.begin(), whole.end(), item)) return false;
  return true;
}

std::vector<std::string> meeting(const std::set<std::string>& part,
                                 const std::vector<std::string>& whole, bool inside) {
  std::vector<std::string> out;
  for (const auto& item : part)
    if (std::binary_search(whole.begin(), whole.end(), item) == inside) out.push_back(item);
  return out;
}

// The networks the record at `path` names: those of `mine` (every one where it is null) and
// `othersHeld` of the others. It is read once, member by member: never held whole.
RecordAt readNetworks(Cloud cloud, const std::string& path, const std::string& file,
                      const std::vector<std::string>* mine = nullptr,
                      std::size_t othersHeld = kOthersHeld) {
  RecordAt at;
  const RecordKind* kind = kindOf(cloud, file);
  try {
    bool missing = false;
    const std::string text = readBounded(path, kRecordBound, missing);
    if (missing || !kind) return at;
    std::size_t others = 0;
    MemberReader reader(
        *kind,
        [&](const std::string& network) {
          if (!mine || std::binary_search(mine->begin(), mine->end(), network) ||
              at.networks.contains(network)) {
            at.networks.insert(network);
          } else if (others < othersHeld) {
            at.networks.insert(network);
            ++others;
          } else {
            at.more = true;
          }
        },
        path);
    platform::scanPy(text, reader, path);
    if (!reader.rootObject()) throw platform::ValueError("\"" + path + "\" holds no JSON object");
    at.writer = reader.writer();
  } catch (const std::exception& e) {
    at.networks.clear();
    at.fault = e.what();
  }
  return at;
}

}  // namespace

std::vector<std::string> networksIn(Cloud cloud, const std::string& record, const Json& content) {
  std::set<std::string> networks;
  const RecordKind* kind = kindOf(cloud, record);
  if (!kind || !content.is_object()) return {};
  for (const auto& [section, members] : content.items()) {
    if (!members.is_object()) continue;
    for (const auto& [key, value] : members.items()) {
      const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
      kind->member(section, key, text, [&](const std::string& n) { networks.insert(n); });
    }
  }
  return {networks.begin(), networks.end()};
}

namespace {

std::set<std::string> watchedNames(Cloud cloud) {
  std::set<std::string> names = {kOwnerFile};
  for (const RecordKind& kind : recordKinds(cloud)) names.insert(kind.file);
  return names;
}

// What an owner.json naming another file says of the networks `named`.
enum class Claim {
  Self,    // it names this file
  Theirs,  // it names another file that exists and names every one of them
  Open,    // it names a file that is gone, is no regular file, cannot be read as a
           // configuration, or names other networks now: the networks decide
};

class Owners {
 public:
  Owners(const Request& request) : request_(request) {}
  Claim of(const Folder& f, const std::set<std::string>& named) { return of(f.ownerYaml, named); }
  // The same of a file `yaml` that a record names as its writer.
  Claim of(const std::string& yaml, const std::set<std::string>& named) {
    if (isSelf(yaml)) return Claim::Self;
    const std::optional<std::vector<std::string>>& theirs = networksOf(yaml);
    if (theirs && !named.empty() && subsetOf(named, *theirs)) return Claim::Theirs;
    return Claim::Open;
  }
  // Whether `yaml`, as an owner.json or a record names its writer, is this run's file.
  bool isSelf(const std::string& yaml) {
    auto it = self_.find(yaml);
    if (it == self_.end()) it = self_.emplace(yaml, sameFile(yaml, request_.self.yaml)).first;
    return it->second;
  }
  // Why the owner named no longer holds the folder's networks.
  std::string whyOpen(const std::string& yaml) {
    if (yaml.rfind("s3://", 0) == 0) return "a copy in the state bucket, not a file here";
    if (!fs::path(yaml).is_absolute()) return "no absolute path";
    std::error_code ec;
    const auto type = fs::status(yaml, ec).type();
    if (type == fs::file_type::not_found) return "gone";
    if (type != fs::file_type::regular) return "no regular file";
    if (!networksOf(yaml)) return "no configuration file that can be read";
    return "a file that names other networks now";
  }

 private:
  // The networks the configuration file `yaml` names for the scope, or nothing when it is no
  // regular file here that reads as one.
  const std::optional<std::vector<std::string>>& networksOf(const std::string& yaml) {
    auto it = cache_.find(yaml);
    if (it != cache_.end()) return it->second;
    return cache_.emplace(yaml, networksNamedBy(request_.cloud, yaml, request_.scopeId))
        .first->second;
  }
  const Request& request_;
  std::map<std::string, std::optional<std::vector<std::string>>> cache_;
  std::map<std::string, bool> self_;
};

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

}  // namespace

// "mkdir -p <aside> && mv <a> <aside>/1 && mv <b> <aside>/2"
std::string setAsideCommand(const std::string& accountPath, const std::vector<std::string>& paths) {
  const std::vector<std::string> places = asidePlaces(accountPath, paths.size());
  std::string command = "mkdir -p " + shellWord(accountPath + "/set-aside");
  for (std::size_t i = 0; i < paths.size(); ++i)
    command += " && mv " + shellWord(paths[i]) + " " + shellWord(places[i]);
  return command;
}

std::optional<std::string> linkUseCommand(const std::string& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  const fs::path leadsTo =
      ec ? fs::path() : fs::weakly_canonical(fs::path(link).parent_path() / target, ec);
  if (ec || !fs::is_directory(leadsTo, ec)) return std::nullopt;
  return "rm " + shellWord(link) + " && mv " + shellWord(leadsTo.string()) + " " + shellWord(link);
}

RecordWriter recordWriter(Cloud cloud, const std::string& file, const Json& record,
                          const std::string& scopeId, const std::vector<std::string>& mine,
                          const std::function<bool(const std::string& yaml)>& isSelf) {
  RecordWriter writer;
  if (!record.is_object()) return writer;
  const std::vector<std::string> networks = networksIn(cloud, file, record);
  if (record.contains(kWriterField)) {
    const Json& named = record.at(kWriterField);
    if (!named.is_string()) {
      writer.kind = RecordWriter::Kind::Untold;
      return writer;
    }
    const std::string yaml = named.get<std::string>();
    if (isSelf(yaml)) {
      writer.kind = RecordWriter::Kind::Self;
      return writer;
    }
    // As for an owner.json naming another file: that file keeps the record only while it
    // exists and names every network the record names.
    const auto theirs = networksNamedBy(cloud, yaml, scopeId);
    if (theirs && !networks.empty() &&
        std::includes(theirs->begin(), theirs->end(), networks.begin(), networks.end())) {
      writer.kind = RecordWriter::Kind::Other;
      writer.yaml = yaml;
      return writer;
    }
  }
  // The networks decide: a file that names some of them and not the others cannot tell the
  // record its own, nor leave the others alone while it undoes it.
  const std::set<std::string> all(networks.begin(), networks.end());
  writer.named = meeting(all, mine, true);
  writer.others = meeting(all, mine, false);
  if (!writer.named.empty() && !writer.others.empty()) {
    writer.kind = RecordWriter::Kind::Partly;
  } else {
    writer.named.clear();
    writer.others.clear();
  }
  return writer;
}

std::string networkList(const std::vector<std::string>& networks) {
  std::vector<std::string> shownNetworks;
  for (const auto& n : networks) shownNetworks.push_back(shown(n));
  return joined(shownNetworks);
}

bool isRecordName(Cloud cloud, const std::string& file) {
  return file != "discovery.json" && kindOf(cloud, file) != nullptr;
}

std::vector<std::string> recordTextNetworks(Cloud cloud, const std::string& file,
                                            const std::string& text, const std::string& source) {
  if (text.size() > kRecordBound) {
    throw platform::ValueError("\"" + source + "\" is larger than " + std::to_string(kRecordBound) +
                               " bytes, more than such a record ever holds");
  }
  return networksIn(cloud, file, parseRecord(text, source));
}

// ---------------------------------------------------------------- the decision

namespace {

// Whether a record is this file's to use.
enum class Use { Yes, No };

// One search of an account folder for a run's records, its questions asked in turn: what the
// account holds; whether whose a folder is can be told at all; which folder is this file's;
// which guarded records elsewhere name its networks. What to tell about each is said beside it.
class Search {
 public:
  explicit Search(const Request& request)
      : r_(request),
        account_(request.account),
        mine_(request.self.networks),
        current_(fileTag(request.typed)),
        second_(secondTag(request.typed)),
        tmpPrefix_(request.account + "/tmp/tmp-"),
        owners_(request) {
    // The names a folder of this file may carry: its name (and the name typed, through a link)
    // as the last step, and the spellings of this very run under the earlier rules.
    lastNames_ = {dashed(lastName(resolved(request.typed))), dashed(lastName(request.typed))};
    const std::string firstRelease = dashed(request.typed);
    if (firstRelease.find('/') != std::string::npos) exact_.insert(firstRelease);
    const std::string flat = flatPathTag(request.typed);
    if (!lastNames_.contains(flat)) exact_.insert(flat);
  }

  Decision run() {
    survey();
    if (!r_.fixed.empty()) {
      // The folder the configuration names: only what lies elsewhere is looked at.
      d_.folder = r_.fixed;
      while (d_.folder.size() > 1 && d_.folder.back() == '/') d_.folder.pop_back();
      reportElsewhere();
      return std::move(d_);
    }
    if (linked() || untold() || !takeFolder()) return std::move(d_);
    reportElsewhere();
    if (recordFound_ && cuts_.count && !d_.refused) {
      d_.notes.emplace_back(platform::log::WARNING,
                            "  **Alert** " + cutText() + ": a folder there is not looked at");
    }
    return std::move(d_);
  }

 private:
  // ------------------------------------------------ what the account holds

  bool named(const std::string& tag) const {
    if (tag == current_ || tag == second_ || exact_.contains(tag)) return true;
    const std::size_t slash = tag.rfind('/');
    if (slash != std::string::npos) return lastNames_.contains(tag.substr(slash + 1));
    for (const auto& name : lastNames_)
      if (tag == name || (tag.size() > name.size() && tag.ends_with("_" + name))) return true;
    return false;
  }
  bool isNamedPlace(const std::string& path) const {
    return path.starts_with(tmpPrefix_) && named(path.substr(tmpPrefix_.size()));
  }
  Folder& entry(const std::string& path) {
    Folder& f = folders_[path];
    if (f.path.empty()) {
      f.path = path;
      if (path.starts_with(tmpPrefix_)) {
        f.inTmp = true;
        f.tag = path.substr(tmpPrefix_.size());
        f.named = named(f.tag);
      }
    }
    return f;
  }
  void markIfLink(const std::string& path, fs::file_type type) {
    if (type == fs::file_type::symlink) entry(path).link = true;
  }

  // The folders beside the account folder whose name is its own with a suffix ("<id>.bak"): the
  // copies an operator makes of it. A link is no copy; the listing is bounded as the walk's.
  std::vector<std::string> copiesBeside() {
    std::vector<std::string> copies;
    const fs::path account(account_);
    const std::string parent = account.parent_path().string();
    const std::string prefix = account.filename().string() + ".";
    if (prefix.size() == 1) return copies;
    const std::string dir = parent.empty() ? "." : parent;
    Listing listing(dir);
    if (!listing.open()) return copies;
    std::string name;
    fs::file_type type;
    bool failed = false;
    for (std::size_t listed = 0; listing.next(dir, name, type, failed);) {
      if (++listed > r_.bounds.entries) break;  // the copies past it are not looked at
      if (type == fs::file_type::directory && name.size() > prefix.size() &&
          name.starts_with(prefix))
        copies.push_back((account.parent_path() / name).string());
    }
    std::sort(copies.begin(), copies.end());
    return copies;
  }

  // Where `path`, in a copy beside the account folder, lies in the account folder itself (any
  // other path: itself).
  std::string inAccount(const std::string& path) const {
    for (const std::string& copy : copies_)
      if (path.starts_with(copy + "/")) return account_ + path.substr(copy.size());
    return path;
  }

  // Every folder below the account folder (and its copies beside it) that holds owner.json or a
  // record, and each place where a folder of this file may be.
  void survey() {
    const FolderVisit visit = [&](const std::string& path, const Seen& seen) {
      if (seen.names.empty() && !isNamedPlace(path)) return;
      Folder& f = entry(path);
      f.empty = seen.empty;
      for (const std::string& name : seen.names) {
        if (name != kOwnerFile) {
          f.records[name] = readNetworks(r_.cloud, path + "/" + name, name, &mine_);
          continue;
        }
        f.hasOwner = true;
        try {
          const Json owner = readOwner(path);
          f.ownerYaml = owner["yaml_file"].get<std::string>();
          f.self = owners_.isSelf(f.ownerYaml);
          for (const auto& n : owner["networks"]) f.ownerNetworks.insert(n.get<std::string>());
        } catch (const std::exception& e) {
          f.ownerFault = e.what();
        }
      }
    };
    cuts_ = walk(account_, r_.bounds, watchedNames(r_.cloud), visit, [&](const std::string& path) {
      if (isNamedPlace(path)) entry(path).link = true;
    });
    // A copy of the account folder beside it (<id>.bak, <id>.old) is searched as the account
    // folder is: a record there is named with the way that uses it, never used where it lies.
    // No folder of a copy is ever used, so only a run that guards records looks there; what its
    // walk leaves out is named, and refuses nothing.
    if (!r_.guards.empty()) copies_ = copiesBeside();
    Cuts copyCuts;
    for (const std::string& copy : copies_)
      copyCuts.add(walk(copy, r_.bounds, watchedNames(r_.cloud), visit, [](const std::string&) {}));
    if (copyCuts.count)
      d_.notes.emplace_back(platform::log::WARNING,
                            "  **Alert** the search of the copies of " + shown(account_) +
                                " beside it left out " +
                                namedPaths(copyCuts.paths, copyCuts.count) +
                                " (too deep, too many entries, or not readable): a record there "
                                "is not named");
    // The names that need no search are looked at whatever the walk reached, and every step of
    // this run's own nested spelling: a link there leads this file's records elsewhere.
    std::error_code ec;
    for (const std::string& tag : std::set<std::string>{current_, second_})
      markIfLink(folderOf(account_, tag), fs::symlink_status(folderOf(account_, tag), ec).type());
    for (const std::string& spelling : exact_) {
      for (std::size_t from = 0;;) {
        const std::size_t slash = spelling.find('/', from);
        const std::string step = folderOf(account_, spelling.substr(0, slash));
        const auto type = fs::symlink_status(step, ec).type();
        markIfLink(step, type);
        if (type != fs::file_type::directory || slash == std::string::npos) break;
        from = slash + 1;
      }
    }
  }

  // ------------------------------------------------ whose a folder is cannot be told

  // Links: never followed, and never passed over either. The folder a link leads to is put in
  // its place to be used; a link that is not this file's is set aside.
  bool linked() {
    std::vector<std::string> links;
    for (const auto& [path, f] : folders_)
      if (f.link) links.push_back(path);
    if (links.empty()) return false;
    std::string use;
    for (const auto& link : links) {
      if (const auto command = linkUseCommand(link))
        use += (use.empty() ? "To use the folder " : "; to use the folder ") + shown(link) +
               " leads to: " + *command;
    }
    const std::string aside = "move " + std::string(links.size() == 1 ? "the link" : "each") +
                              " out of " + shown(account_ + "/tmp") + " (" +
                              setAsideCommand(account_, links) + ")";
    refuse(namedPaths(links) + (links.size() == 1 ? " is a link" : " are links") +
               " where this YAML file's record folder may be, and a record folder is never used "
               "through a link",
           use.empty() ? "Where it is not this file's, " + aside
                       : use + "; where it is not this file's, " + aside);
    return true;
  }

  bool namesOurs(const Folder& f) const {
    for (const auto& [file, at] : f.records)
      if (!meeting(at.networks, mine_, true).empty()) return true;
    return false;
  }

  // A folder that may be this file's and whose owner.json or record cannot be read: whose it
  // is cannot be told. (A record of a folder owner.json gives to this file is the tool's to
  // read and to refuse, keeping it.)
  bool untold() {
    for (const auto& [path, f] : folders_) {
      if (!f.inTmp || !(f.named || f.self || namesOurs(f))) continue;
      const std::string lead = shown(f.path) + " may hold this YAML file's records, but ";
      if (!f.ownerFault.empty()) {
        refuse(lead + shown(f.ownerFault) + ": whose they are cannot be told",
               "Mend that file, or remove it so that the networks its records name decide (rm " +
                   shellWord(f.path + "/" + kOwnerFile) + ")");
        return true;
      }
      if (f.self) continue;
      for (const auto& [file, at] : f.records) {
        if (at.fault.empty()) continue;
        // Set aside, it would still be searched and still hold every network back.
        refuse(lead + shown(at.fault) + ": whose they are cannot be told",
               "Mend that file, or remove it where it is no record (rm " +
                   shellWord(f.path + "/" + file) + ")");
        return true;
      }
    }
    return false;
  }

  // ------------------------------------------------ which folder is this file's

  // Whether `f`'s `file` is this file's record: every network it names is one this file
  // names, and no other file that exists and names them holds it.
  Use usable(const Folder& f, const std::string& file) {
    if (!f.inTmp) return Use::No;
    auto it = f.records.find(file);
    if (it == f.records.end()) return Use::No;
    const RecordAt& at = it->second;
    const bool own = f.self;
    if (own && !at.fault.empty()) return Use::Yes;
    // What discovery found is no change: in a folder of this file whose records of changes are
    // all its own, it is this file's whatever it names (the file was edited since), and the
    // switch refuses a VPC it does not describe.
    if (own && file == "discovery.json") {
      bool changes = true;
      for (const auto& [name, record] : f.records)
        if (name != file && (!record.fault.empty() || !subsetOf(record.networks, mine_)))
          changes = false;
      if (changes) return Use::Yes;
    }
    if (!at.fault.empty() || !subsetOf(at.networks, mine_)) return Use::No;
    if (f.hasOwner) {
      const Claim claim = owners_.of(f, at.networks);
      if (claim == Claim::Self) return Use::Yes;
      return claim == Claim::Open && !at.networks.empty() ? Use::Yes : Use::No;
    }
    // An earlier version's folder: this run's own spelling, or a name of this file's with
    // records naming only its networks.
    return f.named && (exact_.contains(f.tag) || !at.networks.empty()) ? Use::Yes : Use::No;
  }

  // Whether a folder holding none of the tool's records is this file's to write in.
  bool writable(const Folder& f) {
    if (!f.inTmp || f.empty) return false;
    for (const auto& [file, at] : f.records)
      if (usable(f, file) != Use::Yes) return false;
    if (f.hasOwner) {
      if (f.self) return true;
      std::set<std::string> all = f.ownerNetworks;
      for (const auto& [file, at] : f.records) all.insert(at.networks.begin(), at.networks.end());
      return !all.empty() && subsetOf(all, mine_) && owners_.of(f, all) == Claim::Open;
    }
    return f.named && (exact_.contains(f.tag) || !f.records.empty());
  }

  // Whether the folder of `tag` holds nothing (or is not there).
  bool isFree(const std::string& tag) const {
    const std::string path = folderOf(account_, tag);
    auto it = folders_.find(path);
    if (it != folders_.end()) return it->second.empty && it->second.records.empty();
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found ||
           (fs::is_empty(path, ec) && !ec);
  }

  // The folder of the record the tool reads first, else the folder this file already has, else
  // a new one: false, refused, where that cannot be told.
  bool takeFolder() {
    for (const std::string& record : r_.records) {
      std::vector<const Folder*> found;
      for (const auto& [path, f] : folders_)
        if (usable(f, record) == Use::Yes) found.push_back(&f);
      if (found.empty()) continue;
      if (found.size() > 1) return ambiguous(found, record + " found in");
      choose(*found.front());
      recordFound_ = true;
      return true;
    }
    if (cuts_.count) {
      refuse(cutText() + ", and no record of this YAML file was found elsewhere: it may lie there",
             cutAdvice());
      return false;
    }
    std::vector<const Folder*> owned, all;
    for (const auto& [path, f] : folders_) {
      if (!writable(f)) continue;
      all.push_back(&f);
      if (f.self) owned.push_back(&f);
    }
    for (const auto* group : {&owned, &all}) {
      if (group->empty()) continue;
      const Folder* pick = nullptr;
      for (const Folder* f : *group)
        if (f->tag == current_) pick = f;
      if (!pick && group->size() > 1) return ambiguous(*group, "this file has");
      choose(pick ? *pick : *group->front());
      return true;
    }
    for (const std::string& tag : {current_, second_}) {
      if (!isFree(tag)) continue;
      d_.tag = tag;
      d_.folder = folderOf(account_, tag);
      d_.claim = true;
      if (tag != current_) {
        d_.notes.emplace_back(platform::log::WARNING, "  **Alert** " + taken(current_) +
                                                          ": this YAML file's records go to " +
                                                          shown(d_.folder));
      }
      return true;
    }
    const std::string first = folderOf(account_, current_), next = folderOf(account_, second_);
    refuse(
        taken(current_) + ", and " + taken(second_) + ": this YAML file has no record folder left",
        "Set aside the one that is no longer needed (to free " + shown(first) + ": " +
            setAsideCommand(account_, {first}) + "; to free " + shown(next) + ": " +
            setAsideCommand(account_, {next}) + ")" +
            // The folder freed is new to this file: what a run needs in it first is named.
            (r_.fresh.empty() ? "" : ", " + r_.fresh));
    return false;
  }

  void choose(const Folder& f) {
    d_.tag = f.tag;
    d_.folder = f.path;
    // A file edited to name other networks, or reached by another path now (its working folder
    // moved), has its owner.json say so as this run names it.
    d_.claim =
        !(f.hasOwner && f.ownerYaml == r_.self.yaml &&
          std::equal(f.ownerNetworks.begin(), f.ownerNetworks.end(), mine_.begin(), mine_.end()));
    if (f.hasOwner && !f.self) {
      d_.notes.emplace_back(platform::log::WARNING,
                            "  **Alert** " + shown(f.path) + " was written for " +
                                shown(f.ownerYaml) + ", which is " + owners_.whyOpen(f.ownerYaml) +
                                ": every network its records name is this file's, so this run "
                                "takes that folder over");
    } else if (!f.hasOwner && f.tag != current_ && !f.empty) {
      d_.notes.emplace_back(
          platform::log::WARNING,
          "  **Alert** " + shown(f.path) +
              " is a folder an earlier version wrote without an "
              "owner, taken as this file's because " +
              (exact_.contains(f.tag) ? std::string("its name is this run's own spelling of the "
                                                    "YAML file under that version's rule")
                                      : std::string("its name is one this file's folder may carry "
                                                    "and every network its records name is this "
                                                    "file's")) +
              ": this run uses that folder (the current name is " +
              shown(folderOf(account_, current_)) + ")");
    }
  }

  // ------------------------------------------------ which records elsewhere name its networks

  // Every guarded record in a folder the run does not use that names networks of this file (or
  // cannot be read) is reported: the tool asks the cloud which of them still undo something.
  // What the search left out may hold such a record: a run that does not hold its own is
  // refused, as it cannot tell.
  void reportElsewhere() {
    for (const Guard& g : r_.guards) {
      auto chosen = folders_.find(d_.folder);
      const bool own = chosen != folders_.end() && chosen->second.records.contains(g.record);
      if (cuts_.count && !own) {
        refuse(cutText() + ", where a " + g.record + " naming networks of this YAML file may lie",
               cutAdvice());
        d_.tag.clear();
        d_.folder.clear();
        d_.claim = false;
        return;
      }
      for (const auto& [path, f] : folders_) {
        auto it = f.records.find(g.record);
        if (path != d_.folder && it != f.records.end()) report(g, f, it->second);
      }
    }
  }

  void report(const Guard& g, const Folder& f, const RecordAt& at) {
    Elsewhere e;
    e.record = g.record;
    e.command = g.command;
    e.path = f.path + "/" + g.record;
    e.folder = f.path;
    e.fault = at.fault;
    e.used = f.inTmp || f.path == account_ + "/tmp";
    if (f.hasOwner && f.ownerFault.empty()) e.owner = f.ownerYaml;
    if (at.fault.empty()) {
      e.networks = meeting(at.networks, mine_, true);
      if (e.networks.empty()) return;
      e.others = meeting(at.networks, mine_, false);
      if (f.hasOwner && !f.self && !at.more && owners_.of(f, at.networks) == Claim::Theirs)
        e.holder = f.ownerYaml;
      // A folder files share keeps no owner: the record names the file whose run wrote it.
      if (!f.hasOwner && at.writer && at.writer->is_string() && !at.more &&
          owners_.of(at.writer->get<std::string>(), at.networks) == Claim::Theirs)
        e.holder = at.writer->get<std::string>();
    }
    if (f.path == account_ + "/tmp") {
      e.setting = "null";  // where tmp_folder_id null keeps records
    } else if (!r_.fixed.empty() && f.inTmp && f.self) {
      e.setting = "YAML_ID";  // a folder of this file's own, while the setting names one
    } else if (e.fault.empty() && e.others.empty() && e.holder.empty()) {
      offerMove(f, at, e);
    }
    d_.elsewhere.push_back(std::move(e));
  }

  // The move of `f` (Elsewhere::use) for a layout an operator makes by habit, or why there is
  // none. Where it lands the search then reads the record as this file's: every network it names
  // is one of this file's, no other file holds it, and the place is below tmp/ under a name this
  // file's folders carry, or the record's own name in the folder files share or in the folder
  // this file already has (a second folder of this file would refuse the run after the move). A
  // folder never lands where a run makes one: a run left nothing to do takes away the folders
  // its lock made, and one that goes on may write in its own.
  void offerMove(const Folder& f, const RecordAt& at, Elsewhere& e) {
    // A copy of the account folder holds the layouts the account folder does.
    const fs::path path(inAccount(f.path));
    const std::string name = path.filename().string();
    const bool writer =
        at.writer && at.writer->is_string() && owners_.isSelf(at.writer->get<std::string>());
    const bool habit = f.self || writer || path.string().starts_with(account_ + "/set-aside/") ||
                       (path.parent_path() == fs::path(account_) && name.starts_with("tmp")) ||
                       (name.starts_with("tmp-") && named(name.substr(4)));
    if (!habit) {
      e.untold =
          "whether it is this YAML file's record cannot be told: no owner.json beside it "
          "names this file, nor does the record, and it lies in no folder this tool sets "
          "aside or a backup of " +
          shown(account_ + "/tmp") + " or of " + shown(account_) + " makes";
      return;
    }
    std::error_code ec;
    if (!r_.fixed.empty()) {
      // The folder files share is never moved onto: a run that goes on writes there (a
      // clean-up's reports), and what else it holds stays. The record alone goes in, where that
      // name is free.
      const std::string to = d_.folder + "/" + e.record;
      const auto type = fs::symlink_status(d_.folder, ec).type();
      if ((type != fs::file_type::not_found && type != fs::file_type::directory) ||
          fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
        e.untold = "no command here puts it where this file's run reads records: " + shown(to) +
                   " is there";
        return;
      }
      e.use = Elsewhere::Move{to, "mkdir -p " + shellWord(d_.folder) + " && mv -T " +
                                      shellWord(e.path) + " " + shellWord(to)};
      return;
    }
    if (hasFolder()) {
      // The record alone goes into it, where that name is free: what else the copy holds stays.
      const std::string to = d_.folder + "/" + e.record;
      if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) {
        e.untold = "no command here puts it where this file's run reads records: " + shown(to) +
                   " is there";
      } else if (!readsAfterMove(f, e.record)) {
        e.untold = "no command here puts it where this file's run reads records: moved into " +
                   shown(d_.folder) + ", it would not be read there as this file's record";
      } else {
        e.use = Elsewhere::Move{to, "mv -T " + shellWord(e.path) + " " + shellWord(to)};
      }
      return;
    }
    std::string place;
    for (int n = 0; place.empty() && n < 1000; ++n) {
      const std::string tag = n == 0   ? current_
                              : n == 1 ? second_
                                       : std::to_string(n - 1) + "_" + current_;
      const std::string candidate = folderOf(account_, tag);
      if (candidate != d_.folder &&
          fs::symlink_status(candidate, ec).type() == fs::file_type::not_found)
        place = candidate;
    }
    auto within = [](const std::string& inner, const std::string& outer) {
      return inner == outer || inner.starts_with(outer + "/");
    };
    if (place.empty() || within(d_.folder, f.path) || within(place, f.path) ||
        within(f.path, place)) {
      e.untold = "no command here puts its folder where this file's run reads records: " +
                 (place.empty() ? "every name this file's folder may carry below " +
                                      shown(account_ + "/tmp") + " is taken"
                                : shown(f.path) + " holds the folder this run reads them in");
      return;
    }
    e.use = Elsewhere::Move{place, "mkdir -p " + shellWord(fs::path(place).parent_path().string()) +
                                       " && mv -T " + shellWord(f.path) + " " + shellWord(place)};
  }

  // Whether this file already has the folder the run reads its records in, holding what no run
  // takes away (a folder the run's lock made holds nothing yet, and goes again with a run left
  // nothing to do).
  bool hasFolder() const {
    auto it = folders_.find(d_.folder);
    std::error_code ec;
    return it != folders_.end() && !it->second.empty && !it->second.link &&
           fs::symlink_status(d_.folder, ec).type() == fs::file_type::directory;
  }

  // Whether the search, on the layout the move of `record` from `from` into the run's folder
  // would leave, takes that folder and reads the record there as this file's.
  bool readsAfterMove(const Folder& from, const std::string& record) {
    Search after(*this);
    after.d_ = Decision();
    Folder& into = after.folders_.at(d_.folder);
    into.records[record] = from.records.at(record);
    after.folders_.at(from.path).records.erase(record);
    return after.takeFolder() && !after.d_.refused && after.d_.folder == d_.folder &&
           after.usable(into, record) == Use::Yes;
  }

  // ------------------------------------------------ what to tell

  // "**Error** <what>; <scope> skipped, nothing changed. <advice>, then run again."
  void refuse(const std::string& what, const std::string& advice) {
    d_.refused = true;
    d_.notes.emplace_back(platform::log::ERROR, "**Error** " + what + "; " + r_.scope +
                                                    " skipped, nothing changed. " + advice +
                                                    ", then run again.");
  }

  // Where exactly one of them has an owner.json naming this file, that one is kept: the others
  // are an earlier version's folders or a moved file's, which the search takes only for want of
  // one written for this file. Else each is named with the command that keeps it.
  bool ambiguous(const std::vector<const Folder*>& found, const std::string& what) {
    std::vector<std::string> paths, owned;
    for (const Folder* f : found) {
      paths.push_back(f->path);
      if (f->self) owned.push_back(f->path);
    }
    auto others = [&](const std::string& kept) {
      std::vector<std::string> rest;
      for (const auto& path : paths)
        if (path != kept) rest.push_back(path);
      return setAsideCommand(account_, rest);
    };
    const std::string tmp = shown(account_ + "/tmp");
    std::string advice;
    if (owned.size() == 1) {
      advice = "Keep " + shown(owned.front()) + ", whose " + kOwnerFile +
               " names this YAML file, and move every other one out of " + tmp + " (" +
               others(owned.front()) + ")";
    } else {
      advice =
          "Keep the one that holds this file's records, readable and whole, and move every "
          "other one out of " +
          tmp;
      for (std::size_t i = 0; i < paths.size() && i < kNamedPaths; ++i)
        advice += (i == 0 ? ": to keep " : "; to keep ") + shown(paths[i]) + " (" +
                  others(paths[i]) + ")";
    }
    refuse(what + " " + std::to_string(found.size()) +
               " folders that are each this YAML file's: " + namedPaths(paths),
           advice);
    return false;
  }

  std::string taken(const std::string& tag) const {
    const std::string path = folderOf(account_, tag);
    auto it = folders_.find(path);
    std::string whose = "what an earlier version wrote for a file of this name";
    if (it != folders_.end() && it->second.hasOwner) {
      whose = it->second.self ? "records of networks this YAML file no longer names"
                              : "the records of " + shown(it->second.ownerYaml);
    }
    return shown(path) + " holds " + whose;
  }

  std::string cutText() const {
    return "the search below " + shown(account_) + " left out " +
           namedPaths(cuts_.paths, cuts_.count) + " (past " + std::to_string(r_.bounds.depth) +
           " levels of folders, past " + std::to_string(r_.bounds.entries) +
           " entries in one folder, or not readable)";
  }

  // What to do about what the search left out: a folder that cannot be listed is made
  // readable (moved, it stays unreadable); one too deep or too wide is moved aside, where it is
  // searched again from a shallower level.
  std::string cutAdvice() const {
    std::vector<std::string> bounded;
    for (const auto& path : cuts_.paths)
      if (std::find(cuts_.unreadable.begin(), cuts_.unreadable.end(), path) ==
          cuts_.unreadable.end())
        bounded.push_back(path);
    std::string advice;
    if (!cuts_.unreadable.empty())
      advice = "Make " + namedPaths(cuts_.unreadable) +
               " readable by the user this tool runs as (or run it as the folder's owner)";
    if (!bounded.empty())
      advice += std::string(advice.empty() ? "Move" : "; move") + " what lies too deep or holds " +
                "too many entries aside within " + shown(account_) + " (" +
                setAsideCommand(account_, bounded) + ")";
    return advice;
  }

  const Request& r_;
  const std::string& account_;
  const std::vector<std::string>& mine_;
  const std::string current_, second_, tmpPrefix_;
  std::set<std::string> lastNames_, exact_;
  std::map<std::string, Folder> folders_;
  std::vector<std::string> copies_;  // copies of the account folder beside it
  Cuts cuts_;
  Owners owners_;
  bool recordFound_ = false;
  Decision d_;
};

}  // namespace

Decision decide(const Request& request) { return Search(request).run(); }

std::vector<StrayRecord> strayRecords(
    Cloud cloud, const std::string& root, const std::string& record, const std::string& self,
    const std::function<std::vector<std::string>(const std::string& scopeId)>& namedFor,
    const Bounds& bounds, std::vector<std::string>* cuts) {
  std::vector<StrayRecord> found;
  std::map<std::string, std::vector<std::string>> named;  // by scope, asked once each
  const Cuts cut = walk(
      root, bounds, {record, kOwnerFile},
      [&](const std::string& path, const Seen& seen) {
        if (!seen.names.contains(record) || !seen.names.contains(kOwnerFile)) return;
        try {
          if (!sameFile(readOwner(path)["yaml_file"].get<std::string>(), self)) return;
        } catch (const std::exception&) {
          return;  // an owner that cannot be read names no file
        }
        const std::string relative = path.substr(root.size() + 1);
        const std::string scopeId = relative.substr(0, relative.find('/'));
        auto it = named.find(scopeId);
        if (it == named.end()) it = named.emplace(scopeId, namedFor(scopeId)).first;
        const RecordAt at = readNetworks(cloud, path + "/" + record, record);
        // The file's run for that scope decides a record that names its networks there, or
        // that cannot be read where the file names networks.
        if (at.fault.empty()
                ? at.networks.empty() || !meeting(at.networks, it->second, true).empty()
                : !it->second.empty())
          return;
        found.push_back(
            {path + "/" + record, scopeId, {at.networks.begin(), at.networks.end()}, at.fault});
      },
      [](const std::string&) {});
  if (cuts) *cuts = cut.paths;
  std::sort(found.begin(), found.end(),
            [](const StrayRecord& a, const StrayRecord& b) { return a.path < b.path; });
  return found;
}

std::optional<std::string> vpcIdIn(const std::string& text) {
  const std::size_t at = text.rfind("vpc-");
  if (at == std::string::npos) return std::nullopt;
  std::size_t end = at + 4;
  while (end < text.size() && std::isalnum(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at + 4) return std::nullopt;
  return text.substr(at, end - at);
}

std::int64_t writtenIn(const Json& record) {
  if (!record.is_object() || !record.contains(kWrittenField)) return 0;
  const Json& written = record.at(kWrittenField);
  if (written.is_number_unsigned()) {
    const auto value = written.get<std::uint64_t>();
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? static_cast<std::int64_t>(value)
               : 0;
  }
  if (written.is_number_integer() && written.get<std::int64_t>() > 0)
    return written.get<std::int64_t>();
  return 0;
}

std::int64_t writtenAt(const std::string& path) {
  try {
    return path.empty() ? 0 : writtenIn(readRecord(path));
  } catch (const std::exception&) {
    return 0;
  }
}

std::int64_t writtenNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool holdsAlready(const std::string& path, const Json& record) {
  try {
    return readRecord(path) == record;
  } catch (const std::exception&) {
    return false;
  }
}

SwitchState stateOf(const SwitchNow& record, const std::vector<SwitchNow>& rivals,
                    const std::function<std::set<std::string>()>& missing) {
  if (record.on.empty()) return SwitchState::Reverted;
  // The rivals holding the same switch: the one written last is the live one.
  bool later = false, untold = false;
  std::set<std::string> undone;  // what those rivals would put back
  for (const SwitchNow& rival : rivals) {
    if (std::none_of(record.on.begin(), record.on.end(),
                     [&](const std::string& move) { return rival.on.contains(move); }))
      continue;
    // A record without the time (an earlier version's) is older than one with it.
    if (rival.written == record.written)
      untold = true;
    else if (rival.written > record.written)
      later = true;
    else
      continue;  // an earlier record of the same switch: this one is the live one
    undone.insert(rival.routes.begin(), rival.routes.end());
  }
  if (later || untold) {
    const std::set<std::string> left = missing ? missing() : std::set<std::string>();
    if (std::all_of(left.begin(), left.end(),
                    [&](const std::string& route) { return undone.contains(route); }))
      return untold ? SwitchState::Untold : SwitchState::Held;
  }
  if (record.gone.empty()) return SwitchState::Switched;
  if (record.finishable && record.gone == record.back) return SwitchState::Finished;
  return SwitchState::Between;
}

bool stillUndoes(SwitchState state) {
  return state == SwitchState::Switched || state == SwitchState::Untold ||
         state == SwitchState::Between;
}

const char* stateName(SwitchState state) {
  switch (state) {
    case SwitchState::Switched:
      return "switched";
    case SwitchState::Finished:
      return "finished";
    case SwitchState::Held:
      return "held";
    case SwitchState::Untold:
      return "untold";
    case SwitchState::Reverted:
      return "reverted";
    case SwitchState::Between:
      return "between";
  }
  return "";
}

// ---------------------------------------------------------------- records elsewhere, per network

namespace {

// What undoing a record elsewhere would still do to the run's networks, as the cloud tells.
struct Judged {
  std::vector<std::string> named;    // the run's networks it names
  std::vector<std::string> changed;  // of those, the ones its undo would still change (sorted)
  std::string unknown;               // why the cloud cannot tell, or ""
};

}  // namespace

Held hold(const Decision& decided, const HoldRun& run, const LiveNetworks& live) {
  const std::vector<Elsewhere>& elsewhere = decided.elsewhere;
  Held held;
  std::set<std::string> leave;
  const int level = run.changes ? platform::log::ERROR : platform::log::WARNING;
  const std::string mark = run.changes ? "**Error** " : "**Alert** ";
  // What the run does with the networks it leaves, and why.
  auto left = [&](const std::vector<std::string>& networks) {
    leave.insert(networks.begin(), networks.end());
    return networkList(networks) + (run.changes ? " left as " : " would be left as ") +
           (networks.size() == 1 ? "it is" : "they are") + " (" + run.scope + "): ";
  };
  // The records beside a copy that a printed move takes with it (`near`, as run.beside names
  // them): the moves after the copy's own ("" where its folder goes whole, or nothing lies beside
  // it), nullopt where a record of that name already lies where one would go.
  auto besideMove = [&](const Elsewhere& e,
                        const HoldRun::Beside& near) -> std::optional<std::string> {
    if (!e.use || !e.use->to.ends_with("/" + e.record)) return "";
    const std::string into = fs::path(e.use->to).parent_path().string();
    std::string moves;
    std::error_code ec;
    for (const std::string& path : near.paths) {
      const std::string to = into + "/" + fs::path(path).filename().string();
      if (fs::symlink_status(to, ec).type() != fs::file_type::not_found) return std::nullopt;
      moves += " && mv -T " + shellWord(path) + " " + shellWord(to);
    }
    return moves;
  };
  std::vector<Judged> judged(elsewhere.size());
  // The rivals of a record no run uses: this run's own record, and each other file's record of
  // its kind, gathered once.
  std::map<std::string, std::vector<std::string>> rivalsOf;
  for (const Elsewhere& other : elsewhere)
    if (!other.holder.empty() && other.fault.empty() && other.used)
      rivalsOf[other.record].push_back(other.path);
  for (std::size_t i = 0; i < elsewhere.size(); ++i) {
    const Elsewhere& e = elsewhere[i];
    Judged& j = judged[i];
    if (!e.fault.empty()) continue;
    for (const auto& n : e.networks)
      if (std::binary_search(run.networks.begin(), run.networks.end(), n)) j.named.push_back(n);
    if (j.named.empty()) continue;
    // A record in a folder no run uses (a backup, a folder set aside) is a stale copy where this
    // run's own record or another file's holds the same switch; another file's record is judged
    // by itself.
    std::vector<std::string> rivals;
    if (e.holder.empty()) {
      if (!decided.folder.empty()) rivals.push_back(decided.folder + "/" + e.record);
      const auto& theirs = rivalsOf[e.record];
      rivals.insert(rivals.end(), theirs.begin(), theirs.end());
    }
    try {
      j.changed = live(e, j.named, rivals);
      std::sort(j.changed.begin(), j.changed.end());
    } catch (const std::exception& ex) {
      j.changed = j.named;
      j.unknown = ex.what();
    }
  }
  // The record whose printed move already takes each network: one way per network.
  std::map<std::string, std::string> movedBy;
  // Notes of a forward that end once the run knows what it goes on with.
  std::vector<std::size_t> ending;
  for (std::size_t i = 0; i < elsewhere.size(); ++i) {
    const Elsewhere& e = elsewhere[i];
    const std::string file = shown(e.path);
    if (!e.fault.empty()) {
      // It may undo only what this run would still change: a run left with no such network
      // (a revert whose own record names them all) is held back by nothing.
      if (run.networks.empty()) {
        held.notes.emplace_back(platform::log::WARNING,
                                "  **Alert** " + file + " cannot be read (" + shown(e.fault) +
                                    "); it holds back nothing of this run, which changes no "
                                    "network but those its own record names");
        continue;
      }
      held.notes.emplace_back(
          level, mark + left(run.networks) + file + " cannot be read (" + shown(e.fault) +
                     "), and it may undo a change of any network of this YAML file. Mend it, or "
                     "remove it where it is no record (rm " +
                     shellWord(e.path) + "), then run again.");
      continue;
    }
    const std::vector<std::string>& named = judged[i].named;
    const std::vector<std::string>& changed = judged[i].changed;
    if (named.empty()) continue;
    if (changed.empty()) {
      // One naming other networks too may still hold those: it is never offered for removal.
      std::string stale =
          "not used; it names " + networkList(e.others) + " too, and is left as it is";
      if (e.others.empty()) {
        const HoldRun::Beside beside = run.beside ? run.beside(e) : HoldRun::Beside{};
        std::string rm = "rm " + shellWord(e.path), with;
        for (const std::string& path : beside.paths) {
          rm += " " + shellWord(path);
          with += (with.empty() ? "" : ", ") + shown(path);
        }
        stale = beside.live ? "a stale copy, not used; it stays with " + with +
                                  " beside it, which would still undo a change (its revert "
                                  "names it)"
                            : "a stale copy, not used (remove it: " + rm + ")";
      }
      held.notes.emplace_back(platform::log::WARNING, "  **Alert** " + file + " names " +
                                                          networkList(named) +
                                                          ", but undoing it would change nothing "
                                                          "there now: " +
                                                          stale);
      continue;
    }
    const std::string& unknown = judged[i].unknown;
    // Read once: what lies beside a copy offered for use.
    const HoldRun::Beside near = e.use && run.beside ? run.beside(e) : HoldRun::Beside{};
    const std::optional<std::string> nearMoves = besideMove(e, near);
    std::string what = mark + left(changed) + file + " ";
    what += unknown.empty()
                ? "would still undo a change there"
                : "may still undo a change there (the cloud cannot tell: " + shown(unknown) + ")";
    what += e.holder.empty() ? ", and this run does not use it"
                             : "; it is the record of " + shown(e.holder) + ", which names " +
                                   (changed.size() == 1 ? "it" : "them") + " too";
    const std::string also =
        e.others.empty() ? "" : ", which works on " + networkList(e.others) + " too";
    // This run, run again, undoes or finishes the record (a revert, a clean-up): else the way
    // names the revert that undoes it.
    const bool finishes = run.revert || run.command == e.command;
    const std::string thenRevert =
        finishes ? "" : ", then revert with it (" + e.command + " " + shellWord(run.yaml) + ")";
    const std::string itsOwn = "Where it is this YAML file's record, ";
    std::string way;
    std::string then = ", then run again.";
    std::string takenBy;
    for (const auto& n : changed)
      if (movedBy.contains(n)) takenBy = movedBy[n];
    if (!e.holder.empty()) {
      if (run.revert) {
        way = "Revert it with that file (" + e.command + " " + shellWord(e.holder) + ")" + also;
      } else if (run.command == e.command) {
        // The holder's run of this very tool takes its record up (a clean-up).
        way = "Take " + networkList(changed) + " out of " + shown(run.yaml) +
              ", or run the file that holds " + (changed.size() == 1 ? "it" : "them") + " (" +
              run.command + " " + shellWord(e.holder) + ")" + also;
      } else {
        // A forward: the holder's own forward is refused while its record stands, and undoing
        // its switch is not what this run asked for: the one way out is this file's.
        way = "Take " + networkList(changed) + " out of " + shown(run.yaml) + " (" +
              (changed.size() == 1 ? "its" : "their") +
              " switch is that file's, kept by its record)";
        if (run.changes) {
          ending.push_back(held.notes.size());
          then.clear();
        }
      }
    } else if (!e.others.empty() && sameFile(e.owner, run.yaml)) {
      // This file's own record, of networks the file was edited to name no more.
      const std::string them = e.others.size() == 1 ? "it" : "them";
      way = "It is the record of this YAML file, which no longer names " + networkList(e.others) +
            ": name " + them + " in " + shown(run.yaml) + " again" + thenRevert;
      if (!run.revert && run.command == e.command && e.record == "revert.json") {
        // A clean-up run again finishes them too, for good: the other way is the switch's
        // revert, which takes back the whole record.
        way += ", then run again: this clean-up then finishes " + them +
               " too (original route tables deleted, which no revert undoes). Or undo that "
               "switch instead: name " +
               them +
               " again and revert with it (orvik.cutover_run "
               "--revert --yaml_file " +
               shellWord(run.yaml) + "), which undoes that of " + networkList(changed) + " too";
        then = ".";
      }
    } else if (!e.others.empty()) {
      way =
          "Where another YAML file names every network it names, revert it with that file, or "
          "take " +
          networkList(changed) + " out of " + shown(run.yaml);
    } else if (!e.setting.empty()) {
      // The setting that wrote it uses it where it lies.
      way = itsOwn + "it lies where tmp_folder_id: " + e.setting +
            " keeps records: set "
            "tmp_folder_id: " +
            e.setting + " in " + shown(run.yaml) + " again while that switch stands" + thenRevert;
    } else if (e.use && !takenBy.empty()) {
      way = shown(takenBy) +
            " would undo the same, and the way named for it uses that one: once "
            "it is used, this one would change nothing, and a run names it with its rm";
      then = ".";
    } else if (e.use && !nearMoves) {
      // What lies beside it goes with it, or nothing is printed: the record alone, moved, would
      // leave them read with no record of their trial.
      std::string with;
      for (const std::string& path : near.paths) with += (with.empty() ? "" : ", ") + shown(path);
      way = itsOwn + "move it by hand, with " + with +
            " beside it, to where this file's run reads its records (" + shown(decided.folder) +
            ") or undo its switch by hand: " + shown(e.use->to) +
            " holds a record of that name already";
    } else if (e.use) {
      held.mayBeOwn.push_back(e.path);
      for (const auto& n : changed) movedBy[n] = e.path;
      std::string puts;
      if (run.beyond) {
        try {
          const std::string more = run.beyond(e, changed);
          puts = "Beyond the subnets, undoing it puts back " +
                 (more.empty() ? std::string("nothing") : more) +
                 ": compare that with what stands before you use it. ";
        } catch (const std::exception& ex) {
          puts = "What undoing it puts back beyond the subnets cannot be read (" +
                 shown(ex.what()) + "). ";
        }
      }
      way = puts + itsOwn +
            (run.command == e.command ? "let this clean-up finish it (" : "use it (") +
            e.use->command + *nearMoves + ")" + thenRevert;
    } else {
      way = e.untold + ". " + itsOwn +
            "move it by hand to where this file's run reads its "
            "records (" +
            shown(decided.folder) +
            ") or undo its switch by hand; where it is "
            "another file's, revert it with that file";
      way[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(way[0])));
    }
    held.notes.emplace_back(level, what + ". " + way + then);
  }
  // A forward told to take a network of another file's switch out of its file: after that edit
  // nothing is left to run again; say what this run does with the others only where it does (it
  // starts no record beside one that may be its own, nor in a folder that holds another file's).
  const bool goesOn =
      held.mayBeOwn.empty() &&
      std::none_of(elsewhere.begin(), elsewhere.end(),
                   [&](const Elsewhere& e) { return e.folder == decided.folder; }) &&
      std::any_of(run.networks.begin(), run.networks.end(),
                  [&](const std::string& n) { return !leave.contains(n); });
  for (std::size_t at : ending)
    held.notes[at].second += goesOn ? "; with that edit this file's road ends here: this run "
                                      "works on each of its other networks, and nothing is left "
                                      "to run again."
                                    : ".";
  held.networks.assign(leave.begin(), leave.end());
  return held;
}

std::vector<std::string> linksBelow(const std::string& accountPath, const Bounds& bounds) {
  std::vector<std::string> links;
  walk(
      accountPath, bounds, {}, [](const std::string&, const Seen&) {},
      [&](const std::string& path) {
        if (links.size() < kNamedPaths) links.push_back(path);
      });
  return links;
}

std::vector<FoundRecord> recordsBelow(Cloud cloud, const std::string& accountPath,
                                      const std::string& record, const Bounds& bounds,
                                      std::vector<std::string>* cuts,
                                      const std::vector<std::string>* asked) {
  std::vector<FoundRecord> found;
  const Cuts cut = walk(
      accountPath, bounds, {record},
      [&](const std::string& path, const Seen& seen) {
        if (!seen.names.contains(record)) return;
        const RecordAt at =
            readNetworks(cloud, path + "/" + record, record, asked, asked ? 0 : kOthersHeld);
        if (asked && at.fault.empty() && at.networks.empty()) return;
        found.push_back({path, {at.networks.begin(), at.networks.end()}, at.fault});
      },
      [](const std::string&) {});
  if (cuts) *cuts = cut.paths;
  return found;
}

}  // namespace orvik::recordfolder
