/*
 * Opens, reads and writes files through openRegularFile, which checks the kind on the open
 * descriptor. Reading wraps that descriptor in a move-only RegularFile that closes it; writing
 * holds it directly and closes it itself. A failed open comes back as -1 with errno, which the
 * callers here turn into an exception, except that a missing file on reading becomes nullopt.
 */
#include "platform/value/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {
namespace {

const char* kindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "no regular file";
}

[[noreturn]] void failed(const std::string& what, const std::string& path, int err) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

NotRegularFile::NotRegularFile(const std::string& path, const char* kind)
    : std::runtime_error("\"" + path + "\" is " + kind + ", not a regular file") {}

int openRegularFile(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd < 0) {
    // A folder opened for writing (EISDIR), a FIFO without a reader or a socket (ENXIO), a
    // symbolic link under O_NOFOLLOW (ELOOP): said as what the name is.
    const int err = errno;
    // lstat sees the link itself, as open did under O_NOFOLLOW; stat sees its target. Either may
    // overwrite errno, hence the saved copy, which a regular file refused with EACCES still hands
    // back.
    const bool named =
        (flags & O_NOFOLLOW) ? ::lstat(path.c_str(), &st) == 0 : ::stat(path.c_str(), &st) == 0;
    if (named && !S_ISREG(st.st_mode)) throw NotRegularFile(path, kindOf(st.st_mode));
    errno = err;
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  // Still needed after a successful open: a folder opens read-only, and with O_NONBLOCK so does a
  // FIFO that has no writer.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw NotRegularFile(path, kindOf(st.st_mode));
  }
  if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

RegularFile::RegularFile(std::string path, int fd, std::uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size) {}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

// Closes the descriptor held so far before taking over the other's; without the self check, a
// self-move would close its own and keep the dead number.
RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<RegularFile> RegularFile::open(const std::string& path, Links links) {
  const int fd = openRegularFile(path, O_RDONLY | (links == Links::refuse ? O_NOFOLLOW : 0));
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    failed("cannot read", path, errno);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    failed("cannot read", path, err);
  }
  return RegularFile(path, fd, static_cast<std::uint64_t>(st.st_size));
}

std::string RegularFile::read(std::size_t max) {
  std::string text;
  // size_ only sizes the buffer: the loop stops at max or end of file, so a file that has grown
  // since the check is read further. With max 100000, full reads ask for 65536 and then 34464
  // bytes.
  text.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max, size_)));
  char buffer[65536];
  while (text.size() < max) {
    const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, max - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed("cannot read", path_, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string RegularFile::readRest() { return read(std::string().max_size()); }

std::optional<std::string> readRegularFile(const std::string& path, Links links) {
  std::optional<RegularFile> file = RegularFile::open(path, links);
  if (!file) return std::nullopt;
  return file->readRest();
}

void writeRegularFile(const std::string& path, std::string_view text, bool append) {
  const int fd = openRegularFile(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
  if (fd < 0) failed("cannot write", path, errno);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno, so it is reported as EIO instead of being retried without
    // end.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      failed("cannot write", path, err);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) failed("cannot write", path, errno);
}

}  // namespace platform
