// The AWS peering library: finds the VPC peerings of a spoke VPC, removes the routes toward them
// on both sides of each peering, records those routes in the account's "peer-route-revert.json",
// puts them back on request and deletes peerings that are no longer wanted.
//
// `PairKit` is a namespace of class-level operations with class-level state; never instantiated.
// Everything logs on "orvik.pairkit".
//
// Dry run: the three changing EC2 requests (DeleteRoute, CreateRoute,
// DeleteVpcPeeringConnection) carry DryRun = PairKit::DryRun, and the answer "DryRunOperation"
// counts as success. Any other failure of a changing request (a service error, or a service
// that could not be reached) is logged at ERROR and the step goes on with its next item (a route
// delete refused for a missing permission ends its side instead, see removePeeringRoute), so a
// route already recorded is never lost from the revert data. Under dry run the revert file is
// tested and read, but never written or removed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "orvik/basekit.h"
#include "orvik/recordfolder.h"
#include "orvik/res/LinkNetCard.h"
#include "orvik/routetables.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"

namespace orvik {

class PairKit {
 public:
  PairKit() = delete;

  static inline bool DryRun = false;
  static constexpr const char* REVERT_JSON = "peer-route-revert.json";
  // The temporary folder the latest revert-file operation used; unset before the first one.
  static inline std::optional<std::string> tmp;

  // (account id, region) -> EC2 client, for one restore run.
  using AccessStore =
      std::map<std::pair<std::string, std::string>, std::shared_ptr<platform::aws::Client>>;

  static void setDryRun() { DryRun = true; }

  // Report-only mode of the clean-up tool: deletePeering logs the peerings it would delete and
  // deletes none. Never cleared.
  static inline bool ReportOnly = false;
  static void setReportOnly() { ReportOnly = true; }

  // The active peerings of `vpc`, except those to the VPC of one of its transit gateways, in
  // the order EC2 lists them. `api_ep_url` is "https://<controller>/v1/". nullopt when the
  // controller refuses to describe a transit gateway (logged at ERROR).
  static std::optional<std::vector<res::AccountPeeringInfo>> discoverPeeringInfo(
      platform::aws::Client& ec2_client, const std::string& api_ep_url, const std::string& CID,
      const platform::aws::Vpc& vpc, const std::vector<std::string>& transitGwNames);

  // Deletes the active peerings of `vpc` that are neither retained by `vpcYaml`
  // (retain_peering_cidrs / retain_peerings) nor to a transit VPC.
  static void deletePeering(platform::aws::Client& ec2_client, const std::string& api_ep_url,
                            const std::string& CID, const std::vector<std::string>& transitGwNames,
                            const platform::aws::Vpc& vpc, const platform::Json& vpcYaml);

  // Called with a peering record before each of its route deletes.
  using RecordHook = std::function<void(const res::AccountPeeringInfo&)>;
  // Called where AWS refused a request of one side of a peering for a permission its role lacks
  // (see ungranted): with the peering record, the side's VPC, the role the request went with
  // (the peer role's ARN in another account, "" for the credentials of `local_ec2_resource`)
  // and AWS's answer.
  using UngrantedHook =
      std::function<void(const res::AccountPeeringInfo&, const std::string& vpcId,
                         const std::string& role, const platform::aws::ServiceError&)>;
  // Removes the routes toward each non-retained peering of the list on the local side and then
  // on the remote side (through the peer account's default controller role when it is another
  // account), and stores each side's removed routes in the record. Before each delete the
  // record already holds that route, and `beforeDelete` gets it (to save it on disk). A request
  // refused for a missing permission leaves the rest of its side as it is, and the list goes on
  // with its next peering after `ungranted` is told (without it, the answer is thrown).
  static void removePeeringRoute(const Ec2Resource& local_ec2_resource,
                                 const platform::aws::Vpc& vpc,
                                 std::vector<res::AccountPeeringInfo>& accountPeeringInfoList,
                                 const platform::Json& vpcYaml, const RecordHook& beforeDelete = {},
                                 const UngrantedHook& ungranted = {});

