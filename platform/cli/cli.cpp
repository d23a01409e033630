/*
 * Declares, parses and describes a tool's command line. The declaring methods append to args_ and
 * return the parser for chaining; usage() and help() render that list, and parse() builds a new
 * CLI11 app from it on each call, so a parser can be used again. parse() first checks argv for
 * options without a value, then lets CLI11 match the arguments, and copies the results into an
 * Args under their destination names. Help and usage errors leave as a thrown Exit.
 */
#include "platform/cli/cli.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <iostream>
#include <sstream>

#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace platform::cli {

// ---- Args ----

Args::Args() : values_(std::make_unique<Json>(Json::object())) {}
// Defined here, where Json is complete: unique_ptr cannot delete the type the header only
// declares.
Args::~Args() = default;
// Copies the values, so no two Args share them. With the copy operations declared there is no
// implicit move; a temporary is copied too, and values_ is never null.
Args::Args(const Args& other) : values_(std::make_unique<Json>(*other.values_)) {}
Args& Args::operator=(const Args& other) {
  *values_ = *other.values_;
  return *this;
}

// parse() stores a value for each declared argument, so a missing key means the tool asks for a
// name it never declared; that throws instead of reading as "not given".
bool Args::flag(const std::string& dest) const {
  if (!values_->contains(dest)) throw KeyError(dest);
  const Json& v = (*values_)[dest];
  return v.is_boolean() && v.get<bool>();
}

// Anything but text gives nullopt: the null of an absent option, but also a flag or a repeatable
// option's list.
std::optional<std::string> Args::get(const std::string& dest) const {
  if (!values_->contains(dest)) throw KeyError(dest);
  const Json& v = (*values_)[dest];
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::string Args::value(const std::string& dest, const std::string& fallback) const {
  return get(dest).value_or(fallback);
}

std::vector<std::string> Args::all(const std::string& dest) const {
  if (!values_->contains(dest)) throw KeyError(dest);
  std::vector<std::string> out;
  const Json& v = (*values_)[dest];
  if (v.is_array())
    for (const auto& each : v) out.push_back(each.get<std::string>());
  return out;
}

// An empty string counts as a value; null, a flag not set and an empty list do not.
bool Args::has(const std::string& dest) const {
  if (!values_->contains(dest)) throw KeyError(dest);
  const Json& v = (*values_)[dest];
  return v.is_string() || (v.is_boolean() && v.get<bool>()) || (v.is_array() && !v.empty());
}

const Json& Args::toJson() const { return *values_; }

// ---- Parser ----

namespace {

// Spaces and empty pieces are dropped: "-f, --force" gives "-f" and "--force".
std::vector<std::string> splitNames(const std::string& names) {
  std::vector<std::string> out;
  std::stringstream in(names);
  for (std::string name; std::getline(in, name, ',');) {
    name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// The first long name wins, wherever it stands: "-n,--dry-run" gives "dry_run". With short names
// only, the first one is used without its dash: "-n" gives "n".
std::string destOf(const std::vector<std::string>& names) {
  std::string chosen;
  for (const auto& n : names) {
    if (n.rfind("--", 0) == 0) {
      chosen = n.substr(2);
      break;
    }
  }
  if (chosen.empty() && !names.empty())
    chosen = names.front().substr(names.front().find_first_not_of('-'));
  std::replace(chosen.begin(), chosen.end(), '-', '_');
  return chosen;
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

std::string joinWith(const std::vector<std::string>& names, const std::string& separator) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : separator) + n;
  return s;
}

std::string joinNames(const std::vector<std::string>& names, const std::string& suffix) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += ", ";
    s += n + suffix;
  }
  return s;
}

// "-x", "--x" and "--x=1" are options; "-", "-1" and "-.5" are values.
bool looksLikeOption(const std::string& token) {
  // The length test lets "" and "-" through as values and makes token[1] valid for the next test.
  if (token.size() < 2 || token[0] != '-') return false;
  return !(std::isdigit(static_cast<unsigned char>(token[1])) || token[1] == '.');
}

}  // namespace

