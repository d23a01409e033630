// Start-up steps every AWS-side tool takes in the same way once it has its configuration tree.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/aws.h"
#include "orvik/recordfolder.h"
#include "platform/aws/client.h"
#include "platform/log/log.h"
#include "platform/value/json.h"

namespace platform::cli {
class Args;
}

namespace orvik::toolstart {

// The configuration file of a run: the S3 copy (--s3_yaml_download, fetched to
// /tmp/discovery.yaml) wins over --yaml_file. Prints why and gives nothing when there is none,
// the download failed or the file does not exist (the tool then ends with 1).
std::optional<std::string> inputYaml(const platform::cli::Args& args);

// What the tools say when no path of the YAML file was given.
inline constexpr const char* kNoYamlOption =
    "Missing input yaml! Please use --yaml_file to specify the local filename";
inline constexpr const char* kNoYamlPositional =
    "Missing input yaml! Please name the YAML file on the command line";

// Why `path` cannot be read as the YAML file, or nothing when it names a regular file:
// `missing` for an empty path, "YAML File <path> is a folder", else "YAML File <path> does not
// exist".
std::optional<std::string> yamlFileFault(const std::string& path, const std::string& missing);
// Prints the fault of `path`, if any (a folder on standard error, else on standard output), and
// says whether there was one.
bool yamlFileRefused(const std::string& path, const std::string& missing);

// Points the two log files into <terraform_output>/log, sets the console to INFO, applies the
// logging table and returns logger "orvik".
platform::log::Logger& startLogging(platform::Json& accounts_data);

// The revert record in `path`, a JSON object, read through the bounded reader (at most
// recordfolder::kRecordBound bytes). Throws an error
// naming the file and why when it cannot be read, is no JSON, is nested too deep or is not an
// object. A revert works from the value this returns and nothing else: a record taken as empty
// would be deleted, the only copy of what the switch changed.
platform::Json readRecordFile(const std::string& path);

// What a revert of `scopeId` (the account or subscription the walk is at) says of this file's
// records that no run of it uses where they lie (recordfolder::strayRecords below `root`, the
// terraform_output folder): each naming a network the file names for `scopeId` is asked of the
// cloud (`live`, beside `own`, the record this run uses, "" for none): a stale copy is named in
// an Alert; one whose undo would still change something is named at ERROR (WARNING in a dry
// run) with what the tool cannot tell of it, and no command: no run of this file uses it. Where
// the run has no record of its own, one that cannot be read is named too. True when a record
// was named that may still undo something: the revert does not say there is nothing to revert.
bool reportStrayRecords(recordfolder::Cloud cloud, const platform::Json& data,
                        const std::string& typed, const std::string& root,
                        const std::string& scopeId, const std::string& own, bool dryRun,
                        const recordfolder::LiveNetworks& live);

// The advice for `network`, found switched already by a forward run that holds no record of it:
// the revert.json records below `root` (the terraform_output folder) naming it, with the revert
// of the file each folder's owner.json names; or, where none does, what is true then: the revert
// with the state bucket's copy (`fromBucket`, where the file names a bucket), the place it was
// switched from, and the way back by hand where no copy is left (noRecordLeft).
std::string switchedAdvice(recordfolder::Cloud cloud, const std::string& root,
                           const std::string& network, const std::string& revertCommand,
                           const std::string& fromBucket = "");
// The words for a switch that stands with no record of it anywhere a run looks (`one`: of one
// network): an account (subscription) folder put back from a backup taken before the switch
// took its record away, so no revert can undo it; the way back is by hand, as the README's
// Troubleshooting entry names it, then the run again.
std::string noRecordLeft(recordfolder::Cloud cloud, bool one);

// What a revert record names: a network (the revert works from it), nothing at all (every
// section empty: a revert stopped before its end left it; the revert takes it as done and
// removes it), or no network but something else (no revert can act on it: after an ERROR naming
// what it holds and how to remove it, the revert leaves the scope with the file kept).
enum class RecordNames { Networks, Nothing, NoNetwork };
RecordNames revertRecordNames(recordfolder::Cloud cloud, const platform::Json& record,
                              const std::string& path, const std::string& scope);

// "<command> <arguments…>", an argument with a control character written as one shell word.
std::string commandLineText(const std::string& command, const std::vector<std::string>& args);
// Logs commandLineText under the command-line banner.
void logCommandLine(const std::string& command, const std::vector<std::string>& args);

// The closing sentence of a tool's "--help": its exit statuses. `early` says when it stops
// with status 1.
std::string exitStatusEpilog(const std::string& early);
// The status a shell gives a run that Ctrl-C stopped, as the tools' --help words it.
inline constexpr const char* kSignalStatus =
    "130 when Ctrl-C stopped it (the shell's status for SIGINT: what it recorded stays, and the "
    "same command run again finishes or undoes its work, or, for a forward run that changes "
    "what a revert undoes, names that revert).";
// The same, after the rule of the folder lock, for a tool that works in a record or output
// folder.
std::string lockingToolEpilog(const std::string& early);

// An exclusive lock on an account's temporary folder for as long as the account is worked on,
// so that two runs on one account never interleave their changes and their writes of one
// revert.json. The kernel drops it when the process ends, however it ends.
class FolderLock {
 public:
  // What acquire found at the path. Only kLocked means this process holds the lock.
  enum class Outcome {
    kLocked,    // held by this process until the FolderLock goes
    kNoFolder,  // nothing there and nothing to be made (`create` false): no file in it to guard
    kHeld,      // another process holds the lock
    kUnusable,  // something else than a folder is there, or the folder could not be made or
                // opened: fault() says which
  };

