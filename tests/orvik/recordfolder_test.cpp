// Which folder below <account>/tmp is a configuration file's: its own owner.json, an owner that
// moved away with the file's networks, an earlier version's folder proven by this run's own
// spelling or by the networks its records name; never another file's; and a refusal, with
// advice that works, wherever the search cannot decide.
#include "orvik/recordfolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/value/json.h"
#include "platform/value/text.h"
#include "tests/support/sys_support.h"

namespace orvik::recordfolder_test {
namespace {

namespace fs = std::filesystem;
using platform::Json;
using namespace orvik::recordfolder;

// A revert record of the AWS switch naming the VPCs given.
std::string revertOf(const std::vector<std::string>& vpcs) {
  Json sizes = Json::object();
  for (const auto& vpc : vpcs) sizes["aws-us-east-1-" + vpc + ".tf"] = 10;
  return platform::dumpsPy(Json{{"vpcid-tf-size", sizes},
                                {"static", Json::object()},
                                {"propagated", Json::object()},
                                {"gw_adv_cidr", Json::object()}},
                           2);
}

std::string ownerJson(const std::string& yaml, const std::vector<std::string>& networks) {
  return platform::dumpsPy(Json{{"yaml_file", yaml}, {"networks", networks}}, 2);
}

class RecordFolder : public testing::Test {
 protected:
  void SetUp() override {
    yaml = fs::canonical(dir.write("w1/dy.yaml", "")).string();
    other = fs::canonical(dir.write("w2/dy.yaml", "")).string();
    account = dir.file("out/1");
    data = Json::parse(R"({"terraform": {"tmp_folder_id": "YAML_ID"}, "account_info": [
        {"account_id": "1", "regions": [{"vpcs": [{"vpc_id": "vpc-a"}]}]},
        {"account_id": "2", "regions": [{"vpcs": [{"vpc_id": "vpc-b"}]}]}]})");
  }
  Request request(const std::string& typed, std::vector<std::string> records = {"revert.json"}) {
    Request r;
    r.account = account;
    r.scopeId = "1";
    r.typed = typed;
    r.guards = {{"revert.json", "orvik.cutover_run --revert --yaml_file"}};
    r.self = ownerOf(Cloud::Aws, typed, data, "1");
    r.records = std::move(records);
    r.scope = "account 1";
    return r;
  }
  // Writes <account>/tmp/tmp-<tag>/<file>.
  void plant(const std::string& tag, const std::string& file, const std::string& text) {
    dir.write("out/1/tmp/tmp-" + tag + "/" + file, text);
  }
  std::string folder(const std::string& tag) const { return account + "/tmp/tmp-" + tag; }
  // What the decision logs, then each record elsewhere it reports, one a line:
  // "elsewhere <path>: <networks> [and <others>] [of <holder>] [to <place>]".
  std::string notes(const Decision& d) const {
    std::string out;
    for (const auto& [level, text] : d.notes) out += text + "\n";
    for (const Elsewhere& e : d.elsewhere) {
      out += "elsewhere " + e.path + ": " + networkList(e.networks);
      if (!e.others.empty()) out += " and " + networkList(e.others);
      if (!e.holder.empty()) out += " of " + e.holder;
      if (e.use) out += " to " + e.use->to;
      out += "\n";
    }
    return out;
  }

  testsupport::TempDir dir;
  std::string yaml, other, account;
  Json data;
};

TEST_F(RecordFolder, OwnerOfIsTheResolvedFileAndTheNetworksItNamesThere) {
  fs::create_directory_symlink(dir.file("w1"), dir.file("link"));
  const Owner owner = ownerOf(Cloud::Aws, dir.file("link/dy.yaml"), data, "1");
  EXPECT_EQ(owner.yaml, yaml);
  EXPECT_EQ(owner.networks, std::vector<std::string>{"vpc-a"});
  const Json azure = Json::parse(R"({"account_info": [{"subscription_id": "s1",
      "vnets": [{"vnet_name": "vn-2"}, {"vnet_name": "vn-1"}]}]})");
  EXPECT_EQ(ownerOf(Cloud::Azure, yaml, azure, "s1").networks,
            (std::vector<std::string>{"vn-1", "vn-2"}));
  EXPECT_EQ(ownerOf(Cloud::Aws, "/tmp/discovery.yaml", data, "1", "s3://b/k").yaml, "s3://b/k");
}