  // Deletes every route of the VPC whose next hop is one of `pcxList`; returns them as
  // {"route_tables_<vpc id>": {"org_<rtb id>": {"routes": {...}}}}. Before each delete,
  // `beforeDelete` gets that form of the routes found so far, the one about to go included. A
  // delete refused for a missing permission is thrown (the route is in the record already); any
  // other failure of one is logged at ERROR and the next route goes on.
  static platform::Json removePeeringRouteInVpc(
      platform::aws::Client& ec2_client, const std::string& accId, const std::string& region,
      const platform::aws::Vpc& vpc, const std::vector<std::string>& pcxList,
      const std::function<void(const platform::Json&)>& beforeDelete = {});

  // The peerings that are the next hop of a route to one of retain_peering_cidrs (compared as
  // written), each once, in the order first met.
  static std::vector<std::string> discoverPeeringFromRoute(platform::aws::Client& ec2_client,
                                                           const platform::aws::Vpc& vpc,
                                                           const platform::Json& vpcYaml);

  // (is main table, subnet associations, associations of non-attachment subnets); records each
  // subnet association in `routeTables`. Logs nothing.
  static std::tuple<bool, int, int> discoverSubnetAssociations(
      RouteTables& routeTables, const platform::aws::RouteTable& rtb,
      const std::set<std::string>& attachmentSubnets);

  // Whether AWS refused a request because the role it went with lacks the permission
  // (UnauthorizedOperation, an access denial).
  static bool ungranted(const std::exception& answer);
  // What lets such a request through: "grant the action ec2:<operation> to the role <role>"
  // (the role escaped as a value in a message is); "" for any other answer.
  static std::string grantFor(const std::exception& answer, const std::string& role);
  // The ARN of the peer role of `accountId`: the account's default controller role.
  static std::string peerRole(const std::string& accountId);

  // The EC2 client of the account's default controller role in `region`; a role that cannot be
  // assumed is logged at ERROR unless `logged` is false (the caller says what it leaves).
  static std::shared_ptr<platform::aws::Client> getAccountEc2ClientAccess(
      const std::string& accountId, const std::string& region, bool logged = true);

  // Re-creates the routes of one side's table map; a failed creation whose route is in the
  // table toward the same peering now counts as created, one whose table is gone as done, and one
  // toward a peering that is gone (deleted, rejected, expired, failed or not found, as AWS answers
  // a route toward a deleted peering) as done too (an INFO line each). True when a route could not
  // be created.
  static bool addRoute2RouteTables(AccessStore& accAccessStore, const std::string& accId,
                                   const std::string& region, const std::string& vpcId,
                                   const platform::Json& routeTables);

  // What a revert may act on: the entries whose local side is in `account`, whose folder holds
  // the record.
  struct Named {
    std::string account;
  };
  // An entry the revert refuses, found before anything of it is sent: its key and what names it
  // ("its entry <key> names ..." / "... cannot be checked: ..."). `untold`: the cloud's answer
  // could not tell (a revert again may do it), with `grant` the words that let the request
  // through where the answer was a missing permission ("grant the action ... to the role ...").
  struct Refused {
    std::string key, why;
    bool untold = false;
    std::string grant;
  };

  // Called with the key of each entry whose routes are all back.
  using EntryHook = std::function<void(const std::string&)>;
  // Re-creates every route of the revert data, local side first; true when any route could not
  // be created. A route found already there with the same target counts as restored, one whose
  // table or peering is gone as done; nothing is sent for them. Routes are sent with the
  // parameter of their recorded kind (IPv4 when none is recorded). The whole revert data is
  // checked before the first request (KeyError / ValueError, nothing sent), and what the cloud
  // shows of its peerings and tables is read first, each once: each peering as the account of
  // its local side shows it, and each side through the peer role of its account, as the forward
  // reached the far side. With `named`, an entry that would act on what the cloud does not show
  // it holding is refused into `refused` and nothing of it is sent, the other entries going on:
  // a local side in another account than `named.account`, a route toward another peering than
  // its entry's, a peering the cloud shows joining other VPCs (each in its account) than the
  // entry names, a table of another VPC than its side's, or a peering or table the cloud cannot
  // tell of. The far side's account is the one the peering joins as the cloud shows it, named by
  // the YAML file or not. Nothing of a peering that is gone is sent or asked beyond the peering
  // itself.
  static bool restorePeeringRoute(const platform::Json& revertInfo, const EntryHook& restored = {},
                                  const Named* named = nullptr,
                                  std::vector<Refused>* refused = nullptr);

