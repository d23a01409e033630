// What a switch puts into a network's Terraform file, and how a revert takes exactly that out.
// The switch sets the file's switch_traffic value to true and appends association blocks after
// it, each on lines of its own (a line end first where the file ends inside a line); it records
// the file's length once switched (before its blocks), a digest of those bytes, and (from this
// version on) the exact bytes of each block it appends and of the line end it wrote before them.
// The revert takes out those blocks and that line end and sets switch_traffic back to false, and
// keeps every other byte wherever the operator put it. Records of earlier versions lack the
// blocks: there the bytes the switch left before its blocks (by size and digest) tell where its
// blocks start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/json.h"

namespace platform::log {
class Logger;
}

namespace orvik::tfhead {

// The digest a switch records of a head: lower-case hex SHA-256 of its bytes.
std::string digestOf(std::string_view head);

// digestOf the first `size` bytes of the regular file at `path` (a symbolic
// link is not followed). std::runtime_error naming the path when the file is missing, of
// another kind, cannot be read, or holds fewer than `size` bytes.
std::string headDigest(const std::string& path, std::uint64_t size);

// Whether the file's first `size` bytes have the digest `digest`; false too when the file
// cannot be read or is shorter than `size`.
bool headIs(const std::string& path, std::uint64_t size, const std::string& digest);

// What one switch of a file recorded.
struct Switched {
  std::uint64_t size = 0;           // the file's length once switched, blocks not counted
  std::optional<std::string> head;  // digestOf those bytes (none: the oldest records)
  // Each block's bytes as appended (none: records of earlier versions).
  std::optional<std::vector<std::string>> blocks;
  // Set where the entry of blocks is not a list of texts: what it is instead (blocks is then
  // empty). Such an entry holds back its file only, never the rest of the record.
  std::string wrongKind;
  // The line end ("\n" or "\r\n") the switch wrote before its first block, the file then ending
  // inside a line; empty where it wrote none (and in records of earlier versions).
  std::string lineEnd;
};

// The entry `key` of a record's size, digest, block and line-end maps (the latter three may be
// absent or null); none when the size map has no such entry. platform::ValueError naming the key
// when the size, digest or line end is of another kind than a switch writes; an entry of blocks
// of another kind is told in wrongKind.
std::optional<Switched> recorded(const platform::Json& sizes, const platform::Json& heads,
                                 const platform::Json& blocks, const platform::Json& lineEnds,
                                 const std::string& key);

// What a block appended to `content` needs before it to start a line of its own: nothing where
// `content` is empty or ends with a line end; else a line end of the file's own kind, "\r\n"
// where its last line end is one, "\n" otherwise.
std::string_view lineEndBefore(std::string_view content);

// Appends `block` to the file at `path` (made where missing) on lines of its own: first the line
// end lineEndBefore names, where the file ends inside a line. `record`, where set, is handed that
// line end ("" for none) and must record it durably, beside the block, before anything is
// written (or throw: nothing is then written).
void appendBlock(const std::string& path, const std::string& block,
                 const std::function<void(std::string_view lineEnd)>& record);

// Whether `content` is in a switch: true where it holds a switch_traffic = true line, false where
// it holds only = false ones, none where it holds neither (read as unswitch reads them).
std::optional<bool> inSwitch(std::string_view content);

// `content` with what the switch put in taken out.
struct Unswitched {
  std::optional<std::string> text;  // none: not found as the switch left it
  std::string why;                  // then: what was not
  // The blocks cut, or where `text` is none the switch's blocks in `content` (what an operator
  // deletes by hand: those an entry names by label or by lines, and where no block was found
  // for an entry, its first line where it still stands; every association block where the
  // entries themselves are unfit), each named by its header's words as Terraform reads them (one
  // blank between them, each label decoded and quoted; a header the reader is not sure of by its
  // words as written), escaped as a message shows text of a file ("resource "<type>" "<name>"").
  std::vector<std::string> blocks;
  bool readsFalse = false;  // `content` holds a switch_traffic = false line and none = true
  // Where `text` is none: the recorded entry of blocks, not the file, is what is not as the
  // switch wrote it.
  bool entry = false;
};

// Takes out of `content` each recorded block where it stands exactly once, whole, among the blocks
// at the file's top level as Terraform reads it (comments, strings and heredocs skipped; CR LF read
// as LF, and kept in what is written back; a header read as Terraform reads it: blanks and comments
// between its words and after its brace, escapes in its quoted words and bare words leave the same
// block), with the blank line appended after it, and sets every switch_traffic value to false. A
// recorded block that an earlier version's switch joined to the text of a last line without its
// line end (a "#" or "//" comment, which Terraform reads through the header, or code), its lines
// after the header where the switch wrote them, is cut the same from its header on where it stands
// once, whole: that line is given back as it stood. It stops, cutting nothing, where a recorded
// block stands there more than once, edited, or relabelled (in its place or beside it), or is not
// there while the file still holds an association block that no entry cuts (or ends inside a
// construct left open), where the file holds a resource block of `blockTypes` (or of a type it
// cannot read) whose header the reader cannot be sure of (a "#" comment or a line end between its
// words, a label Terraform refuses, a third label: it counts as the switch's), where the first line
// of a recorded block it does not find still stands in it (whatever the reading made of the file,
// whole or cut short), and where the file holds no switch_traffic = true|false line; a file that
// reads false and holds none of the recorded blocks is as a revert leaves it. Each recorded entry
// must be one whole association block of `blockTypes` (header through its closing line), and an
// empty list is only right for a file without such blocks: an entry that is not stops it (`entry`)
// while the file still holds a switch_traffic = true line or an association block. A record without
// blocks: the content (read with switch_traffic true) must hold the recorded head, then every
// association block of `blockTypes` after it is the switch's; where it reads false and holds no
// such block after the recorded length, nothing of the switch is left. The line end a record names
// goes with the blocks where it stands right before the first block cut and nothing but cut blocks
// follows it (text the operator added after them keeps it, so that nothing is joined to the line
// before). Linear in the content's length and the entries'.
Unswitched unswitch(std::string_view content, const Switched& record,
                    const std::vector<std::string_view>& blockTypes);

// The caller's reading of a top-level association block of a network's file that no record
// names (its bytes, line ends read as LF, from its header): true where it is a switch's, one that
// puts a subnet on a route table a switch made, in the shape a switch writes it. The next
// `terraform apply` would make such a move again with no record of it.
using SwitchMove = std::function<bool(std::string_view block)>;

// The revert of the network file at `path` (nothing of it in a dry run): what `record` says the
// switch put in is taken out ("- Revert <path>", then "- Take the switch's lines out of <path>
// ..." or "  <name> already reads switch_traffic = false"). A file missing holds nothing of the
// switch (an Alert). One where it is not found as the switch left it, or that holds, beside what
// `record` names, a block `unrecorded` reads as a switch's, is left as it is, with an ERROR naming
// it, why, and the edit by hand after which the next revert ends (the blocks the switch appended,
// and those of a switch no record names; never a block that starts before where the switch
// began appending: the end of the head `record` keeps, where it stands as the switch left it, else
// (the head edited since) the first block the record names standing as the switch appended it,
// else the recorded length; the operator wrote such a block before the switch): false. A file is
// deleted only where a record without blocks says the switch made it and nothing else is in it.
// `again` is the revert's command, printed with that edit where given.
bool revertFile(platform::log::Logger& log, const std::string& path, const Switched& record,
                const std::vector<std::string_view>& blockTypes, bool dryRun,
                const std::string& again = {}, const SwitchMove& unrecorded = {});

// For a network file whose switch no record names: where the file at `path` holds blocks that
// `unrecorded` reads as a switch's, the same ERROR and edit by hand as revertFile's, and false;
// true where it holds none (or cannot be read).
bool noUnrecordedMoves(platform::log::Logger& log, const std::string& path,
                       const std::vector<std::string_view>& blockTypes,
                       const SwitchMove& unrecorded, const std::string& again = {});

// Drops from `record` each entry of its maps "<prefix>-tf-size", "-tf-head", "-tf-blocks" and
// "-tf-line-end" that no revert can act on: a key for which `isFile` is false (a path that would
// leave the folder, a name the switch never writes) or one without a size beside it. Each is
// named in an ERROR on `log` (the record at `recordPath`): it is not acted on, and it no longer
// keeps the record, and every later run refused for it, for ever. True when it dropped any.
bool dropUnusable(platform::Json& record, const std::string& prefix, platform::log::Logger& log,
                  const std::string& recordPath,
                  const std::function<bool(const std::string&)>& isFile);

// Text of a file, a record or an answer as a message names it: shown as names are (a control
// character never raw), with any parenthesis of its own escaped, so that nothing it says reads as
// a command the message gives.
std::string inMessage(std::string_view text);

}  // namespace orvik::tfhead
