/*
 * Turns log calls into formatted lines on streams and files, and sets up a tree of loggers and
 * handlers from a JSON table. A message goes from Logger::log to Logger::emit, which walks from
 * the logger towards the root and hands one record to the handlers it meets; Handler::handle
 * checks the level and calls the handler's own emit. One Manager holds the loggers, the handler
 * factories and the configured handlers behind a recursive mutex, while the level names have a
 * mutex of their own. configure() builds and checks the whole new setup before it touches the one
 * in force, so a handler class must be registered before a table names it.
 */
#include "platform/log/log.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include "platform/value/errors.h"
#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::log {

// ---- levels ----

namespace {

// Guards both maps of levelNames(). A function-local static exists from its first use, so static
// initialisers elsewhere may already add or look up levels.
std::mutex& levelMutex() {
  static std::mutex m;
  return m;
}

// The two maps are not mirror images: "FATAL" and "WARN" are understood when read, but levelName()
// writes those levels as "CRITICAL" and "WARNING".
struct LevelNames {
  std::map<int, std::string> byLevel{{CRITICAL, "CRITICAL"}, {ERROR, "ERROR"}, {WARNING, "WARNING"},
                                     {INFO, "INFO"},         {DEBUG, "DEBUG"}, {NOTSET, "NOTSET"}};
  std::map<std::string, int> byName{{"CRITICAL", CRITICAL}, {"FATAL", CRITICAL},  {"ERROR", ERROR},
                                    {"WARN", WARNING},      {"WARNING", WARNING}, {"INFO", INFO},
                                    {"DEBUG", DEBUG},       {"NOTSET", NOTSET}};
};

LevelNames& levelNames() {
  static LevelNames* names = new LevelNames;  // outlives every logger, even at exit
  return *names;
}

}  // namespace

// A second name for a level replaces the one that is printed, while the old name is still
// understood: after addLevel(INFO, "NOTE") records show NOTE, and both "INFO" and "NOTE" resolve
// to INFO.
void addLevel(int level, const std::string& name) {
  std::lock_guard lock(levelMutex());
  levelNames().byLevel[level] = name;
  levelNames().byName[name] = level;
}

// Returns a copy, since the map entry may change once the lock is gone. A number without a name is
// still printable: 15 gives "Level 15".
std::string levelName(int level) {
  std::lock_guard lock(levelMutex());
  auto it = levelNames().byLevel.find(level);
  if (it != levelNames().byLevel.end()) return it->second;
  return "Level " + std::to_string(level);
}

// An integer need not be a known level, but a name must be, in its exact case: "info" is unknown
// unless addLevel() has added it. Booleans and null end in the TypeError.
int levelFromJson(const Json& level) {
  if (level.is_number_integer()) {
    auto value = level.get<long long>();
    // Checked in the wider type before the cast: 4294967306 is refused here, where a bare cast to
    // a 32-bit int would make it 10.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      throw ValueError("Level out of range: " + level.dump());
    }
    return static_cast<int>(value);
  }
  if (level.is_string()) {
    const auto& name = level.get_ref<const std::string&>();
    std::lock_guard lock(levelMutex());
    auto it = levelNames().byName.find(name);
    if (it == levelNames().byName.end()) throw ValueError("Unknown level: '" + name + "'");
    return it->second;
  }
  throw TypeError("Level not an integer or a valid string: " + level.dump());
}

// ---- formatter ----

