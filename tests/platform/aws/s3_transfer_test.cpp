// File transfers and bucket calls through a scripted transport: which S3 calls are made, with
// what, and what is left behind when one fails.
#include "platform/aws/s3_transfer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/aws_script.h"

namespace platform::aws::s3_transfer_test {
namespace {

namespace fs = std::filesystem;
using orvik::test::awsAnswer;
using orvik::test::ScriptedTransport;

// Each test gets a directory of its own under /tmp, so counting the entries there shows whether a
// transfer left anything behind.
class S3TransferTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/s3transfer.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    transport = std::make_shared<ScriptedTransport>();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of its statement, so the bytes are on disk before
  // the path is handed out.
  std::string file(const std::string& name, const std::string& bytes) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Reads the whole file as bytes, NUL included; a file that cannot be opened reads as "".
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::size_t filesInDir() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
  }
  // The text after the first "?" of request i, or "" when the URL has none; at() throws when fewer
  // requests were made.
  std::string query(std::size_t i) const {
    const std::string& url = transport->requests.at(i).url;
    auto q = url.find('?');
    return q == std::string::npos ? "" : url.substr(q + 1);
  }

  // Answers the multipart calls like S3; the part numbered `failingPart` is refused.
  void answerMultipart(int failingPart = 0) {
    // A function rather than a list of answers, since each answer depends on the request.
    // `failingPart` is captured by value because the function is called after answerMultipart has
    // returned; part numbers start at 1, so the default 0 refuses none.
    transport->respond = [failingPart](const http::Request& r) {
      const std::string& url = r.url;
      // Must come before the general POST case below, which is the completing call. "?uploads"
      // does not match that one, whose query starts "?uploadId".
      if (r.method == "POST" && url.find("?uploads") != std::string::npos) {
        return awsAnswer(200,
                         "<InitiateMultipartUploadResult><Bucket>bkt</Bucket><Key>big.bin</Key>"
                         "<UploadId>up-1</UploadId></InitiateMultipartUploadResult>");
      }
      if (r.method == "PUT") {
        auto n = url.find("partNumber=");
        // 11 is the length of "partNumber=". For "partNumber=2&uploadId=up-1" this cuts out "2";
        // with no "&" after it, substr stops at the end of the URL.
        std::string number = url.substr(n + 11, url.find('&', n) - n - 11);
        if (number == std::to_string(failingPart)) {
          return awsAnswer(400,
                           "<Error><Code>InvalidRequest</Code><Message>bad part</Message></Error>");
        }
        // Each part gets its own ETag, so a test can see which parts the completing call lists and
        // in what order.
        return awsAnswer(200, "", {{"ETag", "\"etag-" + number + "\""}});
      }
      if (r.method == "POST") {
        return awsAnswer(200,
                         "<CompleteMultipartUploadResult><Bucket>bkt</Bucket>"
                         "<Key>big.bin</Key><ETag>\"x-2\"</ETag></CompleteMultipartUploadResult>");
      }
      // What is left is the DELETE that aborts an upload; S3 answers it with 204 and no body.
      return awsAnswer(204);
    };
  }

  std::shared_ptr<ScriptedTransport> transport;
  orvik::test::RecordedSleeps sleeps;
  std::string dir_;
};

TEST_F(S3TransferTest, SmallFileIsOnePutObjectWithTheCallersArguments) {
  // The length is given because the literal holds a NUL: without the 11 the string would end after
  // "head". The NUL and the 0xff byte show that the file is sent as bytes, not as text.
  std::string bytes("head\0\xff tail", 11);
  std::string path = file("small.txt", bytes);
  transport->answers = {awsAnswer(200, "", {{"ETag", "\"e\""}})};
  Client s3 = orvik::test::scriptedClient("s3", transport);

  // UploadId belongs to the parts of a multipart upload, never to a caller.
  EXPECT_THROW(uploadFile(s3, path, "bkt", "k", {{"UploadId", "u"}}), ValueError);
  // A misspelt argument is refused as well, before anything is sent, instead of being dropped
  // silently.
  EXPECT_THROW(uploadFile(s3, path, "bkt", "k", {{"ContentTyp", "text/plain"}}), ValueError);
  EXPECT_TRUE(transport->requests.empty());

  // No transfer settings are given, so the default threshold applies, and 11 bytes stay below it.
  uploadFile(s3, path, "bkt", "orvik/a/small.txt",
             {{"ContentType", "text/plain"}, {"ExpectedBucketOwner", "123456789012"}});

  ASSERT_EQ(transport->requests.size(), 1u);
  EXPECT_EQ(transport->requests[0].method, "PUT");
  // The bucket is the first part of the path, and the slashes of the key stay as they are.
  EXPECT_EQ(transport->requests[0].url, "https://aws.test/bkt/orvik/a/small.txt");
  EXPECT_EQ(transport->requests[0].body, bytes);
  EXPECT_EQ(transport->header(0, "Content-Type"), "text/plain");
  EXPECT_EQ(transport->header(0, "x-amz-expected-bucket-owner"), "123456789012");
  // An empty query string means a plain PutObject, with no part number or upload id.
  EXPECT_EQ(query(0), "");
}

