/*
 * Checks the command-line parser from declaration to result: a Parser is told its positionals,
 * options and flags, then parse either returns an Args to query by name or throws sys::Exit. Usage
 * errors carry status 2 and write to stderr, while help carries status 0 and writes to the
 * captured out stream. The tests therefore catch the exit and compare the status and the text
 * together. Most expected texts are compared whole, so a change in wording, spacing or declaration
 * order shows up here.
 */
#include "platform/cli/cli.h"

#include <gtest/gtest.h>

#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "tests/support/sys_support.h"

namespace cli_test {

namespace {

using platform::Json;
using platform::cli::Args;
using platform::cli::Parser;

// The positional is stored as file_path but shown to the user as yaml_file_path. An option is
// stored under its long name without the dashes, so -f and --force both set "force".
Parser toolParser() {
  Parser p("A helper tool", "orvik.tool");
  p.positional("file_path", "", "yaml_file_path")
      .option("--yaml_file", "specify input <yaml_file>")
      .option("--region", "", std::string("us-east-1"))
      .flag("--dry_run", "Dry run logic")
      .flag("-f,--force", "force it");
  return p;
}

TEST(Cli, ParsesFlagsOptionsAndPositionals) {
  struct Case {
    std::vector<std::string> argv;
    Json expected;
  };
  // An option left out is null unless it was declared with a default, as region was; a flag left
  // out is false.
  const std::vector<Case> cases = {
      {{"x.yaml"},
       {{"file_path", "x.yaml"},
        {"yaml_file", nullptr},
        {"region", "us-east-1"},
        {"dry_run", false},
        {"force", false}}},
      {{"--dry_run", "x.yaml", "--yaml_file", "a.yaml", "--region", "eu-west-1"},
       {{"file_path", "x.yaml"},
        {"yaml_file", "a.yaml"},
        {"region", "eu-west-1"},
        {"dry_run", true},
        {"force", false}}},
      {{"--yaml_file=a b.yaml", "-f", "x"},
       {{"file_path", "x"},
        {"yaml_file", "a b.yaml"},
        {"region", "us-east-1"},
        {"dry_run", false},
        {"force", true}}},
      // An empty value is a value; a repeated option keeps the last one.
      {{"--yaml_file", "", "x", "--region", "a", "--region", "b", "--force"},
       {{"file_path", "x"},
        {"yaml_file", ""},
        {"region", "b"},
        {"dry_run", false},
        {"force", true}}},
      // Values that begin with a dash but are no option names.
      {{"--region", "-1", "--yaml_file", "-", "x"},
       {{"file_path", "x"},
        {"yaml_file", "-"},
        {"region", "-1"},
        {"dry_run", false},
        {"force", false}}},
  };
  for (const auto& c : cases) {
    const Args args = toolParser().parse(c.argv);
    // Comparing the dumped text makes the order of the keys count as well: they come in the order
    // toolParser declares them, not the order of argv.
    EXPECT_EQ(args.toJson().dump(), c.expected.dump()) << Json(c.argv).dump();
  }
}

TEST(Cli, Accessors) {
  const Args args = toolParser().parse({"--yaml_file", "", "x"});
  EXPECT_FALSE(args.flag("dry_run"));
  // An option given as an empty string is still present, so get and has must not treat it like a
  // missing one.
  EXPECT_EQ(args.get("yaml_file"), std::optional<std::string>(""));
  EXPECT_TRUE(args.has("yaml_file"));
  EXPECT_EQ(args.value("region"), "us-east-1");
  EXPECT_EQ(args.get("file_path"), std::optional<std::string>("x"));
  const Args bare = toolParser().parse({"x"});
  EXPECT_FALSE(bare.has("yaml_file"));
  EXPECT_EQ(bare.get("yaml_file"), std::nullopt);
  // The fallback is used because the option was not given and has no default of its own.
  EXPECT_EQ(bare.value("yaml_file", "fallback"), "fallback");
  // Asking for a name that was never declared throws, rather than reading as an unset flag.
  EXPECT_THROW(bare.flag("no_such"), platform::KeyError);
}

// A repeatable option keeps every value in the order given, also where its values lie between
// other options; not given, it has none. It takes one value each time, as an option does.
TEST(Cli, ARepeatableOptionKeepsEveryValue) {
  Parser p("", "orvik.tool");
  p.repeatable("--as_found", "", "VPC").flag("--revert");
  // Covers both spellings, "--as_found x" and "--as_found=x", with a flag between them and an
  // empty last value that must be kept.
  EXPECT_EQ(p.parse({"--as_found", "vpc-1", "--revert", "--as_found=vpc-2", "--as_found", ""})
                .all("as_found"),
            (std::vector<std::string>{"vpc-1", "vpc-2", ""}));
  const Args none = p.parse({"--revert"});
  EXPECT_TRUE(none.all("as_found").empty());
  EXPECT_FALSE(none.has("as_found"));
  EXPECT_EQ(p.usage(), "usage: orvik.tool [-h] [--as_found VPC] [--revert]\n");
  testing::internal::CaptureStderr();
  // --revert is a declared name, so it is not taken as the value, unlike the "-1" accepted for
  // --region above.
  EXPECT_THROW(p.parse({"--as_found", "--revert"}), platform::sys::Exit);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("argument --as_found: expected one argument"),
      std::string::npos);
}

TEST(Cli, UsageErrorsPrintUsageAndExitTwo) {
  // Options come before positionals here although toolParser declares the positional first. The
  // value's placeholder is the option name in capitals, and -f,--force is shown by its short form
  // alone.
  const std::string usage =
      "usage: orvik.tool [-h] [--yaml_file YAML_FILE] [--region REGION] [--dry_run] [-f] "
      "yaml_file_path\n";
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // In the --bogus row "x" fills the positional, so the unknown option is the one thing left to
  // report.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: yaml_file_path"},
      {{"x", "y"}, "unrecognized arguments: y"},
      {{"--bogus", "x"}, "unrecognized arguments: --bogus"},
      {{"x", "--yaml_file"}, "argument --yaml_file: expected one argument"},
      {{"--yaml_file", "--dry_run", "x"}, "argument --yaml_file: expected one argument"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    // Starts at a value that parse does not exit with, so a row that returns normally fails the
    // check on 2 below.
    int status = -1;
    try {
      toolParser().parse(c.argv);
    } catch (const platform::sys::Exit& e) {
      status = e.status;
    }
    EXPECT_EQ(status, 2) << Json(c.argv).dump();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              usage + "orvik.tool: error: " + c.error + "\n")
        << Json(c.argv).dump();
  }
}

