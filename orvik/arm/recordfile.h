// A record file: the JSON object in which a tool keeps what it is about to change, written
// before each request, so that a later run can finish or undo work that a crash cut short.
//
// The file is read whole when it is opened (a missing file reads as an empty object). store()
// writes it atomically (a new file in the same folder, fsync, rename; parent folders made) or,
// once the object is empty, removes it: no record file means nothing is pending.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "orvik/toolstart.h"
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
  // The record as it is before the run's first change. A record that cannot be read stops the
  // run there: an ERROR names the file, which is kept as it is for the operator to mend, and
  // nothing is returned.
  static std::optional<RecordFile> openBeforeChanges(const std::string& path);

 private:
  std::string path_;
  platform::Json data_;
};

// Takes `lock` on `folder`, where a run keeps its records, for the rest of the run, so that a
// second run neither changes the estate meanwhile nor writes the records from its own copy.
// False, after an ERROR naming the folder and `work` (what the other run is busy with), when
// another run holds it, or after an ERROR when the folder cannot be locked (toolstart::
// takeFolderLock). `create` is true for a run that may write: a dry run makes no folder.
bool lockRecordFolder(toolstart::FolderLock& lock, const std::string& folder,
                      const std::string& work, bool create);

// An Azure tool's toolstart::RecordFolderRun for `subscriptionId` (folder <target_location>),
// pointing the run state (res::Globals) and the Terraform writer at the folder. The ERROR when
// another run holds it: "<another> works on subscription <id> (<folder> is locked),
// subscription skipped".
toolstart::RecordFolderRun subscriptionRecordRun(const std::string& yamlFileName,
                                                 const std::string& subscriptionId,
                                                 const std::string& target_location,
                                                 std::vector<std::string> records, bool writes,
                                                 const std::string& another);

}  // namespace orvik::arm
