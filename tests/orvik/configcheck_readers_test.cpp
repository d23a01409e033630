// Every row of the README's key tables against the check and the readers. For each documented
// key of each kind, starting from a file that sets every key:
//  - of another kind, the check refuses the file for every tool, unless the key takes any value;
//  - left out, the check refuses the file for exactly the tools (and modes) that require the
//    key, and the readers take the documented default;
//  - null, the check refuses it where null is not documented (or a tool needs a value), and
//    otherwise the readers take null as documented ("not set here", or what the row says null
//    stands for), without failing.
// A reader is asked through the operation the tools call; where a tool reads a key itself, the
// probe reads it the same way (noted there).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "orvik/DualCloudBase.h"
#include "orvik/arm/basekit.h"
#include "orvik/arm/imp/SpacePlanWorks.h"
#include "orvik/basekit.h"
#include "orvik/configcheck.h"
#include "orvik/core/RunScope.h"
#include "orvik/core/config.h"
#include "platform/value/access.h"
#include "platform/value/json.h"
#include "platform/value/text.h"
#include "tests/orvik/config_files.h"
#include "tests/support/env_support.h"
#include "tests/support/sys_support.h"

namespace orvik::configcheck::configcheck_readers_test {
namespace {

using platform::Json;
using Probe = std::function<std::string(const Json&)>;

// A value as the README's default column words it.
std::string describe(const Json& v) {
  if (v.is_null()) return "none";
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_array() || v.is_object()) {
    if (v.empty()) return "none";
    if (v.is_object()) return v.dump();
    std::string out;
    for (const auto& item : v) out += (out.empty() ? "" : ", ") + platform::str(item);
    return out;
  }
  return platform::str(v);
}

// A key's place in a tree: "account_info[].regions[].vpcs[].tvo" is the tvo of the first VPC of
// the first region of the first account.
std::pair<Json*, std::string> place(Json& tree, const std::string& path) {
  Json* at = &tree;
  std::stringstream parts(path);
  std::vector<std::string> keys;
  for (std::string part; std::getline(parts, part, '.');) keys.push_back(part);
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    std::string key = keys[i];
    const bool first = key.ends_with("[]");
    if (first) key.resize(key.size() - 2);
    at = &at->at(key);
    if (first) at = &at->at(0);
  }
  return {at, keys.back()};
}

Json without(Json tree, const std::string& path) {
  auto [parent, key] = place(tree, path);
  parent->erase(key);
  return tree;
}

Json set(Json tree, const std::string& path, const Json& value) {
  auto [parent, key] = place(tree, path);
  (*parent)[key] = value;
  return tree;
}

Json nulled(Json tree, const std::string& path) { return set(std::move(tree), path, nullptr); }

// A changed tree as the tools would load it: the AWS loader fills in what a VPC entry leaves
// out; the Azure loader adds nothing.
using Complete = std::function<Json(Json)>;
using test::armTree;
using test::awsTree;

// Missing or null, as the tools that read a key themselves take it.
const Json& member(const Json& object, const std::string& key) {
  static const Json none;
  return object.is_object() && object.contains(key) ? object.at(key) : none;
}

// Each level differs from the one above, so that a default taken from there shows.
const std::string kAws = R"(label: base-label
managed_tgw: true
config:
  configure_gw_name: true
  configure_spoke_advertisement: true
  add_vpc_cidr: true
  enable_spoke_egress: true
  filter_vgw_routes: true
  filter_tgw_routes: true
  configure_gw_lb_ep: true
  configure_transit_gw_egress: true
  configure_spoke_gw_hs: true
  snat_policies: [{src_ip: 10.0.0.0/8}]
  import_resources: true
  filter_tgw_attachment_subnet: true
  allow_vpc_cidrs: [10.0.0.0/8]
  subnet_tags: [{key: k, value: v}]
  route_table_tags: [{key: k, value: v}]
terraform:
  terraform_output: /out
  tmp_folder_id: YAML_ID
  tf_cloud: {organization: o}
  module_name: spoke
  terraform_version: 1.10
  korvane_provider: 3.1
  aws_provider: 5.0
  module_source: ../m
  regenerate_common_tf: false
  enable_s3_backend: false
korvane:
  controller_ip: 10.0.0.1
  tf_controller_access: {mode: ENV}
aws:
  s3: {account: '111111111111', region: us-east-2, role_name: r, name: bucket}
