/*
 * Checks the HTTP helpers that need no network: percent-encoding of strings and form pairs,
 * trimming of URLs for logs, and header lookup. The last test swaps the process-wide default
 * transport for one that records requests and answers 204, then puts the curl transport back so
 * that the swap does not outlast it.
 */
#include "platform/http/http.h"

#include <gtest/gtest.h>

namespace http_test {

namespace http = platform::http;

TEST(UrlEncode, KeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string in, out;
  };
  // Encoding works byte by byte: the three UTF-8 bytes E1 88 B4 become three escapes. The NUL case
  // passes its length, 3, since a plain literal would end at "a".
  for (const Case& c : std::vector<Case>{
           {"AZaz09-._~", "AZaz09-._~"},
           {"a b+c", "a%20b%2Bc"},
           {"/?#[]@!$&'()*,;=%", "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2C%3B%3D%25"},
           {"\xE1\x88\xB4", "%E1%88%B4"},
           {std::string("a\0b", 3), "a%00b"},
           {"", ""},
       })
    EXPECT_EQ(http::urlEncode(c.in), c.out) << c.in;
}

TEST(FormEncode, EncodesBothSidesInOrder) {
  EXPECT_EQ(http::formEncode({{"Action", "DescribeVpcs"},
                              {"Filter.1.Name", "tag:a b"},
                              {"Empty", ""},
                              {"k&=", "v=&"}}),
            "Action=DescribeVpcs&Filter.1.Name=tag%3Aa%20b&Empty=&k%26%3D=v%3D%26");
  EXPECT_EQ(http::formEncode({}), "");
}

TEST(UrlForLog, DropsUserInfoQueryAndFragment) {
  EXPECT_EQ(http::urlForLog("https://u:p@h.example:8443/a/b?X-Amz-Signature=s#f"),
            "https://h.example:8443/a/b");
  EXPECT_EQ(http::urlForLog("http://h.example?token=t"), "http://h.example");
  EXPECT_EQ(http::urlForLog("https://h.example/"), "https://h.example/");
}

TEST(Response, HeaderLookupIgnoresCaseAndTakesTheFirst) {
  http::Response r;
  r.headers = {{"Content-Type", "text/xml"}, {"x-amz-request-id", "1"}, {"X-Amz-Request-Id", "2"}};
  EXPECT_EQ(r.header("content-type"), "text/xml");
  EXPECT_EQ(r.header("X-AMZ-REQUEST-ID"), "1");
  EXPECT_EQ(r.header("Location"), "");
}

namespace {
struct Recorder : http::Transport {
  std::vector<http::Request> seen;
  http::Response send(const http::Request& request, const http::Options&) override {
    seen.push_back(request);
    return {204, "No Content", {}, ""};
  }
};
}  // namespace

TEST(DefaultTransport, CanBeReplacedAndRestored) {
  auto curl = http::defaultTransport();
  auto recorder = std::make_shared<Recorder>();
  auto previous = http::setDefaultTransport(recorder);
  EXPECT_EQ(previous, curl);
  EXPECT_EQ(http::defaultTransport()->send({"GET", "http://x/", {}, ""}, {}).status, 204);
  ASSERT_EQ(recorder->seen.size(), 1u);
  // A null argument selects the curl transport again, and the call hands back the transport it
  // replaced. Without this step later tests in the process would still send to the recorder.
  EXPECT_EQ(http::setDefaultTransport(nullptr), recorder);
  EXPECT_EQ(http::defaultTransport(), http::curlTransport());
}

}  // namespace http_test
