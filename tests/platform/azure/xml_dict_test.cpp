// XML documents as ordered maps and back.
#include "platform/azure/xml_dict.h"

#include <gtest/gtest.h>

#include "platform/azure/classic.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace xml_dict_test {

namespace {

using platform::Json;
using platform::ValueError;
using namespace platform::azure;

TEST(XmlDict, ReadingFollowsTheConvention) {
  Json doc = xmlToDict(
      "<?xml version=\"1.0\"?>\n<R xmlns=\"urn:x\" a=\"1\">\n"
      "  <one>  text  </one>\n  <empty/>\n  <empty2>   </empty2>\n"
      "  <rep>a</rep><rep b=\"2\"/><rep><c>x</c></rep>\n"
      "  <mixed k=\"v\">t &amp; u<![CDATA[<raw>]]></mixed>\n"
      "  <!-- a comment -->\n</R>");
  EXPECT_EQ(doc.dump(),
            R"({"R":{"@xmlns":"urn:x","@a":"1","one":"text","empty":null,"empty2":null,)"
            R"("rep":["a",{"@b":"2"},{"c":"x"}],"mixed":{"@k":"v","#text":"t & u<raw>"}}})");
  for (const char* bad : {"", "   ", "<a>", "<a></b>", "<a/><b/>", "text"})
    EXPECT_THROW(xmlToDict(bad), ValueError) << bad;
}

TEST(XmlDict, WritingPrettyAndRaw) {
  Json doc =
      Json::parse(R"({"R":{"@a":"x\"<&","k":"a<b&c","n":null,"l":["1",{"@i":"2","#text":"t"}],)"
                  R"("none":[],"sub":{"e":true,"num":3}}})");
  EXPECT_EQ(xmlDeclaration(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  EXPECT_EQ(dictToXml(doc),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<R a=\"x&quot;&lt;&amp;\">\n"
            "\t<k>a&lt;b&amp;c</k>\n"
            "\t<n></n>\n"
            "\t<l>1</l>\n"
            "\t<l i=\"2\">t</l>\n"
            "\t<sub>\n"
            "\t\t<e>true</e>\n"
            "\t\t<num>3</num>\n"
            "\t</sub>\n"
            "</R>");
  EXPECT_EQ(dictToXml(doc, false),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<R a=\"x&quot;&lt;&amp;\"><k>a&lt;b&amp;c"
            "</k><n></n><l>1</l><l i=\"2\">t</l><sub><e>true</e><num>3</num></sub></R>");
  // What is written reads back as the same tree (for trees in the reader's own form).
  Json back = xmlToDict(dictToXml(doc));
  EXPECT_EQ(back["R"]["l"], doc["R"]["l"]);
  EXPECT_EQ(back["R"]["k"], "a<b&c");
  EXPECT_EQ(back["R"]["@a"], "x\"<&");
  EXPECT_THROW(dictToXml(Json::array()), platform::TypeError);
  EXPECT_THROW(dictToXml(Json{{"a", 1}, {"b", 2}}), ValueError);
  EXPECT_THROW(dictToXml(Json{{"bad name", 1}}), ValueError);
}

}  // namespace

}  // namespace xml_dict_test

namespace platform::azure::xml_dict_test {
namespace {

// An answer nested far beyond any real document (as a hostile endpoint may send) is refused by
// both readers with an error, never run off the stack; what the dictionary reader accepts at
// its limit the writer writes back.
TEST(XmlDict, NestingIsBounded) {
  const auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<Role>";
      close += "</Role>";
    }
    return open + "x" + close;
  };
  const std::string hostile = nested(200000);
  EXPECT_THROW(xmlToDict(hostile), ValueError);
  EXPECT_THROW(xmlToRecord(hostile), AzureError);

  const Json deepest = xmlToDict(nested(kMaxNestingDepth));
  EXPECT_EQ(xmlToDict(dictToXml(deepest)), deepest);
  EXPECT_NO_THROW(xmlToRecord(nested(kMaxNestingDepth)));
}

}  // namespace
}  // namespace platform::azure::xml_dict_test
