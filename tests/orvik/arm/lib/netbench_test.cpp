// The classic VNet utilities that need no cloud: address helpers, the network-configuration
// document, VNet names, image names, the harness lookup and the ping checks.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/value/errors.h"
#include "platform/value/text.h"
#include "tests/orvik/arm/lib/netbench_support.h"
#include "tests/support/sys_support.h"

namespace netbench_test {

namespace {

using namespace netbench_test;

// Both the harness settings and the remote shell are set through free functions and outlast a test
// object. Each test therefore starts with a known vosket_ip and leaves neither behind; otherwise
// the tests for a missing harness or another shell would depend on the order of running.
class NetbenchTest : public ::testing::Test {
 protected:
  void SetUp() override { nb::setHarnessVariables(Json{{"vosket_ip", "10.0.0.4"}}); }
  void TearDown() override {
    nb::setHarnessVariables(std::nullopt);
    nb::setRemoteShell(nullptr);
  }
  CapturedLogger log;
};

TEST_F(NetbenchTest, AddressHelpers) {
  const int64_t n = 10LL * (1 << 24) + 1 * (1 << 8) + 4;
  EXPECT_EQ(nb::ipstring_to_int("10.0.1.4"), n);
  EXPECT_EQ(nb::int_to_ipstring(n), "10.0.1.4");
  // Octets are not held to 255. The last one carries into the next: 3 * 256 + 256 equals 4 * 256 +
  // 0.
  EXPECT_EQ(nb::ipstring_to_int("1.2.3.256"), nb::ipstring_to_int("1.2.4.0"));
  // Parts after the fourth are ignored, while fewer than four are an error, as the out_of_range
  // case below shows.
  EXPECT_EQ(nb::ipstring_to_int("10.0.1.4.9"), n);
  EXPECT_EQ(nb::ipstring_to_int(" 10.0.1.4"), n);
  EXPECT_THROW(nb::ipstring_to_int("10.0.1"), std::out_of_range);
  // A part that is no number and a part too large to hold end in the same error type, which
  // differs from the one for a missing part.
  EXPECT_THROW(nb::ipstring_to_int("10.0.x.4"), platform::ValueError);
  EXPECT_THROW(nb::ipstring_to_int("10.0.99999999999999999999.4"), platform::ValueError);
  // Numbers from an endpoint's XML that would overflow the sum are refused.
  for (const char* huge : {"9223372036854775807.0.0.0", "0.0.0.9223372036854775807",
                           "-9223372036854775807.0.0.0", "1.4294967296.0.0"})
    EXPECT_THROW(nb::ipstring_to_int(huge), platform::ValueError) << huge;
  EXPECT_THROW(nb::cidrstring_to_ipint("9223372036854775807.0.0.0/8", 1), platform::ValueError);
  // Here the base address is fine and the offset alone is too big, so the final addition has to be
  // checked as well as the octets.
  EXPECT_THROW(nb::cidrstring_to_ipint("10.0.0.0/8", "9223372036854775807"), platform::ValueError);

  EXPECT_EQ(nb::cidrstring_to_ipint("10.1.2.0/24", 4), nb::ipstring_to_int("10.1.2.4"));
  EXPECT_EQ(nb::cidrstring_to_ipint("10.1.2.77/28", "5"), nb::ipstring_to_int("10.1.2.5"));
  // The prefix length may be missing, and the offset may pass 255: 300 = 256 + 44, so the third
  // octet goes from 2 to 3 and the fourth is 44.
  EXPECT_EQ(nb::cidrstring_to_ipint("10.1.2.0", 300), nb::ipstring_to_int("10.1.3.44"));
  EXPECT_THROW(nb::cidrstring_to_ipint("10.1/24", 4), std::out_of_range);
  EXPECT_THROW(nb::cidrstring_to_ipint("10.1.2.0/24", "four"), platform::ValueError);

  EXPECT_EQ(nb::int_to_ipstring(0), "0.0.0.0");
  EXPECT_EQ(nb::int_to_ipstring(4294967295LL), "255.255.255.255");
  EXPECT_EQ(nb::int_to_ipstring(4294967296LL), "256.65536.16777216.4294967296");

  // Among these sizes only the numbers 24 and 23 have a result of their own; 22 and 25 both give
  // 4. The string "24" is not equal to the number and so gives 4 as well, while 24.0 is equal and
  // gives 2.
  for (const auto& [size, bits] :
       std::vector<std::pair<Json, int>>{{24, 2}, {23, 3}, {22, 4}, {25, 4}, {"24", 4}, {24.0, 2}})
    EXPECT_EQ(nb::calculate_vpc_subnet_bitlen(size), bits) << size;
}

TEST_F(NetbenchTest, ConstantsAndTheDocumentWithoutDeclaration) {
  // The size counts the leading newline checked next, so an edit that only touches white space in
  // the template fails here.
  EXPECT_EQ(nb::rtb_xml_template.size(), 208u);
  EXPECT_EQ(nb::rtb_xml_template.front(), '\n');
  EXPECT_TRUE(nb::rtb_xml_template.ends_with("</RouteTable>"));
  EXPECT_NE(nb::rtb_xml_template.find("        <Location>R0uTeTaBlEnAmEl0CaTi0N</Location>\n"),
            std::string::npos);
  EXPECT_EQ(nb::SHORT_COUNTER, 120);
  EXPECT_EQ(nb::LONG_COUNTER, 300);
  EXPECT_STREQ(nb::MS_MANAGEMENT_HOST, "management.core.windows.net");

  EXPECT_EQ(nb::get_xml_header_length(), 39);
  // The whole text is compared: one tab per level, an empty element as two tags on separate lines,
  // no XML declaration in front and no newline at the end.
  EXPECT_EQ(nb::get_xml_from_json(nb::get_empty_vnet_json()),
            "<NetworkConfiguration "
            "xmlns=\"http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration\">\n"
            "\t<VirtualNetworkConfiguration>\n"
            "\t\t<VirtualNetworkSites>\n"
            "\t\t</VirtualNetworkSites>\n"
            "\t</VirtualNetworkConfiguration>\n"
            "</NetworkConfiguration>");
}

TEST_F(NetbenchTest, SiteEntriesAndTheirEdits) {
  Json subnets = Json::array({Json{{"name", "public-1"}, {"AddressPrefix", "10.1.0.0/24"}}});
  // This builder uses the name as given and logs the subnets. The one without a logger, called
  // further down, appends the harness address to the name instead.
  Json plain = nb::form_new_vnet_json_with_vnet_name_with_local_ip(*log, "web", "West US",
                                                                   "10.1.0.0/16", subnets);
  // Comparing the dumped text pins the order of the keys too. The input key "name" has become
  // "@name" in the subnet entry.
  EXPECT_EQ(
      plain.dump(),
      R"({"@name":"web","@Location":"West US","AddressSpace":{"AddressPrefix":"10.1.0.0/16"},)"
      R"("Subnets":{"Subnet":[{"@name":"public-1","AddressPrefix":"10.1.0.0/24"}]}})");
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"INFO Subnets are [{'name': 'public-1', 'AddressPrefix': "
                                     "'10.1.0.0/24'}]"});
  Json decorated =
      nb::form_new_vnet_json_with_vnet_name("web", "West US", "10.1.0.0/16", Json::array());
  EXPECT_EQ(decorated["@name"], "web---10-0-0-4");
  EXPECT_EQ(decorated["Subnets"]["Subnet"], Json::array());
  EXPECT_NE(nb::get_xml_from_json(Json{{"Site", decorated}}).find("\t<Subnets>\n\t</Subnets>"),
            std::string::npos);
  // The subnets must be a list, so a plain string is a type error. An entry that lacks its name is
  // a key error, as the next check shows.
  EXPECT_THROW(nb::form_new_vnet_json_with_vnet_name_with_local_ip(*log, "w", "l", "c", "x"),
               platform::TypeError);
  EXPECT_THROW(nb::form_new_vnet_json_with_vnet_name("w", "l", "c", Json::array({Json{{"n", 1}}})),
               platform::KeyError);

