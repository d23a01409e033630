#pragma once
// Folders the tests read, fixed when the build is configured. They live in one generated source
// file rather than on every compile line, so two clones of the same commit share compiled objects.

namespace orvik_test {
const char* sourceRoot();
const char* testData();
const char* conformanceDir();
const char* toolsDir();
const char* releaseToolsDir();
}  // namespace orvik_test

#define ORVIK_SOURCE_ROOT ::orvik_test::sourceRoot()
#define ORVIK_TEST_DATA ::orvik_test::testData()
#define ORVIK_CONFORMANCE_DIR ::orvik_test::conformanceDir()
#define ORVIK_TOOLS_DIR ::orvik_test::toolsDir()
#define ORVIK_RELEASE_TOOLS_DIR ::orvik_test::releaseToolsDir()
