#include "orvik/tfhead.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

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
                                 const platform::Json& blocks, const platform::Json& lineEnds,
                                 const std::string& key) {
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
  if (lineEnds.is_object() && lineEnds.contains(key)) {
    // Only a line end: any other text would take the operator's bytes out with the blocks.
    const platform::Json& end = lineEnds.at(key);
    if (end != "\n" && end != "\r\n") throw wrong("line end", end);
    out.lineEnd = end.get<std::string>();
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

std::string_view lineEndBefore(std::string_view content) {
  if (content.empty() || content.ends_with('\n')) return {};
  const std::size_t last = content.rfind('\n');
  return last != std::string_view::npos && last > 0 && content[last - 1] == '\r' ? "\r\n" : "\n";
}

void appendBlock(const std::string& path, const std::string& block,
                 const std::function<void(std::string_view lineEnd)>& record) {
  const std::string_view lineEnd = lineEndBefore(platform::readRegularFile(path).value_or(""));
  if (record) record(lineEnd);
  platform::writeRegularFile(path, std::string(lineEnd) + block, true);
}

// Text of a file or a record as a message names it: shown as names are (a control character
// never raw), and with any parenthesis of its own escaped, so that nothing a file says reads as
// a command the message gives.
std::string inMessage(std::string_view text) {
  const std::string shown = recordfolder::shown(std::string(text));
  if (shown.find_first_of("()") == std::string::npos) return shown;
  std::string out;
  for (char c : shown) out += c == '(' ? "\\x28" : c == ')' ? "\\x29" : std::string(1, c);
  return out;
}

namespace {

// A header's words as written, for naming one the reader cannot be sure of: one blank between
// them whatever blanks or line ends stand there, none at its start or end, up to a bare opening
// brace. A quoted word is one word, its own text kept byte for byte.
std::string rawWords(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '{') break;
    std::size_t end = i + 1;
    if (c == '"') {
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());  // through its closing quote, or the text's end
    } else {
      while (end < text.size() &&
             std::string_view(" \t\r\n\"{").find(text[end]) == std::string_view::npos)
        ++end;
    }
    if (!out.empty()) out += ' ';
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

// Moves `i` past blanks and /* */ comments (which may hold line ends), where Terraform reads
// nothing between a header's words; false where a comment is left open.
bool skipGap(std::string_view text, std::size_t& i) {
  while (i < text.size()) {
    if (text[i] == ' ' || text[i] == '\t') {
      ++i;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) return false;
      i = end + 2;
    } else {
      break;
    }
  }
  return true;
}

// A block's header as Terraform reads it, from the block's first byte.
struct Header {
  // 'resource "<type>" "<name>"', each label as Terraform decodes it (quoted or a bare
  // identifier, comments and blanks between them left out); where the reader is not sure of the
  // header, its words as written (rawWords).
  std::string words;
  std::size_t length = 0;  // sure: through its "{" and the blanks and comments after it on its line
  std::size_t reach = 0;   // the bytes the reading went through
  bool resource = false;   // its first word is "resource" (and no "=" follows)
  std::optional<std::string> type;  // its first label, where read
  bool sure = false;                // a type and a name read, then "{"
  // A resource of one of `types`, or one that may be: the type unread.
  bool of(const std::vector<std::string_view>& types) const {
    return resource && (!type || std::find(types.begin(), types.end(), *type) != types.end());
  }
};

// Reads the header at the start of `text`. Anything else than blanks and /* */ comments between
// its words (a line end, a "#" or "//" comment), a label Terraform refuses, or a count of labels
// other than two leaves it unsure. `brace`: where its opening brace stands, where known (the
// reach of its words as written).
Header headerOf(std::string_view text, std::size_t brace = std::string_view::npos) {
  Header out;
  std::size_t i = 0;
  skipGap(text, i);
  const bool resource = hclIdentifierAt(text, i) == "resource";
  std::vector<std::string> labels;
  bool read = resource;  // so far as Terraform reads it
  while (read) {
    if (!skipGap(text, i) || i == text.size()) {
      read = false;
    } else if (text[i] == '{') {
      break;
    } else if (text[i] == '"') {
      ++i;
      std::optional<std::string> label = hclStringAt(text, i);
      if (label)
        labels.push_back(std::move(*label));
      else
        read = false;
    } else if (const std::string_view word = hclIdentifierAt(text, i); !word.empty()) {
      labels.emplace_back(word);
    } else {
      read = false;
    }
  }
  // "resource = ..." is an argument, not a block.
  out.resource = resource && !(labels.empty() && i < text.size() && text[i] == '=');
  if (!labels.empty()) out.type = labels.front();
  out.reach = i;
  if (!read || labels.size() != 2) {
    const std::size_t end = brace != std::string_view::npos ? brace : text.find('\n', i);
    out.words = rawWords(text.substr(0, end));
    return out;
  }
  out.sure = true;
  out.words = "resource \"" + labels[0] + "\" \"" + labels[1] + "\"";
  out.length = ++i;
  // A comment after the brace on its line belongs to the header's line.
  if (std::size_t end = i; skipGap(text, end)) {
    if (end < text.size() && (text[end] == '#' || text.substr(end, 2) == "//"))
      end = std::min(text.find('\n', end), text.size());
    if (end == text.size() || text[end] == '\n' || text.substr(end, 2) == "\r\n") out.length = end;
  }
  out.reach = out.length;
  return out;
}

// A block as named to the operator: its header's words.
std::string named(const Header& header) { return inMessage(header.words); }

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

// The length of the association block at the start of `text` (through its closing line),
// 0 when none starts there: a header, lines indented by two blanks, then "}". The shape of
// every block a switch appends. `reach`: where given, set to how far its header was read.
std::size_t blockAt(std::string_view text, const std::vector<std::string_view>& types,
                    std::size_t* reach = nullptr) {
  const Header header = headerOf(text);
  if (reach) *reach = header.reach;
  if (!header.sure || !header.of(types) || text.substr(header.length, 1) != "\n") return 0;
  for (std::size_t at = header.length + 1, end; at < text.size(); at = end + 1) {
    end = text.find('\n', at);
    if (end == std::string_view::npos) return 0;  // every line the switch writes ends
    const std::string_view line = text.substr(at, end - at);
    if (line == "}") return end + 1;
    if (!line.starts_with("  ")) return 0;
  }
  return 0;
}

// The text with each CR LF read as LF: a file saved with either holds the same blocks.
std::string asLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') out += text[i];
  return out;
}