  // Of `vpcs` (sorted), those for which `revertInfo` holds an entry (by its local VPC) with a
  // recorded route that is not in its table now toward its peering, into a table that is still
  // there (a finished migration deleted the tables), toward a peering that is still there (a
  // clean-up deleted the peerings): restoring it would still add a route. Only the sides in
  // `accounts` (those the YAML file names) are asked, and the far side of an entry whose local
  // side is, where that account shows the peering joining the two VPCs the entry names; the
  // accounts of the other sides go to `notAsked`, where given, with nothing sent there. Throws
  // when the record is not of its shape.
  static std::vector<std::string> vpcsWithRoutesToRestore(
      const platform::Json& revertInfo, const std::vector<std::string>& vpcs,
      const std::set<std::string>& accounts, std::set<std::string>* notAsked = nullptr);
  // What the cloud shows of the routes `revertInfo` records for `vpcs` (sorted), route by route,
  // each table asked once: the tables of those routes that are gone (asked by id: a finished
  // migration deleted them), the peerings they go toward that are gone (a clean-up deleted them:
  // their routes are done), the routes missing from tables that stand toward peerings that stand
  // ("<destination> to <peering> in <table>", record order), and the accounts of sides not asked
  // (as vpcsWithRoutesToRestore says). A table that cannot be read stands, and so does a
  // peering.
  struct RecordNow {
    std::set<std::string> gone;
    std::set<std::string> peeringsGone;
    std::vector<std::string> toPutBack;
    std::set<std::string> notAsked;
    // Undoing the record would add no route: a table of it is gone and the rest are in place.
    bool done() const { return !gone.empty() && toPutBack.empty() && notAsked.empty(); }
  };
  static RecordNow recordNow(const platform::Json& revertInfo, const std::vector<std::string>& vpcs,
                             const std::set<std::string>& accounts);

  // A route toward a peering as it stood: recorded by the switch of this file, or, with no record
  // of that switch, seen by discovery (its aws-<region>-<vpc>.auto.tfvars in the account folder).
  // `taken`: for a route gone, the target its destination goes toward now ("" for none).
  struct SeenRoute {
    std::string account, region, vpc, table, destination, peering, taken;
  };
  // One side of a peering: a VPC in its account and region.
  struct Side {
    std::string account, region, vpc, peering;
  };
  // The section of the switch record that keeps, per VPC switched ("<account>-<region>-<vpc>"),
  // the routes toward each active peering of the VPC as they stood before the switch's first
  // change, on both sides: {"routes": [{"account", "region", "vpc", "table", "destination",
  // "peering"}...], "sides": [{"account", "region", "vpc", "peering"}...], "unread":
  // [{"account", "region", "vpc", "peering", "why"}...]}. "sides" are the far sides read; a side
  // in "unread" could not be read then ("peering" empty: the VPC's own peerings); what is known
  // of it is read from the cloud later, as for a record without the section.
  static constexpr const char* SWITCH_SECTION = "peering_routes";
  // The client of an account in a region, and the role its requests go with (named in a grant).
  using AccountClient =
      std::function<platform::aws::Client&(const std::string& account, const std::string& region)>;
  using AccountRole = std::function<std::string(const std::string& account)>;
  // The section's entry of `vpc` (of `account`, in the region of `ec2`): its active peerings
  // and, in every table of each side but the controller's own, the routes toward them (every
  // destination kind). The far side is read through `far` (the account's credentials in its own
  // account, the peer role in another one, as the peering-route tool reaches it); a side that
  // cannot be read goes to "unread" with why, and nothing stops. Where `grants` is given, it gets
  // for each side in "unread" (in its order) what lets its reads through, "" where the answer
  // was no refusal: the action and the role `role` names for its account (grantFor), or, for a
  // far account whose peer role the starting credentials may not assume, that assumption.
  static platform::Json routesAtSwitch(platform::aws::Client& ec2, const std::string& account,
                                       const std::string& vpc, const AccountClient& far,
                                       const AccountRole& role = {},
                                       std::vector<std::string>* grants = nullptr);

