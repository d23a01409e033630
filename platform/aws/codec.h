// Encodings the AWS protocols share: base64, MD5 digests, timestamps in their three wire forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::aws {

std::string base64Encode(std::string_view bytes);
// Decodes standard base64 (padding optional, whitespace ignored); ValueError on other characters.
std::string base64Decode(std::string_view text);
// base64 of the MD5 digest: the Content-MD5 header value.
std::string contentMd5(std::string_view bytes);

// An instant as seconds since the epoch plus microseconds.
struct Instant {
  std::int64_t seconds = 0;
  int micros = 0;
  double toDouble() const { return static_cast<double>(seconds) + micros / 1e6; }
  static Instant fromDouble(double epoch);
  bool operator==(const Instant&) const = default;
};

// Parses ISO-8601 (offsets and fractions accepted), RFC 822 / HTTP dates and epoch seconds in
// text; ValueError otherwise.
Instant parseTimestamp(std::string_view text);

// "2015-01-25T08:00:00Z" (".123Z" style fraction when there is one).
std::string formatIso8601(const Instant& t);
// "Sun, 25 Jan 2015 08:00:00 GMT".
std::string formatRfc822(const Instant& t);
// Results carry timestamps as ISO-8601 text in UTC: "2015-01-25T08:00:00+00:00"
// (".123000+00:00" when there is a fraction).
std::string formatResultTimestamp(const Instant& t);
// Epoch seconds as JSON writes them: an integer when whole, else with the fraction.
std::string formatEpoch(const Instant& t);

// RFC 3986 percent-encoding keeping unreserved characters and those in `safe`.
std::string percentEncode(std::string_view text, std::string_view safe = "");

}  // namespace platform::aws
