#include "orvik/aws.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "orvik/basekit.h"
#include "orvik/hcl.h"
#include "orvik/recordfolder.h"
#include "orvik/terraform.h"
#include "orvik/tfhead.h"
#include "platform/aws/client.h"
#include "platform/aws/s3_transfer.h"
#include "platform/aws/service_error.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace fs = std::filesystem;
using platform::Json;
using platform::aws::Client;
using platform::aws::ServiceError;

namespace orvik {
namespace {

platform::log::Logger& logger() { return platform::log::getLogger("orvik.aws"); }

// A result list that the protocol may leave out when it is empty.
Json listOf(const Json& result, const char* key) {
  if (result.is_object() && result.contains(key) && result.at(key).is_array()) {
    return result.at(key);
  }
  return Json::array();
}

std::string textOf(const Json& v) { return platform::str(v); }

bool missing(const Json& v) {
  return v.is_null() || (v.is_string() && v.get<std::string>().empty());
}

}  // namespace

bool Aws::bucketNamed(const Json& yamlObj) {
  const Json* at = &yamlObj;
  for (const char* key : {"aws", "s3", "name"}) {
    if (!at->is_object() || !at->contains(key)) return false;
    at = &at->at(key);
  }
  return !missing(*at);
}

namespace {

std::string folderName(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The four settings of an S3 public access block, each true when access is blocked.
constexpr const char* kPublicAccessFlags[] = {"BlockPublicAcls", "IgnorePublicAcls",
                                              "BlockPublicPolicy", "RestrictPublicBuckets"};

Json filter(const std::string& name, const std::string& value) {
  return Json{{"Name", name}, {"Values", Json::array({value})}};
}

// ---------------------------------------------------------------- EC2 queries

Json attachmentQuery(Client& ec2, const std::string& vpc, const std::optional<std::string>& tgwId) {
  Json filters = Json::array({filter("vpc-id", vpc), filter("state", "available")});
  if (tgwId) filters.push_back(filter("transit-gateway-id", *tgwId));
  Json result = ec2.call("DescribeTransitGatewayVpcAttachments", Json{{"Filters", filters}});
  return listOf(result, "TransitGatewayVpcAttachments");
}

Json routeTableQuery(Client& ec2, const std::string& tgwId) {
  Json filters = Json::array({filter("transit-gateway-id", tgwId), filter("state", "available")});
  Json result = ec2.call("DescribeTransitGatewayRouteTables", Json{{"Filters", filters}});
  return listOf(result, "TransitGatewayRouteTables");
}

// A refusal AWS gave for a request it did not carry out. A 5xx answer, or no answer at all,
// leaves open whether the change was made.
bool refused(const std::exception& e) {
  const auto* service = dynamic_cast<const ServiceError*>(&e);
  return service && service->httpStatus() < 500;
}

// Whether route table `rtbId` holds the association that `record` describes (its subnet, or the
// main-table association) now. A table that cannot be read counts as not holding it.
// The association that holds the subnet (or the main association) of `record` on table `rtbId`
// now ("" where the listing names none), or nothing where it is not there or cannot be read.
std::optional<std::string> associatedWith(Client& ec2, const std::string& rtbId,
                                          const Json& record) {
  try {
    Json reply = ec2.call("DescribeRouteTables", Json{{"RouteTableIds", Json::array({rtbId})}});
    const bool isSubnet = record.contains("SubnetId") && !record["SubnetId"].is_null();
    for (const Json& table : listOf(reply, "RouteTables")) {
      for (const Json& a : listOf(table, "Associations")) {
        const Json state = a.value("AssociationState", Json::object()).value("State", Json());
        if (state == "disassociated" || state == "disassociating") continue;
        if (isSubnet ? a.value("SubnetId", Json()) == record["SubnetId"]
                     : a.value("Main", Json(false)) == Json(true)) {
          const Json id = a.value("RouteTableAssociationId", Json());
          return id.is_string() ? id.get<std::string>() : std::string();
        }
      }
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- S3 transfers

std::string getObject(Client& s3, const std::string& bucket, const std::string& key) {
  Json result = s3.call("GetObject", Json{{"Bucket", bucket}, {"Key", key}});
  if (!result.contains("Body")) return "";
  const Json& body = result.at("Body");
  return body.is_string() ? body.get<std::string>() : std::string();
}

// An object's bytes, read whole up to `bound` (a record's): an object past it fails the read
// once the bound is reached, without its rest held.
class BoundedBody : public platform::http::BodyWriter {
 public:
  explicit BoundedBody(std::uint64_t bound) : bound_(bound) {}
  void restart() override {
    bytes.clear();
    past = false;
  }
  bool write(std::string_view piece) override {
    past = bytes.size() + piece.size() > bound_;
    if (!past) bytes.append(piece);
    return !past;
  }
  std::string why() const override {
    return "larger than " + std::to_string(bound_) + " bytes, more than such a record ever holds";
  }
  std::string bytes;
  bool past = false;  // the answer went past the bound

 private:
  std::uint64_t bound_;
};

std::string getRecordObject(Client& s3, const std::string& bucket, const std::string& key) {
  BoundedBody body(recordfolder::kRecordBound);
  try {
    s3.call("GetObject", Json{{"Bucket", bucket}, {"Key", key}}, body);
  } catch (const std::exception&) {
    // There, and larger than any record: a copy that cannot be read, not a refusal.
    if (body.past) throw platform::ValueError(bucket + "/" + key + " is " + body.why());
    throw;
  }
  return std::move(body.bytes);
}

// The same, or nothing where the bucket holds no such key (or is gone: the request that
// would replace or delete the copy then says so itself).
std::optional<std::string> recordCopy(Client& s3, const std::string& bucket,
                                      const std::string& key) {
  try {
    return getRecordObject(s3, bucket, key);
  } catch (const ServiceError& e) {
    if (e.code() == "NoSuchKey" || e.code() == "404" || e.code() == "NoSuchBucket")
      return std::nullopt;
    throw;
  }
}

// The part of `key` after `prefix` as a path below the target folder, or nothing when it would
// name no file there (empty, absolute, a trailing "/", or a "", "." or ".." component).
std::optional<std::string> safeRelative(const std::string& prefix, const std::string& key) {
  if (key.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rel = key.substr(prefix.size());
  if (rel.empty() || rel.front() == '/' || rel.back() == '/') return std::nullopt;
  std::size_t pos = 0;
  while (pos <= rel.size()) {
    std::size_t end = rel.find('/', pos);
    if (end == std::string::npos) end = rel.size();
    std::string part = rel.substr(pos, end - pos);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    pos = end + 1;
  }
  return rel;
}

// Writes the YAML copy: a private temporary file beside the path, then renamed over it, so
// another user can neither plant a link at the path nor read a half-written file.
void writeYamlSafely(const std::string& path, const std::string& bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid()) {
    throw std::runtime_error(path + " belongs to another user, not replaced");
  }
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  std::string tmpl = dir + "/.discovery.yaml.XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkstemp(name.data());
  if (fd < 0)
    throw std::runtime_error("cannot create a file in " + dir + ": " + std::strerror(errno));
  std::string tmpPath(name.data());
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  ::close(fd);
  if (!ok || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpPath.c_str());
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(err));
  }
}

}  // namespace

// ================================================================ S3 listing

S3ObjectListing::S3ObjectListing(std::string bucket, std::string prefix, std::string contains,
                                 std::shared_ptr<Client> s3)
    : bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      contains_(std::move(contains)),
      s3_(std::move(s3)) {}

std::optional<S3Object> S3ObjectListing::next() {
  while (!done_) {
    if (!started_) {
      started_ = true;
      if (!s3_) {
        logger().warning("  **Alert** failed to listAllFiles - no access to S3.");
        done_ = true;
        return std::nullopt;
      }
    }
    if (page_.is_null()) {
      Json params{{"Bucket", bucket_}, {"Prefix", prefix_}};
      if (token_) params["ContinuationToken"] = *token_;
      page_ = s3_->call("ListObjectsV2", params);
      index_ = 0;
    }
    // A reference into the held page: a step costs the same whatever the page's size.
    static const Json kNone = Json::array();
    const Json& contents =
        page_.is_object() && page_.contains("Contents") && page_["Contents"].is_array()
            ? page_["Contents"]
            : kNone;
    while (index_ < contents.size()) {
      const Json& entry = contents[index_++];
      std::string key = textOf(platform::item(entry, "Key"));
      if (key.find(contains_) == std::string::npos) continue;
      std::string modified = entry.contains("LastModified") ? textOf(entry["LastModified"]) : "";
      return S3Object{key, modified};
    }
    if (page_.contains("NextContinuationToken") && page_["NextContinuationToken"].is_string()) {
      token_ = page_["NextContinuationToken"].get<std::string>();
      if (!tokens_.insert(*token_).second)
        throw platform::aws::PagingError(
            "ListObjectsV2", "The same next token was received twice listing ListObjectsV2");
      if (tokens_.size() >= static_cast<std::size_t>(s3_->options().maxPages))
        throw platform::aws::PagingError("ListObjectsV2",
                                         "More than " + std::to_string(s3_->options().maxPages) +
                                             " pages listing ListObjectsV2: stopped");
      page_ = Json();
    } else {
      done_ = true;
    }
  }
  return std::nullopt;
}

std::vector<S3Object> S3ObjectListing::all() {
  std::vector<S3Object> out;
  while (auto o = next()) out.push_back(*o);
  return out;
}

S3ObjectListing Aws::listAllFiles(const std::string& bucket, const std::string& prefix,
                                  const std::string& /*suffix*/, const std::string& contains,
                                  std::shared_ptr<Client> s3) {
  return S3ObjectListing(bucket, prefix, contains, std::move(s3));
}

// ================================================================ S3 access

std::shared_ptr<Client> Aws::getS3Client(const std::string& accountNo,
                                         const std::string& s3RoleName,
                                         const std::string& s3Region) {
  std::string arn = "arn:aws:iam::" + accountNo + ":role/" + s3RoleName;
  Json creds =
      Common::get_temp_creds_for_account(arn, "us-east-1", std::nullopt, permissions::Role::Bucket);
  return Common::get_s3_resource_handler(s3Region, creds).client;
}

std::shared_ptr<Client> Aws::getS3Access(const Json& yamlObj) {
  S3BucketInfo info = Common::getS3BucketInfo(yamlObj);
  if (missing(info.s3AccountNo) || missing(info.s3Region) || missing(info.s3RoleName)) {
    return nullptr;
  }
  // An account id that the reader delivered as a number joins the ARN as its decimal text.
  return getS3Client(textOf(info.s3AccountNo), textOf(info.s3RoleName), textOf(info.s3Region));
}

// ================================================================ S3 transfers

namespace {

// The ERROR of one file that did not go up; the others go on.
void uploadFailed(const std::string& local, const std::string& bucket, const std::string& key,
                  const std::string& why) {
  logger().error("  **Error** failed to upload " + recordfolder::shown(local) + " to " +
                 recordfolder::shown(key) + " in S3 bucket " + recordfolder::shown(bucket) + ": " +
                 tfhead::inMessage(why));
}

// One file to the bucket, read from the descriptor its check opened, so a name replaced after
// the check uploads nothing else. A name that is no plain file (a link, a FIFO, ...) is passed
// over with a WARNING; a file that cannot be read or stored is an ERROR. Either way the other
// files go on: one bad file must not keep the bucket's records behind the local ones.
// `walked`: a file of the account folder, said at INFO and not sent in a dry run; otherwise one
// of the run's logs, sent in a dry run too, and passed over without a word when missing.
void uploadOne(Client& s3, const std::string& local, const std::string& bucket,
               const std::string& key, bool walked) {
  auto& log = logger();
  std::optional<platform::RegularFile> file;
  try {
    file = platform::RegularFile::open(local, platform::Links::refuse);
  } catch (const platform::NotRegularFile& e) {
    log.warning("  **Alert** " + tfhead::inMessage(e.what()) + " -- not uploaded");
    return;
  } catch (const std::exception& e) {
    uploadFailed(local, bucket, key, e.what());
    return;
  }
  if (!file) {
    if (walked)
      uploadFailed(local, bucket, key,
                   "cannot read " + recordfolder::shown(local) + ": " + std::strerror(ENOENT));
    return;
  }
  if (walked) log.info("  " + recordfolder::shown(local) + " to " + recordfolder::shown(key));
  if (walked && Aws::DryRun) return;
  try {
    platform::aws::uploadFile(s3, *file, bucket, key, Json::object());
  } catch (const std::exception& e) {
    uploadFailed(local, bucket, key, e.what());
  }
}

// What the upload does with a record of the run whose bucket copy it checked first.
struct RecordUpload {
  enum class Kind { Plain, Held, Done, Aside, Kept } kind = Kind::Plain;
  std::string ours, copy;  // Aside: the bytes that go up, and the copy set aside
  std::string aside;       // Aside: the key it is kept under
};

// The first name beside `key` that the bucket holds nothing under and no run reads
// (<key>.stale, <key>.stale-2, ...), asked up to Aws::kAsideNames names: none where each is taken.
std::optional<std::string> freeAsideKey(Client& s3, const std::string& bucket,
                                        const std::string& key) {
  for (int n = 1; n <= Aws::kAsideNames; ++n) {
    const std::string aside = key + ".stale" + (n == 1 ? "" : "-" + std::to_string(n));
    if (!recordCopy(s3, bucket, aside)) return aside;
  }
  return std::nullopt;
}

// What the ERROR of a bucket copy that no free name beside its key is left for says of them.
std::string noFreeName(const std::string& bucket, const std::string& key) {
  return "no name beside its key is free to keep it under (" +
         recordfolder::shown(bucket + "/" + key) + ".stale through .stale-" +
         std::to_string(Aws::kAsideNames) +
         " are all taken): remove those set aside there that no one needs, then run again";
}

// The check of a record (`found`: its bytes as the run found it) before anything of the account
// goes up: the bucket's copy is replaced only where it is absent, what the run found or these
// very bytes (Plain, Done), or stale (Aside); another copy stays (Kept, after its ERROR). A name
// that is no plain file is left to uploadOne (Plain); a check that fails is an ERROR (Held).
RecordUpload checkRecord(Client& s3, const std::string& local, const std::string& bucket,
                         const std::string& key, const std::optional<std::string>& found,
                         const std::string& relative, const std::string& folder,
                         const Aws::StaleCopy& stale, const std::string& way) {
  RecordUpload out;
  try {
    std::optional<platform::RegularFile> file;
    try {
      file = platform::RegularFile::open(local, platform::Links::refuse);
    } catch (const platform::NotRegularFile&) {
      return out;
    }
    if (!file) return out;
    // A record: the bucket's copy is replaced only where it is what the run found (or what
    // replaces it). Another copy may be the only note of a switch made elsewhere.
    const std::optional<std::string> copy = recordCopy(s3, bucket, key);
    if (!copy || copy == found) return out;
    out.ours = file->read(recordfolder::kRecordBound + 1);
    if (*copy == out.ours) {
      out.kind = RecordUpload::Kind::Done;  // the bucket holds these very bytes already
      return out;
    }
    const Aws::CopyVerdict verdict = stale ? stale(relative, *copy, out.ours) : Aws::CopyVerdict{};
    if (verdict.stale) {
      if (const std::optional<std::string> aside = freeAsideKey(s3, bucket, key)) {
        out.kind = RecordUpload::Kind::Aside;
        out.copy = *copy;
        out.aside = *aside;
        return out;
      }
      // It stays where it is, and so does the folder's copy it belongs to.
      logger().error("  **Error** " + recordfolder::shown(local) +
                     " is not uploaded, nor anything of " + recordfolder::shown(folder) +
                     ": the bucket's copy " + recordfolder::shown(bucket + "/" + key) +
                     " differs from the record this run found, and its undo would change nothing "
                     "in the cloud now, but " +
                     noFreeName(bucket, key));
      out.kind = RecordUpload::Kind::Kept;
      return out;
    }
    const std::string then = verdict.whose.empty() ? way : verdict.whose;
    logger().error("  **Error** " + recordfolder::shown(local) +
                   " is not uploaded: the bucket's copy " +
                   recordfolder::shown(bucket + "/" + key) +
                   " differs from the record this run found and is kept as it is (it may be the "
                   "only note of what another run changed), and nothing of " +
                   recordfolder::shown(folder) +
                   " is uploaded, so that the bucket keeps that run's folder as it left it; both "
                   "stay" +
                   (then.empty() ? std::string() : ". " + then));
    out.kind = RecordUpload::Kind::Kept;
  } catch (const std::exception& e) {
    uploadFailed(local, bucket, key, e.what());
    out.kind = RecordUpload::Kind::Held;
  }
  return out;
}

}  // namespace

void Aws::uploadAllFiles(const std::string& stage, const Json& yamlObj,
                         const std::string& absolutePath, const RecordsFound& found,
                         const StaleCopy& stale, const std::string& way) {
  auto& log = logger();
  log.info("- Upload " + recordfolder::shown(absolutePath) + " to S3");
  Json bucketJ = Common::getS3BucketName(yamlObj);
  if (missing(bucketJ)) {
    log.warning("  **Alert** failed to read S3 bucket name for upload");
    return;
  }
  std::string bucket = textOf(bucketJ);
  std::shared_ptr<Client> s3;
  try {
    s3 = getS3Access(yamlObj);
  } catch (const std::exception& e) {
    // The bucket's role not assumed: nothing is uploaded, and the walk goes on.
    log.error("  **Error** failed to upload " + recordfolder::shown(absolutePath) +
              " to S3 bucket " + recordfolder::shown(bucket) + ": " + tfhead::inMessage(e.what()));
    return;
  }
  if (!s3) {
    log.warning("  **Alert** failed to upload - no access to S3.");
    return;
  }
  std::string name = folderName(absolutePath);
  std::size_t parentLength = absolutePath.size() - name.size();

  // Top-down, in the order the file system lists entries. Nothing is followed through a link:
  // a link, to a file or a folder, is a name like a FIFO that uploadOne() passes over.
  struct Walked {
    std::string local, key, below;  // below: the path below the account folder
  };
  std::vector<Walked> walked;
  std::vector<std::string> folders{absolutePath};
  while (!folders.empty()) {
    std::string folder = folders.back();
    folders.pop_back();
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) continue;
    std::vector<std::string> files, subfolders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string entry = it->path().filename().string();
      std::error_code dec;
      if (it->symlink_status(dec).type() == fs::file_type::directory) {
        subfolders.push_back(entry);
      } else {
        files.push_back(entry);
      }
    }
    std::string keyPrefix = "orvik/" + folder.substr(parentLength);
    for (const auto& f : files) {
      if (f.front() == '.') continue;
      if (f.size() >= 8 && f.compare(f.size() - 8, 8, ".tfstate") == 0) continue;
      if (f.size() >= 7 && f.compare(f.size() - 7, 7, ".backup") == 0) continue;
      walked.push_back(
          {folder + "/" + f, keyPrefix + "/" + f,
           keyPrefix.size() > name.size() + 6 ? keyPrefix.substr(name.size() + 7) + "/" + f : f});
    }
    // Depth first in listing order: push in reverse so the first subfolder comes next.
    for (auto it2 = subfolders.rbegin(); it2 != subfolders.rend(); ++it2) {
      if (it2->front() == '.') continue;
      folders.push_back(folder + "/" + *it2);
    }
  }

