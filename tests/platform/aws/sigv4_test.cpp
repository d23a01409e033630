// SigV4 against the published test suite (read in place) and the S3 variations we rely on.
#include "platform/aws/sigv4.h"
#include "tests/support/paths.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace sigv4_test {

namespace aws = platform::aws;
namespace fs = std::filesystem;

namespace {

// Reads in binary mode so that the expected files compare byte for byte. A file that cannot be
// opened comes back as an empty string, not as an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The moment every signature here is made for, 2015-08-30 12:36:00 UTC. tm_mon counts from zero,
// so 7 is August, and timegm reads the fields as UTC whatever the local time zone. It has to agree
// with the 20150830T123600Z spelled out in the tests.
std::chrono::system_clock::time_point suiteTime() {
  std::tm tm{};
  tm.tm_year = 2015 - 1900;
  tm.tm_mon = 7;
  tm.tm_mday = 30;
  tm.tm_hour = 12;
  tm.tm_min = 36;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A .req file: request line, headers (a line starting with blanks continues the previous
// value), a blank line, the body.
platform::http::Request parseRequest(const std::string& text) {
  platform::http::Request req;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  // The target lies between the first blank and the last " HTTP/", so blanks inside it survive:
  // "GET /a b HTTP/1.1" gives "/a b".
  auto first = line.find(' '), last = line.rfind(" HTTP/");
  req.method = line.substr(0, first);
  std::string target = line.substr(first + 1, last - first - 1);
  bool inBody = false;
  std::string host;
  while (std::getline(in, line)) {
    if (inBody) {
      // getline removes the line ends, so they are put back between body lines; none is added
      // after the last one.
      req.body += (req.body.empty() ? "" : "\n") + line;
    } else if (line.empty()) {
      inBody = true;
    } else if (line[0] == ' ' || line[0] == '\t') {
      // The line break and the leading blanks stay in the value, which leaves the folding to the
      // signer. A header must come before such a line, since back() needs an element.
      req.headers.back().second += "\n" + line;
    } else {
      auto colon = line.find(':');
      // The value is kept as it stands after the colon, blanks included, so trimming is also left
      // to the signer.
      req.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
      if (line.substr(0, colon) == "Host") host = line.substr(colon + 1);
    }
  }
  // The URL can only be put together after the loop, because the host is taken from the Host
  // header.
  req.url = "https://" + host + target;
  return req;
}

// Returns what follows "name:" on the first line that starts with it, compared case-sensitively,
// or an empty string if there is none. The suite test reads empty as "no session token".
std::string headerValue(const std::string& requestText, const std::string& name) {
  std::istringstream in(requestText);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

}  // namespace

TEST(SigV4, PublishedSuite) {
  const fs::path root = fs::path(ORVIK_CONFORMANCE_DIR) / "sigv4";
  ASSERT_TRUE(fs::is_directory(root)) << root;
  // Cases that need an option other than the defaults our clients sign with.
  aws::SignOptions tokenAfter;
  tokenAfter.signSessionToken = false;
  // Keyed by the file name without its extension, the same name the loop below looks up.
  const std::map<std::string, aws::SignOptions> options = {{"post-sts-header-after", tokenAfter}};
  // Cases we deliberately do not support, with the reason; none so far.
  const std::map<std::string, std::string> unsupported = {};

  int cases = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().extension() != ".req") continue;
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    if (unsupported.count(name)) continue;
    const fs::path base = entry.path().parent_path() / name;
    const std::string reqText = slurp(base.string() + ".req");
    const std::string signedText = slurp(base.string() + ".sreq");

    platform::http::Request req = parseRequest(reqText);
    aws::Credentials creds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};
    // The token comes from the expected signed request, so cases without that header are signed
    // with an empty token.
    creds.sessionToken = headerValue(signedText, "X-Amz-Security-Token");
    const aws::SignOptions opts = options.count(name) ? options.at(name) : aws::SignOptions{};

    // Signing adds its headers to req itself, so the canonical request must be taken afterwards to
    // include them. To match the .creq file it has to leave out the Authorization header that is
    // present by then.
    aws::signV4(req, creds, "us-east-1", "service", suiteTime(), opts);
    const std::string creq = aws::canonicalRequest(req, opts);
    EXPECT_EQ(creq, slurp(base.string() + ".creq"));
    EXPECT_EQ(
        aws::stringToSign(creq, "20150830T123600Z", "20150830/us-east-1/service/aws4_request"),
        slurp(base.string() + ".sts"));
    std::string authz;
    for (const auto& [k, v] : req.headers)
      if (k == "Authorization") authz = v;
    EXPECT_EQ(authz, slurp(base.string() + ".authz"));
    // Both sides are true when there is no token and both false when there is one, so a missing
    // token header fails as much as a surplus one. This also covers the case that keeps the token
    // out of the signature.
    EXPECT_EQ(headerValue(signedText, "X-Amz-Security-Token").empty(),
              std::none_of(req.headers.begin(), req.headers.end(),
                           [](const auto& h) { return h.first == "X-Amz-Security-Token"; }));
    ++cases;
  }
  // Every case of the suite was run or is listed above.
  EXPECT_EQ(cases + static_cast<int>(unsupported.size()), 34);
}

