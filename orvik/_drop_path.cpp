#include "orvik/_drop_path.h"

#include <ostream>
#include <set>
#include <string>

#include "orvik/basekit.h"
#include "orvik/core/RunVerdict.h"
#include "orvik/journalrig.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/json.h"

namespace orvik::_drop_path {

namespace {

// Pieces exactly as typed: nothing trimmed, empty pieces kept.
std::set<std::string> splitCidrs(const std::string& cidrs) {
  std::set<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = cidrs.find(',', start);
    out.insert(cidrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  // Logging comes first, unchanged: the console stays at WARNING and the files open in the
  // working directory.
  platform::log::configure(journalrig::logging_config());
  auto& logger = platform::log::getLogger("orvik");

  platform::cli::Parser parser("Delete route in VPC route table(s)");
  parser.flag("--dry_run", "Dry run drop_path logic and show what will be done")
      .positional("accountId")
      .positional("role")
      .positional("region")
      .positional("vpcId", "", "vpc_id")
      .positional("cidrs", "list of comma separated cidr, e.g., 1.1.1.0/24,1.1.1.2.0/24")
      .epilog(toolstart::exitStatusEpilog(
          "the role cannot be assumed or an AWS request fails (routes deleted before stay "
          "deleted)"));
  const platform::cli::Args args = parser.parse(argv);
  const bool dryRun = args.flag("dry_run");
  const std::string vpcId = args.value("vpcId");
  const std::string cidrs = args.value("cidrs");

  const std::string role_arn =
      "arn:aws:iam::" + args.value("accountId") + ":role/" + args.value("role");
  const platform::Json creds = Common::get_temp_creds_for_account(role_arn);
  const Ec2Resource ec2 = Common::get_ec2_resource_handler(args.value("region"), creds);

  logger.info("Remove " + cidrs + " from all route tables in " + vpcId + ":");
  const std::set<std::string> wanted = splitCidrs(cidrs);
  platform::aws::Vpc vpc(*ec2.client, vpcId);
  for (const auto& table : vpc.route_tables().all()) {
    for (const auto& route : table.routes()) {
      const platform::Json destination = route.destination_cidr_block();
      if (!destination.is_string() || !wanted.count(destination.get<std::string>())) continue;
      logger.info("  delete " + destination.get<std::string>() + " in " + table.id());
      if (!dryRun) route.delete_();
    }
  }
  platform::sys::out() << "Done\n";
  return core::RunVerdict::get().getStatus();
}

}  // namespace orvik::_drop_path
