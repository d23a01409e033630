/*
 * Checks the address translation rule and the policy document that produces it. An XlatRuleDoc
 * holds raw policy JSON, in which a value may refer to a spoke field by a leading dollar sign;
 * returnXlatRule resolves such references against a given spoke and builds an XlatRule, which
 * fills in defaults and refuses unknown names. The document itself stays unresolved, so one policy
 * can serve several spokes.
 */
#include "orvik/res/XlatRule.h"

#include <gtest/gtest.h>

#include "orvik/res/XlatRuleDoc.h"
#include "platform/value/errors.h"
#include "tests/support/log_lines.h"

namespace orvik::res::XlatRule_test {
namespace {

using platform::Json;

TEST(XlatRule, DefaultsInFieldOrder) {
  EXPECT_EQ(XlatRule().getPolicyInDict().dump(),
            R"({"connection":"","dst_ip":"","dst_port":"","exclude_rtb":"","interface":"",)"
            R"("mark":"","new_src_ip":"","new_src_port":"","protocol":"","src_ip":"",)"
            R"("src_port":"","apply_route_entry":false})");
}

TEST(XlatRule, ApplyRouteEntryIsTrueOnlyForTheExactText) {
  // Only the lower-case text "true" switches the flag on; even the JSON boolean true yields false,
  // so policies must carry it as text.
  const std::pair<Json, bool> cases[] = {{"true", true},   {"True", false}, {true, false},
                                         {"false", false}, {"", false},     {1, false}};
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(given.dump());
    EXPECT_EQ(XlatRule(Json{{"apply_route_entry", given}}).applyRouteEntry(), expected);
  }
}

TEST(XlatRule, OtherValuesPassUnchangedAndUnknownNamesAreRefused) {
  const XlatRule rule(Json{{"dst_port", 443}, {"exclude_rtb", Json::array({"rtb-1"})}});
  EXPECT_EQ(rule.get("dst_port"), 443);
  EXPECT_EQ(rule.get("exclude_rtb"), Json::array({"rtb-1"}));
  // One unknown name rejects the whole rule, even beside a valid one.
  EXPECT_THROW(XlatRule(Json{{"src_ip", "10.0.0.0/8"}, {"colour", "red"}}), platform::TypeError);
}

Spoke spokeWith(const std::string& ip) {
  Spoke spoke;
  spoke.private_ip = ip;
  spoke.transit_name = "transit-a";
  spoke.gw_name = "gw-a";
  return spoke;
}

TEST(XlatRuleDoc, ReferencesResolveAgainstTheSpokeFields) {
  struct Case {
    Json value;
    bool withSpoke;
    Json resolved;
    std::vector<std::string> log;
  };
  // A value is a reference only if it is text starting with a dollar sign, so "10.0.0.$1", numbers
  // and null pass through silently. A reference that cannot be resolved, because the name is not
  // accepted or there is no spoke, keeps its text and logs one error.
  const Case cases[] = {
      {"$private_ip", true, "10.0.1.5", {}},
      {"$transit_name", true, "transit-a", {}},
      {"$gw_name", true, "gw-a", {}},
      {"$logger", true, "$logger", {"ERROR **Error** unknown snat_policy attribute value $logger"}},
      {"$", true, "$", {"ERROR **Error** unknown snat_policy attribute value $"}},
      {"$private_ip",
       false,
       "$private_ip",
       {"ERROR **Error** unknown snat_policy attribute value $private_ip"}},
      {"10.0.0.$1", true, "10.0.0.$1", {}},
      {8080, true, 8080, {}},
      {nullptr, true, nullptr, {}},
  };
  const Spoke spoke = spokeWith("10.0.1.5");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    test::LogLines log("orvik.res.XlatRuleDoc");
    const XlatRuleDoc doc(Json{{"new_src_ip", c.value}});
    EXPECT_EQ(doc.returnXlatRule(c.withSpoke ? &spoke : nullptr).get("new_src_ip"), c.resolved);
    EXPECT_EQ(log.lines(), c.log);
  }
}

TEST(XlatRuleDoc, EmptyFieldResolvesToEmptyTextWithoutMessage) {
  test::LogLines log("orvik.res.XlatRuleDoc");
  const XlatRuleDoc doc(Json{{"new_src_ip", "$private_ip"}});
  // An empty field still counts as found: the reference becomes empty text rather than staying as
  // "$private_ip".
  EXPECT_EQ(doc.returnXlatRule(spokeWith("")).get("new_src_ip"), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(XlatRuleDoc, DefaultPolicyResolvesPerSpokeAndStaysUnchanged) {
  const Json policy = XlatRuleDoc::composeDefaultPolicy("10.1.0.0/16");
  EXPECT_EQ(policy.dump(),
            R"({"connection":"None","interface":"eth0","new_src_ip":"$private_ip",)"
            R"("protocol":"all","src_ip":"10.1.0.0/16","apply_route_entry":"true"})");
  EXPECT_EQ(XlatRuleDoc::DEFAULT_POLICY["src_ip"], "0.0.0.0/0");

  const XlatRuleDoc doc(policy);
  const XlatRule a = doc.returnXlatRule(spokeWith("10.0.1.5"));
  const XlatRule b = doc.returnXlatRule(spokeWith("10.0.2.5"));
  // The text "true" from the policy has become a boolean here, and fields the policy leaves out
  // appear as empty text.
  EXPECT_EQ(a.getPolicyInDict().dump(),
            R"({"connection":"None","dst_ip":"","dst_port":"","exclude_rtb":"",)"
            R"("interface":"eth0","mark":"","new_src_ip":"10.0.1.5","new_src_port":"",)"
            R"("protocol":"all","src_ip":"10.1.0.0/16","src_port":"","apply_route_entry":true})");
  EXPECT_EQ(b.get("new_src_ip"), "10.0.2.5");
  EXPECT_EQ(doc.policy()["new_src_ip"], "$private_ip");
}

TEST(XlatRuleDoc, BadPoliciesRaise) {
  EXPECT_THROW(XlatRuleDoc(Json{{"srcip", "10.0.0.0/8"}}).returnXlatRule(nullptr),
               platform::TypeError);
  // A policy that is a list instead of an object raises the same error type as an unknown name.
  EXPECT_THROW(XlatRuleDoc(Json::array({"src_ip"})).returnXlatRule(nullptr), platform::TypeError);
}

}  // namespace
}  // namespace orvik::res::XlatRule_test

