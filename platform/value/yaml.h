// YAML loader: one document into a Json tree, with the YAML 1.1 typing of plain scalars that
// the configuration files were written against.
//
// Plain (unquoted) scalars resolve as follows; any other plain scalar is text:
//   null    ~  null  Null  NULL  and the empty value
//   boolean true/false/yes/no/on/off in lower, Capitalised or UPPER case (not "yEs", "y", "n")
//   int     [+-] decimal (0 or no leading zero), 0x hex, 0b binary, leading-0 octal (012 is 10),
//           "_" anywhere after the first digit, sexagesimal 1:30 (= 90); 0o12 is text
//   float   [+-] digits "." digits with an optional exponent that carries a sign (1.5, 1.,
//           1.0e+3; 1e3 and 1.0e3 are text), .5, sexagesimal 1:30.5, [+-].inf, .nan
// Quoted and block scalars are always text. Explicit tags !!str, !!int, !!float, !!bool, !!null
// are honoured; timestamps stay text. Mapping order is kept; a key given twice in one mapping
// is an error naming both lines; "<<" merges mappings in (the mapping's own keys win). Mapping keys are resolved like values and
// then stored as their str() text (`1: a` gives key "1", `yes: a` gives "True", `~: a` "None").
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/json_fwd.h"

namespace platform {

// Which plain scalars keep their source text. Ids and versions are written unquoted in the
// files (account_id: 012345670123, terraform_version: 1.10) and must not become numbers.
// Only plain scalars that would resolve to an int, a float or a boolean are affected; null
// forms (including the empty value) stay null, and mapping keys are never affected.
struct YamlOptions {
  // Mapping key names: a plain scalar directly under such a key, or an item of a sequence that
  // is such a key's value, keeps its text. Matches at any depth.
  std::set<std::string, std::less<>> textKeys;
  // The general form, asked after textKeys: the path of the scalar (mapping keys, sequence
  // positions as decimal text, from the document root); true keeps its text.
  std::function<bool(const std::vector<std::string>& path)> keepText;
};

// Loads the one document of `text` (an empty stream gives null). `sourceName` names the text in
// error messages. A syntax error, a second document, an unknown tag or an invalid tagged value
// throws ValueError: `YAML error in "<source>", line L, column C: <reason>` (1-based), and so
// does a key given twice (`the key 'k' is given twice, on lines 3 and 7`), a byte that is not
// UTF-8, a NUL or another character outside YAML's printable set, a tab in the indentation and
// nesting deeper than 256 lists and maps, each in plain words.
// An alias of a plain scalar reads as that scalar's text would where the alias stands (kept as
// text under a key that keeps it). The copies that aliases and anchors make are bounded together
// (100,000 nodes or 64 MiB of text); beyond that, and when memory runs out, ValueError as well.
Json loadYaml(std::string_view text, const YamlOptions& options = {},
              const std::string& sourceName = "<string>");

// A configuration file larger than this (16 MiB, some thousand times a real one) is refused.
inline constexpr uint64_t kMaxYamlFileBytes = uint64_t(16) << 20;

// Reads and loads a file; a file that cannot be opened throws std::system_error naming the path,
// a name that is no regular file (a folder, a FIFO) NotRegularFile without waiting on it, one
// larger than kMaxYamlFileBytes ValueError: `YAML error in "<path>": the file is larger than
// 16 MiB, the bound of a configuration file`, before it is read whole.
Json loadYamlFile(const std::string& path, const YamlOptions& options = {});

// The value a plain scalar with this text resolves to (see the table above). Throws ValueError
// for the few texts that match a number form but denote none (0x_).
Json resolvePlainScalar(std::string_view text);

}  // namespace platform