Parser::Parser(std::string description, std::string prog)
    : description_(std::move(description)), prog_(std::move(prog)) {}

Parser::~Parser() = default;

Parser& Parser::epilog(const std::string& text) {
  epilog_ = text;
  return *this;
}

Parser& Parser::flag(const std::string& names, const std::string& help) {
  auto split = splitNames(names);
  args_.push_back({Arg::kFlag, split, destOf(split), help, std::nullopt, ""});
  return *this;
}

Parser& Parser::option(const std::string& names, const std::string& help,
                       std::optional<std::string> defaultValue, const std::string& metavar) {
  auto split = splitNames(names);
  std::string dest = destOf(split);
  args_.push_back({Arg::kOption, split, dest, help, std::move(defaultValue),
                   metavar.empty() ? upper(dest) : metavar});
  return *this;
}

Parser& Parser::repeatable(const std::string& names, const std::string& help,
                           const std::string& metavar) {
  auto split = splitNames(names);
  std::string dest = destOf(split);
  args_.push_back(
      {Arg::kList, split, dest, help, std::nullopt, metavar.empty() ? upper(dest) : metavar});
  return *this;
}

// `dest` is kept as given, with no dashes replaced. It doubles as the only name, and a name
// without leading dashes is what makes CLI11 treat the argument as positional.
Parser& Parser::positional(const std::string& dest, const std::string& help,
                           const std::string& metavar) {
  args_.push_back(
      {Arg::kPositional, {dest}, dest, help, std::nullopt, metavar.empty() ? dest : metavar});
  return *this;
}

std::string Parser::prog() const { return prog_.empty() ? platform::sys::programName() : prog_; }

std::string Parser::usage() const {
  std::string line = "usage: " + prog() + " [-h]";
  // Options come first and positionals in a second pass, whatever the order of declaration. Only
  // the first spelling is shown, so an option must have at least one name.
  for (const auto& a : args_) {
    if (a.kind == Arg::kFlag) line += " [" + a.names.front() + "]";
    if (a.kind == Arg::kOption || a.kind == Arg::kList)
      line += " [" + a.names.front() + " " + a.metavar + "]";
  }
  for (const auto& a : args_) {
    if (a.kind == Arg::kPositional) line += " " + a.metavar;
  }
  return line + "\n";
}

std::string Parser::help() const {
  // Help texts start in one column (at most 24), or on the next line after a long invocation.
  std::vector<std::pair<std::string, std::string>> positionals, options;
  options.emplace_back("-h, --help", "show this help message and exit");
  for (const auto& a : args_) {
    switch (a.kind) {
      case Arg::kPositional:
        positionals.emplace_back(a.metavar, a.help);
        break;
      case Arg::kFlag:
        options.emplace_back(joinNames(a.names, ""), a.help);
        break;
      case Arg::kOption:
      case Arg::kList:
        options.emplace_back(joinNames(a.names, " " + a.metavar), a.help);
        break;
    }
  }
  size_t widest = 0;
  for (const auto* group : {&positionals, &options}) {
    for (const auto& [invocation, help] : *group) widest = std::max(widest, invocation.size());
  }
  // The 4 is the indent of two plus a gap of at least two. If "-h, --help" (10) is the widest,
  // help texts start at column 14. At the cap of 24 an invocation of 20 characters still fits on
  // the line (2 + 20 + 2); one of 21 puts its help on the next line.
  const size_t column = std::min<size_t>(widest + 4, 24);
  auto section = [&](const std::string& title, const auto& rows) {
    std::string s = "\n" + title + ":\n";
    for (const auto& [invocation, help] : rows) {
      std::string line = "  " + invocation;
      if (!help.empty()) {
        if (line.size() + 2 <= column)
          line += std::string(column - line.size(), ' ') + help;
        else
          line += "\n" + std::string(column, ' ') + help;
      }
      s += line + "\n";
    }
    return s;
  };
  std::string text = usage();
  if (!description_.empty()) text += "\n" + description_ + "\n";
  if (!positionals.empty()) text += section("positional arguments", positionals);
  text += section("options", options);
  if (!epilog_.empty()) text += "\n" + epilog_ + "\n";
  return text;
}