  FolderLock() = default;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();
  // Locks `folder`, first making it (parents too) when it is missing and `create` is true, as
  // for a run that may write there. A link that leads to a folder locks that folder; a link to
  // anything else, or to nothing, is kUnusable.
  Outcome acquire(const std::string& folder, bool create);
  // Lets the lock go and removes, innermost first, the folders acquire made while they are
  // still empty: a run that is refused after its lock leaves nothing behind.
  void releaseAndUnmake();
  // Why the last acquire gave kUnusable: "is not a folder", "cannot be created (<why>)",
  // "cannot be opened (<why>)" or "refuses a lock (<why>)".
  const std::string& fault() const { return fault_; }
  // Whether this process holds the lock (the last acquire gave kLocked and it was not let go).
  bool held() const { return fd_ >= 0; }
  // The folder the last acquire made (it was missing), or "".
  std::string made() const { return made_.empty() ? "" : made_.front(); }

 private:
  int fd_ = -1;
  std::string fault_;
  std::vector<std::string> made_;  // innermost first
};

// Takes `lock` on `folder` (`create` as for acquire) and says whether the run goes on with the
// work kept there: true when locked, or when there is no folder (a run that writes nothing finds
// nothing in it to read). False, after an ERROR, when another run holds it (`held`, the tool's
// own sentence) or when the path cannot be locked ("**Error** <folder> is not a folder: it cannot
// be locked, nothing changed").
bool takeFolderLock(FolderLock& lock, const std::string& folder, bool create,
                    const std::string& held);

// Takes `lock` on an AWS account's temporary folder for the rest of the account's work. False,
// after "**Error** another run works on account <id> (<folder> is locked), account skipped",
// when another run holds it, or after an ERROR when the folder cannot be locked: the caller
// leaves the account alone. `create` as for acquire: true for a run that may write.
bool lockAccount(FolderLock& lock, const std::string& folder, const std::string& accountId,
                 bool create);

// How a tool takes the record folder of an account or subscription.
struct RecordFolderRun {
  recordfolder::Cloud cloud = recordfolder::Cloud::Aws;
  std::string typed;       // the YAML path the run loaded
  std::string scopeId;     // the account or subscription id
  std::string account;     // <terraform_output>/<scopeId>
  std::string configured;  // the folder the run state names now (without YAML_ID: the one used)
  std::vector<std::string> records;  // what the tool reads there, the first deciding first
  // Records that, elsewhere below the account folder and naming a network of this file, are
  // reported to the tool (the decision's elsewhere): it holds back the networks it would still
  // change (recordfolder::Guard).
  std::vector<recordfolder::Guard> guards;
  std::string scope;    // "account <id>" or "subscription <id>"
  std::string fresh;    // recordfolder::Request::fresh
  bool writes = false;  // makes the folder
  bool claims = true;   // with `writes`: names the folder this file's (owner.json)
  // The ERROR when another run holds the folder.
  std::function<std::string(const std::string& folder)> held;
  // Points the run state (and the tool's writers) at <account>/tmp/tmp-<tag>, or at plain
  // <account>/tmp without a tag.
  std::function<void(const std::optional<std::string>& tag)> pointAt;
  // Runs once under the first lock, before the folder is decided again: the state bucket's
  // download, which may bring records and owners. False (after its ERROR) leaves the account.
  std::function<bool()> underLock;
};

// The search's decision for `run` as things stand, read only: nothing is made, locked, claimed or
// logged. What a run of the tool whose records `run` names would find (its folder, and its
// records elsewhere). Refused where the search refuses or a path cannot be resolved.
recordfolder::Decision decideOnly(const platform::Json& data, const RecordFolderRun& run);

// The locks a run holds while it works on an account or subscription: its record folder, and
// the account folder itself, which the files of every YAML file that writes there share (the
// Terraform files, the import scripts, the state bucket's copy): one run per account folder at
// a time, whatever its file.
struct AccountLocks {
  FolderLock folder;
  FolderLock account;
  // The owner.json (folder, owner) that takeRecordFolder leaves to goesOn, where records
  // elsewhere may hold back every network of the run.
  std::optional<std::pair<std::string, recordfolder::Owner>> unclaimed;
};

// Whether the configuration `data` names a record folder that files share (tmp_folder_id other
// than YAML_ID names the folder itself).
bool sharesRecordFolder(const platform::Json& data);

// Takes the folder of the run's records for the rest of the account's work: decides it
// (recordfolder::decide, with tmp_folder_id YAML_ID; else the configured folder), points the
// run state at it, locks it and then the account folder, runs `underLock`, decides again under
// the locks (another run or the download may have changed what is there) and, in a writing run,
// names the folder this file's (owner.json) before anything else is written there. False, after
// the ERROR, when the account is to be left alone; a refused run leaves no folder it made.
// `decided`, when given, receives the decision that stands (its elsewhere list above all); where
// that list is not empty, owner.json waits for goesOn, as the run may be left nothing to do.
bool takeRecordFolder(const platform::Json& data, const RecordFolderRun& run, AccountLocks& locks,
                      recordfolder::Decision* decided = nullptr);

// The cloud's check of a record's content (its file name, the record, the records in folders a
// run uses beside it): the networks it names whose undo would still change something now.
// Throws when the cloud cannot tell.
// Each copy with when it says it was written (recordfolder::writtenIn; 0: it does not say).
struct RecordCopy {
  platform::Json record;
  std::int64_t written = 0;
};
using RecordLive = std::function<std::vector<std::string>(
    const std::string& name, const RecordCopy& record, const std::vector<RecordCopy>& rivals)>;

// What a state-bucket download of `account` brings down (an Aws::DownloadChoice): every file
// that is missing here (but a file, a record or another, whose bytes a copy set aside here
// holds: setAsideCopy; an Alert names it), and nothing that is here (a file kept is said at INFO).
// Of a record here whose bucket copy differs, a line names both; where that copy names a network of
// the file (or cannot be read) the cloud (`live`, each copy asked beside the other) tells which
// copy would still change something: that one is used (a live bucket copy is brought down in place
// of a stale one here, which is kept aside under another name, `aside` called), and where both
// would, the download is refused (an ERROR naming both and the revert that works from what is here
// first; refused() true). A dry run refuses nothing; without `live` (a tool that asks no cloud)
// what is here is kept, with an Alert naming both.
class BucketDownload {
 public:
  struct Run {
    std::string account;                // the account folder
    std::vector<std::string> networks;  // sorted: those the run's file names there
    std::string skipped;                // what a refused run leaves alone
    RecordLive live;                    // empty: no cloud asked
    std::string revert;                 // the revert of this file, without --s3download
    bool dryRun = false;
    // Called where the copy here (`stale`) gave way to the bucket's (`live`), once moved aside:
    // what the tool mends of the files that copy's run changed.
    std::function<void(const platform::Json& stale, const platform::Json& live)> aside;
  };
  explicit BucketDownload(Run run);
  bool operator()(const std::string& relative, const std::string& source,
                  const std::string& modified, const std::function<std::string()>& read);
  bool refused() const { return refused_; }