alert:
  expect_vpc_prefixes: [10.0.0.0/8]
  expect_dest_cidrs: [10.1.0.0/16]
tgw:
  tgw_by_region: {us-east-1: tgw-global}
  tgw_account: '222222222222'
  tgw_role: owner
switch_traffic:
  delete_tgw_route_delay: 9
cleanup:
  report_only: true
  resources: [NAT]
  vpc_cidrs: [10.2.0.0/16]
account_info:
  - account_id: '123456789012'
    role_name: role
    account_name: acc
    onboard_account: true
    enable_spoke_egress: false
    add_vpc_cidr: false
    tvo: true
    max_tvo_performance: 2
    spoke_ha: true
    spoke_gw_size: t3.large
    filter_cidrs: [10.3.0.0/16]
    regions:
      - region: us-east-1
        diy_tgw_id: tgw-region
        diy_tgw_account: '333333333333'
        diy_tgw_role: region-owner
        vpcs:
          - vpc_id: vpc-1
            account_name: vpc-acc
            spoke_gw_name: gw-1
            transit_gw_name: transit-1
            transit_gw_egress_name: egress-1
            spoke_advertisement: [10.4.0.0/16]
            spoke_routes: [10.5.0.0/16]
            domain: d
            inspection: true
            spoke_gw_tags: [{key: k, value: v}]
            encrypt: true
            encrypt_key: key-1
            enable_spoke_egress: true
            spoke_gw_size: t3.small
            tvo: Enabled
            max_tvo_performance: 3
            spoke_ha: false
            krvn_cidr: 10.200.0.0/24
            krvn_cidrs: [10.201.0.0/24]
            add_vpc_cidr: true
            eips: [1.2.3.4]
            retain_peerings: [pcx-1]
            retain_peering_cidrs: [10.6.0.0/16]
            spoke_gw_az1: [10.7.0.0/28, us-east-1a]
            spoke_gw_az2: [10.7.0.16/28, us-east-1b]
)";

// The option sets the AWS tools hand to their libraries (global, account, VPC), built as they
// build them.
Json globalOptions(Json t) {
  Json options{{"allow_vpc_cidrs", Common::getAllowVpcCidr(t)}};
  Common::readGlobalConfigOption(t, options);
  return options;
}
Json accountOptions(const Json& t) {
  Json options = globalOptions(t);
  Common::readAccountOption(t.at("account_info").at(0), options);
  return options;
}
Json vpcOptions(Json t) {
  Json options = accountOptions(t);
  const VpcMap vpcs = Common::getVpcsInRegion(t["account_info"][0]["regions"][0]);
  Common::readVpcOption(vpcs, "vpc-1", options);
  return options;
}
// A key of the VPC option set against the account's: "the account's" when it is that.
std::string vpcOrAccount(const Json& t, const std::string& key) {
  const Json vpc = vpcOptions(t);
  return vpc.value(key, Json()) == accountOptions(t).value(key, Json()) ? "the account's"
                                                                         : describe(vpc[key]);
}
// Discovery's layered look-up (VPC entry, account entry, config).
Json layered(Json t, bool vpcLevel, const std::string& key) {
  core::RunScope& scope = core::RunScope::instance();
  Json& account = t["account_info"][0];
  scope.setGlobalContext(t);
  scope.setAccountContext(&account);
  scope.setVpcContext(&account["regions"][0]["vpcs"][0]);
  const Json value = vpcLevel ? scope.getVpcContext(key) : scope.getAccountContext(key);
  scope.resetForTests();
  return value;
}
// The owner of the region's transit gateway: none, or the account the tools would assume a role
// in. Asked only where no role is to be assumed: a probe that would assume one fails on the
// closed endpoint rather than reach out.
std::string tgwOwner(const Json& t, bool regionLevel) {
  Json region = t.at("account_info").at(0).at("regions").at(0);
  if (!regionLevel) {
    region.erase("diy_tgw_account");
    region.erase("diy_tgw_role");
  }
  return Common::getDiyEc2Client(nullptr, region, t) ? "set" : "none";
}