  // The run's records first: a bucket copy of one that stays keeps the whole account folder's
  // copy as its run left it (its .tf files, owner.json, discovery.json), so nothing goes up.
  std::map<std::string, RecordUpload> records;
  if (!DryRun) {
    bool kept = false;
    for (const auto& w : walked) {
      const auto record = found.find(w.below);
      if (record == found.end()) continue;
      const RecordUpload& checked = records[w.local] = checkRecord(
          *s3, w.local, bucket, w.key, record->second, w.below, absolutePath, stale, way);
      kept = kept || checked.kind == RecordUpload::Kind::Kept;
    }
    if (kept) return;
  }
  for (const auto& w : walked) {
    const auto record = records.find(w.local);
    const RecordUpload::Kind kind =
        record == records.end() ? RecordUpload::Kind::Plain : record->second.kind;
    if (kind == RecordUpload::Kind::Plain) {
      uploadOne(*s3, w.local, bucket, w.key, true);
      continue;
    }
    if (kind == RecordUpload::Kind::Held) continue;  // its ERROR said why not
    log.info("  " + recordfolder::shown(w.local) + " to " + recordfolder::shown(w.key));
    if (kind != RecordUpload::Kind::Aside) continue;  // the bucket holds these bytes already
    try {
      // Its undo would change nothing now: kept beside its key, under a name no run reads, and
      // this run's record takes its place.
      const std::string& aside = record->second.aside;
      s3->call("PutObject", {{"Bucket", bucket}, {"Key", aside}, {"Body", record->second.copy}});
      log.warning("  **Alert** the bucket's copy " + recordfolder::shown(bucket + "/" + w.key) +
                  " differs from the record this run found, and its undo would change nothing "
                  "in the cloud now: it is kept as " +
                  recordfolder::shown(bucket + "/" + aside) + ", which no run reads, and " +
                  recordfolder::shown(w.local) + " is uploaded in its place");
      s3->call("PutObject", {{"Bucket", bucket}, {"Key", w.key}, {"Body", record->second.ours}});
    } catch (const std::exception& e) {
      uploadFailed(w.local, bucket, w.key, e.what());
    }
  }

