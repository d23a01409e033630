// Version texts of the form [N!]N(.N)*[{a|b|rc}N][.postN][.devN][+local], ordered the way
// Python package versions are: epoch, then release (trailing zeros ignored), then
// dev < pre-release < final < post-release, local labels last.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::sys {

class Version {
 public:
  // Accepts the usual spellings ("v1.0", "1.0-alpha.1", "1.0c1", "1.0-1", "1.0.dev", case and
  // surrounding blanks free); ValueError "Invalid version: '<text>'" otherwise. Numbers beyond
  // 64 bits are refused as invalid.
  static Version parse(const std::string& text);
  explicit Version(const std::string& text) : Version(parse(text)) {}

  std::uint64_t epoch() const { return epoch_; }
  const std::vector<std::uint64_t>& release() const { return release_; }
  std::uint64_t major() const { return part(0); }
  std::uint64_t minor() const { return part(1); }
  std::uint64_t micro() const { return part(2); }
  // ("a" | "b" | "rc", number) when a pre-release.
  const std::optional<std::pair<std::string, std::uint64_t>>& pre() const { return pre_; }
  const std::optional<std::uint64_t>& post() const { return post_; }
  const std::optional<std::uint64_t>& dev() const { return dev_; }
  const std::string& local() const { return local_; }  // normalised, "" when none
  bool isPrerelease() const { return pre_.has_value() || dev_.has_value(); }
  bool isPostrelease() const { return post_.has_value(); }
  bool isDevrelease() const { return dev_.has_value(); }

  // The normalised text: "1.0rc1.post2.dev3+ubuntu.1", "2!1.0".
  std::string str() const;

  // <0, 0, >0.
  int compare(const Version& other) const;
  friend bool operator==(const Version& a, const Version& b) { return a.compare(b) == 0; }
  friend bool operator!=(const Version& a, const Version& b) { return a.compare(b) != 0; }
  friend bool operator<(const Version& a, const Version& b) { return a.compare(b) < 0; }
  friend bool operator<=(const Version& a, const Version& b) { return a.compare(b) <= 0; }
  friend bool operator>(const Version& a, const Version& b) { return a.compare(b) > 0; }
  friend bool operator>=(const Version& a, const Version& b) { return a.compare(b) >= 0; }

 private:
  Version() = default;
  std::uint64_t part(size_t i) const { return i < release_.size() ? release_[i] : 0; }

  std::uint64_t epoch_ = 0;
  std::vector<std::uint64_t> release_;
  std::optional<std::pair<std::string, std::uint64_t>> pre_;
  std::optional<std::uint64_t> post_;
  std::optional<std::uint64_t> dev_;
  std::string local_;
};

}  // namespace platform::sys
