// What a revert cuts from a network's .tf: each recorded block only where it stands exactly once,
// whole, at the top level as Terraform reads the file (comments, strings, heredocs and their
// interpolations skipped; CR LF read as LF and kept where written back); anything else keeps the
// file whole and says why, naming every association block left for the edit by hand, escaped.
#include "orvik/tfhead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "orvik/hcl.h"
#include "tests/support/log_lines.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"
#include "tests/support/tf_advice.h"

namespace orvik::tfhead {
namespace {

using test::crlf;

TEST(Unswitch, CutsARecordedBlockOnlyWhereItStandsOnceWholeAtTheTopLevel) {
  const std::vector<std::string_view> types = {"aws_route_table_association",
                                               "aws_main_route_table_association"};
  const std::string head = "module \"vpc-1\" {\n  switch_traffic = true\n}\n\n";
  const std::string start = withSwitchTraffic(head, false);
  const std::string b1 =
      "resource \"aws_route_table_association\" \"s1_rtb\" {\n  subnet_id      = "
      "aws_subnet.s1.id\n  route_table_id = module.vpc-1.t.id\n}\n\n";
  const std::string b2 =
      "resource \"aws_main_route_table_association\" \"vpc-1_rtb\" {\n  vpc_id         = "
      "\"vpc-1\"\n  route_table_id = module.vpc-1.t.id\n}\n\n";
  const std::string n1 = "resource \"aws_route_table_association\" \"s1_rtb\"";
  const std::string n2 = "resource \"aws_main_route_table_association\" \"vpc-1_rtb\"";
  const std::string mine =
      "resource \"aws_route_table_association\" \"mine\" {\n  subnet_id = aws_subnet.s9.id\n}\n";
  const std::string nMine = "resource \"aws_route_table_association\" \"mine\"";
  std::string relabelled = b1;
  relabelled.replace(relabelled.find("s1_rtb"), 6, "app");
  const std::string nApp = "resource \"aws_route_table_association\" \"app\"";
  std::string gone = b1;
  gone.replace(gone.find("s1_rtb"), 6, "gone").replace(gone.find("s1.id"), 5, "s7.id");
  const std::string hostile =
      "resource \"aws_route_table_association\" \"x\r\x1b[2K(rm -rf /tmp/x)\" {\n  x = 1\n}\n";
  const std::string commented =
      "# a { in a comment\n// a } in another\nlocals {\n  a = \"}{ ${var.x} }\"\n"
      "  b = \"${jsonencode({k = \"}\"})}\"\n  c = \"%{ if true }}%{ endif }$${\"\n}\n";
  const std::string inHeredoc = "locals {\n  doc = <<EOF\n" + b1 + "EOF\n}\n";
  const std::string inIndented = "locals {\n  doc = <<-EOT\n    ${var.x}\n" + b1 + "    EOT\n}\n";
  const std::string inComment = "/*\n" + b1 + "*/\n";
  // Heredocs Terraform ends: blanks around the marker, a marker of non-ASCII letters.
  const std::string oddMarkers =
      "locals {\n  a = <<EOF\nx\nEOF \n  b = <<-EOT\n  y\n\tEOT\t\n  c = <<ÉTÉ\nz\n ÉTÉ\n}\n";
  const std::string heredocAfter = "locals {\n  d = <<EOF\nw\nEOF\n}\n";
  const std::string commentToHeader = "/* b1 was\nhere */ ";
  const std::string noLineEnd = head.substr(0, head.size() - 2);
  // A header after the text of a last line without its line end that Terraform reads through the
  // header (an earlier version's switch joined them): its lines are the block's all the same.
  std::string b1Edited = b1;
  b1Edited.insert(b1Edited.find("}\n"), "  # edited\n");
  const std::string commentedCopy = "# " + b1.substr(0, b1.find('\n')) +
                                    "\n#   subnet_id = aws_subnet.s1.id\n# }\nlocals {\n  # " +
                                    b1.substr(0, b1.find('\n')) + "\n  a = 1\n}\n";
  const std::string kept =
      " is not in it as one whole top-level block, yet it holds association "
      "blocks its record does not name";
  const std::string leftOpen =
      " is not in it as one whole top-level block, and it ends inside a block, string, comment "
      "or heredoc left open";
  const std::string b2Cut = b2.substr(0, b2.find("  route_table_id"));
  const std::string headerCut = b2.substr(0, b2.find("vpc-1_rtb") + 5);
  // Terraform reads a header the same whatever blanks stand between its words; a blank inside
  // a label makes another label.
  std::string tabbed = b1;
  tabbed.replace(0, tabbed.find(" {\n") + 2,
                 "resource  \"aws_route_table_association\"\t\"s1_rtb\"   {");
  std::string tabbedEdited = tabbed;
  tabbedEdited.insert(tabbedEdited.find("}\n"), "  # edited\n");
  std::string spacedLabel = b1;
  spacedLabel.replace(spacedLabel.find("s1_rtb"), 6, "s1_rtb ");
  const std::string nSpaced = "resource \"aws_route_table_association\" \"s1_rtb \"";
  const std::string nHostile =
      "'resource \"aws_route_table_association\" \"x\\r\\x1b[2K\\x28rm -rf /tmp/x\\x29\"'";
  struct Row {
    const char* name;
    std::string file;
    std::optional<std::string> after;  // none: kept whole, for `why`
    std::vector<std::string> named;    // the blocks cut, or left for the edit by hand
    std::string why = "";
    bool entry = false;
    std::vector<std::string> entries = {};  // recorded: b1 and b2 where empty
    std::string lineEnd = "";               // recorded: the one written before the blocks
  };
  const std::vector<Row> rows = {
      {"as switched", head + b1 + b2, start, {n1, n2}},
      {"saved with CR LF", crlf(head + b1 + b2), crlf(start), {n1, n2}},
      {"CR LF mixed with LF", head + crlf(b1) + b2, start, {n1, n2}},
      {"a copy in a /* */ comment above", inComment + head + b1 + b2, inComment + start, {n1, n2}},
      {"a copy in a heredoc above", inHeredoc + head + b1 + b2, inHeredoc + start, {n1, n2}},
      {"a copy in an indented heredoc with an interpolation",
       inIndented + head + b1 + b2,
       inIndented + start,
       {n1, n2}},
      {"comments and strings holding braces",
       commented + head + b1 + b2,
       commented + start,
       {n1, n2}},
      {"heredocs Terraform ends, one after the blocks",
       oddMarkers + head + b1 + b2 + heredocAfter,
       oddMarkers + start + heredocAfter,
       {n1, n2}},
      // A header after other text on its line (the file's last line without its line end when
      // the switch appended): that text stays a line of its own, never joined to the next one.
      {"a comment closed on a block's header line, the blocks last",
       head + commentToHeader + b1 + b2,
       start + commentToHeader,
       {n1, n2}},
      {"a comment closed on a block's header line, the flag's block after",
       commentToHeader + b1 + b2 + head,
       commentToHeader + "\n" + start,
       {n1, n2}},
      {"a block closed on a block's header line, the operator's lines after",
       noLineEnd + b1 + b2 + heredocAfter,
       withSwitchTraffic(noLineEnd, false) + "\n" + heredocAfter,
       {n1, n2}},
      {"a block closed on a block's header line, the operator's lines after, CR LF",
       crlf(noLineEnd + b1 + b2 + heredocAfter),
       crlf(withSwitchTraffic(noLineEnd, false) + "\n" + heredocAfter),
       {n1, n2}},
      {"joined to a # comment, the file's last line",
       head + "# end" + b1 + b2,
       start + "# end",
       {n1, n2}},
      {"joined to a // comment after a /* */ one, the operator's lines after",
       head + "/* a\n */ // end" + b1 + b2 + mine,
       start + "/* a\n */ // end\n" + mine,
       {n1, n2}},
      {"joined to a # comment of a file saved with CR LF since",
       crlf(head + "# end" + b1 + b2),
       crlf(start + "# end"),
       {n1, n2}},
      {"joined to a # comment of a CR LF file, the blocks LF",
       crlf(head) + "# end" + b1 + b2,
       crlf(start) + "# end",
       {n1, n2}},
      {"joined to code", head + "x = 1" + b1 + b2, start + "x = 1", {n1, n2}},
      {"joined to a # comment, its flag set false and the other block deleted by hand",
       start + "# end" + b1,
       start + "# end",
       {n1}},
      {"joined to a # comment, edited",
       head + "# end" + b1Edited + b2,
       std::nullopt,
       {n2, n1},
       "its block " + n1 + " is not as the switch appended it"},
      {"joined to a # comment, a copy of it as a top-level block after",
       head + "# end" + b1 + b2 + b1,
       std::nullopt,
       {n2, n1, n1},
       "its block " + n1 + " stands in it, but not as one whole top-level block"},
      {"joined to a /* comment left open",
       head + "/* end" + b1 + b2,
       std::nullopt,
       {n1, n2},
       "its block " + n1 + leftOpen},
      // A header in a comment whose next line is a comment, or code inside a block, is the
      // operator's.
      {"a block's header in comments",
       commentedCopy + head + b1 + b2,
       commentedCopy + start,
       {n1, n2}},
      // The line end a switch wrote before its blocks goes with them, of the kind it is now.
      {"a line end written before the blocks, the file saved with CR LF since",
       crlf(noLineEnd + "\n" + b1 + b2),
       crlf(withSwitchTraffic(noLineEnd, false)),
       {n1, n2},
       "",
       false,
       {},
       "\n"},
      {"a template closed on a block's header line, the operator's lines after",
       head + "%{ if 1 }" + b1 + b2 + mine,
       start + "%{ if 1 }\n" + mine,
       {n1, n2}},
      {"the operator's own association block beside",
       head + b1 + mine + b2,
       start + mine,
       {n1, n2}},
      {"blanks and a tab between a header's words", head + tabbed + b2, start, {n1, n2}},
      {"blanks and a tab between a header's words, its lines edited",
       head + tabbedEdited + b2,
       std::nullopt,
       {n1, n2},
       "its block " + n1 + " is not as the switch appended it"},
      {"a block pasted twice, the copy's header with a tab",
       head + b1 + b2 + tabbed,
       std::nullopt,
       {n1, n2, n1},
       "its block " + n1 + " is in it 2 times",
       true},
      {"a blank inside a label",
       head + spacedLabel + b2,
       std::nullopt,
       {nSpaced, n2},
       "its block " + n1 + " is in it relabelled as " + nSpaced},
      // Left there, the copy associates the subnet again: what a cut would leave, the next
      // revert refuses.
      {"a block copied under another label beside it",
       head + b1 + b2 + relabelled,
       std::nullopt,
       {n1, n2, nApp},
       "its block " + n1 + " is in it relabelled as " + nApp},
      {"a block deleted by hand", head + b2, start, {n2}},
      {"reverted already, the operator's own block left", start + mine, start + mine, {}},
      {"relabelled, its flag set false by hand",
       start + relabelled,
       std::nullopt,
       {nApp},
       "its block " + n1 + " is in it relabelled as " + nApp,
       false,
       {b1}},
      {"a block pasted twice",
       head + b1 + b2 + b1,
       std::nullopt,
       {n1, n2, n1},
       "its block " + n1 + " is in it 2 times",
       true},
      {"an entry naming a block not in the file",
       head + b1 + b2,
       std::nullopt,
       {n2},
       "its block resource \"aws_route_table_association\" \"gone\"" + kept,
       true,
       {gone, b2}},
      {"a block deleted by hand beside the operator's own",
       head + mine + b2,
       std::nullopt,
       {n2},
       "its block " + n1 + kept,
       true},
      {"the blocks below a heredoc left open",
       head + "locals {\n  x = <<EOF\n" + b1 + b2,
       std::nullopt,
       {n1, n2},
       "its block " + n1 + leftOpen},
      {"the file ending inside the last block", head + b1 + b2Cut, std::nullopt, {n1, n2},
       "its block " + n2 + leftOpen},
      {"the file ending inside the last block's header",
       head + b1 + headerCut,
       std::nullopt,
       {n1, headerCut},
       "its block " + headerCut + leftOpen},
      {"reverted already, a copy of a block left in a comment", start + inComment,
       start + inComment, {}},
      {"a block moved into another block, its flag set false by hand",
       start + "locals {\n" + b1 + "}\n",
       std::nullopt,
       {n1},
       "its block " + n1 + " stands in it, but not as one whole top-level block"},
      // Cut beside it, the copy would hold the next revert back: this one refuses first, and
      // names it with the blocks.
      {"a copy of a block in code inside another block, beside the block",
       head + "locals {\n  x = <C-EOT\n" + b1 + "C-EOT\n}\n\n" + b1 + b2,
       std::nullopt,
       {n1, n2, n1},
       "its block " + n1 + " stands in it, but not as one whole top-level block"},
      {"a label holding CR, ESC and parentheses, pasted twice",
       head + b1 + hostile + hostile,
       std::nullopt,
       {n1, nHostile, nHostile},
       "its block " + nHostile + " is in it 2 times",
       true,
       {b1, hostile}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Switched record;
    record.blocks = row.entries.empty() ? std::vector<std::string>{b1, b2} : row.entries;
    record.lineEnd = row.lineEnd;
    const Unswitched out = unswitch(row.file, record, types);
    EXPECT_EQ(out.text, row.after);
    EXPECT_EQ(out.blocks, row.named);
    EXPECT_EQ(out.why, row.why);
    EXPECT_EQ(out.entry, row.entry);
    // What a revert leaves, a second one leaves as it is.
    if (out.text) EXPECT_EQ(unswitch(*out.text, record, types).text, out.text);
  }
  // A record of an earlier version, without blocks, of a head without its last line end.
  Switched earlier;
  earlier.size = noLineEnd.size();
  earlier.head = digestOf(noLineEnd);
  EXPECT_EQ(unswitch(noLineEnd + b1 + b2 + heredocAfter, earlier, types).text,
            withSwitchTraffic(noLineEnd, false) + "\n" + heredocAfter);
}

// A switch block's header as an operator may edit it by hand: what Terraform's parser names the
// block is what the revert names it (comments of each kind between its words and after its brace,
// line ends inside them, escapes in its quoted words, bare words), so it is cut as the switch's
// block; a header the reader cannot be sure of (the parser refuses the file, or would not name
// the block so) counts as the switch's, named for the edit by hand. Both with the switch's flag
// still true and after a hand step that set it false and deleted the other block but this one.
TEST(Unswitch, ReadsAHeaderAsTheParserDoes) {
  const std::vector<std::string> types = {"aws_route_table_association",
                                          "aws_main_route_table_association"};
  const std::vector<std::string_view> typeViews(types.begin(), types.end());
  const std::string head = "module \"vpc-1\" {\n  switch_traffic = true\n}\n\n";
  const std::string start = withSwitchTraffic(head, false);
  const std::string lines =
      "  subnet_id      = aws_subnet.s1.id\n  route_table_id = \"rtb-1\"\n}\n";
  const std::string b1 = "resource \"aws_route_table_association\" \"s1_rtb\" {\n" + lines + "\n";
  const std::string b2 =
      "resource \"aws_main_route_table_association\" \"vpc-1_rtb\" {\n  vpc_id = \"vpc-1\"\n}\n\n";
  const std::string n1 = "resource \"aws_route_table_association\" \"s1_rtb\"";
  const std::string n2 = "resource \"aws_main_route_table_association\" \"vpc-1_rtb\"";
  struct Row {
    const char* name;
    std::string header;  // b1's, through its "{" line
    std::string named;   // b1 as named: n1 where Terraform reads it so
  };
  const std::string raw = "resource # x \"aws_route_table_association\" \"s1_rtb\"";
  const std::vector<Row> rows = {
      {"/* */ comments between the words",
       "resource /* a */ \"aws_route_table_association\"/* b */\"s1_rtb\" /* c */ {", n1},
      {"a multi-line comment between the first two words",
       "resource /* a\n  b */ \"aws_route_table_association\" \"s1_rtb\" {", n1},
      {"multi-line comments before the label and the brace",
       "resource \"aws_route_table_association\" /*\n*/ \"s1_rtb\" /* x\ny */ {", n1},
      {"a # comment after the brace", "resource \"aws_route_table_association\" \"s1_rtb\" { # x",
       n1},
      {"a // comment after the brace",
       "resource \"aws_route_table_association\" \"s1_rtb\" {\t// x", n1},
      {"a multi-line comment after the brace",
       "resource \"aws_route_table_association\" \"s1_rtb\" { /* x\n y */", n1},
      {"\\u escapes in the type and the label",
       "resource \"aws_route_table\\u005fassociation\" \"s1\\u005Frtb\" {", n1},
      {"a \\U escape in the type",
       "resource \"aws\\U0000005froute_table_association\" \"s1_rtb\" {", n1},
      {"bare words", "resource aws_route_table_association s1_rtb {", n1},
      {"no blanks at all", "resource\"aws_route_table_association\"\"s1_rtb\"{", n1},
      // Terraform refuses these, or would not read them as one resource of a type and a name.
      {"a # comment between the words",
       "resource # x\n  \"aws_route_table_association\" \"s1_rtb\" {", raw},
      {"a // comment between the words",
       "resource \"aws_route_table_association\" // x\n  \"s1_rtb\" {",
       "resource \"aws_route_table_association\" // x \"s1_rtb\""},
      {"a template sequence in the label",
       "resource \"aws_route_table_association\" \"s1_${var.x}\" {",
       "resource \"aws_route_table_association\" \"s1_${var.x}\""},
      {"an escape Terraform does not know",
       "resource \"aws_route_table_association\" \"s1\\_rtb\" {",
       "resource \"aws_route_table_association\" \"s1\\_rtb\""},
      {"a third label", "resource \"aws_route_table_association\" \"s1_rtb\" \"x\" {",
       "resource \"aws_route_table_association\" \"s1_rtb\" \"x\""},
  };
  // Each shape as switched, and set false by hand with b2 deleted: the files the parser reads.
  testsupport::TempDir dir;
  std::vector<std::string> files, contents;
  for (const Row& row : rows) {
    const std::string shaped = row.header + "\n" + lines + "\n";
    for (const std::string& text : {head + shaped + b2, start + shaped, crlf(head + shaped + b2)}) {
      contents.push_back(text);
      files.push_back(dir.write(std::to_string(files.size()) + ".tf", text));
    }
  }
  const auto parsed = test::hclBlocks(files, types);
  Switched record;
  record.blocks = {b1, b2};
  for (std::size_t i = 0; i < files.size(); ++i) {
    const Row& row = rows[i / 3];
    SCOPED_TRACE(std::string(row.name) + " " + contents[i]);
    // The parser names the block b1 exactly where the row says Terraform reads it so.
    const bool read = row.named == n1;
    EXPECT_EQ(parsed[i] && std::count(parsed[i]->begin(), parsed[i]->end(), n1) == 1, read);
    const Unswitched out = unswitch(contents[i], record, typeViews);
    const bool switched = i % 3 != 1;
    if (i % 3 == 0) {
      // A record of an earlier version, without blocks: every association block after the
      // recorded head is the switch's.
      Switched earlier;
      earlier.size = head.size();
      earlier.head = digestOf(head);
      const Unswitched old = unswitch(contents[i], earlier, typeViews);
      EXPECT_EQ(old.text, read ? std::optional<std::string>(start) : std::nullopt);
      EXPECT_EQ(old.blocks, (std::vector<std::string>{row.named, n2}));
    }
    if (read) {
      EXPECT_EQ(out.text, i % 3 == 2 ? crlf(start) : start);
      EXPECT_EQ(out.blocks,
                (switched ? std::vector<std::string>{n1, n2} : std::vector<std::string>{n1}));
      continue;
    }
    EXPECT_EQ(out.text, std::nullopt);
    EXPECT_EQ(out.why, "its block " + row.named +
                           " has a header the revert cannot read for sure, so it counts as the "
                           "switch's");
    EXPECT_EQ(out.blocks, (switched ? std::vector<std::string>{row.named, n2}
                                    : std::vector<std::string>{row.named}));
  }
  // The operator's own association block (of another subnet: one of the same lines would be a
  // relabelled copy), its header commented and escaped, is not the switch's.
  const std::string mine =
      "resource /* mine\n */ \"aws_route_table\\u005fassociation\" mine { # x\n"
      "  subnet_id      = aws_subnet.s9.id\n  route_table_id = \"rtb-1\"\n}\n";
  const Unswitched out = unswitch(head + b1 + mine + b2, record, typeViews);
  EXPECT_EQ(out.text, start + mine);
  EXPECT_EQ(out.blocks, (std::vector<std::string>{n1, n2}));
}

// The association blocks the reader sees at a file's top level are those Terraform's parser
// sees, named as it names them, on files built at random (fixed seed) from heredocs with every
// closing marker Terraform takes, comments closed before a block's header, copies of blocks
// inside both, and headers written in every way Terraform reads (comments and line ends in
// comments between their words and after their brace, escaped and bare words).
TEST(Unswitch, SeesTheBlocksTheParserSees) {
  const std::vector<std::string> types = {"aws_route_table_association",
                                          "aws_main_route_table_association"};
  const std::vector<std::string_view> typeViews(types.begin(), types.end());
  std::mt19937 random(20261215);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  int label = 0;
  const std::vector<std::string> gaps = {" ", "\t ", " /* c */ ", "/*\n*/", " /* a\n b */\t"};
  const std::vector<std::string> afterBrace = {"", " # c", "\t// c", " /* c\n */"};
  // A word as Terraform reads it: quoted, an underscore escaped, or bare.
  auto word = [&](const std::string& text) {
    const std::size_t under = text.find('_');
    switch (pick(3)) {
      case 0:
        return "\"" + text + "\"";
      case 1:
        if (under != std::string::npos)
          return "\"" + text.substr(0, under) + (pick(2) ? "\\u005f" : "\\U0000005F") +
                 text.substr(under + 1) + "\"";
        return "\"" + text + "\"";
      default:
        return text;
    }
  };
  // Inside a comment a header holds no comment of its own.
  auto block = [&](bool shaped = false) {
    const std::string type = types[pick(2)], name = "s_" + std::to_string(++label);
    if (!shaped) return "resource \"" + type + "\" \"" + name + "\" {\n  subnet_id = \"x\"\n}\n";
    return "resource" + gaps[pick(gaps.size())] + word(type) + gaps[pick(gaps.size())] +
           word(name) + gaps[pick(gaps.size())] + "{" + afterBrace[pick(afterBrace.size())] +
           "\n  subnet_id = \"x\"\n}\n";
  };
  // Closing marker lines of a heredoc opened with <<M (or <<-M where indented).
  const std::vector<std::pair<std::string, std::string>> markers = {
      {"EOF", "EOF"},     {"EOF", "EOF "},   {"EOF", "EOF\t"},  {"EOF", "  EOF"},
      {"ÉTÉ", "ÉTÉ"},     {"Конец", "Конец  "}, {"-EOT", "  EOT"}, {"-EOT", "\tEOT \t"}};
  auto piece = [&]() -> std::string {
    switch (pick(7)) {
      case 0:
      case 1:
        return block(true);
      case 2: {
        const auto& [open, close] = markers[pick(markers.size())];
        const std::string name = open.starts_with('-') ? open.substr(1) : open;
        const std::vector<std::string> lines = {block(), "${var.x}" + name + "\n",
                                                name + "2\n", "x" + name + "\n"};
        return "locals {\n  h" + std::to_string(++label) + " = <<" + open + "\n" +
               lines[pick(lines.size())] + close + "\n}\n";
      }
      case 3:
        return "/* a block once\n" + block() + (pick(2) ? "*/\n" : "*/ ");
      case 4:
        return "# a { and /* in a comment\n// and } here\n";
      case 5:
        return "locals {\n  s" + std::to_string(++label) + " = \"}{ ${\"}\"} <<EOF\"\n}\n";
      default:
        return "module \"vpc-1\" {\n  switch_traffic = true\n}\n\n";
    }
  };
  testsupport::TempDir dir;
  std::vector<std::string> files, contents;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    for (std::size_t n = 1 + pick(8); n > 0; --n) text += piece();
    if (text.ends_with("*/ ")) text += "\n";
    if (pick(4) == 0) text = test::crlf(text);
    contents.push_back(text);
    files.push_back(dir.write(std::to_string(i) + ".tf", text));
  }
  const auto parsed = test::hclBlocks(files, types);
  int compared = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!parsed[i]) continue;
    ++compared;
    Switched none;
    none.blocks.emplace();
    std::vector<std::string> seen = unswitch(contents[i], none, typeViews).blocks;
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, *parsed[i]) << contents[i];
  }
  EXPECT_GT(compared, 250);
}

