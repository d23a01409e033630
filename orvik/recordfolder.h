// Which folder below <account>/tmp holds the records of a configuration file: the one place
// that decides it, for every tool of both clouds that keeps a record there.
//
// With tmp_folder_id YAML_ID the folder is named after the YAML file, and three versions named
// it three ways: the path as typed ("." written "-", slashes kept, so nested:
// tmp-/abs/w1/dy-yaml), the resolved absolute path (flat: tmp-abs_w1_dy-yaml) and the file's
// own name (tmp-dy-yaml). A name alone never proves whose a folder is, as two files of one name
// give one name; so each folder this version writes to names its owner in "owner.json":
//   {"yaml_file": "<the file's resolved absolute path>", "networks": ["vpc-1", ...]}
// (the networks: the VPC ids, or on Azure the VNet names, that the file names for this account
// or subscription). The file's folder is tmp-<name>, or, when that one is another file's,
// tmp-<resolved absolute path, flat>.
//
// Paths change while networks do not, so what a record changes decides whose it is. The record
// a tool reads is this file's when every network it names is one this file names, and:
// - owner.json names this file (a path that leads to it: sameFile); or names a file that is
//   gone, is no regular file, is no absolute path, or names other networks now (then the
//   networks decide); a file that exists and names them all (a copy) keeps its record;
// - no owner.json (an earlier version wrote it): the folder carries one of this file's names, and
//   its name is this run's own earlier spelling or the record names networks.
// Every folder below the account folder is looked at (set-aside ones too, which are never used in
// place), and below each copy of it beside it (<id>.bak, <id>.old). A guarded record (the
// switch's, the peering-route tool's) in a folder the run does not use that names a network of
// this file is reported to the tool (Decision::elsewhere), which asks
// the cloud whether undoing it would still change that network: where it would, the run leaves
// that network alone and goes on with the others (hold); where it would not, it is a stale copy,
// named and never used. So no network is switched twice, and no revert says there is nothing to
// revert while a record would still undo a switch of its networks. Anything else the search cannot
// decide (two folders of this file holding the record the tool reads first, a link where a folder
// of this file may be, a record or owner.json that cannot be read, a search cut by its bounds)
// refuses the account: an ERROR naming each path and what to do, nothing made or changed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/value/json_fwd.h"

