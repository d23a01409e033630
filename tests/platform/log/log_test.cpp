/*
 * Drives the logging library from logger names down to the bytes its handlers write. A record
 * passes its logger's effective level, then goes to the handlers of that logger and of its
 * ancestors until one stops propagation, and each handler applies its own threshold and formatter.
 * JSON tables configure these handlers, and the tests read the outcome back through capture
 * handlers looked up by id, a captured stderr or files in temporary folders. Loggers and handlers
 * are process-wide state, so the fixture resets them around every test.
 */
#include "platform/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <regex>

#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/log_support.h"
#include "tests/support/sys_support.h"

namespace log_test {

namespace {

namespace log = platform::log;
using orvik::test::capturedHandler;
using orvik::test::fileText;
using platform::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LogTest : public ::testing::Test {
 protected:
  // The capture class has to be registered before a test applies its table, since configure()
  // throws on a class name it cannot resolve.
  void SetUp() override {
    log::resetForTests();
    orvik::test::registerCaptureHandler();
  }
  void TearDown() override { log::resetForTests(); }
};

// The id is what capturedHandler() looks up later. The formatter name obliges the table to define
// "plain", as an undefined formatter makes configure() throw.
Json capture(const std::string& id, int level) {
  return {{"class", "test.CaptureHandler"}, {"id", id}, {"level", level}, {"formatter", "plain"}};
}

// A table shaped like the tools' own: one console on the root and on "app", which does not
// propagate, and three more handlers of rising thresholds on "app".
Json appTable() {
  Json t = Json::object();
  t["version"] = 1;
  t["formatters"] = {{"plain", {{"format", "%(name)s:%(message)s"}}}};
  t["handlers"] = Json::object();
  t["handlers"]["console"] = capture("console", log::WARNING);
  t["handlers"]["info"] = capture("info", log::INFO);
  t["handlers"]["warn"] = capture("warn", log::WARNING);
  t["handlers"]["tally"] = capture("tally", log::ERROR);
  // The root's CRITICAL is also the level that loggers outside "app" inherit. Since "app" has the
  // console itself, its propagate 0 keeps a critical record from being written there twice.
  t["root"] = {{"handlers", {"console"}}, {"level", log::CRITICAL}};
  t["loggers"] = {{"app",
                   {{"handlers", {"console", "info", "warn", "tally"}},
                    {"level", log::DEBUG},
                    {"propagate", 0}}}};
  return t;
}

TEST_F(LogTest, ParentIsTheLongestExistingPrefixAndNewLoggersAdoptTheirChildren) {
  log::Logger& root = log::getLogger();
  EXPECT_EQ(&log::getLogger("root"), &root);
  EXPECT_EQ(root.name(), "root");

  log::Logger& deep = log::getLogger("tree.a.b.c");
  log::Logger& sibling = log::getLogger("tree.ax.y");  // "tree.a" is no dotted prefix of it
  EXPECT_EQ(deep.parent(), &root);

  // deep was made while no logger stood between it and the root, so creating "tree.a" has to
  // rewrite its parent. Addresses are compared, so a logger must stay where it is while others are
  // added.
  log::Logger& a = log::getLogger("tree.a");
  EXPECT_EQ(deep.parent(), &a);
  EXPECT_EQ(sibling.parent(), &root);
  EXPECT_EQ(a.parent(), &root);

  log::Logger& ab = log::getLogger("tree.a.b");
  EXPECT_EQ(deep.parent(), &ab);
  EXPECT_EQ(ab.parent(), &a);

  // A logger made above an existing chain takes the top of it only.
  log::Logger& tree = log::getLogger("tree");
  // Both loggers hung directly off the root until now, so they move under "tree". deep already has
  // the nearer "tree.a.b" and must not be pulled up.
  EXPECT_EQ(a.parent(), &tree);
  EXPECT_EQ(sibling.parent(), &tree);
  EXPECT_EQ(deep.parent(), &ab);
  EXPECT_EQ(&log::getLogger("tree.a.b.c"), &deep);
}

TEST_F(LogTest, EffectiveLevelComesFromTheNearestAncestorWithOne) {
  log::Logger& root = log::getLogger();
  log::Logger& child = log::getLogger("lv.child.leaf");
  log::Logger& mid = log::getLogger("lv.child");
  EXPECT_EQ(child.effectiveLevel(), log::WARNING);  // the root's initial level
  mid.setLevel(log::DEBUG);
  EXPECT_EQ(child.effectiveLevel(), log::DEBUG);
  EXPECT_TRUE(child.isEnabledFor(log::DEBUG));
  // With NOTSET on each logger up to the root, the search finds no level and yields NOTSET itself,
  // not the initial WARNING.
  root.setLevel(log::NOTSET);
  mid.setLevel(log::NOTSET);
  EXPECT_EQ(child.effectiveLevel(), log::NOTSET);
}

TEST_F(LogTest, LevelNamesAndLevelsFromTables) {
  // The pair works in both directions: 15 prints as DETAIL, and DETAIL in a table reads as 15. A
  // number without a name, such as 25, is still accepted as a level.
  log::addLevel(15, "DETAIL");
  EXPECT_EQ(log::levelName(log::WARNING), "WARNING");
  EXPECT_EQ(log::levelName(15), "DETAIL");
  EXPECT_EQ(log::levelName(25), "Level 25");
  EXPECT_EQ(log::levelFromJson(25), 25);
  EXPECT_EQ(log::levelFromJson("DETAIL"), 15);
  EXPECT_EQ(log::levelFromJson("WARN"), log::WARNING);
  EXPECT_EQ(log::levelFromJson("CRITICAL"), log::CRITICAL);
  EXPECT_THROW(log::levelFromJson("info"), platform::ValueError);  // names are case-sensitive
  EXPECT_THROW(log::levelFromJson("LOUD"), platform::ValueError);
  // The JSON type is judged before the value: a float, a boolean or null is a TypeError even where
  // it could convert to an integer, while a string that names no level is a ValueError.
  EXPECT_THROW(log::levelFromJson(20.0), platform::TypeError);
  EXPECT_THROW(log::levelFromJson(true), platform::TypeError);
  EXPECT_THROW(log::levelFromJson(nullptr), platform::TypeError);
}

TEST_F(LogTest, RecordsRouteByLoggerLevelPropagationAndHandlerThresholds) {
  log::Logger& early = log::getLogger("app.early");
  early.setLevel(log::ERROR);  // a named logger's existing children start afresh
  log::configure(appTable());
  EXPECT_TRUE(log::isConfigured());
  // The DEBUG seen here is inherited from "app"; had the logger kept its own ERROR, that would
  // have been the nearer level.
  EXPECT_EQ(early.effectiveLevel(), log::DEBUG);

  // Traced for WARNING from "app.mod": the level DEBUG of "app" lets it in, console, info and warn
  // take it, and tally with its ERROR threshold drops it. DEBUG also passes the logger but lies
  // below all four thresholds. From "outside", the root's CRITICAL stops the four lower levels
  // before any handler is asked.
  for (int level : {log::DEBUG, log::INFO, log::WARNING, log::ERROR, log::CRITICAL}) {
    log::getLogger("app.mod").log(level, log::levelName(level));
    log::getLogger("outside").log(level, log::levelName(level));
  }
  EXPECT_THAT(
      capturedHandler("console")->lines,
      ElementsAre("app.mod:WARNING", "app.mod:ERROR", "app.mod:CRITICAL", "outside:CRITICAL"));
  EXPECT_THAT(capturedHandler("info")->lines,
              ElementsAre("app.mod:INFO", "app.mod:WARNING", "app.mod:ERROR", "app.mod:CRITICAL"));
  EXPECT_THAT(capturedHandler("warn")->lines,
              ElementsAre("app.mod:WARNING", "app.mod:ERROR", "app.mod:CRITICAL"));
  EXPECT_THAT(capturedHandler("tally")->lines, ElementsAre("app.mod:ERROR", "app.mod:CRITICAL"));

  // One handler defined once is one object wherever the table attaches it.
  EXPECT_EQ(log::getLogger().handlers().at(0), log::getLogger("app").handlers().at(0));
}

TEST_F(LogTest, PropagationReachesEveryAncestorUntilOneStopsIt) {
  auto top = std::make_shared<orvik::test::CaptureHandler>();
  auto mid = std::make_shared<orvik::test::CaptureHandler>();
  auto leaf = std::make_shared<orvik::test::CaptureHandler>();
  log::getLogger().addHandler(top);
  log::getLogger("prop.mid").addHandler(mid);
  log::Logger& logger = log::getLogger("prop.mid.leaf");
  logger.addHandler(leaf);
  logger.addHandler(leaf);  // attached once only
  logger.warning("one");
  // Turning propagation off on "prop.mid" stops records above it, not at it: its own handler still
  // receives "two", and only the root's handler misses it.
  log::getLogger("prop.mid").setPropagate(false);
  logger.warning("two");
  EXPECT_THAT(leaf->lines, ElementsAre("one", "two"));
  EXPECT_THAT(mid->lines, ElementsAre("one", "two"));
  EXPECT_THAT(top->lines, ElementsAre("one"));
}

TEST_F(LogTest, ARecordThatFindsNoHandlerGoesToStderrFromWarningOn) {
  log::Logger& logger = log::getLogger("nohandler");
  // DEBUG on the logger makes sure that "quiet" is not stopped by the logger's level, so its
  // absence shows the WARNING threshold of the stderr fallback.
  logger.setLevel(log::DEBUG);
  orvik::test::CaptureCerr err;
  logger.info("quiet");
  logger.warning("loud");
  EXPECT_EQ(err.str(), "loud\n");
}

// A value from a file, a tag or an answer never starts, erases, colours or reorders a line of
// any handler (console, file, a handler without a formatter): what would is escaped as repr
// escapes it, once per record, and printable text, non-ASCII and backslashes included, stays
// byte for byte. A record of several lines keeps the breaks its caller made, not a value's.
TEST_F(LogTest, AValueCannotStartMoveColourOrReorderALineOfAnyHandler) {
  testsupport::TempDir dir;
  Json t = Json::object();
  t["version"] = 1;
  t["formatters"] = {{"simple", {{"format", "%(message)s"}}},
                     {"simpleTime", {{"format", "%(asctime)s %(message)s"}}},
                     {"report", {{"format", "%(asctime)s - %(message)s"}}}};
  t["handlers"] = Json::object();
  t["handlers"]["console"] = {{"class", "logging.StreamHandler"}, {"formatter", "simple"}};
  t["handlers"]["log"] = {{"class", "logging.FileHandler"},
                          {"formatter", "simpleTime"},
                          {"filename", dir.file("a.log")}};
  t["handlers"]["res"] = {
      {"class", "logging.FileHandler"}, {"formatter", "report"}, {"filename", dir.file("v.res")}};
  // This handler has no formatter and receives the message as it is, so escaping done only inside
  // a formatter would fail here.
  t["handlers"]["bare"] = {{"class", "test.CaptureHandler"}, {"id", "bare"}};
  t["loggers"] = {{"app", {{"handlers", {"console", "log", "res", "bare"}}, {"level", log::INFO}}}};
  orvik::test::CaptureCerr err;
  log::configure(t);
  log::Logger& logger = log::getLogger("app.part");

  // Valid UTF-8 is escaped per code point, invalid input per byte: C2 9B is the one character
  // U+009B and shows as \x9b, while FF C0 8A shows as three escapes. The literal is split after
  // \x9b because a hex escape takes in as many hex digits as follow, and would swallow the "1" of
  // "1m".
  const struct {
    std::string value, shown;
  } cases[] = {
      {"web\nERROR **Error** forged", "web\\nERROR **Error** forged"},
      {"a\rINFO forged\r\n", "a\\rINFO forged\\r\\n"},
      {"x\ty\x0b\x0c\b", "x\\ty\\x0b\\x0c\\x08"},
      {"\x1b[2K\x1b[31mred\x1b[0m\x07\x7f", "\\x1b[2K\\x1b[31mred\\x1b[0m\\x07\\x7f"},
      {"c1 \xc2\x9b"
       "1m \xc2\x85next",
       "c1 \\x9b1m \\x85next"},
      {"\u202eevil\u202c \u202a\u202b\u202d", "\\u202eevil\\u202c \\u202a\\u202b\\u202d"},
      {"\u2066iso\u2069 \u2067\u2068 \u200e\u200f \u061c",
       "\\u2066iso\\u2069 \\u2067\\u2068 \\u200e\\u200f \\u061c"},
      {"line\u2028sep\u2029", "line\\u2028sep\\u2029"},
      {"bad\xff\xc0\x8a", "bad\\xff\\xc0\\x8a"},
      {"caf\u00e9 \u2013 Z\u00fcrich \u6771\u4eac \u05e9\u05dc\u05d5\u05dd a\\nb\u00a0'\"",
       "caf\u00e9 \u2013 Z\u00fcrich \u6771\u4eac \u05e9\u05dc\u05d5\u05dd a\\nb\u00a0'\""},
  };
  std::vector<std::string> shown;
  for (const auto& c : cases) {
    logger.warning("name " + c.value + " end");
    shown.push_back("name " + c.shown + " end");
  }
  // Each element is one line of a single record, and the breaks between elements are real. The
  // break inside the third element came with a value, so it is escaped and the record still has
  // four lines.
  logger.logLines(log::WARNING, {"- head", "{", "  \"k\": \"v\nERROR forged\"", "}"});
  const std::string lines = "- head\n{\n  \"k\": \"v\\nERROR forged\"\n}";
  // Resetting before the comparisons ends this configuration's output, so the files are read in
  // their final state. The capture handler can still be found by its id afterwards.
  log::resetForTests();

  const std::string message = [&] {
    std::string text;
    for (const auto& s : shown) text += s + "\n";
    return text;
  }();
  EXPECT_EQ(err.str(), message + lines + "\n");
  std::vector<std::string> bare = shown;
  // The capture handler stores one entry per record, so the four-line record counts as one entry
  // with its breaks inside.
  bare.push_back(lines);
  EXPECT_EQ(orvik::test::capturedHandler("bare")->lines, bare);
  // Each file line is the time, the handler's separator and the message: one line per record,
  // and the caller's own breaks.
  const std::regex time(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})", std::regex::multiline);
  // Times vary between runs, so each one at the start of a line is replaced by "T". The four-line
  // record is expected to carry a single "T" on its first line; a time repeated on the following
  // lines would show up as extra ones.
  for (const auto& [file, separator] : {std::pair{"a.log", " "}, std::pair{"v.res", " - "}}) {
    std::string expected;
    for (const auto& s : shown) expected += "T" + std::string(separator) + s + "\n";
    expected += "T" + std::string(separator) + lines + "\n";
    EXPECT_EQ(std::regex_replace(fileText(dir.file(file)), time, "T"), expected) << file;
  }
}

TEST_F(LogTest, FormatterFields) {
  const char* oldTz = getenv("TZ");
  // The value is copied before setenv() runs, because the pointer from getenv() may no longer be
  // valid after it. From then on oldTz serves only to tell whether the variable was set.
  std::string saved = oldTz ? oldTz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  log::addLevel(15, "DETAIL");
  log::Record record{"orvik.basekit", 15, "hello 100%",
                     std::chrono::system_clock::time_point(
                         std::chrono::milliseconds(1767323045007))};  // 2026-01-02 03:04:05.007 UTC
  struct Case {
    std::string format;
    std::string datefmt;
    std::string expected;
  };
  // DETAIL has six letters, so %-8s adds two spaces after it and %7s one before it. The percent
  // sign in "hello 100%" belongs to the message and is not read as a format. A date format
  // replaces the default time entirely, milliseconds included.
  for (const auto& c : std::vector<Case>{
           {"%(asctime)s %(message)s", "", "2026-01-02 03:04:05,007 hello 100%"},
           {"%(message)s", "", "hello 100%"},
           {"[%(levelname)-8s] %(name)s %(levelno)d %%", "", "[DETAIL  ] orvik.basekit 15 %"},
           {"%(levelname)7s|", "", " DETAIL|"},
           {"%(asctime)s", "%d/%m/%Y", "02/01/2026"},
       }) {
    EXPECT_EQ(log::Formatter(c.format, c.datefmt).format(record), c.expected) << c.format;
  }
  // An unset TZ and an empty one mean different time zones, so a variable that was not there is
  // removed again instead of being set to "".
  if (oldTz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // A format is checked when the formatter is built, before there is any record. In turn these are
  // an unknown field, a conversion without a field name, a field without a conversion, a stray
  // percent sign and a number conversion for a text field.
  for (const char* bad : {"%(msg)s", "%s", "%(message)", "100% sure", "%(message)d"}) {
    EXPECT_THROW(log::Formatter{bad}, platform::ValueError) << bad;
  }
}

TEST_F(LogTest, FileHandlerAppendsOrTruncatesAndReportsTheFileItCannotOpen) {
  testsupport::TempDir dir;
  std::string path = dir.write("app.log", "earlier\n");
  log::Record record{"x", log::INFO, "new", std::chrono::system_clock::now()};
  {
    // The inner scope destroys the handler, and with it the open file, before the content is read
    // back.
    log::FileHandler append(path, "a");
    append.handle(record);
  }
  EXPECT_EQ(fileText(path), "earlier\nnew\n");
  {
    log::FileHandler truncate(path, "w");
    truncate.handle(record);
    truncate.close();
    truncate.handle(record);  // dropped once closed
  }
  EXPECT_EQ(fileText(path), "new\n");
  try {
    // The constructor opens the file itself, so a bad path is reported here and not at the first
    // record.
    log::FileHandler missing(dir.file("no/such/dir.log"));
    FAIL() << "opened a file in a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("No such file or directory: '" + dir.file("no/such/dir.log")));
  }
}

// A log name planted in the folder neither takes the lines elsewhere (a symbolic link) nor holds
// the run (a FIFO): the handler refuses it, named, and the file the link points at is untouched.
TEST_F(LogTest, FileHandlerRefusesALinkOrAFifoInPlaceOfItsFile) {
  testsupport::TempDir dir;
  const std::string elsewhere = dir.write("elsewhere", "kept\n");
  std::filesystem::create_symlink(elsewhere, dir.file("linked.log"));
  ASSERT_EQ(mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
  for (const auto& [name, kind] :
       {std::pair{"linked.log", "a symbolic link"}, std::pair{"fifo.log", "a FIFO"}}) {
    // Both modes are tried because "w" does the greater harm: if the link were followed on
    // opening, the target would be emptied before a line was written. The check of its content
    // after the loop covers that.
    for (const char* mode : {"a", "w"}) {
      try {
        log::FileHandler handler(dir.file(name), mode);
        ADD_FAILURE() << "opened " << name;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), "\"" + dir.file(name) + "\" is " + kind + ", not a regular file");
      }
    }
  }
  EXPECT_EQ(fileText(elsewhere), "kept\n");
}

TEST_F(LogTest, ConfigureErrorsNameWhatFailed) {
  testsupport::TempDir dir;
  struct Case {
    std::string what;
    // Each change spoils a valid table in one place, so the message can be tied to that place
    // alone.
    std::function<void(Json&)> change;
    std::string message;
  };
  std::string badFile = dir.file("missing/orvik.log");
  std::vector<Case> cases{
      {"no version", [](Json& t) { t.erase("version"); }, "dictionary doesn't specify a version"},
      {"version 2", [](Json& t) { t["version"] = 2; }, "Unsupported version: 2"},
      {"file in a missing folder",
       [&](Json& t) {
         // No logger in the table names this handler, yet it has to fail: handlers are built
         // because they are defined, not because they are used.
         t["handlers"]["logConsoleHandler"] = {
             {"class", "logging.FileHandler"}, {"filename", badFile}, {"mode", "a"}};
       },
       "Unable to configure handler 'logConsoleHandler': [Errno 2] No such file or directory: '" +
           badFile + "'"},
      {"unknown class", [](Json& t) { t["handlers"]["info"]["class"] = "no.Such"; },
       "Unable to configure handler 'info': Cannot resolve 'no.Such'"},
      {"unknown level name", [](Json& t) { t["handlers"]["warn"]["level"] = "LOUD"; },
       "Unable to configure handler 'warn': Unknown level: 'LOUD'"},
      {"unknown formatter", [](Json& t) { t["handlers"]["warn"]["formatter"] = "fancy"; },
       "Unable to configure handler 'warn': Unable to set formatter 'fancy'"},
      {"option the class does not take", [](Json& t) { t["handlers"]["warn"]["colour"] = 1; },
       "Unable to configure handler 'warn': unexpected option 'colour'"},
      {"bad format", [](Json& t) { t["formatters"]["plain"]["format"] = "%(when)s"; },
       "Unable to configure formatter 'plain': Formatting field not found in record: 'when'"},
      {"logger names an unknown handler", [](Json& t) { t["loggers"]["app"]["handlers"][1] = "x"; },
       "Unable to configure logger 'app': Unable to add handler 'x'"},
      {"root names an unknown handler", [](Json& t) { t["root"]["handlers"][0] = "y"; },
       "Unable to configure root logger: Unable to add handler 'y'"},
  };

  // This is the configuration that must survive each failure below. The tables in the loop are
  // built afresh, so one case's change does not leak into the next.
  log::configure(appTable());
  for (const auto& c : cases) {
    Json table = appTable();
    for (const auto& id : {"console", "info", "warn", "tally"}) {
      // Handlers built before the failure register under new ids. With the old ids they could
      // replace the ones in force, and the lookup of "info" below might then find a handler of the
      // rejected table.
      table["handlers"][id]["id"] = std::string("new-") + id;
    }
    c.change(table);
    try {
      log::configure(table);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
    }
    // The configuration in force stays as it was.
    log::getLogger("app").error(c.what);
    // The line has to arrive through the old handler with the old format, which gives "app:" and
    // the case's name. A table half applied would lose it or write it differently.
    EXPECT_EQ(capturedHandler("info")->lines.back(), "app:" + c.what);
  }
  // The failed attempt must not have created the missing folder on the way.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
}

TEST_F(LogTest, ConfiguringAgainReplacesAndClosesTheOldHandlers) {
  testsupport::TempDir dir;
  // Two file names let the test see which configuration wrote a line. With no formatter in the
  // table, a file line is just the message.
  auto table = [&dir](const std::string& file) {
    Json t = {{"version", 1}};
    t["handlers"] = {
        {"file",
         {{"class", "logging.FileHandler"}, {"filename", dir.file(file)}, {"level", "INFO"}}}};
    t["loggers"] = {{"re", {{"handlers", {"file"}}, {"level", "DEBUG"}, {"propagate", false}}}};
    return t;
  };
  log::configure(table("first.log"));
  // This shared pointer keeps the handler alive after the second configure(), so that it can be
  // called once more when it is already closed.
  std::shared_ptr<log::Handler> first = log::getLogger("re").handlers().at(0);
  log::getLogger("re.x").info("one");
  // The logger's DEBUG lets this record in and the handler's INFO drops it, so it must be missing
  // from first.log.
  log::getLogger("re.x").debug("below the handler");

  Json second = table("second.log");
  second["loggers"] = Json::object();  // "re" no longer named: it just loses the old handler
  second["root"] = {{"handlers", {"file"}}, {"level", log::INFO}};
  log::configure(second);
  EXPECT_TRUE(log::getLogger("re").handlers().empty());
  log::getLogger("re.x").info("lost: \"re\" keeps its propagation off");
  log::getLogger("fresh").info("two");
  // The handler is called directly, past all loggers. ERROR is above its INFO threshold, so only
  // its being closed keeps the line out of the file.
  first->handle(log::Record{"re", log::ERROR, "after close", std::chrono::system_clock::now()});

  EXPECT_EQ(fileText(dir.file("first.log")), "one\n");
  EXPECT_EQ(fileText(dir.file("second.log")), "two\n");
}

TEST_F(LogTest, RegisteredClassesGetTheirOptionsAndTheTableSetsLevelAndFormatter) {
  Json seen;
  // The factory holds a reference to the local variable, so no table may name this class once the
  // test body has ended.
  log::registerHandlerClass("my.Handler", [&seen](const Json& options) {
    seen = options;
    return std::make_shared<orvik::test::CaptureHandler>();
  });
  EXPECT_TRUE(log::hasHandlerClass("my.Handler"));
  EXPECT_TRUE(log::hasHandlerClass("logging.StreamHandler"));
  Json t = {{"version", 1}};
  t["formatters"] = {{"lv", {{"format", "%(levelname)s %(message)s"}}}};
  t["handlers"] = {{"mine",
                    {{"class", "my.Handler"},
                     {"level", "ERROR"},
                     {"formatter", "lv"},
                     {"target", "x"},
                     {"size", 3}}}};
  t["root"] = {{"handlers", {"mine"}}, {"level", "DEBUG"}};
  log::configure(t);
  // class, level and formatter are used by configure() itself and taken out, so the factory sees
  // just the options that belong to its class.
  EXPECT_EQ(seen, Json({{"target", "x"}, {"size", 3}}));
  auto handler =
      std::dynamic_pointer_cast<orvik::test::CaptureHandler>(log::getLogger().handlers().at(0));
  // The cast yields null if the handler is of another type, and the lines below dereference it, so
  // the test must stop here in that case.
  ASSERT_TRUE(handler);
  EXPECT_EQ(handler->level(), log::ERROR);
  // The root's DEBUG admits both records, so it is the handler's ERROR, set from the table and not
  // by the factory, that drops the warning.
  log::getLogger("reg").warning("no");
  log::getLogger("reg").critical("yes");
  EXPECT_THAT(handler->lines, ElementsAre("CRITICAL yes"));
}

}  // namespace

}  // namespace log_test
