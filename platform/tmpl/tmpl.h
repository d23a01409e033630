// Text templates of the Terraform writers: a renderer for the subset of the Jinja2 syntax that
// our own template files use, and dollar-sign substitution.
//
// Jinja2-syntax subset:
//   {{ expr }}  {# comment #}  {% if %}/{% elif %}/{% else %}/{% endif %}
//   {% for x in xs [if cond] %} ... [{% else %}] {% endfor %}  (also `for k, v in d.items()`)
//   {% set name = expr %}
//   expressions: names, `a.b`, `a['b']`, `a[0]`, `a.0`, string / number / list literals,
//     true/false/none, `not` `and` `or`, `==` `!=` `<` `<=` `>` `>=` `in` `not in`,
//     `+` `-` `*` `/` `//` `%` `**` `~`, `x if c else y`, `is [not] defined|undefined|none|
//     true|false|boolean|string|number|mapping|sequence|iterable`, the dict methods
//     `items()` `keys()` `values()` `get(k[, default])`, and the filters
//     default(d) join(sep) length count lower upper trim string first last replace tojson.
//   loop.index loop.index0 loop.revindex loop.revindex0 loop.first loop.last loop.length
// Whitespace control is that of the standard engine: `{%-`/`-%}` strip all whitespace on that
// side, `{%+`/`+%}` switch lstrip/trim off for one tag, trim_blocks drops the first newline after
// a block or comment tag, lstrip_blocks drops blanks and tabs before a block or comment tag that
// starts its line; line ends are normalised to "\n" and one final newline is dropped unless kept.
// Values print as the dynamic platform's str(): True, None, 1.0, ['a', 'b'].
//
// Unlike the standard engine's default, undefined values are strict: printing, testing,
// iterating or comparing a missing variable, key or element throws UndefinedError naming it.
// Only `is defined` / `is undefined`, `|default` and `{% set %}` accept them. `d.items` (a dict
// method name read as an attribute) is a TypeError: read such keys as d['items'].
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/value/errors.h"
#include "platform/value/json_fwd.h"

namespace platform::tmpl {

struct RenderOptions {
  bool trimBlocks = true;
  bool lstripBlocks = true;
  bool keepTrailingNewline = false;
  std::string name;  // the template's name in error messages
};

// A template that does not parse: message, then ` (template "<name>", line <n>)`.
class TemplateSyntaxError : public ValueError {
 public:
  TemplateSyntaxError(const std::string& message, const std::string& name, int line);
  const std::string& message() const { return message_; }
  const std::string& name() const { return name_; }
  int line() const { return line_; }

 private:
  std::string message_;
  std::string name_;
  int line_;
};

// A missing variable, key or element was used. key() is the missing name (or index as text);
// what() reads e.g. `'dict object' has no attribute 'vnet_name' (template "vnet_id.tf", line 3)`.
class UndefinedError : public KeyError {
 public:
  UndefinedError(const std::string& key, const std::string& message);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// The named template file is not in the template folder; what() is the template name.
class TemplateNotFound : public std::runtime_error {
 public:
  explicit TemplateNotFound(const std::string& name) : std::runtime_error(name), name_(name) {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

namespace detail {
struct Program;
}

// Compiled once (throws TemplateSyntaxError), rendered any number of times. Rendering errors
// carry the template name and line: UndefinedError, platform::TypeError, platform::ValueError.
class Template {
 public:
  explicit Template(std::string_view text, RenderOptions options = {});
  // `context` is an object whose members are the template's variables (null: none).
  std::string render(const Json& context) const;
  const std::string& name() const;

 private:
  std::shared_ptr<const detail::Program> program_;
};

std::string render(std::string_view text, const Json& context, const RenderOptions& options = {});

// Reads <folder>/<name> ("/" separates subfolders) as a template named `name` (unless
// options.name is set). A missing file, or a name with a ".." part, throws TemplateNotFound.
Template loadTemplate(const std::string& folder, const std::string& name,
                      RenderOptions options = {});

// The whole file as text, every "\r\n" or lone "\r" turned into "\n". std::system_error naming
// the path when it cannot be read.
std::string readText(const std::string& path);

// Dollar-sign substitution: "$$" is "$", "$name" and "${name}" (name: an ASCII letter or "_",
// then letters, digits, "_") are the str() of mapping[name]. A name missing from the mapping
// throws platform::KeyError naming it; a "$" that starts none of the forms throws
// platform::ValueError "Invalid placeholder in string: line L, col C" (the "$"'s position,
// both counted from 1, columns in characters). Keys no placeholder names are ignored.
std::string substitute(std::string_view text, const Json& mapping);

}  // namespace platform::tmpl
