// Process-level services: exit, the entry-point runner, stdout, the sleeper, retries, the
// password prompt and atomic file writes. Each has a seam that tests replace.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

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
// path, so readers see the old or the new content, never a part.
void atomicWrite(const std::string& path, std::string_view bytes);

// Removes what an interrupted atomicWrite of `path` can leave behind: regular files in the same
// folder named "." + the file name + ".tmp." + six letters or digits, and nothing else. Only a
// caller that knows no other write of `path` is under way (it holds the folder's lock) may call
// it. Returns the paths removed; a missing folder is no error.
std::vector<std::string> removeStaleTemporaries(const std::string& path);

}  // namespace platform::sys