 private:
  Run run_;
  bool refused_ = false;
};

// What the state bucket's copy of a record tells a revert that found none here.
struct BucketUndo {
  enum class Is {
    None,     // no bucket named, no copy, or a copy naming none of the networks asked
    Undoes,   // it names networks asked whose undo would still change something: said
    Nothing,  // it names networks asked, but undoing it would change nothing there now
    Untold,   // the bucket or the cloud cannot tell, or the copy cannot be read
  };
  Is is = Is::None;
  std::vector<std::string> named;   // sorted: the networks asked that the copy names
  std::vector<std::string> undoes;  // sorted: those of them whose undo would still change something
  std::string source;               // "<bucket>/orvik/<folder>/<relative>", as messages name it
  std::string why;                  // Untold: why
};

// A revert that found no record here of `networks` reads the state bucket's copy of the record at
// `relative` (below `account`), judged as a download judges it: of `networks`, those it names
// whose undo would still change something (`live`; empty: each named counts). Where there are
// some, it says so and names the revert with that copy (`revert` with --s3download): a dry run
// that asked for the download (`downloading`) says that the run without --dry_run does it (an
// Alert); any other run says it as an ERROR (an Alert in a dry run). Nothing is said otherwise:
// what the copy tells is given back for the tool to say.
BucketUndo revertFromBucket(const platform::Json& data, const std::string& account,
                            const std::string& relative, const std::vector<std::string>& networks,
                            const RecordLive& live, const std::string& scope,
                            const std::string& revert, bool dryRun, bool downloading);

// After a revert that finished: the state bucket's copy of the record it used (`relative` below
// the account folder) is deleted where it is what the run found (`found`: its bytes then, or
// nothing), else kept: an ERROR naming it with the revert that uses it (`revert`, run with
// --s3download) where it names a network of the file (`networks`, sorted) that its undo would
// still change (`live`; empty: taken as still changing), an Alert otherwise. A copy that cannot
// be read (past a record's bound, or no record) is kept with an Alert naming it, and no way
// printed: no tool reads it. A run that is no revert (`revert` empty: a clean-up that deletes)
// finished the migration of `networks`: a copy naming only networks of those is deleted as well,
// and so is an earlier state of the record it used (written by the same switch) naming besides
// only networks the clean-up found on their original tables that the record it used no longer
// names (`unswitched`, sorted: a revert here finished them); any other is kept with an Alert.
void dropBucketRecord(const platform::Json& data, const std::string& account,
                      const std::string& relative, const std::optional<std::string>& found,
                      const std::vector<std::string>& networks, const RecordLive& live,
                      const std::string& revert, const std::vector<std::string>& unswitched = {});

// The bytes of the record at `path` as a run finds it (nothing where there is none or it is no
// plain file within a record's bound): what its end compares the bucket's copy with.
std::optional<std::string> recordBytes(const std::string& path);
// The copy of the record at `path` set aside beside it (<path>.stale, <path>.stale-<n>, as a run or
// a printed way sets one aside) that holds `bytes`, "" for none: a copy of those bytes is the
// copy of a record no run reads any more.
std::string setAsideCopy(const std::string& path, const std::string& bytes);

// Whether the state bucket's copy of a record would change nothing in the cloud now beside the
// record a run uploads in its place, as `live` tells (the one test, each copy beside the other):
// the test an upload asks before it sets that copy aside (Aws::StaleCopy). Only a copy of this
// file's own is: one that names a network the file does not name (`networks`, sorted) is another
// file's, and stays: the verdict says whose it is (another migration of the account whose record
// folder has this one's name shares its keys) and what to do. A copy that cannot be read, or of
// which the cloud cannot tell, is not stale.
Aws::StaleCopy staleBucketCopy(RecordLive live, std::vector<std::string> networks);

// The networks of this run that live records elsewhere hold back (recordfolder::hold), once
// what that tells is logged; `mayBeOwn`, when given, receives Held::mayBeOwn.
std::set<std::string> heldBack(const recordfolder::Decision& decided,
                               const recordfolder::HoldRun& run,
                               const recordfolder::LiveNetworks& live,
                               std::vector<std::string>* mayBeOwn = nullptr);
// Whether a run that changes something goes on once heldBack told what `held` holds back of
// `run`. Where that is every network of the run and it has no record of its own to work from
// (`ownRecord`), nothing is left for it: it leaves the account as it found it (leaveUnmade),
// false. Else the owner.json takeRecordFolder left to it is written, true.
bool goesOn(AccountLocks& locks, const recordfolder::HoldRun& run,
            const std::set<std::string>& held, bool ownRecord);
// A run that stops before its first write, or a revert that finds nothing to revert, leaves
// the account as it found it: owner.json not written (or, in a folder it made and left empty
// else, taken away), the folders its locks made removed.
void leaveUnmade(AccountLocks& locks);

// The ERROR of a forward that holds back a record that may be this file's own (Held::mayBeOwn,
// its path `record`): it changes nothing in `scope`, as a record of its own beside that one would
// leave the way out that uses it two records of this file to choose from. `routes`: the
// peering-route tool's, else the switch's.
std::string secondRecordRefused(const std::string& scope, const std::string& record,
                                bool routes = false);

// The networks of this file an AWS run works on in account `accountId`, less those `own` (this
// run's record, null: none) names.
std::vector<std::string> networksLeftBy(const platform::Json& data, const std::string& typed,
                                        const std::string& accountId, const std::string& record,
                                        const platform::Json& own);

// The networks a record (kind `record`, content `content`) names, split into those this file
// names for `accountId` and those it does not: in a folder files share (tmp_folder_id other than
// YAML_ID), a record naming a network the file does not name is another file's.
struct RecordSplit {
  std::vector<std::string> ours, theirs;
};
RecordSplit splitRecord(const platform::Json& data, const std::string& typed,
                        const std::string& accountId, const std::string& record,
                        const platform::Json& content);
// The ERROR of a forward run whose folder holds such a record (`split.theirs` not empty): it is
// neither used nor written over, and the account is skipped. `revert`: the command that reverts
// this file's part ("orvik.cutover_run --revert"); `prepare`: the step the run again needs in that
// folder of the file's own before it, with its command in parentheses ("" none).
void refuseForeignRecord(const std::string& path, const RecordSplit& split,
                         const std::string& typed, const std::string& accountId,
                         const std::string& revert, const std::string& prepare = "");
// The record folder the file of `run` would have with tmp_folder_id YAML_ID, as the search
// decides it now ("" where it cannot tell): nothing is made or written.
std::string folderOfItsOwn(const platform::Json& data, const RecordFolderRun& run);

// Whose the record `content` (kind `record`, at `path`) in this run's folder is, as its writer
// member tells (recordfolder::recordWriter; this file: writtenByThisFile). Another file's is
// added to `elsewhere` as a record of that file held by it (`command`: how its run is started),
// so that this run holds back the networks of it that are live and never uses, writes over or
// removes it. Untold: the ERROR says whose it is cannot be told, naming no owner; Partly: the
// ERROR names the networks it names that this file does not, and the way: a `forward` run
// (`prepare` as for refuseForeignRecord) gives the file a folder of its own, any other run
// (`command`, with this file) uses it with a file that names them all. For both the caller
// leaves the scope alone.
recordfolder::RecordWriter folderRecordWriter(recordfolder::Cloud cloud, const platform::Json& data,
                                              const std::string& typed, const std::string& scopeId,
                                              const std::string& record, const std::string& path,
                                              const platform::Json& content,
                                              const std::string& command,
                                              std::vector<recordfolder::Elsewhere>& elsewhere,
                                              bool forward, const std::string& prepare = "");
// The ERROR of a forward run whose folder holds another file's record (`holder`): this run,
// whose file shares the folder, cannot keep a record beside it, so `networks` (this file's
// networks not held back) are not switched. `prepare`, as for refuseForeignRecord: the step
// before the run again, where one is needed.
void refuseHeldFolder(const std::string& path, const std::string& holder,
                      const std::vector<std::string>& networks, const std::string& scope,
                      const std::string& prepare);

// The ERROR of a revert that found no record of its own while `switched` (networks of its
// file) are switched all the same (at WARNING in a dry run): no record it searches would undo
// them, and it says where it did not search below `account` (the account or subscription
// folder): Terraform's own folder .terraform and links, naming each record there that names one
// of them and each link, with the command that brings it where the search finds it; and, where
// the file names a state bucket the run did not read (`fromBucket`: the revert that does), that
// revert. Where nothing is found below `account`, it names the place it was switched from and
// the way back by hand where no copy is left (noRecordLeft).
void reportUnrecordedSwitch(recordfolder::Cloud cloud, const std::string& account,
                            const std::vector<std::string>& switched, const std::string& typed,
                            const std::string& scope, bool dryRun,
                            const std::string& fromBucket = "");

// A VPC's route tables now: where each subnet (and the main association, "main") sits, and of
// each table tagged Org_RT "org_<id>" the original it names, "" where no other table of the VPC
// has that id (the original was deleted: its migration finished). An original the listing
// leaves out is asked for by its id, and only "not found" makes it gone; any other answer
// throws CannotTell. A VPC without a route table is none there (every VPC has its main one):
// where a record names it (`where` given), the cloud asked tells nothing of that record's
// switch, which throws.
struct VpcNow {
  std::map<std::string, std::string> placed, original;
  // Each subnet (and "main"): the id of the association that holds it where `placed` says.
  std::map<std::string, std::string> association;
  std::map<std::string, std::string> named;  // each table tagged Org_RT: the original it names
  std::vector<platform::Json> tables;        // as EC2 describes them: listed, or found by their id
  std::map<std::string, std::string> gateways;  // each gateway (edge) association: its table
};
VpcNow vpcNow(platform::aws::Client& client, const std::string& vpc, const std::string& where);
// The VPC's state cannot be told: an original its listing leaves out was answered, asked for by
// its id, with anything but "not found". The text names the VPC, the table and the answer.
class CannotTell : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Whether `answer`, thrown by asking for a route table by its id, says that it is gone: only
// "not found" does.
bool tableGone(const std::exception& answer);

// Where `vpc` sits on replacement tables, whoever's switch put it there: each subnet (or the main
// association) on a table tagged Org_RT or on one `record` names as where its switch moved a
// subnet ("<subnet> on <table>"), the tables its undo would go back to, and of them those that
// are gone. Its state (recordfolder::stateOf, no rival) is reverted where none holds it, finished
// where every table to go back to is gone; switched or between, the VPC stands switched: a record
// that reads reverted there is not the one of the switch that stands, and ending it would leave
// the VPC switched with no record.
recordfolder::SwitchNow onReplacement(const platform::Json& record, const std::string& vpc,
                                      const VpcNow& now);

// The section of a switch record where the forward notes each move that took, per VPC
// ("<account>-<region>-<vpc>": {"<subnet id>" or "main": "<table it went to>"}). The forward
// makes the VPC's member (empty) as it switches its file, before any change in the cloud, so a
// record that holds it tells exactly whether the switch ever moved a subnet; an earlier
// version's record has none. Beside each move stands the association it made, as a member of
// its own: "<association id>": "<subnet id>" or "main" (an earlier version reads it as the move
// of a subnet no VPC holds, which it passes over).
inline constexpr const char* kMovedSection = "moved";
// The section of a switch record where a revert marks each VPC it began on, per VPC
// ("<account>-<region>-<vpc>": true), before it changes anything of it or asks for a step by
// hand; the mark leaves with the VPC. Two copies of a record that differ only by it are one
// record: the one a revert found, and what that revert made of it.
inline constexpr const char* kRevertingSection = "reverting";
// What a switch record says it moved for `vpc`: (subnet id or "main", the table it went to),
// from its association blocks and kMovedSection.
std::set<std::pair<std::string, std::string>> recordedMoves(const platform::Json& record,
                                                            const std::string& vpc);
// The associations a switch record says its moves of `vpc` made: subnet id or "main" -> the
// association id (none in an earlier version's record). They tell whose move made an
// association that stands, never whether the switch stands.
std::map<std::string, std::string> recordedAssociations(const platform::Json& record,
                                                        const std::string& vpc);
// What undoing `record` puts back beyond the subnets for `vpcs` (and, where `gateways` is given,
// only those gateways; else every gateway it names), each as a message names it: "TGW static
// route <cidr> toward <attachment> in <TGW table>", "propagation of <attachment> into <TGW
// table>", "advertised cidrs of <gw> set to <cidrs>", "SNAT of <gw> turned off".
std::vector<std::string> undoSteps(const platform::Json& record, const std::set<std::string>& vpcs,
                                   const std::set<std::string>* gateways = nullptr);

// The one reading (recordfolder::stateOf), on AWS, of a VPC for a switch record (revert.json):
// its subnets (or main association) on the tables a block or move of the record names as
// replacements, whoever made the association (a VPC of which it kept neither: on any table
// tagged Org_RT), the originals those tags name, each one a listing leaves out asked for by its
// id, and routes counted toward their attachment. Each VPC is looked up in the region the YAML's
// `account` entry lists it in.
struct VpcState {
  recordfolder::SwitchState state = recordfolder::SwitchState::Switched;
  std::set<std::string> gone;        // the tables its undo would go back to that are gone
  std::vector<std::string> holders;  // Held, Untold: the rivals holding the same switch (paths)
  // Reverted, asked of a record elsewhere only: its undo would still put back a TGW static route
  // whose destination is gone from its table, or a propagation that is off, where no rival (of
  // any VPC) would put one back: it is no stale copy.
  bool routesLeft = false;
  // Reverted, asked of a record elsewhere only: its VPC sits on replacement tables whose
  // originals stand (onReplacement, as its own run reads it) and no rival holds that switch: its
  // own run would keep it as the record of a switch that stands, and its undo would move the VPC
  // back, so it is no stale copy.
  bool stands = false;
  // Whether undoing the record elsewhere would still change something: it holds its VPC back.
  bool undoes() const { return recordfolder::stillUndoes(state) || routesLeft || stands; }
};
class SwitchTest {
 public:
  // `routes` false: no route is asked (a clean-up finishes the migration: none is put back).
  SwitchTest(platform::Json account, platform::Json creds, platform::Json data, bool routes = true);
  // Of `vpcs` (sorted), those on which undoing `record` would still change something
  // (recordfolder::stillUndoes) beside `rivals` (records in folders a run uses, when written
  // unknown); a null `record` (none at all) is taken as one without blocks. Throws when the cloud
  // cannot tell (a VPC the record names is not there).
  std::vector<std::string> operator()(const platform::Json& record,
                                      const std::vector<std::string>& vpcs,
                                      const std::vector<platform::Json>& rivals = {}) const;
  // The state of each of `vpcs` (sorted) that the record names, for the run's own `record`
  // written at `written` beside the records at `rivals` (other files' records in folders a run
  // uses); `elsewhere`: a record no run uses here, whose VpcState::routesLeft and ::stands are
  // asked. Throws as above.
  std::map<std::string, VpcState> states(const platform::Json& record,
                                         const std::vector<std::string>& vpcs,
                                         const std::vector<std::string>& rivals,
                                         std::int64_t written, bool elsewhere = false) const;
  // The test of records elsewhere (recordfolder::hold) and of strays, each record and rival read
  // with only the members of the VPCs asked about; and of a record's copies (the bucket's). A
  // record that reads reverted is live there where its undo would still put back a route
  // (VpcState::routesLeft) or where its VPC stands on replacement tables (VpcState::stands).
  recordfolder::LiveNetworks elsewhere() const;
  RecordLive copies() const;
  // What the controller shows now of a gateway whose record a revert would put back: its
  // advertised cidrs, and whether SNAT is on; nothing where it cannot tell, with why.
  struct GatewayNow {
    std::string name;
    std::optional<platform::Json> advertised;
    std::optional<bool> snat;
    std::string advertisedUnread, snatUnread;
    // Where the record holds what the switch found on each spoke ("snat_spokes"): whether SNAT
    // is on there now, in place of `snat`.
    struct Spoke {
      std::string name;
      std::optional<bool> snat;
      std::string unread;
    };
    std::vector<Spoke> spokes;
  };
  // What undoing `record` for `vpc` would change now beyond the subnets its switch moved (a
  // subnet on a replacement table whose original stands, whoever moved it there; its TGW static
  // routes and propagations as EC2 shows them; of `gateway` what the controller shows), each
  // named as an Alert names it: "<subnet> on the replacement table <table>", "TGW static route
  // <cidr> toward <attachment> missing from <TGW table>",
  // "propagation of <attachment> into <TGW table> disabled", "advertised cidrs of <gw> are
  // <now>, not <recorded>", "SNAT of <gw> on" (of each spoke, where the record holds them;
  // values escaped; what cannot be read is named so).
  // Empty: the undo would put back nothing that is not in place.
  // `standing`, where given, receives onReplacement of the same reading of the VPC.
  std::vector<std::string> differences(const platform::Json& record, const std::string& vpc,
                                       const GatewayNow* gateway,
                                       recordfolder::SwitchNow* standing = nullptr) const;

