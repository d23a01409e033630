// AWS operations of the AWS-side tools: the S3 state bucket (account-folder copies, the YAML
// copy, bucket set-up), TGW static routes and propagations of a VPC attachment, the switch of a
// VPC's subnet associations and subnet deletion. A class of class-level operations with one
// piece of state, the dry-run flag; never instantiated. Everything logs on "orvik.aws".
//
// Dry run: only the calls that change AWS or move a file to or from S3 are skipped
// (association replacement, static-route deletion and creation, propagation disabling and
// enabling, folder-file uploads, object downloads and deletions, subnet deletion). The two log
// files are still uploaded and the bucket set-up still runs. The flag is never handed to AWS.
//
// Records of what was changed (`tgwRtbInfo`) belong to the caller, who stores them:
//   static:     "<initialKey>-<attachment id>-<route table id>" -> [CIDR, ...] in deletion order
//   propagated: "<initialKey>" -> [{"TransitGatewayRouteTableId", "State",
//                                   "TransitGatewayAttachmentId"}, ...] for every attachment
//               (a record without the attachment id, from an older record, applies to every
//               available attachment of the VPC on revert).
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/value/json.h"

namespace platform::aws {
class Client;
}

namespace orvik {

// One listed object: its full key and its LastModified time (ISO-8601 text).
using S3Object = std::pair<std::string, std::string>;

// The lazy listing of Aws::listAllFiles: no request is sent before the first next(); one page
// is held at a time and the next one is asked for only when the current one is used up.
class S3ObjectListing {
 public:
  S3ObjectListing(std::string bucket, std::string prefix, std::string contains,
                  std::shared_ptr<platform::aws::Client> s3);
  // The next object, or nothing at the end. An error of the listing reaches the caller here.
  std::optional<S3Object> next();
  // Every remaining object (reads all pages).
  std::vector<S3Object> all();

 private:
  std::string bucket_, prefix_, contains_;
  std::shared_ptr<platform::aws::Client> s3_;
  platform::Json page_;
  std::size_t index_ = 0;
  bool started_ = false;
  bool done_ = false;
  std::optional<std::string> token_;
  // The tokens the listing was given so far: a bucket that hands one back again, or never ends,
  // stops it with an error instead of a listing without end.
  std::set<std::string> tokens_;
};

class Aws {
 public:
  Aws() = delete;

  static inline bool DryRun = false;
  static void setDryRun() { DryRun = true; }

  // ---- subnet association switch ----
  // Moves every association of each key table of `rtb_target_rtb_map` (in its order) to the
  // mapped table. Forward runs with YAML["import_resources"] true hand one Terraform block per
  // moved association to the writer, after the move succeeded (or in a dry run). A move whose
  // request failed but whose subnet (or main-table association) is on the target table now
  // counts as moved; any other failed move goes to `unmoved`, which names it and says whether
  // the next association follows (true) or the moves end there (false).
  // False when any association could not be moved or the discovery information lacks the VPC's
  // subnet names.
  struct Unmoved {
    std::string what;              // the subnet id, or "main" for the main-table association
    std::string table;             // the table it was to go to
    const std::exception& answer;  // AWS's refusal, or the failure of a request not answered
  };
  static bool updateSubnetAssociation(bool revert, platform::aws::Client& ec2_client,
                                      const std::string& region, const std::string& regionAlias,
                                      const std::string& vpcId,
                                      const platform::Json& rtb_target_rtb_map,
                                      const platform::Json& rtb_assocs_map,
                                      const platform::Json& YAML,
                                      const std::function<bool(const Unmoved&)>& unmoved);
  // While set (a forward run), each move that took (the subnet id, or "main" for the main-table
  // association, the table it went to and the association that holds it there, "" where no
  // answer named it) is handed to it before the next: the record then tells a switch that stood
  // from one that never moved a subnet, and its own associations from another switch's.
  static inline std::function<void(const std::string& vpcId, const std::string& what,
                                   const std::string& table, const std::string& association)>
      RecordMove;

  // ---- TGW lookups ----
  // The first transit gateway that DescribeTransitGateways lists, or nothing.
  static std::optional<std::string> getTgwId(platform::aws::Client& ec2_client);
  // SubnetIds of the VPC's first available attachment (of `tgwId` when given); empty when none.
  static std::vector<std::string> getTgwAttachementSubnets(platform::aws::Client& ec2_client,
                                                           const std::string& vpc,
                                                           const std::optional<std::string>& tgwId);

