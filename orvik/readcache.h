// The EC2 reads of one discovery run, asked of AWS as few times as the answers allow. Discovery
// changes nothing in AWS, so within a run:
//   - the same read asked twice is sent once;
//   - a describe call narrowed by filters or ids that the cache can apply exactly (a VPC's route
//     tables, the internet gateways attached to a VPC, a table by id, ...) is answered from one
//     listing of the region, paged through once: the answer holds the listing's items that pass,
//     in the listing's order, as AWS would answer the narrowed call;
//   - anything else (wildcards, MaxResults and tokens, an unknown filter or parameter, an id the
//     listing lacks, which AWS answers with an error) goes to AWS as it is and only its answer is
//     kept for a repeat.
// Filters the cache cannot apply stay in the listing's own request ("tag-key" of instances):
// AWS filters are all met at once, so a listing per such remainder is exact too.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/value/json.h"

namespace orvik {

class Ec2ReadCache : public platform::aws::CallLayer {
 public:
  // `service`: the plain EC2 client the reads that go out are sent with.
  explicit Ec2ReadCache(platform::aws::Client service);
  ~Ec2ReadCache() override;
  bool answer(const std::string& operation, const platform::Json& params,
              platform::Json& result) override;

  struct Kind;
  struct Listing;

 private:
  Listing& listing(const Kind& kind, const platform::Json& params);

  platform::aws::Client service_;
  std::map<std::string, platform::Json> answers_;             // exact repeats
  std::map<std::string, std::unique_ptr<Listing>> listings_;  // by operation and parameters
};

// The EC2 client of one region of a discovery run: `plain` behind the read cache, or `plain`
// itself when the test-only switch ORVIK_TEST_READ_CACHE=off is set (tests compare the two).
std::shared_ptr<platform::aws::Client> discoveryEc2Client(
    std::shared_ptr<platform::aws::Client> plain);

}  // namespace orvik
