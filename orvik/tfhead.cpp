#include "orvik/tfhead.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/aws/sigv4.h"
#include "platform/value/files.h"

namespace orvik::tfhead {

std::string headDigest(const std::string& path, std::uint64_t size) {
  std::optional<platform::RegularFile> file =
      platform::RegularFile::open(path, platform::Links::refuse);
  if (!file) throw std::runtime_error("cannot read " + path + ": no such file");
  if (file->size() < size)
    throw std::runtime_error("cannot read " + path + ": " + std::to_string(file->size()) +
                             " bytes, fewer than " + std::to_string(size));
  const std::string head = file->read(static_cast<std::size_t>(size));
  if (head.size() != size)
    throw std::runtime_error("cannot read " + path + ": it ends before byte " +
                             std::to_string(size));
  return digestOf(head);
}

std::string digestOf(std::string_view head) { return platform::aws::sha256Hex(head); }

bool headIs(const std::string& path, std::uint64_t size, const std::string& digest) {
  try {
    return headDigest(path, size) == digest;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace orvik::tfhead
