/*
 * Turns version text into numbers and labels, writes them back in one normal form, and orders two
 * versions. parse trims the blanks, matches the whole text against one shared regular expression
 * and fills a Version from its capture groups; str and compare then read those fields without
 * changing them. Both rely on what parse leaves behind: pre-release labels cut to a, b or rc, and
 * local labels in lower case, joined by dots, with no leading zeros in numeric parts. compare goes
 * key by key and stops at the first difference.
 */
#include "platform/sys/version.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <tuple>

#include "platform/value/errors.h"

namespace platform::sys {

namespace {

// Built once, on first use, because compiling a regular expression is costly. parse reads the
// groups by number, so a new capturing group would shift those after it; plain grouping uses
// (?:...) for that reason.
const std::regex& versionPattern() {
  static const std::regex pattern(
      "v?"
      "(?:([0-9]+)!)?"                                               // 1 epoch
      "([0-9]+(?:\\.[0-9]+)*)"                                       // 2 release
      "(?:[-_.]?(alpha|a|beta|b|preview|pre|c|rc)[-_.]?([0-9]+)?)?"  // 3, 4 pre
      "(?:-([0-9]+)|[-_.]?(post|rev|r)[-_.]?([0-9]+)?)?"             // 5 | 6, 7 post
      "(?:[-_.]?(dev)[-_.]?([0-9]+)?)?"                              // 8, 9 dev
      "(?:\\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?",                      // 10 local
      std::regex::icase | std::regex::ECMAScript | std::regex::optimize);
  return pattern;
}

[[noreturn]] void invalid(const std::string& text) {
  throw platform::ValueError("Invalid version: '" + text + "'");
}

std::uint64_t number(const std::string& digits, const std::string& text) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so value * 10 + d cannot wrap. With 1844674407370955161
    // read so far, a 5 still fits and gives the 64-bit maximum; a 6 lowers the bound by one and is
    // refused.
    if (value > (UINT64_MAX - d) / 10) invalid(text);
    value = value * 10 + d;
  }
  return value;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool allDigits(const std::string& s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::vector<std::string> localParts(const std::string& local) {
  std::vector<std::string> parts;
  if (local.empty()) return parts;
  size_t start = 0;
  for (;;) {
    size_t dot = local.find('.', start);
    // For the last part dot is npos; npos - start exceeds what is left, so substr takes the whole
    // rest.
    parts.push_back(local.substr(start, dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Digit strings without leading zeros compare by length, then text.
int compareDigits(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

template <typename T>
int cmp(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

}  // namespace

Version Version::parse(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\n\r\f\v");
  const auto last = text.find_last_not_of(" \t\n\r\f\v");
  const std::string trimmed =
      first == std::string::npos ? "" : text.substr(first, last - first + 1);
  std::smatch m;
  if (!std::regex_match(trimmed, m, versionPattern())) invalid(text);

  Version v;
  if (m[1].matched) v.epoch_ = number(m[1].str(), text);
  const std::string release = m[2].str();
  size_t start = 0;
  for (;;) {
    size_t dot = release.find('.', start);
    v.release_.push_back(number(release.substr(start, dot - start), text));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (m[3].matched) {
    std::string label = lower(m[3].str());
    if (label == "alpha")
      label = "a";
    else if (label == "beta")
      label = "b";
    else if (label == "c" || label == "pre" || label == "preview")
      label = "rc";
    // A label without a number counts as 0: "1.0a" equals "1.0a0".
    v.pre_ = std::make_pair(label, m[4].matched ? number(m[4].str(), text) : 0);
  }
  if (m[5].matched)
    v.post_ = number(m[5].str(), text);
  else if (m[6].matched)
    v.post_ = m[7].matched ? number(m[7].str(), text) : 0;
  if (m[8].matched) v.dev_ = m[9].matched ? number(m[9].str(), text) : 0;
  if (m[10].matched) {
    std::string local = lower(m[10].str());
    std::replace(local.begin(), local.end(), '-', '.');
    std::replace(local.begin(), local.end(), '_', '.');
    std::string normalised;
    for (std::string& part : localParts(local)) {
      if (allDigits(part)) {
        // For "000" the search gives npos, and the cap at size - 1 leaves one zero; "007" becomes
        // "7". compareDigits needs this form.
        part.erase(0, std::min(part.find_first_not_of('0'), part.size() - 1));
      }
      if (!normalised.empty()) normalised += '.';
      normalised += part;
    }
    v.local_ = normalised;
  }
  return v;
}

std::string Version::str() const {
  std::string s;
  if (epoch_ != 0) s += std::to_string(epoch_) + "!";
  for (size_t i = 0; i < release_.size(); ++i) {
    if (i > 0) s += '.';
    s += std::to_string(release_[i]);
  }
  if (pre_) s += pre_->first + std::to_string(pre_->second);
  if (post_) s += ".post" + std::to_string(*post_);
  if (dev_) s += ".dev" + std::to_string(*dev_);
  if (!local_.empty()) s += "+" + local_;
  return s;
}

int Version::compare(const Version& other) const {
  if (int c = cmp(epoch_, other.epoch_)) return c;

  // Works on a copy: 1.0.0 and 1 both shrink to {1} and compare equal, while str still prints the
  // zeros.
  auto trimmed = [](std::vector<std::uint64_t> r) {
    while (!r.empty() && r.back() == 0) r.pop_back();
    return r;
  };
  if (int c = cmp(trimmed(release_), trimmed(other.release_))) return c;

  // Pre-release rank: a dev release of a final sorts before every pre-release of it; a final
  // (or post) release after all of them.
  auto preKey = [](const Version& v) -> std::tuple<int, std::string, std::uint64_t> {
    // 1.0.dev1 gets rank 0, 1.0a1 rank 1, and both 1.0 and 1.0.post1.dev2 rank 2.
    if (!v.pre_ && !v.post_ && v.dev_) return {0, "", 0};
    if (!v.pre_) return {2, "", 0};
    return {1, v.pre_->first, v.pre_->second};
  };
  if (int c = cmp(preKey(*this), preKey(other))) return c;

  auto postKey = [](const Version& v) {
    return v.post_ ? std::make_pair(1, *v.post_) : std::make_pair(0, std::uint64_t{0});
  };
  if (int c = cmp(postKey(*this), postKey(other))) return c;

  // The flags run opposite to postKey: having a dev number sorts lower, so 1.0a1.dev2 comes before
  // 1.0a1.
  auto devKey = [](const Version& v) {
    return v.dev_ ? std::make_pair(0, *v.dev_) : std::make_pair(1, std::uint64_t{0});
  };
  if (int c = cmp(devKey(*this), devKey(other))) return c;

  // Local labels: none sorts first; numeric parts outrank alphanumeric ones.
  if (local_.empty() || other.local_.empty()) {
    return cmp(!local_.empty(), !other.local_.empty());
  }
  const auto a = localParts(local_);
  const auto b = localParts(other.local_);
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = allDigits(a[i]);
    const bool bn = allDigits(b[i]);
    if (an != bn) return an ? 1 : -1;
    if (int c = an ? compareDigits(a[i], b[i]) : cmp(a[i], b[i])) return c;
  }
  // The shared parts are equal here, so the longer label wins: 1.0+a sorts before 1.0+a.1.
  return cmp(a.size(), b.size());
}

}  // namespace platform::sys
