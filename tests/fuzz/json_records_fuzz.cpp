// The JSON record files (revert and info records) on any bytes: loadsPy gives a value or a
// ValueError, and whatever it reads, dumpsPy writes back so that loadsPy reads the same value.
// Each network file a switch record names is then reverted in memory from its entries, whatever
// their kind: the entry of blocks never throws, and the revert only ever takes whole lines out,
// or a line's tail from a block's header (its start kept a line of its own, never joined to the
// next), or the last line's line end where the record names the one its switch wrote, and sets
// switch_traffic to false, takes nothing out for an entry of another kind, and
// leaves a file that a second revert leaves as it is (no copy of a block left to cut, nor one
// that would hold the second back: where the second would refuse, the first refuses). The
// file is the record's member "tf" where it is text (not a member any tool writes), else a
// switched file with the recorded blocks appended.
// The reader that keeps only a part of a record (records elsewhere) reads what loadsPy reads, and
// refuses what it refuses: keeping every member it gives the object sections whole, keeping none
// each of them empty.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvik/hcl.h"
#include "orvik/tfhead.h"
#include "orvik/recordfolder.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace {

using platform::Json;

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    out.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return out;
}

// `line` without its line end, and that line end.
std::pair<std::string_view, std::string_view> splitEnd(std::string_view line) {
  const std::size_t end = line.ends_with("\r\n") ? 2 : line.ends_with('\n') ? 1 : 0;
  return {line.substr(0, line.size() - end), line.substr(line.size() - end)};
}

// Whether `line` is `whole`, or what stands on it before a block's header (a block cut from
// there), with the same line end or, the text's last, none; or, the text's last where the record
// names the line end its switch wrote (`endCut`), `whole` without its line end.
bool sameLine(std::string_view line, std::string_view whole, bool last, bool endCut) {
  if (line == whole) return true;
  const auto [text, end] = splitEnd(line);
  const auto [wholeText, wholeEnd] = splitEnd(whole);
  if (last && endCut && end.empty() && text == wholeText) return true;
  return wholeText.starts_with(text) && wholeText.substr(text.size()).starts_with("resource") &&
         (end == wholeEnd || (last && end.empty()));
}

// Whether the lines of `part` are lines of `whole`, or their starts before a block's header,
// in their order.
bool linesWithin(std::string_view part, std::string_view whole, bool endCut) {
  const std::vector<std::string_view> all = linesOf(whole);
  const std::vector<std::string_view> lines = linesOf(part);
  std::size_t at = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    while (at < all.size() && !sameLine(lines[i], all[at], i + 1 == lines.size(), endCut)) ++at;
    if (at == all.size()) return false;
    ++at;
  }
  return true;
}

void revertEach(const Json& record, const std::string& prefix,
                const std::vector<std::string_view>& types) {
  const Json sizes = record.value(prefix + "-tf-size", Json());
  if (!sizes.is_object()) return;
  const Json heads = record.value(prefix + "-tf-head", Json());
  const Json blocks = record.value(prefix + "-tf-blocks", Json());
  const Json lineEnds = record.value(prefix + "-tf-line-end", Json());
  for (const auto& [key, size] : sizes.items()) {
    std::optional<orvik::tfhead::Switched> switched;
    try {
      switched = orvik::tfhead::recorded(sizes, heads, blocks, lineEnds, key);
    } catch (const platform::ValueError&) {
      continue;  // a size or digest of another kind: the record's check refuses it whole
    }
    if (!switched) __builtin_trap();
    if (!switched->blocks) continue;
    std::string file = "module \"m\" {\n  switch_traffic = true\n}\n\n";
    if (record.contains("tf") && record.at("tf").is_string()) {
      file = record.at("tf").get<std::string>();
    } else {
      for (const std::string& block : *switched->blocks) file += block;
    }
    const orvik::tfhead::Unswitched out = orvik::tfhead::unswitch(file, *switched, types);
    if (!out.text) continue;
    if (out.entry ||
        !linesWithin(*out.text, orvik::withSwitchTraffic(file, false), !switched->lineEnd.empty()))
      __builtin_trap();
    if (!switched->wrongKind.empty() && *out.text != file) __builtin_trap();
    // What a revert leaves, a second one leaves as it is: no copy of a block is left to cut, and
    // none that the second would refuse for.
    const orvik::tfhead::Unswitched again = orvik::tfhead::unswitch(*out.text, *switched, types);
    if (again.text != out.text) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  platform::Json record;
  const orvik::recordfolder::RecordPart all, none{[](const std::string&, const std::string&) {
                                                    return false;
                                                  },
                                                  {}};
  try {
    record = platform::loadsPy(text, "revert.json");
  } catch (const platform::ValueError&) {
    try {
      orvik::recordfolder::recordTextPart(std::string(text), "revert.json", all);
    } catch (const platform::ValueError&) {
      return 0;
    }
    __builtin_trap();
  }
  platform::Json whole, empty;
  try {
    whole = orvik::recordfolder::recordTextPart(std::string(text), "revert.json", all);
    empty = orvik::recordfolder::recordTextPart(std::string(text), "revert.json", none);
  } catch (const platform::ValueError&) {
    if (record.is_object()) __builtin_trap();
  }
  if (record.is_object()) {
    platform::Json sections = platform::Json::object(), bare = platform::Json::object();
    for (const auto& [key, value] : record.items())
      if (value.is_object()) {
        sections[key] = value;
        bare[key] = platform::Json::object();
      }
    if (whole != sections || empty != bare) __builtin_trap();
  }
  for (int indent : {-1, 2}) {
    const std::string written = platform::dumpsPy(record, indent);
    if (platform::loadsPy(written) != record) __builtin_trap();
  }
  if (!record.is_object()) return 0;
  revertEach(record, "vpcid", {"aws_route_table_association", "aws_main_route_table_association"});
  revertEach(record, "vnetid", {"azurerm_subnet_route_table_association"});
  return 0;
}
