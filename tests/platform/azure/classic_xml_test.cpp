// Answer XML to records, element names to snake case, and the Retry-After forms.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/azure/classic.h"

namespace classic_xml_test {

namespace {

using platform::Json;
using namespace platform::azure;

TEST(SnakeCase, AcronymsAndPlurals) {
  const std::pair<const char*, const char*> cases[] = {
      {"ServiceName", "service_name"},
      {"OSVirtualHardDisk", "os_virtual_hard_disk"},
      {"RoleInstanceList", "role_instance_list"},
      {"HttpStatusCode", "http_status_code"},
      {"IPAddress", "ip_address"},
      {"ReservedIPs", "reserved_ips"},
      {"VirtualIPs", "virtual_ips"},
      {"ID", "id"},
      {"Status", "status"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(snakeCase(in), want) << in;
}

TEST(XmlToRecord, ListsRepeatsAndBadInput) {
  Json rec = xmlToRecord(
      "<ReservedIP xmlns=\"x\"><Name>ip-a</Name><Address>1.2.3.4</Address>"
      "<Extra>1</Extra><Extra>2</Extra><Empty/></ReservedIP>");
  EXPECT_EQ(rec,
            (Json{{"name", "ip-a"}, {"address", "1.2.3.4"}, {"extra", {"1", "2"}}, {"empty", ""}}));
  EXPECT_EQ(xmlToRecord("<Locations/>"), Json::array());
  EXPECT_THROW(xmlToRecord("not xml <"), AzureError);
  EXPECT_THROW(xmlToRecord(""), AzureError);
}

// Retry-After as seconds or a date; 0 and a past date name no wait, junk is none, and values
// beyond any clock are read without overflow and cut to the cap when waited for.
TEST(RetryAfter, SecondsDateAndJunk) {
  auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00
  const std::vector<std::pair<std::string, double>> cases = {
      {"17", 17},
      {"0.5", 0.5},
      {"Wed, 21 Oct 2015 07:28:30 GMT", 30},
      {"0", -1},
      {"Wed, 21 Oct 2015 07:27:00 GMT", -1},
      {"", -1},
      {"soon", -1},
      {"-3", -1},
      {"nan", -1},
      {"1e300", 1e300},
      {"99999999999999999999", 1e20},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parseRetryAfter(text, now), seconds) << text;
  EXPECT_GT(parseRetryAfter("Fri, 31 Dec 9999 23:59:59 GMT", now), 2.5e11);

  ConnectionOptions options;
  options.clock = [now] { return now; };
  for (const char* huge : {"1e300", "inf", "99999999999999999999", "Fri, 31 Dec 9999 23:59:59 GMT"})
    EXPECT_EQ(retryAfterWait(options, huge), options.maxRetryAfterSeconds) << huge;
  EXPECT_EQ(retryAfterWait(options, "0"), -1);
}

// A token's lifetime from the sign-in reply, whatever number the reply carries.
TEST(TokenLifetime, ExpiresInIsHeldToARange) {
  const long long year = 366LL * 24 * 3600;
  const std::vector<std::pair<Json, long long>> cases = {
      {Json(3599), 3599},
      {Json("86399"), 86399},
      {Json(1e300), year},
      {Json(9223372036854775807LL), year},
      {Json(18446744073709551615ULL), year},
      {Json("1e999"), year},
      {Json(-5), 0},
      {Json(-1e300), 0},
      {Json("soon"), 3600},
      {Json(""), 3600},
      {Json("nan"), 3600},
      {Json(), 3600},
      {Json::array(), 3600},
  };
  for (const auto& [value, seconds] : cases) EXPECT_EQ(expiresInSeconds(value), seconds) << value;
}

}  // namespace

}  // namespace classic_xml_test