// A block as Terraform reads it at the top level of a file: its lines, from the start of the
// line its "{" opens on through the line end of its closing "}".
struct TopBlock {
  std::size_t start = 0, end = 0;
  std::size_t brace = 0;     // where its "{" stands
  std::string bytes;         // those lines, CR LF read as LF
  Header header;             // of `bytes`
  bool association = false;  // a resource of one of the switch's kinds, or one that may be
};

// Whether the code point at text[i] is white space as Terraform trims it around a heredoc's
// closing marker; `i` then moves past it.
bool spaceAt(std::string_view text, std::size_t& i) {
  std::size_t next = i;
  const std::int32_t c = platform::nextCodePoint(text, next);
  const bool space = (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 ||
                     c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
                     c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
  if (space) i = next;
  return space;
}

// `line` without the white space at its start and end.
std::string_view trimmed(std::string_view line) {
  std::size_t from = 0, to = 0;
  for (std::size_t at = 0; at < line.size();) {
    if (spaceAt(line, at)) {
      if (to == 0) from = at;
      continue;
    }
    platform::nextCodePoint(line, at);
    to = at;
  }
  return line.substr(from, to > from ? to - from : 0);
}

// Every block at the top level of `text`, in one pass: quoted strings, comments (#, //, /* */)
// and heredocs (<<EOF, <<-EOF), with the interpolations in strings and heredocs, are read as
// Terraform reads them, so that no copy of a block inside any of them counts as one. `open`:
// whether the text ends inside a block, string, comment or heredoc (what follows its start is
// then no top-level block). `code`: where each line starts that starts in code, outside any
// comment, string or heredoc.
std::vector<TopBlock> topBlocks(std::string_view text, const std::vector<std::string_view>& types,
                                bool& open, std::vector<std::size_t>& code) {
  // Where the scan is: code ('t' the top level, '$' an interpolation, with the braces open in
  // it), a quoted string ('"') or a heredoc ('<', with its closing marker).
  struct Level {
    char kind;
    std::size_t braces = 0;
    std::string_view marker = {};
  };
  std::vector<Level> levels{{'t'}};
  char comment = 0;  // '#' to the line's end, '*' to "*/"
  std::size_t lineStart = 0, blockStart = 0, blockBrace = 0;
  // Where the current line's first top-level code starts (none yet: npos): a block's header
  // may follow a comment closed on its line.
  std::size_t headStart = std::string_view::npos;
  // Where the top-level code since the last line end outside a comment starts, and its line:
  // a header's words may stand on both sides of a comment's line ends. Words left without an
  // "=" or a block at a line's end run on into the next line's (Terraform refuses them, but an
  // operator means one header).
  std::size_t stmtStart = std::string_view::npos, stmtLine = 0;
  bool stmtAssigns = false;  // an "=" stands in that code
  // Top-level blocks whose "}" is on the current line: where each starts and its "{".
  std::vector<std::pair<std::size_t, std::size_t>> closed;
  std::vector<TopBlock> out;
  code.assign(1, 0);
  auto ended = [&](std::size_t end) {
    for (auto [start, brace] : closed) out.push_back({start, end, brace, {}, {}, false});
    closed.clear();
  };
  auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    Level& level = levels.back();
    if (c == '\n') {
      if (comment == '#') comment = 0;
      if (!comment && level.kind == '"') levels.pop_back();  // a quoted string ends with its line
      ended(i + 1);
      lineStart = i + 1;
      headStart = std::string_view::npos;
      if (comment != '*' && stmtAssigns) {
        stmtStart = std::string_view::npos;
        stmtAssigns = false;
      }
      if (!comment && levels.size() == 1) code.push_back(lineStart);
      continue;
    }
    if (comment) {
      if (comment == '*' && c == '*' && at(i + 1) == '/') {
        comment = 0;
        ++i;
      }
      continue;
    }
    if (level.kind == '<' && i == lineStart) {
      // The marker alone on its line, white space around it, ends the heredoc; a marker
      // without its line feed (the file's end) does not.
      const std::size_t end = text.find('\n', i);
      if (end != std::string_view::npos && trimmed(text.substr(i, end - i)) == level.marker) {
        levels.pop_back();
        i = end - 1;  // its line end is the enclosing code's
        continue;
      }
    }
    if (level.kind == '"' || level.kind == '<') {
      if (level.kind == '"' && c == '"') {
        levels.pop_back();
      } else if (c == '\\' && level.kind == '"' && at(i + 1) != '\n') {
        ++i;
      } else if ((c == '$' || c == '%') && at(i + 1) == c && at(i + 2) == '{') {
        i += 2;  // "$${" is a literal "${"
      } else if ((c == '$' || c == '%') && at(i + 1) == '{') {
        levels.push_back({'$'});
        ++i;
      }
      continue;
    }
    // Code: the top level or an interpolation.
    const bool commentStarts = c == '#' || (c == '/' && (at(i + 1) == '/' || at(i + 1) == '*'));
    if (levels.size() == 1 && level.braces == 0 && headStart == std::string_view::npos &&
        !commentStarts && c != ' ' && c != '\t' && c != '\r') {
      headStart = i;
      if (stmtStart == std::string_view::npos) {
        stmtStart = i;
        stmtLine = lineStart;
      }
    }
    if (c == '=' && levels.size() == 1 && level.braces == 0) stmtAssigns = true;
    if (c == '#' || (c == '/' && at(i + 1) == '/')) {
      comment = '#';
    } else if (c == '/' && at(i + 1) == '*') {
      comment = '*';
      ++i;
    } else if (c == '"') {
      levels.push_back({'"'});
    } else if (c == '<' && at(i + 1) == '<') {
      std::size_t name = i + 2 + (at(i + 2) == '-');
      std::size_t end = name;
      // An identifier: letters of any script, digits, "_", and "-" after its first character.
      while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) ||
                                   static_cast<unsigned char>(text[end]) >= 0x80 ||
                                   text[end] == '_' || (end > name && text[end] == '-')))
        ++end;
      const std::size_t lf = end + (at(end) == '\r');
      if (end > name && !std::isdigit(static_cast<unsigned char>(text[name])) && at(lf) == '\n') {
        levels.push_back({'<', 0, text.substr(name, end - name)});
        i = lf - 1;  // its line end comes next
      } else {
        ++i;
      }
    } else if (c == '{') {
      if (levels.size() == 1 && level.braces == 0) {
        // From its line's start, unless a comment closes before its header on that line.
        const std::size_t head = std::min(headStart, i);
        blockStart = text.find_first_not_of(" \t", lineStart) == head ? lineStart : head;
        // A resource's header that a comment's line ends run through starts where its words do.
        if (stmtStart < head && headerOf(text.substr(stmtStart, i + 1 - stmtStart)).resource)
          blockStart = text.find_first_not_of(" \t", stmtLine) == stmtStart ? stmtLine : stmtStart;
        blockBrace = i;
      }
      ++level.braces;
    } else if (c == '}') {
      if (level.braces > 0) {
        if (--level.braces == 0 && levels.size() == 1) {
          closed.emplace_back(blockStart, blockBrace);
          headStart = stmtStart = std::string_view::npos;
          stmtAssigns = false;
        }
      } else if (level.kind == '$') {
        levels.pop_back();
      }
    }
  }
  ended(text.size());
  open = levels.size() > 1 || levels.front().braces > 0 || comment == '*';
  for (TopBlock& block : out) {
    block.bytes = asLf(text.substr(block.start, block.end - block.start));
    block.header =
        headerOf(block.bytes, asLf(text.substr(block.start, block.brace - block.start)).size());
    block.association = block.header.of(types);
  }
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

