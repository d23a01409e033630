// The protocol compliance cases (input: request serialisation; output: response and error
// parsing) for ec2, query, json and rest-xml, read in place from the conformance data. Each case
// carries its own model fragment, so the protocols run on a model built from that fragment.
#include <gtest/gtest.h>
#include "tests/support/paths.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <pugixml.hpp>
#include <set>
#include <sstream>

#include "platform/aws/codec.h"
#include "platform/aws/model.h"
#include "platform/aws/protocol.h"
#include "platform/http/http.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace platform::aws::protocols_test {
namespace {

// Cases we deliberately do not support, with the reason. Every other case must pass.
const std::map<std::string, std::string>& unsupported() {
  // The key is a case id and applies to every protocol and direction, because allCases looks up
  // the id alone. The reason is for readers; no test compares it.
  static const std::map<std::string, std::string> table = {
      {"SDKAppliedContentEncoding_ec2Query",
       "request compression (gzip of the body) is not used by any operation we call"},
      {"SDKAppliedContentEncoding_awsQuery",
       "request compression (gzip of the body) is not used by any operation we call"},
      {"SDKAppliedContentEncoding_awsJson1_1",
       "request compression (gzip of the body) is not used by any operation we call"},
      {"SDKAppliedContentEncoding_restXml",
       "request compression (gzip of the body) is not used by any operation we call"},
      {"SDKAppendedGzipAfterProvidedEncoding_restXml",
       "request compression (gzip of the body) is not used by any operation we call"},
      {"SDKAppendsGzipAndIgnoresHttpProvidedEncoding_awsJson1_1",
       "request compression (gzip of the body) is not used by any operation we call"},
      {"SDKAppendsGzipAndIgnoresHttpProvidedEncoding_awsQuery",
       "request compression (gzip of the body) is not used by any operation we call"},
      {"SDKAppendsGzipAndIgnoresHttpProvidedEncoding_ec2Query",
       "request compression (gzip of the body) is not used by any operation we call"},
  };
  return table;
}

// Holds positions instead of the JSON itself: suite and index lead back to the case through
// suites(direction, protocol), so a parameter stays cheap to copy and print.
struct Case {
  std::string protocol;
  std::string direction;  // "input" or "output"
  std::size_t suite = 0;
  std::size_t index = 0;
  std::string id;
};

// Parses each file once and hands out a reference. That reference stays valid when other files are
// added later, because a std::map doesn't move its elements on insertion.
const Json& suites(const std::string& direction, const std::string& protocol) {
  static std::map<std::string, Json> cache;
  std::string key = direction + "/" + protocol;
  auto it = cache.find(key);
  if (it == cache.end()) {
    std::ifstream in(std::string(ORVIK_CONFORMANCE_DIR) + "/protocols/" + key + ".json");
    // A file that can't be opened becomes an empty list, which yields no cases instead of an
    // error. DataIsThere exists to notice that; malformed JSON throws here.
    Json data = in ? Json::parse(in) : Json::array();
    it = cache.emplace(key, std::move(data)).first;
  }
  return it->second;
}

// Every case of a direction, those we deliberately do not support included.
std::vector<Case> everyCase(const std::string& direction) {
  std::vector<Case> out;
  for (const char* protocol : {"ec2", "query", "json", "rest-xml"}) {
    const Json& data = suites(direction, protocol);
    for (std::size_t s = 0; s < data.size(); ++s) {
      const Json& cases = data[s]["cases"];
      for (std::size_t c = 0; c < cases.size(); ++c) {
        // A case without an id is named by its position in the suite, for example "case3" for the
        // fourth.
        out.push_back(
            {protocol, direction, s, c, cases[c].value("id", "case" + std::to_string(c))});
      }
    }
  }
  return out;
}

// The cases that must pass.
std::vector<Case> allCases(const std::string& direction) {
  std::vector<Case> out;
  for (Case& c : everyCase(direction)) {
    // Moving is fine because the loop owns the temporary vector that everyCase returned.
    if (!unsupported().count(c.id)) out.push_back(std::move(c));
  }
  return out;
}

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter in
// failures instead of its raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.protocol << " " << c.direction << " " << c.id;
}