TEST_F(S3TransferTest, LargeFileGoesUpInPartsOfAtLeastTheS3Minimum) {
  // One full part and 1000 bytes more; the last byte differs so that a cut-off or shifted tail
  // shows.
  std::string bytes(kMinPartSize + 1000, 'a');
  bytes.back() = 'z';
  std::string path = file("big.bin", bytes);
  answerMultipart();
  Client s3 = orvik::test::scriptedClient("s3", transport);
  // The low threshold forces a multipart upload. Taken as given, the chunk size would make 5121
  // parts of this file; raised to the minimum it makes two.
  TransferConfig small;
  small.multipartThreshold = 1024;
  small.multipartChunksize = 1024;  // below what S3 takes: raised to 5 MiB

  uploadFile(s3, path, "bkt", "big.bin",
             {{"ContentType", "application/octet-stream"}, {"ExpectedBucketOwner", "123456789012"}},
             small);

  // One call to start, two parts, one call to complete.
  ASSERT_EQ(transport->requests.size(), 4u);
  EXPECT_EQ(query(0), "uploads");
  // The content type belongs to the object, so it goes with the call that starts the upload.
  EXPECT_EQ(transport->header(0, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(transport->requests[1].body.size(), kMinPartSize);
  // The 1000 bytes left after the first part: 999 times "a" and the closing "z".
  EXPECT_EQ(transport->requests[2].body, std::string(999, 'a') + "z");
  EXPECT_NE(query(1).find("partNumber=1"), std::string::npos);
  EXPECT_NE(query(2).find("partNumber=2"), std::string::npos);
  EXPECT_NE(query(2).find("uploadId=up-1"), std::string::npos);
  const std::string& complete = transport->requests[3].body;
  EXPECT_EQ(transport->requests[3].method, "POST");
  EXPECT_EQ(query(3), "uploadId=up-1");
  ASSERT_NE(complete.find("etag-1"), std::string::npos);
  // S3 takes the part list only in ascending order of part number.
  EXPECT_LT(complete.find("etag-1"), complete.find("etag-2"));
  EXPECT_NE(complete.find("<PartNumber>2</PartNumber>"), std::string::npos);
  // Unlike the content type, the expected owner has to be sent with each of the four calls, so
  // that each is checked against the same account.
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(transport->header(i, "x-amz-expected-bucket-owner"), "123456789012") << i;
  }
}

TEST_F(S3TransferTest, FailedPartAbortsTheUploadAndTheErrorReachesTheCaller) {
  // Splits into three parts, two full ones and one of 10 bytes, so the refused second part has one
  // before it and one after it.
  std::string path = file("big.bin", std::string(kMinPartSize * 2 + 10, 'b'));
  answerMultipart(/*failingPart=*/2);
  Client s3 = orvik::test::scriptedClient("s3", transport);
  TransferConfig config;
  config.multipartThreshold = kMinPartSize;
  config.multipartChunksize = kMinPartSize;

  try {
    uploadFile(s3, path, "bkt", "big.bin", Json::object(), config);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "InvalidRequest");
    // The error names the call that failed, not the abort that was sent after it.
    EXPECT_EQ(e.operation(), "UploadPart");
  }
  // S3 keeps the parts of an unfinished upload until it is completed or aborted, so the abort must
  // go out and must name the same upload id.
  const auto& last = transport->requests.back();
  EXPECT_EQ(last.method, "DELETE");
  EXPECT_EQ(last.url, "https://aws.test/bkt/big.bin?uploadId=up-1");
  // The third part is never sent.
  EXPECT_EQ(transport->requests.size(), 4u);
}

TEST_F(S3TransferTest, UnreadableFileFailsBeforeAnyRequest) {
  Client s3 = orvik::test::scriptedClient("s3", transport);
  // The file error reaches the caller as a system_error, and no upload has been started that would
  // need an abort.
  EXPECT_THROW(uploadFile(s3, dir_ + "/missing", "bkt", "k"), std::system_error);
  EXPECT_TRUE(transport->requests.empty());
}