 private:
  struct Rival {
    platform::Json record;
    std::int64_t written = 0;
    std::string path;
  };
  std::map<std::string, VpcState> judge(const platform::Json& record, std::int64_t written,
                                        const std::vector<std::string>& vpcs,
                                        const std::vector<Rival>& rivals,
                                        bool elsewhere = false) const;
  platform::Json account_, creds_, data_;
  bool routes_;
};

// The reading of a run's own switch record (`record`, at `path`) for `networks` (sorted) of this
// file, beside the other files' records in folders a run uses (`decided`), each network it leaves
// told: finished or held (an Alert), untold or between (an ERROR with the way out; `cleanup`: the
// clean-up of this file, after `cleanupFirst`, see cleanupFirst). Where the cloud cannot tell,
// nothing is read and the run works as with a switched record, naming what fails.
struct OwnReading {
  std::map<std::string, VpcState> states;
  std::set<std::string> done;  // finished or held: left, the record names nothing to undo there
  std::set<std::string> kept;  // untold or between: left, the record kept for them
  bool aside = false;          // every network asked is done: the record is set aside
};
// What the file's clean-up would still do for a network whose migration reads finished (what it
// deletes that still stands, a controller step still to do), each named; empty: nothing.
using CleanupLeft = std::function<std::vector<std::string>(const std::string& network)>;
// A network that reads finished while `left` names steps of its clean-up is kept (an Alert naming
// them and the clean-up), not done.
// `handStep`, where given (a revert), is called for a network before the ERROR that asks for a
// step by hand (between) is logged: the revert marks there that it began on it.
OwnReading readOwnRecord(const SwitchTest& test, const platform::Json& record,
                         const std::string& path, const std::vector<std::string>& networks,
                         const recordfolder::Decision& decided, const std::string& scope,
                         const std::string& cleanup, const std::string& cleanupFirst = "",
                         const CleanupLeft& left = {},
                         const std::function<void(const std::string&)>& handStep = {});
// The ERROR of a network between (`gone`: the tables its undo would go back to that are gone),
// which the record at `path` keeps: whoever deleted them, the way a tool takes is to finish the
// migration with the clean-up (`cleanup`, its command, after `first`: what to set in the file
// before, "" for nothing); the way back is a hand step.
void reportBetween(const std::string& path, const std::string& network,
                   const std::set<std::string>& gone, const std::string& scope,
                   const std::string& cleanup, const std::string& first = "");
// What the file `typed` (configuration `data`) needs before its clean-up deletes: "" where its
// cleanup section has report_only false, else the words that say what to set.
std::string cleanupFirst(const platform::Json& data, const std::string& typed);

// The Alert of a run whose own record at `path` is done for `networks` (finished, and its kin on
// the other tools): the run leaves them as they are in `scope`.
void tellFinished(const std::string& path, const std::vector<std::string>& networks,
                  const std::string& scope);
// Sets the run's own record at `path`, which names nothing left to undo, aside beside itself
// (<path>.stale, the first free name), so that no later run is held by it; a dry run says so.
// False (an ERROR naming the move) where it cannot be moved.
// `why`: what the Alert says of it ("names nothing left to undo").
bool setRecordAside(const std::string& path, bool dryRun,
                    const std::string& why = "names nothing left to undo");

// Which trial of this file's migration a peering-route record belongs to, told by the switch
// record beside it (in its own folder): a trial begins with a switch, whose record says when it
// was written (recordfolder::kWrittenField), and is current while that switch stands in the
// cloud, or a revert of it began (its mark). A peering step runs after its switch, beside its
// record; a copy keeps both. Current: beside the switch record in use while it stands, or beside
// a copy of it (the same time). Earlier: beside a switch record of another time than the one in
// use. Unknown where nothing proves either (no switch record beside it, one that no longer
// stands, one whose time cannot be compared): its routes are this file's step only where no
// other migration claims them (PairKit::recordReading).
enum class PeeringTrial { Current, Earlier, Unknown };
struct SwitchTrial {
  std::int64_t written = 0;
  bool current = false;
};
// `record`, a switch record, as a trial of this file's migration: current where undoing it would
// still change one of `vpcs` (this file's, sorted; a VPC the cloud cannot tell of counts) or it
// marks one of them; nullopt where it names none of them (another file's, in a folder files
// share).
std::optional<SwitchTrial> switchTrial(const SwitchTest& test, const platform::Json& record,
                                       const std::vector<std::string>& vpcs);
// A peering-route record beside the switch record `beside` (nullopt: none there, or none that
// can be read), where the switch record the run uses is `live` (nullopt: none); `here`: the
// record lies in the run's own folder, beside `live` itself.
PeeringTrial peeringTrial(const std::optional<SwitchTrial>& beside,
                          const std::optional<SwitchTrial>& live, bool here);
// Why a peering-route record of this file whose trial nothing proves is stale: every route of it
// still to put back is another migration's step (PairKit::recordReading), named before.
inline constexpr const char* kOthersStepsOnly =
    "holds no route to put back but those another migration's step removed (named above), so no "
    "route it holds is a step of this trial";
// Whether the peering-route record at `path` names VPCs of `vpcs` (this file's, sorted) only: a
// folder files share may hold another file's entries, and such a record is never set aside by
// this file's run (nor one that cannot be read, which a run names where it reads it).
bool peeringRecordNamesOnly(const std::string& path, const std::vector<std::string>& vpcs);
// The first name beside `path` that a record set aside takes (<path>.stale, <path>.stale-2, ...)
// that nothing stands at yet: no search takes it for a record.
std::string asideName(const std::string& path);
// The way out where records a run uses (`holders`) hold the same switch as the run's own and
// which was written later cannot be told: where the run's own is the live one, the move that sets
// the others aside (each beside itself, as setRecordAside names it), then the run again.
std::string untoldWay(const std::vector<std::string>& holders);

// An AWS tool's RecordFolderRun for `accountId` (folder <target_location>), pointing the run state
// (res::Globals) and the Terraform writer at the folder; `held` as for lockAccount.
RecordFolderRun accountRecordRun(const std::string& yamlFileName, const std::string& accountId,
                                 const std::string& target_location,
                                 std::vector<std::string> records, bool writes);

// Has `run` bring the state bucket's copy of its account folder down under its locks
// (--s3download), as BucketDownload chooses (`live`, `revert`, `dryRun`, `aside` as there); a
// refused choice leaves the account.
void downloadUnderLock(
    RecordFolderRun& run, const platform::Json& data, RecordLive live, const std::string& revert,
    bool dryRun, std::function<void(const platform::Json&, const platform::Json&)> aside = {});

// Who the YAML file of this run is, in messages: its resolved path (or the bucket's source).
std::string yamlIdentity(const std::string& yamlFileName);

// Whether the record entry naming `writer` as its YAML file is this run's: `writer` leads to
// this file (recordfolder::sameFile), or this run reads the state bucket's copy and `writer` is
// a regular file here of the very same bytes (the file that copy was made from, fetched once
// with --yaml_file and once with --s3_yaml_download; any other file has other bytes or is this
// one).
bool writtenByThisFile(const std::string& writer, const std::string& typed);

// The source the bucket copy of the YAML file was fetched from ("s3://<bucket>/<key>"), or ""
// when the run was given a local file.
const std::string& bucketYamlSource();

// The text forms of a list's items joined by `separator`, as the run logs show option lists.
std::string join(const platform::Json& list, const std::string& separator);

// The option a printed command names the run's YAML file with (`input_file`, as inputYaml gave
// it): the file the state bucket's copy came down from is named as it came (--s3_yaml_download),
// so that the command finds the records of the same file; any other by --yaml_file.
std::string yamlOption(const std::string& input_file);

// `command` with `flag` (`--s3backup`, `--s3download`) as its last word, unless it carries it as a
// word already: a printed way reads and writes the records where the run that prints it does.
std::string withFlag(const std::string& command, const std::string& flag);

}  // namespace orvik::toolstart
