// Syntax checks of generated files with real parsers: Terraform files through the HCL parser
// Terraform uses (tests/hcl, installed by scripts/setup.sh), shell scripts through `bash -n`.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvik::test {

// Every .tf and .tfvars file below `dir` (recursively), sorted.
std::vector<std::string> terraformFilesBelow(const std::string& dir);
// Every .sh file below `dir` (recursively), sorted.
std::vector<std::string> shellFilesBelow(const std::string& dir);

// "" when every file parses; otherwise the parser's lines naming each file that does not.
std::string hclErrors(const std::vector<std::string>& files);
// Per file, the resource blocks of `types` the parser sees in it ('resource "<type>" "<label>"',
// sorted, one per block); none where it does not parse.
std::vector<std::optional<std::vector<std::string>>> hclBlocks(
    const std::vector<std::string>& files, const std::vector<std::string>& types);
// "" when every script passes `bash -n`; otherwise bash's messages.
std::string bashErrors(const std::vector<std::string>& files);

}  // namespace orvik::test
