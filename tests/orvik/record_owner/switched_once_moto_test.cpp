// A VPC switched once, on the trial with two files that name it: the original (cfgA) and a copy
// beside it (cfgC), each with records of its own (tmp_folder_id YAML_ID), sharing the Terraform
// output. One road, a row per step: a forward of the copy before its discovery, or whose
// discovery.json lacks the VPC, is refused before its first change; so is a forward of the VPC
// once its subnets sit on the replacement tables (its record set aside, its file as discovery
// wrote it); the copy's discovery leaves the switched VPC's file as it is; the original's revert
// takes out of the file only the switch's lines, keeping the operator's wherever they are; where
// it cannot find them as the switch left them (a block edited; an earlier version's record over
// a changed head) it keeps the file and its entry (40) and leaves the VPC as it is, and its
// advice, followed as written, lets the next revert put the VPC back and end; record entries naming
// no VPC file are named and dropped. Refusals change nothing: the routing, the gateway's advertised
// ranges, the VPC's file and every record stay as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "platform/value/json.h"
#include "tests/orvik/trial_fixture.h"
#include "tests/support/tf_advice.h"

namespace orvik::switched_once_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

class SwitchedOnce : public test::TrialFixture {
 protected:
  // The trial's file naming only VPC A (or B), records kept per file.
  std::string fileOf(const std::string& vpc) const {
    std::string text = yaml;
    text.replace(text.find("tmp_folder_id: null"), 19, "tmp_folder_id: YAML_ID");
    const auto a = text.find("          - vpc_id: '" + trial.vpcA + "'");
    const auto b = text.find("          - vpc_id: '" + trial.vpcB + "'");
    return vpc == trial.vpcA ? text.substr(0, b) : text.erase(a, b - a);
  }

  // Every file of that name below the account's tmp folder, with its bytes.
  std::map<std::string, std::string> below(const std::string& name) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(account() + "/tmp", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == name)
        out[it->path().string()] = testsupport::readFile(it->path().string());
    }
    return out;
  }

  // What a switch or a revert of VPC A changes.
  Json state() {
    Json records = Json::object();
    for (const auto& [path, bytes] : below("revert.json")) records[path] = bytes;
    return {{"routing", test::routingSnapshot(*ec2, trial)},
            {"advertised", ctrl.gateway("trial-spoke-a")["include_cidr_list"]},
            {"tf", testsupport::readFile(vpcFile(trial.vpcA))},
            {"records", records}};
  }

  test::ToolResult runFile(const std::string& file, const std::string& tool,
                           const std::string& args) {
    return test::runTool(dir, tool, "--yaml_file " + file + "/dy.yaml" + args);
  }
};