namespace {

enum class Field { kAsctime, kMessage, kLevelname, kLevelno, kName };

// Either literal text or a field. For a literal only text counts; for a field, width 0 means no
// padding.
struct Piece {
  bool isField = false;
  std::string text;  // literal text
  Field field = Field::kMessage;
  bool left = false;
  std::size_t width = 0;
};

// Splits a format into pieces in output order and throws ValueError at the first thing it does not
// support. "%(levelname)-8s %(message)s" gives three pieces: levelname, left-aligned to 8, the
// literal " ", and message with width 0.
std::vector<Piece> parseFormat(const std::string& fmt) {
  static const std::map<std::string, Field> kFields{{"asctime", Field::kAsctime},
                                                    {"message", Field::kMessage},
                                                    {"levelname", Field::kLevelname},
                                                    {"levelno", Field::kLevelno},
                                                    {"name", Field::kName}};
  std::vector<Piece> pieces;
  std::string literal;
  std::size_t i = 0;
  auto flushLiteral = [&pieces, &literal] {
    if (literal.empty()) return;
    Piece piece;
    piece.text = std::move(literal);
    pieces.push_back(std::move(piece));
    // A moved-from string has no promised content, so it is emptied explicitly before the next
    // literal is gathered.
    literal.clear();
  };
  auto bad = [&fmt](const std::string& why) {
    return ValueError("Invalid format '" + fmt + "': " + why);
  };
  while (i < fmt.size()) {
    char c = fmt[i];
    if (c != '%') {
      literal += c;
      ++i;
      continue;
    }
    // Must come before the test for '(': "%%" is a literal percent sign, and both characters are
    // consumed, so that "100%%" yields "100%".
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      literal += '%';
      i += 2;
      continue;
    }
    if (i + 1 >= fmt.size() || fmt[i + 1] != '(') throw bad("a '%' must start '%(field)s'");
    auto close = fmt.find(')', i + 2);
    if (close == std::string::npos) throw bad("incomplete field");
    std::string key = fmt.substr(i + 2, close - i - 2);
    auto field = kFields.find(key);
    if (field == kFields.end()) {
      throw ValueError("Formatting field not found in record: '" + key + "'");
    }
    Piece piece;
    piece.isField = true;
    piece.field = field->second;
    i = close + 1;
    if (i < fmt.size() && fmt[i] == '-') {
      piece.left = true;
      ++i;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      piece.width = piece.width * 10 + static_cast<std::size_t>(fmt[i] - '0');
      // Tested after each digit, so a long run of digits is refused before the number can
      // overflow; it also bounds the padding made for one field.
      if (piece.width > 1000) throw bad("width too large");
      ++i;
    }
    if (i >= fmt.size()) throw bad("incomplete field");
    char conv = fmt[i++];
    // 's' fits every field, since format() turns each into text; 'd' is accepted for levelno
    // alone, the one numeric field.
    if (conv != 's' && !(conv == 'd' && piece.field == Field::kLevelno)) {
      throw bad(std::string("unsupported conversion '") + conv + "' for field '" + key + "'");
    }
    // The literal text before this field has to go out first, or the pieces would change places.
    flushLiteral();
    pieces.push_back(std::move(piece));
  }
  flushLiteral();
  return pieces;
}

}  // namespace

Formatter::Formatter(std::string format, std::string datefmt)
    : format_(std::move(format)), datefmt_(std::move(datefmt)) {
  parseFormat(format_);  // reject a bad format now, not at the first record
}

std::string Formatter::formatTime(const Record& record) const {
  using namespace std::chrono;
  // Rounds down, not towards zero, so the rest is from 0 to 999 ms even before 1970: a quarter
  // second before the epoch becomes second -1 and 750 ms.
  auto secs = floor<seconds>(record.created);
  auto ms = duration_cast<milliseconds>(record.created - secs).count();
  time_t t = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm local {};
  // Fills a struct of this call's own; localtime() would share one static buffer between threads.
  localtime_r(&t, &local);
  char buf[256];
  if (!datefmt_.empty()) {
    // strftime returns 0 when the result does not fit and leaves the buffer unspecified, so the
    // text is built from the returned length: an oversized date becomes "".
    std::size_t n = strftime(buf, sizeof buf, datefmt_.c_str(), &local);
    return std::string(buf, n);
  }
  std::size_t n = strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
  std::string text(buf, n);
  char millis[8];
  std::snprintf(millis, sizeof millis, ",%03d", static_cast<int>(ms));
  return text + millis;
}