// Test names may hold only letters, digits and underscores, so "rest-xml" becomes "rest_xml". The
// index at the end keeps names unique when two ids become equal after this replacement or occur
// twice in the data.
std::string testName(const testing::TestParamInfo<Case>& info) {
  std::string name = info.param.protocol + "_" + info.param.id;
  for (auto& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name + "_" + std::to_string(info.index);
}

// Builds a model with a single operation: metadata and shapes come from the suite, the operation
// from the case. It is stored under its own name because the tests look it up by that name.
std::unique_ptr<ServiceModel> modelFor(const Json& suite, const Json& testCase) {
  Json model = Json::object();
  model["metadata"] = suite["metadata"];
  model["shapes"] = suite["shapes"];
  model["operations"] = Json::object();
  model["operations"][testCase["given"]["name"].get<std::string>()] = testCase["given"];
  return std::make_unique<ServiceModel>(model);
}

// ---- comparisons ----

std::multiset<std::pair<std::string, std::string>> formPairs(const std::string& text) {
  // A multiset ignores the order of the parameters but still counts repeats: "a=1&b&a=1" gives (a,
  // 1) twice and (b, "") once.
  std::multiset<std::pair<std::string, std::string>> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, '&')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string k = item.substr(0, eq);
    std::string v = eq == std::string::npos ? "" : item.substr(eq + 1);
    // Decoding comes after the split, so an encoded "&" or "=" inside a value can't be taken for a
    // separator.
    out.emplace(platform::http::urlDecode(k, true), platform::http::urlDecode(v, true));
  }
  return out;
}

