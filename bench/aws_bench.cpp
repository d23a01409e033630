// AWS layer benchmarks: parsing a large EC2 answer, loading the embedded models, and how soon
// the first client of a process is ready.
//
//   bench_aws                                 runs the benchmarks (Google Benchmark flags apply)
//   bench_aws --emit-describe-route-tables=F  writes the DescribeRouteTables answer the parse
//                                             benchmark reads to F and exits (for
//                                             bench/compare-botocore.sh)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/aws/client.h"
#include "platform/aws/model.h"
#include "platform/aws/model_data.h"
#include "platform/aws/protocol.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace {

using platform::Json;
namespace aws = platform::aws;

// 2000 tables of 20 routes make 40000 routes. The emitted file and the parse benchmark both take
// their sizes from these two constants, so both work on the same answer; the benchmark's check and
// its tables/s counter follow them too.
constexpr int kTables = 2000;
constexpr int kRoutesPerTable = 20;

std::string hexId(const char* prefix, unsigned long n) {
  char buf[64];
  // Pads to 17 hexadecimal digits, so hexId("rtb", 0x1000) gives rtb-00000000000001000. The
  // longest prefix used here, rtbassoc, needs 26 characters, which fits the buffer.
  std::snprintf(buf, sizeof buf, "%s-%017lx", prefix, n);
  return buf;
}

// A DescribeRouteTables answer as EC2 writes it: every table with its routes, one subnet
// association, two tags.
std::string describeRouteTablesXml(int tables, int routes) {
  std::string x;
  // An estimate that spares regrowth: 2000 * (20 * 230 + 900) is 11,000,000 bytes. A wrong guess
  // changes only the number of reallocations, not the text.
  x.reserve(static_cast<std::size_t>(tables) * (routes * 230 + 900));
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<DescribeRouteTablesResponse xmlns=\"http://ec2.amazonaws.com/doc/2016-11-15/\">\n"
       "    <requestId>59dbff89-35bd-4eac-99ed-be587EXAMPLE</requestId>\n"
       "    <routeTableSet>\n";
  for (int t = 0; t < tables; ++t) {
    const std::string rtb = hexId("rtb", 0x1000u + t);
    // Integer division puts four consecutive tables in one VPC: tables 0 to 3 get 0x2000, table 4
    // gets 0x2001.
    const std::string vpc = hexId("vpc", 0x2000u + t / 4);
    x += "        <item>\n            <routeTableId>" + rtb +
         "</routeTableId>\n"
         "            <vpcId>" +
         vpc +
         "</vpcId>\n            <ownerId>123456789012</ownerId>\n"
         "            <routeSet>\n";
    for (int r = 0; r < routes; ++r) {
      const int n = t * routes + r;
      x += "                <item>\n                    <destinationCidrBlock>10." +
           std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255) +
           ".0/24</destinationCidrBlock>\n";
      // Route 0 of a table is its local route; the others point at transit gateways whose ids
      // depend on r alone, so the same 19 recur in every table.
      if (r == 0) {
        x += "                    <gatewayId>local</gatewayId>\n"
             "                    <state>active</state>\n"
             "                    <origin>CreateRouteTable</origin>\n";
      } else {
        x += "                    <transitGatewayId>" + hexId("tgw", 0x3000u + r) +
             "</transitGatewayId>\n                    <state>active</state>\n"
             "                    <origin>CreateRoute</origin>\n";
      }
      x += "                </item>\n";
    }
    x += "            </routeSet>\n            <associationSet>\n                <item>\n"
         "                    <routeTableAssociationId>" +
         hexId("rtbassoc", 0x4000u + t) +
         "</routeTableAssociationId>\n                    <routeTableId>" + rtb +
         "</routeTableId>\n                    <subnetId>" + hexId("subnet", 0x5000u + t) +
         "</subnetId>\n                    <main>false</main>\n"
         "                    <associationState><state>associated</state></associationState>\n"
         "                </item>\n            </associationSet>\n"
         "            <propagatingVgwSet/>\n            <tagSet>\n"
         "                <item><key>Name</key><value>spoke-rt-" +
         std::to_string(t) + "</value></item>\n                <item><key>Org_RT</key><value>org_" +
         rtb + "</value></item>\n            </tagSet>\n        </item>\n";
  }
  x += "    </routeTableSet>\n</DescribeRouteTablesResponse>\n";
  return x;
}