std::string Formatter::format(const Record& record) const {
  std::string out;
  // Parsed again for each record. The constructor has already put the same text through
  // parseFormat, so a bad format shows up there.
  for (const auto& piece : parseFormat(format_)) {
    if (!piece.isField) {
      out += piece.text;
      continue;
    }
    std::string value;
    switch (piece.field) {
      case Field::kAsctime:
        value = formatTime(record);
        break;
      case Field::kMessage:
        value = record.message;
        break;
      case Field::kLevelname:
        value = levelName(record.level);
        break;
      case Field::kLevelno:
        value = std::to_string(record.level);
        break;
      case Field::kName:
        value = record.name;
        break;
    }
    // The width is a minimum counted in bytes: "INFO" at width 8 gets four blanks, and a longer
    // value is kept whole.
    if (value.size() < piece.width) {
      std::string pad(piece.width - value.size(), ' ');
      value = piece.left ? value + pad : pad + value;
    }
    out += value;
  }
  return out;
}

// ---- handlers ----

Handler::~Handler() = default;

namespace {
// Shared by all handlers. Each handler locks only its own mutex, so this needs to be atomic.
std::atomic<int> lastHandled{NOTSET};
}  // namespace

int lastHandledLevel() { return lastHandled.load(); }

// A record at exactly the handler's level passes. A refused record returns before lastHandled is
// set, so lastHandledLevel() gives the latest level that some handler took, not the highest. The
// lock is held through emit(), which keeps the lines of one handler from mixing.
void Handler::handle(const Record& record) {
  if (record.level < level_) return;
  lastHandled.store(record.level);
  std::lock_guard lock(mutex_);
  emit(record);
}

// Without a formatter the line is the bare message, with no time, level or logger name.
std::string Handler::format(const Record& record) const {
  if (formatter_) return formatter_->format(record);
  return record.message;
}

// A null stream stands for standard error. A given stream is kept as a plain pointer and used at
// each record, so it must live as long as the handler is in use.
StreamHandler::StreamHandler(std::ostream* stream) : stream_(stream) {}

void StreamHandler::emit(const Record& record) {
  // The standard error stream is looked up per record so that a test may redirect it.
  std::ostream& os = stream_ ? *stream_ : std::cerr;
  // The line break is part of the same write, and the flush after it pushes each record out before
  // the next one is handled.
  std::string line = format(record) + "\n";
  os.write(line.data(), static_cast<std::streamsize>(line.size()));
  os.flush();
}

void StreamHandler::flush() {
  std::ostream& os = stream_ ? *stream_ : std::cerr;
  os.flush();
}

// -1 means closed or not yet opened; emit() and close() both test for it.
struct FileHandler::Impl {
  int fd = -1;
};

namespace {

// Gives, for example, "[Errno 2] No such file or directory: 'run.log'".
std::string errnoText(int err, const std::string& filename) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + filename + "'";
}

}  // namespace

// Opens the file at once and throws if that fails. Mode "a" keeps what is there, "w" empties the
// file, and "x" fails if the name exists; another mode is refused before anything is opened.
FileHandler::FileHandler(const std::string& filename, const std::string& mode)
    : filename_(filename), impl_(std::make_unique<Impl>()) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  if (mode == "a") {
    // The kernel then moves each write to the current end of the file, so several writers of one
    // log do not overwrite each other.
    flags |= O_APPEND;
  } else if (mode == "w") {
    flags |= O_TRUNC;
  } else if (mode == "x") {
    flags |= O_EXCL;
  } else {
    throw ValueError("invalid mode: '" + mode + "'");
  }
  // The log is appended to, so a name planted in its place must not take the lines elsewhere
  // (a symbolic link) nor hold the run (a FIFO, a device): either is refused, named.
  const int fd = openRegularFile(filename, flags | O_NOFOLLOW, 0666);
  if (fd < 0) throw std::runtime_error(errnoText(errno, filename));
  impl_->fd = fd;
}