std::string trimmed(std::string s) {
  // For "  a b " the bounds are 2 and 4, which gives the three characters "a b". Text of
  // whitespace only has no first bound and returns "".
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Structural XML equality: names, attributes as sets, element children in order, trimmed text.
std::string xmlDiff(const pugi::xml_node& a, const pugi::xml_node& b, const std::string& path) {
  if (std::string(a.name()) != b.name()) {
    return path + ": element " + a.name() + " vs " + b.name();
  }
  // Keyed by name, so attributes written in a different order still compare equal.
  std::map<std::string, std::string> attrA, attrB;
  for (auto at : a.attributes()) attrA[at.name()] = at.value();
  for (auto at : b.attributes()) attrB[at.name()] = at.value();
  if (attrA != attrB) return path + "/" + a.name() + ": attributes differ";
  std::vector<pugi::xml_node> ca, cb;
  // Comments and the whitespace between tags are nodes too; only elements are kept, so formatting
  // doesn't affect the child count.
  for (auto c : a.children()) {
    if (c.type() == pugi::node_element) ca.push_back(c);
  }
  for (auto c : b.children()) {
    if (c.type() == pugi::node_element) cb.push_back(c);
  }
  if (ca.size() != cb.size()) return path + "/" + a.name() + ": child count differs";
  // Text is compared only on elements without child elements. Text that stands beside children is
  // ignored.
  if (ca.empty() && trimmed(a.text().get()) != trimmed(b.text().get())) {
    return path + "/" + a.name() + ": text '" + a.text().get() + "' vs '" + b.text().get() + "'";
  }
  for (std::size_t i = 0; i < ca.size(); ++i) {
    // The first difference ends the walk and is returned with its path; an empty string means
    // equal.
    std::string d = xmlDiff(ca[i], cb[i], path + "/" + a.name());
    if (!d.empty()) return d;
  }
  return "";
}

std::string xmlBodyDiff(const std::string& expected, const std::string& actual) {
  pugi::xml_document e, a;
  // Reported apart from the next check, so that bad test data isn't mistaken for a serialiser
  // error.
  if (!e.load_string(expected.c_str())) return "expected body is not XML";
  if (!a.load_string(actual.c_str())) return "body is not XML: " + actual;
  return xmlDiff(e.document_element(), a.document_element(), "");
}

// The data gives times either as epoch seconds or as text; both become seconds so that the two
// forms can be compared.
double instant(const Json& v) {
  if (v.is_number()) return v.get<double>();
  return parseTimestamp(v.get<std::string>()).toDouble();
}

// Shape-aware result equality: timestamps as instants, floats approximately.
std::string valueDiff(const Member& ref, const Json& expected, const Json& actual,
                      const std::string& path) {
  // The function takes a Member and not a Shape because list elements and map values are
  // themselves held as members, which lets the recursion pass them on unchanged.
  const Shape& s = *ref.shape;
  auto mismatch = [&] { return path + ": expected " + expected.dump() + ", got " + actual.dump(); };
  // A null matches only another null. Dealing with it here lets the cases below assume that both
  // sides hold a value.
  if (expected.is_null() || actual.is_null()) return expected == actual ? "" : mismatch();
  switch (s.type) {
    case Shape::Type::Structure: {
      if (!actual.is_object()) return mismatch();
      for (const auto& [k, v] : expected.items()) {
        const Member* m = s.findMember(k);
        if (!actual.contains(k)) return path + "." + k + ": missing";
        // A key that the model doesn't describe has no shape to guide the comparison, so it must
        // match exactly.
        if (!m) {
          if (actual[k] != v) return path + "." + k + ": differs";
          continue;
        }
        std::string d = valueDiff(*m, v, actual[k], path + "." + k);
        if (!d.empty()) return d;
      }
      // The loop above finds missing keys and this one finds extra keys, so a structure has to
      // match in both directions.
      for (const auto& [k, v] : actual.items()) {
        if (!expected.contains(k)) return path + "." + k + ": unexpected " + v.dump();
      }
      return "";
    }
    case Shape::Type::List: {
      if (!actual.is_array() || actual.size() != expected.size()) return mismatch();
      for (std::size_t i = 0; i < expected.size(); ++i) {
        std::string d =
            valueDiff(s.member, expected[i], actual[i], path + "[" + std::to_string(i) + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case Shape::Type::Map: {
      // With equal sizes, finding each expected key below also rules out extra ones, so no second
      // loop is needed.
      if (!actual.is_object() || actual.size() != expected.size()) return mismatch();
      for (const auto& [k, v] : expected.items()) {
        if (!actual.contains(k)) return path + "[" + k + "]: missing";
        std::string d = valueDiff(s.value, v, actual[k], path + "[" + k + "]");
        if (!d.empty()) return d;
      }
      return "";
    }
    case Shape::Type::Timestamp:
      // Times may differ by less than a millisecond, which absorbs rounding from the conversion to
      // double.
      return std::fabs(instant(expected) - instant(actual)) < 1e-3 ? "" : mismatch();
    case Shape::Type::Float:
    case Shape::Type::Double:
      if (expected.is_number() && actual.is_number()) {
        return std::fabs(expected.get<double>() - actual.get<double>()) < 1e-6 ? "" : mismatch();
      }
      // A floating-point member that isn't a number on both sides, such as one given as a string,
      // has to match exactly.
      return expected == actual ? "" : mismatch();
    default:
      return expected == actual ? "" : mismatch();
  }
}

// Header names compare without regard to case and the first match wins. The "<absent>" marker
// makes a missing header differ from an empty one, and the forbidden header check relies on it.
std::string headerOf(const http::Headers& headers, const std::string& name) {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "<absent>";
}

std::string withoutParameters(const std::string& contentType) {
  // Without a ";" find returns npos and the whole text is kept; "text/xml; charset=utf-8" becomes
  // "text/xml".
  return contentType.substr(0, contentType.find(';'));
}

// Idempotency tokens are normally different for each request, so a fixed source is installed to
// match the value in the data. The source is global, hence the restore in TearDown.
class ProtocolInput : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    previous_ = setIdempotencyTokenSource([] { return "00000000-0000-4000-8000-000000000000"; });
  }
  void TearDown() override { setIdempotencyTokenSource(previous_); }
  TokenSource previous_;
};

class ProtocolOutput : public testing::TestWithParam<Case> {};

TEST_P(ProtocolInput, SerialisesTheRequest) {
  const Case& c = GetParam();
  const Json& suite = suites("input", c.protocol)[c.suite];
  const Json& tc = suite["cases"][c.index];
  auto model = modelFor(suite, tc);
  const Operation& op = model->operation(tc["given"]["name"].get<std::string>());
  SerializedRequest r = serializeRequest(*model, op, tc["params"]);
  const Json& want = tc["serialized"];

  EXPECT_EQ(r.method, want["method"].get<std::string>());
  std::string wantUri = want["uri"].get<std::string>();
  std::string gotUri = r.path;
  if (want.contains("host")) {
    // "foo.example.com" or "example.com/custom": the host prefix in front of the endpoint
    // host, the endpoint's own path in front of the request path.
    std::string host = want["host"].get<std::string>();
    // For "example.com/custom" base becomes "/custom" and host "example.com", so the host prefix
    // must be empty. For "foo.example.com" base is empty and the prefix must be "foo.". Trailing
    // slashes are then taken off base, so that joining it to a path that starts with "/" doesn't
    // double the slash.
    auto slash = host.find('/');
    std::string base = slash == std::string::npos ? "" : host.substr(slash);
    host = host.substr(0, slash);
    EXPECT_EQ(r.hostPrefix + "example.com", host);
    while (!base.empty() && base.back() == '/') base.pop_back();
    gotUri = base + gotUri;
  }
  // Splits at the first "?". The path must match exactly, while the query is compared as pairs
  // because its order is free.
  auto splitUri = [](const std::string& uri) {
    auto q = uri.find('?');
    return std::make_pair(uri.substr(0, q), q == std::string::npos ? "" : uri.substr(q + 1));
  };
  auto [wantPath, wantQuery] = splitUri(wantUri);
  auto [gotPath, gotQuery] = splitUri(gotUri);
  EXPECT_EQ(gotPath, wantPath);
  EXPECT_EQ(formPairs(gotQuery), formPairs(wantQuery)) << "query: " << gotQuery;

  // A case that states no body leaves the body unchecked.
  if (want.contains("body")) {
    std::string body = want["body"].get<std::string>();
    if (c.protocol == "ec2" || c.protocol == "query") {
      EXPECT_EQ(formPairs(r.body), formPairs(body)) << r.body;
    } else if (c.protocol == "json") {
      // Key order is free in JSON: compare unordered.
      nlohmann::json wantBody =
          trimmed(body).empty() ? nlohmann::json::object() : nlohmann::json::parse(body);
      // An empty body counts as an empty object on both sides, so a request without parameters may
      // send either form.
      nlohmann::json gotBody =
          trimmed(r.body).empty() ? nlohmann::json::object() : nlohmann::json::parse(r.body);
      EXPECT_EQ(gotBody, wantBody) << r.body;
    } else if (!trimmed(body).empty() && trimmed(body)[0] == '<') {
      EXPECT_EQ(xmlBodyDiff(body, r.body), "") << r.body;
    } else {
      // What remains is a raw payload or an empty body, which must match byte for byte.
      EXPECT_EQ(r.body, body);
    }
  }
  // Kept in a named variable because value() returns a temporary and items() only refers to the
  // object it walks; looping over the temporary directly could leave that reference dangling.
  const Json wantHeaders = want.value("headers", Json::object());
  for (const auto& [name, value] : wantHeaders.items()) {
    std::string got = headerOf(r.headers, name);
    // Only the received value loses its parameters, so a charset that we add doesn't fail the
    // case.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) got = withoutParameters(got);
    EXPECT_EQ(got, value.get<std::string>()) << "header " << name;
  }
  const Json forbidden = want.value("forbidHeaders", Json::array());
  for (const auto& name : forbidden) {
    EXPECT_EQ(headerOf(r.headers, name.get<std::string>()), "<absent>") << name;
  }
  // requireHeaders only ever names Content-Length, which the HTTP transport sets.
}

TEST_P(ProtocolOutput, ParsesTheResponse) {
  const Case& c = GetParam();
  const Json& suite = suites("output", c.protocol)[c.suite];
  const Json& tc = suite["cases"][c.index];
  auto model = modelFor(suite, tc);
  const Operation& op = model->operation(tc["given"]["name"].get<std::string>());
  http::Response response;
  response.status = tc["response"]["status_code"].get<int>();
  const Json headers = tc["response"].value("headers", Json::object());
  for (const auto& [k, v] : headers.items()) {
    response.headers.emplace_back(k, v.get<std::string>());
  }
  response.body = tc["response"].value("body", "");

  if (tc.contains("errorCode")) {
    // An assertion, since parsing the error makes no sense if the response wasn't recognised as
    // one.
    ASSERT_TRUE(isErrorResponse(*model, op, response));
    ErrorInfo e = parseError(*model, op, response);
    EXPECT_EQ(e.code, tc["errorCode"].get<std::string>());
    if (tc.contains("errorMessage")) {
      EXPECT_EQ(e.message, tc["errorMessage"].get<std::string>());
    }
    // The error's fields are compared only when the model has a shape for the code and the case
    // lists them; otherwise code and message are all that is checked.
    if (const Shape* shape = model->errorShape(e.code); shape && tc.contains("error")) {
      Member ref;
      ref.shape = shape;
      EXPECT_EQ(valueDiff(ref, tc["error"], e.details, "error"), "");
    }
    return;
  }
  ASSERT_FALSE(isErrorResponse(*model, op, response));
  Json result = parseResponse(*model, op, response);
  Json want = tc.value("result", Json::object());
  // An operation without an output shape must still return an empty object, not null, and there is
  // no shape to compare by.
  if (!op.output) {
    EXPECT_EQ(result, Json::object());
    return;
  }
  Member ref;
  ref.shape = op.output;
  EXPECT_EQ(valueDiff(ref, want, result, "result"), "") << result.dump();
}

// Timestamps come from outside (service replies, caller parameters): out-of-range numbers and
// oversized fields are ValueErrors, never a library exception or undefined behaviour.
TEST(Timestamps, OutsideInputIsRangeChecked) {
  // Two rows show the arithmetic: 08:00 at +01:00 is 07:00 UTC, so 1422172800 - 3600 = 1422169200;
  // 5 January is 20 days before the 25th, so 1422172800 - 1728000 = 1420444800.
  const struct {
    const char* text;
    double epoch;  // NAN: refused
  } cases[] = {
      {"Sun, 25 Jan 2015 08:00:00 GMT", 1422172800},
      {"5 Jan 2015 08:00:00 GMT", 1420444800},
      {"1422172800.5", 1422172800.5},
      {"2015-01-25T08:00:00+01:00", 1422169200},
      {"Sun, 99999999999 Jan 2015 08:00:00 GMT", NAN},
      {"Sun, 00 Jan 2015 08:00:00 GMT", NAN},
      {"Sun, 123 Jan 2015 08:00:00 GMT", NAN},
      {"1e300", NAN},
      {"-1e300", NAN},
      {"9223372036854775808", NAN},
      {"1e999", NAN},
      {"253402300800", NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // NAN is never equal to anything, itself included, so the marker has to be tested with isnan.
    if (std::isnan(c.epoch)) {
      EXPECT_THROW(parseTimestamp(c.text), ValueError);
    } else {
      EXPECT_EQ(parseTimestamp(c.text).toDouble(), c.epoch);
    }
  }
  // The double overload needs its own check, as these values don't pass through the text parser.
  // 1e19 is beyond a signed 64-bit integer, and infinity and NaN have no integer value.
  for (double d : {1e19, -1e19, double(INFINITY), double(NAN)})
    EXPECT_THROW(Instant::fromDouble(d), ValueError) << d;
  // The largest accepted second; the table above shows that one more, 253402300800, is refused.
  EXPECT_EQ(Instant::fromDouble(253402300799.0).seconds, 253402300799);
}

// A JSON-protocol answer that is not JSON (a proxy's HTML page, a cut body) is the project's own
// error naming the operation, not the parser library's.
TEST(JsonProtocol, AnAnswerThatIsNotJsonNamesTheOperation) {
  auto model = ServiceModel::embedded("directconnect");
  const Operation& op = model->operation("DescribeVirtualInterfaces");
  for (const char* body : {"<html>bad gateway</html>", "{\"virtualInterfaces\": [", "[[[["}) {
    http::Response response;
    // Status 200 presents the body as a successful answer, so the JSON parser meets it and not the
    // error handling.
    response.status = 200;
    response.body = body;
    try {
      parseResponse(*model, op, response);
      // Reached only when nothing was thrown. It records a failure without leaving the test, so
      // the remaining bodies are still tried.
      ADD_FAILURE() << body;
    } catch (const ValueError& e) {
      // rfind with position 0 tests for a prefix. The text after it comes from the parser and is
      // left open.
      EXPECT_EQ(std::string(e.what()).rfind(
                    "Invalid JSON in \"the answer to DescribeVirtualInterfaces\": ", 0),
                0u)
          << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Conformance, ProtocolInput, testing::ValuesIn(allCases("input")),
                         testName);
INSTANTIATE_TEST_SUITE_P(Conformance, ProtocolOutput, testing::ValuesIn(allCases("output")),
                         testName);

TEST(ProtocolConformance, DataIsThere) {
  // A missing data file only makes the suites smaller, and the tests that remain would still pass.
  // These lower bounds turn such a loss into a failure.
  EXPECT_GT(allCases("input").size(), 200u);
  EXPECT_GT(allCases("output").size(), 190u);
}

// The cases left out are exactly those whose operation asks for request compression, which
// none of the operations we call does; a new kind of unsupported case must not hide here.
TEST(ProtocolConformance, OnlyRequestCompressionCasesAreLeftOut) {
  // A set, because the same id can turn up more than once. Comparing its size with the table at
  // the end fails if an entry no longer matches any case in the data.
  std::set<std::string> seen;
  for (const char* direction : {"input", "output"}) {
    for (const Case& c : everyCase(direction)) {
      if (!unsupported().count(c.id)) continue;
      seen.insert(c.id);
      const Json& given = suites(direction, c.protocol)[c.suite]["cases"][c.index]["given"];
      EXPECT_TRUE(given.contains("requestcompression")) << c.id;
    }
  }
  EXPECT_EQ(seen.size(), unsupported().size());
}

}  // namespace
}  // namespace platform::aws::protocols_test
