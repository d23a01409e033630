/*
 * Checks a parsed YAML document against a Layout, which is a tree of Shape nodes plus rules that
 * look at the whole file. The make functions build the layouts, and awsLayout() and its siblings
 * hand out one shared instance of each. check() compares the label, lets Walk descend shape and
 * document side by side, then runs the rules, which append to the walk's faults. enforce() prints
 * the findings and ends the run on a fault, while unknown keys are just warnings. documented()
 * flattens the same field tables into reference rows, so a change to a field alters both the check
 * and its description.
 */
#include "orvik/configcheck.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>
#include <utility>

#include "orvik/basekit.h"
#include "orvik/core/KrvnRangeChecker.h"
#include "orvik/res/XlatRule.h"
#include "orvik/tfhead.h"
#include "platform/net/ip.h"
#include "platform/sys/sys.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::configcheck {

using platform::Json;

namespace {

using ShapePtr = std::shared_ptr<const Shape>;

// Exact, case-sensitive comparison. It serves for the uses of a run and also for other lists of
// texts, such as an open map's keys and the resource words.
bool has(const Uses& uses, const std::string& use) {
  return std::find(uses.begin(), uses.end(), use) != uses.end();
}

// False when either list is empty. "*" has no special meaning here, so callers that accept it test
// for it first.
bool anyOf(const Uses& wanted, const Uses& uses) {
  return std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) { return has(uses, w); });
}

// The separator goes before every part but the first: {"a", "b"} gives "a, b", and an empty list
// gives an empty text.
std::string joined(const Uses& uses) {
  std::string out;
  for (const auto& use : uses) out += (out.empty() ? "" : ", ") + use;
  return out;
}

// ---------------------------------------------------------------- shapes

ShapePtr scalar(std::string name, std::string plural, std::function<std::string(const Json&)> test) {
  // The test answers with the text of the fault, and an empty text means that the value fits. The
  // form is left as Shape initialises it; the walk calls `test` under Form::Scalar alone.
  auto s = std::make_shared<Shape>();
  s->name = std::move(name);
  s->plural = std::move(plural);
  s->test = std::move(test);
  return s;
}

// Turns a yes/no predicate into a test that answers with text. A number under kText gives
// "expected text, got " followed by the number. The lambda holds copies of `name` and `fits`,
// because it lives on in the Shape after this call returns.
ShapePtr simple(const std::string& name, const std::string& plural,
                std::function<bool(const Json&)> fits) {
  return scalar(name, plural, [name, fits](const Json& v) {
    return fits(v) ? std::string() : "expected " + name + ", got " + platform::repr(v);
  });
}

// `item` is the shape of each element of a list or dict and is null for a map; `fields` is filled
// for a map alone. The walk dereferences `item` without a test, so a List or Dict must be given
// one.
ShapePtr container(Shape::Form form, std::string name, std::string plural, ShapePtr item,
                   std::vector<Field> fields = {}) {
  auto s = std::make_shared<Shape>();
  s->form = form;
  s->name = std::move(name);
  s->plural = std::move(plural);
  s->item = std::move(item);
  s->fields = std::move(fields);
  return s;
}

// A closed map: a key that is not among `fields` is reported as unknown, which is a warning and
// not a fault.
ShapePtr map(std::vector<Field> fields) {
  return container(Shape::Form::Map, "map", "maps", nullptr, std::move(fields));
}
// A map whose keys belong to another party: not warned about. With `keys`, the only ones it
// takes: any other is a fault, since that party fails on it half-way through a run.
ShapePtr openMap(std::vector<std::string> keys) {
  // Shapes are const behind a ShapePtr, so the closed map is copied before its flags are set. With
  // `keys` empty the walk accepts every key without a word.
  auto s = std::make_shared<Shape>(*map({}));
  s->open = true;
  s->keys = std::move(keys);
  return s;
}
// The name is put together from the item's plural, so nesting reads well: listOf(kCidr) is a "list
// of CIDR texts", and a list of that would be a "list of lists of CIDR texts".
ShapePtr listOf(ShapePtr item) {
  return container(Shape::Form::List, "list of " + item->plural, "lists of " + item->plural, item);
}
// `keys` is wording for messages and for the documentation. The walk checks the values of a dict
// and accepts whatever keys it has.
ShapePtr dictOf(const std::string& keys, ShapePtr item) {
  return container(Shape::Form::Dict, "map of " + keys + " to " + item->plural,
                   "maps of " + keys + " to " + item->plural, item);
}

