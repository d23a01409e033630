// Test helpers for logging: a handler that keeps what reaches it, and a capture of the standard
// error stream object (std::cerr) that the stream handlers write to.
#pragma once

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log/log.h"

namespace orvik::test {

// Keeps the formatted text of every record it takes.
class CaptureHandler : public platform::log::Handler {
 public:
  void emit(const platform::log::Record& record) override { lines.push_back(format(record)); }
  std::vector<std::string> lines;
};

// Registers the handler class "test.CaptureHandler": its option "id" names the instance that
// capturedHandler(id) returns after configure(). Other options are refused.
void registerCaptureHandler();
std::shared_ptr<CaptureHandler> capturedHandler(const std::string& id);

// Redirects std::cerr into a string for its lifetime (fd 2 itself is left alone).
class CaptureCerr {
 public:
  CaptureCerr() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CaptureCerr() { std::cerr.rdbuf(previous_); }
  CaptureCerr(const CaptureCerr&) = delete;
  CaptureCerr& operator=(const CaptureCerr&) = delete;
  std::string str() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// The whole content of a file, "" when it cannot be read.
std::string fileText(const std::string& path);

// The lines of a log file that are no record's own (not started by a record's time
// "YYYY-MM-DD HH:MM:SS,mmm ") or that carry a raw carriage return, escape or bidi control, each
// followed by a line feed: "" for a log whose every line is a record's, shown as it is.
std::string forgedLogLines(const std::string& logText);

}  // namespace orvik::test
