// What a revert cuts from a network's .tf: each recorded block only where it stands exactly once,
// whole, at the top level as Terraform reads the file (comments, strings, heredocs and their
// interpolations skipped; CR LF read as LF and kept where written back); anything else keeps the
// file whole and says why, naming every association block left for the edit by hand, escaped.
#include "orvik/tfhead.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "orvik/hcl.h"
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
  const std::string kept =
      " is not in it as one whole top-level block, yet it holds association "
      "blocks its record does not name";
  struct Row {
    const char* name;
    std::string file;
    std::optional<std::string> after;  // none: kept whole, for `why`
    std::vector<std::string> named;    // the blocks cut, or left for the edit by hand
    std::string why = "";
    bool entry = false;
    std::vector<std::string> entries = {};  // recorded: b1 and b2 where empty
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
      {"the operator's own association block beside",
       head + b1 + mine + b2,
       start + mine,
       {n1, n2}},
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
       {n1, n2},
       "its block resource \"aws_route_table_association\" \"gone\"" + kept,
       true,
       {gone, b2}},
      {"a block deleted by hand beside the operator's own",
       head + mine + b2,
       std::nullopt,
       {nMine, n2},
       "its block " + n1 + kept,
       true},
      {"the blocks below a heredoc left open",
       head + "locals {\n  x = <<EOF\n" + b1 + b2,
       std::nullopt,
       {},
       "its block " + n1 +
           " is not in it as one whole top-level block, and it "
           "ends inside a block, string, comment or heredoc left open"},
      {"a label holding CR, ESC and parentheses",
       head + b1 + hostile,
       std::nullopt,
       {n1, "'resource \"aws_route_table_association\" \"x\\r\\x1b[2K\\x28rm -rf /tmp/x\\x29\"'"},
       "its block " + n2 + kept,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Switched record;
    record.blocks = row.entries.empty() ? std::vector<std::string>{b1, b2} : row.entries;
    const Unswitched out = unswitch(row.file, record, types);
    EXPECT_EQ(out.text, row.after);
    EXPECT_EQ(out.blocks, row.named);
    EXPECT_EQ(out.why, row.why);
    EXPECT_EQ(out.entry, row.entry);
  }
}

}  // namespace
}  // namespace orvik::tfhead
