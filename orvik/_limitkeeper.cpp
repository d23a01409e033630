/*
 * Talks to Service Quotas through an assumed role in up to three steps: it logs the current
 * Elastic IP quota, then the state of an earlier request if an ID was given, then files an
 * increase if a new limit was given. The steps share one client but nothing else, and each catches
 * its own exceptions, so a failed lookup does not keep a later step from running. The helpers
 * above main check the typed limit strictly before it becomes a number, and format the quota value
 * for the log.
 */
#include "orvik/_limitkeeper.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string>

#include "orvik/basekit.h"
#include "orvik/core/FaultTally.h"
#include "orvik/journalrig.h"
#include "orvik/tfhead.h"
#include "orvik/toolstart.h"
#include "platform/aws/client.h"
#include "platform/cli/cli.h"
#include "platform/log/log.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::_limitkeeper {

namespace {

using platform::item;
using platform::Json;
using platform::str;

// The lookup and the increase request both send this pair of codes, so the quota shown is the one
// that gets raised.
constexpr const char* kServiceCode = "ec2";
constexpr const char* kEipQuotaCode = "L-0263D0A3";

// Whether `text` is a decimal number: an optional sign, digits with an optional fraction, and
// an optional decimal exponent. Hexadecimal forms, "inf" and "nan" are not quotas.
bool isDecimal(const std::string& text) {
  // `digits` counts those on both sides of the point, so "5." and ".5" pass while "", "+" and "."
  // fail.
  std::size_t i = 0, digits = 0;
  auto isDigit = [&](std::size_t at) {
    return at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]));
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (isDigit(i)) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (isDigit(i)) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent needs a digit of its own: "1e3" passes, "1e" and "1e+" do not.
    if (!isDigit(i)) return false;
    while (isDigit(i)) ++i;
  }
  // Anything left over refuses the text: "5x" stops with i at 1 of 2.
  return i == text.size();
}

// A decimal number as written, surrounding white space allowed; anything else is refused.
double toFloat(const std::string& text) {
  std::string::size_type begin = 0, end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  const std::string core = text.substr(begin, end - begin);
  char* stop = nullptr;
  // strtod sets errno on a range error but never clears it, so a stale ERANGE would refuse a good
  // number.
  errno = 0;
  const double value = isDecimal(core) ? std::strtod(core.c_str(), &stop) : 0.0;
  // isDecimal is tested first because `stop` is still null when strtod was skipped. The `stop`
  // test also refuses a number strtod read only in part, as "12.5" would be under a locale with a
  // decimal comma. ERANGE catches values such as "1e999" that do not fit a double.
  if (!isDecimal(core) || stop != core.c_str() + core.size() || errno == ERANGE) {
    throw platform::ValueError("could not convert string to float: " + platform::repr(Json(text)));
  }
  return value;
}

// Floating-point text with a point even for whole numbers ("5.0").
std::string floatText(const Json& value) {
  // Going through double gives a JSON integer 5 the same text as 5.0; a value that is not a number
  // is shown as it is.
  if (value.is_number()) return platform::repr(Json(value.get<double>()));
  return str(value);
}

}  // namespace

int main(const std::vector<std::string>& argv) {
  platform::cli::Parser parser("Request quota increase");
  parser.positional("accountId")
      .positional("region")
      .positional("role_name", "the IAM role to assume in the account, by name (not its ARN)")
      .positional("resource", "manage quota increase for resource, e.g. eip")
      .option("--req_quota", "new quota limit")
      .option("--req_id", "check request status")
      .epilog(toolstart::exitStatusEpilog(
          "the role cannot be assumed or the Service Quotas client cannot be made"));
  const platform::cli::Args args = parser.parse(argv);
  // One resource is served. Any other word (capitals included) is refused here, before the
  // role is assumed: a quota request that would silently not be filed is a usage error.
  if (args.value("resource") != "eip") {
    parser.usageError("argument resource: " + platform::repr(Json(args.value("resource"))) +
                      " is not served: this tool serves only the resource 'eip'");
  }

  // This is a reference, so the edits below change journalrig's own configuration object; they
  // have to come before configure() is given it.
  Json& config = journalrig::logging_config();
  config["handlers"]["consoleHandler"]["level"] = "INFO";
  // The console only, plus the tally that turns an ERROR into the run's exit status.
  config["loggers"]["orvik"]["handlers"] = Json::array({"consoleHandler", "faultTally"});
  platform::log::configure(config);
  auto& logger = platform::log::getLogger("orvik");

  Json account = Json::object();
  account["account_id"] = args.value("accountId");
  account["role_name"] = args.value("role_name");
  const Json creds = Common::get_temp_creds_for_account(Common::get_role_arn(account));
  auto sq = Common::get_sq_client_handler(args.value("region"), creds);

  try {
    Json params = {{"ServiceCode", kServiceCode}, {"QuotaCode", kEipQuotaCode}};
    const Json reply = sq->call("GetServiceQuota", params);
    const Json& quota = item(reply, "Quota");
    // A reply that arrives without an exception can still carry an error inside the quota, so this
    // is tested before the value is read.
    if (quota.contains("ErrorReason")) {
      logger.error(tfhead::inMessage(str(item(item(quota, "ErrorReason"), "ErrorMessage"))));
    } else {
      logger.info(str(item(quota, "QuotaName")) + ": " + floatText(item(quota, "Value")));
    }
  } catch (const std::exception& e) {
    logger.error(tfhead::inMessage(e.what()));
  }

  const std::string reqId = args.value("req_id");
  // An empty ID skips the status check.
  if (!reqId.empty()) {
    try {
      const Json reply = sq->call("GetRequestedServiceQuotaChange", {{"RequestId", reqId}});
      const Json& req = item(reply, "RequestedQuota");
      logger.info("ID:           " + str(item(req, "Id")));
      logger.info("Requester:    " + str(item(req, "Requester")));
      logger.info("Quota Name:   " + str(item(req, "QuotaName")));
      logger.info("Status:       " + str(item(req, "Status")));
      logger.info("Created:      " + str(item(req, "Created")));
      logger.info("Last Updated: " + str(item(req, "LastUpdated")));
    } catch (const std::exception& e) {
      logger.error(tfhead::inMessage(e.what()));
    }
  }

  const std::string reqQuota = args.value("req_quota");
  if (!reqQuota.empty()) {
    // toFloat runs inside the try and before the call, so a limit such as "ten" is logged as an
    // error and nothing is filed. The limit is not compared with the current quota, and there is
    // no dry run: once it parses, the request is sent.
    try {
      Json params = {{"ServiceCode", kServiceCode},
                     {"QuotaCode", kEipQuotaCode},
                     {"DesiredValue", toFloat(reqQuota)}};
      const Json reply = sq->call("RequestServiceQuotaIncrease", params);
      const Json& req = item(reply, "RequestedQuota");
      logger.info("Id:         " + str(item(req, "Id")));
      logger.info("Quota Name: " + str(item(req, "QuotaName")));
      logger.info("Status:     " + str(item(req, "Status")));
    } catch (const std::exception& e) {
      logger.error(tfhead::inMessage(e.what()));
    }
  }
  return core::closingStatus();
}

}  // namespace orvik::_limitkeeper
