// S3 transfers between local files and objects, and the bucket set-up calls around them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/aws/client.h"
#include "platform/value/files.h"
#include "platform/value/json_fwd.h"

namespace platform::aws {

struct TransferConfig {
  // Files larger than this go up as a multipart upload; up to it, as one PutObject.
  std::uint64_t multipartThreshold = 8ull * 1024 * 1024;
  // Size of each part but the last. S3 refuses parts under 5 MiB (except the last), so a
  // smaller value is raised to that.
  std::uint64_t multipartChunksize = 8ull * 1024 * 1024;
};

// The smallest part S3 accepts in a multipart upload, except the last.
constexpr std::uint64_t kMinPartSize = 5ull * 1024 * 1024;

// Uploads the local file `path` to s3://bucket/key, replacing an existing object. Up to the
// threshold it is one PutObject; above it a multipart upload (CreateMultipartUpload, one
// UploadPart per chunk, CompleteMultipartUpload). A multipart upload that fails part-way is
// aborted, so no stored parts are left behind, and the error is rethrown.
// `extraArgs` adds parameters (ContentType, ExpectedBucketOwner, ...); each call receives
// those its operation knows, and a name that neither PutObject nor CreateMultipartUpload takes
// is a ValueError. The file is opened once, as a regular file (NotRegularFile for a FIFO, a
// device, a folder; never waited on), and read from that descriptor; std::runtime_error when it
// cannot be read; ServiceError as S3 answered.
void uploadFile(Client& s3, const std::string& path, const std::string& bucket,
                const std::string& key, const Json& extraArgs, const TransferConfig& config = {});
void uploadFile(Client& s3, const std::string& path, const std::string& bucket,
                const std::string& key);
// The same from a file already open: its bytes from where it stands, up to the size its check
// saw (a file that shrank meanwhile fails the upload).
void uploadFile(Client& s3, RegularFile& file, const std::string& bucket, const std::string& key,
                const Json& extraArgs, const TransferConfig& config = {});

// Downloads s3://bucket/key to `path`, replacing an existing file. The bytes go to a temporary
// file in the same folder as they arrive (an object of any size costs a piece of memory), which
// is synced and renamed over `path` only once complete, so a failed download never leaves a
// partial file. The folder must exist. `extraArgs` adds GetObject parameters
// (VersionId, ExpectedBucketOwner, ...; another name is a ValueError). ServiceError as S3
// answered ("NoSuchKey", "NoSuchBucket", "403").
void downloadFile(Client& s3, const std::string& bucket, const std::string& key,
                  const std::string& path, const Json& extraArgs);
void downloadFile(Client& s3, const std::string& bucket, const std::string& key,
                  const std::string& path);

// Creates a bucket in `region` (the client's region when empty): with the location constraint
// of that region, and none in us-east-1, where S3 refuses one. The result is CreateBucket's.
Json createBucket(Client& s3, const std::string& bucket, const std::string& region = "");

// HeadBucket: the result when the bucket exists and is reachable; otherwise ServiceError whose
// code is the HTTP status, S3 sending no body to a HEAD ("404" missing, "403" not ours or
// denied, "400" bad name). A bucket of another region is found through the region redirect.
Json headBucket(Client& s3, const std::string& bucket, const std::string& expectedOwner = "");

}  // namespace platform::aws