  // Adding: to an empty document, into a null container, next to a namesake.
  Json doc = nb::get_empty_vnet_json();
  // Adding does not look for duplicates: the same site added twice gives two entries.
  nb::add_one_vnet_json(doc, plain);
  nb::add_one_vnet_json(doc, plain);
  const Json& sites = doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]
                         ["VirtualNetworkSites"]["VirtualNetworkSite"];
  EXPECT_EQ(sites.size(), 2u);
  // A null VirtualNetworkSites is what a document with no sites may hold. It is replaced by an
  // object with a one-element list, while the null Dns beside it must stay as it is.
  Json nulled = {
      {"NetworkConfiguration",
       {{"VirtualNetworkConfiguration", {{"Dns", nullptr}, {"VirtualNetworkSites", nullptr}}}}}};
  nb::add_one_vnet_json(nulled, plain);
  EXPECT_EQ(
      nulled.dump(),
      Json({{"NetworkConfiguration",
             {{"VirtualNetworkConfiguration",
               {{"Dns", nullptr}, {"VirtualNetworkSites", {{"VirtualNetworkSite", {plain}}}}}}}}})
          .dump());
  // With a single site the value can be an object and not a list. Adding must turn it into a list
  // with the old site first, or the old site would be lost.
  Json lone = {{"NetworkConfiguration",
                {{"VirtualNetworkConfiguration",
                  {{"VirtualNetworkSites", {{"VirtualNetworkSite", decorated}}}}}}}};
  nb::add_one_vnet_json(lone, plain);
  EXPECT_EQ(lone["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]
                ["VirtualNetworkSite"],
            Json::array({decorated, plain}));
  // Only the sites container may be null. A null higher up is not filled in but raises.
  Json rootless = Json::object({{"NetworkConfiguration", nullptr}});
  EXPECT_THROW(nb::add_one_vnet_json(rootless, plain), platform::TypeError);

  // Removing: the first of two namesakes; an unknown or differently cased name changes nothing.
  Json two = nb::get_empty_vnet_json();
  Json other = plain;
  // The two sites share a name and differ in location, so the result shows which of them was
  // removed.
  other["@Location"] = "East US";
  nb::add_one_vnet_json(two, plain);
  nb::add_one_vnet_json(two, other);
  // A copy, not a reference: the removal works on the document in place and also returns it, so
  // without the copy the comparisons would test the document against itself.
  const Json before = two;
  EXPECT_EQ(nb::remove_one_vnet_from_json(two, "WEB"), before);
  EXPECT_EQ(nb::remove_one_vnet_from_json(two, "nope"), before);
  nb::remove_one_vnet_from_json(two, "web");
  EXPECT_EQ(two["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]
               ["VirtualNetworkSite"],
            Json::array({other}));
  // Unlike adding, removing does not accept a single site held as an object. The assignment inside
  // the call yields lone itself, which can be edited in place.
  EXPECT_THROW(nb::remove_one_vnet_from_json(
                   lone = {{"NetworkConfiguration",
                            {{"VirtualNetworkConfiguration",
                              {{"VirtualNetworkSites", {{"VirtualNetworkSite", plain}}}}}}}},
                   "web"),
               platform::TypeError);
}

// The order of the checks decides which error is logged: special characters first, then spaces,
// then length. So "a b.c" reports the special character, and the 20-character name with spaces
// reports the white space, not its length.
TEST_F(NetbenchTest, VnetNameRules) {
  const std::string special = "ERROR VNet name should not contain special characters. Aborting...";
  const std::string space = "ERROR VNet name should not contain white space.  Aborting...";
  const std::string longer = "ERROR VNet name cannot exceed 15 characters";
  struct Case {
    std::string name;
    std::string error;  // "" when the name passes
  };
  // Fifteen characters pass and sixteen fail. The length counts characters, not bytes: the
  // accented name has 10 characters in 18 bytes and passes. An empty name, a hyphen and a comma
  // pass too. Tabs, newlines and invisible or private-use characters count as special, and only
  // the plain space gives the white space error. The split literals stop the "b" from being read
  // as another hex digit of the escape before it.
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"web-1,a", ""},
           {"abcdefghijklmno", ""},
           {"abcdefghijklmnop", longer},
           {"ünïcödé-名前", ""},
           {"a_b", special},
           {"a.b", special},
           {"a=b", special},
           {"a/b", special},
           {"a\\b", special},
           {"a$b", special},
           {"a[b]", special},
           {"a\tb", special},
           {"a\nb", special},
           {"a\xc2\xa0"
            "b",
            special},  // no-break space (Zs)
           {"a\xe2\x80\x8b"
            "b",
            special},  // zero-width space (Cf)
           {"a\xee\x80\x80"
            "b",
            special},  // private use (Co)
           {"a\xff"
            "b",
            special},  // not UTF-8
           {"a b.c", special},
           {"a b", space},
           {"twenty chars with sp", space},
       }) {
    log.clear();
    EXPECT_EQ(nb::validate_vnet_name(*log, c.name), c.error.empty()) << c.name;
    // The name is logged before any verdict and with its control characters escaped, so a tab or
    // newline in it cannot break the log line.
    std::vector<std::string> expected = {"INFO validate_vnet_name vnet_name=" +
                                         platform::escapeControls(c.name)};
    // At most one error is logged per name, even when it breaks several rules.
    if (!c.error.empty()) expected.push_back(c.error);
    EXPECT_EQ(log.lines(), expected) << c.name;
  }
}

