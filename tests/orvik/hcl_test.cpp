#include "orvik/hcl.h"

#include <gtest/gtest.h>

#include <sstream>

#include "orvik/route.h"
#include "orvik/routetable.h"
#include "orvik/routetables.h"
#include "platform/value/errors.h"
#include "tests/support/syntax_check.h"
#include "tests/support/sys_support.h"

namespace orvik::hcl_test {
namespace {

TEST(Hcl, StringLiteralsKeepValuesLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"web-tier_1", R"("web-tier_1")"},  {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"}, {R"(C:\temp)", R"("C:\\temp")"},
      {"a\nb\r\tc", R"("a\nb\r\tc")"},    {"${var.secret}", R"("$${var.secret}")"},
      {"%{ if x }", R"("%%{ if x }")"},   {"cost $5 or 50% {x}", R"("cost $5 or 50% {x}")"},
      {"$${x}", R"("$$${x}")"},           {std::string("bell\x07", 5), R"("bell\u0007")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(hclString(in), out);
  }
}

TEST(Hcl, TerraformLabelsFromCloudNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"vnet-prod_1", "vnet-prod_1"},
      {"_x", "_x"},
      {"1vnet", "_1vnet"},
      {"-edge", "_-edge"},
      {"my.vnet", "my_vnet"},
      {"a b(c)", "a_b_c_"},
      {"", "_"},
      {"caf\xc3\xa9", "caf__"},
      {"${x}", "___x_"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(terraformLabel(in), out);
  }
}

// Hostile names, tag keys and values from the cloud still give Terraform that parses and means
// what it says; the shell quoting of an import line keeps a resource id one word.
TEST(Hcl, HostileAzureValuesParseAsTerraformAndShell) {
  const std::string names[] = {"0day",        "vnet.prod (old)",  "a\"b", "${path.cwd}", "x%{y}",
                               "back\\slash", "tab\tline\nbreak", ""};
  std::ostringstream tf;
  std::ostringstream sh;
  for (const auto& name : names) {
    tf << "resource \"azurerm_subnet\" \"" << terraformLabel(name) << "\" {\n"
       << "  name = " << hclString(name) << "\n"
       << "  tags = {\n    " << hclString(name) << " = " << hclString(name) << "\n  }\n}\n";
    sh << "terraform import azurerm_subnet." << terraformLabel(name) << " "
       << shellQuote("/subscriptions/s/resourceGroups/rg(" + name + ")/x") << "\n";
  }
  testsupport::TempDir dir;
  EXPECT_EQ(orvik::test::hclErrors({dir.write("hostile.tf", tf.str())}), "");
  EXPECT_EQ(orvik::test::bashErrors({dir.write("import.sh", sh.str())}), "");
}

TEST(Hcl, ShellWordsAreQuotedOnlyWhenNeeded) {
  const std::pair<std::string, std::string> cases[] = {
      {"aws_subnet.vpc-1-public-1", "aws_subnet.vpc-1-public-1"},
      {"subnet-0a1b2c", "subnet-0a1b2c"},
      {"", "''"},
      {"two words", "'two words'"},
      {"$(reboot)", "'$(reboot)'"},
      {"it's", R"('it'\''s')"},
      {"a;b|c&d`e`", "'a;b|c&d`e`'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(shellQuote(in), out);
  }
}

TEST(Hcl, FailedWriteRaises) {
  std::ostringstream out;
  writeText(out, "ok\n");
  EXPECT_EQ(out.str(), "ok\n");
  out.setstate(std::ios::failbit);
  EXPECT_THROW(writeText(out, "lost\n"), std::ios_base::failure);
}

// What discovery writes into a VPC's variables file reads back as the values it wrote, hostile
// tag values included, and so does the same file as `terraform fmt` and an operator's comments
// leave it. What is no value of such a file (a list, an expression, a template, a heredoc, two
// values on a line, an object left open, nesting past the bound) is refused with its line.
TEST(Hcl, VariablesFilesReadBackAsWritten) {
  RouteTables tables("vpc-0a1b");
  auto table = std::make_shared<RouteTable>(
      "rtb-1", platform::Json::array({{{"Key", "Name"}, {"Value", "a \"b\" ${c} \\ d\n"}}}));
  table->add(Route({{"DestinationCidrBlock", "10.1.0.0/16"}, {"State", "active"}}, "pcx-9"));
  tables.add(table);
  std::ostringstream text;
  tables.toHcl(text);
  const platform::Json read = hclValues(text.str());
  EXPECT_EQ(read, platform::Json::parse(R"({"route_tables_vpc-0a1b": {"org_rtb-1": {
      "main": false, "ctrl_managed": true,
      "routes": {"route_1": {"destination": "10.1.0.0/16", "target": "pcx-9",
                             "target_type": "vpc_peering_connection_id"}},
      "tags": {"Name": "a \"b\" ${c} \\ d\n"}}}})"));
  const std::string formatted =
      "# kept by hand\nroute_tables_vpc-0a1b = {\n  \"org_rtb-1\" = {\n    main         = false\n"
      "    ctrl_managed = true /* as found */\n    routes = {\n      route_1 = {\n"
      "        destination = \"10.1.0.0/16\", target = \"pcx-9\"\n"
      "        target_type = \"vpc_peering_connection_id\" // the peering\n      }\n    }\n"
      "    tags = {\n      \"Name\" = \"a \\\"b\\\" $${c} \\\\ d\\n\"\n    }\n  }\n}\n";
  EXPECT_EQ(hclValues(formatted), read);

  std::string deep;
  for (int i = 0; i < 33; ++i) deep += "a = {\n";
  const std::pair<std::string, std::string> refused[] = {
      {"a = [1]\n", "line 1: "},          {"a = var.x\n", "line 1: "},
      {"\n\na = \"${x}\"\n", "line 3: "}, {"a = <<EOF\nx\nEOF\n", "line 1: "},
      {"a = 1 b = 2\n", "line 1: "},      {"a = {\n  b = 1\n", "line 3: "},
      {"b = {\n" + deep, "line 33: "},
  };
  for (const auto& [in, where] : refused) {
    SCOPED_TRACE(in);
    try {
      hclValues(in);
      ADD_FAILURE() << "read";
    } catch (const platform::ValueError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(where)) << e.what();
    }
  }
}

}  // namespace
}  // namespace orvik::hcl_test