// Each row plants folders, then asks for the folder of w1/dy.yaml (VPC vpc-a), typed as
// `typed`: the tag chosen (or a refusal) and whether owner.json is to be written.
TEST_F(RecordFolder, DecidesWhoseAFolderIs) {
  const std::string flat = secondTag(yaml);
  const std::string gone = dir.file("moved/dy.yaml");
  const std::string typedNested = fs::relative(yaml).string();  // a first-release spelling
  // A copy of the file, and a file at another path naming other networks.
  const std::string copy = fs::canonical(dir.write("w3/dy.yaml", R"(account_info:
  - account_id: "1"
    regions: [{vpcs: [{vpc_id: vpc-a}]}]
)")).string();
  const std::string named = fs::canonical(dir.write("w4/dy.yaml", R"(account_info:
  - account_id: "1"
    regions: [{vpcs: [{vpc_id: vpc-b}]}]
)")).string();
  std::string nested = typedNested;
  for (auto& c : nested) c = c == '.' ? '-' : c;
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> planted;  // "<tag>/<file>" -> text
    std::string typed;
    std::string tag;  // "" = refused
    bool claim;
    std::string said;  // part of a note
  };
  const std::vector<Row> rows = {
      {"nothing yet", {}, yaml, "dy-yaml", true, ""},
      {"its own", {{"dy-yaml/owner.json", ownerJson(yaml, {"vpc-a"})}}, yaml, "dy-yaml", false, ""},
      {"its own, naming other networks since",
       {{"dy-yaml/owner.json", ownerJson(yaml, {"vpc-old"})}},
       yaml,
       "dy-yaml",
       true,
       ""},
      {"another existing file's",
       {{"dy-yaml/owner.json", ownerJson(other, {"vpc-b"})}, {"dy-yaml/revert.json", "{}"}},
       yaml,
       flat,
       true,
       "holds the records of " + other + ": this YAML file's records go to " + folder(flat)},
      {"moved away, our networks",
       {{"dy-yaml/owner.json", ownerJson(gone, {"vpc-a"})},
        {"dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "dy-yaml",
       true,
       "was written for " + gone + ", which is gone"},
      {"owner.json naming no regular file, our record",
       {{"dy-yaml/owner.json", ownerJson("/dev/null", {"vpc-a"})},
        {"dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "dy-yaml",
       true,
       "which is no regular file"},
      {"owner.json naming a relative path, our record",
       {{"dy-yaml/owner.json", ownerJson("w1/dy.yaml", {"vpc-a"})},
        {"dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "dy-yaml",
       true,
       "which is no absolute path"},
      {"owner.json naming a file that names other networks now, our record",
       {{"dy-yaml/owner.json", ownerJson(named, {"vpc-a"})},
        {"dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "dy-yaml",
       true,
       "which is a file that names other networks now"},
      {"a copy's record: another existing file naming our networks",
       {{"dy-yaml/owner.json", ownerJson(copy, {"vpc-a"})},
        {"dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       flat,
       true,
       "elsewhere " + folder("dy-yaml") + "/revert.json: vpc-a of " + copy + "\n"},
      {"its own path, but the record names networks it does not name",
       {{"dy-yaml/owner.json", ownerJson(yaml, {"vpc-b"})},
        {"dy-yaml/revert.json", revertOf({"vpc-b"})}},
       yaml,
       flat,
       true,
       "holds records of networks this YAML file no longer names"},
      {"a record naming ours and another network",
       {{"dy-yaml/owner.json", ownerJson(yaml, {"vpc-a", "vpc-b"})},
        {"dy-yaml/revert.json", revertOf({"vpc-a", "vpc-b"})}},
       yaml,
       flat,
       true,
       "elsewhere " + folder("dy-yaml") + "/revert.json: vpc-a and vpc-b\n"},
      {"a shared earlier folder: the record the tool reads decides",
       {{"dy-yaml/revert.json", revertOf({"vpc-a"})},
        {"dy-yaml/discovery.json", R"({"vpcs": {"vpc-a": {}, "vpc-b": {}}})"}},
       yaml,
       "dy-yaml",
       true,
       ""},
      // The run has made its folder: the move lands beside it.
      {"a record of ours set aside is never passed over",
       {{"!set-aside/1/revert.json", revertOf({"vpc-a"})}, {"dy-yaml/", ""}},
       yaml,
       "dy-yaml",
       true,
       "elsewhere " + account + "/set-aside/1/revert.json: vpc-a to " + folder(flat) + "\n"},
      {"an owner.json past its bound",
       {{"dy-yaml/owner.json", std::string(2 << 20, ' ')}},
       yaml,
       "",
       false,
       "is larger than 1048576 bytes"},
      {"moved away, another's networks",
       {{"dy-yaml/owner.json", ownerJson(gone, {"vpc-a", "vpc-b"})}},
       yaml,
       flat,
       true,
       ""},
      {"earlier version, our record",
       {{"dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "dy-yaml",
       true,
       ""},
      {"earlier version, another's record",
       {{"dy-yaml/revert.json", revertOf({"vpc-b"})}},
       yaml,
       flat,
       true,
       "what an earlier version wrote"},
      {"earlier version, a record of ours and another's network",
       {{"dy-yaml/revert.json", revertOf({"vpc-a", "vpc-b"})}},
       yaml,
       flat,
       true,
       "elsewhere " + folder("dy-yaml") + "/revert.json: vpc-a and vpc-b\n"},
      {"earlier version, only scripts", {{"dy-yaml/x.sh", "#"}}, yaml, flat, true, ""},
      {"an empty folder", {{"dy-yaml/", ""}}, yaml, "dy-yaml", true, ""},
      {"only a dry clean-up's reports", {{"dy-yaml/vpc-a.res", "report"}}, yaml, "dy-yaml", true, ""},
      {"only what a write of owner.json cut short left",
       {{"dy-yaml/.owner.json.tmp.Ab12Cd", "{"}},
       yaml,
       "dy-yaml",
       true,
       ""},
      {"earlier nested spelling, our record",
       {{"-/dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "-/dy-yaml",
       true,
       folder("-/dy-yaml") + " is a folder an earlier version wrote without an owner"},
      {"this run's own spelling, whatever it holds",
       {{nested + "/revert.json", "{}"}},
       typedNested,
       nested,
       true,
       ""},
      {"a flat folder of a longer name, another's record",
       {{"w_prod_dy-yaml/revert.json", revertOf({"vpc-b"})}},
       yaml,
       "dy-yaml",
       true,
       ""},
      {"two earlier folders with our record",
       {{"-/dy-yaml/revert.json", revertOf({"vpc-a"})},
        {"sub/dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "",
       false,
       "revert.json found in 2 folders that are each this YAML file's"},
      {"this run's own spelling and another earlier folder with our record",
       {{nested + "/revert.json", revertOf({"vpc-a"})},
        {"-/dy-yaml/revert.json", revertOf({"vpc-a"})}},
       typedNested,
       "",
       false,
       "revert.json found in 2 folders that are each this YAML file's"},
      {"our current folder and an earlier one with our record",
       {{"dy-yaml/owner.json", ownerJson(yaml, {"vpc-a"})},
        {"dy-yaml/revert.json", revertOf({"vpc-a"})},
        {"-/dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "",
       false,
       "revert.json found in 2 folders"},
      {"the record of the tool decides before the others",
       {{"dy-yaml/owner.json", ownerJson(yaml, {"vpc-a"})},
        {"dy-yaml/discovery.json", "{}"},
        {"-/dy-yaml/revert.json", revertOf({"vpc-a"})}},
       yaml,
       "-/dy-yaml",
       true,
       ""},
      {"a damaged record of an earlier version",
       {{"dy-yaml/revert.json", "{\"vpcid-tf"}},
       yaml,
       "",
       false,
       "may hold this YAML file's records, but"},
      {"a damaged owner.json", {{"dy-yaml/owner.json", "[]"}}, yaml, "", false, "is no owner"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(account);
    fs::remove_all(dir.file("set-aside"));
    for (const auto& [where, text] : row.planted) {
      if (where.starts_with("!")) {  // below the account folder, outside tmp/
        dir.write("out/1/" + where.substr(1), text);
        continue;
      }
      const std::size_t slash = where.rfind('/');
      if (slash + 1 == where.size())
        fs::create_directories(folder(where.substr(0, slash)));
      else
        plant(where.substr(0, slash), where.substr(slash + 1), text);
    }
    const Decision d = decide(request(row.typed));
    EXPECT_EQ(d.refused, row.tag.empty()) << notes(d);
    EXPECT_EQ(d.tag, row.tag) << notes(d);
    if (!row.tag.empty()) {
      EXPECT_EQ(d.folder, folder(row.tag));
      EXPECT_EQ(d.claim, row.claim);
    }
    EXPECT_NE(notes(d).find(row.said), std::string::npos) << notes(d);
  }
}

// The claim of a folder takes away what an earlier write of owner.json cut short left.
TEST_F(RecordFolder, AClaimRemovesAStaleOwnerTemporary) {
  plant("dy-yaml", ".owner.json.tmp.Ab12Cd", "{");
  const Decision d = decide(request(yaml));
  ASSERT_EQ(d.tag, "dy-yaml") << notes(d);
  claim(d.folder, request(yaml).self);
  EXPECT_EQ(testsupport::filesUnder(folder("dy-yaml")), std::set<std::string>{"owner.json"});
}

// A refusal says what to do, in a command that works as it is written: after it, the next run
// decides. Nothing is made by the refusal.
TEST_F(RecordFolder, ARefusalsAdviceWorksWhenFollowedLiterally) {
  plant("-/dy-yaml", "revert.json", revertOf({"vpc-a"}));
  plant("sub/dy-yaml", "revert.json", revertOf({"vpc-a"}));
  const Decision refused = decide(request(yaml));
  ASSERT_TRUE(refused.refused);
  const std::string text = refused.notes.front().second;
  EXPECT_FALSE(fs::exists(folder("dy-yaml")));
  const std::string prefix = ": to keep " + folder("-/dy-yaml") + " (";
  const std::size_t at = text.find(prefix);
  ASSERT_NE(at, std::string::npos) << text;
  const std::string command =
      text.substr(at + prefix.size(), text.find(")", at) - at - prefix.size());
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const Decision kept = decide(request(yaml));
  EXPECT_FALSE(kept.refused) << notes(kept);
  EXPECT_EQ(kept.tag, "-/dy-yaml");
  EXPECT_TRUE(fs::exists(account + "/set-aside/1/revert.json"));
}

// Each row plants records beside the run's folder (tmp-dy-yaml, made; plain tmp/ where files
// share it), every one naming vpc-a live, and tells what hold() says for a run: a command only
// for a layout an operator makes by habit, making every folder it needs, one per network; for
// any other layout the files and what cannot be told, and no command.
TEST_F(RecordFolder, AWayOutIsACommandOnlyForALayoutOfHabit) {
  dir.write("w2/dy.yaml", "account_info:\n  - account_id: '1'\n    regions:\n      - vpcs:\n"
                          "          - vpc_id: vpc-a\n");
  const std::string flat = folder(secondTag(yaml));
  const std::string aside = account + "/set-aside/";
  const std::string make = "mkdir -p " + account + "/tmp && mv -T ";
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> planted;  // below the account folder
    bool changes, revert, cleanUp;
    std::vector<std::string> says, never;
    bool shared = false;  // the run's folder is plain tmp/, as the configuration names it
  };
  const std::string revert = "orvik.cutover_run --revert --yaml_file " + yaml;
  const std::string ownA = ownerJson(yaml, {"vpc-a"});
  Json written = Json::parse(revertOf({"vpc-a"}));
  written[kWriterField] = yaml;
  const std::string shared = "mkdir -p " + account + "/tmp && mv -T " + account +
                             "/tmp.bak/revert.json " + account + "/tmp/revert.json";
  const std::vector<Row> rows = {
      {"set aside, the forward",
       {{"set-aside/1/revert.json", revertOf({"vpc-a"})}},
       true, false, false,
       {"use it (" + make + aside + "1 " + flat + "), then revert with it (" + revert +
        "), then run again."},
       {"rm "}},
      {"set aside, the clean-up",
       {{"set-aside/1/revert.json", revertOf({"vpc-a"})}},
       true, false, true,
       {"let this clean-up finish it (" + make + aside + "1 " + flat + "), then run again."},
       {"revert with it"}},
      // The folder the file has holds what no run takes away: the record alone goes into it,
      // as a second folder of the file would refuse the run after the move.
      {"a backup of tmp/ beside the folder the file has: a dry revert says the move the revert "
       "prints",
       {{"tmp.bak/tmp-dy-yaml/revert.json", revertOf({"vpc-a"})},
        {"tmp.bak/tmp-dy-yaml/owner.json", ownA},
        {"tmp/tmp-dy-yaml/owner.json", ownA}},
       false, true, false,
       {"use it (mv -T " + account + "/tmp.bak/tmp-dy-yaml/revert.json " + folder("dy-yaml") +
        "/revert.json), then run again."},
       {"mkdir", "road ends"}},
      {"a backup of tmp/ beside a record of that name in the folder the file has",
       {{"tmp.bak/tmp-dy-yaml/revert.json", revertOf({"vpc-a"})},
        {"tmp.bak/tmp-dy-yaml/owner.json", ownA},
        {"tmp/tmp-dy-yaml/revert.json", revertOf({"vpc-a"})}},
       false, true, false,
       {"No command here puts it where this file's run reads records: " + folder("dy-yaml") +
        "/revert.json is there"},
       {"mv ", "rm "}},
      {"two live copies: the second names the first, with no command",
       {{"set-aside/1/revert.json", revertOf({"vpc-a"})},
        {"set-aside/2/revert.json", revertOf({"vpc-a"})}},
       true, true, false,
       {"use it (" + make + aside + "1 " + flat + "), then run again.",
        aside + "1/revert.json would undo the same, and the way named for it uses that one"},
       {"mv -T " + aside + "2", "rm "}},
      {"in plain tmp/, the clean-up",
       {{"tmp/revert.json", revertOf({"vpc-a"})}},
       true, false, true,
       {"it lies where tmp_folder_id: null keeps records: set tmp_folder_id: null in " + yaml +
        " again while that switch stands, then run again."},
       {"mv -T", "rm ", "revert with it"}},
      {"its own, of a network it names no more, the forward",
       {{"set-aside/1/revert.json", revertOf({"vpc-a", "vpc-z"})},
        {"set-aside/1/owner.json", ownerJson(yaml, {"vpc-a", "vpc-z"})}},
       true, false, false,
       {"It is the record of this YAML file, which no longer names vpc-z: name it in " + yaml +
        " again, then revert with it (" + revert + "), then run again."},
       {"rm ", "<that file>"}},
      {"its own, of a network it names no more, the clean-up",
       {{"set-aside/1/revert.json", revertOf({"vpc-a", "vpc-z"})},
        {"set-aside/1/owner.json", ownerJson(yaml, {"vpc-a", "vpc-z"})}},
       true, false, true,
       {"name it in " + yaml + " again, then run again: this clean-up then finishes it too",
        "Or undo that switch instead: name it again and revert with it (orvik.cutover_run "
        "--revert --yaml_file " + yaml + "), which undoes that of vpc-a too."},
       {"rm "}},
      {"a plant in a folder of no habit",
       {{"planted/revert.json", revertOf({"vpc-a"})}},
       true, true, false,
       {"Whether it is this YAML file's record cannot be told: no owner.json beside it names "
        "this file, nor does the record",
        "Where it is this YAML file's record, move it by hand to where this file's run reads its "
        "records (" + folder("dy-yaml") + ") or undo its switch by hand"},
       {"mv ", "rm ", "road ends"}},
      {"another file's, every network of the forward held",
       {{"set-aside/1/revert.json", revertOf({"vpc-a"})},
        {"set-aside/1/owner.json", ownerJson(other, {"vpc-a"})}},
       true, false, false,
       {"it is the record of " + other + ", which names it too. Take vpc-a out of " + yaml +
        " (its switch is that file's, kept by its record).\n"},
       {"works on each of its other networks", "mv ", "rm "}},
      {"shared: a record folder of its own, YAML_ID since",
       {{"tmp/tmp-dy-yaml/revert.json", revertOf({"vpc-a"})}, {"tmp/tmp-dy-yaml/owner.json", ownA}},
       true, true, false,
       {"it lies where tmp_folder_id: YAML_ID keeps records: set tmp_folder_id: YAML_ID in " +
        yaml + " again while that switch stands, then run again."},
       {"mv ", "rm "},
       true},
      // The record alone goes into the folder files share: a run that goes on writes there.
      {"shared: tmp/ moved to a backup",
       {{"tmp.bak/revert.json", written.dump()}},
       true, true, false,
       {"use it (" + shared + "), then run again."},
       {"rm "},
       true},
      {"shared: a backup of tmp/ beside a tmp/ that holds other files",
       {{"tmp.bak/revert.json", written.dump()}, {"tmp.bak/discovery.json", "{}"},
        {"tmp/discovery.json", "{}"}},
       true, true, false,
       {"use it (" + shared + "), then run again."},
       {"rm ", "by hand"},
       true},
      {"a copy of the account folder beside it",
       {{"../1.bak/tmp/tmp-dy-yaml/revert.json", revertOf({"vpc-a"})},
        {"../1.bak/tmp/tmp-dy-yaml/owner.json", ownA}},
       true, true, false,
       {"use it (" + make + account + ".bak/tmp/tmp-dy-yaml " + flat + "), then run again."},
       {"rm ", "by hand"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(account);
    fs::remove_all(account + ".bak");
    if (!row.shared) fs::create_directories(folder("dy-yaml"));
    for (const auto& [where, text] : row.planted) dir.write("out/1/" + where, text);
    Request r = request(yaml);
    if (row.shared) r.fixed = account + "/tmp";
    const std::string command =
        row.cleanUp ? "orvik.cleanup --yaml_file" : "orvik.cutover_run --yaml_file";
    if (row.cleanUp) r.guards = {{"revert.json", command}};
    const Decision d = decide(r);
    ASSERT_FALSE(d.refused) << notes(d);
    const Held held =
        hold(d, {{"vpc-a"}, row.changes, row.revert, command, yaml, "account 1"},
             [](const Elsewhere&, const std::vector<std::string>& n,
                const std::vector<std::string>&) { return n; });
    std::string said;
    for (const auto& [level, text] : held.notes) said += text + "\n";
    for (const auto& part : row.says) EXPECT_NE(said.find(part), std::string::npos) << said;
    for (const auto& part : row.never) EXPECT_EQ(said.find(part), std::string::npos) << said;
  }
}

// Links are never followed and never passed over: one where a record folder of this file may
// be (its name, a step of this run's own spelling) refuses the account and names a way out.
TEST_F(RecordFolder, ALinkWhereAFolderOfThisFileMayBeIsRefused) {
  dir.write("elsewhere/real/revert.json", revertOf({"vpc-a"}));
  const std::string typed = fs::relative(yaml).string();
  std::string nested = typed;
  for (auto& c : nested) c = c == '.' ? '-' : c;
  for (const std::string& tag : {std::string("dy-yaml"), std::string("x_dy-yaml"),
                                 std::string("-/dy-yaml"), nested.substr(0, nested.find('/'))}) {
    SCOPED_TRACE(tag);
    fs::remove_all(account);
    fs::create_directories(fs::path(folder(tag)).parent_path());
    fs::create_directory_symlink(dir.file("elsewhere/real"), folder(tag));
    const Decision d = decide(request(typed));
    ASSERT_TRUE(d.refused);
    const std::string text = d.notes.front().second;
    EXPECT_NE(text.find(folder(tag) + " is a link"), std::string::npos) << text;
    EXPECT_NE(text.find("rm " + folder(tag) + " && mv " +
                        fs::canonical(dir.file("elsewhere/real")).string() + " " + folder(tag)),
              std::string::npos)
        << text;
  }
}

// The search skips what lies past its bounds and goes on with the rest: a record found
// elsewhere is used (with a WARNING naming what was left out); with none found, the account is
// refused, as the record may lie there.
TEST_F(RecordFolder, ABoundCutsOneBranchAndTheRestIsSearched) {
  Request r = request(yaml);
  r.bounds = {8, 50};
  std::string deep = "deep";
  for (int i = 0; i < 10; ++i) deep += "/d";
  fs::create_directories(folder(deep));
  for (int i = 0; i < 60; ++i) fs::create_directories(folder("wide") + "/" + std::to_string(i));
  Decision d = decide(r);
  ASSERT_TRUE(d.refused);
  EXPECT_NE(d.notes.front().second.find(folder("deep/d/d/d/d/d/d/d")), std::string::npos)
      << notes(d);
  EXPECT_NE(d.notes.front().second.find(folder("wide")), std::string::npos) << notes(d);
  EXPECT_FALSE(fs::exists(folder("dy-yaml")));
  plant("-/dy-yaml", "revert.json", revertOf({"vpc-a"}));
  d = decide(r);
  EXPECT_FALSE(d.refused) << notes(d);
  EXPECT_EQ(d.tag, "-/dy-yaml");
  EXPECT_NE(notes(d).find("**Alert** the search below"), std::string::npos) << notes(d);
  // A forward that found only its discovery.json cannot tell that no switch record of its VPC
  // lies in what was left out: it is refused.
  fs::remove_all(folder("-"));
  plant("dy-yaml", "owner.json", ownerJson(yaml, {"vpc-a"}));
  plant("dy-yaml", "discovery.json", R"({"vpcs": {"vpc-a": {}}})");
  Request forward = request(yaml, {"revert.json", "discovery.json"});
  forward.bounds = r.bounds;
  d = decide(forward);
  ASSERT_TRUE(d.refused) << notes(d);
  EXPECT_NE(notes(d).find("where a revert.json naming networks of this YAML file may lie"),
            std::string::npos)
      << notes(d);
}

// A record names the file whose switch wrote it: that file keeps it while it exists and names
// every network the record names; where it is gone or names others now the networks decide
// (this file's only where it names them all, no run's where it names some of them);
// a writer that is no text cannot be told. The search names that file as the holder of a record
// in a folder files share.
TEST_F(RecordFolder, ARecordsWriterTellsWhoseItIs) {
  dir.write("w2/dy.yaml", "account_info:\n  - account_id: '1'\n    regions:\n      - vpcs:\n"
                          "          - vpc_id: vpc-a\n");
  const std::string elsewhere = fs::canonical(dir.write("w3/dy.yaml", "account_info: []\n")).string();
  auto record = [](const std::optional<Json>& writer,
                   const std::vector<std::string>& vpcs = {"vpc-a"}) {
    Json r = Json::parse(revertOf(vpcs));
    if (writer) r[kWriterField] = *writer;
    return r;
  };
  using Kind = RecordWriter::Kind;
  // This file names vpc-a: a record that names it beside vpc-z, and no file that names both as
  // its writer, is used only by a file that names both.
  const std::vector<std::string> both = {"vpc-a", "vpc-z"};
  const std::tuple<std::optional<Json>, std::vector<std::string>, Kind> rows[] = {
      {std::nullopt, {"vpc-a"}, Kind::Unnamed},
      {Json(yaml), {"vpc-a"}, Kind::Self},
      {Json(other), {"vpc-a"}, Kind::Other},
      {Json(elsewhere), {"vpc-a"}, Kind::Unnamed},
      {Json(dir.file("gone.yaml")), {"vpc-a"}, Kind::Unnamed},
      {Json(5), {"vpc-a"}, Kind::Untold},
      {Json(), {"vpc-a"}, Kind::Untold},
      {std::nullopt, {"vpc-z"}, Kind::Unnamed},
      {std::nullopt, both, Kind::Partly},
      {Json(other), both, Kind::Partly},
      {Json(dir.file("gone.yaml")), both, Kind::Partly},
      {Json(yaml), both, Kind::Self},
  };
  for (const auto& [writer, vpcs, kind] : rows) {
    SCOPED_TRACE((writer ? writer->dump() : "none") + " " + networkList(vpcs));
    const RecordWriter found =
        recordWriter(Cloud::Aws, "revert.json", record(writer, vpcs), "1", {"vpc-a"},
                     [&](const std::string& y) { return y == yaml; });
    EXPECT_EQ(found.kind, kind);
    EXPECT_EQ(found.yaml, kind == Kind::Other ? other : "");
    EXPECT_EQ(found.others, kind == Kind::Partly ? std::vector<std::string>{"vpc-z"}
                                                 : std::vector<std::string>{});
  }
  dir.write("out/1/tmp/revert.json", platform::dumpsPy(record(Json(other)), 2));
  const std::string said = notes(decide(request(dir.file("w1/dy.yaml"))));
  EXPECT_NE(said.find("elsewhere " + account + "/tmp/revert.json: vpc-a of " + other + "\n"),
            std::string::npos)
      << said;
}

// A stored writer is this file where it leads to this file, however it is written; a file of
// the same name elsewhere, a path that leads nowhere or a bucket copy's name is another.
TEST(RecordFolderNames, SameFileIsWhatThePathsLeadTo) {
  testsupport::TempDir dir;
  const std::string file = fs::canonical(dir.write("w/a/dy.yaml", "x")).string();
  const std::string root = fs::canonical(dir.path()).string();
  dir.write("v/a/dy.yaml", "x");
  fs::create_directory_symlink(root + "/w", root + "/l");
  const std::pair<std::string, bool> rows[] = {
      {file, true},
      {root + "/l/a/dy.yaml", true},
      {root + "/w/./a/../a/dy.yaml", true},
      {root + "/v/a/dy.yaml", false},
      {root + "/gone/dy.yaml", false},
      {"w/a/dy.yaml", false},
      {"s3://b/orvik/1/tmp/discovery.yaml", false},
  };
  for (const auto& [stored, same] : rows) {
    SCOPED_TRACE(stored);
    EXPECT_EQ(sameFile(stored, file), same);
    EXPECT_EQ(sameFile(file, stored), same);
  }
  EXPECT_TRUE(sameFile("s3://b/k", "s3://b/k"));
  // The working folder moved, a link left at its old path: the old path leads to the file.
  fs::rename(root + "/w", root + "/w2");
  fs::create_directory_symlink(root + "/w2", root + "/w");
  EXPECT_TRUE(sameFile(file, root + "/w2/a/dy.yaml"));
  EXPECT_FALSE(sameFile(root + "/v/a/dy.yaml", root + "/w2/a/dy.yaml"));
}

TEST(RecordFolderNames, ShownAndShellWords) {
  EXPECT_EQ(shown("/a/b c"), "/a/b c");
  EXPECT_EQ(shown("/a/b\nINFO forged"), "'/a/b\\nINFO forged'");
  EXPECT_EQ(shellWord("/a/b-c_d.e"), "/a/b-c_d.e");
  EXPECT_EQ(shellWord("/a/it's here"), "'/a/it'\\''s here'");
  EXPECT_EQ(shellWord("/a/b\nc"), "$'/a/b\\x0ac'");
  // A bidi control would show a command other than the one that runs.
  EXPECT_EQ(shown("/a/\u202eb"), "'/a/\\u202eb'");
  EXPECT_EQ(shellWord("/a/\u202eb/é"), "$'/a/\\xe2\\x80\\xaeb/é'");
  testsupport::TempDir dir;
  const std::string odd = dir.file("it's\nodd\u2067é");
  ASSERT_EQ(std::system(("bash -c " + shellWord("mkdir " + shellWord(odd))).c_str()), 0);
  EXPECT_TRUE(fs::is_directory(odd));
}

// The account folder's script is this file's when this file's run wrote it last, whatever its
// content since; where no run of this version recorded its writer, while this file's copy begins
// with it.
TEST(RecordFolderNames, AccountScriptsAreRewrittenOnlyByTheirOwnFile) {
  testsupport::TempDir dir;
  const std::string script = dir.file("acct/s.sh"), copy = dir.file("acct/tmp/tmp-a/s.sh");
  EXPECT_TRUE(accountScriptIsOwn(script, copy));  // nothing there
  appendAccountScript(script, copy, "one\n", true);
  appendAccountScript(script, copy, "two\n", true);
  EXPECT_EQ(testsupport::readFile(script), "one\ntwo\n");
  EXPECT_EQ(testsupport::readFile(copy), "one\ntwo\n");
  EXPECT_TRUE(accountScriptIsOwn(script, copy));
  dir.write("acct/tmp/tmp-a/s.sh", "one\ntwo\nthree\n");  // stopped between the two writes
  EXPECT_TRUE(accountScriptIsOwn(script, copy));
  const std::string otherCopy = dir.file("acct/tmp/tmp-b/s.sh");
  EXPECT_FALSE(accountScriptIsOwn(script, otherCopy));
  appendAccountScript(script, otherCopy, "mine\n", false);
  EXPECT_EQ(testsupport::readFile(script), "one\ntwo\n");
  EXPECT_EQ(testsupport::readFile(otherCopy), "mine\n");
  EXPECT_EQ(Json::parse(testsupport::readFile(dir.file("acct/tmp/import-scripts.json"))),
            (Json{{"s.sh", {{"folder", "tmp/tmp-a"}}}}));

  // Edited by hand: still the file's that wrote it last, and nobody else's.
  dir.write("acct/s.sh", "one\n# edited\n");
  EXPECT_TRUE(accountScriptIsOwn(script, copy));
  EXPECT_FALSE(accountScriptIsOwn(script, otherCopy));
  // Without the record (an earlier version's folders), or with one that cannot be read, the
  // content decides; the unreadable record is not written over.
  for (const char* record : {"", "{"}) {
    SCOPED_TRACE(record);
    if (*record) {
      dir.write("acct/tmp/import-scripts.json", record);
    } else {
      fs::remove(dir.file("acct/tmp/import-scripts.json"));
    }
    EXPECT_FALSE(accountScriptIsOwn(script, copy));
    dir.write("acct/s.sh", "one\n");
    EXPECT_TRUE(accountScriptIsOwn(script, copy));
    EXPECT_FALSE(accountScriptIsOwn(script, otherCopy));
    dir.write("acct/s.sh", "one\n# edited\n");
  }
  appendAccountScript(script, copy, "four\n", true);
  EXPECT_EQ(testsupport::readFile(dir.file("acct/tmp/import-scripts.json")), "{");
  // Another file that takes an empty script writes it and is its writer from then on.
  fs::remove(dir.file("acct/tmp/import-scripts.json"));
  dir.write("acct/s.sh", "");
  EXPECT_TRUE(accountScriptIsOwn(script, otherCopy));
  appendAccountScript(script, otherCopy, "b\n", true);
  EXPECT_TRUE(accountScriptIsOwn(script, otherCopy));
  EXPECT_FALSE(accountScriptIsOwn(script, copy));
}

// A writers' record of any JSON shape or size is read within its bound, and one of no use leaves
// the content to decide (and is not written over); a script or copy past its bound is never read
// whole (the sparse files below would take 2 GiB each).
TEST(RecordFolderNames, AccountScriptsOfAnyShapeOrSizeAreReadWithinBounds) {
  testsupport::TempDir dir;
  const std::string script = dir.file("acct/s.sh"), copy = dir.file("acct/tmp/tmp-a/s.sh");
  const std::string otherCopy = dir.file("acct/tmp/tmp-b/s.sh");
  const std::string writers = dir.file("acct/tmp/import-scripts.json");
  const std::uint64_t huge = std::uint64_t(2) << 30;
  for (const std::string record : {"[]", "5", "null", "\"x\"", "{\"s.sh\": 5}", "{}", "huge"}) {
    SCOPED_TRACE(record);
    dir.write("acct/s.sh", "one\n");
    dir.write("acct/tmp/tmp-a/s.sh", "one\n");
    if (record == "huge") {
      dir.write("acct/tmp/import-scripts.json", "{");
      fs::resize_file(writers, huge);
    } else {
      dir.write("acct/tmp/import-scripts.json", record);
    }
    EXPECT_TRUE(accountScriptIsOwn(script, copy));
    EXPECT_FALSE(accountScriptIsOwn(script, otherCopy));
    appendAccountScript(script, copy, "two\n", true);
    EXPECT_EQ(testsupport::readFile(copy), "one\ntwo\n");
    if (record == "{}") {
      EXPECT_EQ(Json::parse(testsupport::readFile(writers)),
                (Json{{"s.sh", {{"folder", "tmp/tmp-a"}}}}));
    } else if (record == "huge") {
      EXPECT_EQ(fs::file_size(writers), huge);
    } else {
      EXPECT_EQ(testsupport::readFile(writers), record);
    }
  }

  // A script past the bound is nobody's, even its recorded writer's, and the note says why.
  fs::remove(writers);
  appendAccountScript(script, copy, "three\n", true);
  fs::resize_file(script, kScriptBound + 1);
  EXPECT_FALSE(accountScriptIsOwn(script, copy));
  EXPECT_NE(foreignScriptNote(script, copy).find("is larger than 67108864 bytes"),
            std::string::npos);
  appendAccountScript(script, copy, "four\n", false);
  EXPECT_EQ(fs::file_size(script), kScriptBound + 1);
  EXPECT_EQ(testsupport::readFile(copy), "one\ntwo\nthree\nfour\n");
  // A copy past the bound tells nothing of the script, and is never appended to.
  fs::remove(writers);
  dir.write("acct/s.sh", "one\n");
  fs::resize_file(copy, huge);
  EXPECT_FALSE(accountScriptIsOwn(script, copy));
  try {
    appendAccountScript(script, copy, "five\n", false);
    ADD_FAILURE() << "appended to a copy past the bound";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find(copy + "\" is larger than"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(fs::file_size(copy), huge);
}

// What a record is done for is read from the whole network: where its subnets sit, whether the
// tables its undo would go back to stand, and which record of the same switch was written last.
// The routes still missing are asked only where a rival holds the same switch.
TEST(StateOf, ReadsTheWholeNetwork) {
  auto now = [](std::set<std::string> on, std::set<std::string> back, std::set<std::string> gone,
                std::set<std::string> routes, std::int64_t written = 10) {
    SwitchNow n;
    n.on = std::move(on);
    n.back = std::move(back);
    n.gone = std::move(gone);
    n.routes = std::move(routes);
    n.written = written;
    return n;
  };
  const SwitchNow on = now({"s1 on t1", "s2 on t2"}, {"o1", "o2"}, {}, {"a1 r1 10.0.0.0/8"});
  const SwitchNow allGone = now({"s1 on t1", "s2 on t2"}, {"o1", "o2"}, {"o1", "o2"}, {});
  const SwitchNow oneGone = now({"s1 on t1", "s2 on t2"}, {"o1", "o2"}, {"o1"}, {});
  SwitchNow azureGone = allGone;
  azureGone.finishable = false;
  const SwitchNow off = now({}, {"o1"}, {"o1"}, {"a1 r1 10.0.0.0/8"});
  const SwitchNow later = now({"s2 on t2"}, {"o2"}, {}, {"a1 r1 10.0.0.0/8"}, 20);
  const SwitchNow laterNoRoutes = now({"s1 on t1"}, {"o1"}, {}, {}, 20);
  const SwitchNow earlier = now({"s1 on t1"}, {"o1"}, {}, {}, 5);
  const SwitchNow sameTime = now({"s1 on t1"}, {"o1"}, {}, {}, 10);
  const SwitchNow unknownTime = now({"s1 on t1"}, {"o1"}, {}, {}, 0);
  SwitchNow onUnknownTime = on;
  onUnknownTime.written = 0;
  const SwitchNow other = now({"s3 on t3"}, {"o3"}, {}, {}, 20);
  using S = SwitchState;
  struct Case {
    const char* name;
    SwitchNow record;
    std::vector<SwitchNow> rivals;
    std::set<std::string> missing;
    S state;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"no subnet where its switch put it, its table gone too", off, {}, {}, S::Reverted, false},
      {"in place, every table to go back to there", on, {}, {}, S::Switched, false},
      {"every table to go back to gone", allGone, {}, {}, S::Finished, false},
      {"every one gone where no tool deletes them", azureGone, {}, {}, S::Between, false},
      {"some gone, others there", oneGone, {}, {}, S::Between, false},
      {"a rival holds another switch", on, {other}, {}, S::Switched, false},
      {"a later rival holds the same switch", on, {laterNoRoutes}, {}, S::Held, true},
      {"an earlier rival holds the same switch", on, {earlier}, {}, S::Switched, false},
      {"which is later cannot be told", on, {sameTime}, {}, S::Untold, true},
      // A record without the time (an earlier version's) is older than one with it.
      {"a rival of an earlier version", on, {unknownTime}, {}, S::Switched, false},
      {"this one of an earlier version", onUnknownTime, {earlier}, {}, S::Held, true},
      {"both of an earlier version", onUnknownTime, {unknownTime}, {}, S::Untold, true},
      {"a later rival puts back the route missing", on, {later}, {"a1 r1 10.0.0.0/8"}, S::Held,
       true},
      {"a route missing only it puts back", on, {laterNoRoutes, other}, {"a1 r1 10.0.0.0/8"},
       S::Switched, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool asked = false;
    const S state = stateOf(c.record, c.rivals, [&] {
      asked = true;
      return c.missing;
    });
    EXPECT_EQ(stateName(state), std::string(stateName(c.state)));
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(stillUndoes(state), c.state == S::Switched || c.state == S::Untold ||
                                      c.state == S::Between);
  }
}

// When a switch record was written is read from the record itself: one without the member (an
// earlier version's) or with one of another kind reads as 0, the oldest.
TEST(WrittenIn, ReadsTheRecordsOwnTime) {
  const struct {
    Json written;
    std::int64_t read;
  } cases[] = {{Json(), 0},
               {Json(1765843200123456789), 1765843200123456789},
               {Json(0), 0},
               {Json(-5), 0},
               {Json("1765843200123456789"), 0},
               {Json(18446744073709551615u), 0},
               {Json(1.5), 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.written.dump());
    Json record = {{"vpcid-tf-size", Json::object()}};
    if (!c.written.is_null()) record[kWrittenField] = c.written;
    EXPECT_EQ(writtenIn(record), c.read);
  }
  EXPECT_EQ(writtenIn(Json::array()), 0);
}

}  // namespace
}  // namespace orvik::recordfolder_test