TEST_F(NetbenchTest, StoredNamesAndTheMissingHarness) {
  EXPECT_EQ(nb::get_vnet_name_with_local_ip("web"), "web---10-0-0-4");
  // A name that already ends in the suffix is left alone, so applying the function twice does no
  // harm.
  EXPECT_EQ(nb::get_vnet_name_with_local_ip("web---10-0-0-4"), "web---10-0-0-4");
  nb::setHarnessVariables(Json::object());
  // Settings that exist but lack vosket_ip give a KeyError. It is raised even for a name that
  // already has its suffix, so the address is read before the name is looked at.
  EXPECT_THROW(nb::get_vnet_name_with_local_ip("web---10-0-0-4"), platform::KeyError);
  // No settings at all is a different state from empty settings, and has its own error type,
  // ImportError.
  nb::setHarnessVariables(std::nullopt);
  EXPECT_THROW(nb::get_vnet_name_with_local_ip("web"), nb::ImportError);
  EXPECT_THROW(nb::remove_vnet_in_azure(*log, "web"), nb::ImportError);
  Json info = Json::array();
  EXPECT_THROW(nb::create_user_instance(*log, "web", "VSK-1", "West US", "Small", info),
               nb::ImportError);
  EXPECT_THROW(nb::ping_between_vm(*log, "web", "1.2.3.4", "ubuntu"), nb::ImportError);
  // What needs no harness still works.
  EXPECT_TRUE(nb::validate_vnet_name(*log, "web"));
}

