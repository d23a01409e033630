// Reader benchmarks: one JSON object of many members, the same as a YAML map, and a revert
// record of many VPCs read from a file and looked up member by member as a revert does. Each
// runs at two sizes a factor 4 apart; a reader in linear time shows a time ratio near 4.
//
//   bench_json        runs the benchmarks (Google Benchmark flags apply)
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "platform/value/files.h"
#include "platform/value/json.h"
#include "platform/value/text.h"
#include "platform/value/yaml.h"

namespace {

using platform::Json;

std::string key(long i) { return "vpc-" + std::to_string(1000000000L + i); }

std::string objectText(long members) {
  std::string text = "{";
  for (long i = 0; i < members; ++i) {
    if (i) text += ", ";
    text += "\"" + key(i) + "\": " + std::to_string(i);
  }
  return text + "}";
}

void BM_ReadObject(benchmark::State& state) {
  const std::string text = objectText(state.range(0));
  for (auto _ : state) {
    Json value = platform::loadsPy(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadObject)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

void BM_YamlMap(benchmark::State& state) {
  std::string text;
  for (long i = 0; i < state.range(0); ++i) text += key(i) + ": " + std::to_string(i) + "\n";
  for (auto _ : state) {
    Json value = platform::loadYaml(text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_YamlMap)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

// A revert record as the switch writes it, with `vpcs` members in each of its tables, read from
// a file and every member found again by name.
void BM_RevertRecord(benchmark::State& state) {
  const long vpcs = state.range(0);
  Json record = Json::object();
  for (const char* table : {"vpcid-tf-size", "static", "propagated", "gw_adv_cidr"}) {
    Json& members = record[table] = Json::object();
    for (long i = 0; i < vpcs; ++i) {
      members[key(i)] = Json::array({"rtb-0123456789abcdef0", "10.0.0.0/16", "192.168.0.0/24"});
    }
  }
  const std::string path = "/tmp/bench_json_revert.json";
  platform::writeRegularFile(path, platform::dumpsPy(record, 2), false);
  for (auto _ : state) {
    const Json read = platform::loadsPy(*platform::readRegularFile(path), path);
    long found = 0;
    for (const char* table : {"vpcid-tf-size", "static", "propagated", "gw_adv_cidr"}) {
      const Json& members = read.at(table);
      for (long i = 0; i < vpcs; ++i) found += members.contains(key(i));
    }
    benchmark::DoNotOptimize(found);
  }
  std::remove(path.c_str());
}
BENCHMARK(BM_RevertRecord)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