std::map<std::string, Probe> awsProbes() {
  std::map<std::string, Probe> p;
  p["label"] = [](const Json& t) { return describe(Common::getLabel(t)); };
  p["managed_tgw"] = [](const Json& t) { return describe(Common::getManagedTgwFlag(t)); };
  for (const auto& [flag, type] : Common::GLOBAL_ATTRIBUTE_LIST) {
    p["config." + flag] = [key = flag](const Json& t) { return describe(globalOptions(t)[key]); };
  }
  for (const char* key : {"snat_policies", "import_resources"}) {
    p["config." + std::string(key)] = [key](const Json& t) {
      return describe(globalOptions(t)[key]);
    };
  }
  p["config.filter_tgw_attachment_subnet"] = [](const Json& t) {
    return describe(Common::getFilterAttachmentSubnetFlag(t));
  };
  p["config.allow_vpc_cidrs"] = [](const Json& t) {
    return describe(Common::getAllowVpcCidr(t));
  };
  p["config.subnet_tags"] = p["config.subnet_tags[].value"] = [](const Json& t) {
    return describe(Common::getSubnetTags(t));
  };
  p["config.route_table_tags"] = p["config.route_table_tags[].value"] = [](const Json& t) {
    return describe(Common::getRouteTableTags(t));
  };
  p["terraform.tmp_folder_id"] = [](const Json& t) {
    return describe(Common::getTmpFolderId(t, "discovery.yaml"));
  };
  p["terraform.tf_cloud"] = [](const Json& t) { return describe(globalOptions(t)["tf_cloud"]); };
  p["terraform.module_name"] = [](const Json& t) {
    return describe(globalOptions(t)["module_name"]);
  };
  p["terraform.module_source"] = [](const Json& t) {
    return describe(Common::getTerraformModuleSrcAttribute(t));
  };
  p["terraform.regenerate_common_tf"] = [](const Json& t) {
    return describe(Common::getReGenerateCommonTf(t));
  };
  p["terraform.enable_s3_backend"] = [](const Json& t) {
    return describe(Common::getEnableS3Backend(t));
  };
  p["korvane.tf_controller_access"] = [](const Json& t) {
    return describe(globalOptions(t)["tf_controller_access"]);
  };
  p["aws"] = p["aws.s3"] = p["aws.s3.name"] = [](const Json& t) {
    Common::getS3BucketInfo(t);
    return describe(Common::getS3BucketName(t));
  };
  p["aws.s3.account"] = [](const Json& t) { return describe(Common::getS3BucketInfo(t).s3AccountNo); };
  p["aws.s3.region"] = [](const Json& t) { return describe(Common::getS3BucketInfo(t).s3Region); };
  p["aws.s3.role_name"] = [](const Json& t) {
    return describe(Common::getS3BucketInfo(t).s3RoleName);
  };
  p["alert"] = p["alert.expect_vpc_prefixes"] = [](const Json& t) {
    Common::getExpectDestCidrs(t);
    return describe(Common::getExpectVpcPrefixes(t));
  };
  p["alert.expect_dest_cidrs"] = [](const Json& t) {
    return describe(Common::getExpectDestCidrs(t));
  };
  p["tgw"] = [](const Json& t) {
    tgwOwner(t, false);
    return describe(Common::getTgwByRegion(t));
  };
  p["tgw.tgw_by_region"] = [](const Json& t) { return describe(Common::getTgwByRegion(t)); };
  p["tgw.tgw_account"] = p["tgw.tgw_role"] = [](const Json& t) { return tgwOwner(t, false); };
  p["switch_traffic"] = [](const Json& t) {
    Common::getTgwDeleteRouteDelay(t);
    return std::string("none");
  };
  p["switch_traffic.delete_tgw_route_delay"] = [](const Json& t) {
    return std::to_string(Common::getTgwDeleteRouteDelay(t));
  };
  p["cleanup.resources"] = [](const Json& t) { return describe(Common::getCleanupResources(t)); };
  p["cleanup.vpc_cidrs"] = [](const Json& t) { return describe(Common::getVpcCidrs(t)); };

  const std::string account = "account_info[].";
  // No library reads it: a flag the option set carries as given.
  p[account + "onboard_account"] = [](const Json& t) {
    const Json v = accountOptions(t)["onboard_account"];
    return platform::truthy(v) ? describe(v) : "false";
  };
  p[account + "enable_spoke_egress"] = [](const Json& t) {
    const Json mine = accountOptions(t)["enable_spoke_egress"];
    return mine == globalOptions(t)["enable_spoke_egress"] ? "the global value" : describe(mine);
  };
  p[account + "add_vpc_cidr"] = [](const Json& t) {
    const Json mine = layered(t, false, "add_vpc_cidr");
    return mine == t["config"]["add_vpc_cidr"] ? "the global value" : describe(mine);
  };
  p[account + "max_tvo_performance"] = [](const Json& t) {
    return describe(accountOptions(t)["max_tvo_performance"]);
  };
  p[account + "filter_cidrs"] = [](const Json& t) {
    return describe(Common::getFilterCidrs(t.at("account_info").at(0)));
  };
  const std::string region = account + "regions[].";
  p[region + "diy_tgw_id"] = [](const Json& t) {
    const Json& entry = t.at("account_info").at(0).at("regions").at(0);
    const Json id = Common::getTgwInGivenRegion(entry, t, "123456789012");
    return id == t["tgw"]["tgw_by_region"]["us-east-1"] ? "the tgw_by_region entry" : describe(id);
  };
  // Only asked with the region's pair incomplete: the tgw section's pair then applies.
  p[region + "diy_tgw_account"] = p[region + "diy_tgw_role"] = [](const Json& t) {
    Json noGlobal = t;
    noGlobal.erase("tgw");
    return tgwOwner(noGlobal, true) == "none" ? "the tgw section's" : "the region's";
  };

  const std::string vpc = region + "vpcs[].";
  for (const char* key : {"krvn_cidr", "krvn_cidrs", "transit_gw_name", "transit_gw_egress_name",
                          "spoke_gw_name", "spoke_advertisement", "spoke_routes", "domain",
                          "inspection", "spoke_gw_tags", "encrypt", "encrypt_key", "eips",
                          "retain_peerings", "retain_peering_cidrs"}) {
    p[vpc + key] = [key](const Json& t) { return describe(vpcOptions(t)[key]); };
  }
  p[vpc + "spoke_gw_tags[].value"] = p[vpc + "spoke_gw_tags"];
  for (const char* key : {"enable_spoke_egress", "spoke_gw_size", "tvo", "max_tvo_performance",
                          "spoke_ha"}) {
    p[vpc + key] = [key](const Json& t) { return vpcOrAccount(t, key); };
  }
  p[vpc + "add_vpc_cidr"] = [](const Json& t) {
    const Json mine = layered(t, true, "add_vpc_cidr");
    return mine == layered(t, false, "add_vpc_cidr") ? "the account's" : describe(mine);
  };
  // Whatever the VPC entry says, the option set keeps the account's name.
  p[vpc + "account_name"] = [](const Json& t) {
    Json named = t;
    named["account_info"][0]["regions"][0]["vpcs"][0]["account_name"] = "probe-name";
    const Json taken = vpcOptions(t)["account_name"];
    return taken == vpcOptions(named)["account_name"] ? "not read" : describe(taken);
  };
  p[vpc + "spoke_gw_az1"] = p[vpc + "spoke_gw_az2"] = [](const Json& t) {
    Json copy = t;
    const VpcMap vpcs = Common::getVpcsInRegion(copy["account_info"][0]["regions"][0]);
    return describe(Common::getZorrelAz(vpcs, "vpc-1"));
  };
  return p;
}

