/*
 * Moves data between local files and S3 objects through a Client, and makes two bucket calls. A
 * transfer first checks the caller's extra arguments against the input shapes of its operations,
 * then builds each call's parameters with paramsFor, which passes on just the extras that one
 * operation takes. Uploads by path open the file and end in the overload for an open file, which
 * chooses between one PutObject and multipartUpload. Downloads run through FileBody into an
 * AtomicFile, whose commit comes after the call has returned.
 */
#include "platform/aws/s3_transfer.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "platform/aws/model.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"

namespace platform::aws {

namespace {

// S3 numbers parts 1 to 10,000.
constexpr std::uint64_t kMaxParts = 10000;

// The code is a fixed EIO and not errno, because the caller noticed missing bytes rather than a
// failed system call.
[[noreturn]] void fileError(const std::string& what, const std::string& path) {
  throw std::system_error(EIO, std::generic_category(), what + " " + path);
}

// The parameters of one call: its own plus those of `extra` that its input shape has.
Json paramsFor(const Client& s3, const std::string& operation, Json own, const Json& extra) {
  if (!extra.is_object()) return own;
  const Shape* input = s3.model().operation(operation).input;
  for (const auto& [k, v] : extra.items()) {
    // A parameter the call set itself wins over an extra of the same name, so extras cannot
    // replace the bucket, the key or the upload's id.
    if (!own.contains(k) && input && input->findMember(k)) own[k] = v;
  }
  return own;
}

// A caller's extra argument that none of the transfer's operations takes is a mistake (a
// misspelt name would otherwise be dropped without a word).
void checkExtraArgs(const Client& s3, std::initializer_list<const char*> operations,
                    const Json& extra) {
  // Null means no extras; another value that is not an object is refused.
  if (extra.is_null()) return;
  if (!extra.is_object()) throw ValueError("extra arguments must be a dictionary");
  for (const auto& [k, v] : extra.items()) {
    bool known = false;
    for (const char* op : operations) {
      const Shape* input = s3.model().operation(op).input;
      // One operation that takes the name is enough. Bucket, Key and Body count as unknown
      // although the shapes have them, because the transfer fills them in itself.
      known =
          known || (input && input->findMember(k) && k != "Bucket" && k != "Key" && k != "Body");
    }
    if (!known) throw ValueError("Invalid extra argument '" + k + "' for this transfer");
  }
}

std::uint64_t partSize(std::uint64_t fileSize, const TransferConfig& config) {
  // Doubles the part size until the rounded-up count of parts fits the limit. With 8 MiB chunks a
  // 100 GiB file would need 12,800 parts, so it goes up in 6,400 parts of 16 MiB.
  std::uint64_t size = std::max(config.multipartChunksize, kMinPartSize);
  while ((fileSize + size - 1) / size > kMaxParts) size *= 2;
  return size;
}

void multipartUpload(Client& s3, RegularFile& in, std::uint64_t fileSize, const std::string& bucket,
                     const std::string& key, const Json& extraArgs, const TransferConfig& config) {
  log::Logger& logger = log::getLogger(kLoggerName);
  Json target = {{"Bucket", bucket}, {"Key", key}};
  Json created =
      s3.call("CreateMultipartUpload", paramsFor(s3, "CreateMultipartUpload", target, extraArgs));
  // Read before the try block: without an id there is nothing an abort could name.
  const std::string uploadId = created.at("UploadId").get<std::string>();
  Json withUpload = target;
  withUpload["UploadId"] = uploadId;
  // Covers the completing call as well as the parts, so a failure at either stage leads to the
  // abort.
  try {
    const std::uint64_t size = partSize(fileSize, config);
    Json parts = Json::array();
    std::uint64_t sent = 0;
    // The size taken at the start bounds the loop, so bytes appended to the file later are not
    // sent. A 20 MiB file with 8 MiB parts gives parts 1 to 3 of 8, 8 and 4 MiB.
    for (int number = 1; sent < fileSize; ++number) {
      std::string chunk = in.read(static_cast<std::size_t>(std::min(size, fileSize - sent)));
      // An empty read leaves sent unchanged, so without this throw the loop would not end.
      if (chunk.empty()) fileError("file shrank while uploading", in.path());
      sent += chunk.size();
      Json params = withUpload;
      params["PartNumber"] = number;
      params["Body"] = std::move(chunk);
      Json answer =
          s3.call("UploadPart", paramsFor(s3, "UploadPart", std::move(params), extraArgs));
      // The completing call must list the parts with their ETags in ascending order, which sending
      // them one after another gives.
      parts.push_back({{"ETag", answer.value("ETag", "")}, {"PartNumber", number}});
    }
    Json complete = withUpload;
    complete["MultipartUpload"] = {{"Parts", std::move(parts)}};
    s3.call("CompleteMultipartUpload",
            paramsFor(s3, "CompleteMultipartUpload", std::move(complete), extraArgs));
  } catch (...) {
    // Parts of an unfinished upload stay stored (and billed) until the upload is aborted.
    try {
      // An exception from the abort is only logged. Once that inner handler ends, the bare throw
      // below rethrows the error that stopped the upload.
      s3.call("AbortMultipartUpload", paramsFor(s3, "AbortMultipartUpload", withUpload, extraArgs));
    } catch (const std::exception& e) {
      logger.warning("Could not abort the multipart upload of s3://" + bucket + "/" + key + ": " +
                     e.what());
    }
    throw;
  }
}

}  // namespace

void uploadFile(Client& s3, const std::string& path, const std::string& bucket,
                const std::string& key) {
  uploadFile(s3, path, bucket, key, Json::object());
}

void uploadFile(Client& s3, const std::string& path, const std::string& bucket,
                const std::string& key, const Json& extraArgs, const TransferConfig& config) {
  std::optional<RegularFile> file = RegularFile::open(path, Links::follow);
  if (!file) throw std::system_error(ENOENT, std::generic_category(), "cannot open " + path);
  uploadFile(s3, *file, bucket, key, extraArgs, config);
}

void uploadFile(Client& s3, RegularFile& file, const std::string& bucket, const std::string& key,
                const Json& extraArgs, const TransferConfig& config) {
  // Both operations are accepted before the size is known, so whether a name is valid does not
  // depend on how large the file is.
  checkExtraArgs(s3, {"PutObject", "CreateMultipartUpload"}, extraArgs);
  const std::uint64_t fileSize = file.size();
  log::getLogger(kLoggerName)
      .debug("Uploading " + file.path() + " (" + std::to_string(fileSize) + " bytes) to s3://" +
             bucket + "/" + key);
  if (fileSize > config.multipartThreshold) {
    multipartUpload(s3, file, fileSize, bucket, key, extraArgs, config);
    return;
  }
  Json params = {{"Bucket", bucket}, {"Key", key}};
  // The whole body is held in memory, which the threshold bounds. An empty file also comes this
  // way, since 0 is never above the threshold.
  params["Body"] = file.read(static_cast<std::size_t>(fileSize));
  s3.call("PutObject", paramsFor(s3, "PutObject", std::move(params), extraArgs));
}

void downloadFile(Client& s3, const std::string& bucket, const std::string& key,
                  const std::string& path) {
  downloadFile(s3, bucket, key, path, Json::object());
}

namespace {
// An object's bytes into the new file of its path, as they arrive.
class FileBody : public http::BodyWriter {
 public:
  explicit FileBody(sys::AtomicFile& file) : file_(file) {}
  // Empties the file so that a body sent anew does not land behind the bytes of the earlier
  // attempt. After a failure it does nothing, which keeps the first cause.
  void restart() override {
    if (!why_.empty()) return;
    try {
      file_.clear();
    } catch (const std::exception& e) {
      why_ = e.what();
    }
  }
  bool write(std::string_view piece) override {
    // Once a clear or a write has failed, later pieces are refused, so the file does not go on
    // with a gap in it.
    if (!why_.empty()) return false;
    try {
      file_.write(piece);
      return true;
    } catch (const std::exception& e) {
      why_ = e.what();  // no exception may cross the transport
      return false;
    }
  }
  std::string why() const override { return why_; }

