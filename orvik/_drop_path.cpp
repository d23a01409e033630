#include "orvik/_drop_path.h"

#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "orvik/basekit.h"
#include "orvik/core/FaultTally.h"
#include "orvik/journalrig.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/resources.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/net/ip.h"
#include "platform/sys/sys.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::_drop_path {

namespace {

// Pieces exactly as typed: nothing trimmed. An empty piece (a trailing comma, an empty list)
// matches no route, so it is left out rather than refused or reported as unmatched.
std::set<std::string> splitCidrs(const std::string& cidrs) {
  std::set<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const auto comma = cidrs.find(',', start);
    std::string piece =
        cidrs.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) out.insert(std::move(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Why a piece is not a CIDR that a route table could hold as written, or nothing when each is.
// Route tables write IPv4 destinations in their canonical form, so any other spelling
// ("10.1.0.1/16", "10.1.0.0/255.255.0.0", " 10.1.0.0/16") would match no route.
std::optional<std::string> badCidr(const std::set<std::string>& pieces) {
  for (const auto& piece : pieces) {
    std::string why;
    try {
      const auto network = platform::net::IpNetwork::parse(piece);
      if (network.version() != 4) {
        why = "not an IPv4 network";
      } else if (network.str() != piece) {
        why = "write it as " + network.str();
      }
    } catch (const std::exception& e) {
      why = e.what();
    }
    if (!why.empty()) {
      return "invalid IPv4 CIDR " + platform::repr(platform::Json(piece)) + ": " + why;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser("Delete route in VPC route table(s)");
  parser.flag("--dry_run", "Dry run drop_path logic and show what will be done")
      .positional("accountId")
      .positional("role")
      .positional("region")
      .positional("vpcId", "", "vpc_id")
      .positional("cidrs", "list of comma separated cidr, e.g., 1.1.1.0/24,1.1.2.0/24")
      .epilog(toolstart::exitStatusEpilog(
          "the role cannot be assumed, the VPC does not exist or an AWS request fails (routes "
          "deleted before stay deleted); a CIDR that is not an IPv4 network as the route tables "
          "write it is refused like a bad option"));
  const platform::cli::Args args = parser.parse(argv);
  const bool dryRun = args.flag("dry_run");
  const std::string vpcId = args.value("vpcId");
  const std::string cidrs = args.value("cidrs");
  const std::set<std::string> wanted = splitCidrs(cidrs);
  if (const auto fault = badCidr(wanted)) parser.usageError("argument cidrs: " + *fault);

  // Logging starts once the command line is understood, so that a refused one leaves no files.
  // The console stays at WARNING and the files open in the working directory.
  platform::log::configure(journalrig::logging_config());
  auto& logger = platform::log::getLogger("orvik");

  const std::string role_arn =
      "arn:aws:iam::" + args.value("accountId") + ":role/" + args.value("role");
  const platform::Json creds = Common::get_temp_creds_for_account(role_arn);
  const Ec2Resource ec2 = Common::get_ec2_resource_handler(args.value("region"), creds);

  const std::string dry = dryRun ? " (dry run)" : "";
  logger.info("Remove " + cidrs + " from all route tables in " + vpcId + dry + ":");
  platform::aws::Vpc vpc(*ec2.client, vpcId);
  // The route tables are listed by a filter, which finds none for a VPC that does not exist:
  // asking for the VPC itself ends the run with the service's "not found" instead.
  vpc.load();
  std::set<std::string> matched;
  for (const auto& table : vpc.route_tables().all()) {
    for (const auto& route : table.routes()) {
      const platform::Json destination = route.destination_cidr_block();
      if (!destination.is_string() || !wanted.count(destination.get<std::string>())) continue;
      matched.insert(destination.get<std::string>());
      logger.info("  delete " + destination.get<std::string>() + " in " + table.id() + dry);
      if (!dryRun) route.delete_();
    }
  }
  for (const auto& cidr : wanted) {
    if (!matched.count(cidr)) {
      logger.error("**Error** no route to " + cidr + " in the route tables of " + vpcId);
    }
  }
  const int status = core::closingStatus();
  if (status == 0) platform::sys::out() << "Done\n";
  return status;
}

}  // namespace orvik::_drop_path