const std::string kAzure = R"(label: AZURE
config:
  check_gateway_existence: true
  ctrl_private_ip: 10.0.0.4
  default_route_table: rt
  allow_vpc_cidrs: [10.0.0.0/8]
  subnet_tags: [{key: k, value: v}]
  route_table_tags: [{key: k, value: v}]
terraform:
  terraform_output: /out
  tmp_folder_id: YAML_ID
  tf_cloud: {organization: o}
  regenerate_common_tf: false
account_info:
  - subscription_id: sub-a
    arm_directory_id: tenant
    arm_application_id: app
    arm_application_secret_env: SECRET
    vwan: {subscription_id: sub-h, resource_group: rg-hub, vhub: hub}
    filter_cidrs: [192.168.0.0/16]
    copy_quad_zero_route: true
    vnets:
      - vnet_name: app
        krvn_cidr: 10.9.0.0/24
)";

std::map<std::string, Probe> azureProbes() {
  using ArmCommon = arm::basekit::Common;
  std::map<std::string, Probe> p;
  p["config.check_gateway_existence"] = [](const Json& t) {
    Json options = Json::object();
    ArmCommon::readGlobalConfigOption(t, options);
    return describe(options["check_gateway_existence"]);
  };
  p["config.ctrl_private_ip"] = [](const Json& t) {
    return describe(ArmCommon::getControllerPrivateIp(t));
  };
  p["config.default_route_table"] = [](const Json& t) {
    return describe(ArmCommon::getPreStageDefaultRouteTable(t));
  };
  p["config.allow_vpc_cidrs"] = [](const Json& t) {
    return describe(ArmCommon::getAllowVpcCidr(t));
  };
  p["config.subnet_tags"] = p["config.subnet_tags[].value"] = [](const Json& t) {
    return describe(DualCloudBase::Common::getSubnetTags(t));
  };
  p["config.route_table_tags"] = p["config.route_table_tags[].value"] = [](const Json& t) {
    return describe(DualCloudBase::Common::getRouteTableTags(t));
  };
  // Discovery reads the tag only when the key holds one.
  p["terraform.tmp_folder_id"] = [](const Json& t) {
    return member(t.at("terraform"), "tmp_folder_id").is_null()
               ? "none"
               : describe(DualCloudBase::Common::getTmpFolderId(t, "doc.yaml"));
  };
  // Discovery and the writer take it as they find it, missing as null.
  p["terraform.tf_cloud"] = [](const Json& t) {
    return describe(member(t.at("terraform"), "tf_cloud"));
  };
  p["terraform.regenerate_common_tf"] = [](const Json& t) {
    return describe(DualCloudBase::Common::getReGenerateCommonTf(t));
  };
  p["account_info[].vwan"] = p["account_info[].vwan.resource_group"] =
      p["account_info[].vwan.vhub"] = [](const Json& t) {
        return describe(arm::imp::MigrateVnetCidrMgmt().getAccountList(t).at(0).at("vwan"));
      };
  // Discovery's route options: a list, or none.
  p["account_info[].filter_cidrs"] = [](const Json& t) {
    const Json& v = member(t.at("account_info").at(0), "filter_cidrs");
    return v.is_array() ? describe(v) : "none";
  };
  p["account_info[].copy_quad_zero_route"] = [](const Json& t) {
    return platform::truthy(member(t.at("account_info").at(0), "copy_quad_zero_route")) ? "true"
                                                                                        : "false";
  };
  return p;
}