  // A TGW change AWS refused (a 4xx answer), as the ERROR names it: what is left undone and of
  // which VPC ("the static routes of <vpc> toward <attachment> in <tgw>/<table> are not all
  // removed", "the propagation of <attachment> of <vpc> into <table> is not disabled", "the
  // static route <cidr> of <vpc> toward <attachment> in <table> is not put back", "the
  // propagation ... is not enabled again"), and AWS's answer. True where the caller names it
  // itself (a permission its role lacks, with the grant): a forward removal then ends there for
  // the VPC, a restore goes on with the next; false has it logged as any other refusal.
  using Ungranted = std::function<bool(const std::string& what, const std::exception& answer)>;
  // A forward TGW change sent without an answer (a 5xx, or none at all: AWS may have made it),
  // as the ERROR names it ("the removal of the static route <cidr> of <vpc> toward <attachment>
  // from <tgw>/<table>", "the disabling of the propagation of <attachment> of <vpc> into
  // <table>"), and the failure. Where given, it is not logged here and ends the removal for the
  // VPC, the change kept in the record: the caller names what undoes it.
  using Unanswered = std::function<void(const std::string& what, const std::exception& answer)>;

  // ---- TGW static routes ----
  // `vpc` is the VPC id. Forward (revert false): deleteTgwAttachementStaticRoute; otherwise
  // restoreTgwAttachementStaticRoute. Returns false when a removal stopped part-way or a
  // restore left something in the record.
  static bool mgmtTgwAttachmentStaticRoute(
      bool revert, platform::Json& tgwRtbInfo, const std::string& initialKey,
      platform::aws::Client& ec2_client, const std::string& vpc,
      const std::optional<std::string>& tgwId, const std::function<void()>& save = {},
      const Ungranted& ungranted = {}, const Unanswered& unanswered = {});
  // Deletes the static routes toward the VPC's attachments and records each CIDR once AWS
  // accepted its deletion. A failure part-way is logged at ERROR (or named by `ungranted`, or
  // by `unanswered` where the deletion got no answer) and ends the removal for this VPC; what
  // was removed before stays recorded in `tgwRtbInfo`.
  // Returns false then, and also when a route without a destination CIDR (a prefix list) had to
  // be left in place (ERROR). `save`, when given, is called whenever the record changed, before
  // the deletion is sent.
  static bool deleteTgwAttachementStaticRoute(
      platform::Json& tgwRtbInfo, const std::string& initialKey, platform::aws::Client& ec2_client,
      const std::string& vpc, const std::optional<std::string>& tgwId,
      const std::function<void()>& save = {}, const Ungranted& ungranted = {},
      const Unanswered& unanswered = {});
  // Re-creates the recorded routes. A route to the CIDR that stands toward the same attachment
  // counts as restored; one toward another target (others' since the switch) is left as it is
  // with an Alert and leaves the record. A failed creation whose static route is there toward the
  // same attachment ("already exists", or an answer lost) counts as restored; any other refusal
  // is logged at ERROR (or named by `ungranted`) and the next CIDR follows. A saved entry of this
  // VPC that matches no available attachment and route table is logged at ERROR. Each restored
  // CIDR leaves the record (an emptied entry goes); false when anything is left.
  static bool restoreTgwAttachementStaticRoute(platform::Json& tgwRtbInfo,
                                               const std::string& initialKey,
                                               platform::aws::Client& ec2_client,
                                               const std::string& vpc,
                                               const std::optional<std::string>& tgwId,
                                               const Ungranted& ungranted = {});
  // Deletes each route of `routes` (a search's Routes) from `tgwRtbId`. Its CIDR is appended to
  // tgwRtbInfo[key] (and `save` called) before the deletion is sent; a NotFound answer counts
  // as deleted, any other refusal (4xx) takes the CIDR out again and reaches the caller, and a
  // failure that may have come after AWS deleted it (5xx, no answer) keeps the CIDR and reaches
  // the caller, with `sending` (where given) naming the CIDR. False when a route without
  // destination CIDR was left in place (ERROR).
  static bool storeAndDeleteTgwRoute(platform::Json& tgwRtbInfo, const std::string& key,
                                     platform::aws::Client& ec2_client, const std::string& tgwRtbId,
                                     const platform::Json& routes,
                                     const std::function<void()>& save = {},
                                     std::string* sending = nullptr);