FileHandler::~FileHandler() { close(); }

// After close() a record is dropped without a message, so a logger that still holds this handler
// does no harm.
void FileHandler::emit(const Record& record) {
  if (impl_->fd < 0) return;
  std::string line = format(record) + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(impl_->fd, p, left);
    // A signal that interrupts the call before any byte is written is no failure; the same bytes
    // are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A log that cannot be written must not end the run; say so where someone may see it.
      std::string note = "--- Logging error ---\n" + errnoText(errno, filename_) + "\n";
      std::cerr.write(note.data(), static_cast<std::streamsize>(note.size()));
      return;
    }
    // write() may take only part of the line: if 60 of 100 bytes went out, the next turn sends the
    // remaining 40.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileHandler::flush() {}  // nothing is buffered

void FileHandler::close() {
  if (impl_ && impl_->fd >= 0) {
    ::close(impl_->fd);
    // Makes a second close(), such as the destructor's after configure() has closed the handler,
    // do nothing. Otherwise it could close an unrelated file that was given the same number.
    impl_->fd = -1;
  }
}

// ---- loggers ----

class Manager {
 public:
  static Manager& get() {
    // Never destroyed: records may still be logged while static objects are torn down.
    static Manager* manager = new Manager;
    return *manager;
  }

  // Finds or creates a logger; "" and "root" both mean the root. Loggers are held by pointer and
  // are not removed, so the returned reference stays good while the map grows.
  Logger& logger(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (name.empty() || name == "root") return root_;
    auto it = loggers_.find(name);
    if (it != loggers_.end()) return *it->second;
    auto created = std::unique_ptr<Logger>(new Logger(name));
    Logger* self = created.get();
    self->parent_ = &root_;
    // Tries ever shorter prefixes and takes the nearest existing one: for "a.b.c" first "a.b",
    // then "a", else the root. The test dot > 0 stops a name with a leading dot from making dot -
    // 1 wrap around.
    for (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0;
         dot = name.rfind('.', dot - 1)) {
      auto parent = loggers_.find(name.substr(0, dot));
      if (parent != loggers_.end()) {
        self->parent_ = parent->second.get();
        break;
      }
    }
    // Existing loggers below the new one whose parent was a shorter prefix now hang below it.
    const std::string prefix = name + ".";
    for (auto& [other, child] : loggers_) {
      // The prefix ends in a dot, so "ab" is not taken for a child of "a".
      if (other.compare(0, prefix.size(), prefix) != 0) continue;
      Logger* parent = child->parent_;
      // When "a.b" is created, "a.b.c" moves from "a" to it, while "a.b.c.d" stays under the
      // longer "a.b.c". The root is compared by address, because the length of its name says
      // nothing about its place in the tree.
      if (parent == &root_ || parent->name_.size() < name.size()) child->parent_ = self;
    }
    loggers_.emplace(name, std::move(created));
    return *self;
  }

  // Recursive because configure() holds it while calling logger(), which locks it again.
  std::recursive_mutex mutex_;
  Logger root_{"root"};
  std::map<std::string, std::unique_ptr<Logger>> loggers_;
  std::map<std::string, HandlerFactory> factories_;
  std::vector<std::shared_ptr<Handler>> configured_;  // made by the last configure()
  bool isConfigured_ = false;
  // Takes a record when no logger on its way has a handler; with its level at WARNING, lesser
  // records then go nowhere.
  StreamHandler lastResort_;

