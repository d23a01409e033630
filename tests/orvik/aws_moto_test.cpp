// Aws and the Terraform writer against the AWS emulator: the switch-and-revert round trip of a
// VPC (associations, TGW static routes and propagations, the writer's files), the dry run, and
// the S3 state bucket (set-up, upload, download, delete, the YAML copy).
//
// The emulator tests of this folder are one binary; it runs as four ctest entries in parallel.
// ctest shards: 4
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>

#include "orvik/aws.h"
#include "orvik/res/Globals.h"
#include "orvik/res/tgw.h"
#include "orvik/terraform.h"
#include "platform/aws/client.h"
#include "platform/aws/credentials.h"
#include "platform/http/http.h"
#include "platform/value/json.h"
#include "tests/support/log_lines.h"
#include "tests/support/moto_support.h"
#include "tests/support/sys_support.h"

namespace orvik::aws_moto_test {
namespace {

using platform::Json;
namespace fs = std::filesystem;

// Matches only elements with no attributes and no child elements, since the text between the tags
// may not contain "<". The values come back in document order with repeats kept, and XML entities
// are not decoded. The tag goes into the pattern unescaped, so it must be a plain name.
std::vector<std::string> allTags(const std::string& xml, const std::string& tag) {
  std::vector<std::string> out;
  std::regex re("<" + tag + ">([^<]*)</" + tag + ">");
  for (std::sregex_iterator it(xml.begin(), xml.end(), re), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// A missing tag gives an empty string instead of an error, so a failed creation in buildNetwork
// shows up as an empty id in the calls that follow it.
std::string firstTag(const std::string& xml, const std::string& tag) {
  auto all = allTags(xml, tag);
  return all.empty() ? "" : all[0];
}

// Sends a new form to the endpoint of an earlier request by borrowing its URL and headers. The
// caller passes the form without a version, which is appended here.
platform::http::Response rawPost(platform::http::Transport& t, const platform::http::Request& like,
                                 const std::string& form) {
  platform::http::Request r;
  r.method = "POST";
  r.url = like.url;
  for (const auto& [k, v] : like.headers) {
    // The length header belongs to the old body. Copied along, it would announce the wrong size
    // for the new form.
    if (strcasecmp(k.c_str(), "content-length") != 0) r.headers.emplace_back(k, v);
  }
  r.body = form + "&Version=2016-11-15";
  return t.send(r, platform::http::Options{});
}

// The emulator has no GetTransitGatewayAttachmentPropagations: this transport answers it from
// the route tables' own propagation lists and passes everything else on.
class PropagationGapFiller : public platform::http::Transport {
 public:
  platform::http::Response send(const platform::http::Request& request,
                                const platform::http::Options& options) override {
    // The nested calls below go straight to inner and ask for other actions, so answering this one
    // cannot lead back into this method.
    if (request.body.find("Action=GetTransitGatewayAttachmentPropagations") == std::string::npos) {
      return inner->send(request, options);
    }
    std::smatch m;
    // The id runs up to the next "&" of the form body, or to its end if it is the last parameter.
    std::regex_search(request.body, m, std::regex("TransitGatewayAttachmentId=([^&]*)"));
    std::string att = m[1];
    // The lookup is turned round: AWS is asked here for the tables of an attachment, while the
    // emulator can only list the attachments of a table. Every route table is therefore queried in
    // turn and kept if its answer mentions the attachment.
    std::string tables = rawPost(*inner, request, "Action=DescribeTransitGatewayRouteTables").body;
    std::string items;
    for (const auto& rt : allTags(tables, "transitGatewayRouteTableId")) {
      std::string props = rawPost(*inner, request,
                                  "Action=GetTransitGatewayRouteTablePropagations&"
                                  "TransitGatewayRouteTableId=" +
                                      rt)
                              .body;
      // A plain text search over the whole answer is enough, because only the presence of the
      // attachment id matters.
      if (props.find(att) == std::string::npos) continue;
      items += "<item><transitGatewayRouteTableId>" + rt +
               "</transitGatewayRouteTableId><state>enabled</state></item>";
    }
    // The reply has the shape of the EC2 XML answer and carries no next-page token, so the client
    // sees one complete page. With no matching table the list element is still there, but empty.
    platform::http::Response r;
    r.status = 200;
    r.body =
        "<GetTransitGatewayAttachmentPropagationsResponse><requestId>r</requestId>"
        "<transitGatewayAttachmentPropagations>" +
        items +
        "</transitGatewayAttachmentPropagations></GetTransitGatewayAttachmentPropagationsResponse>";
    return r;
  }
  std::shared_ptr<platform::http::Transport> inner = platform::http::curlTransport();
};

class AwsMoto : public testing::Test {
 protected:
  // The dry-run flags are static and outlive a fixture, so they are cleared here as well as in
  // TearDown. A test that turns them on would otherwise change the behaviour of the next one in
  // the same process.
  void SetUp() override {
    test::moto();
    test::resetMoto();
    Aws::DryRun = false;
    Terraform::DryRun = false;
    platform::aws::ClientOptions o;
    // Only this client gets the gap filler. It is passed into each Aws call of these tests, so the
    // propagation lookups made through it are the ones answered there.
    o.transport = std::make_shared<PropagationGapFiller>();
    ec2 = std::make_unique<platform::aws::Client>("ec2", "us-east-1",
                                                  platform::aws::defaultCredentials(), o);
  }
  void TearDown() override {
    Aws::DryRun = false;
    Terraform::DryRun = false;
  }

  // Sends a hand-written query form through the same client and returns the XML as text, for
  // firstTag and allTags to pick ids from. A status other than 200 fails the test but does not
  // stop it, so the body is returned even then.
  std::string raw(const std::string& form) {
    platform::http::Request r;
    r.method = "POST";
    r.url = "/";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}};
    r.body = form + "&Version=2016-11-15";
    auto resp = ec2->send(r);
    EXPECT_EQ(resp.status, 200) << resp.body;
    return resp.body;
  }

  // A VPC with two subnets on rtb "orig", a new table "fresh" and a new main table; a TGW with an
  // extra route table; the VPC attached, two static routes toward it, propagation into "extra".
  void buildNetwork() {
    vpc = ec2->call("CreateVpc", {{"CidrBlock", "10.0.0.0/16"}})["Vpc"]["VpcId"].get<std::string>();
    for (const char* cidr : {"10.0.1.0/24", "10.0.2.0/24"}) {
      subnets.push_back(
          ec2->call("CreateSubnet", {{"VpcId", vpc}, {"CidrBlock", cidr}})["Subnet"]["SubnetId"]
              .get<std::string>());
    }
    orig = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]
               .get<std::string>();
    fresh = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]
                .get<std::string>();
    freshMain = ec2->call("CreateRouteTable", {{"VpcId", vpc}})["RouteTable"]["RouteTableId"]
                    .get<std::string>();
    // Both subnets get an explicit association with orig. The tables fresh and freshMain start
    // with none, so anything found on them after the switch was put there by it.
    for (const auto& s : subnets) {
      ec2->call("AssociateRouteTable", {{"RouteTableId", orig}, {"SubnetId", s}});
    }
    Json tables = ec2->call("DescribeRouteTables",
                            {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
    // The main table is not created above: AWS makes it together with the VPC. It is recognised by
    // the association flagged Main, and has to be found before the switch moves that flag to
    // freshMain.
    for (const auto& t : tables["RouteTables"]) {
      for (const auto& a : t.value("Associations", Json::array())) {
        if (a.value("Main", false)) mainRtb = t["RouteTableId"].get<std::string>();
      }
    }
    tgw = firstTag(raw("Action=CreateTransitGateway"), "transitGatewayId");
    extraRt = firstTag(raw("Action=CreateTransitGatewayRouteTable&TransitGatewayId=" + tgw),
                       "transitGatewayRouteTableId");
    attachment = firstTag(raw("Action=CreateTransitGatewayVpcAttachment&TransitGatewayId=" + tgw +
                              "&VpcId=" + vpc + "&SubnetIds.1=" + subnets[0]),
                          "transitGatewayAttachmentId");
    // One route covers the VPC's own range and one a foreign range, so the switch has to find
    // routes by their attachment and not by the VPC's CIDR.
    for (const char* cidr : {"10.0.0.0/16", "172.16.0.0/12"}) {
      ec2->call("CreateTransitGatewayRoute", {{"DestinationCidrBlock", cidr},
                                              {"TransitGatewayRouteTableId", extraRt},
                                              {"TransitGatewayAttachmentId", attachment}});
    }
    ec2->call(
        "EnableTransitGatewayRouteTablePropagation",
        {{"TransitGatewayRouteTableId", extraRt}, {"TransitGatewayAttachmentId", attachment}});
  }

  // What the round trip must leave as it found it.
  Json snapshot() {
    Json s = Json::object();
    // Each association becomes a string such as "rtb-1:subnet-1" or "rtb-1:main". Association ids
    // are left out on purpose: moving a subnet or the main flag gives a new id, so a comparison
    // with ids would fail even after a correct revert.
    Json tables = ec2->call("DescribeRouteTables",
                            {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
    std::set<std::string> assocs;
    for (const auto& t : tables["RouteTables"]) {
      for (const auto& a : t.value("Associations", Json::array())) {
        assocs.insert(t["RouteTableId"].get<std::string>() + ":" +
                      (a.value("Main", false) ? "main" : a.value("SubnetId", "?")));
      }
    }
    s["associations"] = assocs;
    std::string rts = raw("Action=DescribeTransitGatewayRouteTables");
    for (const auto& rt : allTags(rts, "transitGatewayRouteTableId")) {
      // The filter keeps propagated routes out of this list. They come and go with the
      // propagation, which is recorded separately below.
      Json found =
          ec2->call("SearchTransitGatewayRoutes",
                    {{"TransitGatewayRouteTableId", rt},
                     {"Filters", Json::array({{{"Name", "type"}, {"Values", {"static"}}}})}});
      // A sorted set makes the comparison independent of the order in which the service lists the
      // routes. A table without static routes gets an empty list, not a missing key.
      std::set<std::string> cidrs;
      for (const auto& r : found.value("Routes", Json::array()))
        cidrs.insert(r["DestinationCidrBlock"].get<std::string>());
      s["routes"][rt] = cidrs;
      std::string props =
          raw("Action=GetTransitGatewayRouteTablePropagations&TransitGatewayRouteTableId=" + rt);
      s["propagations"][rt] = allTags(props, "transitGatewayAttachmentId");
    }
    return s;
  }

  // Returns the raw association lists, ids included, keyed by table id. A table without
  // associations maps to an empty array, and an id that is not in the VPC is left out. Call it
  // right before each move, as the association ids change with every switch.
  Json assocsOf(const std::vector<std::string>& rtbs) {
    Json out = Json::object();
    Json tables = ec2->call("DescribeRouteTables",
                            {{"Filters", Json::array({{{"Name", "vpc-id"}, {"Values", {vpc}}}})}});
    for (const auto& t : tables["RouteTables"]) {
      std::string id = t["RouteTableId"];
      if (std::find(rtbs.begin(), rtbs.end(), id) == rtbs.end()) continue;
      out[id] = t.value("Associations", Json::array());
    }
    return out;
  }

  // Needs buildNetwork to have run, because the file name, the module text and the discovery
  // record are all built from the VPC and subnet ids.
  void setUpAccountFolder() {
    res::Globals::setupAccountPath(dir.file("out/123456789012"), std::nullopt);
    Terraform::setupAccountPath();
    fname = Terraform::vpcFileName("us-east-1", vpc);
    // Kept in a member because the tests compare the file with this exact text after a revert and
    // after a dry run, spacing included.
    tfText = "module \"" + vpc + "\" {\n  switch_traffic          = false\n}\n";
    dir.write("out/123456789012/" + fname, tfText);
    // Gives each subnet the resource name it has in Terraform, nested under the VPC id. The record
    // ends up in the tmp folder of the account, from which the round trip removes it before
    // reverting.
    Terraform::storeJsonInfo(
        "discovery.json",
        {{"subnetResourceNames",
          {{vpc, {{subnets[0], vpc + "-private-1"}, {subnets[1], vpc + "-private-2"}}}}}});
  }

  // The switch-traffic tool's forward steps for one VPC.
  Json forward() {
    // This one object is handed from step to step and filled on the way: the file size first, then
    // the removed static routes, then the propagations. It is written to disk only at the end, so
    // the stored record holds all three.
    Json revertInfo = Terraform::defaultRevertInfo();
    Terraform::deleteUndoSubnetAssociationTf();
    Terraform::updateSwitchTraffic(
        {{"vpc_id", vpc}, {"region", "us-east-1"}, {"switch_traffic", true}});
    Terraform::storeFileSize(fname, revertInfo);
    // Maps each old table to its new one. A Json list of pairs that start with strings becomes an
    // object, so this reads {orig: fresh, mainRtb: freshMain}.
    Json map{{orig, fresh}, {mainRtb, freshMain}};
    Aws::updateSubnetAssociation(false, *ec2, "us-east-1", "spoke_us_east_1", vpc, map,
                                 assocsOf({orig, mainRtb}), Json{{"import_resources", true}},
                                 everyMove);
    // Moving the route tables must leave the TGW attachment in place, since the two steps below
    // work on the routes that point to it.
    EXPECT_FALSE(Aws::getTgwAttachementSubnets(*ec2, vpc, std::nullopt).empty());
    std::string key = "123456789012-us-east-1-" + vpc;
    // The first argument false means remove and record, true means restore from the record. The
    // key is only a prefix: the attachment and route table ids are added to it for each entry.
    EXPECT_TRUE(Aws::mgmtTgwAttachmentStaticRoute(false, revertInfo["static"], key, *ec2, vpc,
                                                  std::nullopt));
    EXPECT_TRUE(Aws::mgmtTgwAttachementPropagatedRoute(false, revertInfo["propagated"], key, *ec2,
                                                       vpc, tgw));
    Terraform::storeRevertInfo(revertInfo);
    return revertInfo;
  }

  // Every move is made here: one that is not fails the test.
  static bool everyMove(const Aws::Unmoved& u) {
    // ADD_FAILURE marks the test as failed without leaving the function, and the message names the
    // resource, its target table and the answer that refused the move.
    ADD_FAILURE() << u.what << " not moved to " << u.table << ": " << u.answer.what();
    return true;
  }

  testsupport::TempDir dir;
  testsupport::RecordingSleeper sleeper;
  std::unique_ptr<platform::aws::Client> ec2;
  // The ids are empty until buildNetwork has run, and fname and tfText until setUpAccountFolder
  // has.
  std::string vpc, orig, fresh, freshMain, mainRtb, tgw, extraRt, attachment, fname, tfText;
  std::vector<std::string> subnets;
};

// Takes a snapshot, switches, checks the switched state, then reverts from the record on disk and
// requires the same snapshot again. The checks in the middle matter, as a switch that did nothing
// would also pass the final comparison.
TEST_F(AwsMoto, SwitchAndRevertRoundTripRestoresAwsAndFiles) {
  buildNetwork();
  setUpAccountFolder();
  Json before = snapshot();
  // Checks the starting state first. With no routes or propagations to begin with, the later
  // checks for empty lists would prove nothing.
  ASSERT_EQ(before["routes"][extraRt].size(), 2u);
  ASSERT_EQ(before["propagations"][extraRt], Json::array({attachment}));

  // Opened before the switch and not cleared in between, so the second search for errors at the
  // end covers both directions.
  test::LogLines log("orvik.aws");
  Json stored = forward();
  Json after = snapshot();
  EXPECT_TRUE(after["associations"].get<std::set<std::string>>().count(fresh + ":" + subnets[0]));
  EXPECT_TRUE(after["associations"].get<std::set<std::string>>().count(freshMain + ":main"));
  EXPECT_EQ(after["routes"][extraRt].size(), 0u);
  EXPECT_EQ(after["propagations"][extraRt], Json::array());
  std::string key = "123456789012-us-east-1-" + vpc;
  // The full key is account, region, VPC, attachment and route table joined by dashes. The
  // expected CIDRs are listed in the order they must be stored.
  EXPECT_EQ(stored["static"][key + "-" + attachment + "-" + extraRt],
            Json::array({"10.0.0.0/16", "172.16.0.0/12"}));
  // One line per moved subnet, in subnet order, with the resource named subnet_table and the
  // import id written subnet/table. The move of the main table adds no line.
  EXPECT_EQ(dir.read("out/123456789012/terraform-import-associations.sh"),
            "terraform import aws_route_table_association." + subnets[0] + "_" + fresh + " " +
                subnets[0] + "/" + fresh + "\n" + "terraform import aws_route_table_association." +
                subnets[1] + "_" + fresh + " " + subnets[1] + "/" + fresh + "\n");
  // rfind with position 0 looks only at the start of the line, so npos means the line does not
  // begin with ERROR. The word may still appear further on.
  for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;

  // Revert from the stored record, as a later run would.
  Json rec = Terraform::readRevertInfo();
  EXPECT_EQ(rec, stored);
  // The files are undone in the opposite order to forward: first the recorded file state, then the
  // switch_traffic value.
  Terraform::revertFile(fname, rec);
  Terraform::updateSwitchTraffic(
      {{"vpc_id", vpc}, {"region", "us-east-1"}, {"switch_traffic", false}});
  fs::remove(dir.file("out/123456789012/tmp/discovery.json"));  // a revert needs none
  // The forward map with its sides swapped. The associations are read from fresh and freshMain
  // this time, because that is where the switch left them.
  Json back{{fresh, orig}, {freshMain, mainRtb}};
  Aws::updateSubnetAssociation(true, *ec2, "us-east-1", "spoke_us_east_1", vpc, back,
                               assocsOf({fresh, freshMain}), Json{{"import_resources", true}},
                               everyMove);
  Aws::mgmtTgwAttachmentStaticRoute(true, rec["static"], key, *ec2, vpc, std::nullopt);
  Aws::mgmtTgwAttachementPropagatedRoute(true, rec["propagated"], key, *ec2, vpc, std::nullopt);
  // The record goes last, after the associations, routes and propagations are back, so it is still
  // on disk while the AWS steps run.
  Terraform::deleteRevertInfo();
  Terraform::deleteSubnetAssociationTf();

  // Compares every association, static route and propagation at once, so a leftover in a table
  // that no single check names is caught too.
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(dir.read("out/123456789012/" + fname), tfText);
  EXPECT_FALSE(fs::exists(dir.file("out/123456789012/terraform-import-associations.sh")));
  EXPECT_FALSE(Terraform::isRevertInfoExist());
  for (const auto& line : log.lines()) EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
}

// Runs the same forward steps with both flags on. The checks inside forward apply here as well, so
// the route and propagation steps must report success although they change nothing.
TEST_F(AwsMoto, DryRunChangesNothingInTheEmulatorNorOnDisk) {
  buildNetwork();
  setUpAccountFolder();
  Json before = snapshot();
  // Aws and Terraform each have their own flag. With only one set, either the emulator or the
  // account folder would be changed.
  Aws::setDryRun();
  Terraform::setDryRun();
  Json rec = forward();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(dir.read("out/123456789012/" + fname), tfText);
  EXPECT_FALSE(Terraform::isRevertInfoExist());
  EXPECT_EQ(rec["static"], Json::object());                 // nothing removed
  EXPECT_EQ(rec["propagated"].begin().value().size(), 1u);  // but noted
  // A dry-run restore logs its lines and creates nothing.
  std::string key = "123456789012-us-east-1-" + vpc;
  Json saved{{key + "-" + attachment + "-" + extraRt, Json::array({"10.9.0.0/16"})}};
  Aws::mgmtTgwAttachmentStaticRoute(true, saved, key, *ec2, vpc, std::nullopt);
  EXPECT_EQ(snapshot(), before);
  // subnets[1] is not part of the TGW attachment. Looking it up by id shows that it still exists
  // after the dry-run delete.
  Aws::deleteSubnet(*ec2, subnets[1]);
  EXPECT_EQ(ec2->call("DescribeSubnets", {{"SubnetIds", {subnets[1]}}})["Subnets"].size(), 1u);
}

// The lookups without a gateway have to come before buildNetwork, as the emulator was just reset
// and holds no TGW only until then.
TEST_F(AwsMoto, TgwLookupsAndTheTgwRecord) {
  EXPECT_EQ(Aws::getTgwId(*ec2), std::nullopt);
  // A null diy_tgw_id stands for a configuration that names no gateway. The record then has no id,
  // where the same field with a real id returns that id.
  res::Tgw none(*ec2, Json{{"region", "us-east-1"}, {"diy_tgw_id", nullptr}});
  EXPECT_EQ(none.getId(), std::nullopt);
  buildNetwork();
  EXPECT_EQ(Aws::getTgwId(*ec2), std::optional<std::string>(tgw));
  EXPECT_EQ(res::Tgw(*ec2, Json{{"region", "us-east-1"}, {"diy_tgw_id", tgw}}).getId(),
            std::optional<std::string>(tgw));
  // Only the first subnet was given to the attachment, so the second must not appear although it
  // lies in the same VPC.
  EXPECT_EQ(Aws::getTgwAttachementSubnets(*ec2, vpc, tgw), std::vector<std::string>{subnets[0]});
  // A well-formed id that matches no gateway must give an empty list, not the subnets of the one
  // attachment that exists.
  EXPECT_TRUE(
      Aws::getTgwAttachementSubnets(*ec2, vpc, std::string("tgw-0123456789abcdef0")).empty());
}

// Has no client of its own: the Aws functions under test build theirs from the yaml settings. The
// bucket region differs from us-east-1, so the location of the new bucket can be checked, as S3
// reports none for us-east-1.
class S3Moto : public testing::Test {
 protected:
  void SetUp() override {
    test::moto();
    test::resetMoto();
    Aws::DryRun = false;
    yaml = {{"aws",
             {{"s3",
               {{"name", "state-bucket"},
                {"account", "210987654321"},
                {"region", "eu-west-1"},
                {"role_name", "s3-role"}}}}},
            {"terraform", {{"terraform_output", dir.file("out")}}}};
  }
  void TearDown() override { Aws::DryRun = false; }

  // Lists the bucket as it really is, through a new client on each call. It only reads, so the
  // tests also use it while the dry run is on to see what was written.
  std::set<std::string> keys() {
    std::set<std::string> out;
    auto s3 = Aws::getS3Access(yaml);
    for (const auto& o : Aws::listAllFiles("state-bucket", "", "", "", s3).all())
      out.insert(o.first);
    return out;
  }

  testsupport::TempDir dir;
  testsupport::RecordingSleeper sleeper;
  Json yaml;
};

TEST_F(S3Moto, BucketSetUpCreatesASafeBucketAndChecksAnExistingOne) {
  test::LogLines log("orvik.aws");
  EXPECT_TRUE(Aws::createBucketIfneeded(yaml));
  // The missing bucket's line carries the service's message, whatever its wording.
  ASSERT_EQ(log.lines().size(), 5u);
  EXPECT_EQ(log.lines()[1].rfind("INFO   S3 bucket state-bucket ", 0), 0u);
  std::vector<std::string> others = log.lines();
  others.erase(others.begin() + 1);
  EXPECT_EQ(others, (std::vector<std::string>{
                        "INFO - Check if S3 bucket state-bucket exists",
                        "INFO   created S3 bucket state-bucket in account 210987654321",
                        "INFO   blocked public access to S3 bucket state-bucket in 210987654321",
                        "INFO   enabled versioning for S3 bucket state-bucket in 210987654321"}));
  auto s3 = Aws::getS3Access(yaml);
  EXPECT_EQ(s3->call("GetBucketVersioning", {{"Bucket", "state-bucket"}})["Status"], "Enabled");
  EXPECT_EQ(s3->call("GetBucketLocation", {{"Bucket", "state-bucket"}})["LocationConstraint"],
            "eu-west-1");
  // The second call meets the bucket made by the first, and must accept it and report it as found.
  log.clear();
  EXPECT_TRUE(Aws::createBucketIfneeded(yaml));
  EXPECT_EQ(log.lines()[1], "INFO   found S3 bucket state-bucket in account 210987654321");

  // An existing bucket without versioning is reported, not changed.
  s3->call("CreateBucket", {{"Bucket", "plain"},
                            {"CreateBucketConfiguration", {{"LocationConstraint", "eu-west-1"}}}});
  Json other = yaml;
  other["aws"]["s3"]["name"] = "plain";
  log.clear();
  EXPECT_FALSE(Aws::createBucketIfneeded(other));
  EXPECT_EQ(log.lines().back(),
            "WARNING   **Alert** versioning disabled for S3 bucket plain in 210987654321");

  // Versioned, but one public-access setting off: reported, not changed.
  s3->call("PutBucketVersioning",
           {{"Bucket", "plain"}, {"VersioningConfiguration", {{"Status", "Enabled"}}}});
  s3->call("PutPublicAccessBlock", {{"Bucket", "plain"},
                                    {"PublicAccessBlockConfiguration",
                                     {{"BlockPublicAcls", true},
                                      {"IgnorePublicAcls", true},
                                      {"BlockPublicPolicy", false},
                                      {"RestrictPublicBuckets", true}}}});
  log.clear();
  EXPECT_FALSE(Aws::createBucketIfneeded(other));
  EXPECT_EQ(log.lines().back(),
            "WARNING   **Alert** S3 bucket plain in 210987654321 is NOT fully disabled for public "
            "access");

  // Incomplete settings: nothing to do.
  Json noRole = yaml;
  noRole["aws"]["s3"].erase("role_name");
  EXPECT_TRUE(Aws::createBucketIfneeded(noRole));
  EXPECT_EQ(Aws::getS3Access(noRole), nullptr);
}

// The existing bucket counts as safe only with all four public-access blocks present and on;
// the emulator's answer to GetPublicAccessBlock is replaced to show replies it cannot give.
TEST_F(S3Moto, PublicAccessCountsAsBlockedOnlyWithAllFourFlagsOn) {
  // The bucket has to exist before the transport is replaced, so that each case below meets an
  // existing bucket and only reads its settings.
  ASSERT_TRUE(Aws::createBucketIfneeded(yaml));
  struct Scripted : platform::http::Transport {
    std::string config;
    platform::http::Response send(const platform::http::Request& request,
                                  const platform::http::Options& options) override {
      // Only the read of the settings is answered here. Writes to the same resource and all other
      // requests still reach the emulator.
      if (request.method == "GET" && request.url.find("publicAccessBlock") != std::string::npos) {
        platform::http::Response r;
        r.status = 200;
        r.body =
            "<PublicAccessBlockConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" +
            config + "</PublicAccessBlockConfiguration>";
        return r;
      }
      return platform::http::curlTransport()->send(request, options);
    }
  };
  auto scripted = std::make_shared<Scripted>();
  // The Aws functions create their clients themselves, so the answer can be replaced only through
  // the process-wide default. The old one is kept to be put back at the end.
  auto previous = platform::http::setDefaultTransport(scripted);
  // Three of the four flags. The cases add the fourth as true, leave it out or set it to false,
  // and one case has no flags at all, so a missing flag has to count the same as one that is off.
  const std::string on =
      "<BlockPublicAcls>true</BlockPublicAcls>"
      "<IgnorePublicAcls>true</IgnorePublicAcls>"
      "<BlockPublicPolicy>true</BlockPublicPolicy>";
  const struct {
    std::string config;
    bool safe;
  } cases[] = {
      {on + "<RestrictPublicBuckets>true</RestrictPublicBuckets>", true},
      {"", false},
      {on, false},
      {on + "<RestrictPublicBuckets>false</RestrictPublicBuckets>", false},
  };
  test::LogLines log("orvik.aws");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    scripted->config = c.config;
    log.clear();
    EXPECT_EQ(Aws::createBucketIfneeded(yaml), c.safe);
    EXPECT_EQ(log.lines().back(),
              c.safe ? "INFO   found S3 bucket state-bucket in account 210987654321"
                     : "WARNING   **Alert** S3 bucket state-bucket in 210987654321 is NOT fully "
                       "disabled for public access");
  }
  // Later tests in the process share this default. There is no ASSERT after the swap, so a failed
  // check cannot return early and skip this line.
  platform::http::setDefaultTransport(previous);
}

// Of the seven files only a.tf and tmp/revert.json may be uploaded. Hidden files, hidden folders,
// state files and backups stay behind.
TEST_F(S3Moto, UploadDownloadAndDeleteFollowTheKeyLayoutAndSkipRules) {
  ASSERT_TRUE(Aws::createBucketIfneeded(yaml));
  std::string acct = dir.file("out/111122223333");
  for (const char* f : {"a.tf", ".hidden", "x.tfstate", "x.tfstate.backup", "notes.backup",
                        "tmp/revert.json", ".terraform/p.bin"}) {
    dir.write(std::string("out/111122223333/") + f, std::string("data of ") + f);
  }
  // The log lies beside the account folder, not in it. It is uploaded under the account's tmp
  // prefix with the step name in front, here switch-orvik.log.
  dir.write("out/log/orvik.log", "log");
  test::LogLines log("orvik.aws");

  Aws::setDryRun();
  Aws::uploadAllFiles("switch", yaml, acct);
  // Even a dry run uploads the log, and nothing else. The two files that would be uploaded are
  // only named in log lines.
  EXPECT_EQ(keys(), (std::set<std::string>{"orvik/111122223333/tmp/switch-orvik.log"}));
  EXPECT_EQ(log.lines().size(), 3u);  // step line and one line per folder file
  Aws::DryRun = false;
  log.clear();
  Aws::uploadAllFiles("switch", yaml, acct);
  EXPECT_EQ(keys(),
            (std::set<std::string>{"orvik/111122223333/a.tf", "orvik/111122223333/tmp/revert.json",
                                   "orvik/111122223333/tmp/switch-orvik.log"}));
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                      "INFO   " + acct + "/a.tf to orvik/111122223333/a.tf"),
            log.lines().end());

