// Ways out that move or remove a record, each run as printed to the end, on the trial: a record
// elsewhere that would still undo a switch of the file's VPC holds it back, and the way the run
// prints (a move that makes the record the file's again, the setting that wrote it, the file
// naming its VPC again) is copied from the output and run in bash, then the run it names, until
// both VPCs are where the road means them to be. No way removes the record that still undoes
// the switch, names another kind of tool, or moves a folder into itself; none leads to a refusal.
// A move makes every folder it needs, as the run leaves none its lock made; a file reached
// through a link to its moved folder is itself; every command carries --yaml_file.
// A copy whose undo would change nothing any more (a backup of a migration the clean-up
// finished, of a switch another file now holds, a stale record naming TGW routes of the CIDRs a
// switch of another VPC removed) is never offered as a way: it is named stale with its rm, and
// no TGW route, propagation or table changes for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "orvik/recordfolder.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/value/json.h"
#include "tests/orvik/record_owner/road.h"

namespace orvik::ways_out_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;
using test::Step;

const std::string kSwitch = "orvik.cutover_run";
const std::string kCleanUp = "orvik.cleanup";
// Sets aside a's record folder (tmp-<flat path>: b's discovery took tmp-dy-yaml first).
const std::string kSetAside =
    "mkdir -p @acc/set-aside && mv @acc/tmp/tmp-tmp_* @acc/set-aside/1";

// A folder files share: the record alone goes back into it.
const std::string kPutBack =
    "mkdir -p @acc/tmp && mv -T @acc/tmp.bak/revert.json @acc/tmp/revert.json";

class WaysOut;

