/*
 * Turns one YAML file of VNet address ranges into a series of VnetManager::updateVnetCidr calls,
 * one for each VNet that Azure returns. The label in the file picks the plan object, and that plan
 * supplies the log settings, the subscription map and the account list, so the loop below is the
 * same for both kinds of file. Settings reach the update code through VnetManager's static members
 * and through RunScope, and they must be in place before the loop starts. File checks, the folder
 * lock and the two record files come before the credentials and VNet lookups, so a failure there
 * stops the run with no VNet updated.
 */
#include "orvik/arm/_spacekeeper.h"

#include <iostream>
#include <memory>

#include "orvik/arm/basekit.h"
#include "orvik/arm/imp/SpacePlanWorks.h"
#include "orvik/arm/netwarden.h"
#include "orvik/arm/recordfile.h"
#include "orvik/arm/res/RunScope.h"
#include "orvik/configcheck.h"
#include "orvik/core/FaultTally.h"
#include "orvik/toolstart.h"
#include "platform/azure/clients.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/text.h"

namespace orvik::arm::_spacekeeper {

using basekit::Common;
using platform::Json;

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser("add krvn_cidr to vnet", "orvik.arm.spacekeeper");
  parser.flag("--delete", "remove given cidrs")
      .flag("--dry_run", "Dry run spacekeeper logic and show what will be done")
      .positional("file_path", "", "yaml_file_path")
      .epilog(toolstart::lockingToolEpilog(
          "the file is missing or of another kind, or when the Azure sign-in or an Azure call "
          "fails (the run stops there)"));
  const platform::cli::Args args = parser.parse(argv);

  const std::string file_path = args.value("file_path");
  if (toolstart::yamlFileRefused(file_path, toolstart::kNoYamlPositional)) return 1;
  const Json accounts_data = Common::convert_yaml_to_json(file_path);
  const Json label = Common::getLabel(accounts_data);
  std::unique_ptr<inf::SpacePlanContract> plan;
  if (label == "MGMT_VNET_CIDR")
    plan = std::make_unique<imp::ClusterVnetCidrMgmt>();
  else if (label == "AZURE")
    plan = std::make_unique<imp::MigrateVnetCidrMgmt>();
  // The plan stays null when the label matches neither kind. The message goes straight to the
  // output streams because logging is only configured further down, from settings that the plan
  // itself supplies.
  if (!plan) {
    platform::sys::out() << "**Alert** expecting MGMT_VNET_CIDR or AZURE type yaml\n";
    std::cerr << file_path << ": "
              << configcheck::labelFault({&configcheck::mgmtLayout(), &configcheck::azureLayout()},
                                         accounts_data)
              << std::endl;
    return 1;
  }
  // Only two labels get this far, so anything other than AZURE here is MGMT_VNET_CIDR.
  configcheck::enforce(label == "AZURE" ? configcheck::azureLayout() : configcheck::mgmtLayout(),
                       file_path, accounts_data, {"orvik.arm.spacekeeper"});

  // This is a reference into the plan's settings, so the level has to be changed before configure
  // reads them.
  Json& logConfig = plan->intLogLocation(accounts_data);
  logConfig["handlers"]["consoleHandler"]["level"] = "INFO";
  platform::log::configure(logConfig);
  auto& log = platform::log::getLogger("orvik");
  toolstart::logCommandLine("orvik.arm.spacekeeper", argv);
  if (args.flag("dry_run")) {
    VnetManager::setDryRun();
    res::RunScope().setDryRun();
  }
  // Hub connections the address-range update took down and could not put back, and VNets whose
  // peerings are not yet synced with a changed space; the next run finishes both first.
  VnetManager::PendingHubConnections =
      Common::outputFolder(accounts_data) + "/vnet-hub-connections.json";
  VnetManager::PendingSyncs = Common::outputFolder(accounts_data) + "/vnet-peering-sync.json";
  // One run at a time keeps these records, and both are read before the first request: a
  // record that cannot be read stops the run before a hub connection goes down.
  toolstart::FolderLock lock;
  // The lock is a local of main, not of an inner block, so it lasts through every update below.
  if (!lockRecordFolder(lock, Common::outputFolder(accounts_data),
                        "vnet-hub-connections.json and vnet-peering-sync.json",
                        !args.flag("dry_run")))
    return 40;
  for (const std::string& path : {VnetManager::PendingHubConnections, VnetManager::PendingSyncs})
    if (!RecordFile::openBeforeChanges(path)) return 40;

  Json YAML = Json::object();
  YAML["subscriptionMap"] = plan->getVnetCidrSubscriptionInfo(accounts_data);
  res::RunScope().setSubscriptionMap(YAML["subscriptionMap"]);
  for (const auto& record : plan->getAccountList(accounts_data)) {
    const Json vnets = Common::getSubscriptionVnets(record);
    if (!vnets.is_object()) throw platform::TypeError("the VNets of an account are not a map");
    if (vnets.empty()) continue;
    const std::string subscriptionId = platform::str(platform::item(record, "arm_subscription_id"));
    Common::logSubscription(subscriptionId);
    // Overwritten for each account, while subscriptionMap stays the same for the whole run;
    // updateVnetCidr therefore sees the vwan of the account in hand.
    YAML["vwan"] = platform::item(record, "vwan");
    const auto cred = res::RunScope().generateAzureCredential(subscriptionId);
    // A missing credential ends the whole run, and updates made for earlier accounts stay.
    if (!cred) throw platform::ValueError("no credential for subscription " + subscriptionId);
    const platform::azure::NetworkClient client(cred->getCSC(), cred->getSubId());
    for (const auto& [name, ranges] : vnets.items()) {
      const auto vnet = VnetManager::getVnet(name, client);
      if (!vnet) {
        // A missing VNet does not stop the others: with three listed and the second absent, the
        // first and third are still updated, and the logged error makes the exit status 40.
        log.error("**Error** vnet " + name + " not found");
        continue;
      }
      Common::logVnetHeader(*vnet);
      VnetManager::updateVnetCidr(args, platform::str(ranges), YAML, *vnet);
    }
  }
  return orvik::core::closingStatus();
}

}  // namespace orvik::arm::_spacekeeper
