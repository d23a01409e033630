// The head of a network's Terraform file as a switch left it: the first <size> bytes, which a
// revert keeps when it cuts off what the switch appended. The switch records a digest of them
// beside the size, so that the revert cuts only the file the switch left, not one written over
// since (by a discovery, by hand) that merely reads switch_traffic = true.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::tfhead {

// The digest a switch records of a head: lower-case hex SHA-256 of its bytes.
std::string digestOf(std::string_view head);

// digestOf the first `size` bytes of the regular file at `path` (a symbolic
// link is not followed). std::runtime_error naming the path when the file is missing, of
// another kind, cannot be read, or holds fewer than `size` bytes.
std::string headDigest(const std::string& path, std::uint64_t size);

// Whether the file's first `size` bytes have the digest `digest`; false too when the file
// cannot be read or is shorter than `size`.
bool headIs(const std::string& path, std::uint64_t size, const std::string& digest);

}  // namespace orvik::tfhead