 private:
  sys::AtomicFile& file_;
  // Doubles as the failure flag: while it is empty, pieces are accepted.
  std::string why_;
};
}  // namespace

void downloadFile(Client& s3, const std::string& bucket, const std::string& key,
                  const std::string& path, const Json& extraArgs) {
  checkExtraArgs(s3, {"GetObject"}, extraArgs);
  Json params = {{"Bucket", bucket}, {"Key", key}};
  sys::AtomicFile file(path);
  FileBody body(file);
  s3.call("GetObject", paramsFor(s3, "GetObject", std::move(params), extraArgs), body);
  // Reached only when the call returned normally; an exception from it skips the commit and leaves
  // the old file in place.
  file.commit();
  log::getLogger(kLoggerName).debug("Downloaded s3://" + bucket + "/" + key + " to " + path);
}

// A client bound to eu-west-1 that is asked for us-east-1 sends no constraint and makes the call
// through a second client for us-east-1, with the same credentials and options.
Json createBucket(Client& s3, const std::string& bucket, const std::string& region) {
  const std::string where = region.empty() ? s3.region() : region;
  Json params = {{"Bucket", bucket}};
  // us-east-1 is the one region where S3 rejects a stated location constraint.
  if (where != "us-east-1") params["CreateBucketConfiguration"] = {{"LocationConstraint", where}};
  if (where == s3.region()) return s3.call("CreateBucket", params);
  // The client adds its own region's constraint when none is given: ask from that region.
  Client there(s3.service(), where, s3.credentials(), s3.options());
  return there.call("CreateBucket", params);
}

Json headBucket(Client& s3, const std::string& bucket, const std::string& expectedOwner) {
  Json params = {{"Bucket", bucket}};
  // An empty owner leaves the parameter out instead of sending an empty value.
  if (!expectedOwner.empty()) params["ExpectedBucketOwner"] = expectedOwner;
  return s3.call("HeadBucket", params);
}

}  // namespace platform::aws