// The association blocks among `found`, each named; with `types`, only those of the shape a
// switch appends (what the records of earlier versions tell the switch's by) and those whose
// header the reader is not sure of.
// `from`: only those that start there or after it (those before it stood in the file before
// the switch).
std::vector<std::string> associations(const std::vector<TopBlock>& found,
                                      const std::vector<std::string_view>* types = nullptr,
                                      std::size_t from = 0) {
  std::vector<std::string> out;
  for (const TopBlock& block : found)
    if (block.association && block.start >= from &&
        (!types || !block.header.sure || wholeBlock(block.bytes, *types)))
      out.push_back(named(block.header));
  return out;
}

// Where the switch `record` describes began appending its blocks in `content`. Where the head it
// keeps (the file's first bytes as its switch left them, before the blocks it appended) stands
// there as the switch left it (read as switched, of the recorded length and digest; the length
// alone for the oldest records, which keep no digest): that head's end. Where it does not (the
// head edited since), the start of the first block the record names that stands there at the top
// level exactly as the switch appended it; without one, the recorded length, read as switched. A
// block that starts before that point was in the file before the switch: the operator's, whatever
// its shape. 0 for a record that keeps no length.
std::size_t recordedHeadEnd(std::string_view content, const Switched& record) {
  if (record.size == 0) return 0;
  const std::string asSwitched = withSwitchTraffic(content, true);
  if ((asSwitched.size() < record.size ||
       (record.head &&
        digestOf(std::string_view(asSwitched).substr(0, record.size)) != *record.head)) &&
      record.blocks && !record.blocks->empty()) {
    std::unordered_map<std::string, bool> appended;
    for (const std::string& entry : *record.blocks)
      appended.emplace(asLf(withoutBlankAfter(entry)), true);
    bool open = false;
    std::vector<std::size_t> code;
    for (const TopBlock& block : topBlocks(content, {}, open, code))
      if (appended.contains(block.bytes)) return block.start;
  }
  // Read as switched, a line differs only in its switch_traffic value: the recorded length's end
  // is found line by line.
  std::size_t switched = 0;
  for (std::size_t at = 0; at < content.size();) {
    const std::size_t end = content.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? content.size() : end + 1;
    const std::size_t length = withSwitchTraffic(content.substr(at, stop - at), true).size();
    if (switched + length >= record.size)
      return std::min(stop, at + static_cast<std::size_t>(record.size - switched));
    switched += length;
    at = stop;
  }
  return content.size();
}