TEST(Cli, HelpGoesToOutAndExitsZero) {
  Parser p("Delete route in VPC route table(s)", "orvik.drop_path");
  p.flag("--dry_run", "Dry run drop_path logic and show what will be done")
      .positional("accountId")
      .positional("vpcId", "", "vpc_id")
      .positional("cidrs", "list of comma separated cidr")
      .option("--yaml_file", "specify input <yaml_file>");
  testsupport::CaptureOut out;
  int status = -1;
  try {
    // None of the three required positionals is given: help must win over the missing-argument
    // error.
    p.parse({"--dry_run", "--help"});
  } catch (const platform::sys::Exit& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 0);
  // Help texts start at column 24. "--yaml_file YAML_FILE" with its indent takes 23 columns, which
  // leaves too small a gap, so its help moves to the next line.
  EXPECT_EQ(
      out.str(),
      "usage: orvik.drop_path [-h] [--dry_run] [--yaml_file YAML_FILE] accountId vpc_id cidrs\n"
      "\n"
      "Delete route in VPC route table(s)\n"
      "\n"
      "positional arguments:\n"
      "  accountId\n"
      "  vpc_id\n"
      "  cidrs                 list of comma separated cidr\n"
      "\n"
      "options:\n"
      "  -h, --help            show this help message and exit\n"
      "  --dry_run             Dry run drop_path logic and show what will be done\n"
      "  --yaml_file YAML_FILE\n"
      "                        specify input <yaml_file>\n");
}

TEST(Cli, ProgramNameComesFromTheRunningCommand) {
  platform::sys::setProgramName("orvik.cleanup");
  EXPECT_EQ(Parser("d").usage(), "usage: orvik.cleanup [-h]\n");
  // The program name is shared by the whole process, so it is cleared for the tests that run
  // later.
  platform::sys::setProgramName("");
}

}  // namespace

}  // namespace cli_test
