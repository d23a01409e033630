// The one client of the network controller's REST API, for the AWS and the Azure side alike.
//
// `Korvane` is a namespace of class-level operations; it is never instantiated and keeps nothing
// between calls. Every request goes through `_send_korvane_api`: five attempts with waits of 1, 2,
// 4 and 8 seconds (through the sleeper), then `KorvaneException`.
//
// Operations with many parameters take one argument struct whose fields are the parameters, in
// their order, with their defaults, so callers name what they pass:
//
//   Korvane::edit_gw_adv_cidr({.api_endpoint_url = url, .CID = cid, .gw_name = gw, .cidrs = c});
//
// Operations that callers use positionally (`getCid`, `login`, `korvane_post`, ...) take plain
// parameters. A parameter that may be null is `std::optional` (a null value leaves its field out
// of the request) or `platform::Json` where the controller takes more than text.
//
// TLS: the controller's certificate is verified against the system store. The environment
// variable `korvane_controller_ca_bundle` names a PEM file to trust as well;
// `korvane_controller_tls_verify=false` turns verification off (one WARNING per process says so).
// A connect timeout and a long read limit apply to every request. A request is sent again only
// while it certainly did not reach the controller: a POST is never repeated after a read
// timeout or an answer of the controller itself (only 502/503/504 from a proxy in front of it
// and failures before sending are retried); a GET is retried on any failure. A certificate
// that fails verification ends the call at once.
//
// The session id never reaches a log line, standard output or an error text in the clear:
// payloads are shown with "CID": "****".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orvik/exceptions.h"
#include "platform/http/http.h"
#include "platform/value/json.h"

namespace orvik::arm {

// The controller's answer to one request, as the transport hands it back (status 200).
struct KorvaneResponse {
  int status_code = 0;
  std::string reason{};  // HTTP reason phrase
  std::string text{};    // the body

  // The body decoded as JSON, the reply envelope (`return`, `reason`, `results`, `CID`).
  // platform::ValueError when the body is not JSON; its text never quotes the body.
  platform::Json json() const;
};

// Result of the transport: the first response with status 200; for a method other than GET and
// POST the failure text instead; nothing (monostate) when no attempt was made.
using KorvaneApiResult = std::variant<std::monostate, KorvaneResponse, std::string>;

// What spoke-gateway creation needs of EC2: the subnets that match DescribeSubnets filters
// (a list of {"Name", "Values"}), every page, in EC2's order, each as EC2 describes it. Over an
// EC2 client:
//   [&](const Json& f) { return ec2.paginateAll("DescribeSubnets", {{"Filters", f}})["Subnets"]; }
using Ec2Resource = std::function<platform::Json(const platform::Json& filters)>;

class Korvane {
 public:
  static constexpr const char* K = "krv-migration-function---";  // default keyword_for_log
  static constexpr const char* I = "    ";                       // default indent

  Korvane() = delete;

  // A check of every request about to be sent: given its payload's "action", it returns why the
  // request is refused, or "" to let it go. A refused request is never sent: the process ends
  // (platform::sys::endRefusedCall). No check is installed by default.
  using ActionCheck = std::function<std::string(const std::string& action)>;
  static void setActionCheck(ActionCheck check);

  // ---- transport ----

  struct SendArgs {
    std::string api_endpoint_url = "https://192.0.2.1/v1/api";
    std::string request_method = "POST";
    platform::Json payload = platform::Json::object();
    std::optional<platform::http::Headers> headers{};  // POST only
    int retry_count = 5;
    std::string keyword_for_log = K;
    std::string indent = "";
  };
  static KorvaneApiResult _send_korvane_api(const SendArgs& args);
  static KorvaneApiResult _send_korvane_api();  // every default

  // ---- transit and TGW attachments ----

  struct AttachVpcToAwsTgwArgs {
    std::string api_endpoint_url{}, CID{}, vpc_access_account_name{}, vpc_region_name{}, vpc_id{},
        aws_tgw_name{};
    std::string route_domain_name = "Default_Domain";
    std::string route_table_list{}, customized_routes{}, customized_route_advertisement{};
    std::string keyword_for_log = K;
    std::string indent = I;
  };
  // Prints its payload line and the decoded reply; does not judge the reply.
  static KorvaneResponse attach_vpc_to_aws_tgw(const AttachVpcToAwsTgwArgs& args);

  struct DetachVpcToAwsTgwArgs {
    std::string api_endpoint_url{}, CID{}, vpc_id{}, aws_tgw_name{};
    std::string keyword_for_log = K;
    std::string indent = I;
  };
  // Returns the decoded reply body.
  static platform::Json detach_vpc_to_aws_tgw(const DetachVpcToAwsTgwArgs& args);

  struct DetachSpokeFromTransitGwArgs {
    std::string api_endpoint_url{}, CID{}, spoke_gw{}, transit_gw{};
    std::string keyword_for_log = K;
    std::string indent = I;
  };
  static KorvaneResponse detach_spoke_from_transit_gw(const DetachSpokeFromTransitGwArgs& args);

