// Peering-route record benchmarks: the routes of one table kept as the file's peering-route
// record (built as the switch revert builds it, and written as the record file), and that record
// read back as the peering-route revert reads it before its first request, with each route's
// CreateRoute request built (parameters as the revert sends them, serialized by the EC2
// protocol). Nothing is sent: no service or stand-in answers. Each runs at two sizes a factor 4
// apart; time linear in the routes shows a ratio near 4.
//
//   bench_pairkit     runs the benchmarks (Google Benchmark flags apply)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "orvik/pairkit.h"
#include "orvik/res/Globals.h"
#include "orvik/route.h"
#include "platform/aws/model.h"
#include "platform/aws/protocol.h"
#include "platform/value/json.h"

namespace {

using orvik::PairKit;
using platform::Json;

const std::string kAccount = "111122223333";
const std::string kPeering = "pcx-0123456789abcdef0";

// A folder of its own for the record, removed at the end.
struct Folder {
  std::string path;
  Folder() {
    std::string name = (std::filesystem::temp_directory_path() / "bench_pairkit.XXXXXX").string();
    if (!mkdtemp(name.data())) std::abort();
    path = name;
    orvik::res::Globals::setupAccountPath(path + "/account", std::string("bench"));
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// `count` routes toward one peering, gone from one table of the file's VPC, and the peering's two
// sides as the cloud shows them.
struct Kept {
  PairKit::GoneNow now;
  std::vector<PairKit::SeenRoute> routes;
  explicit Kept(long count) {
    now.joined[kPeering] = {{kAccount, "us-east-1", "vpc-0000000000000000b", kPeering},
                            {kAccount, "us-east-1", "vpc-0000000000000000a", kPeering}};
    for (long i = 0; i < count; ++i) {
      routes.push_back({kAccount, "us-east-1", "vpc-0000000000000000a", "rtb-0000000000000000a",
                        "10." + std::to_string(i >> 8) + "." + std::to_string(i & 255) + ".0/24",
                        kPeering, ""});
    }
  }
  Json record() const {
    return PairKit::keptRecord(now, routes, kAccount, {"vpc-0000000000000000a"});
  }
};

void BM_KeepRoutesOfOneTable(benchmark::State& state) {
  const Folder folder;
  const Kept kept(state.range(0));
  for (auto _ : state) PairKit::storeRevertInfo(kept.record());
  // The written record holds every route once, in the one table of the file's VPC.
  const Json written = PairKit::readRevertInfo();
  const Json& tables = written.at(kAccount + "_" + kPeering).at("localRouteTables");
  if (tables.size() != 1 || tables.begin()->size() != 1 ||
      tables.begin()->begin()->at("routes").size() != static_cast<std::size_t>(state.range(0)))
    state.SkipWithError("the record does not hold every route once");
  state.counters["routes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KeepRoutesOfOneTable)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

void BM_ReadRecordAndBuildRequests(benchmark::State& state) {
  const Folder folder;
  PairKit::storeRevertInfo(Kept(state.range(0)).record());
  const auto model = platform::aws::ServiceModel::embedded("ec2");
  const platform::aws::Operation& op = model->operation("CreateRoute");
  std::size_t requests = 0;
  for (auto _ : state) {
    const Json record = PairKit::readRevertInfo();
    PairKit::checkRevertInfo(record);
    requests = 0;
    for (const auto& [key, entry] : record.items()) {
      for (const char* side : {"localRouteTables", "remoteRouteTables"}) {
        const Json& sideMap = entry.at(side);
        if (sideMap.empty()) continue;
        for (const auto& [tableKey, table] : sideMap.begin().value().items()) {
          const std::string rtb = tableKey.substr(4);  // "org_<rtb id>"
          for (const auto& [routeKey, route] : table.at("routes").items()) {
            const Json params = {
                {orvik::Route::destParam(route.value("kind", "")), route.at("destination")},
                {"VpcPeeringConnectionId", route.at("target")},
                {"RouteTableId", rtb},
                {"DryRun", false}};
            benchmark::DoNotOptimize(platform::aws::serializeRequest(*model, op, params));
            ++requests;
          }
        }
      }
    }
  }
  if (requests != static_cast<std::size_t>(state.range(0)))
    state.SkipWithError("not every route's request was built");
  state.counters["routes/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadRecordAndBuildRequests)->Arg(16384)->Arg(65536)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
