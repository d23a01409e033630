// Command-line parsing for the tools: flags, options with one value, positional arguments.
// Usage errors print the usage and the error to stderr and end the process with status 2;
// -h/--help prints the help to out() and ends it with status 0 (both as platform::sys::Exit).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value/json_fwd.h"

namespace platform::cli {

// The parsed command line, by destination name: the first long option name without its
// dashes ("--dry_run" -> "dry_run"), or the positional's name.
class Args {
 public:
  Args();
  ~Args();
  Args(const Args&);
  Args& operator=(const Args&);

  // A flag's value; false when absent.
  bool flag(const std::string& dest) const;
  // An option's value (or its default); nullopt when neither was given. A positional's value.
  std::optional<std::string> get(const std::string& dest) const;
  // get(dest), or `fallback` when that is nullopt.
  std::string value(const std::string& dest, const std::string& fallback = "") const;
  // Each value of a repeatable option, in the order given; empty when it was not given.
  std::vector<std::string> all(const std::string& dest) const;
  // True when the option has a value (given or default), or the flag is set.
  bool has(const std::string& dest) const;
  // Every destination in declaration order: flags as booleans, options as text or null.
  const Json& toJson() const;

 private:
  friend class Parser;
  std::unique_ptr<Json> values_;
};

class Parser {
 public:
  // `prog` names the program in usage texts; empty means platform::sys::programName().
  explicit Parser(std::string description = "", std::string prog = "");
  ~Parser();

  // names: "--dry_run" or "-f,--force".
  Parser& flag(const std::string& names, const std::string& help = "");
  // An option that takes one value; given twice, the last value counts. An empty value ("")
  // is a value. `metavar` is shown in the usage (default: the destination in capitals).
  Parser& option(const std::string& names, const std::string& help = "",
                 std::optional<std::string> defaultValue = std::nullopt,
                 const std::string& metavar = "");
  // An option that takes one value and may be given more than once: Args::all gives every
  // value, in order.
  Parser& repeatable(const std::string& names, const std::string& help = "",
                     const std::string& metavar = "");
  // A required positional argument, in declaration order; `metavar` is how usage shows it.
  Parser& positional(const std::string& dest, const std::string& help = "",
                     const std::string& metavar = "");

  // Text shown after the options in the help output.
  Parser& epilog(const std::string& text);

  // Parses the arguments after the program name.
  Args parse(const std::vector<std::string>& args) const;

  std::string usage() const;  // "usage: prog [-h] [--dry_run] [--yaml_file YAML_FILE] file\n"
  std::string help() const;

  // Refuses the command line as parse() does: the usage and "<prog>: error: <message>" on
  // stderr, then status 2. For values a tool checks after parsing.
  [[noreturn]] void usageError(const std::string& message) const;

 private:
  struct Arg {
    enum Kind { kFlag, kOption, kList, kPositional } kind;
    std::vector<std::string> names;  // option spellings; the positional's dest
    std::string dest;
    std::string help;
    std::optional<std::string> defaultValue;
    std::string metavar;
  };
  std::string prog() const;

  std::string description_;
  std::string prog_;
  std::string epilog_;
  std::vector<Arg> args_;
};

}  // namespace platform::cli