namespace orvik::recordfolder {

enum class Cloud { Aws, Azure };

inline constexpr const char* kOwnerFile = "owner.json";
// What the search reads to decide is read with these bounds; a larger file cannot be read.
inline constexpr std::uint64_t kOwnerBound = std::uint64_t(1) << 20;
inline constexpr std::uint64_t kRecordBound = std::uint64_t(64) << 20;

// What a folder is written for: the configuration file and the networks it names there.
struct Owner {
  std::string yaml;                   // resolved absolute path (or the bucket copy's source)
  std::vector<std::string> networks;  // sorted, unique
};

// The owner a run of `typedPath` is: its resolved absolute path (the state bucket's copy
// "/tmp/discovery.yaml" is named by `bucketSource` when given, e.g. "s3://b/orvik/1/tmp/
// discovery.yaml") and the networks the YAML `data` names for the account or subscription
// `scopeId`: the `vpc_id` of each VPC of each region (AWS), the `vnet_name` of each VNet
// (Azure), over every entry of that id.
Owner ownerOf(Cloud cloud, const std::string& typedPath, const platform::Json& data,
              const std::string& scopeId, const std::string& bucketSource = "");

// The networks the configuration file at the absolute path `yaml` names for `scopeId` (sorted),
// or nothing when it is no regular file here that reads as a configuration file.
std::optional<std::vector<std::string>> networksNamedBy(Cloud cloud, const std::string& yaml,
                                                        const std::string& scopeId);

// Who the file is: its resolved absolute path, or `bucketSource` for the state bucket's copy
// when given.
std::string fileIdentity(const std::string& typedPath, const std::string& bucketSource = "");

// Whether two files named as stored files name them (owner.json's and a record's writer, a
// file's identity) are the same file: the same text, or absolute paths that both lead to one
// file (links, "." and "..", a working folder moved with a link left at its old path). The one
// test of "is this the same file" for every comparison of writers: a stored path is compared by
// what it leads to, never by its text alone.
bool sameFile(const std::string& a, const std::string& b);

// The tag of the file's folder: the name of the file the path finally leads to (links
// followed; the bucket copy "/tmp/discovery.yaml" gives its own name), "." written "-". The
// same however the path is spelt and wherever the working folder lives.
std::string fileTag(const std::string& yamlFileName);
// The tag of the file's folder when tmp-<fileTag> is another file's: the resolved absolute path
// without its leading "/", "/" written "_" and "." written "-".
// Both: where "tmp-" and the tag would pass 200 bytes, a head cut on a UTF-8 boundary, "-" and
// the first 16 hex digits of the whole tag's SHA-256.
std::string secondTag(const std::string& yamlFileName);

// The bounds of the search below <account>/tmp: levels of folders, and entries listed in one
// folder. A branch beyond them is left out (and named) while the rest is searched.
struct Bounds {
  int depth = 128;
  std::size_t entries = 1000000;
};

// A record that, found in a folder the run does not use and naming a network of this file, is
// reported to the tool (a revert would otherwise say "nothing to revert", a forward would switch
// a switched network again), with `command`: how the run that uses it is started.
struct Guard {
  std::string record;   // "revert.json"
  std::string command;  // "orvik.cutover_run --revert"
};

struct Request {
  Cloud cloud = Cloud::Aws;
  std::string account;  // <terraform_output>/<account or subscription id>
  std::string scopeId;  // the account or subscription id
  std::string typed;    // the YAML path as the run was given it
  Owner self;
  std::vector<std::string> records;  // the records the tool reads, the first deciding first
  std::vector<Guard> guards;
  std::string scope;  // "account <id>" or "subscription <id>"
  Bounds bounds;
  // The folder the configuration names (tmp_folder_id other than YAML_ID): it is used as it is,
  // and only the guards are decided.
  std::string fixed;
  // The step a new folder of this file needs before the run again, with its command ("run its
  // discovery (orvik.survey_run --yaml_file <file>)"), or "": named where a refusal frees one.
  std::string fresh;
};

// A guarded record in a folder the run does not use that names networks of this file, or that
// cannot be read.
struct Elsewhere {
  std::string record;                 // Guard::record ("revert.json", "peer-route-revert.json")
  std::string command;                // Guard::command
  std::string path;                   // the record file
  std::string folder;                 // its folder
  std::vector<std::string> networks;  // the networks of this file it names (sorted)
  std::vector<std::string> others;    // networks it names that this file does not (sorted)
  // The other existing YAML file whose record it is (its owner.json names that file, and that
  // file names every network the record names), or "" (this file's, an earlier version's, or
  // whose cannot be told).
  std::string holder;
  std::string fault;  // why it cannot be read, or ""
  std::string owner;  // the YAML file its folder's owner.json names, or ""
  // The move after which this file's run reads the record as its own, offered only for the
  // layouts an operator makes by habit: its folder proven this file's (owner.json or the
  // record's writer names this file), set aside by this tool (<account>/set-aside), a backup of
  // tmp/ (a folder beside it whose name begins "tmp") or one carrying a name of this file's
  // folders, in the account folder or in a copy of it beside it (<id>.bak). Where files share
  // a folder, or where this file already has its folder (one holding files, which no run takes
  // away), the record file alone goes into it, where nothing holds that name and the search
  // then reads it there as this file's (a run that goes on writes its reports there; a second
  // folder of this file would refuse the run after the move); else its folder goes below
  // <account>/tmp under a name that nothing holds and that this run does not make. `command`
  // makes every folder it needs, as a run that is left nothing to do takes away the folders its
  // lock made.
  struct Move {
    std::string to, command;
  };
  std::optional<Move> use;
  std::string untold;  // where no move is offered (and it names no other network): why not
  // Where it lies in the folder another tmp_folder_id keeps this file's records in (plain
  // <account>/tmp: "null"; a folder of its own, for a run whose setting names the folder:
  // "YAML_ID"), that setting, or "".
  std::string setting;
  // It lies where a run reads records (<account>/tmp, or a folder below it whose name a run's
  // tmp_folder_id makes): only such a record of another file is a rival of this run's; a copy in
  // a folder no run uses (tmp.bak, <id>.bak, set aside) never is.
  bool used = false;
};

struct Decision {
  bool refused = false;
  std::string tag;     // the folder is <account>/tmp/tmp-<tag>
  std::string folder;  // that path
  bool claim = false;  // owner.json is to be written (missing, or naming a moved file)
  // What to log once the decision stands: (level, text).
  std::vector<std::pair<int, std::string>> notes;
  // Every guarded record elsewhere, in the order of the guards, then of the paths.
  std::vector<Elsewhere> elsewhere;
};

// The folder of `request.self` (reads only: nothing is made or written).
Decision decide(const Request& request);

// What a run does with the records elsewhere: the same for every tool of both clouds.
struct HoldRun {
  // The networks of this file the run would change (those its own record undoes left out: that
  // record is the one used for them).
  std::vector<std::string> networks;
  bool changes = true;  // false: report-only, dry run; such a run is never refused
  bool revert = false;  // the run undoes a switch (its advice may name the holder's revert)
  std::string command;  // how this run is started, up to the file: "orvik.cutover_run --yaml_file"
  std::string yaml;     // this file, as messages name it
  std::string scope;    // "account <id>" or "subscription <id>"
  // What undoing the record would put back beyond the subnets of `networks` ("" for nothing),
  // said before a way that uses the record is taken, so that the operator can compare it with
  // what stands; unset: not said.
  std::function<std::string(const Elsewhere& record, const std::vector<std::string>& networks)>
      beyond = nullptr;
  // The records beside a copy whose trial the copy tells (a switch record's peering-route
  // record): a printed rm or mv of the copy takes them with it, so that no printed step changes
  // how they are read. `live`: one of them would still undo a change, and no rm of the copy is
  // printed. Unset: none.
  struct Beside {
    std::vector<std::string> paths;
    bool live = false;
  };
  std::function<Beside(const Elsewhere& record)> beside = nullptr;
};
// Of `networks` (some of Elsewhere::networks), those that undoing the record would still change
// now, as the cloud tells, while the records at `rivals` (in folders a run uses: this run's own
// folder, another file's; a path where none is reads as none) stand as they are; throws with why
// when the cloud cannot tell.
using LiveNetworks = std::function<std::vector<std::string>(
    const Elsewhere& record, const std::vector<std::string>& networks,
    const std::vector<std::string>& rivals)>;

// What the cloud shows now of one network's switch as one switch record describes it.
struct SwitchNow {
  // Its moves in place, "<subnet> on <table>": on the very table a block of the record names
  // (a record without blocks for the network: on any table the switch moves subnets to).
  std::set<std::string> on;
  // The tables its undo would put the record's subnets back on (wherever those sit now), and of
  // them the ones that are gone (a clean-up, the stage's revert or other hands deleted them).
  std::set<std::string> back, gone;
  std::set<std::string> routes;  // every route it would put back, each with its target
  // When its switch was written, as the record itself says (kWrittenField), 0 for a record
  // without it (an earlier version's): of two records that hold the same switch, the one
  // written later is the live one.
  std::int64_t written = 0;
  // Whether a tool ever deletes the tables to go back to (AWS: a clean-up finishing the
  // migration). Where none does (Azure), a switch whose tables to go back to are all gone is no
  // finished migration: the network is between.
  bool finishable = true;
};

// A switch record says when the forward run that wrote it began it, as this member of the
// record (ns since the epoch, UTC), so that every copy keeps it (a `cp -r`, a checkout, a bucket
// copy: the file's own time is never asked). It stands beside the record's sections, whose names
// are fixed, and never among a section's members, where networks and tables are keys. A revert
// keeps it as it found it. Readers of what a record changes pass it over.
inline constexpr const char* kWrittenField = "written_ns";
// A switch record's kWrittenField, 0 where it has none (an earlier version's record) or it is
// no whole number above 0: of two records holding the same switch, the one written later is the
// live one, and one without it is the older.
std::int64_t writtenIn(const platform::Json& record);
// writtenIn of the record at `path`, 0 where it cannot be read.
std::int64_t writtenAt(const std::string& path);
// The time a forward run stamps its new record with (kWrittenField).
std::int64_t writtenNow();
// Whether the file at `path` holds `record` as it is: a store that would change nothing of it
// writes nothing.
bool holdsAlready(const std::string& path, const platform::Json& record);

// What a record is done for, read from the whole network, never from one fact:
// - Switched: a subnet on a table the record names, every table its undo would go back to there;
//   undoing it changes the network.
// - Finished: subnets on the record's tables, every table to go back to gone (a deleting
//   clean-up); nothing is undone, the record is set aside.
// - Held: a record in a folder a run uses holds the same switch and was written later; it is the
//   live one, this one is set aside.
// - Untold: such a record holds the same switch and which was written later cannot be told (both
//   without the time, or of the same time): the network is changed by neither, both are named.
// - Reverted: no subnet on the record's tables (reverted, or a revert that stopped): what of the
//   record is still in place is undone, and its Terraform file follows the cloud.
// - Between: subnets on the record's tables, some tables to go back to gone and others there:
//   nothing is changed, the record is kept, and the run names the tables that are gone.
enum class SwitchState { Switched, Finished, Held, Untold, Reverted, Between };
// The one reading of a network's state for a switch record, beside `rivals` (the same network as
// records in folders a run uses describe it). A rival that holds the same switch makes this record
// Held (Untold) only where undoing this one would put back no route (`missing`, asked only then:
// its routes not in place now) that the rivals holding it do not record.
SwitchState stateOf(const SwitchNow& record, const std::vector<SwitchNow>& rivals,
                    const std::function<std::set<std::string>()>& missing);
// Whether undoing a record elsewhere would still change its network, so that it holds the network
// back: switched, untold or between (a stale copy is finished, held or reverted).
bool stillUndoes(SwitchState state);
// Its name in messages: "switched", "finished", ...
const char* stateName(SwitchState state);

// The VPC id a record's member key names ("vpc-..." in "aws-us-east-1-vpc-1.tf" or
// "<account>-<region>-vpc-1-<attachment>-<table>"), or nothing.
std::optional<std::string> vpcIdIn(const std::string& key);
struct Held {
  std::vector<std::string> networks;               // sorted: the run leaves them
  std::vector<std::pair<int, std::string>> notes;  // what to log: (level, text)
  // Held records that may be this file's own switch record (their way out uses them): a forward
  // starts no record of its own beside one, as that way would then find two.
  std::vector<std::string> mayBeOwn;
};
// The networks of `run` that a live record elsewhere (decided.elsewhere) holds back, and what to
// tell: an ERROR for each such record in a run that changes something (an Alert in one that
// changes nothing), with the ways out that are true; an Alert naming each stale copy (its undo
// would change nothing) with the command that removes it. A record that cannot be read holds
// every network of the run. A record's move (Elsewhere::use) is printed for the first record
// that holds a network; a later one that would undo the same is named beside it, with no
// command. Where no move is offered, the message names the file and what cannot be told, and
// prints no command. Where HoldRun::beyond is set, the way that offers to use a record says
// first what it would put back beyond the subnets.
Held hold(const Decision& decided, const HoldRun& run, const LiveNetworks& live);

// A folder files share (tmp_folder_id other than YAML_ID) has no owner.json: the switch names
// the file whose run wrote its record in the record itself, as this member (the file's identity,
// as owner.json names it). Readers of what a record changes pass it over; a record without it (an
// earlier version's) is decided by its networks, as before.
inline constexpr const char* kWriterField = "yaml_file";

// Whose a record is, as its writer member tells:
// - Unnamed: no such member, or it names a file that is gone, is no configuration file here, or
//   names other networks now (the networks decide, as for an earlier version's record), and this
//   file names every network it names, or none;
// - Partly: unnamed so, and it names networks of this file beside others (`others`): it is used
//   only by a file that names them all, so never by this run, which cannot tell whose it is;
// - Self: it names this file (`isSelf`);
// - Other: it names another file that exists and names every network the record names (a copy
//   of the YAML file keeps its own records apart): that file's, never this run's;
// - Untold: the member is no text: whose it is cannot be told.
struct RecordWriter {
  enum class Kind { Unnamed, Partly, Self, Other, Untold };
  Kind kind = Kind::Unnamed;
  std::string yaml;  // Other: the file named
  // Partly: the networks it names that this file names, and those it does not (sorted).
  std::vector<std::string> named, others;
};
// `mine`: the networks this file names for `scopeId` (sorted).
RecordWriter recordWriter(Cloud cloud, const std::string& file, const platform::Json& record,
                          const std::string& scopeId, const std::vector<std::string>& mine,
                          const std::function<bool(const std::string& yaml)>& isSelf);

// The command that puts the folder a link leads to in the link's place ("rm <link> && mv
// <folder> <link>"), or nothing when it leads to no folder.
std::optional<std::string> linkUseCommand(const std::string& link);

// Every link below `accountPath` (never followed), the first few; the walk as recordsBelow's.
std::vector<std::string> linksBelow(const std::string& accountPath, const Bounds& bounds = {});

// "mkdir -p <account>/set-aside && mv <a> <account>/set-aside/<n> ...": moves each of `paths`
// aside within the account folder, the first free numbers.
std::string setAsideCommand(const std::string& accountPath, const std::vector<std::string>& paths);

// Writes owner.json of `folder` for `self` (atomically), unless it names `self` already.
void claim(const std::string& folder, const Owner& self);

// The owner.json of `folder`, or null when there is none. Throws with the path
// and why when it cannot be read or is not of its shape.
platform::Json readOwner(const std::string& folder);

// A record file below an account or subscription folder and what it names.
struct FoundRecord {
  std::string folder;                 // the folder holding it
  std::vector<std::string> networks;  // sorted; empty when it cannot be read
  std::string fault;                  // why it cannot be read, or ""
};

// Every `record` below `accountPath` (its tmp/ tree, set-aside folders and the rest alike; links
// never followed), each read with kRecordBound; `cuts` names what the bounds left out. Where
// `asked` is given (sorted), a record keeps of what it names only those networks, and one that
// names none of them is left out: the cost is that of one record, whatever the others hold.
std::vector<FoundRecord> recordsBelow(Cloud cloud, const std::string& accountPath,
                                      const std::string& record, const Bounds& bounds = {},
                                      std::vector<std::string>* cuts = nullptr,
                                      const std::vector<std::string>* asked = nullptr);

// The networks `record` (the content of a record file named `file`) names, sorted.
std::vector<std::string> networksIn(Cloud cloud, const std::string& file,
                                    const platform::Json& record);

// A record of a configuration file that no run of that file looks at where it lies.
struct StrayRecord {
  std::string path;                   // the record file
  std::string scopeId;                // the account or subscription folder it lies in
  std::vector<std::string> networks;  // what it names, sorted
  std::string fault;                  // why it cannot be read, or ""
};

// Every `record` below `root` (the terraform_output folder: each account or subscription folder
// in it) in a folder whose owner.json names `self` (a file's identity), that names networks (or
// cannot be read) and none of those the file names for the scope it lies in (`namedFor`, asked
// once for each scope; empty where the file names no such scope): a file edited to list them
// under another account or subscription, or to name that scope no more. The walk is bounded as
// recordsBelow's; `cuts` names what it left out.
std::vector<StrayRecord> strayRecords(
    Cloud cloud, const std::string& root, const std::string& record, const std::string& self,
    const std::function<std::vector<std::string>(const std::string& scopeId)>& namedFor,
    const Bounds& bounds = {}, std::vector<std::string>* cuts = nullptr);

// The record at `path` read with kRecordBound: a JSON object, null when there is none; throws
// with the path and why when it cannot be read.
platform::Json readRecord(const std::string& path);

// What a reader of a record elsewhere keeps of it: of each section that is an object, the
// members `member(section, key)` accepts (every one where it is empty); then each section whole,
// where `section(key, value)` accepts it (every one where it is empty). A section that is no
// object is dropped. Everything else passes while the record is read and is never held.
struct RecordPart {
  std::function<bool(const std::string& section, const std::string& key)> member;
  std::function<bool(const std::string& section, const platform::Json& value)> section;
};
// The record at `path`, read as readRecord reads it (the same bound, the same errors), with only
// what `part` keeps; null when there is none.
platform::Json readRecordPart(const std::string& path, const RecordPart& part);
// The records at `paths`, each read with `part`; one that is not there or cannot be read is
// left out (the rivals of the one test: such a record shows no switch).
std::vector<platform::Json> readRecords(const std::vector<std::string>& paths,
                                        const RecordPart& part);
// The same of a record's bytes `text` (errors name `source`).
platform::Json recordTextPart(const std::string& text, const std::string& source,
                              const RecordPart& part);

// Whether `file` is the name of an undo record (revert.json, peer-route-revert.json; on Azure
// revert.json), whose copies are told apart by what undoing each would still change. What a
// discovery found (discovery.json) undoes nothing: it is never judged so.
bool isRecordName(Cloud cloud, const std::string& file);
// The networks (sorted) that the record named `file` whose bytes are `text` names, read as the
// search reads one; throws with `source` and why when it cannot be read (larger than
// kRecordBound, no JSON object).
std::vector<std::string> recordTextNetworks(Cloud cloud, const std::string& file,
                                            const std::string& text, const std::string& source);
// Networks as a log line names them: "vpc-1, vpc-2", each shown().
std::string networkList(const std::vector<std::string>& networks);

// Scripts of the account folder that a tool rebuilds on each run (terraform-import-*.sh), each
// with a copy in the record folder of the file whose run wrote it. The account folder is shared
// by every file that writes to it, so its script is this file's to replace or remove only when
// it is missing or empty, or when this file's run wrote it last, whatever its content now: the
// account's <account>/tmp/import-scripts.json names, by script name, the run that wrote it last,
// by its record folder and, where that folder has an owner, its YAML file
// ({"terraform-import-subnets.sh": {"folder": "tmp/tmp-dy-yaml", "yaml_file": "/w/dy.yaml"}}):
// the same YAML file, or the same folder where either names none or the file named is gone. A
// script that record does not name (an earlier version wrote it) is this file's when this file's
// copy begins with it. Another file's script is left as it is: this run's lines then go to the
// copy only.
inline constexpr const char* kScriptWriters = "import-scripts.json";
// A script (or its copy) larger than this is never read whole: such a script is no one's to
// rebuild, and such a copy stops the run that would append to it.
inline constexpr std::uint64_t kScriptBound = std::uint64_t(64) << 20;
// The YAML file of this run (fileIdentity): named as the writer of a script whose record folder
// has no owner.json (a folder that files share), so that one file's run never takes another's.
void setRunYaml(const std::string& yaml);
bool accountScriptIsOwn(const std::string& script, const std::string& copy);
// Names the record folder of `copy` as the last writer of `script` in import-scripts.json
// (written atomically; the caller holds the account folder's lock), before the script is
// written. A record that cannot be read is left as it is.
void recordScriptWriter(const std::string& script, const std::string& copy);
// Drops `script` from import-scripts.json once its writer removed it (the record goes with its
// last entry), so a revert leaves the account folder as the run before it found it.
void forgetScriptWriter(const std::string& script);
// Appends `text`: to the copy (written whole and first: the script's content, or the copy's own
// where the script is not `own`, then `text`), then, where `own`, to the script, its writer
// recorded first.
void appendAccountScript(const std::string& script, const std::string& copy,
                         const std::string& text, bool own);
// The WARNING of a run that leaves the account folder's `script` to another file.
std::string foreignScriptNote(const std::string& script, const std::string& copy);

// Names and paths from files and the cloud in a log line: as they are when printable, else
// quoted with their control characters escaped (a newline in a name never starts a line).
std::string shown(const std::string& text);
// A path as one word of a shell command that a log line gives: single-quoted where the shell
// would read it otherwise, control characters written in $'...' escapes.
std::string shellWord(const std::string& text);

}  // namespace orvik::recordfolder
