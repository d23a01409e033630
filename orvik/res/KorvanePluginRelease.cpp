#include "orvik/res/KorvanePluginRelease.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <optional>

#include "platform/log/log.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::res {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Word characters as Unicode knows them: letters and digits of any script, and "_". Quotes,
// blanks, dashes and signs of any script are not ("“", no-break space, "≥"). Bytes that are not
// UTF-8 count as word characters, so they end the skipped prefix.
bool isWordAt(const std::string& text, size_t& i) {
  static const locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  const int32_t cp = platform::nextCodePoint(text, i);
  if (cp < 0) return true;
  if (cp == '_') return true;
  if (cp < 0x80 || !unicode) return std::isalnum(cp) != 0 || cp >= 0x80;
  return iswalnum_l(static_cast<wint_t>(cp), unicode) != 0;
}

// The version text at the start of `text`: non-word characters skipped, then digits followed
// by any number of "." + digits (possibly none). Nothing when no digit follows the prefix.
std::optional<std::string> leadingVersion(const std::string& text) {
  size_t i = 0;
  for (size_t next = 0; i < text.size() && !isWordAt(text, next);) i = next;
  const size_t start = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == start) return std::nullopt;
  while (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i;
  }
  return text.substr(start, i - start);
}
}  // namespace

KorvanePluginRelease::KorvanePluginRelease(const std::string& verString)
    : logger(&platform::log::getLogger("orvik")), verObj("0.0.0") {
  const auto found = leadingVersion(verString);
  // "7." and "7..1" pass the reading pattern but are no version: treated like no match, as is
  // a number too large to hold.
  if (found && found->back() != '.' && found->find("..") == std::string::npos) {
    try {
      verObj = platform::sys::Version::parse(*found);
      logger->info("- Provider version " + verObj.str());
      return;
    } catch (const platform::ValueError&) {
    }
  }
  logger->error("- Failed to parse Korvane provider version " + verString);
}

bool KorvanePluginRelease::lessThan(const std::string& verString, const std::string& mesg) const {
  const auto other = platform::sys::Version::parse(verString);
  const bool result = verObj < other;
  logger->info("- Compare Korvane provider version " + verObj.str() + " < " + other.str() + " is " +
               (result ? "True" : "False"));
  if (!mesg.empty()) logger->info("  " + mesg);
  return result;
}

}  // namespace orvik::res
