#include "orvik/hcl.h"

#include <gtest/gtest.h>

#include <sstream>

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

}  // namespace
}  // namespace orvik::hcl_test