const ShapePtr kText = simple("text", "texts", [](const Json& v) { return v.is_string(); });
// A region without a transit gateway may be listed with null (its reader warns and goes on).
const ShapePtr kTextOrNull = simple("text or null", "texts or nulls", [](const Json& v) {
  return v.is_string() || v.is_null();
});
const ShapePtr kBool = simple("boolean", "booleans", [](const Json& v) { return v.is_boolean(); });
// This fits null as well. A null is refused by the shape's own test, so needValue() on a field of
// this shape would demand the key but could not refuse a null in it.
const ShapePtr kAny = simple("any value", "values", [](const Json&) { return true; });
const ShapePtr kTextOrNumber = simple("text or number", "texts or numbers", [](const Json& v) {
  return v.is_string() || v.is_number();
});
// The text is not looked at any further: "maybe" passes here just as "true" does.
const ShapePtr kBoolOrText = simple("boolean or text", "booleans or texts", [](const Json& v) {
  return v.is_string() || v.is_boolean();
});
// The parser's own message becomes the fault, so the user reads why the range was refused. The
// return type is spelled out because the branches return both std::string and plain character
// pointers.
const ShapePtr kCidr = scalar("CIDR text", "CIDR texts", [](const Json& v) -> std::string {
  if (!v.is_string()) return "expected CIDR text, got " + platform::repr(v);
  try {
    platform::net::IpNetwork::parse(v.get<std::string>());
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
});
// One range, or the two ranges of a gateway pair joined by ",".
const ShapePtr kKrvnCidr =
    scalar("CIDR text, or two joined by \",\"", "CIDR texts", [](const Json& v) -> std::string {
      if (!v.is_string()) return "expected CIDR text, got " + platform::repr(v);
      try {
        // Called for its exception alone; the ranges it returns are dropped here.
        core::krvnCidrRanges(v);
        return "";
      } catch (const std::exception& e) {
        return e.what();
      }
    });
// Ranges of one VNet: one text of ranges joined by ",", or a list of them. Each piece is parsed
// as the address-range tool parses it (blanks around it cut, then strict), so that a bad range
// stops the run before the first VNet changes rather than half way through the VNets.
const ShapePtr kRanges =
    scalar("CIDR texts joined by \",\", or a list of them", "ranges", [](const Json& v) {
      // A lone text is wrapped into a list of one, so both spellings take the same path. A null or
      // a map is wrapped too and then fails the text test below. An empty list passes.
      const Json items = v.is_array() ? v : Json::array({v});
      for (const auto& item : items) {
        // All items are tested for their type before the first one is parsed, so
        // get<std::string>() below cannot meet another type. The message shows the whole value,
        // not just the wrong item.
        if (!item.is_string()) return "expected CIDR texts, got " + platform::repr(v);
      }
      for (const auto& item : items) {
        for (const std::string& piece : core::rangeTexts(item.get<std::string>())) {
          try {
            platform::net::IpNetwork::parse(piece);
          } catch (const std::exception& e) {
            // The first bad piece ends the test, so a value with several bad ranges yields one
            // finding at a time.
            return std::string(e.what());
          }
        }
      }
      return std::string();
    });
// The switch tool's pause before it removes transit-gateway routes, as its reader takes it.
const ShapePtr kSeconds = scalar("whole number of seconds", "numbers", [](const Json& v) {
  // The bare value is wrapped in a small document of the form the reader expects. The reader
  // itself then decides what is acceptable, and the check cannot drift away from it.
  try {
    Common::getTgwDeleteRouteDelay(Json{{"switch_traffic", {{"delete_tgw_route_delay", v}}}});
    return std::string();
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
});

// These lists use the scalar shapes above while they are being initialised. Constants of one
// source file are initialised from top to bottom, so they must stay below the shapes they name.
const ShapePtr kCidrs = listOf(kCidr);
const ShapePtr kTexts = listOf(kText);
const ShapePtr kList = listOf(kAny);

// ---------------------------------------------------------------- fields

// A field under construction: F("tvo", kBoolOrText).need(kWalk).
struct F {
  // The setters work on a temporary and hand it on by rvalue reference. A chain has to end in a
  // Field within the same expression: a stored F&& would refer to an F that no longer exists.
  Field f;
  F(std::string key, ShapePtr shape) {
    f.key = std::move(key);
    f.shape = std::move(shape);
  }
  // Null is then accepted without asking the shape, unless the current run needs a value for the
  // key.
  F&& orNull() && {
    f.nullable = true;
    return std::move(*this);
  }
  // Demands that the key is there. Together with orNull() a null still satisfies it. A second call
  // replaces the uses of the first.
  F&& need(Uses uses) && {
    f.requiredBy = std::move(uses);
    return std::move(*this);
  }
  // Demands the key and a value that is not null, even where orNull() is set. For a key that may
  // hold null in some runs, both are given.
  F&& needValue(Uses uses) && {
    f.valueBy = std::move(uses);
    return std::move(*this);
  }
  // Needed by these uses in a file where `holds` is true; `when` words it for the README.
  F&& needWhen(Uses uses, std::string when, std::function<bool(const Json&)> holds) && {
    // Conditional needs add up over several calls, unlike need() and needValue(). The order
    // matters: the first one that applies supplies the "(needed when ...)" text of a finding. The
    // `false` says that a null will do.
    f.needsWhen.push_back({std::move(uses), false, std::move(when), std::move(holds)});
    return std::move(*this);
  }
  F&& needValueWhen(Uses uses, std::string when, std::function<bool(const Json&)> holds) && {
    // The `true` marks a need that a null does not satisfy.
    f.needsWhen.push_back({std::move(uses), true, std::move(when), std::move(holds)});
    return std::move(*this);
  }
  // Wording for the documentation only; the check does not read it and fills in no default.
  // document() replaces it when an unconditional need makes the key "required".
  F&& otherwise(std::string fallback) && {
    f.fallback = std::move(fallback);
    return std::move(*this);
  }
  F&& nullMeans(std::string meaning) && {
    f.nullMeans = std::move(meaning);
    return std::move(*this);
  }
  // Stands in for "missing key '...'" in the finding; the place before it and the reason after it
  // are kept.
  F&& missing(std::string text) && {
    f.missing = std::move(text);
    return std::move(*this);
  }
  // Replaces what the shape's test says, and takes effect for scalar shapes alone (see
  // Walk::field).
  F&& misfit(std::string text) && {
    f.misfit = std::move(text);
    return std::move(*this);
  }
  // Lets a chain stand directly in a list of Fields. It moves the field out, which is why it needs
  // an rvalue.
  operator Field() && { return std::move(f); }
};

std::string invalidBoolean(const std::string& scope, const std::string& name) {
  return "Invalid " + scope + " option " + name + ". Valid input is True or False.";
}

// Each tag must have both keys. A tag without a value is written with `value: null`, not by
// leaving the key out.
ShapePtr tags() {
  return listOf(map({F("key", kText).need({"*"}), F("value", kAny).need({"*"}).orNull()}));
}

// ---------------------------------------------------------------- the checker

// A key of the file as a finding names it: quoted as values are, and escaped as a message's
// values are, so that nothing it holds reads as a command.
std::string keyShown(const std::string& key) {
  return tfhead::inMessage(platform::repr(Json(key)));
}

// One walk over one file. It keeps references to the uses and to the whole tree, so both must
// outlive it. The whole tree is needed deep down as well, because the condition of a VPC's key may
// look at `config` or `cleanup`.
class Walk {
 public:
  Walk(const Uses& uses, const Json& file) : uses_(uses), file_(file) {}
  // Faults in the order of the layout's fields, not of the file. field() compares the size before
  // and after a value to see whether it failed, so value() may append here but must not remove or
  // reorder.
  std::vector<std::string> out;

  // Kept apart from the faults because these keys do not stop a run.
  std::vector<std::string> unknown;

  // Checks one value and descends into it. `place` is the path so far and is empty at the root;
  // nested calls extend it to forms such as "account_info[0].regions[1].vpcs[2]".
  void value(const Shape& s, const Json& v, const std::string& place) {
    // `at` is for messages, while `place` stays the base for nested paths. Otherwise a key of the
    // root would be shown as "top level.config" and not as "config".
    const std::string at = place.empty() ? "top level" : place;
    switch (s.form) {
      case Shape::Form::Scalar:
        if (std::string what = s.test(v); !what.empty()) out.push_back(at + ": " + what);
        return;
      case Shape::Form::Map:
        // A value of the wrong kind gives one finding and is not entered: its fields would
        // otherwise all be reported as missing, on top of the real cause.
        if (!v.is_object()) return misfit(s, v, at);
        for (const auto& f : s.fields) field(f, v, place);
        if (!s.open) {
          for (const auto& item : v.items()) {
            const std::string& key = item.key();
            const bool known = std::any_of(s.fields.begin(), s.fields.end(),
                                           [&](const Field& f) { return f.key == key; });
            // Goes to the warnings, whereas an unknown key of an open map with listed keys goes to
            // the faults below.
            if (!known) unknown.push_back(at + ": unknown key " + keyShown(key) + ", not read");
          }
        } else if (!s.keys.empty()) {
          for (const auto& item : v.items()) {
            if (!has(s.keys, item.key()))
              out.push_back(at + ": unknown key " + keyShown(item.key()) + ", expected one of " +
                            joined(s.keys));
          }
        }
        return;
      case Shape::Form::List:
        if (!v.is_array()) return misfit(s, v, at);
        for (std::size_t i = 0; i < v.size(); ++i) {
          value(*s.item, v[i], place + "[" + std::to_string(i) + "]");
        }
        return;
      case Shape::Form::Dict:
        if (!v.is_object()) return misfit(s, v, at);
        // The key becomes part of the path, as in "tgw.tgw_by_region.us-east-1".
        for (const auto& [key, item] : v.items()) value(*s.item, item, place + "." + key);
        return;
    }
  }

 private:
  const Uses& uses_;
  const Json& file_;

  // "*" stands for every run, even one whose list of uses is empty.
  bool needs(const Uses& wanted) const { return has(wanted, "*") || anyOf(wanted, uses_); }

  // The first need under a condition that this run has, or nullptr.
  const Need* conditional(const Field& f, bool value) const {
    for (const auto& need : f.needsWhen) {
      // With `value` true, just the needs that refuse null count. With `value` false either kind
      // does, since a needed value needs its key as well. The result points into `f`.
      if ((need.value || !value) && need.applies(uses_, file_)) return &need;
    }
    return nullptr;
  }

  void misfit(const Shape& s, const Json& v, const std::string& at) {
    out.push_back(at + ": expected " + s.name + ", got " + platform::repr(v));
  }

  // Checks one field of a map: first whether this run needs the key, then whether a null is
  // allowed, and last the value against its shape.
  void field(const Field& f, const Json& map, const std::string& place) {
    // The conditions are not looked at when the value is needed anyway. `valueWhen` is then null,
    // and the finding gives no "(needed when ...)" reason.
    const Need* valueWhen = needs(f.valueBy) ? nullptr : conditional(f, true);
    const bool needValue = needs(f.valueBy) || valueWhen != nullptr;
    // Why a key that most runs may leave out is needed by this one.
    const auto because = [](const Need* need) {
      return need == nullptr ? std::string() : " (needed when " + need->when + ")";
    };
    if (!map.contains(f.key)) {
      // Picks the reason to show for a missing key. If a need is already known, that is
      // `valueWhen`, possibly null; otherwise a condition that demands just the key is looked for.
      const Need* presentWhen =
          needValue || needs(f.requiredBy) ? valueWhen : conditional(f, false);
      if (needValue || needs(f.requiredBy) || presentWhen != nullptr) {
        // For a switch run without configure_gw_name, a VPC lacking its range reads
        // "account_info[0].regions[0].vpcs[0]: missing key 'krvn_cidr' (needed when
        // config.configure_gw_name is not true)".
        out.push_back((place.empty() ? "top level" : place) + ": " +
                      (f.missing.empty() ? "missing key '" + f.key + "'" : f.missing) +
                      because(presentWhen));
      }
      return;
    }
    const Json& v = map.at(f.key);
    // A null that gets past this line is judged by the shape. So an optional key without orNull(),
    // such as managed_tgw, may be left out but not set to null.
    if (v.is_null() && f.nullable && !needValue) return;
    const std::string at = place.empty() ? f.key : place + "." + f.key;
    const std::size_t before = out.size();
    value(*f.shape, v, at);
    // Just a scalar's own finding is replaced. Findings of a list or map may name a place further
    // down, and the field's text would hide it.
    if (!f.misfit.empty() && out.size() == before + 1 && f.shape->form == Shape::Form::Scalar) {
      out.back() = at + ": " + f.misfit;
    }
    // Explains why a null that other runs accept is refused here. A null has no nested values, so
    // the last finding is the one about this key.
    if (v.is_null() && out.size() > before) out.back() += because(valueWhen);
  }
};

// Writes one row per field, a parent before its children, and calls itself for nested maps. The
// rows keep pointers to the fields, so `fields` must belong to a layout that outlives `out`.
void document(const std::vector<Field>& fields, const std::string& prefix, const Uses& tools,
              std::vector<Documented>& out) {
  for (const auto& f : fields) {
    const std::string path = prefix + f.key;
    Uses need;
    for (const auto* uses : {&f.requiredBy, &f.valueBy}) {
      for (const auto& use : *uses) {
        // A use named by both need() and needValue() is listed once.
        if (!has(need, use)) need.push_back(use);
      }
    }
    // A null key is refused where a use needs its value: said apart from "required" where the
    // key may otherwise hold null.
    Uses notNull;
    if (f.nullable) {
      for (const auto& use : f.valueBy) {
        // Azure's default_route_table is needed by the cutover and needs a value for the
        // preflight. The preflight is taken out of `need` here, so the row reads "required by
        // orvik.arm.cutover_run; not null for orvik.arm.preflight".
        if (!has(f.requiredBy, use)) std::erase(need, use);
      }
      notNull = f.valueBy;
    }
    std::string fallback = f.fallback;
    if (has(need, "*")) {
      fallback = "required";
    } else if (!need.empty()) {
      // A use with an option in its text, such as "orvik.stage --ctrl_user", is not a tool of the
      // layout. It makes this false, so the row spells the uses out.
      const bool allTools =
          std::all_of(need.begin(), need.end(), [&](const auto& u) { return has(tools, u); });
      Uses others;
      for (const auto& tool : tools) {
        if (!has(need, tool)) others.push_back(tool);
      }
      if (allTools && others.empty()) {
        fallback = "required";
      } else if (allTools && others.size() < need.size()) {
        // The shorter list is printed. An AWS key needed by four of the five tools reads
        // "required, not by orvik.planaid" instead of naming the four.
        fallback = "required, not by " + joined(others);
      } else {
        fallback = "required by " + joined(need);
      }
    }
    const auto add = [&](const std::string& part) {
      // Joins with "; " after whatever is there. A fallback of "none" followed by a condition
      // gives "none; not null for orvik.cutover_run when ...".
      fallback += (fallback.empty() ? "" : "; ") + part;
    };
    if (!notNull.empty()) add("not null for " + joined(notNull));
    for (const auto& when : f.needsWhen) {
      // "not null for" makes sense only where the key may otherwise hold null; for other fields
      // the condition demands the key, hence "required by".
      add((when.value && f.nullable ? "not null for " : "required by ") + joined(when.uses) +
          " when " + when.when);
    }
    std::string value = f.shape->name;
    if (f.nullable) value += ", or null" + (f.nullMeans.empty() ? "" : " for " + f.nullMeans);
    out.push_back({path, value, fallback, &f});
    const Shape* inner = f.shape.get();
    std::string innerPrefix = path + ".";
    // A list of maps is entered directly and marked with "[]", which gives paths such as
    // "account_info[].regions[].region". Dicts and lists of lists get their own row but are not
    // entered.
    if (inner->form == Shape::Form::List && inner->item->form == Shape::Form::Map) {
      inner = inner->item.get();
      innerPrefix = path + "[].";
    }
    // An open map has no fields, so this adds no rows for its keys.
    if (inner->form == Shape::Form::Map) document(inner->fields, innerPrefix, tools, out);
  }
}

// ---------------------------------------------------------------- the AWS "discovery.yaml"

// A key of a map, or null when the map or the key is not there.
const Json& member(const Json& map, const std::string& key) {
  // A shared null lets calls be chained through missing sections without a test at each step. A
  // key that holds null looks the same as one that is absent. The result may refer into `map`, so
  // do not pass a temporary.
  static const Json none;
  return map.is_object() && map.contains(key) ? map.at(key) : none;
}
// The text "true" does not count, and neither does null.
bool isTrue(const Json& v) { return v.is_boolean() && v.get<bool>(); }
std::string lowered(std::string text) {
  // The cast to unsigned char comes first because std::tolower is undefined for negative values,
  // which a plain char can have for bytes outside ASCII.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The switch and the clean-up name a VPC's spoke gateway from `spoke_gw_name` when
// configure_gw_name is true, else from the VPC's krvn_cidr.
bool gwNamed(const Json& file) {
  return isTrue(member(member(file, "config"), "configure_gw_name"));
}
// The clean-up needs the gateway for the controller's transit gateway (managed_tgw) and for the
// VPC ranges it removes (getVpcCidrs: an empty list is none).
bool cleanupNeedsGw(const Json& file) {
  // A missing, null or empty list means that no range is removed. A value of another kind counts
  // as none here, as the field's own shape already reports it.
  const Json& ranges = member(member(file, "cleanup"), "vpc_cidrs");
  return isTrue(member(file, "managed_tgw")) || (ranges.is_array() && !ranges.empty());
}
bool cleansPeerings(const Json& file) {
  const Json& resources = member(member(file, "cleanup"), "resources");
  // Compared in this exact spelling, which is also the one spelling of the word that kResource
  // accepts.
  return resources.is_array() &&
         std::find(resources.begin(), resources.end(), Json("PEERING")) != resources.end();
}

// The kinds of original resources the clean-up removes; it reads "vgw" in any letter case.
const std::vector<std::string> kResourceWords{"VGW", "TGW_ATTACHMENT", "NAT", "INTERNAL_LB",
                                              "PEERING"};
// "Vgw" passes through the lower-case comparison, while "nat" is refused because the other words
// must match exactly. Values that are not text fall through to the same message.
const ShapePtr kResource = scalar("resource word", "resource words", [](const Json& v) {
  if (v.is_string()) {
    const std::string word = v.get<std::string>();
    if (has(kResourceWords, word) || lowered(word) == "vgw") return std::string();
  }
  std::string words;
  for (const auto& w : kResourceWords) words += (words.empty() ? "" : ", ") + w;
  return "unknown resource " + platform::repr(v) + ", expected one of " + words;
});

// Every VPC entry of the file with its place, for the rules; entries of another shape are the
// keys' faults.
using VpcVisit = std::function<void(const Json& account, const Json& vpc, const std::string&)>;
// Steps over whatever has the wrong shape, because the rules run even after the walk has found
// faults. The place is spelled as Walk spells it, so both kinds of finding read alike.
void eachVpc(const Json& file, const VpcVisit& f) {
  const Json& accounts = member(file, "account_info");
  if (!accounts.is_array()) return;
  for (std::size_t a = 0; a < accounts.size(); ++a) {
    const Json& regions = member(accounts[a], "regions");
    if (!regions.is_array()) continue;
    for (std::size_t r = 0; r < regions.size(); ++r) {
      const Json& vpcs = member(regions[r], "vpcs");
      if (!vpcs.is_array()) continue;
      for (std::size_t v = 0; v < vpcs.size(); ++v) {
        if (!vpcs[v].is_object()) continue;
        f(accounts[a], vpcs[v],
          "account_info[" + std::to_string(a) + "].regions[" + std::to_string(r) + "].vpcs[" +
              std::to_string(v) + "]");
      }
    }
  }
}

// An account folder keeps one set of files per VPC (its Terraform file, its report, its revert
// records), whatever the region: a VPC listed twice for one account would be discovered,
// imported and switched twice. Entries that name the same account share its folder.
void onceEachVpc(const Json& file, const Uses&, std::vector<std::string>& out) {
  // Maps an account and VPC pair to the place where it was first seen. The region is left out of
  // the key on purpose, since the folder does not depend on it.
  std::map<std::pair<std::string, std::string>, std::string> first;
  eachVpc(file, [&](const Json& account, const Json& vpc, const std::string& place) {
    const Json& id = member(vpc, "vpc_id");
    const Json& accountId = member(account, "account_id");
    // Entries without usable ids are passed over; two VPCs that both lack an id are not duplicates
    // of each other.
    if (!id.is_string() || !(accountId.is_string() || accountId.is_number())) return;
    // emplace() leaves an existing entry alone, so `seen` holds the first place. A third listing
    // refers to the first one as well, not to the second.
    const auto [seen, added] =
        first.emplace(std::pair{platform::str(accountId), id.get<std::string>()}, place);
    if (!added) {
      out.push_back(place + ".vpc_id: " + platform::repr(id) + " is listed twice, also at " +
                    seen->second);
    }
  });
}

// The readers log an ERROR for every VPC whose tvo (its own, else its account's) is false while
// a max_tvo_performance (its own, else its account's) is set.
void tvoForMaxTvo(const Json& file, const Uses& uses, std::vector<std::string>& out) {
  // These names are written out because the constants for them are declared further down. They
  // have to stay equal to kSurvey, kCutover, kCleanup and kPurge.
  if (!anyOf(uses, {"orvik.survey_run", "orvik.cutover_run", "orvik.cleanup",
                    "orvik.purge_link_paths"})) {
    return;
  }
  eachVpc(file, [&](const Json& account, const Json& vpc, const std::string& place) {
    // Finds the value that counts and where it came from. A null on the VPC falls back to the
    // account just as a missing key does. The pointers lead into the file or to member()'s shared
    // null, so they stay valid after the lambda returns.
    const auto level = [&](const std::string& key) {
      return member(vpc, key).is_null() ? std::pair{&member(account, key), std::string("account")}
                                        : std::pair{&member(vpc, key), std::string("VPC")};
    };
    const auto [tvo, tvoAt] = level("tvo");
    const auto [maxTvo, maxAt] = level("max_tvo_performance");
    // Both the boolean false and a text such as "False" count as off. A tvo that is missing at
    // both levels does not, and is left to the account's required key.
    const bool off = (tvo->is_boolean() && !tvo->get<bool>()) ||
                     (tvo->is_string() && lowered(tvo->get<std::string>()) == "false");
    if (off && !maxTvo->is_null()) {
      out.push_back(place + ": max_tvo_performance can only be set when tvo is set to True (tvo " +
                    platform::repr(*tvo) + " of the " + tvoAt + ", max_tvo_performance " +
                    platform::repr(*maxTvo) + " of the " + maxAt + ")");
    }
  });
}

// Uses are compared as whole texts. A run given just kSurvey does not meet the needs of
// kSurveyRanges, so a survey that handles ranges has to pass both.
const std::string kSurvey = "orvik.survey_run";
const std::string kSurveyRanges = "orvik.survey_run without --discovery_only";
const std::string kCutover = "orvik.cutover_run";
const std::string kCleanup = "orvik.cleanup";
const std::string kPurge = "orvik.purge_link_paths";
const std::string kPlanaid = "orvik.planaid";

// Unless config.configure_gw_name is true, the switch and the clean-up derive a VPC's spoke
// gateway name from the one range of its krvn_cidr: a pair of ranges ("a,b") names no gateway.
void namedGatewayForAPair(const Json& file, const Uses& uses, std::vector<std::string>& out) {
  // With configure_gw_name true the name does not come from the range, and a pair is then fine.
  if (!anyOf(uses, {kCutover, kCleanup}) || gwNamed(file)) return;
  eachVpc(file, [&](const Json&, const Json& vpc, const std::string& place) {
    const Json& krvn = member(vpc, "krvn_cidr");
    if (!krvn.is_string() || krvn.get<std::string>().find(',') == std::string::npos) return;
    out.push_back(place + ".krvn_cidr: " + platform::repr(krvn) +
                  " is a pair of ranges, while the spoke gateway's name is derived from one "
                  "range (configure_gw_name is not true): set configure_gw_name: true and the "
                  "VPC's spoke_gw_name");
  });
}

Layout makeAws() {
  // The tools that walk accounts, regions and VPCs with the option sets.
  const Uses walk{kSurvey, kCutover, kCleanup, kPurge};
  const Uses all{"*"};

  std::vector<Field> config;
  // Each flag in the shared list becomes an optional boolean of `config`, so a flag added there is
  // accepted and documented without a change here.
  for (const auto& [flag, type] : Common::GLOBAL_ATTRIBUTE_LIST) {
    config.push_back(
        F(flag, kBool).otherwise("false").misfit(invalidBoolean("Global", flag)));
  }
  for (Field f : std::vector<Field>{
           // Each policy is sent to the controller with the keys of a resolved policy only.
           F("snat_policies",
             listOf(openMap({res::XlatRule::FIELDS.begin(), res::XlatRule::FIELDS.end()})))
               .orNull()
               .otherwise("none"),
           F("import_resources", kAny).orNull().need(walk),
           F("filter_tgw_attachment_subnet", kBool).otherwise("false"),
           F("allow_vpc_cidrs", kCidrs).orNull().otherwise("0.0.0.0/0"),
           F("subnet_tags", tags()).orNull().otherwise("none"),
           F("route_table_tags", tags()).orNull().otherwise("none"),
       }) {
    config.push_back(std::move(f));
  }

  // Most keys may be null or left out, and the "otherwise" texts only describe what then applies.
  // For the switch, gwNamed decides between two keys: spoke_gw_name must have a value when it is
  // true, krvn_cidr when it is false.
  const ShapePtr vpc = map({
      F("vpc_id", kText).need(all),
      // Read by no tool: the account's account_name names the account for every VPC.
      F("account_name", kText).orNull().otherwise("not read"),
      F("spoke_gw_name", kText)
          .orNull()
          .otherwise("none")
          .needValueWhen({kCutover}, "config.configure_gw_name is true", gwNamed)
          .needValueWhen({kCleanup},
                         "config.configure_gw_name is true, and managed_tgw is true or "
                         "cleanup.vpc_cidrs lists a range",
                         [](const Json& t) { return gwNamed(t) && cleanupNeedsGw(t); }),
      // The peerings to the transit gateways' VPCs are the ones left alone: without the name a
      // peering tool would take the transit peering for one to remove.
      F("transit_gw_name", kText)
          .orNull()
          .otherwise("none")
          .needValue({kPurge})
          .needValueWhen({kCleanup},
                         "cleanup.resources holds PEERING and config.configure_gw_name is true",
                         [](const Json& t) { return cleansPeerings(t) && gwNamed(t); }),
      F("transit_gw_egress_name", kText).orNull().otherwise("none"),
      // The switch names an entry it cannot split when it comes to it.
      F("spoke_advertisement", kTexts).orNull().otherwise("none"),
      F("spoke_routes", kCidrs).orNull().otherwise("none"),
      F("domain", kText).orNull().otherwise("none"),
      F("inspection", kBoolOrText).orNull().otherwise("none"),
      F("spoke_gw_tags", tags()).orNull().otherwise("none"),
      F("encrypt", kBoolOrText).orNull().otherwise("none"),
      F("encrypt_key", kAny).orNull().otherwise("none"),
      F("enable_spoke_egress", kBool).orNull().otherwise("the account's"),
      F("spoke_gw_size", kText).orNull().otherwise("the account's"),
      F("tvo", kBoolOrText).orNull().otherwise("the account's"),
      F("max_tvo_performance", kTextOrNumber).orNull().otherwise("the account's"),
      F("spoke_ha", kBoolOrText).orNull().otherwise("the account's"),
      F("krvn_cidr", kKrvnCidr)
          .orNull()
          .needValue({kSurveyRanges})
          .needValueWhen({kCutover}, "config.configure_gw_name is not true",
                         [](const Json& t) { return !gwNamed(t); })
          .needValueWhen({kCleanup},
                         "config.configure_gw_name is not true, and managed_tgw is true or "
                         "cleanup.vpc_cidrs lists a range",
                         [](const Json& t) { return !gwNamed(t) && cleanupNeedsGw(t); }),
      F("krvn_cidrs", kCidrs).orNull().needValue({kSurveyRanges}),
      // Discovery's range checks look it up in the VPC entry, then the account entry, then
      // `config`.
      F("add_vpc_cidr", kBool).otherwise("the account's"),
      F("eips", kAny).orNull().otherwise("none"),
      F("retain_peerings", kList).orNull().otherwise("none"),
      F("retain_peering_cidrs", kCidrs).orNull().otherwise("none"),
      F("spoke_gw_az1", kList).orNull().otherwise("none"),
      F("spoke_gw_az2", kList).orNull().otherwise("none"),
  });
  // The shapes are built from the inside out, VPC, region, account, because each one holds a
  // pointer to the one it contains.
  const ShapePtr region = map({
      F("region", kText).need(all),
      F("vpcs", listOf(vpc)).need(all),
      // Null stands for "no transit gateway here", even where tgw_by_region names one.
      F("diy_tgw_id", kText).orNull().nullMeans("none").otherwise("the tgw_by_region entry"),
      F("diy_tgw_account", kText).orNull().otherwise("the tgw section's"),
      F("diy_tgw_role", kText).orNull().otherwise("the tgw section's"),
  });
  // The tvo, max_tvo_performance, spoke_ha and spoke_gw_size keys are demanded here by the `walk`
  // tools and optional on a VPC, which gives a VPC that leaves them out something to fall back on.
  const ShapePtr account = map({
      F("account_id", kText).need(all),
      F("role_name", kText).need(walk),
      F("account_name", kText)
          .need(walk)
          .missing("missing account_name attribute")
          .misfit("account_name must be a string"),
      F("onboard_account", kAny).orNull().otherwise("false"),
      F("enable_spoke_egress", kBool)
          .otherwise("the global value")
          .misfit(invalidBoolean("account", "enable_spoke_egress")),
      F("add_vpc_cidr", kBool).otherwise("the global value"),
      F("tvo", kBoolOrText).need(walk),
      F("max_tvo_performance", kTextOrNumber).orNull().need(walk),
      F("spoke_ha", kBoolOrText).need(walk),
      F("spoke_gw_size", kText).need(walk),
      F("filter_cidrs", kCidrs).orNull().otherwise("none"),
      F("regions", listOf(region)).need(all),
  });

  Layout layout;
  // No label is set for this layout, so check() goes straight to the walk, and `label` is an
  // ordinary optional text below.
  layout.title = "an AWS \"discovery.yaml\"";
  // Used for the wording of the documentation, in this order. It does not limit which uses check()
  // accepts.
  layout.tools = {kSurvey, kCutover, kCleanup, kPurge, kPlanaid};
  layout.root.form = Shape::Form::Map;
  layout.root.name = "map";
  layout.root.fields = {
      F("label", kText).orNull().otherwise("none"),
      F("managed_tgw", kBool).otherwise("false"),
      F("config", map(std::move(config))).need(walk),
      F("terraform", map({
                         F("terraform_output", kText).need(all),
                         F("tmp_folder_id", kText).orNull().need(walk),
                         F("tf_cloud", kAny).orNull().need(walk),
                         F("module_name", kAny).orNull().need(walk),
                         F("terraform_version", kTextOrNumber).need(walk),
                         F("korvane_provider", kTextOrNumber).need(walk),
                         F("aws_provider", kTextOrNumber).need(walk),
                         F("module_source", kText).otherwise(Common::DEFAULT_MODULE_SOURCE),
                         F("regenerate_common_tf", kBool).otherwise("true"),
                         F("enable_s3_backend", kBool).otherwise("true"),
                     }))
          .need(all),
      F("korvane", map({
                       F("controller_ip", kText).need(walk),
                       F("tf_controller_access", kAny).orNull().need(walk),
                   }))
          .need(walk),
      F("aws", map({F("s3", map({
                                F("account", kText).otherwise("none"),
                                F("region", kText).otherwise("none"),
                                F("role_name", kText).otherwise("none"),
                                F("name", kText).otherwise("none"),
                            }))
                        .orNull()
                        .otherwise("none")}))
          .orNull()
          .otherwise("none"),
      F("alert", map({
                     F("expect_vpc_prefixes", kCidrs).orNull().otherwise("none"),
                     F("expect_dest_cidrs", kCidrs).orNull().otherwise("none"),
                 }))
          .orNull()
          .otherwise("none"),
      F("tgw",
        map({
            F("tgw_by_region", dictOf("region names", kTextOrNull)).orNull().otherwise("none"),
            F("tgw_account", kText).orNull().otherwise("none"),
            F("tgw_role", kText).orNull().otherwise("none"),
        }))
          .otherwise("none"),
      F("switch_traffic", map({F("delete_tgw_route_delay", kSeconds).otherwise("5")}))
          .otherwise("none"),
      // report_only false deletes: the clean-up tool takes no default for it.
      F("cleanup", map({
                       F("report_only", kBool).need({kCleanup}),
                       F("resources", listOf(kResource)).orNull().otherwise("none"),
                       F("vpc_cidrs", kCidrs).otherwise("none"),
                   }))
          .need({kCleanup})
          .missing("Cleanup section in YAML File does not exist"),
      F("account_info", listOf(account)).need(all),
  };
  // The rules cover what a single field cannot express: duplicates, and values that depend on
  // another level or section. They run in this order.
  layout.rules = {onceEachVpc, tvoForMaxTvo, namedGatewayForAPair};
  return layout;
}

// ---------------------------------------------------------------- the Azure documents

const std::string kArmSurvey = "orvik.arm.survey_run";
const std::string kArmCutover = "orvik.arm.cutover_run";
const std::string kPreflight = "orvik.arm.preflight";
const std::string kSpacekeeper = "orvik.arm.spacekeeper";
const std::string kStage = "orvik.stage";
// Passed in addition to kStage. Under kStage alone no key of the stage document is needed,
// although the values that are present are still checked.
const std::string kStageLogin = "orvik.stage --ctrl_user";
const std::string kStageDeploy = "orvik.stage --ctrl_user without --revert";

// The virtual hub the VNets of a subscription connect to.
ShapePtr vwan() {
  // These needs count once the section is there: where a vwan is missing or null and that is
  // allowed, its fields are not visited. Inside it, resource_group and vhub must be written even
  // if they are null.
  return map({
      F("subscription_id", kText).need({"*"}),
      F("resource_group", kText).orNull().need({"*"}),
      F("vhub", kText).orNull().need({"*"}),
  });
}

Layout makeAzure() {
  const Uses all{"*"};
  // krvn_cidr has no orNull(), so an explicit null is refused in every run, while leaving the key
  // out is a fault for the spacekeeper alone.
  const ShapePtr vnet = map({
      F("vnet_name", kText).need(all),
      F("krvn_cidr", kRanges).needValue({kSpacekeeper}).otherwise("none"),
  });
  // The spacekeeper demands the vwan key but accepts null for it, so a subscription without a hub
  // has to say so.
  const ShapePtr account = map({
      F("subscription_id", kText).need(all),
      F("arm_directory_id", kText).need(all),
      F("arm_application_id", kText).need(all),
      F("arm_application_secret_env", kText).need(all),
      F("vnets", listOf(vnet)).need(all),
      F("vwan", vwan()).orNull().need({kSpacekeeper}).otherwise("none"),
      F("filter_cidrs", kCidrs).orNull().otherwise("none"),
      F("copy_quad_zero_route", kBool).orNull().otherwise("false"),
  });
  Layout layout;
  layout.title = "an \"AZURE\" document";
  // With a label set, check() refuses a document of another kind before it looks at any other key.
  layout.label = "AZURE";
  layout.tools = {kArmSurvey, kArmCutover, kPreflight, kSpacekeeper};
  layout.root.form = Shape::Form::Map;
  layout.root.name = "map";
  // A survey may leave out `config` altogether. For default_route_table the cutover is content
  // with a null, while the preflight demands a name.
  layout.root.fields = {
      F("label", kText).need(all),
      F("config", map({
                      F("check_gateway_existence", kBool)
                          .otherwise("false")
                          .misfit(invalidBoolean("Global", "check_gateway_existence")),
                      F("ctrl_private_ip", kText).orNull().need({kPreflight}),
                      F("default_route_table", kText)
                          .orNull()
                          .need({kArmCutover})
                          .needValue({kPreflight}),
                      F("allow_vpc_cidrs", kCidrs).orNull().otherwise("0.0.0.0/0"),
                      F("subnet_tags", tags()).orNull().otherwise("none"),
                      F("route_table_tags", tags()).orNull().otherwise("none"),
                  }))
          .need({kArmCutover, kPreflight}),
      F("terraform", map({
                         F("terraform_output", kText).need(all),
                         F("tmp_folder_id", kText).orNull().otherwise("none"),
                         F("tf_cloud", kAny).orNull().otherwise("none"),
                         F("regenerate_common_tf", kBool).otherwise("true"),
                     }))
          .need(all),
      F("account_info", listOf(account)).need(all),
  };
  return layout;
}

Layout makeMgmt() {
  const Uses all{"*"};
  // Other than in the Azure document, `vnets` is a map from VNet name to ranges and not a list of
  // entries. The names are not checked, just the ranges under them.
  const ShapePtr account = map({
      F("arm_subscription_id", kText).need(all),
      F("arm_directory_id", kText).need(all),
      F("arm_application_id", kText).need(all),
      F("arm_application_secret_env", kText).need(all),
      F("vwan", vwan()).orNull().need(all),
      F("vnets", dictOf("VNet names", kRanges)).orNull().need(all),
  });
  Layout layout;
  layout.title = "a \"MGMT_VNET_CIDR\" document";
  layout.label = "MGMT_VNET_CIDR";
  // One tool reads this document, so the needs are written with "*" and their rows simply say
  // "required".
  layout.tools = {kSpacekeeper};
  layout.root.form = Shape::Form::Map;
  layout.root.name = "map";
  layout.root.fields = {
      F("label", kText).need(all),
      F("terraform", map({F("terraform_output", kText).otherwise("the working folder")}))
          .orNull()
          .otherwise("none"),
      F("vnet_cidr", listOf(account)).need(all),
  };
  return layout;
}

Layout makeStage() {
  // Shared by the keys that just a deploying run needs. The controller address is needed by
  // kStageLogin instead, so a login without a deployment can leave the rest out.
  const Uses deploy{kStageDeploy};
  Layout layout;
  layout.title = "the stage document";
  layout.tools = {kStage};
  layout.root.form = Shape::Form::Map;
  layout.root.name = "map";
  layout.root.fields = {
      F("controller_ip", kText).need({kStageLogin}),
      F("acc_name", kText).need(deploy),
      F("aws_region", kText).need(deploy),
      F("transit_gw", kText).need(deploy),
      F("zorrel_az1", kAny).orNull().need(deploy),
      F("zorrel_az2", kAny).orNull().need(deploy),
      F("spoke_routes", kCidrs).need(deploy),
      F("zorrel_mode", kAny).orNull().need(deploy),
      F("spoke_gw_size", kText).orNull().otherwise("none"),
  };
  return layout;
}

}  // namespace

// Built on the first call and kept until the program ends, so pointers from documented() stay
// valid. The build reads this file's constants, so the first call must not come from the static
// initialisation of another source file.
const Layout& awsLayout() {
  static const Layout layout = makeAws();
  return layout;
}
const Layout& azureLayout() {
  static const Layout layout = makeAzure();
  return layout;
}
const Layout& mgmtLayout() {
  static const Layout layout = makeMgmt();
  return layout;
}
const Layout& stageLayout() {
  static const Layout layout = makeStage();
  return layout;
}

// The uses are tested first, so the condition is evaluated just for runs the need is about. Both
// parts have to hold.
bool Need::applies(const Uses& run, const Json& file) const {
  return (has(uses, "*") || anyOf(uses, run)) && holds(file);
}

// Accepts several layouts for callers that take more than one kind of document; one matching label
// is enough. With the two Azure layouts the text reads "expecting AZURE or MGMT_VNET_CIDR type
// yaml". An empty result means no fault.
std::string labelFault(const std::vector<const Layout*>& layouts, const Json& tree) {
  const bool labelled = tree.is_object() && tree.contains("label");
  std::string kinds;
  for (const Layout* layout : layouts) {
    if (labelled && tree.at("label") == layout->label) return "";
    kinds += (kinds.empty() ? "" : " or ") + layout->label;
  }
  return "label: expecting " + kinds + " type yaml, but the label is " +
         (labelled ? platform::repr(tree.at("label")) : std::string("missing"));
}

Findings check(const Layout& layout, const Json& tree, const Uses& uses) {
  if (!layout.label.empty()) {
    // A wrong label is returned as the single finding: measured against the wrong layout, nearly
    // every key would be reported and hide the cause.
    if (std::string fault = labelFault({&layout}, tree); !fault.empty()) return {{fault}, {}};
  }
  Walk walk(uses, tree);
  walk.value(layout.root, tree, "");
  // The rules run even if the walk found faults, so each must cope with missing or wrongly typed
  // values. They append after the walk is done, which keeps the count in field() undisturbed.
  for (const auto& rule : layout.rules) rule(tree, uses, walk.out);
  return {std::move(walk.out), std::move(walk.unknown)};
}

// Drops the unknown keys, for callers that want just what would stop a run.
std::vector<std::string> faults(const Layout& layout, const Json& tree, const Uses& uses) {
  return check(layout, tree, uses).faults;
}

// Returns normally when there are no faults, even if warnings were printed. All findings are
// printed before the run ends, so the user can correct the file in one go.
void enforce(const Layout& layout, const std::string& file, const Json& tree, const Uses& uses) {
  const Findings found = check(layout, tree, uses);
  // The keys and values are the YAML's text: escaped as a log line's, one finding per line.
  for (const auto& key : found.unknownKeys)
    std::cerr << platform::escapeControls("WARNING " + file + ": " + key) << "\n";
  for (const auto& fault : found.faults)
    std::cerr << platform::escapeControls(file + ": " + fault) << "\n";
  std::cerr.flush();
  // Ends the run by an exception with status 1, so callers should not treat the lines after
  // enforce() as reached on a faulty file.
  if (!found.faults.empty()) throw platform::sys::Exit{1};
}

// Each row points to its Field inside `layout`, so the layout must outlive the result; do not pass
// a temporary.
std::vector<Documented> documented(const Layout& layout) {
  std::vector<Documented> out;
  document(layout.root.fields, "", layout.tools, out);
  return out;
}

}  // namespace orvik::configcheck
