// The switch records ("revert.json") kept below a subscription folder, whichever YAML file's
// run wrote them: in the record folders under <subscription folder>/tmp, and in folders an
// operator moved aside under <subscription folder>/set-aside. A tool that would undo something
// a switch record still relies on (the pre-stage table its revert puts subnets back on) asks
// here first.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/value/json.h"

namespace orvik::arm::switchrecords {

// Bounds of the search: folders deeper than this below tmp or set-aside are not read (the
// search is cut, which is reported), and a record larger than this is not read.
constexpr int kMaxDepth = 128;
constexpr std::uint64_t kMaxRecordBytes = 64ull << 20;  // recordfolder::kRecordBound

struct Record {
  std::string path;
  platform::Json data;  // a JSON object: what the check of the VNets asked about reads of it
};

struct Listing {
  std::vector<Record> records;
  // "<path>: <why>" for each record that could not be read, and each folder that could not be
  // listed or lies past the depth bound: a record the search could not see.
  std::vector<std::string> unreadable;
};

// Every regular file named "revert.json" below <subscriptionFolder> and below each copy of it
// beside it (<sub>.bak, <sub>.old, as an operator makes them) (its tmp tree, set-aside
// folders and the rest: recordfolder::recordsBelow) that names one of `vnets`, each holding only
// what the check of those VNets reads (SwitchTraffic::livePart): the listing costs what the
// VNets asked about hold, not what every record holds. Symbolic links are not followed, neither
// to folders nor to files.
Listing list(const std::string& subscriptionFolder, const std::set<std::string>& vnets);

}  // namespace orvik::arm::switchrecords