  struct AttachSpokeToTransitGwArgs {
    std::string api_endpoint_url{}, CID{}, spoke_gw{}, transit_gw{}, route_table_list{};
    platform::Json no_max_performance = nullptr;  // sent only when not null
    std::string keyword_for_log = K;
    std::string indent = I;
  };
  static KorvaneResponse attach_spoke_to_transit_gw(const AttachSpokeToTransitGwArgs& args);

  // The generic POST: sends the caller's payload unchanged and judges the reply.
  static KorvaneResponse korvane_post(const std::string& api_endpoint_url = "",
                                      const platform::Json& payload = platform::Json::object(),
                                      const std::string& keyword_for_log = K,
                                      const std::string& indent = I);

  // ---- spoke gateway creation ----

  struct CreateSpokeGwArgs {
    std::string api_endpoint_url{}, CID{}, vpc_access_account_name{}, vpc_region_name{}, vpc_id{},
        krv_tgw_name{}, gw_name{}, gw_size{};
    platform::Json zorrel_subnet_1 = "";  // [CIDR, zone suffix]; read in zorrel mode only
    platform::Json zorrel_subnet_2 = "";
    std::string spoke_routes{};
    platform::Json zorrel_mode = "";  // taken by its truth value
    std::string route_table_list{};
    std::string keyword_for_log = K;
    std::string indent = I;
    Ec2Resource ec2_resource{};  // needed when zorrel mode is off
    bool gateway_exists = false;  // the gateway is there already: its creation is not sent
  };
  // create_spoke_gw (unless gateway_exists), enable_spoke_ha, then edit_gateway_custom_routes
  // (with routes only). A
  // refusal is logged at ERROR and stops the sequence; the result is the reply to the last
  // action sent. Not exactly two subnets tagged krv_spoke=true (zorrel mode off): ERROR and
  // Exit{1} before any request.
  static KorvaneResponse create_spoke_gw(const CreateSpokeGwArgs& args);

  struct AttachVpcToKrvTgwArgs {
    std::string api_endpoint_url{}, CID{}, krv_tgw_name{}, gw_name{}, route_table_list{};
    std::string keyword_for_log = K;
    std::string indent = I;
  };
  static KorvaneResponse attach_vpc_to_krv_tgw(const AttachVpcToKrvTgwArgs& args);

  // ---- security domains ----

  struct TgwSecurityDomainArgs {
    std::string api_endpoint_url{}, CID{}, tgw_name{};
    std::string keyword_for_log = K;
  };
  static KorvaneResponse create_tgw_security_domain(const TgwSecurityDomainArgs& args);
  static KorvaneResponse delete_tgw_security_domain(const TgwSecurityDomainArgs& args);

  struct ListTgwSecurityDomainArgs {
    std::string api_endpoint_url{}, CID{}, tgw_name{}, domain{};
    std::string keyword_for_log = K;
  };
  static KorvaneResponse list_tgw_security_domain(const ListTgwSecurityDomainArgs& args);

  struct SwitchTgwSecurityDomainArgs {
    std::string api_endpoint_url{}, CID{}, tgw_name{}, domain{}, gw_name{}, vpc_name{}, vpc_cidr{};
    std::string keyword_for_log = K;
  };
  // Retried as a whole: 15 tries, 6 seconds apart; `return` false fails a try.
  static KorvaneResponse switch_tgw_security_domain(const SwitchTgwSecurityDomainArgs& args);

  // ---- queries ----

  struct GetGatewayInfoArgs {
    std::string api_endpoint_url{}, CID{};
    std::optional<std::string> gw_name{};
    std::string keyword_for_log = K;
  };
  static KorvaneResponse get_gateway_info(const GetGatewayInfoArgs& args);

  struct ListGatewayInfoArgs {
    std::string api_endpoint_url{}, CID{}, vpc_access_account_name{};
    std::string acx_gw_only = "no";
    std::optional<std::string> gw_name{};
    std::string keyword_for_log = K;
  };
  static KorvaneResponse list_gateway_info(const ListGatewayInfoArgs& args);

  struct ListAccountsArgs {
    std::string api_endpoint_url{}, CID{}, iam_based{};
    std::string keyword_for_log = K;
  };
  static KorvaneResponse list_accounts(const ListAccountsArgs& args);

  struct ListTgwNameArgs {
    std::string api_endpoint_url{}, CID{}, vpc_id{};
    std::string keyword_for_log = K;
  };
  // The TGW name of the VPC's attachment (the last match), or "" when there is none or the
  // reply cannot be read (logged at ERROR).
  static std::string list_tgw_name(const ListTgwNameArgs& args);