  std::string output = textOf(platform::item(platform::item(yamlObj, "terraform"), "terraform_output"));
  for (const char* logName : {"orvik.log", "orvik.alert.log"}) {
    uploadOne(*s3, output + "/log/" + logName, bucket,
              "orvik/" + name + "/tmp/" + stage + "-" + logName, false);
  }
}

bool Aws::downloadAllFiles(const Json& yamlObj, const std::string& target_location,
                           const DownloadChoice& choose) {
  auto& log = logger();
  Json bucketJ = Common::getS3BucketName(yamlObj);
  if (missing(bucketJ)) {
    log.warning("  **Alert** failed to read S3 bucket name for download");
    return true;
  }
  std::string bucket = textOf(bucketJ);
  std::string name = folderName(target_location);
  log.info("- Download S3 " + recordfolder::shown(bucket + "/orvik/" + name) + " to " +
           recordfolder::shown(target_location));
  std::string prefix = "orvik/" + name + "/";
  try {
    auto s3 = getS3Access(yamlObj);
    if (!s3) {
      log.warning("  **Alert** failed to download - no access to S3.");
      return true;
    }
    fs::create_directories(target_location);
    auto listing = listAllFiles(bucket, prefix, "", "", s3);
    while (auto object = listing.next()) {
      const std::string& key = object->first;
      auto endsWith = [&key](const std::string& s) {
        return key.size() >= s.size() && key.compare(key.size() - s.size(), s.size(), s) == 0;
      };
      if (endsWith(".log") || endsWith(".tfstate") || endsWith(".backup")) continue;
      const std::optional<std::string> rel = safeRelative(prefix, key);
      // A download killed while it wrote this file left its new file beside it: this run,
      // holding the folder, takes it away before anything else.
      if (rel && !DryRun)
        for (const auto& stale : platform::sys::removeStaleTemporaries(target_location + "/" + *rel))
          log.info("- Remove stale " + recordfolder::shown(stale));
      // A key that names no file here is refused below, whatever the choice would be.
      if (choose && rel) {
        auto read = [&] { return getRecordObject(*s3, bucket, key); };
        if (!choose(key.substr(prefix.size()), bucket + "/" + key, object->second, read))
          continue;
      }
      log.info("  " + recordfolder::shown(key));
      downloadBucketObj(bucket, target_location, prefix, key, *s3);
    }
  } catch (const std::exception& e) {
    // The folder may now hold part of the bucket's copy: the caller works on none of it.
    log.error("  **Error** failed to download " + recordfolder::shown(prefix) + " from S3 bucket " +
              recordfolder::shown(bucket) + " into " + recordfolder::shown(target_location) + ": " +
              tfhead::inMessage(e.what()));
    return false;
  }
  return true;
}

void Aws::downloadBucketObj(const std::string& bucket, const std::string& dest,
                            const std::string& prefix, const std::string& key, Client& s3) {
  if (!key.empty() && key.back() == '/') {
    // A folder marker (the S3 console makes them): no file to fetch, nothing lost.
    logger().warning("  **Alert** S3 object " + recordfolder::shown(key) +
                     " is a folder marker, skipped");
    return;
  }
  auto rel = safeRelative(prefix, key);
  if (!rel) {
    logger().error("  **Error** S3 object " + recordfolder::shown(key) +
                   " does not name a file below " + recordfolder::shown(dest) + ", skipped");
    return;
  }
  auto slash = rel->rfind('/');
  std::string sub = slash == std::string::npos ? "" : rel->substr(0, slash);
  fs::create_directories(dest + "/" + sub);
  if (DryRun) return;
  platform::aws::downloadFile(s3, bucket, key, dest + "/" + *rel);
}

namespace {
// The parts of --s3_yaml_download: <s3_account>,<s3_role>,<s3_bucket>,<spoke_account>.
std::vector<std::string> yamlSpecParts(const std::string& spec) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = spec.find(',', pos);
    parts.push_back(spec.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return parts;
}
}  // namespace

std::string Aws::downloadedYamlSource(const std::string& spec) {
  const std::vector<std::string> parts = yamlSpecParts(spec);
  if (parts.size() != 4) return "";
  return "s3://" + parts[2] + "/orvik/" + parts[3] + "/tmp/discovery.yaml";
}

bool Aws::downloadS3Yaml(const std::string& bucketStr) {
  auto& log = logger();
  log.info("- Download YAML from S3");
  const std::vector<std::string> parts = yamlSpecParts(bucketStr);
  if (parts.size() != 4) {
    log.error("  s3_yaml_download should have 4 components - found " +
              std::to_string(parts.size()) + " instead");
    return false;
  }
  std::shared_ptr<Client> s3;
  try {
    s3 = getS3Client(parts[0], parts[1], "us-east-1");
  } catch (const std::exception&) {
    s3 = nullptr;  // the credentials operation has logged the failure
  }
  if (!s3) {
    log.error("  Access to S3 failed");
    return false;
  }
  std::string bytes;
  try {
    bytes = getObject(*s3, parts[2], "orvik/" + parts[3] + "/tmp/discovery.yaml");
  } catch (const ServiceError& e) {
    log.error(tfhead::inMessage(e.what()));
    return false;
  }
  try {
    writeYamlSafely(kYamlDownloadPath, bytes);
  } catch (const std::exception& e) {
    log.error("  " + tfhead::inMessage(e.what()));
    return false;
  }
  return true;
}

std::string Aws::bucketSource(const Json& yamlObj, const std::string& target_location,
                              const std::string& filename) {
  return textOf(Common::getS3BucketName(yamlObj)) + "/orvik/" + folderName(target_location) +
         "/" + filename;
}

std::optional<std::string> Aws::bucketRecord(const Json& yamlObj,
                                             const std::string& target_location,
                                             const std::string& filename) {
  if (!bucketNamed(yamlObj)) return std::nullopt;
  const std::string bucket = textOf(Common::getS3BucketName(yamlObj));
  auto s3 = getS3Access(yamlObj);
  if (!s3) return std::nullopt;
  return recordCopy(*s3, bucket, "orvik/" + folderName(target_location) + "/" + filename);
}

std::string Aws::deleteBucketCopyOf(const Json& yamlObj, const std::string& target_location,
                                    const std::string& filename, const std::string& bytes) {
  if (!bucketNamed(yamlObj)) return "";
  const std::string bucket = textOf(Common::getS3BucketName(yamlObj));
  const std::string key = "orvik/" + folderName(target_location) + "/" + filename;
  auto s3 = getS3Access(yamlObj);
  if (!s3) throw std::runtime_error("no access to S3");
  std::optional<std::string> copy;
  try {
    copy = recordCopy(*s3, bucket, key);
  } catch (const platform::ValueError&) {
    return "";  // past a record's bound: not those bytes
  }
  // Only a copy of the very bytes that go here goes there: another one is left as it stands.
  if (copy != bytes) return "";
  s3->call("DeleteObject", {{"Bucket", bucket}, {"Key", key}});
  return bucket + "/" + key;
}

std::string Aws::setBucketCopyAside(const Json& yamlObj, const std::string& target_location,
                                    const std::string& filename, const std::string& bytes) {
  const std::string bucket = textOf(Common::getS3BucketName(yamlObj));
  const std::string key = "orvik/" + folderName(target_location) + "/" + filename;
  try {
    auto s3 = getS3Access(yamlObj);
    if (!s3) throw std::runtime_error("no access to S3");
    // Only the copy that was judged is moved: another one is left as it stands.
    if (recordCopy(*s3, bucket, key) != bytes)
      throw std::runtime_error("it changed since it was read");
    const std::optional<std::string> aside = freeAsideKey(*s3, bucket, key);
    if (!aside) {
      logger().error("  **Error** the bucket's copy " + recordfolder::shown(bucket + "/" + key) +
                     " is kept as it is: " + noFreeName(bucket, key));
      return "";
    }
    s3->call("PutObject", {{"Bucket", bucket}, {"Key", *aside}, {"Body", bytes}});
    s3->call("DeleteObject", {{"Bucket", bucket}, {"Key", key}});
    return bucket + "/" + *aside;
  } catch (const std::exception& e) {
    logger().error("  **Error** the bucket's copy " + recordfolder::shown(bucket + "/" + key) +
                   " cannot be set aside, and is kept as it is: " + tfhead::inMessage(e.what()));
    return "";
  }
}

void Aws::deleteBucketObj(const Json& yamlObj, const std::string& target_location,
                          const std::string& filename) {
  auto& log = logger();
  // A file without a state bucket has nothing in S3 to delete: nothing is said of it.
  if (!bucketNamed(yamlObj)) return;
  const std::string bucket = textOf(Common::getS3BucketName(yamlObj));
  const std::string key = "orvik/" + folderName(target_location) + "/" + filename;
  log.info("- Delete " + recordfolder::shown(filename) + " in S3");
  // The end of an account's run: a bucket that refuses (gone, access denied, the role not
  // assumed) leaves its copy, and the walk goes on to the next account.
  try {
    auto s3 = getS3Access(yamlObj);
    if (!s3) {
      log.warning("  **Alert** failed to delete - no access to S3.");
      return;
    }
    if (DryRun) return;
    s3->call("DeleteObject", Json{{"Bucket", bucket}, {"Key", key}});
  } catch (const std::exception& e) {
    log.error("  **Error** failed to delete " + recordfolder::shown(key) + " in S3 bucket " +
              recordfolder::shown(bucket) + ": " + tfhead::inMessage(e.what()));
  }
}

// ================================================================ bucket set-up

bool Aws::createBucketIfneeded(const Json& yamlObj) {
  auto& log = logger();
  Json bucketJ = Common::getS3BucketName(yamlObj);
  std::string bucket = bucketJ.is_null() ? "None" : textOf(bucketJ);
  log.info("- Check if S3 bucket " + recordfolder::shown(bucket) + " exists");
  S3BucketInfo info = Common::getS3BucketInfo(yamlObj);
  if (missing(bucketJ) || missing(info.s3AccountNo) || missing(info.s3Region) ||
      missing(info.s3RoleName)) {
    return true;
  }
  std::string account = textOf(info.s3AccountNo);
  std::string region = textOf(info.s3Region);
  auto s3 = getS3Access(yamlObj);
  if (!s3) return true;
  if (isBucketExist(*s3, bucket, account)) {
    log.info("  found S3 bucket " + bucket + " in account " + account);
    Json versioning;
    try {
      versioning = s3->call("GetBucketVersioning",
                            Json{{"Bucket", bucket}, {"ExpectedBucketOwner", account}});
    } catch (const ServiceError& e) {
      log.warning("  failed to check versioning for S3 bucket " + bucket + " in " + account);
      log.error("  " + tfhead::inMessage(e.what()));
      return false;
    }
    if (!versioning.contains("Status") || versioning["Status"] != "Enabled") {
      log.warning("  **Alert** versioning disabled for S3 bucket " + bucket + " in " + account);
      return false;
    }
    std::string notBlocked = "  **Alert** S3 bucket " + bucket + " in " + account +
                             " is NOT fully disabled for public access";
    Json block;
    try {
      block = s3->call("GetPublicAccessBlock",
                       Json{{"Bucket", bucket}, {"ExpectedBucketOwner", account}});
    } catch (const ServiceError& e) {
      log.warning(notBlocked);
      log.error("  " + tfhead::inMessage(e.what()));
      return false;
    }
    // Safe only with all four blocks on: a flag the reply leaves out is not on.
    const Json& config = platform::item(block, "PublicAccessBlockConfiguration");
    for (const char* flag : kPublicAccessFlags) {
      if (!config.is_object() || !config.contains(flag) || config[flag] != true) {
        log.warning(notBlocked);
        return false;
      }
    }
    return true;
  }
  Json params{{"Bucket", bucket}};
  if (region != "us-east-1") {
    params["CreateBucketConfiguration"] = Json{{"LocationConstraint", region}};
  }
  try {
    s3->call("CreateBucket", params);
  } catch (const ServiceError& e) {
    log.info("  failed to create S3 bucket " + bucket + " in " + account);
    log.error("  " + tfhead::inMessage(e.what()));
    return false;
  }
  log.info("  created S3 bucket " + bucket + " in account " + account);
  bool blocked = blockPublicAccess(*s3, bucket, account);
  bool versioned = enableBucketVersioning(*s3, bucket, account);
  return blocked && versioned;
}

bool Aws::enableBucketVersioning(Client& s3, const std::string& bucket,
                                 const std::string& account) {
  auto& log = logger();
  try {
    s3.call("PutBucketVersioning", Json{{"Bucket", bucket},
                                        {"VersioningConfiguration",
                                         Json{{"MFADelete", "Disabled"}, {"Status", "Enabled"}}},
                                        {"ExpectedBucketOwner", account}});
  } catch (const ServiceError& e) {
    log.info("  failed to enable versioning for S3 bucket " + bucket + " in " + account);
    log.error("  " + tfhead::inMessage(e.what()));
    return false;
  }
  log.info("  enabled versioning for S3 bucket " + bucket + " in " + account);
  return true;
}

bool Aws::blockPublicAccess(Client& s3, const std::string& bucket, const std::string& account) {
  auto& log = logger();
  Json config = Json::object();
  for (const char* flag : kPublicAccessFlags) config[flag] = true;
  try {
    s3.call("PutPublicAccessBlock", Json{{"Bucket", bucket},
                                         {"PublicAccessBlockConfiguration", config},
                                         {"ExpectedBucketOwner", account}});
  } catch (const ServiceError& e) {
    log.info("  failed to block public access for S3 bucket " + bucket + " in " + account);
    log.error("  " + tfhead::inMessage(e.what()));
    return false;
  }
  log.info("  blocked public access to S3 bucket " + bucket + " in " + account);
  return true;
}

bool Aws::isBucketExist(Client& s3, const std::string& bucket, const std::string& accountId) {
  try {
    s3.call("HeadBucket", Json{{"Bucket", bucket}, {"ExpectedBucketOwner", accountId}});
    return true;
  } catch (const ServiceError& e) {
    logger().info("  S3 bucket " + bucket + " " + tfhead::inMessage(e.message()));
    return false;
  }
}

// ================================================================ subnets

void Aws::deleteSubnet(Client& client, const std::string& subnetId) {
  logger().info("- Delete " + subnetId);
  if (DryRun) return;
  client.call("DeleteSubnet", Json{{"SubnetId", subnetId}});
}

// ================================================================ TGW lookups

std::optional<std::string> Aws::getTgwId(Client& ec2_client) {
  Json gateways =
      listOf(ec2_client.call("DescribeTransitGateways", Json::object()), "TransitGateways");
  if (gateways.empty()) return std::nullopt;
  return textOf(platform::item(gateways[0], "TransitGatewayId"));
}

std::vector<std::string> Aws::getTgwAttachementSubnets(Client& ec2_client, const std::string& vpc,
                                                       const std::optional<std::string>& tgwId) {
  Json attachments = attachmentQuery(ec2_client, vpc, tgwId);
  std::vector<std::string> out;
  if (attachments.empty()) return out;
  for (const Json& s : listOf(attachments[0], "SubnetIds")) out.push_back(textOf(s));
  return out;
}

// ================================================================ TGW static routes

bool Aws::mgmtTgwAttachmentStaticRoute(bool revert, Json& tgwRtbInfo, const std::string& initialKey,
                                       Client& ec2_client, const std::string& vpc,
                                       const std::optional<std::string>& tgwId,
                                       const std::function<void()>& save,
                                       const Ungranted& ungranted, const Unanswered& unanswered) {
  if (!revert)
    return deleteTgwAttachementStaticRoute(tgwRtbInfo, initialKey, ec2_client, vpc, tgwId, save,
                                           ungranted, unanswered);
  return restoreTgwAttachementStaticRoute(tgwRtbInfo, initialKey, ec2_client, vpc, tgwId,
                                          ungranted);
}

bool Aws::deleteTgwAttachementStaticRoute(Json& tgwRtbInfo, const std::string& initialKey,
                                          Client& ec2_client, const std::string& vpc,
                                          const std::optional<std::string>& tgwId,
                                          const std::function<void()>& save,
                                          const Ungranted& ungranted,
                                          const Unanswered& unanswered) {
  auto& log = logger();
  bool ok = true;
  std::string deleting;  // the routes whose deletions are being sent, as a refusal names them
  std::string toward;    // their attachment and table, as an unanswered deletion names them
  std::string sending;   // the CIDR whose deletion went out last and has no answer yet
  try {
    for (const Json& attachment : attachmentQuery(ec2_client, vpc, tgwId)) {
      std::string attId = textOf(platform::item(attachment, "TransitGatewayAttachmentId"));
      std::string tgw = textOf(platform::item(attachment, "TransitGatewayId"));
      for (const Json& table : routeTableQuery(ec2_client, tgw)) {
        std::string rtId = textOf(platform::item(table, "TransitGatewayRouteTableId"));
        Json filters = Json::array(
            {filter("attachment.transit-gateway-attachment-id", attId), filter("type", "static")});
        Json found =
            ec2_client.call("SearchTransitGatewayRoutes",
                            Json{{"TransitGatewayRouteTableId", rtId}, {"Filters", filters}});
        Json routes = listOf(found, "Routes");
        if (routes.empty()) continue;
        log.info("- Delete static route(s) for " + attId + " from " + tgw + "/" + rtId);
        std::string key = initialKey + "-" + attId + "-" + rtId;
        if (DryRun) continue;
        deleting = "the static routes of " + vpc + " toward " + attId + " in " + tgw + "/" + rtId +
                   " are not all removed";
        toward = " of " + vpc + " toward " + tfhead::inMessage(attId) + " from " +
                 tfhead::inMessage(tgw + "/" + rtId);
        if (!storeAndDeleteTgwRoute(tgwRtbInfo, key, ec2_client, rtId, routes, save, &sending))
          ok = false;
        deleting.clear();
      }
    }
  } catch (const std::exception& e) {
    // What was deleted so far is in the record; the caller stores it and goes on.
    if (!deleting.empty() && ungranted && refused(e) && ungranted(deleting, e)) return false;
    // Sent and not answered: the route may be gone, and stays recorded for the revert.
    if (!deleting.empty() && !sending.empty() && unanswered && !refused(e)) {
      unanswered("the removal of the static route " + tfhead::inMessage(sending) + toward, e);
      return false;
    }
    log.error("  **Error** removal of static routes for " + vpc +
              " stopped: " + tfhead::inMessage(e.what()));
    return false;
  }
  return ok;
}

bool Aws::storeAndDeleteTgwRoute(Json& tgwRtbInfo, const std::string& key, Client& ec2_client,
                                 const std::string& tgwRtbId, const Json& routes,
                                 const std::function<void()>& save, std::string* sending) {
  auto& log = logger();
  bool ok = true;
  for (const Json& route : routes) {
    if (!route.contains("DestinationCidrBlock") || route["DestinationCidrBlock"].is_null()) {
      // A prefix-list route has no CIDR to delete by, nor to restore: it stays, and the
      // attachment keeps a route the switch meant to remove.
      log.error("  **Error** static route without destination CIDR in " + tgwRtbId +
                " left in place");
      ok = false;
      continue;
    }
    std::string cidr = textOf(route["DestinationCidrBlock"]);
    log.info("  delete route " + recordfolder::shown(cidr));
    // Recorded (and saved) before the request: an answer lost after AWS deleted the route must
    // not lose the only note of it.
    if (!tgwRtbInfo.contains(key)) tgwRtbInfo[key] = Json::array();
    tgwRtbInfo[key].push_back(cidr);
    if (save) save();
    if (sending) *sending = cidr;
    try {
      ec2_client.call("DeleteTransitGatewayRoute", Json{{"TransitGatewayRouteTableId", tgwRtbId},
                                                        {"DestinationCidrBlock", cidr}});
      if (sending) sending->clear();
    } catch (const std::exception& e) {
      // A retried request whose first try went through finds the route gone.
      const auto* service = dynamic_cast<const ServiceError*>(&e);
      if (service && service->code().find("NotFound") != std::string::npos) {
        if (sending) sending->clear();
        continue;
      }
      // Without an answer the route may be gone: it stays recorded, and the restore counts a
      // route that is still there as restored.
      if (!refused(e)) throw;
      // Refused: the route is still there and nothing is to be restored.
      Json& list = tgwRtbInfo[key];
      list.erase(list.size() - 1);
      if (list.empty()) tgwRtbInfo.erase(key);
      if (save) save();
      throw;
    }
  }
  return ok;
}

bool Aws::restoreTgwAttachementStaticRoute(Json& tgwRtbInfo, const std::string& initialKey,
                                           Client& ec2_client, const std::string& vpc,
                                           const std::optional<std::string>& tgwId,
                                           const Ungranted& ungranted) {
  auto& log = logger();
  bool ok = true;
  std::set<std::string> matched;
  for (const Json& attachment : attachmentQuery(ec2_client, vpc, tgwId)) {
    std::string attId = textOf(platform::item(attachment, "TransitGatewayAttachmentId"));
    std::string tgw = textOf(platform::item(attachment, "TransitGatewayId"));
    for (const Json& table : routeTableQuery(ec2_client, tgw)) {
      std::string rtId = textOf(platform::item(table, "TransitGatewayRouteTableId"));
      std::string key = initialKey + "-" + attId + "-" + rtId;
      if (!tgwRtbInfo.is_object() || !tgwRtbInfo.contains(key)) continue;
      matched.insert(key);
      log.info("- Restore static route(s) for " + attId + " into " + tgw + "/" + rtId);
      // What is restored leaves the record, so that a second revert does only what is left.
      Json left = Json::array();
      for (const Json& cidrJ : tgwRtbInfo.at(key)) {
        std::string cidr = textOf(cidrJ);
        // A route to the CIDR that stands now was put there since the switch removed it: one
        // toward the attachment is what the revert is for, one toward another target (or a
        // blackhole) is left as it is, named, and leaves the record.
        const std::optional<std::string> elsewhere =
            staticRouteElsewhere(ec2_client, rtId, cidr, attId);
        if (elsewhere && DryRun) left.push_back(cidrJ);
        if (elsewhere && elsewhere->empty()) {
          log.info("  route " + recordfolder::shown(cidr) + " is toward " + attId + " already");
          continue;
        }
        if (elsewhere) {
          log.warning("  **Alert** TGW static route " + recordfolder::shown(cidr) + " in " +
                      recordfolder::shown(rtId) + " is toward " + *elsewhere +
                      ", not removed as its switch left it: it is "
                      "left as it is (its revert would put it back toward " +
                      recordfolder::shown(attId) + ")");
          continue;
        }
        log.info("  add route " + tfhead::inMessage(cidr));
        if (DryRun) {
          left.push_back(cidrJ);
          continue;
        }
        try {
          ec2_client.call("CreateTransitGatewayRoute", Json{{"DestinationCidrBlock", cidr},
                                                            {"TransitGatewayRouteTableId", rtId},
                                                            {"TransitGatewayAttachmentId", attId}});
        } catch (const std::exception& e) {
          // An earlier revert, or this request without its answer, may have put it back
          // already: a route toward the same attachment is restored, toward another one not.
          if (staticRouteToward(ec2_client, rtId, cidr, attId)) {
            log.info("  route " + recordfolder::shown(cidr) + " is toward " + attId + " already");
            continue;
          }
          if (!dynamic_cast<const ServiceError*>(&e)) throw;
          if (!(ungranted && refused(e) &&
                ungranted("the static route " + tfhead::inMessage(cidr) + " of " + vpc +
                              " toward " + attId + " in " + rtId + " is not put back",
                          e)))
            log.error("  **Error** " + tfhead::inMessage(e.what()));
          left.push_back(cidrJ);
          ok = false;
        }
      }
      if (left.empty()) {
        tgwRtbInfo.erase(key);
      } else {
        tgwRtbInfo[key] = left;
      }
    }
  }
  if (!tgwRtbInfo.is_object()) return ok;
  const std::string stem = initialKey + "-";
  for (const auto& [key, cidrs] : tgwRtbInfo.items()) {
    if (key.compare(0, stem.size(), stem) != 0 || matched.count(key)) continue;
    log.error("  **Error** saved static route(s) " + tfhead::inMessage(platform::repr(cidrs)) +
              " of " + tfhead::inMessage(key) +
              " match no available attachment and route table; not restored");
    ok = false;
  }
  return ok;
}

// ================================================================ TGW propagations

bool Aws::mgmtTgwAttachementPropagatedRoute(bool revert, Json& tgwRtbInfo, const std::string& key,
                                            Client& ec2_client, const std::string& vpc,
                                            const std::optional<std::string>& tgwId,
                                            const std::function<void()>& save,
                                            const Ungranted& ungranted,
                                            const Unanswered& unanswered) {
  auto& log = logger();
  // The record keeps only what is still to be enabled on revert.
  auto keep = [&](const Json& list) {
    if (list.empty()) {
      tgwRtbInfo.erase(key);
    } else {
      tgwRtbInfo[key] = list;
    }
    if (save) save();
  };

  if (revert) {
    Json attachments = attachmentQuery(ec2_client, vpc, tgwId);
    if (!tgwRtbInfo.is_object() || !tgwRtbInfo.contains(key)) return true;
    std::vector<std::string> current;
    for (const Json& a : attachments)
      current.push_back(textOf(platform::item(a, "TransitGatewayAttachmentId")));
    bool ok = true;
    Json left = Json::array();
    for (const Json& record : tgwRtbInfo.at(key)) {
      if (!record.contains("State") || record["State"] != "enabled") continue;
      std::string rtId = textOf(platform::item(record, "TransitGatewayRouteTableId"));
      std::vector<std::string> targets;
      if (record.contains("TransitGatewayAttachmentId")) {
        std::string saved = textOf(record["TransitGatewayAttachmentId"]);
        if (std::find(current.begin(), current.end(), saved) == current.end()) {
          log.error("  **Error** saved propagation of " + recordfolder::shown(saved) + " into " +
                    recordfolder::shown(rtId) +
                    " matches no available attachment of " + vpc + "; not restored");
          left.push_back(record);
          ok = false;
          continue;
        }
        targets.push_back(saved);
      } else {
        targets = current;  // a record without its attachment: every available attachment
      }
      bool enabled = true;
      for (const auto& attId : targets) {
        log.info("- Enable route table propogation for " + recordfolder::shown(rtId));
        if (DryRun) continue;
        try {
          ec2_client.call(
              "EnableTransitGatewayRouteTablePropagation",
              Json{{"TransitGatewayRouteTableId", rtId}, {"TransitGatewayAttachmentId", attId}});
        } catch (const std::exception& e) {
          // Enabled already (by an earlier revert, or by this request without its answer):
          // that is what the revert is for.
          const auto* service = dynamic_cast<const ServiceError*>(&e);
          if ((service && service->code() == "TransitGatewayRouteTablePropagation.Duplicate") ||
              propagating(ec2_client, attId, rtId)) {
            log.info("  propagation of " + attId + " into " + recordfolder::shown(rtId) +
                     " is enabled already");
            continue;
          }
          if (!service) throw;
          if (!(ungranted && refused(e) &&
                ungranted("the propagation of " + attId + " of " + vpc + " into " +
                              tfhead::inMessage(rtId) + " is not enabled again",
                          e)))
            log.error("  **Error** " + tfhead::inMessage(e.what()));
          enabled = false;
        }
      }
      if (DryRun || !enabled) left.push_back(record);
      if (!enabled) ok = false;
    }
    if (!DryRun) keep(left);
    return ok;
  }

  bool ok = true;
  try {
    bool first = true;
    for (const Json& attachment : attachmentQuery(ec2_client, vpc, tgwId)) {
      std::string attId = textOf(platform::item(attachment, "TransitGatewayAttachmentId"));
      Json reply = ec2_client.call("GetTransitGatewayAttachmentPropagations",
                                   Json{{"TransitGatewayAttachmentId", attId}});
      Json props = listOf(reply, "TransitGatewayAttachmentPropagations");
      if (props.empty()) continue;
      // A forward run replaces what an earlier one left under the key.
      if (first) tgwRtbInfo[key] = Json::array();
      first = false;
      for (Json record : props) {
        std::string rtId = textOf(platform::item(record, "TransitGatewayRouteTableId"));
        log.info("- Disable route table propogation for " + rtId);
        // Recorded (and saved) just before it is disabled: the record holds what was touched,
        // also when the answer is lost or the run stops here.
        record["TransitGatewayAttachmentId"] = attId;
        tgwRtbInfo[key].push_back(record);
        if (save) save();
        if (DryRun) continue;
        try {
          ec2_client.call(
              "DisableTransitGatewayRouteTablePropagation",
              Json{{"TransitGatewayRouteTableId", rtId}, {"TransitGatewayAttachmentId", attId}});
          continue;
        } catch (const std::exception& e) {
          ok = false;
          // Without an answer it may be off: it stays recorded, and enabling a propagation
          // that is still on counts as restored.
          if (!refused(e)) {
            if (unanswered) {
              unanswered("the disabling of the propagation of " + tfhead::inMessage(attId) +
                             " of " + vpc + " into " + tfhead::inMessage(rtId),
                         e);
              return false;
            }
            if (!dynamic_cast<const ServiceError*>(&e)) throw;
            log.error("  **Error** " + tfhead::inMessage(e.what()));
            continue;
          }
          // Refused: still as it was, so nothing to enable on revert.
          Json& list = tgwRtbInfo[key];
          list.erase(list.size() - 1);
          keep(list);
          // A permission the role lacks is the caller's to name, and ends the removal here:
          // every disable after it would be refused the same way.
          if (ungranted && ungranted("the propagation of " + attId + " of " + vpc + " into " +
                                         rtId + " is not disabled",
                                     e))
            return false;
          log.error("  **Error** " + tfhead::inMessage(e.what()));
        }
      }
    }
  } catch (const std::exception& e) {
    log.error("  **Error** removal of route propagations for " + vpc +
              " stopped: " + tfhead::inMessage(e.what()));
    return false;
  }
  return ok;
}

bool Aws::staticRouteToward(Client& ec2, const std::string& rtId, const std::string& cidr,
                            const std::string& attId) {
  try {
    Json filters =
        Json::array({filter("route-search.exact-match", cidr), filter("type", "static")});
    Json found = ec2.call("SearchTransitGatewayRoutes",
                          Json{{"TransitGatewayRouteTableId", rtId}, {"Filters", filters}});
    for (const Json& route : listOf(found, "Routes")) {
      if (route.value("DestinationCidrBlock", Json()) != cidr) continue;
      const Json state = route.value("State", Json());
      if (state == "deleted" || state == "deleting") continue;
      for (const Json& target : listOf(route, "TransitGatewayAttachments")) {
        if (target.value("TransitGatewayAttachmentId", Json()) == attId) return true;
      }
    }
  } catch (const std::exception&) {
  }
  return false;
}

std::optional<std::string> Aws::staticRouteElsewhere(Client& ec2, const std::string& rtId,
                                                     const std::string& cidr,
                                                     const std::string& attId) {
  Json filters = Json::array({filter("route-search.exact-match", cidr), filter("type", "static")});
  Json found = ec2.call("SearchTransitGatewayRoutes",
                        Json{{"TransitGatewayRouteTableId", rtId}, {"Filters", filters}});
  std::optional<std::string> other;
  for (const Json& route : listOf(found, "Routes")) {
    if (route.value("DestinationCidrBlock", Json()) != cidr) continue;
    const Json state = route.value("State", Json());
    if (state == "deleted" || state == "deleting") continue;
    const Json targets = listOf(route, "TransitGatewayAttachments");
    if (targets.empty() && state == "blackhole") other = "a blackhole";
    for (const Json& target : targets) {
      const std::string id = textOf(target.value("TransitGatewayAttachmentId", Json("")));
      if (id == attId) return "";
      other = recordfolder::shown(id);
    }
  }
  return other;
}

bool Aws::propagating(Client& ec2, const std::string& attId, const std::string& rtId) {
  try {
    Json reply = ec2.call("GetTransitGatewayAttachmentPropagations",
                          Json{{"TransitGatewayAttachmentId", attId}});
    for (const Json& p : listOf(reply, "TransitGatewayAttachmentPropagations")) {
      if (p.value("TransitGatewayRouteTableId", Json()) == rtId &&
          p.value("State", Json()) == "enabled")
        return true;
    }
  } catch (const std::exception&) {
  }
  return false;
}

// ================================================================ subnet association switch

bool Aws::updateSubnetAssociation(bool revert, Client& ec2_client, const std::string& region,
                                  const std::string& regionAlias, const std::string& vpcId,
                                  const Json& rtb_target_rtb_map, const Json& rtb_assocs_map,
                                  const Json& YAML,
                                  const std::function<bool(const Unmoved&)>& unmoved) {
  auto& log = logger();
  if (rtb_target_rtb_map.empty()) {
    log.info("- Switch subnet(s)");
    log.warning("  **Alert** no subnet needs to be switched in " + vpcId);
  }
  Json subnetNames = Json::object();
  // Names are needed only to write blocks, which a revert never does.
  if (platform::truthy(platform::item(YAML, "import_resources")) && !revert) {
    Json info = Terraform::readDiscoveryInfo();
    if (!info.is_object()) throw platform::TypeError("discovery information is not a dictionary");
    if (!info.contains("subnetResourceNames") || !platform::truthy(info["subnetResourceNames"])) {
      log.error("  **Error** missing subnets info in discovery.json");
      return false;
    }
    const Json& all = info["subnetResourceNames"];
    if (!all.is_object() || !all.contains(vpcId) || !platform::truthy(all.at(vpcId))) {
      log.error("  **Error** missing " + vpcId + " subnets info in discovery.json");
      return false;
    }
    subnetNames = all.at(vpcId);
  }
  const std::string provider = "aws." + regionAlias;
  bool ok = true;

  for (const auto& [rtb, targetJ] : rtb_target_rtb_map.items()) {
    std::string target = textOf(targetJ);
    log.info("- Switch subnet(s) from " + rtb + " to " + target);
    if (!rtb_assocs_map.contains(rtb)) {
      log.warning("  **Alert** " + rtb + " not found");
      continue;
    }
    const Json& assocs = rtb_assocs_map.at(rtb);
    if (assocs.empty()) {
      log.warning("  **Alert** no subnets associated with " + rtb);
      continue;
    }
    const std::string rtbRef =
        "module." + vpcId + ".aws_route_table_korvane_managed[" + hclString("org_" + rtb) + "].id";
    for (const Json& record : assocs) {
      std::string assocId = textOf(platform::item(record, "RouteTableAssociationId"));
      bool isSubnet = record.contains("SubnetId") && !record["SubnetId"].is_null();
      Json subnetBlock, mainBlock;
      if (platform::truthy(platform::item(YAML, "import_resources"))) {
        if (isSubnet) {
          std::string subnetId = textOf(record["SubnetId"]);
          log.info("  " + assocId + " " + subnetId);
          if (!revert) {
            std::string name = subnetNames.contains(subnetId) && !subnetNames[subnetId].is_null()
                                   ? textOf(subnetNames[subnetId])
                                   : "";
            if (name.empty()) {
              // No block: a reference without a name would break the whole configuration.
              log.error("   **Error** aws_subnet resource name not found for " + subnetId);
            } else if (!isTerraformIdentifier(name)) {
              // Written as a bare reference: anything but an identifier would change the file.
              log.error("   **Error** aws_subnet resource name " + platform::repr(Json(name)) +
                        " of " + subnetId + " is not a Terraform identifier");
            } else {
              subnetBlock = Json{{"region", region},
                                 {"vpc_id", vpcId},
                                 {"rname", subnetId + "_" + target},
                                 {"subnet_id_ref", "aws_subnet." + name + ".id"},
                                 {"route_table_id_ref", rtbRef},
                                 {"subnet_id", subnetId},
                                 {"route_table_id", target},
                                 {"provider", provider},
                                 {"import_resources", YAML.at("import_resources")}};
            }
          }
        } else {
          log.info("  " + assocId + " Main");
          if (!revert) {
            mainBlock = Json{{"region", region},
                             {"rname", vpcId + "_" + target},
                             {"vpc_id", vpcId},
                             {"route_table_id", target},
                             {"route_table_id_ref", rtbRef},
                             {"provider", provider},
                             {"import_resources", YAML.at("import_resources")}};
          }
        }
      }
      std::string made;  // the association that holds it on the target now
      if (!DryRun) {
        try {
          const Json answer =
              ec2_client.call("ReplaceRouteTableAssociation",
                              Json{{"RouteTableId", target}, {"AssociationId", assocId}});
          const Json id = answer.value("NewAssociationId", Json());
          if (id.is_string()) made = id.get<std::string>();
        } catch (const std::exception& e) {
          // Moved all the same when the answer was lost, or by an earlier revert.
          if (auto id = associatedWith(ec2_client, target, record)) {
            log.info("  " + assocId + " is on " + target + " already");
            made = *id;
          } else {
            // Not moved: the configuration must not claim the new association.
            ok = false;
            if (unmoved({isSubnet ? textOf(record["SubnetId"]) : "main", target, e})) continue;
            return false;
          }
        }
      }
      if (!revert && !DryRun && RecordMove)
        RecordMove(vpcId, isSubnet ? textOf(record["SubnetId"]) : "main", target, made);
      if (!subnetBlock.is_null()) Terraform::createSubnetAssociationTf(subnetBlock);
      if (!mainBlock.is_null()) Terraform::createMainRtbAssociationTf(mainBlock);
    }
  }
  return ok;
}

}  // namespace orvik