  // What a reading starts from: the routes that stood, and which sides they tell of.
  struct Stood {
    std::vector<SeenRoute> routes;
    // The VPCs whose routes toward every peering are told, and the sides told of one peering.
    std::set<std::string> vpcs;
    std::set<std::pair<std::string, std::string>> sides;  // (VPC, peering)
    // Discovery's routes of a VPC of the account that nothing above tells of (none: no file).
    std::function<std::optional<std::vector<SeenRoute>>(const Side&)> seen;
    // The VPCs the YAML file names: the far side of a peering is the one it does not name.
    std::set<std::string> named;
    // Routes the switch recorded whose far side this reading may not ask (its account is not the
    // file's and the peering that would name it could not be read), with why.
    std::vector<SeenRoute> unsure;
    std::vector<std::string> untold;
    // The routes this trial's own peering-route record holds ("<table> <destination> <peering>"):
    // gone and held by no other file's record, they are this file's step, whatever the far side
    // shows. A record of this file whose trial nothing proves is not named here.
    std::set<std::string> mine;
    bool knows(const std::string& vpc, const std::string& peering) const {
      return vpcs.contains(vpc) || sides.contains({vpc, peering});
    }
  };
  // The sides (account, region, VPC) of a peering as an account of the file sees it in `region`:
  // none where it is gone or not active, nullopt where the answer cannot tell (`why` says so).
  using SidesOf = std::function<std::optional<std::vector<Side>>(
      const std::string& region, const std::string& peering, std::string& why)>;
  // The sides of each peering as `account` sees it through `client` (its role `role`, named in a
  // grant where a permission is missing).
  static SidesOf sidesSeenBy(const AccountClient& client, const std::string& account,
                             const std::string& role);
  // Of the VPCs `vpcs` ((region, VPC id) pairs) of `account`: each as the switch record's
  // section (`switched`, null where the record has none) tells it, else as discovery's variables
  // file in `folder` shows it (each route of target_type vpc_peering_connection_id; one whose
  // table, destination or peering is not of a form AWS gives is passed over). The section's
  // entry is read as the switch writes it, never further: only routes toward the VPC's own
  // peerings (those its "sides" and "unread" name), in the VPC (in `account` and the entry's
  // region) or in a far side the entry says it read, every value of the form AWS gives; a far
  // side in an account neither `named` (the file's accounts) nor the peering (as `sidesOf` reads
  // it in the entry's region; without it, none) names is no side. What is passed over is named
  // in one Alert per entry, naming `record` (the switch record); nothing is asked of an account
  // before a check passes it. Throws, naming the file, where a file discovery writes is there
  // but cannot be read.
  static Stood stood(const std::string& folder, const std::string& account,
                     const std::vector<std::pair<std::string, std::string>>& vpcs,
                     const platform::Json& switched, const std::string& record = "",
                     const std::set<std::string>& named = {}, const SidesOf& sidesOf = {});

  // A peering-route record of another run (another file's, a copy, the state bucket's): whose it
  // is and the revert that puts its routes back.
  struct OtherRecord {
    std::string whose, command;
    platform::Json record;
    // Why it cannot be read (or the bucket's copies listed), or "": such a record may hold any
    // route gone, which this run then cannot tell as its own.
    std::string fault;
  };
  // Every peering-route record below the account folder `account` but those at `own` (this
  // file's, wherever they lie; and those in the folders set aside there), in each copy beside it
  // (<folder>.<suffix>), and in the state bucket's copy of the folder (where the file names one):
  // a record that cannot be read names nothing.
  static std::vector<OtherRecord> otherRecords(const platform::Json& accountsData,
                                               const std::string& account,
                                               const std::set<std::string>& own);

