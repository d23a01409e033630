// A record file: the JSON object in which a tool keeps what it is about to change, written
// before each request, so that a later run can finish or undo work that a crash cut short.
//
// The file is read whole when it is opened (a missing file reads as an empty object). store()
// writes it atomically (a new file in the same folder, fsync, rename; parent folders made) or,
// once the object is empty, removes it: no record file means nothing is pending.
#pragma once

#include <string>

#include "platform/value/json.h"

namespace orvik::arm {

class RecordFile {
 public:
  // platform::ValueError naming the file when it holds anything but a JSON object; such a file
  // is never written over.
  explicit RecordFile(std::string path);

  const std::string& path() const { return path_; }
  platform::Json& data() { return data_; }
  const platform::Json& data() const { return data_; }
  void store() const { put(path_, data_); }
  // Writes `data` to `path` as store() does, without reading the file first.
  static void put(const std::string& path, const platform::Json& data);

 private:
  std::string path_;
  platform::Json data_;
};

}  // namespace orvik::arm