 private:
  Manager() {
    // The level that loggers left at NOTSET end up with unless a nearer ancestor sets one.
    root_.setLevel(WARNING);
    lastResort_.setLevel(WARNING);
    factories_["logging.StreamHandler"] = [](const Json& options) {
      checkHandlerOptions(options, {"stream"});
      std::ostream* stream = nullptr;
      if (options.contains("stream")) {
        const Json& s = options["stream"];
        if (s == "ext://sys.stdout") {
          stream = &std::cout;
        } else if (s != "ext://sys.stderr") {
          throw ValueError("Cannot resolve stream " + s.dump());
        }
      }
      // Null when the option is absent or names stderr, which StreamHandler takes as standard
      // error.
      return std::make_shared<StreamHandler>(stream);
    };
    factories_["logging.FileHandler"] = [](const Json& options) {
      checkHandlerOptions(options, {"filename", "mode", "encoding", "delay"});
      if (!options.contains("filename")) throw TypeError("missing option 'filename'");
      if (!options["filename"].is_string()) throw TypeError("option 'filename' must be text");
      std::string mode = "a";
      if (options.contains("mode")) {
        if (!options["mode"].is_string()) throw TypeError("option 'mode' must be text");
        mode = options["mode"].get<std::string>();
      }
      // The constructor opens the file at once, so an unusable path fails inside configure() while
      // the old setup is still in force.
      if (options.contains("delay") && options["delay"] != false && options["delay"] != 0) {
        throw ValueError("delayed opening is not supported");
      }
      // The bytes of a record are written without conversion, so a text naming another encoding is
      // refused.
      if (options.contains("encoding") && options["encoding"].is_string()) {
        auto enc = options["encoding"].get<std::string>();
        if (enc != "utf-8" && enc != "utf8" && enc != "UTF-8") {
          throw ValueError("unsupported encoding: '" + enc + "'");
        }
      }
      return std::make_shared<FileHandler>(options["filename"].get<std::string>(), mode);
    };
  }
};

// NOTSET means "ask the parent": with "a.b" unset, "a" at DEBUG and the root at WARNING, "a.b"
// gets DEBUG. The propagate flag plays no part here.
int Logger::effectiveLevel() const {
  for (const Logger* l = this; l; l = l->parent_) {
    if (l->level_ != NOTSET) return l->level_;
  }
  return NOTSET;
}

// The same handler is held once per logger, or each record would be written twice. A handler on
// both a logger and its ancestor still gets a propagated record from each.
void Logger::addHandler(std::shared_ptr<Handler> handler) {
  for (const auto& h : handlers_) {
    if (h == handler) return;
  }
  handlers_.push_back(std::move(handler));
}

void Logger::removeHandler(const std::shared_ptr<Handler>& handler) {
  std::erase(handlers_, handler);
}

void Logger::log(int level, const std::string& message) {
  // Tested first, so that a disabled message costs no escaping.
  if (!isEnabledFor(level)) return;
  emit(level, escapeControls(message));
}

// Writes several lines as one record. Each line is escaped by itself and the line breaks are added
// afterwards, so they reach the handlers as real breaks.
void Logger::logLines(int level, const std::vector<std::string>& lines) {
  if (!isEnabledFor(level)) return;
  std::string message;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) message += '\n';
    message += escapeControls(lines[i]);
  }
  emit(level, std::move(message));
}

// The logger's level was checked by the caller; ancestors' levels are not consulted, only those of
// their handlers. A DEBUG record enabled on "a.b" thus reaches the root's handlers even with the
// root at WARNING. All handlers share one record and so one time.
void Logger::emit(int level, std::string message) {
  Record record{name_, level, std::move(message), std::chrono::system_clock::now()};
  std::size_t found = 0;
  for (const Logger* l = this; l; l = l->propagate_ ? l->parent_ : nullptr) {
    // A copy, so that a handler may change the list while the record passes.
    auto handlers = l->handlers_;
    found += handlers.size();
    for (const auto& h : handlers) h->handle(record);
  }
  // Counts handlers that were present, not those that accepted: a record refused by the level of
  // the only handler does not come here.
  if (found == 0) Manager::get().lastResort_.handle(record);
}

Logger& getLogger(const std::string& name) { return Manager::get().logger(name); }

// Splits at each '\n' and keeps empty lines: "a\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    lines.emplace_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) return lines;
    at = end + 1;
  }
}