  // The far side of an active peering whose near side's routes are gone (this run's), where no
  // record or file tells its routes and its tables hold none toward the peering now.
  struct FarSide {
    Side side;
    std::vector<std::string> tables, likely;  // its tables; the near side's ranges
  };
  // A route gone that another record holds.
  struct Held {
    std::string whose, command;
    std::vector<SeenRoute> routes;
  };
  // The routes gone toward a peering whose far side (the VPC the file does not name) stands
  // switched: another migration's, whose peering-route step removes them on both sides. `whose`
  // and `command`: the record of it that holds them, where one was found.
  struct Migrated {
    Side far;
    std::string whose, command;
    std::vector<SeenRoute> routes;
    // Its migration is finished: every table the far VPC's replacements stand for is gone (its
    // clean-up ran, after its peering step).
    bool finished = false;
  };
  // What the cloud shows of the routes that stood. A route is this run's (`gone`) where its table
  // stands in its VPC and holds no route of its destination toward its peering, the peering is
  // active and joins that VPC, its far side (of `Stood::named`) stands switched by no migration
  // (`migrated`, each peering once, where it does), and no other record holds it (`held`, each
  // record once). A table deleted or a peering no longer active (a finished migration) leaves
  // nothing gone. Each table, peering and far VPC is asked once; what the cloud cannot tell is
  // named in `untold` (with the action and the role to grant where a permission is missing), and
  // nothing of it counts as gone.
  struct GoneNow {
    std::vector<SeenRoute> gone;
    std::vector<Held> held;
    std::vector<Migrated> migrated;
    std::vector<FarSide> far;
    std::vector<std::string> untold;
    // The routes whose state `untold` names: whether they stand cannot be told.
    std::vector<SeenRoute> unsure;
    // Each peering a route of `gone` goes toward: its accepter and requester sides.
    std::map<std::string, std::pair<Side, Side>> joined;
  };
  // `others` is asked once, where a route is gone: a reading that finds none searches nothing.
  using OtherRecords = std::function<std::vector<OtherRecord>()>;
  static GoneNow goneNow(const Stood& stood, const OtherRecords& others,
                         const AccountClient& client, const AccountRole& role);
  // A gone route as a message names it: "<destination> to <peering> in <table> of <vpc>" (with
  // " (account <id>)" where `account` is not its account, and ", its destination toward <target>
  // now" where another route holds it), values escaped.
  static std::string seenRouteText(const SeenRoute& route, const std::string& account = "");
  // The command that puts it back by hand: aws ec2 create-route (replace-route where another
  // route holds its destination now) with its table, destination (by its kind) and peering.
  static std::string handCommand(const SeenRoute& route);
  // The hand commands of `routes` as a message gives them: in the line where they are few, else
  // written to `<account folder>/` HAND_FILE, one a line (a file no run reads).
  // (Under dry run the file is not written: the way says how many, and that the run without it
  // writes them.)
  static constexpr const char* HAND_FILE = "peering-routes-by-hand.txt";
  static constexpr std::size_t HAND_SHOWN = 20;
  // Throws (a ValueError naming the path and what to do) where something that is no plain file
  // stands in the file's place, before anything is written: a dry run is told the same.
  static std::string handWay(const std::vector<SeenRoute>& routes, const std::string& folder);
  // Removes the file of hand commands an earlier run left in `folder`, where this run's way needs
  // none (its routes stand, are back, go with a record, or are named in the message itself);
  // under dry run it is named. The state bucket's copy of it goes too where it holds the same
  // bytes (see StateBucket).
  static void dropHandFile(const std::string& folder);
  // The YAML data of the run whose account folders these files are in: where its aws.s3 names a
  // state bucket, a copy of a file of hand commands or of an untold step that a run removes here
  // (or that a copy set aside here holds) goes from the bucket too, where it holds the same bytes
  // (a copy that differs stays), so that no later --s3download brings it back. Null: no bucket.
  static inline platform::Json StateBucket;
  // Routes gone whose step cannot be told (this file's, whose record is nowhere a run looks, or
  // another migration's): the commands that would put them back, headed by `head` ("# " lines
  // saying when to run them and when to set the file aside), in `<account folder>/` UNTOLD_FILE,
  // a file of their own: never the hand-command file, whose lines are this file's to run. Each
  // line is the command, then, after "  # ", the route's VPC and account (escaped as a message
  // shows a path), which a later revert reads back. Written atomically (nothing under dry run);
  // throws (a ValueError naming the path) where something that is no plain file, or a file not
  // as this function writes it, stands there. Returns its path.
  static constexpr const char* UNTOLD_FILE = "peering-routes-of-an-untold-step.txt";
  static std::string writeUntoldFile(const std::vector<SeenRoute>& routes,
                                     const std::string& folder,
                                     const std::vector<std::string>& head);
  // Thrown where the file stands but is not as writeUntoldFile writes it: its "# " head, then
  // lines each byte for byte what it writes for the route the line names. Nothing of such a file
  // is a way or asked of any account.
  class NotAnUntoldFile : public platform::ValueError {
   public:
    using platform::ValueError::ValueError;
  };
  // The routes the file in `folder` names, nullopt where there is none; throws (a ValueError
  // naming the path) where it cannot be read, NotAnUntoldFile where it is not the tool's.
  static std::optional<std::vector<SeenRoute>> untoldFileRoutes(const std::string& folder);
  // Whom the routes of such a file may be asked of: a route, in an account the YAML file
  // (`accountsData`) names or another, only where the peering, as the account `account` of the
  // file's folder shows it (through `creds`, its role `roleArn`, in a region of its entry), joins
  // the route's VPC (in its account and region) to a VPC of that entry. The routes to ask; a
  // route toward a peering that account shows in no region as active is passed over (nothing of
  // it can be gone). Throws NotAnUntoldFile where a route names a VPC the peering does not join
  // to one of the entry's, a std::runtime_error where the peering cannot be read.
  static std::vector<SeenRoute> untoldRoutesToAsk(const std::string& folder,
                                                  const std::vector<SeenRoute>& routes,
                                                  const platform::Json& accountsData,
                                                  const platform::Json& account,
                                                  const platform::Json& creds,
                                                  const std::string& roleArn);
  // Removes it where its routes stand again or the run tells whose step they are (an INFO line
  // with `why`); under dry run it is named. Throws (a ValueError naming the path and what to do)
  // where the file there is not the tool's: it is left. With none here, the state bucket's copy
  // that a copy set aside here holds goes (see StateBucket).
  static void dropUntoldFile(const std::string& folder, const std::string& why);
  // The routes of `routes` (gone, of `now`) as a peering-route record of this file, in the form
  // the peering-route tool writes (mergeRevertEntry): each entry's local side the VPC of a
  // peering in `account` that `named` holds, the other side remote.
  static platform::Json keptRecord(const GoneNow& now, const std::vector<SeenRoute>& routes,
                                   const std::string& account,
                                   const std::set<std::string>& named);
  // The reading both reverts make where no peering-route record of their own is at hand: the
  // routes of the VPCs of the account entry `account` (of the YAML file `accountsData`) but
  // `leave`, as the switch record's section `switched` or discovery's files in `folder` tell
  // them, against the other records (`own`: the record this run would use, passed over), read
  // with `creds` (the account's role `roleArn`) in the account and the peer role elsewhere.
  // `mine`: this file's own peering-route record as found (null: none), and `mineAt` every path
  // it was found at: its routes are this file's step, never another record's.
  static GoneNow unrecordedNow(const platform::Json& accountsData, const platform::Json& account,
                               const std::string& folder, const std::string& own,
                               const platform::Json& creds, const std::string& roleArn,
                               const platform::Json& switched,
                               const std::set<std::string>& leave = {},
                               const platform::Json& mine = nullptr,
                               const std::set<std::string>& mineAt = {});
  // The one reading of a peering-route record of this file (`record`; `proven`: of this trial,
  // as toolstart::peeringTrial tells), route by route as goneNow reads routes that stood: a gone
  // route another file's record holds is that run's step (`held`), and one toward a peering whose
  // far side stands switched by another migration is that migration's (`migrated`) unless the
  // record is proven; the rest that are gone are this file's (`gone`). Only the routes in
  // accounts the YAML file (`accountsData`) names are read. The other records are those below the
  // account folder `folder`, beside it and in the state bucket, but those at `own`. Throws where
  // the record is not of its shape.
  static GoneNow recordReading(const platform::Json& record, bool proven,
                               const platform::Json& accountsData, const platform::Json& account,
                               const std::string& folder, const std::set<std::string>& own,
                               const platform::Json& creds, const std::string& roleArn);
  // For a printed rm or mv of a copy of a switch record (`copy`): the peering-route record in its
  // folder, which the copy tells the trial of, and whether undoing it would still put back a
  // route that is this file's step by recordReading (what cannot be read counts as such).
  static recordfolder::HoldRun::Beside besideSwitchCopy(const recordfolder::Elsewhere& copy,
                                                        const platform::Json& accountsData,
                                                        const platform::Json& account,
                                                        const std::string& folder,
                                                        const platform::Json& creds,
                                                        const std::string& roleArn);
  // The routes `now` reads as another run's or migration's step, as "<table> <destination>
  // <peering>": no revert of this file puts them back.
  static std::set<std::string> othersSteps(const GoneNow& now);
  // `revertInfo` less the routes `routes` names ("<table> <destination> <peering>"); tables and
  // entries left empty go.
  static platform::Json withoutRoutes(const platform::Json& revertInfo,
                                      const std::set<std::string>& routes);
  // What the cloud shows of `routes` alone (the account's tables through its role `roleArn`,
  // another account's through the peer role): those gone, and those it cannot tell of.
  static GoneNow seenNow(const std::vector<SeenRoute>& routes, const platform::Json& account,
                           const platform::Json& creds, const std::string& roleArn);
  // The routes of a peering-route record as "<table> <destination> <peering>", each once; throws
  // where the record is not of its shape.
  static std::set<std::string> recordRoutes(const platform::Json& revertInfo);
  // `revertInfo` less each route one of `others` holds (the same table, destination and peering):
  // what it would still put back beside them. Tables and entries left empty go.
  static platform::Json withoutRoutesOf(const platform::Json& revertInfo,
                                        const std::vector<platform::Json>& others);
  // The way by hand of `now` (its gone routes and far sides) as both reverts word it: ". Where no
  // copy of its record is left (...), put each route back by hand, as the README's ... tells
  // (...)", then `then`.
  static std::string handAdvice(const GoneNow& now, const std::string& folder,
                                const std::string& then);
  // The lines of `now` a message gives: what is this run's, what the far sides show, and the
  // routes other records or migrations hold (WARNINGs, each record and peering once).
  static std::vector<std::string> heldLines(const GoneNow& now, const std::string& account);
  // More than HAND_SHOWN routes: the first ones, and how many more the file in `folder` holds.
  static std::string goneText(const GoneNow& now, const std::string& account,
                              const std::string& folder = "");

