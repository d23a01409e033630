/*
 * Converts between the text forms a service exchanges and plain values: timestamps, base64, a
 * base64 MD5 digest and percent-encoded text. Incoming timestamps go through parseTimestamp, which
 * picks the epoch, ISO 8601 or RFC 822 reader from the shape of the text and yields an Instant of
 * UTC seconds plus microseconds. The formatters turn an Instant back into text, sharing toTm for
 * the calendar fields and fraction for the digits after the point. Text that cannot be read ends
 * in a ValueError. The functions keep no state between calls.
 */
#include "platform/aws/codec.h"

#include <openssl/evp.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/value/errors.h"

namespace platform::aws {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so the leap day comes last in the
  // shifted year and needs no special case.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down first to get the floor. An
  // era is 400 years, or 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March. For 1970-01-01 the shifted year is 1969, doy 306, yoe
  // 369 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::tm toTm(std::int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

[[noreturn]] void bad(std::string_view text) {
  throw ValueError("not a timestamp: '" + std::string(text) + "'");
}

// Reads exactly `count` decimal digits at `pos` and moves `pos` past them. `whole` is the full
// text, used only for the error message.
int digits(std::string_view s, std::size_t& pos, std::size_t count, std::string_view whole) {
  if (pos + count > s.size()) bad(whole);
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (!std::isdigit(static_cast<unsigned char>(c))) bad(whole);
    v = v * 10 + (c - '0');
  }
  pos += count;
  return v;
}

Instant parseIso(std::string_view s) {
  std::size_t p = 0;
  int year = digits(s, p, 4, s);
  if (p >= s.size() || s[p++] != '-') bad(s);
  int month = digits(s, p, 2, s);
  if (p >= s.size() || s[p++] != '-') bad(s);
  int day = digits(s, p, 2, s);
  int hour = 0, minute = 0, second = 0, micros = 0;
  if (p < s.size() && (s[p] == 'T' || s[p] == 't' || s[p] == ' ')) {
    ++p;
    hour = digits(s, p, 2, s);
    if (p >= s.size() || s[p++] != ':') bad(s);
    minute = digits(s, p, 2, s);
    if (p < s.size() && s[p] == ':') {
      ++p;
      second = digits(s, p, 2, s);
    }
    if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
      ++p;
      // The first digit is worth 100000 microseconds, so ".5" gives 500000. After six digits scale
      // reaches 0 and further digits add nothing.
      int scale = 100000;
      while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
        micros += (s[p] - '0') * scale;
        scale /= 10;
        ++p;
      }
    }
  }
  // Stays 0 when the text has no zone, so such a time is taken as UTC.
  std::int64_t offset = 0;
  if (p < s.size()) {
    if (s[p] == 'Z' || s[p] == 'z') {
      ++p;
    } else if (s[p] == '+' || s[p] == '-') {
      int sign = s[p] == '-' ? -1 : 1;
      ++p;
      int oh = digits(s, p, 2, s);
      if (p < s.size() && s[p] == ':') ++p;
      // Minutes of the offset are optional: "+02", "+0200" and "+02:00" all give 7200 seconds.
      int om = p < s.size() ? digits(s, p, 2, s) : 0;
      offset = sign * (oh * 3600 + om * 60);
    }
  }
  // Text left over after the zone is rejected too.
  if (p != s.size() || month < 1 || month > 12 || day < 1 || day > 31) bad(s);
  Instant t;
  // The offset is subtracted to reach UTC: 10:00+02:00 becomes 08:00.
  t.seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.micros = micros;
  return t;
}

Instant parseRfc822(std::string_view s) {
  // "Sun, 25 Jan 2015 08:00:00 GMT" (the weekday is optional).
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::size_t p = 0;
  if (auto comma = s.find(','); comma != std::string_view::npos) p = comma + 1;
  while (p < s.size() && s[p] == ' ') ++p;
  // Finds the end of the day number, which may have one or two digits.
  std::size_t q = p;
  while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
  if (q == p || q - p > 2) bad(s);
  int day = digits(s, p, q - p, s);
  if (day < 1 || day > 31) bad(s);
  p = q + 1;
  // Must come before substr, which throws std::out_of_range rather than ValueError when p lies
  // past the end.
  if (p + 3 > s.size()) bad(s);
  std::string_view mon = s.substr(p, 3);
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (mon == kMonths[i]) month = i + 1;
  }
  if (month == 0) bad(s);
  // Steps over the three letters of the month and the separator after them.
  p += 4;
  int year = digits(s, p, 4, s);
  ++p;
  int hour = digits(s, p, 2, s);
  ++p;
  int minute = digits(s, p, 2, s);
  ++p;
  int second = digits(s, p, 2, s);
  int micros = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    int scale = 100000;
    while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
      micros += (s[p] - '0') * scale;
      scale /= 10;
      ++p;
    }
  }
  Instant t;
  t.seconds =
      daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second;
  t.micros = micros;
  return t;
}

