#include "orvik/tfhead.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "orvik/hcl.h"
#include "orvik/recordfolder.h"
#include "platform/aws/sigv4.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/text.h"

namespace orvik::tfhead {

std::string headDigest(const std::string& path, std::uint64_t size) {
  std::optional<platform::RegularFile> file =
      platform::RegularFile::open(path, platform::Links::refuse);
  if (!file) throw std::runtime_error("cannot read " + path + ": no such file");
  if (file->size() < size)
    throw std::runtime_error("cannot read " + path + ": " + std::to_string(file->size()) +
                             " bytes, fewer than " + std::to_string(size));
  const std::string head = file->read(static_cast<std::size_t>(size));
  if (head.size() != size)
    throw std::runtime_error("cannot read " + path + ": it ends before byte " +
                             std::to_string(size));
  return digestOf(head);
}

std::string digestOf(std::string_view head) { return platform::aws::sha256Hex(head); }

bool headIs(const std::string& path, std::uint64_t size, const std::string& digest) {
  try {
    return headDigest(path, size) == digest;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// A value as named in a message: its text form, cut after 80 characters.
std::string shortly(const platform::Json& value) {
  const std::string text = platform::repr(value);
  if (text.size() <= 80) return text;
  std::size_t cut = 80;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "...";
}

}  // namespace

std::optional<Switched> recorded(const platform::Json& sizes, const platform::Json& heads,
                                 const platform::Json& blocks, const std::string& key) {
  if (!sizes.is_object() || !sizes.contains(key)) return std::nullopt;
  auto wrong = [&](const char* what, const platform::Json& value) {
    return platform::ValueError(std::string("invalid ") + what + " recorded for " + key + ": " +
                                platform::repr(value));
  };
  const platform::Json& size = sizes.at(key);
  if (!size.is_number_integer() || size.get<long long>() < 0) throw wrong("size", size);
  Switched out;
  out.size = size.get<std::uint64_t>();
  if (heads.is_object() && heads.contains(key)) {
    if (!heads.at(key).is_string()) throw wrong("digest", heads.at(key));
    out.head = heads.at(key).get<std::string>();
  }
  if (blocks.is_object() && blocks.contains(key)) {
    // Of another kind, the entry holds back this file alone (unswitch): the record stays
    // readable, so the rest of it is still reverted.
    const platform::Json& list = blocks.at(key);
    out.blocks.emplace();
    if (!list.is_array()) {
      out.wrongKind = shortly(list);
      return out;
    }
    for (const auto& block : list) {
      if (!block.is_string()) {
        out.blocks->clear();
        out.wrongKind = "a list holding " + shortly(block);
        return out;
      }
      out.blocks->push_back(block.get<std::string>());
    }
  }
  return out;
}

namespace {

bool atLineStart(std::string_view text, std::size_t at) { return at == 0 || text[at - 1] == '\n'; }

// Where `what` first starts a line of `text`.
std::size_t findLine(std::string_view text, std::string_view what) {
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + 1)) {
    if (atLineStart(text, at)) return at;
  }
  return std::string_view::npos;
}

std::string_view firstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

// A block as named to the operator: its first line without the opening brace.
std::string named(std::string_view header) {
  if (header.ends_with(" {")) header.remove_suffix(2);
  return std::string(header);
}

// Calls `each` with every line of `text` (without its line feed) and where it starts.
template <typename F>
void forLines(std::string_view text, F each) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? text.size() : end;
    each(text.substr(at, stop - at), at);
    at = stop + 1;
  }
}

struct Flags {
  bool anyTrue = false, anyFalse = false;
};