TEST_F(S3TransferTest, DownloadReplacesTheFileOnlyWhenTheObjectArrived) {
  std::string path = file("local.yaml", "old");
  Client s3 = orvik::test::scriptedClient("s3", transport);

  // A failed download first, with a file already at the target path.
  transport->answers = {
      awsAnswer(404, "<Error><Code>NoSuchKey</Code><Message>gone</Message></Error>")};
  try {
    downloadFile(s3, "bkt", "orvik/x.yaml", path);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "NoSuchKey");
  }
  EXPECT_EQ(read(path), "old");
  // Still the one file from the start: the failed download left no partial file beside it.
  EXPECT_EQ(filesInDir(), 1u);

  // Five bytes with a NUL among them, so the length is given here too.
  std::string bytes("new\0\x80", 5);
  transport->answers = {awsAnswer(200, bytes, {{"Content-Length", "5"}})};
  downloadFile(s3, "bkt", "orvik/x.yaml", path, {{"VersionId", "v7"}});
  EXPECT_EQ(read(path), bytes);
  // The new content took the old file's place, and nothing else stays in the directory.
  EXPECT_EQ(filesInDir(), 1u);
  EXPECT_EQ(transport->requests.back().method, "GET");
  EXPECT_EQ(query(transport->requests.size() - 1), "versionId=v7");
}

TEST_F(S3TransferTest, CreateBucketStatesTheLocationExceptInUsEast1) {
  // `signedFor` is the region the request must be signed for, and `constraint` tells whether the
  // body must name it.
  struct Case {
    std::string clientRegion, bucketRegion, signedFor;
    bool constraint;
  };
  // An empty bucket region means the client's own. S3 does not take us-east-1 as a location
  // constraint, so there the body stays empty, whatever the client's region: the last case goes
  // from eu-west-1 to us-east-1 and sends none.
  for (const Case& c :
       {Case{"us-east-1", "", "us-east-1", false}, Case{"eu-west-1", "", "eu-west-1", true},
        Case{"us-east-1", "ap-south-1", "ap-south-1", true},
        Case{"eu-west-1", "us-east-1", "us-east-1", false}}) {
    SCOPED_TRACE(c.clientRegion + " -> " + c.bucketRegion);
    // The cases share one transport, so the requests of the case before must go.
    transport->requests.clear();
    transport->answers = {awsAnswer(200, "", {{"Location", "/bkt"}})};
    Client s3 = orvik::test::scriptedClient("s3", transport, c.clientRegion);
    createBucket(s3, "bkt", c.bucketRegion);
    ASSERT_EQ(transport->requests.size(), 1u);
    const std::string& body = transport->requests[0].body;
    if (c.constraint) {
      EXPECT_NE(body.find("<LocationConstraint>" + c.signedFor + "</LocationConstraint>"),
                std::string::npos)
          << body;
    } else {
      EXPECT_EQ(body, "");
    }
    // The credential scope in the Authorization header holds the signing region, so for ap-south-1
    // it contains "/ap-south-1/s3/aws4_request".
    EXPECT_NE(transport->header(0, "Authorization").find("/" + c.signedFor + "/s3/aws4_request"),
              std::string::npos);
  }
}

// An answer to HEAD has no body and so no error document. The code is then the status number and
// the message is the HTTP reason, as in "An error occurred (404) when calling the HeadBucket
// operation: Not Found".
TEST_F(S3TransferTest, HeadBucketAnswersWithoutBodyGiveTheStatusAsCode) {
  Client s3 = orvik::test::scriptedClient("s3", transport);
  for (int status : {404, 403}) {
    http::Response answer = awsAnswer(status);
    // Set by hand because the expected message ends with it.
    answer.reason = status == 404 ? "Not Found" : "Forbidden";
    transport->answers = {answer};
    try {
      headBucket(s3, "bkt", "123456789012");
      FAIL() << "no error for " << status;
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.code(), std::to_string(status));
      EXPECT_EQ(e.httpStatus(), status);
      EXPECT_EQ(std::string(e.what()), "An error occurred (" + std::to_string(status) +
                                           ") when calling the HeadBucket operation: " +
                                           (status == 404 ? "Not Found" : "Forbidden"));
    }
  }
}

TEST_F(S3TransferTest, HeadBucketOfAnotherRegionFollowsTheRedirect) {
  Client s3 = orvik::test::scriptedClient("s3", transport, "us-east-1");
  // S3 names the bucket's real region in a header of the 301, and the client has to sign again for
  // that region.
  transport->answers = {awsAnswer(301, "", {{"x-amz-bucket-region", "eu-west-1"}}),
                        awsAnswer(200, "", {{"x-amz-bucket-region", "eu-west-1"}})};
  headBucket(s3, "bkt");
  // Exactly one more request; the caller sees neither the 301 nor an error.
  ASSERT_EQ(transport->requests.size(), 2u);
  EXPECT_NE(transport->header(1, "Authorization").find("/eu-west-1/s3/aws4_request"),
            std::string::npos);
}

}  // namespace
}  // namespace platform::aws::s3_transfer_test
