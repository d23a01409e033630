// Loggers named by dotted path, levels as numbers, handlers and formatters, and configuration
// from a table in the dictionary-configuration schema (version 1).
//
// A logger's parent is the nearest existing logger whose name is a dotted prefix of its own,
// else the root (""). A record is created when its level reaches the logger's effective level,
// then offered to the handlers of the logger and of each ancestor, stopping after the first
// logger whose propagation is off. Each handler takes it when the level reaches its own.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value/json_fwd.h"

namespace platform::log {

constexpr int NOTSET = 0;
constexpr int DEBUG = 10;
constexpr int INFO = 20;
constexpr int WARNING = 30;
constexpr int ERROR = 40;
constexpr int CRITICAL = 50;

// Adds or renames a level ("DETAIL" = 15); names are accepted wherever a level is.
void addLevel(int level, const std::string& name);
// "WARNING" for 30; "Level 25" for a number without a name.
std::string levelName(int level);
// A level given as number or name (as in a configuration table); ValueError when unknown.
int levelFromJson(const Json& level);

struct Record {
  std::string name;  // logger name
  int level = NOTSET;
  std::string message;
  std::chrono::system_clock::time_point created;
};

// "%(asctime)s", "%(message)s", "%(levelname)s", "%(name)s" and "%%"; asctime is local time
// "YYYY-MM-DD HH:MM:SS,mmm".
// Also "%(levelno)s"/"%(levelno)d", a left-justify flag and a width ("%(levelname)-8s"). An
// unknown field or a stray "%" is a ValueError at construction. With a date format, asctime is
// strftime of that format instead (no milliseconds).
class Formatter {
 public:
  explicit Formatter(std::string format = "%(message)s", std::string datefmt = "");
  std::string format(const Record& record) const;
  std::string formatTime(const Record& record) const;

 private:
  std::string format_;
  std::string datefmt_;
};

class Handler {
 public:
  virtual ~Handler();
  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }
  void setFormatter(std::shared_ptr<Formatter> formatter) { formatter_ = std::move(formatter); }
  // Applies the level threshold, then emit().
  void handle(const Record& record);
  virtual void emit(const Record& record) = 0;
  virtual void flush() {}
  // Releases what the handler holds (a file); configure() closes the handlers it replaces.
  virtual void close() { flush(); }

 protected:
  // The formatter's text, or the bare message when the handler has no formatter.
  std::string format(const Record& record) const;

 private:
  int level_ = NOTSET;
  std::shared_ptr<Formatter> formatter_;
  std::recursive_mutex mutex_;  // one record at a time per handler
};

// Writes one line per record to the standard error stream (or the stream given, for tests).
class StreamHandler : public Handler {
 public:
  explicit StreamHandler(std::ostream* stream = nullptr);
  void emit(const Record& record) override;
  void flush() override;

 private:
  std::ostream* stream_;
};

// Opens its file when created (mode "a" appends, "w" truncates, "x" creates a new file);
// throws std::runtime_error naming the file when it cannot be opened, and when the name is a
// symbolic link, a FIFO, a device or anything else but a regular file. Each record is written
// straight to the file, so nothing is lost when the process ends abruptly. After close(),
// records are dropped.
class FileHandler : public Handler {
 public:
  FileHandler(const std::string& filename, const std::string& mode = "a");
  ~FileHandler() override;
  void emit(const Record& record) override;
  void flush() override;
  void close() override;
  const std::string& filename() const { return filename_; }

 private:
  std::string filename_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class Logger {
 public:
  const std::string& name() const { return name_; }
  void setLevel(int level) { level_ = level; }
  int level() const { return level_; }
  int effectiveLevel() const;
  bool isEnabledFor(int level) const { return level >= effectiveLevel(); }
  void addHandler(std::shared_ptr<Handler> handler);
  void removeHandler(const std::shared_ptr<Handler>& handler);
  void clearHandlers() { handlers_.clear(); }
  const std::vector<std::shared_ptr<Handler>>& handlers() const { return handlers_; }
  void setPropagate(bool propagate) { propagate_ = propagate; }
  bool propagate() const { return propagate_; }
  Logger* parent() const { return parent_; }

  // The record's message is `message` with every character that would start a line, move the
  // cursor, colour or reorder the text escaped (platform::escapeControls): a value taken from a
  // file, a record, a tag or an answer cannot forge or hide a line of any handler.
  void log(int level, const std::string& message);
  void debug(const std::string& message) { log(DEBUG, message); }
  void info(const std::string& message) { log(INFO, message); }
  void warning(const std::string& message) { log(WARNING, message); }
  void error(const std::string& message) { log(ERROR, message); }
  void critical(const std::string& message) { log(CRITICAL, message); }
  // One record of several lines, for text the program lays out itself (a JSON document it
  // wrote, a blank line after a message): each line is escaped as a message is, then the lines
  // are joined by line feeds. A value inside a line still cannot break it.
  void logLines(int level, const std::vector<std::string>& lines);

 private:
  friend class Manager;
  explicit Logger(std::string name) : name_(std::move(name)) {}
  void emit(int level, std::string message);
  std::string name_;
  int level_ = NOTSET;
  bool propagate_ = true;
  Logger* parent_ = nullptr;
  std::vector<std::shared_ptr<Handler>> handlers_;
};

// The logger of that dotted name, created on first use; "" (or "root") is the root, whose
// name() is "root" and whose level starts at WARNING. Creating a logger makes it the parent of
// existing loggers below it whose parent was a shorter prefix. Loggers live until the process
// ends, so a reference may be kept.
//
// A record that finds no handler on its way up goes to a last-resort handler that writes the
// bare message to the standard error stream when the level is at least WARNING.
Logger& getLogger(const std::string& name = "");

// The level of the last record a handler of this process took past its threshold (NOTSET before
// any): what the end of a run's output shows.
int lastHandledLevel();

// The lines of text the program wrote itself, split at its line feeds, for Logger::logLines
// (a JSON document as platform::dumpsPy writes it holds no line feed inside a value).
std::vector<std::string> linesOf(std::string_view text);

// Handler classes that a configuration table may name by dotted path ("class" key).
// "logging.StreamHandler" and "logging.FileHandler" are registered from the start.
// The factory gets the handler's table entry (minus class/level/formatter) as options.
// Registering a path again replaces its factory.
using HandlerFactory = std::function<std::shared_ptr<Handler>(const Json& options)>;
void registerHandlerClass(const std::string& dottedPath, HandlerFactory factory);
bool hasHandlerClass(const std::string& dottedPath);

// For factories: throws TypeError "unexpected option 'x'" for an option not in `known`.
void checkHandlerOptions(const Json& options, const std::vector<std::string>& known);

// Applies a table in the dictionary-configuration schema: formatters, handlers (created in
// table order; a failure is a std::runtime_error whose text names the handler), root, loggers
// (level, handlers, propagate). Existing loggers not named keep their place in the tree.
//
// Errors are ValueErrors reading "Unable to configure handler 'name': <reason>" (likewise
// "formatter 'name'", "root logger", "logger 'name'"). The whole table is checked and every
// handler created before anything changes, so a failed call leaves the previous configuration
// in force. A successful call removes the handlers of the previous one from every logger and
// closes them; it resets level, handlers and propagation of existing loggers below a named
// logger. Loggers outside the table stay enabled; "incremental" is not supported.
void configure(const Json& table);

// True once configure() has succeeded in this process.
bool isConfigured();

// Drops every logger's handlers and levels and forgets the configuration: for tests only.
void resetForTests();

}  // namespace platform::log
