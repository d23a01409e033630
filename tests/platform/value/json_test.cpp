#include "platform/value/json.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/value/errors.h"

namespace json_test {

using platform::Json;

TEST(Json, KeepsInsertionOrder) {
  platform::Json j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}

// Key comparisons made by the map below: a lookup that scans would make about n*n/2 of them.
struct CountingEqual {
  static inline long calls = 0;
  bool operator()(std::string_view a, std::string_view b) const {
    ++calls;
    return a == b;
  }
};

// An object of n members is built and searched with a number of key comparisons linear in n.
TEST(Json, MembersAreFoundWithoutAScan) {
  using Map = platform::json_object::IndexedMap<std::string, int, std::less<>,
                                                std::allocator<std::pair<const std::string, int>>,
                                                platform::json_object::KeyedHash, CountingEqual>;
  constexpr int n = 20000;
  Map map;
  CountingEqual::calls = 0;
  for (int i = 0; i < n; ++i) map["key" + std::to_string(i)] = i;
  for (int i = 0; i < n; ++i) ASSERT_EQ(map.at("key" + std::to_string(i)), i);
  map.erase("key5");  // the index follows the members that moved up
  EXPECT_EQ(map.count("key5"), 0u);
  EXPECT_EQ(map.at("key6"), 6);
  EXPECT_EQ(map.at("key19999"), 19999);
  EXPECT_LT(CountingEqual::calls, 6L * n);
  EXPECT_TRUE(map.indexed());
  static_assert(
      std::is_same_v<Json::object_t, platform::json_object::IndexedMap<
                                         std::string, Json, std::less<>,
                                         std::allocator<std::pair<const std::string, Json>>>>);
}

// What the index must not change: member order in every write, a key given twice keeping its
// first place and its last value, erasing, copies and equality, on both sides of the size past
// which the index is built.
TEST(Json, ObjectsBehaveAsInsertionOrderedMapsAtEverySize) {
  for (int n : {3, 8, 9, 40}) {
    SCOPED_TRACE(n);
    std::string text = "{";
    std::string expected = "{";
    for (int i = n - 1; i >= 0; --i) {
      text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
      if (i != 1)
        expected +=
            "\"k" + std::to_string(i) + "\":" + (i == 0 ? "\"last\"" : std::to_string(i)) + ",";
    }
    text += "\"k0\": \"last\"}";
    expected.back() = '}';
    Json j = Json::parse(text);
    EXPECT_EQ(j.size(), static_cast<size_t>(n));
    EXPECT_EQ(j["k0"], "last");
    EXPECT_EQ(j.erase("k1"), 1u);
    EXPECT_EQ(j.dump(), expected);
    for (int i = 2; i < n; ++i) EXPECT_EQ(j.at("k" + std::to_string(i)), i);
    EXPECT_FALSE(j.contains("k1"));
    Json copy = j;
    EXPECT_EQ(copy, j);
    copy["new"] = true;
    EXPECT_NE(copy, j);
    EXPECT_EQ(copy.dump(), expected.substr(0, expected.size() - 1) + ",\"new\":true}");
    copy.erase(copy.begin());
    EXPECT_EQ(copy.count("k" + std::to_string(n - 1)), 0u);
    EXPECT_TRUE(copy.contains("new"));
    copy.clear();
    copy["a"] = 1;
    EXPECT_EQ(copy.dump(), R"({"a":1})");
  }
}

TEST(Errors, KeyErrorQuotesTheKey) {
  EXPECT_STREQ(platform::KeyError("vpc_id").what(), "'vpc_id'");
}

}  // namespace json_test