  // ---- TGW propagations ----
  // Forward: disables the propagations of every available attachment, each appended to
  // tgwRtbInfo[key] (and `save` called) just before its disable is sent (the first one replaces
  // an earlier value); an attachment without propagations is passed over. Revert: enables each
  // record saved as "enabled" on the attachment it came from; one that is enabled already
  // (Duplicate, or found so after a failed request) counts as enabled. What is enabled, or was
  // not "enabled", leaves the record (an emptied entry goes). A failed disable/enable answer is
  // logged at ERROR and the next record follows (a disable refused with a 4xx leaves the record:
  // nothing to enable later; after a 5xx it stays recorded); a refusal `ungranted` names is not
  // logged here, and ends a forward for this VPC. No answer at all is logged at ERROR and ends
  // the operation for this VPC, with what was recorded kept; a forward disable without an answer
  // (a 5xx or none) that `unanswered` takes ends the forward for this VPC too. False when
  // anything failed.
  static bool mgmtTgwAttachementPropagatedRoute(
      bool revert, platform::Json& tgwRtbInfo, const std::string& key,
      platform::aws::Client& ec2_client, const std::string& vpc,
      const std::optional<std::string>& tgwId, const std::function<void()>& save = {},
      const Ungranted& ungranted = {}, const Unanswered& unanswered = {});

  // Whether TGW route table `rtId` holds a static route to `cidr` toward `attId` now, and
  // whether attachment `attId` propagates into `rtId` now: a route counts with its target. A
  // state that cannot be read counts as not there.
  static bool staticRouteToward(platform::aws::Client& ec2, const std::string& rtId,
                                const std::string& cidr, const std::string& attId);
  static bool propagating(platform::aws::Client& ec2, const std::string& attId,
                          const std::string& rtId);
  // Of the static routes to `cidr` in `rtId` now: "" where one is toward `attId`, else the
  // target of one toward another (its attachment, "a blackhole"); nothing where none stands. A
  // read that fails reaches the caller.
  static std::optional<std::string> staticRouteElsewhere(platform::aws::Client& ec2,
                                                         const std::string& rtId,
                                                         const std::string& cidr,
                                                         const std::string& attId);

  // ---- S3 access ----
  static S3ObjectListing listAllFiles(const std::string& bucket, const std::string& prefix = "",
                                      const std::string& suffix = "",
                                      const std::string& contains = "",
                                      std::shared_ptr<platform::aws::Client> s3 = nullptr);
  // Assumes arn:aws:iam::<accountNo>:role/<s3RoleName> (STS of us-east-1) and returns an S3
  // client of `s3Region` with those credentials. Failures reach the caller.
  static std::shared_ptr<platform::aws::Client> getS3Client(const std::string& accountNo,
                                                            const std::string& s3RoleName,
                                                            const std::string& s3Region);
  // The client for aws.s3 of the configuration, or null when a setting is missing or empty.
  static std::shared_ptr<platform::aws::Client> getS3Access(const platform::Json& yamlObj);

  // Whether the file names a state bucket (`aws.s3.name`), asked without a word logged.
  static bool bucketNamed(const platform::Json& yamlObj);