void Parser::usageError(const std::string& message) const {
  std::cerr << usage() << prog() << ": error: " << message << std::endl;
  throw platform::sys::Exit{2};
}

Args Parser::parse(const std::vector<std::string>& argv) const {
  CLI::App app(description_, prog());
  app.set_help_flag("-h,--help");
  // Unknown arguments are collected instead of thrown, so that they can be reported below in this
  // parser's own words.
  app.allow_extras(true);
  app.positionals_at_end(false);
  // bound[i] belongs to args_[i]; the loop that reads the results relies on both having the same
  // order. The app owns the options.
  std::vector<CLI::Option*> bound;
  for (const auto& a : args_) {
    std::string spec;
    for (const auto& n : a.names) spec += (spec.empty() ? "" : ",") + n;
    CLI::Option* opt = nullptr;
    if (a.kind == Arg::kFlag) {
      opt = app.add_flag(spec);
    } else {
      opt = app.add_option(spec);
      opt->expected(1);
      // TakeLast is what lets a single-value option be given twice.
      opt->multi_option_policy(a.kind == Arg::kList ? CLI::MultiOptionPolicy::TakeAll
                                                    : CLI::MultiOptionPolicy::TakeLast);
    }
    bound.push_back(opt);
  }

  // An option's value must follow it and must not look like an option itself: CLI11 would take
  // "--yaml_file --dry_run" as a value, where a tool's user means two options.
  for (size_t i = 0; i < argv.size() && argv[i] != "--"; ++i) {
    for (const auto& a : args_) {
      if ((a.kind != Arg::kOption && a.kind != Arg::kList) ||
          std::find(a.names.begin(), a.names.end(), argv[i]) == a.names.end()) {
        continue;
      }
      // "--x -1" and an empty value pass; "--x --y", "--x --" and a final "--x" are refused. The
      // form "--x=1" equals no declared name, so it is not checked here.
      if (i + 1 >= argv.size() || looksLikeOption(argv[i + 1])) {
        usageError("argument " + joinWith(a.names, "/") + ": expected one argument");
      }
      // Steps over the value, so that it is not itself looked up as an option.
      ++i;
      break;
    }
  }

  // CLI11 takes a vector of arguments last one first.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    platform::sys::out() << help();
    platform::sys::out().flush();
    throw platform::sys::Exit{0};
  } catch (const CLI::ParseError& e) {
    usageError(e.what());
  }

  const auto extras = app.remaining();
  std::string missing;
  Args result;
  Json& values = *result.values_;
  for (size_t i = 0; i < args_.size(); ++i) {
    const Arg& a = args_[i];
    CLI::Option* opt = bound[i];
    switch (a.kind) {
      case Arg::kFlag:
        values[a.dest] = opt->count() > 0;
        break;
      case Arg::kOption:
        // The count, not the text, decides whether the default applies, so an empty value that was
        // given replaces it.
        if (opt->count() > 0)
          values[a.dest] = opt->results().back();
        else if (a.defaultValue)
          values[a.dest] = *a.defaultValue;
        else
          values[a.dest] = nullptr;
        break;
      case Arg::kList:
        // Set even when the option was not given, so that Args::all() finds the key and returns an
        // empty list.
        values[a.dest] = Json::array();
        for (const auto& value : opt->results()) values[a.dest].push_back(value);
        break;
      case Arg::kPositional:
        if (opt->count() > 0) {
          values[a.dest] = opt->results().back();
        } else {
          // CLI11 was not told that positionals are required; absent ones are gathered here, so
          // that one message can name them all.
          values[a.dest] = nullptr;
          missing += (missing.empty() ? "" : ", ") + a.metavar;
        }
        break;
    }
  }
  // usageError() does not return: when arguments are both missing and unrecognized, only the
  // missing ones are reported.
  if (!missing.empty()) usageError("the following arguments are required: " + missing);
  if (!extras.empty()) {
    std::string text;
    for (const auto& e : extras) text += (text.empty() ? "" : " ") + e;
    usageError("unrecognized arguments: " + text);
  }
  return result;
}

}  // namespace platform::cli