TEST_F(SwitchedOnce, ChecksBeforeTheFirstChange) {
  dir.write("cfgA/dy.yaml", fileOf(trial.vpcA));
  dir.write("cfgC/dy.yaml", fileOf(trial.vpcA));
  ASSERT_EQ(runFile("cfgA", "orvik.survey_run", "").status, 0);
  ASSERT_EQ(below("discovery.json").size(), 1u);
  test::applyReplacementTables(*ec2, Json::parse(below("discovery.json").begin()->second));
  const Json start = state();
  const std::string tf = vpcFile(trial.vpcA);
  auto writeTf = [&](const std::string& text) {
    dir.write("out/" + trial.account + "/aws-us-east-1-" + trial.vpcA + ".tf", text);
  };
  std::string switched, record;  // A's file and record once switched
  std::string edited;            // A's file as the operator changed it
  std::string lastErr;           // what the last run logged
  const std::string kMine = "resource \"aws_eip\" \"mine\" {\n  domain = \"vpc\"\n}\n";
  Json beforeRun;  // the state before the last run
  // The VPC left as it was until its file is out of the switch, the file as the operator left it
  // and still in the record.
  auto keptWithTheEntry = [&](const std::string& file) {
    EXPECT_EQ(testsupport::readFile(tf), file);
    EXPECT_TRUE(Json::parse(testsupport::readFile(record))["vpcid-tf-size"].contains(
        fs::path(tf).filename().string()));
    EXPECT_EQ(state()["routing"], beforeRun["routing"]);
    EXPECT_NE(state()["routing"], start["routing"]);
  };
  // The VPC back at its start with no record, no line of the switch left in its file.
  auto revertedWithoutSwitchLines = [&](const std::string& kept) {
    const std::string now = testsupport::readFile(tf);
    EXPECT_NE(now.find(kept), std::string::npos) << now;
    EXPECT_FALSE(std::regex_search(now, std::regex("switch_traffic[ \t]*=[ \t]*true"))) << now;
    EXPECT_EQ(now.find("route_table_association"), std::string::npos) << now;
    EXPECT_EQ(state()["routing"], start["routing"]);
    EXPECT_TRUE(below("revert.json").empty());
  };

  struct Row {
    const char* name;
    std::function<void()> prepare;
    const char* file;
    const char* tool;
    const char* args;
    int status;
    std::string text;
    bool unchanged;               // state() as before the run
    std::function<void()> after;  // further checks
  };
  const std::vector<Row> rows = {
      {"copy's forward before its discovery", [] {}, "cfgC", "orvik.cutover_run",
       " --rm_static_route", 40,
       "/discovery.json NOT found for account " + trial.account + " (" + trial.vpcA + ")", true,
       [] {}},
      {"copy's forward, its discovery.json without the VPC",
       [&] {
         dir.write("cfgC/dy.yaml", fileOf(trial.vpcB));
         ASSERT_EQ(runFile("cfgC", "orvik.survey_run", "").status, 0);
         dir.write("cfgC/dy.yaml", fileOf(trial.vpcA));
       },
       "cfgC", "orvik.cutover_run", " --rm_static_route", 40,
       "/discovery.json does not name the subnets of " + trial.vpcA, true, [] {}},
      {"forward of the VPC on its replacement tables, its record set aside",
       [&] {
         ASSERT_EQ(runFile("cfgA", "orvik.cutover_run", " --rm_static_route").status, 0);
         switched = testsupport::readFile(tf);
         ASSERT_EQ(below("revert.json").size(), 1u);
         record = below("revert.json").begin()->first;
         fs::rename(record, dir.file("aside.json"));
         writeTf(start["tf"].get<std::string>());
       },
       "cfgA", "orvik.cutover_run", " --rm_static_route", 40,
       trial.vpcA + " is already switched: its subnets sit on ", true,
       [&] {
         fs::rename(dir.file("aside.json"), record);
         writeTf(switched);
       }},
      {"copy's discovery over the switched VPC", [] {}, "cfgC", "orvik.survey_run", "", 0,
       "**Alert** " + tf + " is left as it is: " + trial.vpcA +
           " is switched (revert it first to rewrite it)",
       true,
       [&] {
         for (const auto& [path, bytes] : below("discovery.json")) {
           if (path.find("cfgC") == std::string::npos) continue;
           EXPECT_FALSE(Json::parse(bytes)["subnetResourceNames"].contains(trial.vpcA)) << path;
         }
       }},
      // The operator's lines, wherever they are, stay; only the switch's come out.
      {"revert keeps the lines the operator added: before, between and after the blocks",
       [&] {
         edited = "# edited\n" + switched + "# after\n";
         const auto first = edited.find("resource \"aws_route_table_association\"");
         const auto second =
             std::min(edited.find("resource \"aws_route_table_association\"", first + 1),
                      edited.find("resource \"aws_main_route_table_association\""));
         ASSERT_NE(second, std::string::npos) << edited;
         edited.insert(second, kMine);
         writeTf(edited);
       },
       "cfgA", "orvik.cutover_run", " --revert", 0, "", false,
       [&] {
         EXPECT_EQ(testsupport::readFile(tf),
                   "# edited\n" + start["tf"].get<std::string>() + kMine + "# after\n");
         EXPECT_EQ(state()["routing"], start["routing"]);
         EXPECT_TRUE(below("revert.json").empty());
       }},
      {"forward again over the operator's lines", [] {}, "cfgA", "orvik.cutover_run",
       " --rm_static_route", 0, "", false, [&] { switched = testsupport::readFile(tf); }},
      // A block of the switch edited: the file and its entry stay, and so does the VPC, as its
      // file is taken out of the switch before anything else; the advice followed as written
      // leaves no line of the switch, and the next revert puts the VPC back and ends.
      {"revert over an association block the operator edited",
       [&] {
         edited = switched;
         const auto block = edited.find("resource \"aws_route_table_association\"");
         ASSERT_NE(block, std::string::npos) << edited;
         edited.insert(edited.find('\n', block) + 1, "  # mine\n");
         writeTf(edited);
       },
       "cfgA", "orvik.cutover_run", " --revert", 40,
       "**Error** " + tf +
           " is not as the switch left it (its block resource "
           "\"aws_route_table_association\" ",
       false, [&] { keptWithTheEntry(edited); }},
      {"revert once the advice is followed",
       [&] { writeTf(test::followTfAdvice(edited, lastErr)); }, "cfgA", "orvik.cutover_run",
       " --revert", 0, "", false, [&] { revertedWithoutSwitchLines("# edited\n"); }},
      // A record of an earlier version (no blocks in it) over a file whose head changed.
      {"revert, an earlier version's record, the head changed",
       [&] {
         writeTf(start["tf"].get<std::string>());
         ASSERT_EQ(runFile("cfgA", "orvik.cutover_run", " --rm_static_route").status, 0);
         ASSERT_EQ(below("revert.json").size(), 1u);
         Json earlier = Json::parse(testsupport::readFile(record));
         ASSERT_TRUE(earlier.contains("vpcid-tf-blocks"));
         earlier.erase("vpcid-tf-blocks");
         dir.write(fs::relative(record, dir.path()).string(), earlier.dump(2));
         edited = "# edited\n" + testsupport::readFile(tf);
         writeTf(edited);
       },
       "cfgA", "orvik.cutover_run", " --revert", 40,
       "**Error** " + tf + " is not as the switch left it (its first ", false,
       [&] { keptWithTheEntry(edited); }},
      {"earlier version's record: revert once the advice is followed",
       [&] { writeTf(test::followTfAdvice(edited, lastErr)); }, "cfgA", "orvik.cutover_run",
       " --revert", 0, "", false, [&] { revertedWithoutSwitchLines("# edited\n"); }},
      // Entries naming no file of the account folder: nothing outside touched, named, dropped.
      {"revert, the record with entries naming no VPC file",
       [&] {
         writeTf(start["tf"].get<std::string>());
         ASSERT_EQ(runFile("cfgA", "orvik.cutover_run", " --rm_static_route").status, 0);
         Json junk = Json::parse(testsupport::readFile(record));
         junk["vpcid-tf-size"]["../x.tf"] = 3;
         junk["vpcid-tf-size"][dir.file("y.tf")] = 4;
         junk["vpcid-tf-head"]["../x.tf"] = "00";
         dir.write(fs::relative(record, dir.path()).string(), junk.dump(2));
         dir.write("out/x.tf", "kept as it is\n");
         dir.write("y.tf", "kept as it is\n");
       },
       "cfgA", "orvik.cutover_run", " --revert", 40,
       "its entry '../x.tf' of \"vpcid-tf-size\" names no network file of its folder, so no "
       "revert can act on it: nothing done with it, and it is dropped from the record",
       false,
       [&] {
         EXPECT_EQ(dir.read("out/x.tf"), "kept as it is\n");
         EXPECT_EQ(dir.read("y.tf"), "kept as it is\n");
         EXPECT_EQ(state(), start);
       }},
      {"forward after the dropped entries", [] {}, "cfgA", "orvik.cutover_run",
       " --rm_static_route", 0, "", false, [] {}},
      {"revert after the dropped entries", [] {}, "cfgA", "orvik.cutover_run", " --revert", 0, "",
       false, [&] { EXPECT_EQ(state(), start); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    if (HasFatalFailure()) return;
    const Json before = beforeRun = state();
    ctrl.clearRequests();
    const test::ToolResult r = runFile(row.file, row.tool, row.args);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
    lastErr = r.err;
    if (row.unchanged) {
      EXPECT_EQ(state(), before);
      EXPECT_TRUE(ctrl.requests("edit_gateway_advertised_cidr").empty());
    }
    row.after();
  }
}

// The blocks a switch recorded for the VPC's file, damaged, or the file's blocks not as the
// record holds them (edited, with a tab between its header's words or not; pasted twice; beside
// a block no entry names; a "#" comment between a header's words, which Terraform refuses but an
// operator means as the same block): the revert cuts nothing of the file, leaves the VPC and the
// record as they are (40); its advice, the hand edit done and the command run as printed, ends at
// the start, and the forward switches again. A copy of a block under another label beside it
// would put the subnet back on the new table at the next apply: it is refused likewise. Where each
// recorded block stands once at the top level (the file saved with CR LF, a header's words split by
// comments or escaped, a copy of a block in a comment or a heredoc, an association block of the
// operator's beside), the revert cuts just those and ends 0. No text of the file reaches a line raw
// or a printed command. A file set aside by planaid's --pre_destroy is reverted where it lies, so
// that --restore brings back a file the forward can switch.
TEST_F(SwitchedOnce, ARecordedEntryIsActedOnOnlyAsTheSwitchWroteIt) {
  dir.write("cfgA/dy.yaml", fileOf(trial.vpcA));
  ASSERT_EQ(runFile("cfgA", "orvik.survey_run", "").status, 0);
  test::applyReplacementTables(*ec2, Json::parse(below("discovery.json").begin()->second));
  const Json start = state();
  const std::string tf = vpcFile(trial.vpcA);
  const std::string fname = fs::path(tf).filename().string();
  const std::string startTf = start["tf"].get<std::string>();
  auto writeTf = [&](const std::string& text) {
    dir.write(fs::relative(tf, dir.path()).string(), text);
  };
  const std::string eip = "resource \"aws_eip\" \"mine\" {\n  domain = \"vpc\"\n}\n";
  const auto same = [](const std::string& text) { return text; };
  const auto none = [](Json&, Json&) {};
  // The file's first association block, with the blank line after it.
  const auto firstBlock = [](const std::string& text) {
    const auto at = text.find("resource \"aws_route_table_association\"");
    return text.substr(at, text.find("\n}\n", at) + 4 - at);
  };
  // The record's first block relabelled, a line added: a block the file does not hold. The
  // file's block no entry names any more is the operator's from then on, and stays.
  std::string unnamed;
  const auto notInTheFile = [&](Json& blocks, Json&) {
    std::string block = blocks[0];
    unnamed = block;
    const auto label = block.find("\" \"") + 3;
    block.replace(label, block.find('"', label) - label, "gone");
    blocks[0] = block.insert(block.find('\n') + 1, "  # gone\n");
  };
  const std::string mine =
      "resource \"aws_route_table_association\" \"mine\" {\n  subnet_id      = \"subnet-0\"\n"
      "  route_table_id = \"rtb-0\"\n}\n";
  const std::string hostile =
      "resource \"aws_route_table_association\" \"x\r\x1b[2K(rm -rf \\\"" + dir.path() +
      "\\\")\" {\n  subnet_id      = \"subnet-0\"\n  route_table_id = \"rtb-0\"\n}\n";
  std::string above;  // what a row's edit put above the file's lines
  // Heredocs Terraform ends (blanks around the marker, non-ASCII letters) above the blocks, and
  // one after them; a comment closed on a block's header line.
  const std::string markers =
      "locals {\n  a = <<EOF\nx\nEOF \n  b = <<EOT\ny\nEOT\t\n  c = <<ÉTÉ\nz\nÉTÉ\n}\n";
  const std::string after = "locals {\n  d = <<EOF\nw\nEOF\n}\n";
  const std::string toHeader = "/* the switch's\nblocks */ ";
  const auto withoutFirst = [&](const std::string& text) {
    std::string t = text;
    return t.erase(t.find("resource \"aws_route_table_association\""), firstBlock(text).size());
  };
  const std::string unfit =
      "is left unchanged and stays in revert.json, as its record does not tell the switch's "
      "lines in it (";
  // The file's first association header written otherwise by hand: `shape` of its label.
  const auto reheader = [](const std::function<std::string(const std::string&)>& shape) {
    return [shape](const std::string& text) {
      std::string t = text;
      const std::string words = "resource \"aws_route_table_association\" \"";
      const auto at = t.find(words);
      const auto label = at + words.size();
      const std::string name = t.substr(label, t.find('"', label) - label);
      return t.replace(at, t.find('\n', at) - at, shape(name));
    };
  };
  struct Row {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // the file, by hand
    std::function<void(Json& blocks, Json& record)> spoil = [](Json&, Json&) {};
    std::string says;
    std::string kept = "";  // the operator's lines, after the file's start at the end
    // Ended 0: the file then (from the file at its start).
    std::function<std::string(const std::string&)> reverted = nullptr;
    // The edit the advice names, where the operator does it otherwise than as printed.
    std::function<std::string(const std::string&)> byHand = nullptr;
  };
  const std::vector<Row> rows = {
      {"an entry cut short", same,
       [](Json& blocks, Json&) {
         const std::string first = blocks[0];
         blocks[0] = first.substr(0, first.find("  route_table_id"));
       },
       unfit + "block 1 of the "},
      {"an entry emptied", same, [](Json& blocks, Json&) { blocks = Json::array(); },
       unfit + "no block is recorded for it (an empty list), yet it holds association blocks)"},
      {"a block relabelled in the file",
       [](const std::string& text) {
         std::string t = text;
         const auto at = t.find("\" {\n", t.find("resource \"aws_route_table_association\" \""));
         const auto label = t.rfind('"', at - 1) + 1;
         return t.replace(label, at - label, "app");
       },
       [](Json&, Json&) {},
       "is not as the switch left it (its block resource \"aws_route_table_association\" \""},
      {"a block copied under another label beside it",
       [&](const std::string& text) {
         std::string copy = firstBlock(text);
         const auto label = copy.find("\" \"") + 3;
         return text + copy.replace(label, copy.find('"', label) - label, "app");
       },
       none, "is not as the switch left it (its block resource \"aws_route_table_association\" \""},
      {"a tab and blanks between a header's words, its lines edited",
       [](const std::string& text) {
         std::string t = text;
         const std::string header = "resource \"aws_route_table_association\" ";
         const auto at = t.find(header);
         t.replace(at, header.size(), "resource\t\"aws_route_table_association\"  ");
         return t.insert(t.find('\n', at) + 1, "  # edited\n");
       },
       none,
       "is not as the switch left it (its block resource \"aws_route_table_association\" \""},
      {"an entry of the operator's lines", [&](const std::string& text) { return text + eip; },
       [&](Json& blocks, Json&) { blocks.push_back(eip); }, unfit + "block " /* n of n */, eip},
      {"an entry of the whole file, its size 0", same,
       [&](Json& blocks, Json& record) {
         blocks = Json::array({testsupport::readFile(tf)});
         record["vpcid-tf-size"][fname] = 0;
       },
       unfit + "block 1 of the 1 recorded for it, '# VPC " + trial.vpcA},
      {"an entry of another kind", same, [](Json& blocks, Json&) { blocks = "x"; },
       unfit + "the blocks recorded for it are 'x', not a list of blocks): set switch_traffic = "
               "false in it and delete the blocks the switch appended to it (resource "
               "\"aws_main_route_table_association\" \""},
      {"a block pasted twice", [&](const std::string& text) { return text + firstBlock(text); },
       none, unfit + "its block resource \"aws_route_table_association\" \""},
      {"an entry naming a block not in the file", same, notInTheFile,
       unfit +
           "its block resource \"aws_main_route_table_association\" \"gone\" is not in it as one "
           "whole top-level block, yet it holds association blocks its record does not name"},
      {"a label holding CR, ESC and a command, beside an entry not in the file",
       [&](const std::string& text) { return text + hostile; }, notInTheFile,
       unfit + "its block resource \"aws_main_route_table_association\" \"gone\"", "", nullptr,
       [&](const std::string&) { return startTf; }},
      {"saved with CR LF", [](const std::string& text) { return test::crlf(text); }, none, "", "",
       [](const std::string& at) { return test::crlf(at); }},
      // Terraform reads the same block: the revert cuts it whole.
      {"a header's words split by comments and line ends in them, type and label escaped",
       reheader([](const std::string& name) {
         return "resource /* moved\n by hand */ \"aws_route_table\\u005fassociation\" /* a */ \"" +
                name.substr(0, name.size() - 1) + "\\u00" +
                std::string(1, "0123456789abcdef"[name.back() / 16]) +
                std::string(1, "0123456789abcdef"[name.back() % 16]) + "\" { # kept";
       }),
       none, "", "", [](const std::string& at) { return at; }},
      // Terraform refuses it, yet an operator means the switch's block: it is named as one.
      {"a # comment between a header's words", reheader([](const std::string& name) {
         return "resource # moved\n  \"aws_route_table_association\" \"" + name + "\" {";
       }),
       none,
       "is not as the switch left it (its block resource # moved "
       "\"aws_route_table_association\" \""},
      {"a copy of a block in a comment above",
       [&](const std::string& text) { return (above = "/*\n" + firstBlock(text) + "*/\n") + text; },
       none, "", "", [&](const std::string& at) { return above + at; }},
      {"a copy of a block in a heredoc above",
       [&](const std::string& text) {
         return (above = "locals {\n  note = <<-EOF\n" + firstBlock(text) + "  EOF\n}\n") + text;
       },
       none, "", "", [&](const std::string& at) { return above + at; }},
      {"an association block of the operator's beside",
       [&](const std::string& text) { return text + mine; }, none, "", "",
       [&](const std::string& at) { return at + mine; }},
      {"heredocs Terraform ends, one after the blocks",
       [&](const std::string& text) { return markers + text + after; }, none, "", "",
       [&](const std::string& at) { return markers + at + after; }},
      {"a comment closed on a block's header line",
       [&](const std::string& text) {
         std::string t = text;
         return t.insert(std::min(t.find("resource \"aws_route_table_association\""),
                                  t.find("resource \"aws_main_route_table_association\"")),
                         toHeader);
       },
       none, "", "", [&](const std::string& at) { return at + toHeader; }},
      {"the file ending inside the last block",
       [](const std::string& text) { return text.substr(0, text.rfind("  route_table_id")); },
       none,
       "is not as the switch left it (its block resource \"aws_route_table_association\" \""},
      {"the operator's block beside a switch block deleted by hand",
       [&](const std::string& text) { return withoutFirst(text) + mine; }, none,
       unfit + "its block resource \"aws_route_table_association\" \"", mine},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    unnamed.clear();
    ASSERT_EQ(runFile("cfgA", "orvik.cutover_run", " --rm_static_route").status, 0);
    const auto found = below("revert.json");
    ASSERT_EQ(found.size(), 1u);
    const std::string record = found.begin()->first;
    Json spoilt = Json::parse(found.begin()->second);
    const Json atSwitch = state();
    row.spoil(spoilt["vpcid-tf-blocks"][fname], spoilt);
    dir.write(fs::relative(record, dir.path()).string(), spoilt.dump(2));
    const std::string edited = row.edit(testsupport::readFile(tf));
    writeTf(edited);

    test::ToolResult r = runFile("cfgA", "orvik.cutover_run", " --revert");
    // Nothing of the file, the record or the cloud reaches a line raw.
    for (const std::string& said : {r.out, r.err, dir.read("out/log/orvik.log")})
      EXPECT_FALSE(std::regex_search(said, std::regex("[\x01-\x08\x0b-\x1f\x7f]"))) << said;
    if (row.reverted) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(testsupport::readFile(tf), row.reverted(startTf));
      EXPECT_TRUE(below("revert.json").empty());
      EXPECT_EQ(state()["routing"], start["routing"]);
      writeTf(startTf);
      EXPECT_EQ(state(), start);
      continue;
    }
    EXPECT_EQ(r.status, 40) << r.err;
    EXPECT_NE(r.err.find("**Error** " + tf + " " + row.says), std::string::npos) << r.err;
    EXPECT_EQ(testsupport::readFile(tf), edited);
    // The record and the VPC as they were, but for the mark that a revert of it began (set
    // before the ERROR that asks for the edit by hand): nothing of it changes while its file is
    // switched.
    Json marked = spoilt;
    marked["reverting"][trial.account + "-us-east-1-" + trial.vpcA] = true;
    EXPECT_EQ(Json::parse(testsupport::readFile(record)), marked);
    EXPECT_EQ(state()["routing"], atSwitch["routing"]);
    EXPECT_EQ(state()["advertised"], atSwitch["advertised"]);

    // The hand edit the advice names, then its command as printed.
    writeTf(row.byHand ? row.byHand(edited) : test::followTfAdvice(edited, r.err));
    const std::string lead = ", then revert again (";
    const std::size_t at = r.err.find(lead);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string command =
        r.err.substr(at + lead.size(), r.err.find(")\n", at) - at - lead.size());
    ASSERT_TRUE(command.starts_with("orvik.cutover_run ")) << command;
    EXPECT_EQ(command.find("rm "), std::string::npos) << command;
    r = test::runTool(dir, "orvik.cutover_run", command.substr(command.find(' ') + 1));
    EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
    EXPECT_EQ(testsupport::readFile(tf), startTf + (row.byHand ? "" : unnamed) + row.kept);
    writeTf(startTf);
    EXPECT_EQ(state(), start);
  }

  // Set aside switched, reverted there; restored, switched again.
  ASSERT_EQ(runFile("cfgA", "orvik.cutover_run", " --rm_static_route").status, 0);
  const std::string switched = testsupport::readFile(tf);
  test::ToolResult r =
      test::runTool(dir, "orvik.planaid", "--pre_destroy -f cfgA/dy.yaml --vpc " + trial.vpcA);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(testsupport::readFile(tf + ".destroy"), switched);
  r = runFile("cfgA", "orvik.cutover_run", " --revert");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(tf));
  EXPECT_EQ(testsupport::readFile(tf + ".destroy"), startTf);
  EXPECT_TRUE(below("revert.json").empty());
  EXPECT_EQ(test::routingSnapshot(*ec2, trial), start["routing"]);
  r = test::runTool(dir, "orvik.planaid", "--restore cfgA/dy.yaml --vpc " + trial.vpcA);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(state(), start);
  r = runFile("cfgA", "orvik.cutover_run", " --rm_static_route");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testsupport::readFile(tf), switched);
  ASSERT_EQ(runFile("cfgA", "orvik.cutover_run", " --revert").status, 0);
  EXPECT_EQ(state(), start);
}

}  // namespace
}  // namespace orvik::switched_once_moto_test