const std::string kMgmt = R"(label: MGMT_VNET_CIDR
terraform:
  terraform_output: /out
vnet_cidr:
  - arm_subscription_id: sub-a
    arm_directory_id: tenant
    arm_application_id: app
    arm_application_secret_env: SECRET
    vwan: {subscription_id: sub-h, resource_group: rg-hub, vhub: hub}
    vnets: {app: 10.9.0.0/24, db: [10.9.1.0/24, 10.9.2.0/24]}
)";

std::map<std::string, Probe> mgmtProbes() {
  using ArmCommon = arm::basekit::Common;
  std::map<std::string, Probe> p;
  p["terraform"] = [](const Json& t) {
    const std::string folder = ArmCommon::outputFolder(t);
    return folder == "." ? "none" : folder;
  };
  p["terraform.terraform_output"] = [](const Json& t) {
    const std::string folder = ArmCommon::outputFolder(t);
    return folder == "." ? "the working folder" : folder;
  };
  // The address-space tool takes each record's vwan as it is.
  p["vnet_cidr[].vwan"] = p["vnet_cidr[].vwan.resource_group"] = p["vnet_cidr[].vwan.vhub"] =
      [](const Json& t) {
        return describe(platform::item(
            arm::imp::ClusterVnetCidrMgmt().getAccountList(t).at(0), "vwan"));
      };
  p["vnet_cidr[].vnets"] = [](const Json& t) {
    return describe(ArmCommon::getSubscriptionVnets(t.at("vnet_cidr").at(0)));
  };
  return p;
}

const std::string kStage = R"(controller_ip: 10.0.0.1
acc_name: acc
aws_region: West US
transit_gw: transit-1
zorrel_az1: [10.1.0.0/28, az-1]
zorrel_az2: [10.1.0.16/28, az-2]
zorrel_mode: true
spoke_routes: [10.10.0.0/16]
spoke_gw_size: Standard_B2ms
)";

std::map<std::string, Probe> stageProbes() {
  // The deployment reads the document's keys itself, each as it is.
  std::map<std::string, Probe> p;
  for (const char* key : {"zorrel_az1", "zorrel_az2", "zorrel_mode"}) {
    p[key] = [key](const Json& t) { return describe(platform::item(t, key)); };
  }
  p["spoke_gw_size"] = [](const Json& t) { return describe(member(t, "spoke_gw_size")); };
  return p;
}

