// Writing values into generated Terraform files and shell scripts. Values that come from the
// cloud (names, tags, ids) may hold quotes, backslashes, line breaks or template sequences;
// these helpers keep them literal. Ordinary values come out exactly as before.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "platform/value/json.h"

namespace orvik {

// A Terraform quoted string literal: the text between double quotes, with `\`, `"`, line
// breaks, tabs and other control characters escaped, and the template introducers "${" and
// "%{" doubled ("$${", "%%{") so that Terraform reads them as plain text. Map keys that come
// from the cloud (tag names) are written the same way: a quoted key is always a valid one.
std::string hclString(std::string_view text);

// A Terraform block label or identifier made from a cloud name (a VNet, subnet or route-table
// name): every character outside [A-Za-z0-9_-] becomes "_", and a name that does not start with
// a letter or "_" (a digit, "-", or nothing at all) gets a leading "_". Valid names come out
// unchanged. Different names can meet in one label ("a.b", "a_b"): a writer that puts several
// into one file keeps them apart.
std::string terraformLabel(std::string_view name);

// A word for a POSIX shell script: unchanged when it holds only characters that no shell
// treats specially (letters, digits and _ @ % + = : , . / -), otherwise wrapped in single
// quotes with each ' written as '\''. The empty text becomes ''.
std::string shellQuote(std::string_view text);

// Writes the text in one write call; a stream that fails to take it raises
// std::ios_base::failure, so a failed write reaches the caller instead of passing unnoticed.
void writeText(std::ostream& out, std::string_view text);

}  // namespace orvik

namespace orvik {

// A Terraform identifier: a letter or "_", then letters, digits, "_" or "-".
bool isTerraformIdentifier(std::string_view text);

// The bare identifier at text[i] (letters of any script, digits, "_", and "-" after its first
// character), `i` moved past it; empty where none starts there.
std::string_view hclIdentifierAt(std::string_view text, std::size_t& i);
// The text of the quoted string whose opening quote is at text[i - 1], as Terraform decodes it
// (\n \r \t \" \\, \uNNNN, \UNNNNNNNN, "$${" and "%%{" as "${" and "%{"), `i` moved past its
// closing quote; none where Terraform refuses it (another escape, no code point, a template
// sequence) or it is not closed on its line.
std::optional<std::string> hclStringAt(std::string_view text, std::size_t& i);

// What a Terraform variables file (a .tfvars file, as discovery writes one) assigns: each
// `name = value` of its top level, one per line, where a value is an object (braces around
// `name = value` or `name: value` members, one per line or separated by commas; a name bare or
// quoted), a quoted string (decoded as hclStringAt decodes it), true, false, null or a number (its
// text). Blanks, blank lines and comments (#, //, /* */) count for nothing, as `terraform fmt`
// leaves them. Members keep the file's order; a name given twice keeps its last value. A
// platform::ValueError names the line and what is of another form (a list, an expression, a
// template, a heredoc) or nested deeper than 32 objects. Linear in the text's length.
platform::Json hclValues(std::string_view text);

// Where the value of a "switch_traffic = <value>" line starts: the line may begin with
// characters of `blanks`, then the name, then optional `blanks`, "=", optional `blanks`.
// std::string_view::npos when the line has another form. Linear in the line's length.
std::size_t switchTrafficValueAt(std::string_view line, std::string_view blanks);

// The content with the value of every "switch_traffic = true|false" line (blanks and tabs
// around the name and "=") set to `value`; every other byte, and the count of lines, as it was.
std::string withSwitchTraffic(std::string_view content, bool value);

// Sets switch_traffic to true in the file at `path`, recorded first: `record` gets the length
// the file will have once switched and must make it durable before it returns (by it a revert
// of an earlier version's record finds where the switch's blocks start). When `record` throws (the
// record cannot be written), the file is left as it was; `write` false (a dry run) leaves it alone
// in any case. Once `record` has returned, the file is replaced atomically.
void switchOnRecordedFirst(const std::string& path,
                           const std::function<void(std::uintmax_t size)>& record, bool write);

}  // namespace orvik