// Registering a path again replaces its factory. Handlers already made are not affected, since
// factories are looked up only in configure().
void registerHandlerClass(const std::string& dottedPath, HandlerFactory factory) {
  auto& m = Manager::get();
  std::lock_guard lock(m.mutex_);
  m.factories_[dottedPath] = std::move(factory);
}

bool hasHandlerClass(const std::string& dottedPath) {
  auto& m = Manager::get();
  std::lock_guard lock(m.mutex_);
  return m.factories_.count(dottedPath) > 0;
}

// For factories to call on their options, so that a misspelt key fails instead of being ignored.
// Null counts as no options.
void checkHandlerOptions(const Json& options, const std::vector<std::string>& known) {
  if (options.is_null()) return;
  if (!options.is_object()) throw TypeError("handler options must be a mapping");
  for (const auto& [key, value] : options.items()) {
    bool ok = false;
    for (const auto& k : known) ok = ok || k == key;
    if (!ok) throw TypeError("unexpected option '" + key + "'");
  }
}

// ---- configuration ----

namespace {

// Text is true unless empty, so the string "false" counts as true; only the JSON boolean, a zero
// or an empty value turns a flag off. Null is false.
bool truthyFlag(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// Lets a name be given as a number: 5 becomes "5". Text is taken as it is, since dump() would put
// quotes round it.
std::string keyText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// What one table entry asks of a logger, held back until the whole table has been checked. The
// has-flags tell "not given" from a given value that equals the default.
struct LoggerPlan {
  std::string name;
  bool hasLevel = false;
  int level = NOTSET;
  std::vector<std::shared_ptr<Handler>> handlers;
  bool hasPropagate = false;
  bool propagate = true;
};

// Changes no logger, so an error here leaves the setup in force alone. A null entry gives an empty
// plan, which still clears the logger's handlers when applied.
LoggerPlan planLogger(const std::string& name, const Json& cfg,
                      const std::map<std::string, std::shared_ptr<Handler>>& handlers) {
  LoggerPlan plan;
  plan.name = name;
  if (cfg.is_null()) return plan;
  if (!cfg.is_object()) throw TypeError("the entry must be a mapping");
  if (cfg.contains("level") && !cfg["level"].is_null()) {
    plan.hasLevel = true;
    plan.level = levelFromJson(cfg["level"]);
  }
  if (cfg.contains("handlers") && !cfg["handlers"].is_null()) {
    if (!cfg["handlers"].is_array()) throw TypeError("'handlers' must be a list");
    for (const auto& h : cfg["handlers"]) {
      auto it = handlers.find(keyText(h));
      if (it == handlers.end()) throw ValueError("Unable to add handler '" + keyText(h) + "'");
      plan.handlers.push_back(it->second);
    }
  }
  if (cfg.contains("propagate") && !cfg["propagate"].is_null()) {
    plan.hasPropagate = true;
    plan.propagate = truthyFlag(cfg["propagate"]);
  }
  return plan;
}

// Level and propagate change only if given, but the handlers are replaced in any case, including
// those that code added by hand.
void applyLogger(Logger& logger, const LoggerPlan& plan) {
  if (plan.hasLevel) logger.setLevel(plan.level);
  logger.clearHandlers();
  for (const auto& h : plan.handlers) logger.addHandler(h);
  if (plan.hasPropagate) logger.setPropagate(plan.propagate);
}

}  // namespace

void configure(const Json& table) {
  if (!table.is_object()) throw TypeError("the logging configuration must be a mapping");
  if (!table.contains("version")) throw ValueError("dictionary doesn't specify a version");
  if (table["version"] != 1) {
    throw ValueError("Unsupported version: " + keyText(table["version"]));
  }
  if (table.contains("incremental") && truthyFlag(table["incremental"])) {
    throw ValueError("incremental configuration is not supported");
  }
  // A missing or null section reads as an empty one, so the loops below need no special case. It
  // returns a copy, which callers keep in a named variable: items() refers to the object it walks,
  // and a temporary could be gone by then.
  auto section = [&table](const char* key) -> Json {
    if (!table.contains(key) || table[key].is_null()) return Json::object();
    if (!table[key].is_object()) throw TypeError(std::string("'") + key + "' must be a mapping");
    return table[key];
  };

  // Phase 1: build everything; nothing in force changes until it all succeeded.
  std::map<std::string, std::shared_ptr<Formatter>> formatters;
  const Json formattersTable = section("formatters");
  for (const auto& entry : formattersTable.items()) {
    // Named, not a structured binding: the lambda below captures it.
    const std::string& name = entry.key();
    const Json& cfg = entry.value();
    try {
      if (!cfg.is_object()) throw TypeError("the entry must be a mapping");
      for (const auto& [key, value] : cfg.items()) {
        if (key == "class") {
          if (value != "logging.Formatter") throw ValueError("Cannot resolve " + value.dump());
        } else if (key == "style") {
          if (value != "%") throw ValueError("Style must be '%'");
        } else if (key != "format" && key != "datefmt" && key != "validate") {
          // "validate" is let through but not read: the Formatter constructor checks the format in
          // any case.
          throw TypeError("unexpected option '" + key + "'");
        }
      }
      auto text = [&cfg](const char* key, const char* fallback) {
        if (!cfg.contains(key) || cfg[key].is_null()) return std::string(fallback);
        if (!cfg[key].is_string()) throw TypeError(std::string("'") + key + "' must be text");
        return cfg[key].get<std::string>();
      };
      formatters[name] =
          std::make_shared<Formatter>(text("format", "%(message)s"), text("datefmt", ""));
    } catch (const std::exception& e) {
      throw ValueError("Unable to configure formatter '" + name + "': " + e.what());
    }
  }

  auto& manager = Manager::get();
  // Held to the end, so other threads asking for a logger wait and do not meet a half-replaced
  // tree. The formatters above touch nothing shared and are built before it.
  std::lock_guard lock(manager.mutex_);

  std::map<std::string, std::shared_ptr<Handler>> handlers;
  // Each handler made so far, including one whose entry fails later on, so that the catch below
  // can close them all.
  std::vector<std::shared_ptr<Handler>> created;
  std::vector<LoggerPlan> plans;
  LoggerPlan rootPlan;
  bool hasRoot = table.contains("root") && !table["root"].is_null();
  try {
    const Json handlersTable = section("handlers");
    for (const auto& [name, cfg] : handlersTable.items()) {
      try {
        if (!cfg.is_object()) throw TypeError("the entry must be a mapping");
        if (!cfg.contains("class")) throw ValueError("no class given");
        std::string cls = keyText(cfg["class"]);
        auto factory = manager.factories_.find(cls);
        if (factory == manager.factories_.end()) throw ValueError("Cannot resolve '" + cls + "'");
        std::shared_ptr<Formatter> formatter;
        if (cfg.contains("formatter") && !cfg["formatter"].is_null()) {
          auto f = formatters.find(keyText(cfg["formatter"]));
          if (f == formatters.end()) {
            throw ValueError("Unable to set formatter '" + keyText(cfg["formatter"]) + "'");
          }
          formatter = f->second;
        }
        int level = NOTSET;
        // Formatter, level and filters are checked before the factory runs, so a mistake in them
        // is found before a file is opened.
        if (cfg.contains("level") && !cfg["level"].is_null()) level = levelFromJson(cfg["level"]);
        if (cfg.contains("filters") && truthyFlag(cfg["filters"])) {
          throw ValueError("filters are not supported");
        }
        Json options = Json::object();
        for (const auto& [key, value] : cfg.items()) {
          if (key != "class" && key != "level" && key != "formatter" && key != "filters") {
            // Everything that is not common to all handlers goes to the factory, which decides
            // whether it knows the key.
            options[key] = value;
          }
        }
        auto handler = factory->second(options);
        if (!handler) throw ValueError("the handler class '" + cls + "' made no handler");
        created.push_back(handler);
        handler->setLevel(level);
        if (formatter) handler->setFormatter(formatter);
        handlers[name] = handler;
      } catch (const std::exception& e) {
        throw ValueError("Unable to configure handler '" + name + "': " + e.what());
      }
    }
    if (hasRoot) {
      try {
        rootPlan = planLogger("root", table["root"], handlers);
      } catch (const std::exception& e) {
        throw ValueError(std::string("Unable to configure root logger: ") + e.what());
      }
    }
    const Json loggersTable = section("loggers");
    for (const auto& [name, cfg] : loggersTable.items()) {
      try {
        plans.push_back(planLogger(name, cfg, handlers));
      } catch (const std::exception& e) {
        throw ValueError("Unable to configure logger '" + name + "': " + e.what());
      }
    }
  } catch (...) {
    // Releases what the new handlers hold, such as open files. No logger refers to them yet, and
    // the previous handlers are still attached.
    for (auto& h : created) h->close();
    throw;
  }

  // Phase 2: replace the previous configuration.
  auto dropOld = [&manager](Logger& logger) {
    // Takes away only handlers made by the last configure(); one added by code stays unless its
    // logger is cleared below.
    for (const auto& old : manager.configured_) logger.removeHandler(old);
  };
  dropOld(manager.root_);
  for (auto& [name, logger] : manager.loggers_) dropOld(*logger);
  // Closed only after being detached from every logger, so that no logger's list keeps a closed
  // handler.
  for (auto& old : manager.configured_) old->close();
  manager.configured_ = created;

  // Collected before manager.logger() below can create more, so only loggers that were there
  // before this call are candidates for a fresh start.
  std::vector<std::string> existing;
  for (const auto& [name, logger] : manager.loggers_) existing.push_back(name);
  if (hasRoot) applyLogger(manager.root_, rootPlan);
  std::vector<std::string> named;
  for (const auto& plan : plans) {
    Logger& logger = manager.logger(plan.name);
    // An entry called "root" or "" in "loggers" lands on the root and, coming later, overrides the
    // "root" section. It is not put in named, because the root is not a prefix of other names.
    if (&logger == &manager.root_) {
      applyLogger(logger, plan);
      continue;
    }
    named.push_back(logger.name());
    applyLogger(logger, plan);
  }
  // Existing loggers below a named one start afresh, so the named one decides for them.
  for (const auto& name : existing) {
    bool isNamed = false;
    bool below = false;
    for (const auto& n : named) {
      isNamed = isNamed || n == name;
      // Compares one character more than the name: with "app" named, "app.db" matches "app." but
      // "apple" does not.
      below = below || name.compare(0, n.size() + 1, n + ".") == 0;
    }
    // A logger with its own entry keeps what that entry gave it, even below another named one;
    // loggers outside the named branches keep their level and propagation.
    if (isNamed || !below) continue;
    Logger& logger = *manager.loggers_.at(name);
    logger.setLevel(NOTSET);
    logger.clearHandlers();
    logger.setPropagate(true);
  }
  manager.isConfigured_ = true;
}

bool isConfigured() {
  auto& m = Manager::get();
  std::lock_guard lock(m.mutex_);
  return m.isConfigured_;
}

// Loggers are reset but not removed, since references from getLogger() may still be held.
// Registered handler classes and added level names stay as well.
void resetForTests() {
  auto& m = Manager::get();
  std::lock_guard lock(m.mutex_);
  for (auto& h : m.configured_) h->close();
  m.configured_.clear();
  auto reset = [](Logger& logger) {
    logger.clearHandlers();
    logger.setLevel(NOTSET);
    logger.setPropagate(true);
  };
  reset(m.root_);
  // The reset leaves the root at NOTSET, so its starting level has to be put back as in Manager's
  // constructor.
  m.root_.setLevel(WARNING);
  for (auto& [name, logger] : m.loggers_) reset(*logger);
  m.isConfigured_ = false;
}

}  // namespace platform::log