// Signs each URL and reads the first four lines of its canonical request: method, path, query and
// first header. Headers are sorted by name there, so host comes before the x-amz ones.
TEST(SigV4, CanonicalUriAndHostForTheServicesWeCall) {
  struct Case {
    std::string url;
    bool s3;
    std::string uri, query, host;
  };
  // In the second case the empty and dot segments drop out and the percent sign of %20 becomes
  // %25, giving /a%2520b/c/. Queries are sorted by name, a bare "versioning" gains its equals
  // sign, and port 443 is dropped for https while 5000 stays.
  for (const Case& c : std::vector<Case>{
           // Non-S3: normalised, then each segment encoded once more.
           {"https://ec2.eu-west-1.amazonaws.com/", false, "/", "", "ec2.eu-west-1.amazonaws.com"},
           {"https://h.example/a%20b//./c/", false, "/a%2520b/c/", "", "h.example"},
           // S3: the key exactly as sent, double slashes and dots included.
           {"https://b.s3.amazonaws.com/my-object//example//photo.user", true,
            "/my-object//example//photo.user", "", "b.s3.amazonaws.com"},
           {"https://s3.amazonaws.com/b/a%20b/./c?list-type=2&prefix=a%2Fb&continuation-token=x%3D",
            true, "/b/a%20b/./c", "continuation-token=x%3D&list-type=2&prefix=a%2Fb",
            "s3.amazonaws.com"},
           {"http://127.0.0.1:5000?versioning", true, "/", "versioning=", "127.0.0.1:5000"},
           {"https://host.example:443/x", false, "/x", "", "host.example"},
       }) {
    SCOPED_TRACE(c.url);
    platform::http::Request req{"GET", c.url, {}, ""};
    aws::SignOptions opts;
    opts.s3Style = c.s3;
    opts.contentSha256Header = c.s3;
    aws::signV4(req, {"AK", "SK", ""}, "us-east-1", c.s3 ? "s3" : "ec2", suiteTime(), opts);
    std::istringstream creq(aws::canonicalRequest(req, opts));
    std::string method, uri, query, hostLine;
    std::getline(creq, method);
    std::getline(creq, uri);
    std::getline(creq, query);
    std::getline(creq, hostLine);
    EXPECT_EQ(uri, c.uri);
    EXPECT_EQ(query, c.query);
    EXPECT_EQ(hostLine, "host:" + c.host);
    // The request starts without headers, and the signer must put Host first with the same value
    // that it signed.
    EXPECT_EQ(req.headers.front(), (std::pair<std::string, std::string>{"Host", c.host}));
  }
}

TEST(SigV4, ResigningReplacesEarlierSignatureHeaders) {
  platform::http::Request req{"PUT", "https://b.s3.amazonaws.com/k", {{"User-Agent", "x"}}, "data"};
  aws::SignOptions opts;
  opts.s3Style = opts.contentSha256Header = true;
  const aws::Credentials creds{"AK", "SK", "TOKEN"};
  aws::signV4(req, creds, "eu-west-1", "s3", suiteTime(), opts);
  // A copy, since the second signing changes req.headers in place.
  const auto first = req.headers;
  // One second later the date and signature must differ, so a header left over from the first
  // signing would be noticed.
  aws::signV4(req, creds, "eu-west-1", "s3", suiteTime() + std::chrono::seconds(1), opts);
  // Counts by exact spelling, so the same header added again in another case would show up as an
  // extra key.
  std::map<std::string, int> counts;
  for (const auto& [k, v] : req.headers) ++counts[k];
  EXPECT_EQ(counts, (std::map<std::string, int>{{"Authorization", 1},
                                                {"Host", 1},
                                                {"User-Agent", 1},
                                                {"X-Amz-Date", 1},
                                                {"X-Amz-Security-Token", 1},
                                                {"x-amz-content-sha256", 1}}));
  std::string authz;
  for (const auto& [k, v] : req.headers) {
    if (k == "x-amz-content-sha256") {
      EXPECT_EQ(v, aws::sha256Hex("data"));
    }
    if (k == "X-Amz-Date") {
      EXPECT_EQ(v, "20150830T123601Z");
    }
    // Kept for the search below, whose pattern ends in a comma: a further signed header after the
    // token would make it fail.
    if (k == "Authorization") authz = v;
  }
  // User-Agent is left unsigned; the content hash and the token are signed.
  EXPECT_NE(authz.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date;x-amz-security-token,"),
            std::string::npos)
      << authz;
  EXPECT_NE(first, req.headers);
}

}  // namespace sigv4_test
