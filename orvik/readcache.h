// The EC2 reads of one discovery run, asked of AWS as few times as the answers allow. Discovery
// changes nothing in AWS, so within a run:
//   - the same read asked twice is sent once;
//   - a describe call narrowed by filters or ids that the cache can apply exactly (a VPC's route
//     tables, the internet gateways attached to a VPC, a table by id, ...) is answered from one
//     listing, paged through once: the answer holds the listing's items that pass, in the
//     listing's order, as AWS would answer the narrowed call;
//   - anything else (wildcards, MaxResults and tokens, an unknown filter or parameter, an id the
//     listing lacks, which AWS answers with an error) goes to AWS as it is and only its answer is
//     kept for a repeat.
// Which listing: when the run names the VPCs it discovers in the region, the kinds that belong
// to a VPC (subnets, route tables, attachments, interfaces, instances, the VPCs themselves) are
// listed for those VPCs alone ("vpc-id" with their ids; more VPCs than one filter takes are
// listed in groups of kMaxFilterValues, one listing per group, and a read is answered from the
// group that holds all it asks about), so a few VPCs of a large region cost no more than the
// VPCs themselves; a read about another VPC, or about VPCs of two groups, goes to AWS as it is.
// Ids the run refuses (see plainId) are left out of the filters. Without named VPCs, and for the
// kinds discovery lists region-wide anyway (internet and VPN gateways, VPN connections,
// peerings), the listing is the whole region's.
// Filters the cache cannot apply stay in the listing's own request ("tag-key" of instances):
// AWS filters are all met at once, so a listing per such remainder is exact too.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/value/json.h"

namespace orvik {

// The most values AWS takes in one filter.
constexpr std::size_t kMaxFilterValues = 200;

// Whether discovery takes `id` as an id (an account, region or VPC id becomes a file name, a
// Terraform label and a script word): letters, digits, "-" and "_", and not empty. A text AWS
// would read as a pattern ("vpc-*") is none.
bool plainId(const std::string& id);

// The filters {"Name": "vpc-id", "Values": [...]} that narrow a listing to these VPCs: their
// plain ids (others are left out, as the run refuses them), each once, in the order given, at
// most kMaxFilterValues to a filter. Empty when no id is plain: list the whole region then.
std::vector<platform::Json> vpcIdFilters(const std::vector<std::string>& vpcIds);

// The VPCs `vpcIds` names (asked for by vpcIdFilters, one call per filter), or the region's
// when there is no filter.
std::vector<platform::aws::Vpc> namedVpcs(const platform::aws::Ec2Resource& ec2,
                                          const std::vector<std::string>& vpcIds);

class Ec2ReadCache : public platform::aws::CallLayer {
 public:
  // `service`: the plain EC2 client the reads that go out are sent with. `vpcIds`: the VPCs the
  // run discovers in the region (see above); empty: listings are the whole region's.
  explicit Ec2ReadCache(platform::aws::Client service, std::vector<std::string> vpcIds = {});
  ~Ec2ReadCache() override;
  bool answer(const std::string& operation, const platform::Json& params,
              platform::Json& result) override;

  struct Field;
  struct Kind;
  struct Listing;
  struct Narrowing;

 private:
  // The listing of `kind` with `params` (the filters the cache does not apply), for the named
  // VPCs of group `group` alone, or the whole region's without a group.
  Listing& listing(const Kind& kind, const platform::Json& params,
                   std::optional<std::size_t> group);
  // The group of named VPCs whose listing of the kind holds every item the narrowed call can
  // find; nullopt when there is none.
  std::optional<std::size_t> withinNamed(const Kind& kind, const Narrowing& n);

  platform::aws::Client service_;
  std::vector<platform::Json> vpcFilters_;         // the named VPCs' filters, one per group
  std::map<std::string, std::size_t> groupOf_;     // named VPC id -> its filter
  std::map<std::string, platform::Json> answers_;  // exact repeats
  std::map<std::string, std::unique_ptr<Listing>> listings_;  // by operation and parameters
};

// The EC2 client of one region of a discovery run: `plain` behind the read cache for the VPCs
// `vpcIds`, or `plain` itself when the test-only switch ORVIK_TEST_READ_CACHE=off is set (tests
// compare the two).
std::shared_ptr<platform::aws::Client> discoveryEc2Client(
    std::shared_ptr<platform::aws::Client> plain, const std::vector<std::string>& vpcIds = {});

}  // namespace orvik
