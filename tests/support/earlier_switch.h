// A switch's record and network file as an earlier version left them, made from this version's.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/value/json.h"
#include "tests/support/sys_support.h"

namespace orvik::test {

// The record at `recordPath` and the network file at `tfPath` of a switch that wrote a line end
// before its first block (the file's last line had none), turned into what a switch of the
// versions before that line end left: the same record without "<prefix>-line-end" (prefix
// "vpcid-tf" or "vnetid-tf"), and the file with the first block's header right after that last
// line, on the same line.
inline void asEarlierSwitch(const std::string& recordPath, const std::string& prefix,
                            const std::string& tfPath) {
  platform::Json record = platform::Json::parse(testsupport::readFile(recordPath));
  const platform::Json ends = record.value(prefix + "-line-end", platform::Json::object());
  ASSERT_EQ(ends.size(), 1u) << record.dump();
  const std::string end = ends.begin().value();
  const std::string first = record[prefix + "-blocks"][ends.begin().key()][0];
  std::string tf = testsupport::readFile(tfPath);
  const std::size_t at = tf.find(end + first);
  ASSERT_NE(at, std::string::npos) << tf;
  tf.erase(at, end.size());
  record.erase(prefix + "-line-end");
  std::ofstream(tfPath, std::ios::binary | std::ios::trunc) << tf;
  std::ofstream(recordPath, std::ios::binary | std::ios::trunc) << record.dump(2);
}

}  // namespace orvik::test
