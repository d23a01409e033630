// Opening the files the tools read or append to. A name in the working folder may be anything:
// a FIFO or a device blocks an ordinary open until someone writes or reads at its other end, so
// such a file is opened without waiting and refused unless it is a regular file.
#pragma once

#include <sys/types.h>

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

// The content of the regular file at `path`; nullopt when it does not exist. NotRegularFile for
// another kind of file, std::runtime_error "cannot read <path>: <reason>" when it cannot be read.
std::optional<std::string> readRegularFile(const std::string& path);

// Writes `text` to the regular file at `path`, made when missing: appended to what it holds, or
// in its place (append false). NotRegularFile as above, std::runtime_error "cannot write <path>:
// <reason>" when it cannot be written.
void writeRegularFile(const std::string& path, std::string_view text, bool append);

}  // namespace platform