// The switch_traffic values the content holds, read as withSwitchTraffic writes them.
Flags flagsIn(std::string_view content) {
  Flags flags;
  forLines(content, [&](std::string_view line, std::size_t) {
    const std::size_t at = switchTrafficValueAt(line, " \t");
    if (at == std::string_view::npos) return;
    for (std::string_view word : {"true", "false"}) {
      const std::size_t after = at + word.size();
      if (line.substr(at, word.size()) != word) continue;
      if (after < line.size() &&
          (std::isalnum(static_cast<unsigned char>(line[after])) || line[after] == '_'))
        continue;
      (word == "true" ? flags.anyTrue : flags.anyFalse) = true;
    }
  });
  return flags;
}

bool isHeader(std::string_view line, const std::vector<std::string_view>& types) {
  for (std::string_view type : types) {
    const std::string start = "resource \"" + std::string(type) + "\" \"";
    if (line.starts_with(start) && line.size() > start.size() + 3 && line.ends_with("\" {"))
      return true;
  }
  return false;
}

// The length of the association block at the start of `text` (through its closing line),
// 0 when none starts there: a header, lines indented by two blanks, then "}".
std::size_t blockAt(std::string_view text, const std::vector<std::string_view>& types) {
  std::size_t end = text.find('\n');
  if (end == std::string_view::npos || !isHeader(text.substr(0, end), types)) return 0;
  for (std::size_t at = end + 1; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string_view::npos) return 0;  // every line the switch writes ends
    const std::string_view line = text.substr(at, end - at);
    if (line == "}") return end + 1;
    if (!line.starts_with("  ")) return 0;
  }
  return 0;
}

// `tail` without the association blocks in it (each with the blank line after it), each named
// in `headers`: what a switch of an earlier version appended after the head it recorded, every
// other line kept where it is.
std::string withoutBlocks(std::string_view tail, const std::vector<std::string_view>& types,
                          std::vector<std::string>& headers) {
  std::string rest;
  for (std::size_t at = 0; at < tail.size();) {
    if (const std::size_t length = blockAt(tail.substr(at), types)) {
      headers.push_back(named(firstLine(tail.substr(at))));
      at += length;
      if (at < tail.size() && tail[at] == '\n') ++at;
      continue;
    }
    const std::size_t end = tail.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? tail.size() : end + 1;
    rest.append(tail.substr(at, stop - at));
    at = stop;
  }
  return rest;
}

std::vector<std::string> headersIn(std::string_view content,
                                   const std::vector<std::string_view>& types) {
  std::vector<std::string> out;
  forLines(content, [&](std::string_view line, std::size_t at) {
    if (blockAt(content.substr(at), types) != 0) out.push_back(named(line));
  });
  return out;
}

// The block as appended, without the blank line the switch put after it.
std::string_view withoutBlankAfter(std::string_view appended) {
  return appended.ends_with("\n\n") ? appended.substr(0, appended.size() - 1) : appended;
}

// Whether `appended` is one association block of `types` whole, as a switch appends it: its
// header through its closing line, and the blank line after it or none.
bool wholeBlock(std::string_view appended, const std::vector<std::string_view>& types) {
  const std::string_view block = withoutBlankAfter(appended);
  return !block.empty() && blockAt(block, types) == block.size();
}

// What makes the recorded blocks unfit to tell the switch's lines in `content` from the rest;
// empty where they are fit.
std::string entryFault(const Switched& record, std::string_view content,
                       const std::vector<std::string_view>& types) {
  if (!record.wrongKind.empty())
    return "the blocks recorded for it are " + record.wrongKind + ", not a list of blocks";
  const std::vector<std::string>& blocks = *record.blocks;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!wholeBlock(blocks[i], types))
      return "block " + std::to_string(i + 1) + " of the " + std::to_string(blocks.size()) +
             " recorded for it, " + shortly(platform::Json(blocks[i])) + " (" +
             std::to_string(blocks[i].size()) + " bytes), is not one whole association block";
  }
  // A switch stopped before its first block leaves an empty list, and no block.
  if (blocks.empty() && !headersIn(content, types).empty())
    return "no block is recorded for it (an empty list), yet it holds association blocks";
  return {};
}

