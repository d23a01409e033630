// Opening the files the tools read or append to. A name in the working folder may be anything:
// a FIFO or a device blocks an ordinary open until someone writes or reads at its other end, so
// such a file is opened without waiting and refused unless it is a regular file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace platform {

// A name that is no regular file: `"<path>" is a FIFO, not a regular file` (a folder, a socket,
// a character device, a block device, a symbolic link alike).
class NotRegularFile : public std::runtime_error {
 public:
  NotRegularFile(const std::string& path, const char* kind);
};

// open(path, flags | O_CLOEXEC) that never waits on a FIFO or a device: the file descriptor of a
// regular file, with O_NONBLOCK off again; -1 with errno when the open fails (ENOENT, EACCES,
// ELOOP for a symbolic link under O_NOFOLLOW). A file of another kind throws NotRegularFile
// before anything is read or written.
int openRegularFile(const std::string& path, int flags, mode_t mode = 0666);

// Whether a symbolic link at the name itself is followed. The tools' records and the files they
// copy to the state bucket are read only as the plain files they are (refuse); a file the
// operator names (a template, the YAML file) may be a link.
enum class Links { follow, refuse };

// A regular file open for reading. It is checked on its own descriptor and read from that same
// descriptor, so a name replaced after the check (by a FIFO, a link, another file) changes
// nothing of what is read.
class RegularFile {
 public:
  // nullopt when `path` does not exist. NotRegularFile for another kind of file (a symbolic link
  // too under Links::refuse), std::runtime_error "cannot read <path>: <reason>" when it cannot
  // be opened.
  static std::optional<RegularFile> open(const std::string& path, Links links);
  RegularFile(RegularFile&& other) noexcept;
  RegularFile& operator=(RegularFile&& other) noexcept;
  ~RegularFile();

  const std::string& path() const { return path_; }
  // The size the check saw.
  std::uint64_t size() const { return size_; }
  // Up to `max` bytes from where the last read ended; fewer only at the end of the file.
  // std::runtime_error "cannot read <path>: <reason>".
  std::string read(std::size_t max);
  // What is left of the file.
  std::string readRest();

 private:
  RegularFile(std::string path, int fd, std::uint64_t size);
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The content of the regular file at `path`; nullopt when it does not exist. NotRegularFile for
// another kind of file, std::runtime_error "cannot read <path>: <reason>" when it cannot be read.
std::optional<std::string> readRegularFile(const std::string& path, Links links = Links::follow);

// Writes `text` to the regular file at `path`, made when missing: appended to what it holds, or
// in its place (append false). NotRegularFile as above, std::runtime_error "cannot write <path>:
// <reason>" when it cannot be written.
void writeRegularFile(const std::string& path, std::string_view text, bool append);

}  // namespace platform