struct Row {
  const char* name;
  std::string a, b;  // the VPCs each file names first ("A", "B", "AB")
  bool shared;       // tmp_folder_id null (else YAML_ID)
  std::function<std::vector<Step>(WaysOut&)> steps;
  std::string first = "";  // what the first "bash" step runs
  bool bucket = false;     // the files name a state bucket
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class WaysOut : public test::EachNetwork, public testing::WithParamInterface<Row> {
 public:
  // a's file anew, naming `vpcs`, records shared in tmp/ or kept per file.
  std::function<void()> edit(const std::string& vpcs, bool shared) {
    return [this, vpcs, shared] { dir.write("a/dy.yaml", fileOf(vpcs, shared, false)); };
  }

  // Keeps the routing state as it is now in `into`.
  std::function<void()> keep(Json& into) {
    return [this, &into] { into = test::routingSnapshot(*ec2, trial); };
  }
  // Removes b's record folder: a file that is not in the way of a's names.
  std::function<void()> withoutB() {
    return [this] { fs::remove_all(account() + "/tmp/tmp-dy-yaml"); };
  }
  // a's working folder moved, a link left at its old path.
  std::function<void()> moveWithLink() {
    return [this] {
      fs::rename(dir.file("a"), dir.file("a.moved"));
      fs::create_directory_symlink(dir.file("a.moved"), dir.file("a"));
    };
  }
  // a's folder (tmp-<flat path>) made a copy of b's: both names of a's folder hold b's records.
  std::function<void()> bothNamesTaken() {
    return [this] {
      const std::string flat =
          account() + "/tmp/tmp-" + recordfolder::secondTag(dir.file("a/dy.yaml"));
      fs::remove_all(flat);
      fs::copy(account() + "/tmp/tmp-dy-yaml", flat, fs::copy_options::recursive);
    };
  }

  // Where a clean-up of VPC A ends from the switched state `at`: its original route tables
  // (those a replacement names) gone, everything else as it was; no revert.json left.
  std::function<void()> cleanedFrom(const Json& at) {
    return [this, &at] {
      end = at;
      Json& tables = end["route_tables"][trial.vpcA];
      std::vector<std::string> originals;
      for (const auto& [id, table] : tables.items())
        for (const auto& tag : table["tags"]) {
          const Json t = Json::parse(tag.get<std::string>());
          if (t["Key"] == "Org_RT") originals.push_back(t["Value"].get<std::string>().substr(4));
        }
      EXPECT_FALSE(originals.empty());
      for (const auto& id : originals) tables.erase(id);
      for (const auto& e : fs::recursive_directory_iterator(account()))
        EXPECT_NE(e.path().filename(), "revert.json") << e.path();
    };
  }

  // The clean-up's report (<vpc>.res) of VPC A lies in `folder`; VPC B, never switched, is
  // named and reported nowhere: nothing of it is the clean-up's.
  std::function<void()> reportsIn(const std::string& folder) {
    return [this, folder] {
      EXPECT_TRUE(fs::exists(expand(folder) + "/" + trial.vpcA + ".res"));
      EXPECT_FALSE(fs::exists(expand(folder) + "/" + trial.vpcB + ".res"));
    };
  }

  // The routing state as it is now is where the road ends.
  std::function<void()> endsHere() {
    return [this] { end = test::routingSnapshot(*ec2, trial); };
  }
  // a's record kept, to be put back later in place of another.
  std::function<void()> keepRecord() {
    return [this] { kept = testsupport::readFile(recordOf("a")); };
  }
  std::function<void()> putKeptBack() {
    return [this] {
      dir.write(fs::relative(recordOf("a"), dir.path()).string(), kept);
      edit("AB", false)();
    };
  }
  // VPC A's static route 10.50.0.0/16 moved by hand onto VPC B's attachment: where the road
  // ends; a's file then names B only.
  std::function<void()> routeOntoB() {
    return [this] {
      const std::string table = trial.tgwRouteTable;
      ec2->call("DeleteTransitGatewayRoute",
                {{"TransitGatewayRouteTableId", table}, {"DestinationCidrBlock", "10.50.0.0/16"}});
      ec2->call("CreateTransitGatewayRoute",
                {{"DestinationCidrBlock", "10.50.0.0/16"},
                 {"TransitGatewayRouteTableId", table},
                 {"TransitGatewayAttachmentId", trial.ids["tgw_attach_b"]}});
      endsHere()();
      edit("B", false)();
    };
  }

  // VPC A's file, as it is now.
  std::string tfOfA() const {
    for (const auto& e : fs::directory_iterator(account()))
      if (e.path().filename().string().find(trial.vpcA) != std::string::npos &&
          e.path().extension() == ".tf")
        return e.path().string();
    ADD_FAILURE() << "no file of " << trial.vpcA;
    return "";
  }
  // a's record and A's switched file kept, A's file as it was before the switch in `plainTf`.
  std::function<void()> keepRecordAndFile() {
    return [this] {
      keepRecord()();
      keptTf = testsupport::readFile(tfOfA());
    };
  }
  // Machine 1's account folder once machine 2 reverted A: a's record of A's switch and A's
  // switched file put back, a's file naming A and B again.
  std::function<void()> putBackWithFile() {
    return [this] {
      plainTf = testsupport::readFile(tfOfA());
      dir.write(fs::relative(tfOfA(), dir.path()).string(), keptTf);
      putKeptBack()();
    };
  }
  std::function<void()> fileOfAMended() {
    return [this] { EXPECT_EQ(testsupport::readFile(tfOfA()), plainTf); };
  }

  // The account folder's .tf files, by name.
  Json tfFiles() const {
    Json out = Json::object();
    for (const auto& e : fs::directory_iterator(account()))
      if (e.path().extension() == ".tf")
        out[e.path().filename().string()] = testsupport::readFile(e.path().string());
    return out;
  }
  std::function<void()> keepTfs() {
    return [this] { tfs = tfFiles(); };
  }
  // The .tf files as kept, and no record left anywhere below the account folder.
  std::function<void()> tfsKeptNoRecord() {
    return [this] {
      EXPECT_EQ(tfFiles(), tfs);
      for (const auto& e : fs::recursive_directory_iterator(account()))
        EXPECT_NE(e.path().filename(), "revert.json") << e.path();
    };
  }

  Json switchedA, end, tfs;
  std::string kept;  // a record's bytes, kept by a step
  std::string keptTf, plainTf;
};

const std::vector<Row> kRows = {
    // The file's record folder set aside while VPC A is switched: the clean-up is held and told
    // how to let it finish that record (never to revert with a clean-up); run as printed, the
    // clean-up finishes VPC A.
    {"CleanUpOfARecordSetAside", "A", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kCleanUp, "", 40,
            {"**Error** @A left as it is (account ",
             "Where it is this YAML file's record, let this clean-up finish it (mkdir -p "
             "@acc/tmp && mv -T @acc/set-aside/1 "},
            's', 'o', "finish it (", ")",
            t.keep(t.switchedA), "",
            {"revert with it", "rm "}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kCleanUp, "", 0, {}, 's', 'o', "", "", t.cleanedFrom(t.switchedA)},
       };
     },
     kSetAside},
    // Switched with tmp_folder_id null, then given YAML_ID: no move of tmp/ into itself, no
    // removal of the only record; the setting that wrote it, set back as told, reverts.
    {"SwitchedWithNullThenGivenYamlId", "A", "B", true,
     [](WaysOut& t) -> std::vector<Step> {
       const std::string back =
           "Where it is this YAML file's record, it lies where tmp_folder_id: null keeps "
           "records: set tmp_folder_id: null in @a again while that switch stands";
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "do", "", 0, {}, 's', 'o', "", "", t.edit("A", false)},
           {"a", kSwitch, "--revert", 40,
            {"**Error** @A left as it is", back + ", then run again."}, 's', 'o', "", "",
            [] {}, "", {"mv -T", "rm "}},
           {"a", kSwitch, "", 40,
            {back + ", then revert with it (orvik.cutover_run --revert --yaml_file @a), then "
                    "run again."},
            's', 'o', "", "", [] {}, "", {"mv -T", "rm "}},
           // A clean-up is told the same, and then runs again itself: never a revert by it.
           {"a", kCleanUp, "", 40, {back + ", then run again."}, 's', 'o', "", "", [] {}, "",
            {"revert with it", "mv -T", "rm "}},
           {"", "do", "", 0, {}, 's', 'o', "", "", t.edit("A", true)},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
       };
     }},
    // A folder files share (null), its record moved to a backup: the way puts it back where the
    // run reads it, never removes it; run as printed, the revert restores VPC A.
    {"SharedFolderRecordOnlyInABackup", "A", "B", true,
     [](WaysOut&) -> std::vector<Step> {
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 40,
            {"@acc/tmp.bak/revert.json would still undo a change there",
             "use it (" + kPutBack + "), then run again."},
            's', 'o', "use it (", ")", [] {}, "", {"rm "}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
       };
     },
     "mv @acc/tmp @acc/tmp.bak"},
    // A backup of a tmp/ files share, the record then gone from tmp/, which holds what else the
    // files wrote there: the record alone is put back; run as printed, the revert restores A.
    {"SharedTmpBackupBesideATmpThatHoldsOtherFiles", "A", "B", true,
     [](WaysOut&) -> std::vector<Step> {
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 40, {"use it (" + kPutBack + "), then run again."}, 's', 'o',
            "use it (", ")", [] {}, "", {"by hand", "rm "}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
       };
     },
     "cp -a @acc/tmp @acc/tmp.bak && rm @acc/tmp/revert.json"},
    // tmp/ files share moved aside while VPC A is switched, the file then naming A and B: a dry
    // clean-up names the move and goes on, writing its report of A into tmp/ (B, never switched,
    // is named and left); the move it printed still runs, and the revert then restores A.
    {"ACleanUpThatGoesOnWritesItsReportsBesideTheMove", "A", "B", true,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"", "do", "", 0, {}, 's', 'o', "", "", t.edit("AB", true)},
           {"a", kCleanUp, "--dry_run", 0,
            {"**Alert** @A would be left as it is", "let this clean-up finish it (" + kPutBack + ")",
             "**Alert** @B is not switched"},
            's', 'o', "finish it (", ")", t.reportsIn("@acc/tmp")},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
       };
     },
     "mv @acc/tmp @acc/tmp.bak"},
    // The account folder copied beside it while VPC A is switched, then a's record folder lost:
    // the revert and the forward print the one move that uses the copy's record, never "another
    // account"; run as printed, with the revert the forward names, A is back at its start.
    {"AccountFolderCopiedThenItsRecordFolderLost", "A", "AB", false,
     [](WaysOut&) -> std::vector<Step> {
       const std::string use =
           "use it (mkdir -p @acc/tmp && mv -T @acc.bak/tmp/tmp-@flat @acc/tmp/tmp-";
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 40,
            {"@acc.bak/tmp/tmp-@flat/revert.json would still undo a change there", use}, 's', 'o',
            "", "", [] {}, "", {"another account", "rm "}},
           {"a", kSwitch, "", 40, {use, "then revert with it ("}, 's', 'o', "use it (", ")",
            [] {}, "then revert with it (", {"another account", "rm "}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 'o', 'o'},
       };
     },
     "cp -a @acc @acc.bak && rm -r @acc/tmp/tmp-@flat"},
    // The file names VPC A and VPC B, its earlier record of VPC A set aside: the switch starts no
    // second record beside it, and its way (the move, then the revert it names) is accepted by
    // the search; the next switch then takes both.
    {"SetAsideRecordOfOneOfTwo", "AB", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.edit("A", false)},
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"", "do", "", 0, {}, 's', 'o', "", "", t.edit("AB", false)},
           {"a", kSwitch, "", 40,
            {"**Error** @A left as it is", "**Error** nothing switched in account ",
             "), then revert with it (orvik.cutover_run --revert --yaml_file @a), then run "
             "again."},
            's', 'o', "use it (", ")", [] {}, "then revert with it (", {"rm "}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 'o', 'o'},
           {"a", kSwitch, "", 0, {}, 's', 's'},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
       };
     },
     kSetAside},
    // a's record folder set aside while VPC A is switched, then its discovery run again, which
    // gives the file its folder anew: the way puts the record alone into that folder (a second
    // folder of the file would refuse the run after it). Three commands end the road: the move
    // as printed, the forward again, which names the revert, and that revert, after which the
    // routes, the subnets and the .tf files are as at the start, and no record is left.
    {"SetAsideThenDiscoveredAgain", "A", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.keepTfs()},
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", "orvik.survey_run", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "", 40,
            {"**Error** @A left as it is (account ",
             "Where it is this YAML file's record, use it (mv -T @acc/set-aside/1/revert.json "
             "@acc/tmp/tmp-@flat/revert.json), then revert with it (orvik.cutover_run --revert "
             "--yaml_file @a), then run again."},
            's', 'o', "use it (", ")", [] {}, "", {"mkdir", "rm "}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "", 40, {"Please revert first ("}, 's', 'o', "Please revert first (",
            ")"},
           {"", "bash", "", 0, {}, 'o', 'o', "", "", t.tfsKeptNoRecord()},
       };
     },
     kSetAside},
    // Switched A and B, the file then edited to name A only: no placeholder, no removal of the
    // file's own record; the clean-up says naming B again finishes it for good, and gives the
    // revert as the other way: named again as told, that revert, as printed, restores both.
    {"FileEditedToDropASwitchedVpc", "AB", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       const std::string again = "It is the record of this YAML file, which no longer names @B: "
                                 "name it in @a again";
       return {
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.withoutB()},
           {"a", kSwitch, "", 0, {}, 's', 's'},
           {"", "do", "", 0, {}, 's', 's', "", "", t.edit("A", false)},
           {"a", kSwitch, "--revert", 40, {again + ", then run again."}, 's', 's', "", "", [] {},
            "", {"<that file>", "rm "}},
           {"a", kSwitch, "", 40,
            {again + ", then revert with it (orvik.cutover_run --revert --yaml_file @a), then run "
                     "again."},
            's', 's', "", "", [] {}, "", {"<that file>", "rm "}},
           {"a", kCleanUp, "", 40,
            {again + ", then run again: this clean-up then finishes it too (original route "
                     "tables deleted, which no revert undoes). Or undo that switch instead: name "
                     "it again and revert with it (orvik.cutover_run --revert --yaml_file @a), "
                     "which undoes that of @A too."},
            's', 's', "revert with it (", ")", [] {}, "", {"rm "}},
           {"", "do", "", 0, {}, 's', 's', "", "", t.edit("AB", false)},
           {"", "bash", "", 0, {}, 'o', 'o'},
       };
     }},
    // tmp/ moved aside while VPC A is switched: the lock's folders go with the run that is
    // held, so the move makes the folder it lands in; run as printed, the revert restores A.
    {"TmpMovedAsideWhileSwitched", "A", "AB", false,
     [](WaysOut&) -> std::vector<Step> {
       const std::string use =
           "use it (mkdir -p @acc/tmp && mv -T @acc/tmp.old/tmp-@flat @acc/tmp/tmp-@flat)";
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "", 40,
            {use + ", then revert with it (orvik.cutover_run --revert --yaml_file @a), then run "
                   "again."},
            's', 'o'},
           {"a", kSwitch, "--revert", 40, {use + ", then run again."}, 's', 'o', "use it (", ")"},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
       };
     },
     "mv @acc/tmp @acc/tmp.old"},
    // The working folder moved, a link left at its old path: owner.json's path leads to the
    // file, so its record is its own; the forward's "revert first", run as printed, restores A.
    {"WorkingFolderMovedWithALinkLeft", "A", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"", "do", "", 0, {}, 's', 'o', "", "", t.moveWithLink()},
           {"a", kSwitch, "", 40,
            {"Please revert first (orvik.cutover_run --revert --yaml_file a/dy.yaml)"}, 's', 'o',
            "Please revert first (", ")", [] {}, "", {"it is the record of"}},
           {"", "bash", "", 0, {}, 'o', 'o'},
       };
     }},
    // Both names of a's folder hold b's records: the refusal names the discovery the folder it
    // frees needs; run as printed, the switch and its revert end at the start.
    {"NoFolderLeftNamesItsDiscovery", "A", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.bothNamesTaken()},
           {"a", kSwitch, "", 40,
            {"this YAML file has no record folder left",
             "), run its discovery (orvik.survey_run --yaml_file a/dy.yaml), then run again."},
            'o', 'o', "to free @acc/tmp/tmp-@flat: ", ")", [] {}, "run its discovery ("},
           {"", "bash", "", 0, {}, 'o', 'o'},
           {"", "bash", "", 0, {}, 'o', 'o'},
           {"a", kSwitch, "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
       };
     }},
    // Switched with its static routes taken away, tmp/ backed up, then the deleting clean-up: its
    // original tables are gone, so the backup would put no subnet back. The clean-up names it
    // stale with its rm; the revert names it stale too and finds nothing to revert; neither
    // offers it, and no TGW route or propagation comes back.
    {"ABackupOfAFinishedMigration", "A", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       const std::string stale = "a stale copy, not used (remove it: rm ";
       return {
           {"a", kSwitch, "--rm_static_route", 0, {}, 's', 'o'},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kCleanUp, "", 0,
            {"**Alert** @acc/tmp.bak/tmp-tmp_",
             "/revert.json names @A, whose migration this run finished: a stale copy, no run "
             "uses it (remove it: rm @acc/tmp.bak/tmp-tmp_"},
            's', 'o', "", "", t.endsHere()},
           {"a", kSwitch, "--revert", 0,
            {"/revert.json names @A, but undoing it would change nothing there now: " + stale,
             "**Alert** revert.json NOT found for account "},
            's', 'o', "(remove it: ", ")", [] {}, "", {"**Error**", "mv -T", "use it"}},
           {"", "bash", "", 0, {}, 's', 'o'},
           {"a", kSwitch, "--revert", 0, {"**Alert** revert.json NOT found for account "}, 's',
            'o', "", "", [] {}, "", {"tmp.bak"}},
       };
     },
     "cp -a @acc/tmp @acc/tmp.bak"},
    // a's backup of its switch of VPC A, a reverted, then b (naming A too) switched A onto the
    // same tables: a's forward leaves A to b's record, and the backup, holding b's switch, is a
    // stale copy: no way printed reverts b's switch. Its rm as printed, a's forward still leaves
    // A to b, whose revert ends the road at the start.
    {"ABackupOfASwitchAnotherFileHolds", "A", "A", false,
     [](WaysOut&) -> std::vector<Step> {
       return {
           {"a", kSwitch, "", 0, {}, 's', '-'},
           {"", "bash", "", 0, {}, 's', '-'},
           {"a", kSwitch, "--revert", 0, {}, 'o', '-'},
           {"b", kSwitch, "", 0, {}, 's', '-'},
           {"a", kSwitch, "", 40,
            {"**Error** @A left as it is (account ", "Take @A out of @a",
             "/revert.json names @A, but undoing it would change nothing there now: a stale "
             "copy, not used (remove it: rm @acc/tmp.bak/"},
            's', '-', "(remove it: ", ")", [] {}, "", {"mv -T", "revert with it"}},
           {"", "bash", "", 0, {}, 's', '-'},
           {"a", kSwitch, "", 40, {"Take @A out of @a"}, 's', '-', "", "", [] {}, "",
            {"tmp.bak", "mv -T"}},
           {"b", kSwitch, "--revert", 0, {}, 'o', '-'},
       };
     },
     "cp -a @acc/tmp @acc/tmp.bak"},
    // A record of VPC A kept while A was switched with its routes taken away; A reverted; its
    // route then moved by hand onto B's attachment, and the switch of B (the same file naming B
    // only) took both of B's routes away, into the bucket. With the file naming both again, the
    // revert with the bucket finds the stale record of A here: A is at its start, so the route it
    // names (toward A's attachment) does not count; the bucket's record of B comes down in its
    // place and the revert ends with B's routes back toward B, A's attachment given none.
    {"AStaleRecordOfARouteAnotherSwitchRemoved", "AB", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.edit("A", false)},
           {"a", kSwitch, "--rm_static_route", 0, {}, 's', 'o', "", "", t.keepRecord()},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.routeOntoB()},
           {"a", kSwitch, "--rm_static_route --s3backup", 0, {}, 'o', 's'},
           {"", "do", "", 0, {}, 'o', 's', "", "", t.putKeptBack()},
           {"a", kSwitch, "--revert --s3download", 0,
            {"that copy is brought down in its place, what was here is kept as "}, 'o', 'o', "",
            "", [] {}, "", {"**Error**"}},
       };
     },
     "", true},
    // The same without the route: the bucket's record of B comes down in place of the stale
    // record of A, whose switched file (A's alone) is mended from it; the forward then switches
    // both, and its revert ends at the start.
    {"AStaleCopysOwnFileIsMendedAsTheBucketsComesDown", "AB", "AB", false,
     [](WaysOut& t) -> std::vector<Step> {
       return {
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.edit("A", false)},
           {"a", kSwitch, "", 0, {}, 's', 'o', "", "", t.keepRecordAndFile()},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o'},
           {"", "do", "", 0, {}, 'o', 'o', "", "", t.edit("B", false)},
           {"a", kSwitch, "--s3backup", 0, {}, 'o', 's'},
           {"", "do", "", 0, {}, 'o', 's', "", "", t.putBackWithFile()},
           {"a", kSwitch, "--revert --s3download", 0,
            {"that copy is brought down in its place, what was here is kept as "}, 'o', 'o', "",
            "", t.fileOfAMended(), "", {"**Error**"}},
           {"a", kSwitch, "", 0, {}, 's', 's', "", "", [] {}, "", {"Cannot perform"}},
           {"a", kSwitch, "--revert", 0, {}, 'o', 'o', "", "", t.fileOfAMended()},
       };
     },
     "", true},
};

TEST_P(WaysOut, RunAsPrintedToTheEnd) {
  const Row& row = GetParam();
  if (row.bucket) stateBucket();
  // Where files share tmp/, the replacement tables are those of a's VPCs.
  prepare(row.a, row.b, row.shared, row.shared ? "a" : "b");
  if (HasFatalFailure()) return;
  // b's discovery came first, so a's folder is tmp-<flat path>.
  const std::vector<Step> steps = row.steps(*this);
  road(steps, expand(row.first), end);
}

INSTANTIATE_TEST_SUITE_P(Rows, WaysOut, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace orvik::ways_out_moto_test