  // Download into another place with the same folder name; the log object stays behind, and
  // a folder marker of the S3 console is skipped with a warning, not an error.
  auto s3 = Aws::getS3Access(yaml);
  s3->call("PutObject", {{"Bucket", "state-bucket"}, {"Key", "orvik/111122223333/tmp/"}});
  // Object keys use only the last part of the folder path, so another parent with the same account
  // folder name finds the same objects.
  std::string copy = dir.file("elsewhere/111122223333");
  log.clear();
  Aws::downloadAllFiles(yaml, copy);
  EXPECT_NE(std::find(log.lines().begin(), log.lines().end(),
                      "WARNING   **Alert** S3 object orvik/111122223333/tmp/ is a folder marker, "
                      "skipped"),
            log.lines().end());
  for (const std::string& line : log.lines()) EXPECT_EQ(line.rfind("ERROR", 0), line.npos) << line;
  // The marker is removed again so that the count of three objects further down holds: a.tf,
  // tmp/revert.json and the log.
  s3->call("DeleteObject", {{"Bucket", "state-bucket"}, {"Key", "orvik/111122223333/tmp/"}});
  EXPECT_EQ(testsupport::readFile(copy + "/a.tf"), "data of a.tf");
  EXPECT_EQ(testsupport::readFile(copy + "/tmp/revert.json"), "data of tmp/revert.json");
  EXPECT_FALSE(fs::exists(copy + "/tmp/switch-orvik.log"));
  // A folder name that merely begins the same way lists nothing of this account.
  Aws::downloadAllFiles(yaml, dir.file("elsewhere/1111"));
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere/1111")));