// Where `found` holds an association block whose header the reader is not sure of, what a
// revert says of the first: nothing then tells whether Terraform reads it as the switch's, so it
// counts as one. Empty where there is none.
std::string unsureIn(const std::vector<TopBlock>& found) {
  for (const TopBlock& block : found)
    if (block.association && !block.header.sure)
      return "its block " + named(block.header) +
             " has a header the revert cannot read for sure, so it counts as the switch's";
  return {};
}

// What makes the recorded blocks unfit to tell the switch's lines in a file whose top-level
// blocks are `found` from the rest; empty where they are fit.
std::string entryFault(const Switched& record, const std::vector<TopBlock>& found,
                       const std::vector<std::string_view>& types) {
  if (!record.wrongKind.empty())
    return "the blocks recorded for it are " + inMessage(record.wrongKind) +
           ", not a list of blocks";
  const std::vector<std::string>& blocks = *record.blocks;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (!wholeBlock(blocks[i], types))
      return "block " + std::to_string(i + 1) + " of the " + std::to_string(blocks.size()) +
             " recorded for it, " + inMessage(shortly(platform::Json(blocks[i]))) + " (" +
             std::to_string(blocks[i].size()) + " bytes), is not one whole association block";
  }
  // A switch stopped before its first block leaves an empty list, and no block.
  if (blocks.empty() && !associations(found).empty())
    return "no block is recorded for it (an empty list), yet it holds association blocks";
  return {};
}

// The part of a block's header before its label, read as its words: 'resource "<type>" "';
// empty where none.
std::string kindOf(const Header& header) {
  const std::string& words = header.words;
  const std::size_t label = words.find("\" \"");
  return label == std::string::npos ? std::string() : words.substr(0, label + 3);
}

// A block's kind and its lines after its header: what stays of it relabelled.
std::string linesOf(std::string_view block, const Header& header) {
  return kindOf(header) + std::string(block.substr(header.length));
}

// A line of `content` where the text of a recorded block stands (standing).
struct Stand {
  std::string entry;   // the entry's header, read as its words
  std::string shown;   // the line's header, as named
  std::size_t at = 0;  // where that header's first word stands
  // Its header ends a line that other text starts (an earlier version's switch appended the block
  // to a last line without its line end): see joinedAt.
  bool joined = false;
};

// Whether `at` lies inside one of the top-level blocks `found` (in the file's order).
bool insideBlock(const std::vector<TopBlock>& found, std::size_t at) {
  const auto after = std::upper_bound(found.begin(), found.end(), at,
                                      [](std::size_t i, const TopBlock& b) { return i < b.start; });
  return after != found.begin() && at < std::prev(after)->end;
}

// Whether the header line ending at `end` (its "{" at end - 1) in `content` is one a switch of an
// earlier version joined to the text before it on that line: Terraform reads the block's lines
// after it where the switch wrote them. Either that "{" opens a top-level block (the header joined
// to code), or the next line is code at the top level, outside every block, indented as the
// switch indents a block's lines, or its closing "}" (the header joined to a "#" or "//" comment,
// which Terraform reads to the line's end, the header with it). A header in a comment followed by
// a comment, or by code inside a block, is the operator's. Where the file ends inside something
// left open (`code` none), nothing tells: every such line counts.
bool joinedAt(std::string_view content, std::size_t end, const std::vector<TopBlock>& found,
              const std::vector<std::size_t>* code) {
  if (!code) return true;
  const auto after = std::upper_bound(found.begin(), found.end(), end - 1,
                                      [](std::size_t i, const TopBlock& b) { return i < b.start; });
  if (after != found.begin() && std::prev(after)->brace + 1 == end) return true;
  const std::size_t next = content.find('\n', end);
  if (next == std::string_view::npos) return false;
  const std::size_t line = next + 1;
  if (!std::binary_search(code->begin(), code->end(), line) || insideBlock(found, line))
    return false;
  const std::string_view text = content.substr(line, 3);
  return text.starts_with('}') ||
         (text.size() == 3 && text.starts_with("  ") &&
          std::string_view(" \t\r\n#/").find(text[2]) == std::string_view::npos);
}