// Where an association block with the very lines of `block` under another label starts a line
// of `text`; npos where none does.
std::size_t renamedAt(std::string_view text, std::string_view block,
                      const std::vector<std::string_view>& types) {
  const std::string_view header = firstLine(block);
  const std::size_t label = header.find("\" \"");
  if (label == std::string_view::npos) return std::string_view::npos;
  const std::string_view kind = header.substr(0, label + 3);  // resource "<type>" "
  const std::string_view body = block.substr(header.size());
  for (std::size_t at = text.find(kind); at != std::string_view::npos;
       at = text.find(kind, at + 1)) {
    if (!atLineStart(text, at)) continue;
    const std::string_view found = text.substr(at, blockAt(text.substr(at), types));
    if (!found.empty() && found.substr(firstLine(found).size()) == body) return at;
  }
  return std::string_view::npos;
}

void recordedBlocksOut(std::string& text, const std::vector<std::string>& blocks,
                       const std::vector<std::string_view>& types, Unswitched& out) {
  for (const std::string& appended : blocks) {
    const std::string_view block = withoutBlankAfter(appended);
    const std::string header = std::string(firstLine(block)) + "\n";
    const std::size_t at = findLine(text, block);
    if (at != std::string_view::npos) {
      out.blocks.push_back(named(firstLine(block)));
      std::size_t length = block.size();
      if (block.size() != appended.size() && at + length < text.size() && text[at + length] == '\n')
        ++length;
      text.erase(at, length);
    } else if (findLine(text, header) != std::string_view::npos) {
      out.blocks.push_back(named(firstLine(block)));
      if (out.why.empty())
        out.why = "its block " + named(firstLine(block)) + " is not as the switch appended it";
    } else if (const std::size_t renamed = renamedAt(text, withoutBlankAfter(block), types);
               renamed != std::string_view::npos) {
      // Still there, only relabelled: Terraform would associate its subnet again.
      const std::string now = named(firstLine(std::string_view(text).substr(renamed)));
      out.blocks.push_back(now);
      if (out.why.empty())
        out.why = "its block " + named(firstLine(block)) + " is in it relabelled as " + now;
    }
    // Neither: removed already (by hand, by a revert, or never written by a switch killed
    // between its record and the file).
  }
}

}  // namespace

Unswitched unswitch(std::string_view content, const Switched& record,
                    const std::vector<std::string_view>& blockTypes) {
  Unswitched out;
  const Flags flags = flagsIn(content);
  out.readsFalse = flags.anyFalse && !flags.anyTrue;
  std::string text;
  if (record.blocks) {
    if (std::string fault = entryFault(record, content, blockTypes); !fault.empty()) {
      // Nothing then tells the switch's lines from the operator's: none is cut. Where no
      // switch_traffic = true line and no association block is left, nothing of a switch is.
      out.blocks = headersIn(content, blockTypes);
      if (!flags.anyTrue && out.blocks.empty()) {
        out.text = std::string(content);
        return out;
      }
      out.why = std::move(fault);
      out.entry = true;
      return out;
    }
    text = std::string(content);
    recordedBlocksOut(text, *record.blocks, blockTypes, out);
    if (out.why.empty() && !flags.anyTrue && !flags.anyFalse)
      out.why = "it holds no switch_traffic = true line";
  } else {
    // Read as the switch left it (switch_traffic true), the file starts with the head it recorded.
    const std::string asSwitched = withSwitchTraffic(content, true);
    const std::string_view tail =
        std::string_view(asSwitched).substr(std::min<std::size_t>(record.size, asSwitched.size()));
    const std::string rest = withoutBlocks(tail, blockTypes, out.blocks);
    const std::string_view head = std::string_view(asSwitched).substr(0, record.size);
    if (out.readsFalse && headersIn(content, blockTypes).empty()) {
      // Back at false with no block left: nothing of the switch is in it any more.
      out.blocks.clear();
      out.text = std::string(content);
      return out;
    }
    if (asSwitched.size() < record.size) {
      out.why = "it is shorter (" + std::to_string(asSwitched.size()) + " bytes) than the " +
                std::to_string(record.size) + " bytes the switch left before its blocks";
    } else if (record.head
                   ? digestOf(head) != *record.head
                   : !tail.empty() && (blockAt(tail, blockTypes) == 0 ||
                                       (record.size > 0 && !head.ends_with('\n')))) {
      out.why = record.head ? "its first " + std::to_string(record.size) +
                                  " bytes are not what the switch left there"
                            : "what follows its first " + std::to_string(record.size) +
                                  " bytes is not what the switch appends";
    }
    if (out.why.empty())
      text = std::string(head) + rest;
    else
      out.blocks = headersIn(content, blockTypes);
  }
  if (!out.why.empty()) return out;
  out.text = withSwitchTraffic(text, false);
  return out;
}

