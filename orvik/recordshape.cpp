/*
 * Checks a JSON record against a list of members by running composable closures over it. A shape
 * returns quietly when the value fits and throws a Misfit when it does not; container shapes run
 * their inner shapes on what they hold, lengthening the place text on the way down. check starts
 * the member shapes, catches a Misfit and rebuilds it as a ValueError that adds path, kind and
 * member name, so the first mismatch ends the check.
 */
#include "orvik/recordshape.h"

#include <utility>

#include "platform/value/text.h"

namespace orvik::recordshape {

using platform::Json;

namespace {

// A value of the wrong kind, below the member being checked: where, and what is wrong there
// ("is 5, not text", "lacks 'name'").
struct Misfit {
  std::string place, what;
};

// The value as a message names it: containers by their kind (they may be large), scalars by
// their JSON text.
std::string describeFound(const Json& value) {
  if (value.is_object()) return "a map";
  if (value.is_array()) return "a list";
  if (value.is_string()) return "text";
  if (value.is_null()) return "null";
  return value.dump();
}

[[noreturn]] void misfit(const std::string& place, const Json& value, const std::string& wanted) {
  throw Misfit{place, "is " + describeFound(value) + ", not " + wanted};
}

std::string keyPlace(const std::string& place, const std::string& key) {
  return place + "[" + platform::repr(Json(key)) + "]";
}

std::string quoted(const std::string& name) { return platform::repr(Json(name)); }

}  // namespace

Shape text() {
  return [](const Json& value, const std::string& place) {
    if (!value.is_string()) misfit(place, value, "text");
  };
}

Shape textOrNull() {
  return [](const Json& value, const std::string& place) {
    if (!value.is_string() && !value.is_null()) misfit(place, value, "text or null");
  };
}

Shape count() {
  return [](const Json& value, const std::string& place) {
    // Unsigned values pass before the signed read, so one too large for long long is never
    // converted. A signed -1 reaches the second test and fails it.
    if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<long long>() >= 0))
      misfit(place, value, "a whole number of 0 or more");
  };
}

Shape anyKind() {
  return [](const Json&, const std::string&) {};
}

Shape boolean() {
  return [](const Json& value, const std::string& place) {
    if (!value.is_boolean()) misfit(place, value, "true or false");
  };
}

Shape lineEnd() {
  return [](const Json& value, const std::string& place) {
    // No kind test is needed first: a value that is not text compares unequal to both literals.
    if (value != "\n" && value != "\r\n")
      misfit(place, value, "a line end (\"\\n\" or \"\\r\\n\")");
  };
}

Shape mapOf(Shape each) {
  // The closure owns its inner shape, so nested shapes outlive the call that built them. An empty
  // map passes.
  return [each = std::move(each)](const Json& value, const std::string& place) {
    if (!value.is_object()) misfit(place, value, "a map");
    for (const auto& [key, entry] : value.items()) each(entry, keyPlace(place, key));
  };
}

Shape listOf(Shape each) {
  return [each = std::move(each)](const Json& value, const std::string& place) {
    if (!value.is_array()) misfit(place, value, "a list");
    for (std::size_t i = 0; i < value.size(); ++i)
      each(value[i], place + "[" + std::to_string(i) + "]");
  };
}

Shape mapWith(std::vector<Field> fields) {
  return [fields = std::move(fields)](const Json& value, const std::string& place) {
    if (!value.is_object()) misfit(place, value, "a map");
    for (const Field& field : fields) {
      if (!value.contains(field.name)) {
        // The place is that of the map, not of the absent key: an entry 'a' without 'name' reads
        // "['a'] lacks 'name'".
        if (field.required) throw Misfit{place, "lacks " + quoted(field.name)};
        continue;
      }
      field.shape(value.at(field.name), keyPlace(place, field.name));
    }
  };
}

void check(const Json& record, const std::string& path, const std::string& kind,
           const std::vector<Field>& members) {
  if (!record.is_object()) throw unusable(path, kind, "the record is no JSON object");
  for (const Field& member : members) {
    const std::string name = "member " + quoted(member.name);
    if (!record.contains(member.name)) {
      if (member.required) throw unusable(path, kind, name + " missing");
      continue;
    }
    try {
      // The empty place stands for the member itself, and the handler picks its wording by it. For
      // {"a": [5]} under mapOf(listOf(text())) the place grows from "" to "['a']" to "['a'][0]",
      // which selects the longer message.
      member.shape(record.at(member.name), "");
    } catch (const Misfit& m) {
      throw unusable(path, kind,
                     m.place.empty()
                         ? name + " " + m.what
                         : name + " has an entry of the wrong kind: " + m.place + " " + m.what);
    }
  }
}

// Only builds the error; the caller has to throw it.
platform::ValueError unusable(const std::string& path, const std::string& kind,
                              const std::string& why) {
  return platform::ValueError("\"" + path + "\" is no " + kind + " record: " + why);
}

}  // namespace orvik::recordshape