// The operator's association block of the switch's exact shape, written before the switch, then
// the head edited while switched (a comment line at the top): the recorded head no longer
// matches, yet only blocks after where the switch began appending (its own recorded block, where
// it stands as appended; else the recorded length) are named among those no record names, never
// the operator's, which stood before the switch. The same for a record of an earlier version,
// which keeps no blocks.
TEST(RevertFile, NamesNoBlockThatStoodBeforeTheSwitchWhereItsHeadWasEdited) {
  const std::vector<std::string_view> types = {"azurerm_subnet_route_table_association"};
  auto block = [](const std::string& subnet, const std::string& table, const std::string& ref) {
    return "resource \"azurerm_subnet_route_table_association\" \"alpha_" + subnet + "_" + table +
           "\" {\n  subnet_id      = azurerm_subnet.alpha_" + subnet +
           ".id\n  route_table_id = module.alpha." + ref +
           ".id\n  provider       = azurerm.sub-a\n}\n";
  };
  const std::string mine =
      block("s-svc", "alpha-main-2", "azurerm_route_table_korvane_managed_main[1]");
  const std::string own =
      block("s-own", "rt-alpha-new", "azurerm_route_table_korvane_managed[\"rt-alpha-new\"]") +
      "\n";
  const std::string later =
      block("s-new", "alpha-main-1", "azurerm_route_table_korvane_managed_main[0]") + "\n";
  const std::string start =
      "module \"alpha\" {\n  switch_traffic          = false\n}\n\n" + mine;
  const std::string head = withSwitchTraffic(start, true);
  const std::string note = "# edited while switched, to keep the team's own association\n";
  const std::string nMine =
      "resource \"azurerm_subnet_route_table_association\" \"alpha_s-svc_alpha-main-2\"";
  const std::string nLater =
      "resource \"azurerm_subnet_route_table_association\" \"alpha_s-new_alpha-main-1\"";
  const std::string nOwn =
      "resource \"azurerm_subnet_route_table_association\" \"alpha_s-own_rt-alpha-new\"";
  struct Row {
    const char* name;
    std::string file;
    bool recordsBlocks;
    std::optional<std::string> after;  // none: left as it is, with the ERROR
    std::string named;                  // the hand step's lists, as the ERROR words them
  };
  const std::string others = " the blocks a switch appended to it that no record names (";
  const std::string ownAndLater =
      " the blocks the switch appended to it (" + nOwn + ") and" + others + nLater + ")";
  const std::vector<Row> rows = {
      {"the head as switched, a later switch's block after", head + own + later, true,
       std::nullopt, ownAndLater},
      {"a comment line at the top, a later switch's block after", note + head + own + later, true,
       std::nullopt, ownAndLater},
      {"a comment line at the top, nothing after", note + head + own, true, note + start, ""},
      {"a comment line at the top, its block deleted by hand", note + head + later, true,
       std::nullopt, others + nLater + ")"},
      {"an earlier version's record, a comment line at the top", note + head + own, false,
       std::nullopt, " the blocks the switch appended to it (" + nOwn + ")"},
  };
  testsupport::TempDir dir;
  test::LogLines log("test.tfhead");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log.clear();
    const std::string path = dir.write("alpha.tf", row.file);
    Switched record;
    record.size = head.size();
    record.head = digestOf(head);
    if (row.recordsBlocks) record.blocks = std::vector<std::string>{own};
    const bool done = revertFile(platform::log::getLogger("test.tfhead"), path, record, types,
                                 false, "", [](std::string_view) { return true; });
    EXPECT_EQ(done, row.after.has_value());
    EXPECT_EQ(test::fileText(path), row.after.value_or(row.file));
    std::string all;
    for (const std::string& line : log.lines()) all += line + "\n";
    EXPECT_EQ(all.find("alpha_s-svc_alpha-main-2"), std::string::npos) << all;
    if (!row.after) {
      EXPECT_NE(all.find(" and delete" + row.named + ", each through"), std::string::npos)
          << all;
      // Done as worded, the revert again ends with the operator's block where it was.
      dir.write("alpha.tf", test::followTfAdvice(row.file, all));
      log.clear();
      EXPECT_TRUE(revertFile(platform::log::getLogger("test.tfhead"), path, record, types, false,
                             "", [](std::string_view) { return true; }));
      const std::string left = test::fileText(path);
      EXPECT_NE(left.find(mine), std::string::npos) << left;
      EXPECT_EQ(left.find("alpha_s-new"), std::string::npos) << left;
    }
  }
}

}  // namespace
}  // namespace orvik::tfhead