TEST_F(NetbenchTest, ImageNameCutting) {
  struct Case {
    std::string address, name;
  };
  // The name is the piece before the last dot of the first line, back to the nearest slash or dot.
  // So "probe.beta.vhd" gives "beta" and not "probe.beta", and the dot after the newline does not
  // count. Without a dot the result is empty and an error is logged.
  for (const Case& c : std::vector<Case>{
           {"https://acct.blob.core.windows.net/vhds/dir/probe-base.vhd", "probe-base"},
           {"https://acct.blob.core.windows.net/vhds/dir/probe.beta.vhd", "beta"},
           {"https://acct.blob.core.windows.net/vhds/x.vhd\nsecond.line", "x"},
           {"no-dot-at-all", ""},
       }) {
    log.clear();
    EXPECT_EQ(nb::image_name_from_address(*log, c.address), c.name) << c.address;
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  c.name.empty() ? "ERROR vosket azure image file parsing error, exiting..."
                                 : "INFO image name " + c.name});
  }
  EXPECT_EQ(nb::get_image_name(*log), "vosket-gateway");
}

// Each step reuses the same shell, so the counts of logins, pings and closes add up through the
// test. A step inserted in the middle shifts the numbers expected after it.
TEST_F(NetbenchTest, PingChecksVerifyHostKeysAndPassArgumentsThrough) {
  testsupport::TempDir dir;
  auto shell = std::make_shared<ScriptedShell>();
  // The file has to exist before the first call, because the login depends on it.
  shell->knownHosts = dir.write("known_hosts", "10.9.9.9 ssh-ed25519 AAAA\n");
  nb::setRemoteShell(shell);
  // Only the third entry holds vnet_subnet_ip, and the ping must go to that address, not to the
  // host the session is opened on.
  Json info = Json::array({Json{{"service_name", "s"}}, Json{{"rsv_ip_addr", "52.0.0.1"}},
                           Json{{"vnet_subnet_ip", "10.1.2.4"}}});

  EXPECT_EQ(nb::vpn_ping_user_instance(*log, "web", "10.9.9.9", "ubuntu", "pw", info), true);
  ASSERT_EQ(shell->logins.size(), 1u);
  EXPECT_EQ(shell->logins[0].password, "pw");
  EXPECT_EQ(shell->logins[0].keyFile, std::nullopt);
  EXPECT_EQ(shell->logins[0].knownHostsFile, shell->knownHosts);
  // With no retry given, the helper gets an empty optional. That is not the same as the explicit 0
  // passed further down, which must arrive as 0.
  EXPECT_EQ(shell->pings.back(), std::make_pair(std::string("10.1.2.4"), std::optional<int>()));
  EXPECT_EQ(shell->closes, 1);

  // Defaults of ping_between_vm: no address means no session at all.
  EXPECT_EQ(nb::ping_between_vm(*log, "web", "10.9.9.9", "ubuntu"), false);
  EXPECT_EQ(log.lines().back(), "ERROR Can't find a user instance in VNet web");
  EXPECT_EQ(shell->logins.size(), 1u);
  // A verdict that counts as false comes back unchanged, after the session was closed; retry 0
  // and the key file reach the helpers.
  shell->verdict = nullptr;
  EXPECT_EQ(nb::ping_between_vm(*log, "web", "10.9.9.9", "ubuntu", std::nullopt, "10.1.2.9", 0,
                                "/keys/id"),
            nullptr);
  EXPECT_EQ(shell->logins.back().keyFile, "/keys/id");
  EXPECT_EQ(shell->pings.back(), std::make_pair(std::string("10.1.2.9"), std::optional<int>(0)));
  EXPECT_EQ(shell->closes, 2);

  // An empty address counts as no instance and gives false, while an instance list that is too
  // short raises.
  info[2]["vnet_subnet_ip"] = "";
  EXPECT_EQ(nb::vpn_ping_user_instance(*log, "web", "10.9.9.9", "ubuntu", "pw", info), false);
  EXPECT_THROW(nb::vpn_ping_user_instance(*log, "web", "10.9.9.9", "u", "pw", Json::array()),
               std::out_of_range);

  // A failed login: no ping, no close. A ping that raises still closes the session.
  shell->loginWorks = false;
  EXPECT_EQ(nb::ping_between_vm(*log, "web", "10.9.9.9", "ubuntu", "pw", "10.1.2.9"), false);
  EXPECT_EQ(log.lines().back(), "ERROR Failed to ssh into the instance");
  // There is no session to close after a failed login, so the count stays at 2.
  EXPECT_EQ(shell->closes, 2);
  shell->loginWorks = true;
  shell->pingThrows = true;
  EXPECT_THROW(nb::ping_between_vm(*log, "web", "10.9.9.9", "ubuntu", "pw", "10.1.2.9"),
               std::runtime_error);
  EXPECT_EQ(shell->closes, 3);

  // Without a known-hosts file no session is opened: host keys are never taken on trust.
  size_t logins = shell->logins.size();
  // Two ways to lack the file: no path configured, and a path where nothing exists. Both must end
  // in the same error, whose text differs from that of an ordinary failed login.
  for (const std::string& file : {std::string(), dir.file("absent")}) {
    shell->knownHosts = file;
    EXPECT_EQ(nb::ping_between_vm(*log, "web", "10.9.9.9", "ubuntu", "pw", "10.1.2.9"), false);
    EXPECT_EQ(log.lines().back(),
              "ERROR Failed to ssh into the instance: no known-hosts file to verify the host key");
  }
  EXPECT_EQ(shell->logins.size(), logins);
}

}  // namespace

}  // namespace netbench_test