// Where the first line of each of `entries` still stands in `content` (a line starting with its
// header's words, or the file's last line where it ends inside that header; or a line ending with
// its header line as the switch wrote it, joined to other text: joinedAt), in the file's order.
// The text of a recorded block is there, whole or cut short. Only lines that start in code
// (`code`) count, so that a copy in a comment or heredoc stays the operator's; where the file ends
// inside something left open (`code` none) nothing tells that, and every line counts. `found`:
// the file's top-level blocks.
std::vector<Stand> standing(std::string_view content, const std::vector<std::string>& entries,
                            const std::vector<TopBlock>& found,
                            const std::vector<std::size_t>* code) {
  std::unordered_map<std::string, bool> headers;
  // Each entry's header line as the switch wrote it -> its header's words; and their lengths.
  std::unordered_map<std::string, std::string> headLines;
  std::vector<std::size_t> lengths;
  for (const std::string& entry : entries) {
    std::string label = headerOf(entry).words;
    if (!label.starts_with("resource ")) continue;
    const std::string lf = asLf(entry);
    const std::string headLine = lf.substr(0, lf.find('\n'));
    if (headLine.ends_with('{') && headLines.emplace(headLine, label).second &&
        std::find(lengths.begin(), lengths.end(), headLine.size()) == lengths.end())
      lengths.push_back(headLine.size());
    headers.emplace(std::move(label), true);
  }
  std::vector<Stand> out;
  if (headers.empty()) return out;
  std::size_t next = 0;  // into code
  forLines(content, [&](std::string_view line, std::size_t at) {
    [&] {
      if (code) {
        while (next < code->size() && (*code)[next] < at) ++next;
        if (next == code->size() || (*code)[next] != at) return;
      }
      // Read on through a comment's line ends where the lines that start in code are known: a
      // comment's lines then start none, so each byte is read once.
      const std::string_view from = code ? content.substr(at) : line;
      const Header header = headerOf(from);
      const std::string& label = header.words;
      if (!label.starts_with("resource ")) return;
      std::size_t word = 0;
      skipGap(from, word);
      if (const auto it = headers.find(label); it != headers.end()) {
        out.push_back({it->first, named(header), at + word});
      } else if (at + line.size() == content.size() && label.size() > 9) {
        // The file ends inside this line: a header cut short.
        for (const auto& [entry, _] : headers)
          if (entry.starts_with(label)) {
            out.push_back({entry, named(header), at + word});
            break;
          }
      }
    }();
    // The header line of an entry ending this line, after other text.
    const std::string_view bare = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
    if (!bare.ends_with('{')) return;
    for (const std::size_t length : lengths) {
      if (bare.size() <= length) continue;
      const std::string_view before = bare.substr(0, bare.size() - length);
      const auto it = headLines.find(std::string(bare.substr(before.size())));
      if (it == headLines.end() || before.find_first_not_of(" \t") == std::string_view::npos ||
          !joinedAt(content, at + bare.size(), found, code))
        continue;
      out.push_back({it->second, inMessage(it->second), at + before.size(), true});
      return;
    }
  });
  return out;
}

// Where the header of each top-level association block of `found` has its first word: a line
// standing reads there is the block's own, no copy of it. Each reading stays inside its block.
std::unordered_map<std::size_t, bool> ownHeaders(std::string_view content,
                                                 const std::vector<TopBlock>& found) {
  std::unordered_map<std::size_t, bool> out;
  for (const TopBlock& block : found) {
    if (!block.association) continue;
    std::size_t word = 0;
    skipGap(content.substr(block.start, block.end - block.start), word);
    out.emplace(block.start + word, true);
  }
  return out;
}

// The association blocks among `found` that `entries` name (by label, or by kind and lines:
// relabelled), each named, then the first lines of the entries no block was found for that
// still stand in `content`: what the switch wrote, for the edit by hand to delete. A block no
// entry names is the operator's.
std::vector<std::string> switchBlocks(std::string_view content, const std::vector<TopBlock>& found,
                                      const std::vector<std::string>& entries,
                                      const std::vector<std::size_t>* code) {
  std::vector<std::string> normal;
  normal.reserve(entries.size());
  for (const std::string& entry : entries) normal.push_back(asLf(withoutBlankAfter(entry)));
  std::unordered_map<std::string, bool> labels;  // header's words -> whether a block has it
  std::unordered_map<std::string, bool> lines;
  for (const std::string& entry : normal) {
    const Header header = headerOf(entry);
    labels.emplace(header.words, false);
    lines.emplace(linesOf(entry, header), true);
  }
  std::vector<std::string> out;
  for (const TopBlock& block : found) {
    if (!block.association) continue;
    // One whose header the reader is not sure of counts as the switch's.
    const auto label = block.header.sure ? labels.find(block.header.words) : labels.end();
    if (label != labels.end()) label->second = true;
    if (!block.header.sure || label != labels.end() ||
        lines.contains(linesOf(block.bytes, block.header)))
      out.push_back(named(block.header));
  }
  // A line that starts in code with the header of one of them, beside that block's own, is a copy
  // that the next revert, once the block is cut, would refuse for: it goes too.
  const std::unordered_map<std::size_t, bool> own = ownHeaders(content, found);
  for (Stand& stand : standing(content, normal, found, code))
    if (!labels.at(stand.entry) || !own.contains(stand.at)) out.push_back(std::move(stand.shown));
  return out;
}

// Where `lf` (line ends LF) ends where it stands in `text` from `at`, each of its line ends there
// LF or CR LF; none where it does not stand there.
std::optional<std::size_t> standsAt(std::string_view text, std::size_t at, std::string_view lf) {
  for (const char c : lf) {
    if (c == '\n' && text.substr(at, 2) == "\r\n") ++at;
    if (at >= text.size() || text[at] != c) return std::nullopt;
    ++at;
  }
  return at;
}

// `end` (a block's end in `content`) past the blank line the switch appended after the block
// (`blank`), where it is still there.
std::size_t withBlankLine(std::string_view content, std::size_t end, bool blank) {
  if (!blank) return end;
  return end + (content.substr(end, 1) == "\n" ? 1 : content.substr(end, 2) == "\r\n" ? 2 : 0);
}

