// The layout of each kind of YAML file the tools read, and the check every tool runs on its file
// right after loading it, before its first network request (the controller login, the first
// cloud call). The check reports every fault of the file in one pass, each as
// "<file>: <place>: <what is wrong>" on standard error, and the tool then ends with status 1, so
// that a wrong key never surfaces half-way through a run, after the first changes.
//
// Places read as the file is written: `account_info[1].regions[0].vpcs[2]` for an entry,
// `config.configure_gw_name` for a value, "top level" for the document itself. Where the readers
// have a message of their own for a fault, the check uses that text.
//
// The README's key tables document these layouts; a test holds the two together.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/value/json_fwd.h"

namespace orvik::configcheck {

struct Field;

// What a value must be. A scalar shape tests the value itself; a map names the keys it knows
// (another key is reported as unknown, unless the map is open); a list and a dictionary give the
// shape of each item or value.
struct Shape {
  enum class Form { Scalar, Map, List, Dict };
  Form form = Form::Scalar;
  std::string name;    // as the README shows it: "text", "list of CIDR texts"
  std::string plural;  // the name after "list of": "texts", "CIDR texts"
  // Scalar: "" when the value fits, else what is wrong with it.
  std::function<std::string(const platform::Json&)> test;
  std::vector<Field> fields;  // Map
  bool open = false;          // Map: its other keys are read by another party
  // Map, open: the only keys that party takes (another is a fault naming them); empty: any.
  std::vector<std::string> keys;
  std::shared_ptr<const Shape> item;  // List, Dict
};

// A need that holds only in some files: `spoke_gw_name` for the switch when
// `config.configure_gw_name` is true. The condition reads the whole file.
struct Need {
  std::vector<std::string> uses;  // the tools (and modes) that have it
  bool value = false;             // a value (not null), not only the key
  std::string when;               // the condition as the README words it
  std::function<bool(const platform::Json& file)> holds;
  // Whether a run with these uses, on this file, has the need.
  bool applies(const std::vector<std::string>& uses, const platform::Json& file) const;
};

struct Field {
  std::string key;
  std::shared_ptr<const Shape> shape;
  bool nullable = false;                // null means "not set here"
  std::vector<std::string> requiredBy;  // the uses that need the key present
  std::vector<std::string> valueBy;     // the uses that need a value (not null) in it
  std::vector<Need> needsWhen;          // needs under a condition of the file
  std::string fallback;                 // what the readers take when the key is left out
  std::string nullMeans;                // what null stands for, when not for the fallback
  std::string missing;                  // the readers' own text for the missing key
  std::string misfit;                   // the readers' own text for a value of another kind
};

// A fault that no single key shows: values of two keys that disagree, an entry given twice. Each
// adds "<place>: <what>" to the faults for a run with these uses; the file may be of any shape.
using Rule = std::function<void(const platform::Json& file, const std::vector<std::string>& uses,
                                std::vector<std::string>& faults)>;

struct Layout {
  std::string title;               // the README's name of the kind: an "AZURE" document
  std::string label;               // the `label` this kind carries; "" when it has none
  std::vector<std::string> tools;  // the tools that read this kind
  Shape root;
  std::vector<Rule> rules;  // run after the keys, in order
};

const Layout& awsLayout();    // the AWS tools' "discovery.yaml"
const Layout& azureLayout();  // "AZURE"
const Layout& mgmtLayout();   // "MGMT_VNET_CIDR"
const Layout& stageLayout();  // the stage document

// The uses of a run: the tool's name, and the mode names the layouts know for it
// ("orvik.survey_run without --discovery_only", "orvik.stage --ctrl_user", ...).
using Uses = std::vector<std::string>;

struct Findings {
  std::vector<std::string> faults;       // "<place>: <what>", in the layout's order
  std::vector<std::string> unknownKeys;  // "<place>: unknown key '<key>', not read"
};
// Every fault of `tree` for these uses, and every key the layout does not know (a typo leaves a
// setting at its default without a word). A document whose `label` is not the layout's gives that
// one fault.
Findings check(const Layout& layout, const platform::Json& tree, const Uses& uses);
std::vector<std::string> faults(const Layout& layout, const platform::Json& tree, const Uses& uses);

// "label: expecting A or B type yaml, but the label is ..." when the document carries none of
// the layouts' labels, else "".
std::string labelFault(const std::vector<const Layout*>& layouts, const platform::Json& tree);

// Prints each unknown key as "WARNING <file>: <entry>" and each fault as "<file>: <fault>" on
// standard error, and ends the tool with status 1 (platform::sys::Exit) when there is a fault.
// Unknown keys alone do not stop it: files with extra keys keep working.
void enforce(const Layout& layout, const std::string& file, const platform::Json& tree,
             const Uses& uses);

// One key as the README documents it: its path from the top ("account_info[].vnets[].vnet_name"),
// its value ("text, or null") and its default: "required", "required by <uses>", "required, not
// by <tools>" or what the readers take when it is left out; then, after "; ", "not null for
// <uses>" where a null key is refused, and each need under a condition ("... when <condition>").
struct Documented {
  std::string path;
  std::string value;
  std::string fallback;
  const Field* field = nullptr;  // the layout's own field, which outlives this
};
std::vector<Documented> documented(const Layout& layout);

}  // namespace orvik::configcheck