  // Adds one peering entry (an AccountPeeringInfo.toDict() value) to the revert object under
  // `key`. An entry already there keeps its members and gains the tables and routes it lacks,
  // matched by VPC id, so a second record of the same peering never drops a recorded route. A
  // route equal to one the table holds (destination, target and kind) is passed over; each new
  // one goes last, as "route_<n>" with the first n from the table's size + 1 on not in use. Each
  // table is indexed once per call: n routes merged cost n log n.
  static void mergeRevertEntry(platform::Json& revertInfo, const std::string& key,
                               const platform::Json& entry);

  // ---- the revert file in the current account's temporary folder ----
  static bool isRevertInfoExist();
  // Written atomically; nothing under dry run.
  static void storeRevertInfo(const platform::Json& stInfo);
  // The parsed file, or {} when there is none; a ValueError naming the file when it is cut
  // short, no JSON or no JSON object.
  static platform::Json readRevertInfo();
  // A ValueError naming the file when the restore could not use all of `revertInfo` (a member
  // it reads missing, a table key without "_"), found before any request.
  static void checkRevertInfo(const platform::Json& revertInfo);
  static void deleteRevertInfo();
  // Read-modify-write of the file under the caller's folder lock; nothing under dry run.
  // Merges the record's entry in (mergeRevertEntry; a file that gains nothing is not written),
  // or drops the entry under `key`.
  static void saveRevertEntry(const res::AccountPeeringInfo& info);
  static void dropRevertEntry(const std::string& key);
  // Removes what a run killed while writing the file left beside it; nothing under dry run.
  static void removeStaleTemporaries();

 private:
  static std::string revertPath();
};

}  // namespace orvik