// `content` with the recorded blocks cut, each where it stands exactly once among the
// top-level blocks `found` (its header the only one of its kind and label, its lines those
// recorded) with the blank line after it where one was appended; none where one stands there
// otherwise, or is not there while the file still holds an association block that no entry
// cuts: `out` then says why. A file that reads switch_traffic = false (`off`) and holds no
// recorded block, relabelled or not, is as a revert leaves it: nothing is cut. Linear in the
// content and the entries: each block is looked up by its header's words, and a missing one among
// the rest by its lines. `added`: the line end the switch wrote before its first block, if any.
std::optional<std::string> recordedBlocksOut(std::string_view content,
                                             const std::vector<TopBlock>& found, bool open,
                                             const std::vector<std::size_t>* code, bool off,
                                             const std::vector<std::string>& blocks,
                                             std::string_view added, Unswitched& out) {
  struct Seen {
    std::size_t count = 0, at = 0;
  };
  std::unordered_map<std::string, Seen> headers;  // by the words of each block's header
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].association && !found[i].header.sure) continue;
    Seen& seen = headers[found[i].header.words];
    if (seen.count++ == 0) seen.at = i;
  }
  auto fault = [&](std::string why, bool entry) {
    if (!out.why.empty()) return;
    out.why = std::move(why);
    out.entry = entry;
  };
  if (std::string unsure = unsureIn(found); !unsure.empty()) fault(std::move(unsure), false);
  std::vector<std::size_t> cuts(found.size(), 0);  // per block: the bytes cut from its start
  std::vector<std::string> missing;                // the entries not there, as recorded
  std::vector<bool> blankAfter;                    // of each missing one: a blank line appended
  std::vector<std::string> present;                // those there, as recorded
  for (const std::string& appended : blocks) {
    std::string block = asLf(withoutBlankAfter(appended));
    const Header header = headerOf(block);
    const auto seen = headers.find(header.words);
    if (seen == headers.end()) {
      missing.push_back(std::move(block));
      blankAfter.push_back(appended.ends_with("\n\n"));
      continue;
    }
    present.push_back(block);
    const TopBlock& there = found[seen->second.at];
    if (seen->second.count > 1) {
      fault("its block " + named(header) + " is in it " + std::to_string(seen->second.count) +
                " times",
            true);
    } else if (std::string_view(there.bytes).substr(there.header.length) !=
               std::string_view(block).substr(header.length)) {
      fault("its block " + named(header) + " is not as the switch appended it", false);
    } else {
      cuts[seen->second.at] =
          withBlankLine(content, there.end, appended.ends_with("\n\n")) - there.start;
    }
  }
  // A block may stand among the rest relabelled, beside the recorded one or instead of it:
  // Terraform would associate its subnet again, so nothing is cut (a cut would leave a file the
  // next revert refuses). Else a missing block was removed already (by hand, by a revert, or
  // never written by a switch killed between its record and the file), unless association
  // blocks that no entry names are left, which nothing tells from the switch's; a file that
  // reads false with no recorded block left was reverted already (a revert stopped after it),
  // its other blocks the operator's as that revert found them.
  const bool reverted = off && missing.size() == blocks.size();
  std::unordered_map<std::string, std::size_t> rest;  // kind and lines of those left
  bool left = false;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i].association || cuts[i] != 0) continue;
    left = true;
    rest.emplace(linesOf(found[i].bytes, found[i].header), i);
  }
  // Header's words -> the lines that start so (or end so, joined), the first as named; `strays`:
  // of a block there, the first such line beside the block's own (its copy, nested in a block or
  // in code Terraform refuses). Once the block is cut, that line would hold the next revert back:
  // this one refuses for it first.
  struct Lines {
    std::size_t count = 0;
    Stand first;
  };
  std::unordered_map<std::string, Lines> stands;
  std::unordered_map<std::string, std::string> strays;
  std::vector<std::string> entries = missing;
  entries.insert(entries.end(), present.begin(), present.end());
  const std::unordered_map<std::size_t, bool> own = ownHeaders(content, found);
  for (Stand& stand : standing(content, entries, found, code)) {
    if (!own.contains(stand.at)) strays.emplace(stand.entry, stand.shown);
    Lines& lines = stands[stand.entry];
    if (lines.count++ == 0) lines.first = std::move(stand);
  }
  // A cut that is no top-level block: a block an earlier version's switch joined to the text of
  // the file's last line (a "#" comment, code) where that line had no line end. Terraform reads
  // its lines after the header where the switch wrote them: it is cut from its header on where it
  // stands once, whole as recorded, so that line is given back as it stood.
  struct Cut {
    std::size_t start, end, length;  // `end`: through its closing line
    std::string name;
  };
  std::vector<Cut> joined;
  const std::string notWhole = open ? " is not in it as one whole top-level block, and it ends "
                                      "inside a block, string, comment or heredoc left open"
                                    : " stands in it, but not as one whole top-level block";
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const std::string& block = missing[i];
    const Header header = headerOf(block);
    const auto renamed = rest.find(linesOf(block, header));
    const auto there = stands.find(header.words);
    if (renamed != rest.end()) {
      fault("its block " + named(header) + " is in it relabelled as " +
                named(found[renamed->second].header),
            false);
    } else if (there != stands.end() && there->second.count == 1 && there->second.first.joined &&
               code) {
      const std::size_t at = there->second.first.at;
      if (const std::optional<std::size_t> end = standsAt(content, at, block))
        joined.push_back(
            {at, *end, withBlankLine(content, *end, blankAfter[i]) - at, named(header)});
      else
        fault("its block " + named(header) + " is not as the switch appended it", false);
    } else if (there != stands.end()) {
      fault("its block " + there->second.first.shown + notWhole, false);
    } else if (reverted)
      continue;
    else if (left)
      fault("its block " + named(header) +
                " is not in it as one whole top-level block, yet it holds association blocks "
                "its record does not name",
            true);
    else if (open)
      fault("its block " + named(header) +
                " is not in it as one whole top-level block, and it ends inside a block, "
                "string, comment or heredoc left open",
            false);
  }
  for (const std::string& block : present) {
    const Header header = headerOf(block);
    if (const auto copy = rest.find(linesOf(block, header)); copy != rest.end())
      fault("its block " + named(header) + " is in it relabelled as " +
                named(found[copy->second].header),
            false);
    else if (const auto stray = strays.find(header.words); stray != strays.end())
      fault("its block " + stray->second + notWhole, false);
  }
  if (!out.why.empty()) return std::nullopt;
  std::string text;
  text.reserve(content.size());
  std::size_t from = 0, first = std::string_view::npos;  // where the first block cut starts
  // A block whose header follows other text on its line (the file's last line, its line end
  // missing, when the switch appended it; a comment or block closed there) takes that line's
  // tail only: what stood before it stays a line of its own, with the block's line end where
  // more text follows, never joined to the next line.
  std::string_view lineEnd;
  auto keep = [&](std::string_view kept) {
    if (kept.empty()) return;
    text.append(lineEnd);
    lineEnd = {};
    text.append(kept);
  };
  std::vector<Cut> all = std::move(joined);
  for (std::size_t i = 0; i < found.size(); ++i)
    if (cuts[i] != 0)
      all.push_back({found[i].start, found[i].end, cuts[i], named(found[i].header)});
  std::sort(all.begin(), all.end(), [](const Cut& a, const Cut& b) { return a.start < b.start; });
  for (Cut& cut : all) {
    out.blocks.push_back(std::move(cut.name));
    if (first == std::string_view::npos) first = cut.start;
    keep(content.substr(from, cut.start - from));
    if (cut.start > 0 && content[cut.start - 1] != '\n') {
      const std::string_view through = content.substr(0, cut.end);
      lineEnd = through.ends_with("\r\n") ? "\r\n" : through.ends_with('\n') ? "\n" : "";
    }
    from = cut.start + cut.length;
  }
  keep(content.substr(from));
  // The line end the switch wrote before its first block goes with its blocks where nothing but
  // them followed it: the file ends inside its last line again, as before the switch. Text added
  // after them keeps it, never joined to that line. Of either kind: the file's line ends may have
  // been converted since, that one with them.
  if (!added.empty() && text.size() == first)
    text.resize(first - (text.ends_with("\r\n") ? 2 : text.ends_with('\n') ? 1 : 0));
  return text;
}