bool needs(const Uses& wanted, const std::string& use) {
  return std::find(wanted.begin(), wanted.end(), "*") != wanted.end() ||
         std::find(wanted.begin(), wanted.end(), use) != wanted.end();
}

void expectEveryRowHolds(const Layout& layout, const Json& base, const Complete& complete,
                         const std::map<std::string, Probe>& probes) {
  Uses uses = layout.tools;
  for (const char* mode : {"orvik.survey_run without --discovery_only", "orvik.stage --ctrl_user",
                           "orvik.stage --ctrl_user without --revert"}) {
    uses.push_back(mode);
  }
  const Findings sound = check(layout, base, uses);
  ASSERT_EQ(sound.faults, std::vector<std::string>{}) << layout.title;
  ASSERT_EQ(sound.unknownKeys, std::vector<std::string>{}) << layout.title;

  std::set<std::string> unused;
  for (const auto& [path, probe] : probes) unused.insert(path);
  for (const Documented& row : documented(layout)) {
    const Field& f = *row.field;
    const std::string name = layout.title + ": " + row.path;
    const Json missing = complete(without(base, row.path));
    const Json null = complete(nulled(base, row.path));
    // A value of another kind: a map where a scalar belongs, a number where a container does.
    const Json other = f.shape->form == Shape::Form::Scalar ? Json{{"other", 1}} : Json(7);
    const Json wrong = complete(set(base, row.path, other));
    const bool anyKind = f.shape->form == Shape::Form::Scalar && f.shape->test(other).empty();
    for (const auto& use : uses) {
      const auto applies = [&](const Json& tree, bool value) {
        return std::any_of(f.needsWhen.begin(), f.needsWhen.end(), [&](const Need& n) {
          return (n.value || !value) && n.applies({use}, tree);
        });
      };
      const bool required =
          needs(f.requiredBy, use) || needs(f.valueBy, use) || applies(missing, false);
      EXPECT_EQ(!faults(layout, missing, {use}).empty(), required) << name << " left out, " << use;
      const bool refusesNull = !f.nullable || needs(f.valueBy, use) || applies(null, true);
      EXPECT_EQ(!faults(layout, null, {use}).empty(), refusesNull) << name << " null, " << use;
      EXPECT_EQ(!faults(layout, wrong, {use}).empty(), !anyKind) << name << " other kind, " << use;
    }
    const bool hasDefault =
        !row.fallback.starts_with("required") && !row.fallback.starts_with("not null");
    if (!hasDefault && !f.nullable) continue;
    const auto probe = probes.find(row.path);
    if (probe == probes.end()) {
      ADD_FAILURE() << name << ": no reader probe";
      continue;
    }
    unused.erase(row.path);
    try {
      if (hasDefault) {
        EXPECT_EQ(probe->second(missing), f.fallback) << name << " left out";
      }
      if (f.nullable) {
        const std::string taken = probe->second(null);
        if (!f.nullMeans.empty()) {
          EXPECT_EQ(taken, f.nullMeans) << name << " null";
        } else if (hasDefault) {
          EXPECT_EQ(taken, f.fallback) << name << " null";
        }
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": the reader fails: " << e.what();
    }
  }
  for (const auto& path : unused) ADD_FAILURE() << layout.title << ": probe of no row: " << path;
}

TEST(ConfigReaders, EveryDocumentedRowIsWhatTheCheckAndTheReadersDo) {
  // A probe that would assume a role meets a closed port, never a real endpoint.
  testsupport::ScopedEnv env;
  env.set("AWS_ENDPOINT_URL", "http://127.0.0.1:9")
      .set("AWS_ACCESS_KEY_ID", "AKIDEXAMPLE")
      .set("AWS_SECRET_ACCESS_KEY", "secret")
      .set("AWS_EC2_METADATA_DISABLED", "true");
  const Complete asIs = [](Json tree) { return tree; };
  expectEveryRowHolds(awsLayout(), awsTree(kAws), core::config::completed, awsProbes());
  expectEveryRowHolds(azureLayout(), armTree(kAzure), asIs, azureProbes());
  expectEveryRowHolds(mgmtLayout(), armTree(kMgmt), asIs, mgmtProbes());
  expectEveryRowHolds(stageLayout(), armTree(kStage), asIs, stageProbes());
}

}  // namespace
}  // namespace orvik::configcheck::configcheck_readers_test