  struct ListSpokeGatewaysArgs {
    std::string api_endpoint_url{}, CID{};
    std::string keyword_for_log = K;
  };
  // The decoded reply body when `return` is true, null otherwise.
  static platform::Json list_spoke_gateways(const ListSpokeGatewaysArgs& args);

  // ---- login ----

  // There are no default credentials: every login names its user and password.
  static KorvaneResponse login(const std::string& api_endpoint_url, const std::string& username,
                               const std::string& password, const std::string& keyword_for_log = K,
                               const std::string& indent = I);
  static KorvaneResponse loginV2(const std::string& api_endpoint_url, const std::string& username,
                                 const std::string& password,
                                 const std::optional<std::string>& api_token = std::nullopt,
                                 const std::string& keyword_for_log = K,
                                 const std::string& indent = I);
  // The API token, or nullopt when the controller offers none.
  static std::optional<std::string> getApiToken(
      const std::string& api_endpoint_url = "https://x.x.x.x/v2/api",
      const std::string& keyword_for_log = K, const std::string& indent = I);
  // The controller's address as a URL names it: an IPv4 address, a host name or an IPv6
  // address (put in brackets), each with an optional ":port". Anything else (a scheme, a path,
  // user info, a query) is refused with platform::ValueError, so no configuration can steer
  // where the login goes beyond the host.
  static std::string controllerAddress(const std::string& controller_ip);
  // "https://" + controllerAddress(controller_ip) + path: every controller URL is built here,
  // so an IPv6 address always stands in brackets. Refuses what controllerAddress refuses.
  static std::string controllerUrl(const std::string& controller_ip, const std::string& path);
  // The session id. A controller_ip that controllerAddress refuses, or a failed login step, logs
  // at ERROR and throws platform::sys::Exit{1}; a failure of the token query passes to the
  // caller.
  static std::string getCid(const std::string& controller_ip, const std::string& ctrl_user,
                            const std::string& ctrl_pwd);
  static std::string getCidV2(const std::string& api_ep_url, const std::string& ctrl_user,
                              const std::string& ctrl_pwd, const std::string& api_token);

  // The VPC's subnets tagged krv_spoke=true, in EC2's order.
  static platform::Json get_public_spoke_gw_cidr(const std::string& vpcid, const Ec2Resource& ec2);

  // ---- advertised CIDRs and the transit route check ----

  struct GetSpokeGwAdvCidrArgs {
    std::string api_endpoint_url{}, CID{};
    std::string keyword_for_log = K;
  };
  // Spoke gateway name -> its include_cidr_list, in the controller's order (later entries win).
  // A refusal is logged at ERROR and gives an empty map.
  static platform::Json get_spoke_gw_adv_cidr(const GetSpokeGwAdvCidrArgs& args);

  struct EditGwAdvCidrArgs {
    std::string api_endpoint_url{}, CID{}, gw_name{};
    std::optional<std::string> cidrs = "";  // nullopt: advertise every VPC CIDR
    std::string keyword_for_log = K;
  };
  // Retried as a whole: 30 tries, 30 seconds apart.
  static void edit_gw_adv_cidr(const EditGwAdvCidrArgs& args);

  struct CheckTransitReceivedCidrArgs {
    std::string api_endpoint_url{}, CID{}, gateway_name{}, aCidr{};
    std::string keyword_for_log = K;
  };
  // Retried as a whole: 10 tries, 30 seconds apart.
  static void check_transit_received_cidr(const CheckTransitReceivedCidrArgs& args);

  // ---- SNAT and spoke CIDR update ----

  struct EnableSnatArgs {
    std::string api_endpoint_url{}, CID{}, gw_name{};
    std::optional<std::string> mode{};  // nullopt: the short request
    platform::Json policy_list = "";
    bool sync_snat_to_ha = false;
    std::string keyword_for_log = K;
    std::string* refusal = nullptr;  // given: receives the controller's reason for a refusal
  };
  // True when the controller accepted; a refusal is logged at ERROR and gives false.
  static bool enable_snat(const EnableSnatArgs& args);

  struct GatewayArgs {
    std::string api_endpoint_url{}, CID{}, gw_name{};
    std::string keyword_for_log = K;
  };
  static bool disable_snat(const GatewayArgs& args);
  static bool updateSpoke(const GatewayArgs& args);

  // ---- transport settings (process-wide) ----

  // Seconds to establish a connection, and seconds to wait for the answer (the read limit:
  // without any byte arriving for that long the request fails). The environment variable
  // `korvane_controller_read_timeout` (seconds), when set, takes the place of the read limit.
  static constexpr long kDefaultReadTimeoutSeconds = 30 * 60;
  static constexpr const char* kReadTimeoutVariable = "korvane_controller_read_timeout";
  static void setTimeouts(long connectSeconds, long readSeconds);
  static std::pair<long, long> timeouts();
  static long readTimeout();
  // The TLS-off and read-limit WARNINGs are logged once per process; tests reset that.
  static void resetTlsWarningForTests();
};

}  // namespace orvik::arm