// `tail` without the association blocks in it (each with the blank line after it), each named
// in `headers`: what a switch of an earlier version appended after the head it recorded, every
// other line kept where it is. `midLine`: whether `tail` starts inside a line (the head's last
// line without its line end): a block cut there leaves that line's start a line of its own.
std::string withoutBlocks(std::string_view tail, const std::vector<std::string_view>& types,
                          std::vector<std::string>& headers, bool midLine) {
  std::string rest;
  bool lineEnd = false;  // the line end that the head's last line keeps where text follows
  // Where the last header read ended: a line before it started inside that header's comment, and
  // starts none (so that no comment is read more than once).
  std::size_t read = 0;
  for (std::size_t at = 0; at < tail.size();) {
    std::size_t length = 0, reach = 0;
    if (at >= read) {
      length = blockAt(tail.substr(at), types, &reach);
      read = at + reach;
    }
    if (length) {
      headers.push_back(named(headerOf(tail.substr(at))));
      lineEnd = lineEnd || (at == 0 && midLine);
      at += length;
      if (at < tail.size() && tail[at] == '\n') ++at;
      continue;
    }
    const std::size_t end = tail.find('\n', at);
    const std::size_t stop = end == std::string_view::npos ? tail.size() : end + 1;
    if (std::exchange(lineEnd, false)) rest += '\n';
    rest.append(tail.substr(at, stop - at));
    at = stop;
  }
  return rest;
}

}  // namespace

std::optional<bool> inSwitch(std::string_view content) {
  const Flags flags = flagsIn(content);
  if (flags.anyTrue) return true;
  if (flags.anyFalse) return false;
  return std::nullopt;
}

Unswitched unswitch(std::string_view content, const Switched& record,
                    const std::vector<std::string_view>& blockTypes) {
  Unswitched out;
  const Flags flags = flagsIn(content);
  out.readsFalse = flags.anyFalse && !flags.anyTrue;
  bool open = false;
  std::vector<std::size_t> codeLines;
  const std::vector<TopBlock> found = topBlocks(content, blockTypes, open, codeLines);
  const std::vector<std::size_t>* code = open ? nullptr : &codeLines;
  std::string text;
  if (record.blocks) {
    if (std::string fault = entryFault(record, found, blockTypes); !fault.empty()) {
      // Nothing then tells the switch's lines from the operator's: none is cut. Where no
      // switch_traffic = true line and no association block is left, nothing of a switch is.
      out.blocks = associations(found, nullptr, recordedHeadEnd(content, record));
      if (out.blocks.empty()) {
        // Where the reader finds none, the text of one the record names may still be there.
        std::vector<std::string> ours;
        for (const std::string& entry : *record.blocks)
          if (headerOf(entry).of(blockTypes)) ours.push_back(entry);
        for (Stand& stand : standing(content, ours, found, code))
          out.blocks.push_back(std::move(stand.shown));
      }
      if (!flags.anyTrue && out.blocks.empty()) {
        out.text = std::string(content);
        return out;
      }
      out.why = std::move(fault);
      out.entry = true;
      return out;
    }
    std::optional<std::string> cut = recordedBlocksOut(content, found, open, code, out.readsFalse,
                                                       *record.blocks, record.lineEnd, out);
    if (!cut || (!flags.anyTrue && !flags.anyFalse)) {
      // Only the switch's blocks are named for the edit by hand: the operator's stay.
      if (cut) out.why = "it holds no switch_traffic = true line";
      out.blocks = switchBlocks(content, found, *record.blocks, code);
      return out;
    }
    text = std::move(*cut);
  } else {
    // Read as the switch left it (switch_traffic true), the file starts with the head it recorded.
    const std::string asSwitched = withSwitchTraffic(content, true);
    const std::string_view tail =
        std::string_view(asSwitched).substr(std::min<std::size_t>(record.size, asSwitched.size()));
    const std::string_view head = std::string_view(asSwitched).substr(0, record.size);
    const std::string rest =
        withoutBlocks(tail, blockTypes, out.blocks, !head.empty() && !head.ends_with('\n'));
    if (out.readsFalse &&
        associations(found, &blockTypes, recordedHeadEnd(content, record)).empty()) {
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
    } else {
      out.why = unsureIn(found);
    }
    if (!out.why.empty()) {
      out.blocks = associations(found, &blockTypes, recordedHeadEnd(content, record));
      return out;
    }
    text = std::string(head) + rest;
  }
  out.text = withSwitchTraffic(text, false);
  return out;
}