bool revertFile(platform::log::Logger& log, const std::string& path, const Switched& record,
                const std::vector<std::string_view>& blockTypes, bool dryRun,
                const std::string& again) {
  const std::string shown = recordfolder::shown(path);
  log.info("- Revert " + shown);
  const std::optional<std::string> content = platform::readRegularFile(path);
  if (!content) {
    log.warning("  **Alert** " + shown + " not found: nothing of the switch is left in it");
    return true;
  }
  const Unswitched out = unswitch(*content, record, blockTypes);
  if (!out.text) {
    std::string blocks;
    for (const auto& header : out.blocks) blocks += (blocks.empty() ? "" : ", ") + header;
    log.error("  **Error** " + shown +
              (out.entry ? " is left unchanged and stays in revert.json, as its record does not "
                           "tell the switch's lines in it (" +
                               out.why + ")"
                         : " is not as the switch left it (" + out.why +
                               "), so it is left unchanged and stays in revert.json") +
              ": set switch_traffic = false in it" +
              (blocks.empty()
                   ? std::string()
                   : " and delete the blocks the switch appended to it (" + blocks +
                         "), each through its closing \"}\" line and the empty line after it") +
              ", then revert again" + (again.empty() ? std::string() : " (" + again + ")"));
    return false;
  }
  if (*out.text == *content) {
    if (out.readsFalse)
      log.info("  " + std::filesystem::path(path).filename().string() +
               " already reads switch_traffic = false");
    return true;
  }
  log.info("- Take the switch's lines out of " + shown + " (switch_traffic = false, " +
           std::to_string(out.blocks.size()) + " association block(s))");
  if (dryRun) return true;
  if (!record.blocks && record.size == 0 && out.text->empty()) {
    // The switch of an earlier version made the file: nothing else is in it.
    std::filesystem::remove(path);
    return true;
  }
  platform::sys::atomicWrite(path, *out.text);
  return true;
}

bool dropUnusable(platform::Json& record, const std::string& prefix, platform::log::Logger& log,
                  const std::string& recordPath,
                  const std::function<bool(const std::string&)>& isFile) {
  const std::string sizesKey = prefix + "-tf-size";
  const platform::Json sizes = record.value(sizesKey, platform::Json::object());
  bool dropped = false;
  for (const std::string suffix : {"-tf-size", "-tf-head", "-tf-blocks"}) {
    const std::string key = prefix + suffix;
    if (!record.contains(key) || !record[key].is_object()) continue;
    platform::Json& map = record[key];
    for (auto it = map.begin(); it != map.end();) {
      const std::string name = it.key();
      const bool file = isFile(name);
      if (file && sizes.is_object() && sizes.contains(name)) {
        ++it;
        continue;
      }
      log.error("**Error** " + recordfolder::shown(recordPath) + ": its entry " +
                platform::repr(platform::Json(name)) + " of \"" + key + "\" " +
                (file ? "has no size beside it" : "names no network file of its folder") +
                ", so no revert can act on it: nothing done with it, and it is dropped from "
                "the record");
      it = map.erase(it);
      dropped = true;
    }
  }
  return dropped;
}

}  // namespace orvik::tfhead
