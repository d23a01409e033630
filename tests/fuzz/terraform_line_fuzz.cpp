// The switch_traffic line edit of a VPC's Terraform file on any file content: setting the value
// keeps every line in place, and setting it twice gives what setting it once gave.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "orvik/basekit.h"
#include "orvik/res/Globals.h"
#include "orvik/terraform.h"
#include "platform/value/json.h"

namespace {

namespace fs = std::filesystem;

// One private account folder for the whole run, removed at exit.
struct Folder {
  std::string path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "orvik-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path = pattern;
    orvik::res::Globals::setupAccountPath(path, std::nullopt);
    orvik::Terraform::setupAccountPath();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

size_t lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Folder folder;
  const std::string file = folder.path + "/" + orvik::Terraform::vpcFileName("us-east-1", "vpc-1");
  const std::string original(reinterpret_cast<const char*>(data), size);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << original;
  const platform::Json data_ = {{"vpc_id", "vpc-1"}, {"region", "us-east-1"}, {"switch_traffic", true}};
  orvik::Terraform::updateSwitchTraffic(data_);
  const std::string once = readAll(file);
  orvik::Terraform::updateSwitchTraffic(data_);
  if (readAll(file) != once || lines(once) != lines(original)) __builtin_trap();
  (void)orvik::Common::isBeforeSwitchTraffic(file);
  return 0;
}