namespace {

// The top-level association blocks of `content` that `unrecorded` reads as a switch's, each
// named, but those named in `but` (what a record names) and those that start before `from` (in
// the head a switch recorded: the operator's, written before that switch).
std::vector<std::string> switchMoves(std::string_view content,
                                     const std::vector<std::string_view>& blockTypes,
                                     const SwitchMove& unrecorded,
                                     const std::vector<std::string>& but, std::size_t from = 0) {
  std::vector<std::string> out;
  if (!unrecorded) return out;
  bool open = false;
  std::vector<std::size_t> code;
  for (const TopBlock& block : topBlocks(content, blockTypes, open, code)) {
    if (!block.association || block.start < from) continue;
    std::string name = named(block.header);
    if (std::find(but.begin(), but.end(), name) == but.end() && unrecorded(block.bytes))
      out.push_back(std::move(name));
  }
  return out;
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// The ERROR of a revert that leaves the file `shown` as it is: why (`out`, or the blocks of a
// switch no record names, `others`), and the edit by hand after which the next revert ends.
void leftUnchanged(platform::log::Logger& log, const std::string& shown, const Unswitched& out,
                   const std::vector<std::string>& others, const std::string& again) {
  const std::string blocks = listed(out.blocks);
  const std::string why =
      !out.text ? (out.entry ? " is left unchanged and stays in revert.json, as its record does "
                               "not tell the switch's lines in it (" +
                                   out.why + ")"
                             : " is not as the switch left it (" + out.why +
                                   "), so it is left unchanged and stays in revert.json")
                : " is left unchanged and stays in revert.json, as it holds blocks a switch "
                  "appended to it that no record names, each putting a subnet on a route table a "
                  "switch made, which the next terraform apply would make again";
  std::string edit;
  if (!blocks.empty()) edit += " the blocks the switch appended to it (" + blocks + ")";
  if (!others.empty())
    edit += std::string(blocks.empty() ? "" : " and") +
            " the blocks a switch appended to it that no record names (" + listed(others) + ")";
  log.error("  **Error** " + shown + why + ": set switch_traffic = false in it" +
            (edit.empty()
                 ? std::string()
                 : " and delete" + edit +
                       ", each through its closing \"}\" line and the empty line after it") +
            ", then revert again" + (again.empty() ? std::string() : " (" + again + ")"));
}

}  // namespace

bool noUnrecordedMoves(platform::log::Logger& log, const std::string& path,
                       const std::vector<std::string_view>& blockTypes,
                       const SwitchMove& unrecorded, const std::string& again) {
  const std::optional<std::string> content = platform::readRegularFile(path);
  if (!content) return true;
  const std::vector<std::string> others = switchMoves(*content, blockTypes, unrecorded, {});
  if (others.empty()) return true;
  Unswitched out;
  out.text = *content;
  leftUnchanged(log, recordfolder::shown(path), out, others, again);
  return false;
}

bool revertFile(platform::log::Logger& log, const std::string& path, const Switched& record,
                const std::vector<std::string_view>& blockTypes, bool dryRun,
                const std::string& again, const SwitchMove& unrecorded) {
  const std::string shown = recordfolder::shown(path);
  log.info("- Revert " + shown);
  const std::optional<std::string> content = platform::readRegularFile(path);
  if (!content) {
    log.warning("  **Alert** " + shown + " not found: nothing of the switch is left in it");
    return true;
  }
  const Unswitched out = unswitch(*content, record, blockTypes);
  // What the record names (cut, or named for the edit by hand) is the switch's already.
  const std::vector<std::string> others =
      switchMoves(*content, blockTypes, unrecorded, out.blocks, recordedHeadEnd(*content, record));
  if (!out.text || !others.empty()) {
    leftUnchanged(log, shown, out, others, again);
    return false;
  }
  if (*out.text == *content) {
    if (out.readsFalse)
      log.info("  " + recordfolder::shown(std::filesystem::path(path).filename().string()) +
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
  for (const std::string suffix : {"-tf-size", "-tf-head", "-tf-blocks", "-tf-line-end"}) {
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
                inMessage(platform::repr(platform::Json(name))) + " of \"" + key + "\" " +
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
