/*
 * Attaches one route table to one VPC endpoint with a single EC2 ModifyVpcEndpoint call, made with
 * temporary credentials from an assumed role. The command line is parsed before logging is
 * configured, and the credentials are fetched before the EC2 client that needs them. A
 * ServiceError from the call itself is logged with a note for manual work and the run still
 * reaches its closing status, whereas an exception from the role or client step leaves main.
 */
#include "orvik/_grow_endpoint_paths.h"

#include <string>

#include "orvik/basekit.h"
#include "orvik/core/FaultTally.h"
#include "orvik/journalrig.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/aws/service_error.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/value/json.h"

namespace orvik::_grow_endpoint_paths {

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser(
      "Add a route table to the route tables of a VPC endpoint, through a role assumed in its "
      "account");
  parser.positional("region")
      .positional("role_arn")
      .positional("vpceId", "", "vpc_endpoint_id")
      .positional("routeTableId", "", "route_table_id")
      .epilog(toolstart::exitStatusEpilog(
          "the role cannot be assumed or the request cannot be sent"));
  const platform::cli::Args args = parser.parse(argv);
  const std::string vpceId = args.value("vpceId");
  const std::string routeTableId = args.value("routeTableId");
  platform::log::configure(journalrig::logging_config());
  auto& logger = platform::log::getLogger("orvik");

  const platform::Json creds = Common::get_temp_creds_for_account(args.value("role_arn"));
  const Ec2Resource ec2 = Common::get_ec2_resource_handler(args.value("region"), creds);

  platform::Json params = platform::Json::object();
  params["VpcEndpointId"] = vpceId;
  // The request takes a list, so the single ID is wrapped in an array. It adds to the route tables
  // the endpoint already has and replaces none of them.
  params["AddRouteTableIds"] = platform::Json::array({routeTableId});
  try {
    ec2.client->call("ModifyVpcEndpoint", params);
    logger.info("- Added " + vpceId + " to " + routeTableId);
  } catch (const platform::aws::ServiceError& e) {
    // A refusal leaves the change to the operator; only EC2's own answers land here.
    logger.error(tfhead::inMessage(e.what()));
    logger.error("  **Alert** " + routeTableId + " - " + vpceId +
                 " --> Please add this entry manually");
  }
  return core::closingStatus();
}

}  // namespace orvik::_grow_endpoint_paths