// Returns the point and the first `width` digits, cut rather than rounded: 250000 with width 3
// gives ".250". `width` may be at most 6.
std::string fraction(int micros, int width) {
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%06d", micros);
  return std::string(buf, 1 + static_cast<std::size_t>(width));
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                      static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "=="; two bytes give three characters and "=".
  if (i + 1 == bytes.size()) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                      (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Accepts the standard and the URL-safe alphabet alike, and skips padding and white space wherever
// they stand, so unpadded text decodes as well.
std::string base64Decode(std::string_view text) {
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    else if (c == '=' || std::isspace(static_cast<unsigned char>(c)))
      continue;
    else
      throw ValueError("invalid base64 text");
    // Old bits fall off the top of acc harmlessly, as only the lowest `bits` are still unread.
    // "TQ" gives 19 and 16, so acc is 1232; shifted right by 4 that is 77, "M", and the last four
    // bits are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// Encodes the 16 raw digest bytes, not their hex form, which gives 24 characters.
std::string contentMd5(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_md5(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), len));
}

Instant Instant::fromDouble(double epoch) {
  // Years 1 to 9999: what the text forms can show, and far inside the 64-bit range.
  constexpr double kFirst = -62135596800.0, kLast = 253402300799.0;
  // Negated so that NaN, for which every comparison is false, is refused as well.
  if (!(epoch >= kFirst && epoch <= kLast)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", epoch);
    throw ValueError(std::string("timestamp out of range: ") + text);
  }
  Instant t;
  // floor keeps micros non-negative before 1970: -0.25 becomes -1 second and 750000 microseconds.
  double whole = std::floor(epoch);
  t.seconds = static_cast<std::int64_t>(whole);
  t.micros = static_cast<int>(std::llround((epoch - whole) * 1e6));
  // Rounding can reach a full second: 0.9999996 gives 1000000 microseconds, which is carried over.
  if (t.micros >= 1000000) {
    t.seconds += 1;
    t.micros -= 1000000;
  }
  return t;
}

Instant parseTimestamp(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  if (text.empty()) bad(text);
  bool numeric = true;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != 'e' &&
        c != 'E' && c != '+') {
      numeric = false;
    }
  }
  // A '-' after the first character means a date such as "2015-01-25", which also consists of
  // number characters only; a leading '-' is a sign.
  if (numeric && text.find('-', 1) == std::string_view::npos) {
    try {
      return Instant::fromDouble(std::stod(std::string(text)));
    } catch (const std::exception&) {
      // Turns the exceptions of std::stod into the same error as other unreadable text.
      bad(text);
    }
  }
  // The length test comes before text[4] is read, which short text may not have.
  if (std::isdigit(static_cast<unsigned char>(text[0])) && text.size() >= 10 && text[4] == '-') {
    return parseIso(text);
  }
  return parseRfc822(text);
}

std::string formatIso8601(const Instant& t) {
  std::tm tm = toTm(t.seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (t.micros != 0) {
    std::string f = fraction(t.micros, 6);
    // Whole milliseconds get three digits, anything finer six: 250000 gives ".250", 250001 gives
    // ".250001".
    if (t.micros % 1000 == 0) f = fraction(t.micros, 3);
    out += f;
  }
  return out + "Z";
}

// Drops the microseconds. The names come from fixed English tables, so the locale cannot change
// them.
std::string formatRfc822(const Instant& t) {
  std::tm tm = toTm(t.seconds);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string formatResultTimestamp(const Instant& t) {
  std::tm tm = toTm(t.seconds);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (t.micros != 0) out += fraction(t.micros, 6);
  return out + "+00:00";
}

std::string formatEpoch(const Instant& t) {
  if (t.micros == 0) return std::to_string(t.seconds);
  // Ends before the point, since non-zero micros leave at least one non-zero digit: 500000 gives
  // ".5".
  std::string f = fraction(t.micros, 6);
  while (f.back() == '0') f.pop_back();
  return std::to_string(t.seconds) + f;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes. Characters in
// `safe` stay as they are: with "/" a path keeps its slashes, without it each becomes "%2F".
std::string percentEncode(std::string_view text, std::string_view safe) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        safe.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace platform::aws
