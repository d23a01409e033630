// Paging driven by the paginators of the service model: input/output tokens (one or several),
// more_results and result_key, with the small expression language the models use for tokens
// ("NextMarker || Contents[-1].Key").
#include <set>
#include <string>

#include "platform/aws/client.h"
#include "platform/aws/model.h"
#include "platform/aws/service_error.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::aws {

namespace {

// Lets a model give either one name or a list: "NextToken" and ["NextMarker",
// "NextUploadIdMarker"] both come out as a vector, so the paging loop needs a single form. Null or
// another type gives an empty vector.
std::vector<std::string> names(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(v.get<std::string>());
  }
  return out;
}

std::string trimSpaces(const std::string& s) {
  auto b = s.find_first_not_of(' ');
  auto e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Decides whether a token or a more_results value counts as present. Null, false, "" and empty
// containers do not; a number does, even 0.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// A dotted path with optional [index] steps: "Contents[-1].Key"; null when a step is missing.
Json evalPath(const std::string& path, const Json& data) {
  // Walks by pointer so that only the final value is copied. For "Contents[-1].Key" over three
  // entries, the first round takes "Contents" and turns -1 into 2, and the second takes "Key" from
  // that entry. An empty path gives the whole of data.
  const Json* cur = &data;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t end = path.find_first_of(".[", i);
    std::string name = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
    // The name is empty when a step starts with an index, as between the brackets of "A[0][1]";
    // the current value is then indexed directly.
    if (!name.empty()) {
      if (!cur->is_object() || !cur->contains(name)) return nullptr;
      cur = &(*cur)[name];
    }
    if (end == std::string::npos) break;
    if (path[end] == '.') {
      i = end + 1;
      continue;
    }
    std::size_t close = path.find(']', end);
    long index = std::stol(path.substr(end + 1, close - end - 1));
    if (!cur->is_array()) return nullptr;
    long size = static_cast<long>(cur->size());
    // Negative indexes count from the end. With three elements -1 becomes 2, while -4 becomes -1
    // and is rejected below, as is -1 on an empty array.
    if (index < 0) index += size;
    if (index < 0 || index >= size) return nullptr;
    cur = &(*cur)[static_cast<std::size_t>(index)];
    i = close + 1;
    if (i < path.size() && path[i] == '.') ++i;
  }
  return *cur;
}

}  // namespace

// "A || B": the first alternative that is not empty.
Json evaluatePaginationExpression(const std::string& expression, const Json& data) {
  std::size_t start = 0;
  Json last;
  while (true) {
    std::size_t bar = expression.find("||", start);
    std::string part =
        trimSpaces(expression.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    last = evalPath(part, data);
    // When no alternative is truthy the value of the last one is returned, so callers may get
    // null, "" or false and must test it with truthy.
    if (truthy(last) || bar == std::string::npos) return last;
    start = bar + 2;
  }
}

// Each page goes to onPage before its tokens are examined, so pages already delivered stay
// delivered if a PagingError follows. The listing ends when onPage returns false, when
// more_results is given but not truthy, or when no output token is truthy.
void Client::paginate(const std::string& operation, const Json& params,
                      const std::function<bool(const Json& page)>& onPage) {
  const Operation& op = model().operation(operation);
  if (!op.paginator) throw ValueError("Operation cannot be paginated: " + op.name);
  const Json& p = *op.paginator;
  std::vector<std::string> inputTokens = names(p.value("input_token", Json()));
  std::vector<std::string> outputTokens = names(p.value("output_token", Json()));
  std::string moreResults = p.value("more_results", "");
  // The caller's parameters are kept for every request and only the token fields change between
  // pages. Null becomes an object so that tokens can be set by key.
  Json current = params.is_null() ? Json::object() : params;
  // A token seen before leads back to a page already read: tokens that take turns would loop
  // for ever just as one that repeats.
  std::set<std::string> seen;
  for (int pages = 1;; ++pages) {
    Json page = call(op.name, current);
    if (!onPage(page)) return;
    if (!moreResults.empty() && !truthy(evaluatePaginationExpression(moreResults, page))) return;
    Json tokens = Json::array();
    bool any = false;
    for (const auto& expr : outputTokens) {
      Json t = evaluatePaginationExpression(expr, page);
      any = any || truthy(t);
      // Empty tokens are stored too, because tokens are matched to inputTokens by position. One
      // truthy token among several is enough to go on.
      tokens.push_back(t);
    }
    if (!any) return;
    // The JSON text of the tokens, which the next request carries: text that is not UTF-8 has
    // none, and is no token a service gives.
    std::string text;
    try {
      text = tokens.dump();
    } catch (const Json::type_error&) {
      throw PagingError(op.name,
                        "A next token that is not UTF-8 text was received listing " + op.name);
    }
    // The whole array is compared, so ["a","x"] followed by ["a","y"] counts as progress although
    // the first token repeats.
    if (!seen.insert(text).second) {
      throw PagingError(op.name, "The same next token was received twice listing " + op.name +
                                     ": " + escapeNonPrintable(text));
    }
    // Tested only once a further page is known to exist: with maxPages at 3, a listing that ends
    // on page 3 returns normally, and one that has a fourth page throws before requesting it.
    if (pages >= options().maxPages) {
      throw PagingError(op.name, "More than " + std::to_string(options().maxPages) +
                                     " pages listing " + op.name + ": stopped");
    }
    for (std::size_t i = 0; i < inputTokens.size() && i < tokens.size(); ++i) {
      // A token missing from this page is removed from the request; otherwise its value from an
      // earlier page would be sent along with the new ones.
      if (truthy(tokens[i]))
        current[inputTokens[i]] = tokens[i];
      else
        current.erase(inputTokens[i]);
    }
  }
}

std::vector<Json> Client::paginate(const std::string& operation, const Json& params) {
  std::vector<Json> pages;
  paginate(operation, params, [&](const Json& page) {
    pages.push_back(page);
    return true;
  });
  return pages;
}

// Merges the pages into one object: the arrays under each result_key are joined in page order, and
// a value that is not an array is skipped.
Json Client::paginateAll(const std::string& operation, const Json& params) {
  const Operation& op = model().operation(operation);
  if (!op.paginator) throw ValueError("Operation cannot be paginated: " + op.name);
  std::vector<std::string> resultKeys = names(op.paginator->value("result_key", Json()));
  std::vector<std::string> keep = names(op.paginator->value("non_aggregate_keys", Json()));
  Json out = Json::object();
  // Seeded up front so that a listing without items still has an empty array under each result
  // key.
  for (const auto& k : resultKeys) out[k] = Json::array();
  bool first = true;
  paginate(op.name, params, [&](const Json& page) {
    for (const auto& k : resultKeys) {
      Json v = evaluatePaginationExpression(k, page);
      if (v.is_array()) {
        // v is a copy made by the evaluation, so its items can be moved out without changing the
        // page, which is read again below.
        for (auto& item : v) out[k].push_back(std::move(item));
      }
    }
    if (first) {
      // These values are taken from the first page only; later pages do not overwrite them.
      for (const auto& k : keep) {
        if (page.contains(k)) out[k] = page[k];
      }
      first = false;
    }
    return true;
  });
  return out;
}

}  // namespace platform::aws
