/*
 * Swaps the platform's sleeper and password prompter for recording ones while an object lives, and
 * manages temporary folders and files. The installed functions share their records with the object
 * through shared pointers. Each object puts back what it found, so nested ones must be destroyed
 * in reverse order of construction.
 */
#include "tests/support/sys_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <stdexcept>

namespace testsupport {

RecordingSleeper::RecordingSleeper()
    : calls_(std::make_shared<std::vector<double>>()),
      hook_(std::make_shared<std::function<void(double)>>()) {
  // The lambda holds shared state, not `this`, so a copy kept by the code under test stays safe.
  previous_ = platform::sys::setSleeper([calls = calls_, hook = hook_](double seconds) {
    // Recorded before the hook runs, so a hook that looks at calls() sees the current sleep too.
    // The hook is looked up at each sleep, so one set after construction takes effect.
    calls->push_back(seconds);
    if (*hook) (*hook)(seconds);
  });
}

RecordingSleeper::~RecordingSleeper() { platform::sys::setSleeper(std::move(previous_)); }

double RecordingSleeper::total() const {
  // The start value 0.0 keeps the sum a double; with 0, two sleeps of 0.5 would total 0.
  return std::accumulate(calls_->begin(), calls_->end(), 0.0);
}

ScopedPasswordAnswer::ScopedPasswordAnswer(std::string answer)
    : prompts_(std::make_shared<std::vector<std::string>>()) {
  // The lambda owns its copy of the answer and gives the same one to every prompt.
  previous_ = platform::sys::setPasswordPrompter(
      [prompts = prompts_, answer = std::move(answer)](const std::string& prompt) {
        prompts->push_back(prompt);
        return answer;
      });
}

ScopedPasswordAnswer::~ScopedPasswordAnswer() {
  platform::sys::setPasswordPrompter(std::move(previous_));
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X's in place, so this string must be
  // writable and afterwards holds the real path.
  std::string tmpl =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvik-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot create " + tmpl);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The overload with an error code is used because a destructor must not throw; a folder that
  // cannot be removed is left behind.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  const std::filesystem::path full = file(relative);
  std::filesystem::create_directories(full.parent_path());
  std::ofstream stream(full, std::ios::binary | std::ios::trunc);
  stream << content;
  // Flushing brings out write errors while they can still be reported, as the stream's destructor
  // would swallow them. A failed open is caught here too.
  if (!stream.flush()) throw std::runtime_error("cannot write " + full.string());
  return full.string();
}

std::string TempDir::read(const std::string& relative) const { return readFile(file(relative)); }

std::string readFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

std::set<std::string> filesUnder(const std::string& folder) {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // Paths lose the folder's prefix: for folder a, the file a/b/c is listed as b/c.
    if (!entry.is_directory()) out.insert(fs::relative(entry.path(), folder).string());
  }
  return out;
}

}  // namespace testsupport
