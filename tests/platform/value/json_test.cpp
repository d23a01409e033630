#include <gtest/gtest.h>

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace json_test {

TEST(Json, KeepsInsertionOrder) {
  platform::Json j;
  j["b"] = 1;
  j["a"] = 2;
  EXPECT_EQ(j.dump(), R"({"b":1,"a":2})");
}

TEST(Errors, KeyErrorQuotesTheKey) {
  EXPECT_STREQ(platform::KeyError("vpc_id").what(), "'vpc_id'");
}

}  // namespace json_test