  // ---- S3 transfers ----
  // Copies the plain files of the account folder to orvik/<folder name>/..., and the run's two
  // logs. Nothing is followed through a link: a link, FIFO or other non-plain name is passed
  // over with a WARNING; a file that cannot be read or stored is an ERROR and the others go on.
  // A bucket role that cannot be assumed is an ERROR too, and nothing is uploaded.
  // `found`: the run's records, by path below the account folder, as the run found them (their
  // bytes, nothing where there was none): the bucket's copy of one is replaced only where it is
  // absent, what the run found or what replaces it; another copy is kept (an ERROR).
  // `stale`: whether such a copy (`copy`, its bytes) of the record at `relative` would change
  // nothing in the cloud now beside the one the run uploads (`ours`): a stale copy blocks no
  // upload; it is set aside in the bucket beside its key (`<key>.stale`, or the first free name
  // of kAsideNames), which no run reads. Where none is free it stays, after an ERROR naming them,
  // as a copy that is not stale does.
  // A copy that is not stale stays, and then nothing of the account folder is uploaded, the logs
  // neither: the bucket keeps the folder of that copy's run as that run left it.
  // `way`: the command that ends the road where a copy that is not stale stays (both stay);
  // CopyVerdict::whose, where given, is said in its place.
  using RecordsFound = std::map<std::string, std::optional<std::string>>;
  struct CopyVerdict {
    bool stale = false;
    std::string whose;  // a copy that stays: whose it is and what to do, where the run can tell
  };
  using StaleCopy = std::function<CopyVerdict(const std::string& relative, const std::string& copy,
                                              const std::string& ours)>;
  static void uploadAllFiles(const std::string& stage, const platform::Json& yamlObj,
                             const std::string& absolutePath, const RecordsFound& found = {},
                             const StaleCopy& stale = {}, const std::string& way = "");
  // What a download does with one object of the account's copy: true brings it down.
  // `relative`: its path below the account folder; `source`: "<bucket>/<key>"; `modified`: when
  // the bucket stored it (as the listing says); `read`: its bytes (up to a record's bound, an
  // error beyond), for a choice that compares them with what is here. A choice that keeps an
  // object in the bucket says so itself.
  using DownloadChoice = std::function<bool(
      const std::string& relative, const std::string& source, const std::string& modified,
      const std::function<std::string()>& read)>;
  // False, after an ERROR, when the bucket refused a request (listing, fetch, the bucket role):
  // what came down is incomplete. Without `choose` every object comes down.
  static bool downloadAllFiles(const platform::Json& yamlObj, const std::string& target_location,
                               const DownloadChoice& choose = {});
  // Fetches orvik/<spoke>/tmp/discovery.yaml to kYamlDownloadPath. False (after an ERROR line)
  // on a malformed `bucketStr`, a failed role assumption, an AWS error reply, or a target path
  // that belongs to another user.
  static bool downloadS3Yaml(const std::string& bucketStr);
  // Places `key` below `dest` by the part after `prefix`; a key that would land outside `dest`
  // (a ".." or empty part, an absolute part, a trailing "/") is refused with an ERROR line.
  static void downloadBucketObj(const std::string& bucket, const std::string& dest,
                                const std::string& prefix, const std::string& key,
                                platform::aws::Client& s3);
  // Deletes orvik/<folder name>/<filename>; a refusal (no such bucket, access denied, the
  // bucket role not assumed) is an ERROR naming the key and the bucket, never an exception.
  static void deleteBucketObj(const platform::Json& yamlObj, const std::string& target_location,
                              const std::string& filename);
  // "<bucket>/orvik/<folder name>/<filename>", as messages name a bucket's copy.
  static std::string bucketSource(const platform::Json& yamlObj,
                                  const std::string& target_location,
                                  const std::string& filename);
  // The bytes of the bucket's copy of orvik/<folder name>/<filename> (up to a record's bound),
  // or nothing where the bucket holds none or the file names no state bucket. Throws with why
  // when the bucket cannot be asked, a platform::ValueError where the copy is past the bound.
  static std::optional<std::string> bucketRecord(const platform::Json& yamlObj,
                                                 const std::string& target_location,
                                                 const std::string& filename);
  // Deletes the bucket's copy of orvik/<folder name>/<filename> where it holds `bytes`:
  // "<bucket>/<key>" where it went, "" where the file names no state bucket, or the bucket holds
  // no copy or another one (which stays). Throws with why where the bucket cannot be asked or
  // refuses.
  static std::string deleteBucketCopyOf(const platform::Json& yamlObj,
                                        const std::string& target_location,
                                        const std::string& filename, const std::string& bytes);
  // How many names beside a key a copy set aside in the bucket may take (<key>.stale,
  // <key>.stale-2, ..., <key>.stale-<kAsideNames>): no search asks the bucket for more.
  static constexpr int kAsideNames = 100;
  // Keeps the bucket's copy of orvik/<folder name>/<filename>, still `bytes`, beside its key under
  // the first of those names the bucket holds nothing under, which no run reads, and takes it from
  // its key: "<bucket>/<that key>", or "" after an ERROR naming it where it cannot (no free name,
  // the copy changed since, a refusal): the copy is then kept as it is.
  static std::string setBucketCopyAside(const platform::Json& yamlObj,
                                        const std::string& target_location,
                                        const std::string& filename, const std::string& bytes);

  // ---- bucket set-up ----
  static bool createBucketIfneeded(const platform::Json& yamlObj);
  static bool enableBucketVersioning(platform::aws::Client& s3, const std::string& bucket,
                                     const std::string& account);
  static bool blockPublicAccess(platform::aws::Client& s3, const std::string& bucket,
                                const std::string& account);
  static bool isBucketExist(platform::aws::Client& s3, const std::string& bucket,
                            const std::string& accountId);

  // ---- subnets ----
  static void deleteSubnet(platform::aws::Client& client, const std::string& subnetId);

  // Where downloadS3Yaml puts the YAML copy; tests point it elsewhere.
  static inline std::string kYamlDownloadPath = "/tmp/discovery.yaml";
  // Where downloadS3Yaml(`spec`) fetches the file from: "s3://<bucket>/orvik/<spoke>/tmp/
  // discovery.yaml" ("" when `spec` has not its four parts).
  static std::string downloadedYamlSource(const std::string& spec);
};

}  // namespace orvik
