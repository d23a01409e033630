// The check of a record that a revert works from, run on the whole record before the revert's
// first change: a record that lacks a member the revert reads, or holds one of another kind,
// would otherwise be applied part-way and then stop. Each revert lists its members and their
// shapes once; the messages read alike for every record.
//
//   recordshape::check(record, path, "switch",
//                      {{"static", recordshape::mapOf(recordshape::listOf(recordshape::text()))},
//                       {"snat", recordshape::mapOf(recordshape::text()), false}});
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace orvik::recordshape {

// What a value must be. Made by the functions below; `place` names the value below its member
// ("['aws-us-east-1-vpc-1.tf']", "" for the member itself).
using Shape = std::function<void(const platform::Json& value, const std::string& place)>;

Shape text();
Shape textOrNull();
Shape count();  // a whole number, 0 or more
Shape boolean();
Shape lineEnd();           // "\n" or "\r\n"
Shape anyKind();           // any value: its reader tells what it cannot use, entry by entry
Shape mapOf(Shape each);   // a map whose every value is of `each`
Shape listOf(Shape each);  // a list whose every entry is of `each`

// A member of a map: `required` ones must be there, the others are checked where present.
// Members not listed are free.
struct Field {
  std::string name;
  Shape shape;
  bool required = true;
};
Shape mapWith(std::vector<Field> fields);

// Throws unusable(path, kind, why) at the first member of `record` that is missing or not of
// its shape; why is "member 'static' missing", "member 'static' is a list, not a map" or
// "member 'static' has an entry of the wrong kind: ['<key>'][0] is 5, not text".
void check(const platform::Json& record, const std::string& path, const std::string& kind,
           const std::vector<Field>& members);

// The error of a record at `path` that its revert cannot use whole: "\"<path>\" is no <kind>
// record: <why>".
platform::ValueError unusable(const std::string& path, const std::string& kind,
                              const std::string& why);

}  // namespace orvik::recordshape