void BM_ParseDescribeRouteTables(benchmark::State& state) {
  auto model = aws::ServiceModel::embedded("ec2");
  const aws::Operation& op = model->operation("DescribeRouteTables");
  platform::http::Response response;
  response.status = 200;
  response.body = describeRouteTablesXml(kTables, kRoutesPerTable);
  // One parse before the timed loop checks that the answer is read in full, since a parser that
  // dropped items would look fast. The route count is checked on the first table only.
  Json first = aws::parseResponse(*model, op, response);
  if (first["RouteTables"].size() != static_cast<std::size_t>(kTables) ||
      first["RouteTables"][0]["Routes"].size() != static_cast<std::size_t>(kRoutesPerTable)) {
    state.SkipWithError("the parser did not read every table and route");
    return;
  }
  for (auto _ : state) {
    // The result is destroyed inside the iteration, so the time covers freeing the tree as well as
    // building it.
    Json result = aws::parseResponse(*model, op, response);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(response.body.size()));
  state.counters["tables/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTables,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseDescribeRouteTables)->Unit(benchmark::kMillisecond);

// Building one service's model from its embedded text, as the first client of a service does.
void BM_ModelLoad(benchmark::State& state, const char* service) {
  const aws::detail::EmbeddedModel* found = nullptr;
  for (std::size_t i = 0; i < aws::detail::kEmbeddedModelCount; ++i) {
    if (std::strcmp(aws::detail::kEmbeddedModels[i].service, service) == 0) {
      found = &aws::detail::kEmbeddedModels[i];
    }
  }
  if (!found) {
    state.SkipWithError("no such embedded model");
    return;
  }
  for (auto _ : state) {
    // Builds straight from the embedded text instead of through ServiceModel::embedded, so each
    // iteration pays for both the JSON parse and the model's construction.
    aws::ServiceModel model(platform::loadsPy(std::string_view(found->text, found->size)));
    benchmark::DoNotOptimize(model);
  }
}
BENCHMARK_CAPTURE(BM_ModelLoad, ec2, "ec2")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ModelLoad, s3, "s3")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ModelLoad, iam, "iam")->Unit(benchmark::kMillisecond);

// The first client of each service in this process: model parsed and built, endpoint
// resolved. Measured once, before anything else touches the models.
void reportFirstClients() {
  const aws::Credentials creds{"AKIDEXAMPLE", "bench-secret", ""};
  for (const char* service : {"ec2", "s3", "sts", "iam"}) {
    auto start = std::chrono::steady_clock::now();
    aws::Client client(service, "eu-west-1", creds);
    // The clock is read before the print, so only the constructor is timed. The line goes to
    // stderr, which keeps it out of the benchmark report on stdout.
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
    benchmark::DoNotOptimize(client);
    std::fprintf(stderr, "first %s client (model load included): %.2f ms\n", service, ms.count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* emit = "--emit-describe-route-tables=";
  for (int i = 1; i < argc; ++i) {
    // Looked for before benchmark::Initialize, because ReportUnrecognizedArguments would refuse
    // this flag. No client is made and no benchmark runs on this path.
    if (std::strncmp(argv[i], emit, std::strlen(emit)) == 0) {
      std::ofstream out(argv[i] + std::strlen(emit), std::ios::binary);
      out << describeRouteTablesXml(kTables, kRoutesPerTable);
      return out ? 0 : 1;
    }
  }
  // Has to come before the benchmarks: the parse benchmark loads the ec2 model, after which the
  // ec2 figure would no longer be a first client's.
  reportFirstClients();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
