// Test helpers around platform::sys: a recording sleeper, a capture of out(), a password
// answerer and a temporary folder. Each installs itself on construction and restores what it
// replaced on destruction.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/sys/sys.h"

namespace testsupport {

// Replaces the sleeper: sleeps return at once and the requested seconds are recorded.
class RecordingSleeper {
 public:
  RecordingSleeper();
  ~RecordingSleeper();
  RecordingSleeper(const RecordingSleeper&) = delete;
  RecordingSleeper& operator=(const RecordingSleeper&) = delete;

  const std::vector<double>& calls() const { return *calls_; }
  double total() const;
  void clear() { calls_->clear(); }
  // Runs on every sleep after recording it, e.g. to change what the code under test polls.
  void onSleep(std::function<void(double)> hook) { *hook_ = std::move(hook); }

 private:
  std::shared_ptr<std::vector<double>> calls_;
  std::shared_ptr<std::function<void(double)>> hook_;
  platform::sys::Sleeper previous_;
};

// Redirects platform::sys::out() into a string.
class CaptureOut {
 public:
  CaptureOut() { platform::sys::setOut(&buffer_); }
  ~CaptureOut() { platform::sys::setOut(nullptr); }
  CaptureOut(const CaptureOut&) = delete;
  CaptureOut& operator=(const CaptureOut&) = delete;

  std::string str() const { return buffer_.str(); }
  void clear() { buffer_.str(""); }

 private:
  std::ostringstream buffer_;
};

// Answers password prompts with a fixed text and records the prompts shown.
class ScopedPasswordAnswer {
 public:
  explicit ScopedPasswordAnswer(std::string answer);
  ~ScopedPasswordAnswer();
  ScopedPasswordAnswer(const ScopedPasswordAnswer&) = delete;
  ScopedPasswordAnswer& operator=(const ScopedPasswordAnswer&) = delete;

  const std::vector<std::string>& prompts() const { return *prompts_; }

 private:
  std::shared_ptr<std::vector<std::string>> prompts_;
  platform::sys::PasswordPrompter previous_;
};

// A fresh folder below $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative; nothing is created.
  std::string file(const std::string& relative) const { return path_ + "/" + relative; }
  // Writes the content (creating parent folders) and returns the full path.
  std::string write(const std::string& relative, const std::string& content) const;
  // The content of path() + "/" + relative; throws std::runtime_error when unreadable.
  std::string read(const std::string& relative) const;

 private:
  std::string path_;
};

// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string readFile(const std::string& path);

// Every file (not folder) below `folder`, as paths relative to it, hidden ones included; none
// when the folder is missing.
std::set<std::string> filesUnder(const std::string& folder);

}  // namespace testsupport
