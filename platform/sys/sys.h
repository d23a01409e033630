// Process-level services: exit, the entry-point runner, stdout, the sleeper, retries, the
// password prompt and atomic file writes. Each has a seam that tests replace.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/value/files.h"

namespace platform::sys {

// Thrown to end the process with a status; only runMain turns it into the exit status.
struct Exit {
  int status = 0;
};

// A tool's module entry: the command-line arguments after the program name; the result is the
// exit status.
using MainFn = std::function<int(const std::vector<std::string>& args)>;

// Turns core dumps off for the process (no core file, not dumpable): the tools hold passwords,
// session ids and keys in memory. runMain does it first.
void disableCoreDumps();

// Runs a module's main: Exit{N} exits N; any other uncaught error is logged on logger "orvik"
// at CRITICAL when logging is configured (on stderr otherwise) and exits 1.
int runMain(int argc, char** argv, const MainFn& main);

// Ends the process at once with kRefusedCallStatus, `reason` on standard error: what a
// permission check of the cloud clients does with a request outside the running tool's list, so
// that it is never sent and no caller can take the refusal for an answer of the service.
constexpr int kRefusedCallStatus = 97;
[[noreturn]] void endRefusedCall(const std::string& reason);

// The base name of the running command as runMain saw it in argv[0] ("" before runMain), as
// usage texts name the program.
const std::string& programName();
void setProgramName(const std::string& name);

// Standard output as the tools print to it; tests can redirect it.
std::ostream& out();
void setOut(std::ostream* stream);  // nullptr restores std::cout

// Sleeping goes through one replaceable sleeper so that no test waits for real.
using Sleeper = std::function<void(double seconds)>;
void sleepFor(double seconds);
Sleeper setSleeper(Sleeper sleeper);  // returns the previous one; an empty function restores

// Calls fn up to `tries` times; after a failure (exception) waits `delay` seconds, multiplied
// by `backoff` after each wait, and tries again; the last failure is rethrown.
void retry(int tries, double delay, double backoff, const std::function<void()>& fn);

// Reads a line from the terminal without echo; tests install an answerer instead.
using PasswordPrompter = std::function<std::string(const std::string& prompt)>;
std::string promptPassword(const std::string& prompt);
PasswordPrompter setPasswordPrompter(PasswordPrompter prompter);

// Writes the bytes to a temporary file in the same folder, fsyncs it and renames it over the
// path, so readers see the old or the new content, never a part. While a WriteBatch is open,
// the sync and the rename wait for its commit.
void atomicWrite(const std::string& path, std::string_view bytes);

// A new content of `path` written piece by piece, as atomicWrite writes it whole: into a new
// file of its own beside the path, which commit() puts in place (or hands to the open batch).
// Until then the path reads as before; a file never committed is removed when this goes, so a
// failed or cut transfer leaves nothing. std::runtime_error naming the path on a failure.
class AtomicFile {
 public:
  explicit AtomicFile(const std::string& path);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  void write(std::string_view bytes);
  // Drops what was written so far (a transfer that starts again).
  void clear();
  void commit();

 private:
  [[noreturn]] void abandon(const std::string& what);
  std::string path_, temp_;
  unsigned mode_ = 0;
  int fd_ = -1;
  bool done_ = false;
};

// Makes the atomic writes of a run durable once, at its end, rather than one file at a time.
// While it is open, atomicWrite writes each new content to a new file of its own beside the
// path, as ever, and leaves it there unsynced (a path written again gets a newer one); commit()
// syncs them all (one sync of each filesystem written to), then renames each over its path and
// syncs each folder once. A crash
// before the commit leaves each path as it was (its earlier content, or absent) and the new files
// beside it under their temporary names; during the commit, some paths have their new content
// and the others their earlier one. No path ever names a part of a file. Until the commit, the
// paths still read as before: readBack() reads what the run wrote. One batch at a time.
class WriteBatch {
 public:
  WriteBatch();  // std::logic_error when a batch is open
  // Commits what is pending; a failure then goes to stderr (commit() to have it thrown).
  ~WriteBatch();
  WriteBatch(const WriteBatch&) = delete;
  WriteBatch& operator=(const WriteBatch&) = delete;
  // Makes every pending write durable at its path and closes the batch (later writes are
  // immediate). A file that cannot be synced or renamed keeps its path's earlier content; the
  // others are still committed; then std::runtime_error names the first failure.
  void commit();
};

// The content of `path` as this process left it: the pending content of the open batch, else
// the file's own; nullopt when it does not exist. std::runtime_error when it cannot be read or is
// no regular file (a FIFO is refused at once, never waited on; a symbolic link under
// Links::refuse).
std::optional<std::string> readBack(const std::string& path, Links links = Links::follow);
// The file readBack(path) reads: the open batch's pending file for `path`, else `path` itself
// (for a reader that opens it with a bound of its own).
std::string pendingPath(const std::string& path);

// The absolute path `path` names, every link followed and no "." or ".." left, as
// std::filesystem::canonical gives it, at any length: the walk goes one name at a time from an
// open folder and names each folder from its parent, so a path longer than the system's bound
// on one path (a working folder deeper than 4,096 bytes) resolves too. On failure (a part
// missing, a loop of links, a folder that cannot be read) `ec` is set and "" returned.
std::string canonicalPath(const std::string& path, std::error_code& ec);

// Removes what an interrupted atomicWrite of `path` can leave behind: regular files in the same
// folder named "." + the file name + ".tmp." + six letters or digits, and nothing else (this
// process's own files pending in an open WriteBatch stay). Only a caller that knows no other
// process writes `path` (it holds the folder's lock) may call it. Returns the paths removed; a
// missing folder is no error.
std::vector<std::string> removeStaleTemporaries(const std::string& path);

}  // namespace platform::sys