  Aws::setDryRun();
  Aws::deleteBucketObj(yaml, acct, "tmp/revert.json");
  EXPECT_EQ(keys().size(), 3u);
  Aws::DryRun = false;
  Aws::deleteBucketObj(yaml, acct, "tmp/revert.json");
  Aws::deleteBucketObj(yaml, acct, "terraform-import-associations.sh");  // absent: no error
  EXPECT_EQ(keys().count("orvik/111122223333/tmp/revert.json"), 0u);

  // With no bucket name the upload gives up with a warning and does not throw.
  Json noName = yaml;
  noName["aws"]["s3"].erase("name");
  log.clear();
  Aws::uploadAllFiles("switch", noName, acct);
  EXPECT_EQ(log.lines().back(), "WARNING   **Alert** failed to read S3 bucket name for upload");
}

TEST_F(S3Moto, YamlCopyIsFetchedSafely) {
  ASSERT_TRUE(Aws::createBucketIfneeded(yaml));
  auto s3 = Aws::getS3Client("210987654321", "s3-role", "us-east-1");
  s3->call("PutObject", {{"Bucket", "state-bucket"},
                         {"Key", "orvik/444455556666/tmp/discovery.yaml"},
                         {"Body", "aws: {}\n"}});
  // The target path is a static that can be changed. It points into the temporary folder for this
  // test and is set back at the end.
  Aws::kYamlDownloadPath = dir.file("discovery.yaml");
  test::LogLines log("orvik.aws");
  // The four parts are the bucket's account, the role, the bucket and the account folder. The last
  // one selects the key, here orvik/444455556666/tmp/discovery.yaml.
  EXPECT_TRUE(Aws::downloadS3Yaml("210987654321,s3-role,state-bucket,444455556666"));
  EXPECT_EQ(dir.read("discovery.yaml"), "aws: {}\n");
  struct stat st {};
  ASSERT_EQ(::stat(Aws::kYamlDownloadPath.c_str(), &st), 0);
  // The mask 077 covers all bits for group and others: mode 0600 gives 0 and passes, while 0644
  // gives 044 and fails.
  EXPECT_EQ(st.st_mode & 077, 0u);  // private to its owner

  log.clear();
  EXPECT_FALSE(Aws::downloadS3Yaml("210987654321,s3-role,state-bucket"));
  EXPECT_EQ(log.lines().back(),
            "ERROR   s3_yaml_download should have 4 components - found 3 instead");
  // No object exists for folder 999, so the service answers NoSuchKey. The parentheses of that
  // message appear in the log line as \x28 and \x29.
  EXPECT_FALSE(Aws::downloadS3Yaml("210987654321,s3-role,state-bucket,999"));
  EXPECT_EQ(log.lines().back().rfind("ERROR An error occurred \\x28NoSuchKey\\x29", 0), 0u);

  // A role that cannot be assumed answers false instead of ending the tool.
  ::setenv("AWS_ENDPOINT_URL_STS", "http://127.0.0.1:1", 1);
  log.clear();
  bool fetched = Aws::downloadS3Yaml("210987654321,s3-role,state-bucket,444455556666");
  ::unsetenv("AWS_ENDPOINT_URL_STS");
  EXPECT_FALSE(fetched);
  EXPECT_EQ(log.lines().back(), "ERROR   Access to S3 failed");

  // Changing a file's owner needs root, so this part is skipped for other users. The file left by
  // the first download is given to another user id. Root could overwrite it all the same, so the
  // refusal has to come from an ownership check and not from the file system.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(Aws::kYamlDownloadPath.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(Aws::downloadS3Yaml("210987654321,s3-role,state-bucket,444455556666"));
    EXPECT_NE(log.lines().back().find("belongs to another user"), std::string::npos);
  }
  Aws::kYamlDownloadPath = "/tmp/discovery.yaml";
}

}  // namespace
}  // namespace orvik::aws_moto_test
