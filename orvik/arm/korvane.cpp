/*
 * Client for the controller's HTTP API. An operation typically builds a JSON payload with an
 * action and the session id, shows it with secrets masked, and hands it to send, which goes
 * through _send_korvane_api for form encoding, retries and error reporting. The operation then
 * reads "return" and "reason" in the reply, in some cases inside a second retry loop that repeats
 * the whole call. The session id comes from getCid, which tries the token login first and the
 * plain login after it. Timeouts, one-time warning flags and the action check are shared by the
 * whole process.
 */
#include "orvik/arm/korvane.h"

#include <arpa/inet.h>
#include <cxxabi.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string_view>
#include <typeinfo>

#include "orvik/recordfolder.h"
#include "orvik/tfhead.h"
#include "platform/log/log.h"
#include "platform/sys/sys.h"
#include "platform/value/access.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace orvik::arm {

using platform::Json;

namespace {

const char* const kLoggerName = "orvik.arm.korvane";
const char* const kMasked = "****";

// Process-wide settings are atomic because setTimeouts may run on one thread while another is
// building its transport options.
std::atomic<long> gConnectTimeout{30};
// The controller answers an action when it is done, and some take many minutes (a gateway
// creation); the read limit stays well above the slowest.
std::atomic<long> gReadTimeout{Korvane::kDefaultReadTimeoutSeconds};
// Set with exchange, so exactly one caller sees the old false value and logs the warning, even
// when several threads send at once.
std::atomic<bool> gTlsWarned{false};
std::atomic<bool> gReadLimitWarned{false};

platform::log::Logger& korvaneLog() { return platform::log::getLogger(kLoggerName); }

using platform::equalsFalse;
using platform::equalsTrue;

// A key of a reply object; KeyError when missing, TypeError when the value is no object.
const Json& member(const Json& object, const std::string& key) {
  return platform::item(object, key);
}

// Unlike member, this answers false instead of throwing when the value is no object or lacks the
// key, so callers can test it before indexing.
bool has(const Json& object, const std::string& key) {
  return object.is_object() && object.contains(key);
}

// The payload as the logs and the console may show it: secrets masked.
Json masked(const Json& payload) {
  if (!payload.is_object()) return payload;
  // The mask goes into a copy because the caller still has to send the real values. A payload
  // {"CID": "abc", "action": "x"} is shown with "CID": "****" and the action unchanged.
  Json copy = payload;
  for (const char* key : {"CID", "password"}) {
    if (copy.contains(key)) copy[key] = kMasked;
  }
  return copy;
}

std::string maskedPayloadText(const Json& value) {
  // With the replace handler, invalid UTF-8 comes out as a replacement character. The default
  // handler would throw, and a log line could then stop the request it describes.
  return masked(value).dump(4, ' ', false, Json::error_handler_t::replace);
}

std::string payloadLine(const std::string& prefix, const Json& payload) {
  return prefix + "Request payload     : \n" + maskedPayloadText(payload);
}

// The payload in one DEBUG record: the heading, then the document's own lines.
void logPayload(const std::string& prefix, const Json& payload) {
  std::vector<std::string> lines = platform::log::linesOf(maskedPayloadText(payload));
  lines.insert(lines.begin(), prefix + "Request payload     : ");
  korvaneLog().logLines(platform::log::DEBUG, lines);
}

void print(const std::string& text) { platform::sys::out() << text << "\n"; }

// The text a field value travels as: True/False for booleans, decimal numbers, the bare text.
std::string fieldText(const Json& v) { return platform::str(v); }

// Form fields of a payload in its order: null values are left out; a list sends its key once
// per element.
std::vector<std::pair<std::string, std::string>> fields(const Json& payload) {
  // As an example, {"a": 1, "b": null, "c": ["x", null, "y"]} gives a=1, c=x, c=y. An empty list
  // therefore sends nothing at all for its key, and a payload that is no object gives no fields.
  std::vector<std::pair<std::string, std::string>> out;
  if (!payload.is_object()) return out;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (it->is_null()) continue;
    if (it->is_array()) {
      for (const Json& item : *it)
        if (!item.is_null()) out.emplace_back(it.key(), fieldText(item));
    } else {
      out.emplace_back(it.key(), fieldText(*it));
    }
  }
  return out;
}

// Values that must never show in an error text: the session id, a password, header values,
// and the encoded query or body as a whole.
std::vector<std::string> secretsOf(const Json& payload,
                                   const std::optional<platform::http::Headers>& headers,
                                   const std::string& encoded) {
  std::vector<std::string> secrets;
  auto add = [&](const std::string& s) {
    // Every configured secret, however short: a short password is still a password.
    if (s.empty()) return;
    // Both the plain and the URL-encoded form are kept, since an error text may quote the URL or
    // the body, where the value appears encoded.
    secrets.push_back(s);
    std::string enc = platform::http::urlEncode(s);
    if (enc != s) secrets.push_back(enc);
  };
  // The whole encoded text goes in first. redact works through the list in order, and once a value
  // inside the query had been masked, the full text would no longer match.
  if (!encoded.empty()) secrets.push_back(encoded);
  if (payload.is_object()) {
    for (const char* key : {"CID", "password"}) {
      if (payload.contains(key) && !payload[key].is_null()) add(fieldText(payload[key]));
    }
  }
  if (headers) {
    for (const auto& [name, value] : *headers) add(value);
  }
  return secrets;
}

// Replaces every occurrence of every listed secret. The entries must not be empty: an empty one
// would match at each position and the text would grow without end, which is why secretsOf drops
// them.
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos)) {
      text.replace(pos, s.size(), kMasked);
      // The search goes on behind the inserted mask. Otherwise a secret such as "*" would be found
      // again inside its own mask and the loop would not end.
      pos += std::char_traits<char>::length(kMasked);
    }
  }
  return text;
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates with malloc, so the buffer is released with free. If demangling
  // fails, the raw type name is returned instead.
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? name.get() : type.name();
}

// C++ keeps no traceback: the error's type and text stand for it.
std::string traceback(const std::exception& e) {
  // typeid on a reference to a polymorphic type gives the dynamic type, so the text names the
  // exception actually thrown and not std::exception.
  return "Traceback: " + typeName(typeid(e)) + ": " + e.what();
}

std::string renderResponses(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// The check lives in a function-local static, so it is constructed on first use and setActionCheck
// may be called even during static initialisation. Until one is installed it is empty and the
// transport skips it.
Korvane::ActionCheck& actionCheck() {
  static Korvane::ActionCheck check;
  return check;
}

std::string actionOf(const Json& payload) {
  return payload.is_object() && payload.contains("action") ? platform::str(payload["action"])
                                                           : "(none)";
}

// 502, 503 and 504 come from a proxy or load balancer in front of the controller.
bool gatewayUnreached(int status) { return status == 502 || status == 503 || status == 504; }

// Shared by the two places where a POST is given up early, so both failures read the same and
// carry the answers collected so far.
std::string notResent(const std::vector<std::string>& responses) {
  return "ERROR: Failed to invoke Korvane API. Not sent again, since the controller may have "
         "received it. The following includes all responses: " +
         renderResponses(responses);
}

// The variable is read on every call. Unset, empty or any value outside the four listed leaves
// verification on; case does not matter, so "FALSE" counts as "false".
bool tlsVerifyOff() {
  const char* v = std::getenv("korvane_controller_tls_verify");
  if (!v) return false;
  std::string value = platform::asciiLower(v);
  return value == "false" || value == "0" || value == "no" || value == "off";
}

// Built anew for every attempt, so a changed environment variable or a call of setTimeouts takes
// effect from the next attempt, even in the middle of a retry sequence.
platform::http::Options transportOptions() {
  platform::http::Options options;
  options.connectTimeoutSeconds = gConnectTimeout.load();
  // The controller sends nothing until the action is done: the read limit bounds the whole
  // exchange.
  options.lowSpeedTimeSeconds = Korvane::readTimeout();
  // Both limits get the same figure, so that a long action during which nothing arrives is not cut
  // off by a shorter stall limit.
  options.totalTimeoutSeconds = options.lowSpeedTimeSeconds;
  options.lowSpeedLimitBytes = 1;
  if (tlsVerifyOff()) {
    options.verifyTls = false;
    if (!gTlsWarned.exchange(true))
      korvaneLog().warning("**Alert** TLS verification of the controller is off");
  } else if (const char* bundle = std::getenv("korvane_controller_ca_bundle"); bundle && *bundle) {
    // The bundle is looked at only while verification is on, and an empty variable counts as
    // unset.
    options.caBundle = bundle;
  }
  return options;
}

// The transport with the usual arguments; internal callers always get a response back, since
// they send GET or POST with five attempts.
KorvaneResponse send(const std::string& url, const std::string& method, const Json& payload,
                     const std::string& keyword_for_log, const std::string& indent,
                     const std::optional<platform::http::Headers>& headers = std::nullopt) {
  Korvane::SendArgs args;
  args.api_endpoint_url = url;
  args.request_method = method;
  args.payload = payload;
  args.headers = headers;
  args.keyword_for_log = keyword_for_log;
  args.indent = indent;
  KorvaneApiResult result = Korvane::_send_korvane_api(args);
  // The other two results stand for an unsupported method (a text) and for no attempt at all
  // (monostate). Neither is a reply, so both become an exception here and the callers can work
  // with a plain KorvaneResponse.
  if (auto* response = std::get_if<KorvaneResponse>(&result)) return *response;
  throw platform::TypeError("the controller transport returned no response");
}

// Step 7 of the common action pattern: a WARNING with the reason on a refusal, "  Done" else.
void judge(const Json& body) {
  // A refusal is logged, not thrown, so whoever needs to react has to read the reply as well. A
  // reply without "return", or a refusal without "reason", does throw through member.
  if (equalsFalse(member(body, "return"))) {
    korvaneLog().warning("  **Alert** " + tfhead::inMessage(platform::str(member(body, "reason"))));
  } else {
    korvaneLog().info("  Done");
  }
}

// A whole operation under the retry-with-delay facility; with `report`, each failed try but the
// last is reported on the client's logger.
void retried(int tries, double delay, bool report, const std::function<void()>& once) {
  // The callable asks for another try by throwing and ends the loop by returning. The count is
  // kept here so that the last failure is not announced as "retrying".
  int attempt = 0;
  platform::sys::retry(tries, delay, 1, [&] {
    ++attempt;
    try {
      once();
    } catch (const std::exception& e) {
      if (report && attempt < tries) {
        // A stream prints a delay of 30 as "30", where std::to_string would give "30.000000".
        std::ostringstream seconds;
        seconds << delay;
        korvaneLog().warning(tfhead::inMessage(e.what()) + ", retrying in " + seconds.str() +
                             " seconds...");
      }
      // Rethrown so that the retry facility still sees the failure; the handler is there only for
      // the report.
      throw;
    }
  });
}

}  // namespace

// ---- KorvaneResponse ----

Json KorvaneResponse::json() const {
  try {
    return platform::loadsPy(text);
  } catch (const platform::ValueError& e) {
    // The body may be anything, so the text names the position only.
    const std::string what = e.what();
    // The position is cut out of the parser's message: from "... byte 17: ..." it keeps "byte 17".
    // If the digits end the message, the search gives npos and substr simply runs to the end.
    const size_t at = what.rfind("byte ");
    std::string where;
    if (at != std::string::npos)
      where = what.substr(at, what.find_first_not_of("0123456789", at + 5) - at);
    const bool deep = what.find("nested deeper") != std::string::npos;
    throw platform::ValueError(
        "the controller's reply is not JSON (" +
        std::string(deep ? "nested deeper than " + std::to_string(platform::kMaxNestingDepth) +
                               " levels"
                         : "parse error") +
        (where.empty() ? "" : " at " + where) + ")");
  }
}

// ---- transport ----

void Korvane::setActionCheck(ActionCheck check) { actionCheck() = std::move(check); }

KorvaneApiResult Korvane::_send_korvane_api() { return _send_korvane_api(SendArgs{}); }

// Returns the response as soon as the status is 200, whatever its body says; the reply's own
// "return" field is left to the callers. An unsupported method gives its error text after the
// first wait, or an exception when only one attempt is allowed. Other failures end in a
// KorvaneException, at once where repeating is pointless or could carry out an action twice,
// otherwise when the attempts are used up.
KorvaneApiResult Korvane::_send_korvane_api(const SendArgs& a) {
  auto& log = korvaneLog();
  std::optional<KorvaneResponse> response;
  int response_status_code = -1;
  std::vector<std::string> responses;
  const std::string type = platform::asciiUpper(a.request_method);
  const std::string prefix = a.indent + a.keyword_for_log;
  std::optional<std::string> failure;

  // The request is the same for every attempt.
  platform::http::Request request;
  std::string encoded = platform::http::formEncode(fields(a.payload));
  request.method = type;
  if (type == "GET") {
    request.url = a.api_endpoint_url;
    // The fields extend a query the URL already has: "?" starts a new one, "&" continues an
    // existing one. With no fields the URL stays untouched.
    if (!encoded.empty())
      request.url += (a.api_endpoint_url.find('?') == std::string::npos ? "?" : "&") + encoded;
  } else if (type == "POST") {
    request.url = a.api_endpoint_url;
    request.body = encoded;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    // Extra headers are attached to a POST only. Their values are still collected as secrets
    // below, for either method.
    if (a.headers) {
      for (const auto& header : *a.headers) request.headers.push_back(header);
    }
  }
  // Collected before the first attempt, because the handlers below must be able to mask whatever
  // error text they get.
  const std::vector<std::string> secrets = secretsOf(a.payload, a.headers, encoded);
  // The check is asked once, ahead of the loop and so before any traffic. An empty answer lets the
  // action through; any other text goes to endRefusedCall.
  if (actionCheck()) {
    const std::string refused = actionCheck()(actionOf(a.payload));
    if (!refused.empty()) platform::sys::endRefusedCall(refused);
  }

  // With five attempts the waits are 1, 2, 4 and 8 seconds, and there is none after the last. A
  // GET goes through the sequence for any status but 200. A POST answered 503 is sent again, while
  // one answered 500 ends at once, since the controller itself may have acted on it.
  for (int i = 0; i < a.retry_count; ++i) {
    // Both are reset for every attempt, so the decision to resend a POST rests on what happened to
    // this attempt and not on an earlier one.
    bool attemptFailedUnsent = false;
    int attemptStatus = -1;
    try {
      if (type == "GET" || type == "POST") {
        platform::http::Response r =
            platform::http::defaultTransport()->send(request, transportOptions());
        response = KorvaneResponse{r.status, r.reason, r.body};
        response_status_code = r.status;
        attemptStatus = r.status;
        responses.push_back("<Response [" + std::to_string(r.status) + "]>");
      } else {
        failure = "ERROR: Bad HTTPS request type: " + a.request_method;
        log.error(a.keyword_for_log + *failure);
      }
    } catch (const platform::http::TransportError& e) {
      // Masked before the cases are told apart, so each of them logs and throws the same cleaned
      // text.
      const std::string text = redact(e.what(), secrets);
      if (e.untrustedPeer()) {
        // Certain: every further attempt would meet the same certificate.
        log.error(prefix + "ERROR: certificate not trusted: " + text);
        // An exception thrown inside a handler is not caught by the handlers next to it, so this
        // leaves the loop and is not turned into a retry by the std::exception handler further
        // down.
        throw KorvaneException("ERROR: Failed to invoke Korvane API. certificate not trusted: " +
                               text);
      }
      // A GET in the same state goes on to the cases below and may be repeated. For a POST this
      // test comes before the size test, so a possibly delivered action gets the message that says
      // so.
      if (e.maybeDelivered() && type == "POST") {
        // The controller may be carrying the action out: sending it again could do it twice.
        log.error(prefix + "ERROR: no answer from the controller to action " +
                  actionOf(a.payload) + " (" + text + "); not sent again");
        responses.push_back(platform::repr(Json(text)));
        throw KorvaneException(notResent(responses));
      }
      if (e.tooLarge()) {
        // Asking again would only download it again.
        log.error(prefix + "ERROR: " + text);
        throw KorvaneException("ERROR: Failed to invoke Korvane API. " + text);
      }
      log.error(prefix + "WARNING: Oops, it looks like the server is not responding...");
      responses.push_back(platform::repr(Json(text)));
      // For a POST this point means the request did not go out, as the delivered case has left
      // above. For a GET that is not certain, but the flag is consulted for POST only.
      attemptFailedUnsent = true;
    } catch (const std::exception& e) {
      // An unexpected exception says nothing about delivery, so the unsent flag stays false. A
      // POST with attempts left is then given up below, while a GET is tried again.
      std::string t = redact(traceback(e), secrets);
      log.error(prefix +
                "Oops! Korvane Migration Function caught an exception! The traceback message is: ");
      log.error(t);
      log.logLines(platform::log::ERROR,
                   {a.keyword_for_log +
                        "Oops! Korvane Mogration Function caught an exception! The traceback "
                        "message is: ",
                    t});
      responses.push_back(platform::repr(Json(t)));
    }

    // The response and its status are set together, so a status of 200 guarantees that the
    // optional holds a value.
    if (response_status_code == 200) return *response;
    if (response_status_code == 404)
      log.error(prefix + "ERROR: Oops, 404 Not Found. Please check your URL or route path...");
    // A POST goes out again only when it certainly did not reach the controller: no
    // connection, or a proxy's answer that the controller was not reached.
    if (type == "POST" && !attemptFailedUnsent && !gatewayUnreached(attemptStatus) &&
        i + 1 < a.retry_count)
      throw KorvaneException(notResent(responses));
    // Tested before the wait, so nothing sleeps after the final attempt. A POST whose last attempt
    // fails also ends here, because the test above applies only while attempts are left.
    if (i + 1 >= a.retry_count)
      throw KorvaneException(
          "ERROR: Failed to invoke Korvane API. Max retry exceeded. The following includes all "
          "retry responses: " +
          renderResponses(responses));

    // Doubles from one second: i = 0 gives 1, i = 3 gives 8.
    const double wait = std::pow(2.0, i);
    log.info(prefix + "START: Wait until retry");
    log.info(prefix + "    i == " + std::to_string(i));
    log.info(prefix + "    Wait for: " + std::to_string(static_cast<long long>(wait)) +
             " second(s) until next retry");
    platform::sys::sleepFor(wait);
    log.logLines(platform::log::INFO, {prefix + "ENDED: Wait until retry  ", "", ""});
    // Set only for an unsupported method. Another round would fail in the same way, so the text is
    // returned instead.
    if (failure) return *failure;
  }
  // Reached only when retry_count is zero or negative, since every last attempt returns or throws.
  return std::monostate{};
}

// ---- transit and TGW attachments ----

KorvaneResponse Korvane::attach_vpc_to_aws_tgw(const AttachVpcToAwsTgwArgs& a) {
  // The reply is printed but not judged: a refusal by the controller shows up only in the returned
  // response, which the caller has to read.
  Json payload = Json::object();
  payload["action"] = "attach_vpc_to_tgw";
  payload["CID"] = a.CID;
  payload["region"] = a.vpc_region_name;
  payload["vpc_account_name"] = a.vpc_access_account_name;
  payload["vpc_name"] = a.vpc_id;
  payload["tgw_name"] = a.aws_tgw_name;
  payload["route_domain_name"] = a.route_domain_name;
  payload["route_table_list"] = a.route_table_list;
  payload["customized_routes"] = a.customized_routes;
  payload["customized_route_advertisement"] = a.customized_route_advertisement;
  print(payloadLine(a.indent + a.keyword_for_log, payload));
  KorvaneResponse response =
      send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, a.indent + I);
  // Parsing happens after the action was sent, so a reply that is not JSON throws here although
  // the controller may have done the work.
  print(maskedPayloadText(response.json()));
  return response;
}

// Gives back the parsed body where its neighbours return the raw response, so the caller need not
// parse it again. A refusal is logged by judge and still returned.
Json Korvane::detach_vpc_to_aws_tgw(const DetachVpcToAwsTgwArgs& a) {
  Json payload = Json::object();
  payload["action"] = "detach_vpc_from_tgw";
  payload["CID"] = a.CID;
  payload["vpc_name"] = a.vpc_id;
  payload["tgw_name"] = a.aws_tgw_name;
  logPayload(a.indent + a.keyword_for_log, payload);
  KorvaneResponse response =
      send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, a.indent + I);
  Json body = response.json();
  judge(body);
  return body;
}

KorvaneResponse Korvane::detach_spoke_from_transit_gw(const DetachSpokeFromTransitGwArgs& a) {
  Json payload = Json::object();
  payload["action"] = "detach_spoke_from_transit_gw";
  payload["CID"] = a.CID;
  payload["spoke_gw"] = a.spoke_gw;
  payload["transit_gw"] = a.transit_gw;
  KorvaneResponse response =
      send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, a.indent + I);
  judge(response.json());
  return response;
}

KorvaneResponse Korvane::attach_spoke_to_transit_gw(const AttachSpokeToTransitGwArgs& a) {
  Json payload = Json::object();
  payload["action"] = "attach_spoke_to_transit_gw";
  payload["CID"] = a.CID;
  payload["spoke_gw"] = a.spoke_gw;
  payload["transit_gw"] = a.transit_gw;
  payload["route_table_list"] = a.route_table_list;
  // A null would be dropped by fields anyway; leaving the key out also keeps it from the logged
  // payload.
  if (!a.no_max_performance.is_null()) payload["no_max_performance"] = a.no_max_performance;
  logPayload(a.indent + a.keyword_for_log, payload);
  KorvaneResponse response =
      send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, a.indent + I);
  judge(response.json());
  return response;
}

// The general form for actions without a method of their own. The caller supplies the complete
// payload, including the action and the session id, and gets the response back even after a
// refusal.
KorvaneResponse Korvane::korvane_post(const std::string& api_endpoint_url, const Json& payload,
                                      const std::string& keyword_for_log,
                                      const std::string& indent) {
  logPayload(indent + keyword_for_log, payload);
  KorvaneResponse response = send(api_endpoint_url, "POST", payload, keyword_for_log, indent + I);
  judge(response.json());
  return response;
}

// ---- spoke gateway creation ----

namespace {

// Joins CIDR, region and zone suffix: the pair (C, "a") in region us-east-1 gives "C~~us-east-1a".
// Elements after the second are ignored, and anything but two texts is rejected before a request
// is built.
std::string zorrelSubnet(const Json& pair, const std::string& region) {
  if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string())
    throw platform::TypeError("a zorrel subnet is a pair of texts (CIDR, zone suffix), got " +
                              platform::repr(pair));
  return pair[0].get<std::string>() + "~~" + region + pair[1].get<std::string>();
}

std::string cidrBlockOf(const Json& subnet) {
  const Json& cidr = member(subnet, "CidrBlock");
  return cidr.is_string() ? cidr.get<std::string>() : platform::str(cidr);
}

}  // namespace

// Works in two phases. First the mode and both subnets are settled, so that a wrong subnet set-up
// ends the call before the controller is asked for anything. Then the needed actions are queued
// and sent in order: create the gateway, enable its HA peer, edit its routes. The later two name
// the gateway the first one creates, so the order must stay.
KorvaneResponse Korvane::create_spoke_gw(const CreateSpokeGwArgs& a) {
  std::string modeText, gwSubnet, haSubnet;
  if (platform::truthy(a.zorrel_mode)) {
    modeText = "on";
    gwSubnet = zorrelSubnet(a.zorrel_subnet_1, a.vpc_region_name);
    haSubnet = zorrelSubnet(a.zorrel_subnet_2, a.vpc_region_name);
  } else {
    modeText = "off";
    Json subnets = get_public_spoke_gw_cidr(a.vpc_id, a.ec2_resource);
    // Exactly two are needed, one for the gateway and one for its HA peer. With one or three
    // tagged subnets there is no clear choice, and the process ends with status 1.
    if (subnets.size() != 2) {
      const std::string message = "krv_spoke:true Tag is required on exactly two subnets";
      print(message);
      korvaneLog().error(message);
      throw platform::sys::Exit{1};
    }
    // The listing's order decides: its first subnet goes to the gateway, its second to the HA
    // peer.
    gwSubnet = cidrBlockOf(subnets[0]);
    haSubnet = cidrBlockOf(subnets[1]);
  }

  struct Step {
    Json payload;
    const char* what;
  };
  // The HA step is queued even when the gateway already exists, so there is at least one step and
  // the returned response comes from a real call.
  std::vector<Step> steps;
  if (!a.gateway_exists) {
    Json p = Json::object();
    p["action"] = "create_spoke_gw";
    p["CID"] = a.CID;
    p["account_name"] = a.vpc_access_account_name;
    p["cloud_type"] = "1";
    p["region"] = a.vpc_region_name;
    p["vpc_id"] = a.vpc_id;
    p["public_subnet"] = gwSubnet;
    p["gw_name"] = a.gw_name;
    p["gw_size"] = a.gw_size;
    p["zorrel_mode"] = modeText;
    steps.push_back({p, "create spoke gateway"});
  }
  {
    Json p = Json::object();
    p["action"] = "enable_spoke_ha";
    p["CID"] = a.CID;
    p["gw_name"] = a.gw_name;
    p["public_subnet"] = haSubnet;
    steps.push_back({p, "enable spoke HA"});
  }
  // Without routes the action is left out altogether, not sent with an empty value.
  if (!a.spoke_routes.empty()) {
    Json p = Json::object();
    p["action"] = "edit_gateway_custom_routes";
    p["CID"] = a.CID;
    p["gateway_name"] = a.gw_name;
    p["cidr"] = a.spoke_routes;
    steps.push_back({p, "edit custom routes"});
  }

  KorvaneResponse last;
  // The returned response belongs to the last action sent. After a refusal that is the refused
  // one, so a caller who reads it learns of a failure at any step.
  for (const Step& step : steps) {
    print(payloadLine(a.indent + a.keyword_for_log, step.payload));
    last = send(a.api_endpoint_url, "POST", step.payload, a.keyword_for_log, a.indent + I);
    Json body = last.json();
    print(maskedPayloadText(body));
    // A later action on a gateway the controller refused to set up only makes things worse.
    if (has(body, "return") && equalsFalse(body["return"])) {
      std::string reason = has(body, "reason") ? platform::str(body["reason"]) : "";
      korvaneLog().error(std::string("**Error** Failed to ") + step.what + " on " +
                         recordfolder::shown(a.gw_name) + ". " + tfhead::inMessage(reason));
      break;
    }
  }
  return last;
}

// The listing itself is done by the callable passed in; this only builds the filters and checks
// the result. EC2 combines several filters with "and", so a subnet must carry the tag and lie in
// the given VPC. A null result counts as no subnets, while any other value that is no list is an
// error.
Json Korvane::get_public_spoke_gw_cidr(const std::string& vpcid, const Ec2Resource& ec2) {
  if (!ec2) throw platform::TypeError("no EC2 resource to list the subnets of " + vpcid);
  Json filters = Json::array();
  filters.push_back({{"Name", "tag:krv_spoke"}, {"Values", Json::array({"true"})}});
  filters.push_back({{"Name", "vpc-id"}, {"Values", Json::array({vpcid})}});
  Json subnets = ec2(filters);
  if (subnets.is_null()) return Json::array();
  if (!subnets.is_array()) throw platform::TypeError("the EC2 subnet listing did not give a list");
  return subnets;
}

// Sends the same action as attach_spoke_to_transit_gw, but prints payload and reply on the console
// instead of logging them, and does not judge the reply.
KorvaneResponse Korvane::attach_vpc_to_krv_tgw(const AttachVpcToKrvTgwArgs& a) {
  Json payload = Json::object();
  payload["action"] = "attach_spoke_to_transit_gw";
  payload["CID"] = a.CID;
  payload["spoke_gw"] = a.gw_name;
  payload["transit_gw"] = a.krv_tgw_name;
  payload["route_table_list"] = a.route_table_list;
  print(payloadLine(a.indent + a.keyword_for_log, payload));
  KorvaneResponse response =
      send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, a.indent + I);
  print(maskedPayloadText(response.json()));
  return response;
}

// ---- security domains ----

namespace {

KorvaneResponse routeDomainAction(const char* action, const Korvane::TgwSecurityDomainArgs& a) {
  Json payload = Json::object();
  payload["action"] = action;
  payload["CID"] = a.CID;
  payload["tgw_name"] = a.tgw_name;
  // A fixed name, the same for both actions, so the delete request names the very domain the
  // create request asked for.
  payload["route_domain_name"] = "temp123";
  print(payloadLine(a.keyword_for_log, payload));
  KorvaneResponse response = send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, "    ");
  print(maskedPayloadText(response.json()));
  return response;
}

}  // namespace

KorvaneResponse Korvane::create_tgw_security_domain(const TgwSecurityDomainArgs& a) {
  return routeDomainAction("add_route_domain", a);
}

KorvaneResponse Korvane::delete_tgw_security_domain(const TgwSecurityDomainArgs& a) {
  return routeDomainAction("delete_route_domain", a);
}

KorvaneResponse Korvane::list_tgw_security_domain(const ListTgwSecurityDomainArgs& a) {
  Json payload = Json::object();
  payload["action"] = "list_tgw_security_domain_details";
  payload["CID"] = a.CID;
  payload["tgw_name"] = a.tgw_name;
  payload["route_domain_name"] = a.domain;
  print(payloadLine(a.keyword_for_log, payload));
  // Returned unparsed, so a refusal or a reply that is not JSON comes to light only when the
  // caller reads it.
  return send(a.api_endpoint_url, "GET", payload, a.keyword_for_log, I);
}

KorvaneResponse Korvane::switch_tgw_security_domain(const SwitchTgwSecurityDomainArgs& a) {
  KorvaneResponse result;
  // Each of the up to 15 tries builds the payload and goes through send again, which makes its own
  // transport attempts inside that one try.
  retried(15, 6, false, [&] {
    Json payload = Json::object();
    payload["action"] = "switch_tgw_attachment_security_domain";
    payload["CID"] = a.CID;
    payload["tgw_name"] = a.tgw_name;
    payload["attachment_name"] = a.vpc_name;
    payload["route_domain_name"] = a.domain;
    print(payloadLine(a.keyword_for_log, payload));
    KorvaneResponse response = send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, I);
    Json body = response.json();
    // Thrown only to ask for another try. The text can be empty because this loop runs without
    // reports, so a refusal leaves no line of its own in the log.
    if (equalsFalse(member(body, "return"))) throw std::runtime_error("");
    print(maskedPayloadText(body));
    // Assigned on an accepted reply only, so a refused one never becomes the result.
    result = response;
  });
  return result;
}

// ---- queries ----

KorvaneResponse Korvane::get_gateway_info(const GetGatewayInfoArgs& a) {
  Json payload = Json::object();
  payload["action"] = "get_gateway_info";
  payload["CID"] = a.CID;
  // Without a name the value is null, which fields leaves out: the request then carries no
  // gateway_name, although the logged payload shows the null.
  payload["gateway_name"] = a.gw_name ? Json(*a.gw_name) : Json(nullptr);
  logPayload(a.keyword_for_log, payload);
  return send(a.api_endpoint_url, "GET", payload, a.keyword_for_log, I);
}

KorvaneResponse Korvane::list_gateway_info(const ListGatewayInfoArgs& a) {
  Json payload = Json::object();
  payload["action"] = "list_vpcs_summary";
  payload["CID"] = a.CID;
  payload["account_name"] = a.vpc_access_account_name;
  payload["acx_gw_only"] = a.acx_gw_only;
  // As in get_gateway_info, a missing name is logged as null and not sent.
  payload["gateway_name"] = a.gw_name ? Json(*a.gw_name) : Json(nullptr);
  logPayload(a.keyword_for_log, payload);
  return send(a.api_endpoint_url, "GET", payload, a.keyword_for_log, I);
}

KorvaneResponse Korvane::list_accounts(const ListAccountsArgs& a) {
  Json payload = Json::object();
  payload["action"] = "list_accounts";
  payload["CID"] = a.CID;
  payload["aws_iam_role_based"] = a.iam_based;
  logPayload("  " + a.keyword_for_log, payload);
  return send(a.api_endpoint_url, "GET", payload, a.keyword_for_log, I);
}

// Finds the TGW an attachment named like the VPC belongs to. The result is empty when nothing
// matches; if several entries match, the last one wins.
std::string Korvane::list_tgw_name(const ListTgwNameArgs& a) {
  std::string tgwName;
  Json payload = Json::object();
  payload["action"] = "list_all_tgw_attachments";
  payload["CID"] = a.CID;
  logPayload(a.keyword_for_log, payload);
  KorvaneResponse response = send(a.api_endpoint_url, "GET", payload, a.keyword_for_log, I);
  // The request stands before the try, so a transport failure reaches the caller. Only errors in
  // reading the reply are turned into a log line and an empty result.
  try {
    Json body = response.json();
    const Json& results = member(body, "results");
    if (!results.is_array()) throw platform::TypeError("'results' is not a list of attachments");
    for (const Json& entry : results) {
      if (!entry.is_object()) throw platform::TypeError("an attachment entry is not an object");
      // An entry without a name cannot be the VPC's: it must not cost a match already found.
      if (!entry.contains("name")) continue;
      if (entry["name"].is_string() && entry["name"].get<std::string>() == a.vpc_id) {
        const Json& name = member(entry, "tgw_name");
        tgwName = name.is_string() ? name.get<std::string>() : platform::str(name);
      }
    }
  } catch (const std::exception& e) {
    korvaneLog().error("  **Alert** " + tfhead::inMessage(e.what()));
    // The same answer as for no match, so the caller cannot tell the two apart; the log line does.
    return "";
  }
  return tgwName;
}

namespace {

// One request serves list_spoke_gateways and get_spoke_gw_adv_cidr, which differ only in what they
// make of the reply.
Json listSpokeGatewaysBody(const Korvane::ListSpokeGatewaysArgs& a) {
  Json payload = Json::object();
  payload["action"] = "list_primary_and_ha_spoke_gateways";
  payload["CID"] = a.CID;
  logPayload(a.keyword_for_log, payload);
  return send(a.api_endpoint_url, "GET", payload, a.keyword_for_log, Korvane::I).json();
}

}  // namespace

Json Korvane::list_spoke_gateways(const ListSpokeGatewaysArgs& a) {
  Json body = listSpokeGatewaysBody(a);
  // Success must be stated: a missing "return" counts as a refusal too. The caller then gets null,
  // and nothing is logged here.
  if (has(body, "return") && equalsTrue(body["return"])) return body;
  return nullptr;
}

// ---- login ----

KorvaneResponse Korvane::login(const std::string& api_endpoint_url, const std::string& username,
                               const std::string& password, const std::string& keyword_for_log,
                               const std::string& indent) {
  // The payload is not logged here. The transport adds the password to its secrets, so it is also
  // masked in error texts.
  Json payload = {{"action", "login"}, {"username", username}, {"password", password}};
  return send(api_endpoint_url, "POST", payload, keyword_for_log, indent + I);
}

KorvaneResponse Korvane::loginV2(const std::string& api_endpoint_url, const std::string& username,
                                 const std::string& password,
                                 const std::optional<std::string>& api_token,
                                 const std::string& keyword_for_log, const std::string& indent) {
  Json payload = {{"action", "login"}, {"username", username}, {"password", password}};
  platform::http::Headers headers;
  // Without a token the header list stays empty and the request equals the one login sends. The
  // token counts as a secret in error texts, like any header value.
  if (api_token) headers.emplace_back("X-Access-Key", *api_token);
  return send(api_endpoint_url, "POST", payload, keyword_for_log, indent + I, headers);
}

// Asks for a login token without a session id, as none exists yet. No value means that the
// controller refused or gave a null token, which getCid takes as the cue for the V1 login. A
// transport failure is thrown and does not lead to that fallback.
std::optional<std::string> Korvane::getApiToken(const std::string& api_endpoint_url,
                                                const std::string& keyword_for_log,
                                                const std::string& indent) {
  auto& log = korvaneLog();
  log.info("- Use Controller login V2 API");
  Json payload = {{"action", "get_api_token"}};
  Json body = send(api_endpoint_url, "GET", payload, keyword_for_log, indent + I).json();
  if (has(body, "return") && equalsTrue(body["return"])) {
    const Json& token = member(member(body, "results"), "api_token");
    if (token.is_null()) return std::nullopt;
    return token.is_string() ? token.get<std::string>() : platform::str(token);
  }
  log.info("  not available!");
  return std::nullopt;
}

namespace {

// Reads the session id of a login reply; a failed login ends the process with status 1.
std::string cidOf(const std::function<KorvaneResponse()>& doLogin) {
  // The login runs inside the try, so a std::exception from sending or from parsing the reply is
  // logged and ends the process just as a refused login does.
  try {
    Json body = doLogin().json();
    // A failed login is recognised by the missing session id, not by the "return" field.
    if (!has(body, "CID")) {
      korvaneLog().error("Check your Controller password");
      throw platform::sys::Exit{1};
    }
    const Json& cid = body["CID"];
    return cid.is_string() ? cid.get<std::string>() : platform::str(cid);
  } catch (const std::exception& e) {
    korvaneLog().error(e.what());
    throw platform::sys::Exit{1};
  }
}

}  // namespace

std::string Korvane::getCidV2(const std::string& api_ep_url, const std::string& ctrl_user,
                              const std::string& ctrl_pwd, const std::string& api_token) {
  return cidOf([&] { return loginV2(api_ep_url, ctrl_user, ctrl_pwd, api_token); });
}

namespace {

// Labels of letters, digits and inner hyphens, dot-separated, one final dot allowed (an IPv4
// address is such a name too).
bool isHostName(std::string_view host) {
  // The final dot is removed before the length is checked, so it does not count towards the 253
  // characters. A lone "." becomes empty and is rejected.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  // Takes one label per round: "ctrl-1.lab" gives "ctrl-1", then "lab". "a..b" fails on its empty
  // middle label and "-a" on its leading hyphen.
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have for bytes above 127.
    for (char c : label)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

// ":1" .. ":65535"
bool isPort(std::string_view port) {
  // The length test allows the colon and at most five digits, so the number cannot overflow an
  // int.
  if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
  int value = 0;
  const auto [end, ec] = std::from_chars(port.data() + 1, port.data() + port.size(), value);
  // The parse must reach the end of the text: ":443" passes, ":44x" stops early, and ":0", ":-1"
  // and ":65536" fail the range.
  return ec == std::errc() && end == port.data() + port.size() && value >= 1 && value <= 65535;
}

}  // namespace

std::string Korvane::controllerAddress(const std::string& controller_ip) {
  const std::string& ip = controller_ip;
  in6_addr v6{};
  // Tested first, because the colons of a bare IPv6 address would otherwise be taken for the start
  // of a port.
  if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) return "[" + ip + "]";
  bool ok = false;
  std::string_view port;
  if (!ip.empty() && ip.front() == '[') {
    const size_t close = ip.find(']');
    ok = close != std::string::npos &&
         inet_pton(AF_INET6, ip.substr(1, close - 1).c_str(), &v6) == 1;
    // Whatever follows the bracket must be nothing or a valid port; the test below decides.
    if (ok) port = std::string_view(ip).substr(close + 1);
  } else {
    const size_t colon = ip.find(':');
    // Without a colon the position is npos and the whole text is checked as a host name. Empty
    // input fails here.
    ok = isHostName(std::string_view(ip).substr(0, colon));
    if (colon != std::string::npos) port = std::string_view(ip).substr(colon);
  }
  // The message quotes at most 256 characters, so a very long setting cannot flood the log.
  if (!ok || (!port.empty() && !isPort(port)))
    throw platform::ValueError("korvane.controller_ip " + platform::repr(Json(ip.substr(0, 256))) +
                               " is neither an IP address nor a host name");
  return ip;
}

std::string Korvane::controllerUrl(const std::string& controller_ip, const std::string& path) {
  return "https://" + controllerAddress(controller_ip) + path;
}

std::string Korvane::getCid(const std::string& controller_ip, const std::string& ctrl_user,
                            const std::string& ctrl_pwd) {
  std::string v2;
  // Only the address check is inside the try: a bad setting is logged and ends the process with
  // status 1 before anything is sent.
  try {
    v2 = controllerUrl(controller_ip, "/v2/api");
  } catch (const platform::ValueError& e) {
    korvaneLog().error(e.what());
    throw platform::sys::Exit{1};
  }
  std::optional<std::string> token = getApiToken(v2);
  if (token) return getCidV2(v2, ctrl_user, ctrl_pwd, *token);
  korvaneLog().info("- Use controller login V1 API");
  // Needs no handler of its own, because the same address has already passed the check for the V2
  // URL.
  const std::string v1 = controllerUrl(controller_ip, "/v1/api");
  return cidOf([&] { return login(v1, ctrl_user, ctrl_pwd); });
}

// ---- advertised CIDRs and the transit route check ----

Json Korvane::get_spoke_gw_adv_cidr(const GetSpokeGwAdvCidrArgs& a) {
  Json body = listSpokeGatewaysBody({a.api_endpoint_url, a.CID, a.keyword_for_log});
  Json map = Json::object();
  // Success must be stated here too; a reply without "return" is logged as an error and gives the
  // empty map.
  if (!(has(body, "return") && equalsTrue(body["return"]))) {
    // Callers go on with an empty map, so a refusal must at least count as an error.
    std::string reason = has(body, "reason") ? platform::str(body["reason"]) : "";
    korvaneLog().error("**Error** Failed to list spoke gateways. " + tfhead::inMessage(reason));
    return map;
  }
  const Json& results = member(body, "results");
  if (!results.is_array()) throw platform::TypeError("'results' is not a list of gateways");
  for (const Json& entry : results) {
    const Json& name = member(entry, "name");
    // Maps gateway name to its CIDR list as the controller gave it. A repeated name keeps the last
    // list, and an entry without the list throws.
    map[name.is_string() ? name.get<std::string>() : platform::str(name)] =
        member(entry, "include_cidr_list");
  }
  return map;
}

void Korvane::edit_gw_adv_cidr(const EditGwAdvCidrArgs& a) {
  // Up to 30 tries, each failure but the last being reported. Every stated refusal is read as "not
  // ready yet", whatever its reason, so a lasting refusal also uses up the tries.
  retried(30, 30, true, [&] {
    Json payload = Json::object();
    payload["action"] = "edit_gateway_advertised_cidr";
    payload["CID"] = a.CID;
    payload["gateway_name"] = a.gw_name;
    // No CIDRs means null, which is logged but not sent as a field. A present value is sent as
    // given.
    payload["cidr"] = a.cidrs ? Json(*a.cidrs) : Json(nullptr);
    logPayload(a.keyword_for_log, payload);
    Json body = send(a.api_endpoint_url, "POST", payload, a.keyword_for_log, I).json();
    if (has(body, "return") && equalsFalse(body["return"]))
      throw std::runtime_error("  " + a.gw_name + " connection to transit is not ready");
    korvaneLog().info("  Done");
  });
}

void Korvane::check_transit_received_cidr(const CheckTransitReceivedCidrArgs& a) {
  // Polls the gateway's routes, filtered by the CIDR, until one shows up. All errors thrown
  // inside, including those about the shape of the reply, count as a failed try.
  retried(10, 30, true, [&] {
    Json payload = Json::object();
    payload["action"] = "get_transit_or_spoke_gateway_details";
    payload["CID"] = a.CID;
    payload["option"] = "gw_route";
    payload["gateway_name"] = a.gateway_name;
    payload["cidr_filter"] = a.aCidr;
    logPayload(a.keyword_for_log, payload);
    Json body = send(a.api_endpoint_url, "GET", payload, a.keyword_for_log, I).json();
    if (has(body, "return") && equalsFalse(body["return"]))
      throw std::runtime_error("  failed to connect to " + a.gateway_name);
    // A reply that carries no route table at all ends the check without another try and without
    // the "Done" line.
    if (!has(body, "results") || !has(body["results"], "gateway_route_table")) return;
    const Json& tables = body["results"]["gateway_route_table"];
    if (!tables.is_array() || tables.empty())
      throw std::runtime_error("  no route table of " + a.gateway_name + " in the reply");
    // Only the first table is examined.
    const Json& routes = member(tables[0], "route_table");
    // The table may come as a list, an object or a text. Zero elements, keys or characters all
    // mean that the route has not arrived; a null or a number is a TypeError.
    size_t count = 0;
    if (routes.is_array() || routes.is_object()) {
      count = routes.size();
    } else if (routes.is_string()) {
      count = routes.get<std::string>().size();
    } else {
      throw platform::TypeError("'route_table' is " + std::string(routes.type_name()) +
                                ", not a list of routes");
    }
    if (count == 0)
      throw std::runtime_error("  s2c " + a.gateway_name + " did not receive " + a.aCidr + " yet");
    korvaneLog().info("  Done");
  });
}

// ---- SNAT and spoke CIDR update ----

namespace {

// Stricter than judge: only a stated true counts as success. Otherwise the reason is logged, and a
// reply without one throws. The optional refusal text receives the reason as the controller gave
// it and is left untouched on success, so a caller must not read it as a status.
bool gatewayAction(const std::string& url, const Json& payload, const std::string& keyword,
                   const std::string& errorPrefix, const std::string& gw_name,
                   std::string* refusal = nullptr) {
  logPayload(keyword, payload);
  Json body = send(url, "POST", payload, keyword, Korvane::I).json();
  if (has(body, "return") && equalsTrue(body["return"])) return true;
  const std::string reason = platform::str(member(body, "reason"));
  korvaneLog().error(errorPrefix + recordfolder::shown(gw_name) + ". " + tfhead::inMessage(reason));
  if (refusal) *refusal = reason;
  return false;
}

}  // namespace

bool Korvane::enable_snat(const EnableSnatArgs& a) {
  Json payload = Json::object();
  payload["action"] = "enable_snat";
  payload["CID"] = a.CID;
  payload["gateway_name"] = a.gw_name;
  // The policy list and the HA switch belong to a given mode; without one, none of the three is
  // sent.
  if (a.mode) {
    payload["mode"] = *a.mode;
    payload["policy_list"] = a.policy_list;
    payload["sync_snat_to_ha"] = a.sync_snat_to_ha;
  }
  return gatewayAction(a.api_endpoint_url, payload, a.keyword_for_log,
                       "**Error** Failed to update SNAT on ", a.gw_name, a.refusal);
}

// Returns false on a refusal, with the reason going to the log only, since no refusal text is
// passed along.
bool Korvane::disable_snat(const GatewayArgs& a) {
  Json payload = Json::object();
  payload["action"] = "disable_snat";
  payload["CID"] = a.CID;
  payload["gateway_name"] = a.gw_name;
  return gatewayAction(a.api_endpoint_url, payload, a.keyword_for_log,
                       "**Error** Failed to disable SNAT on ", a.gw_name);
}

bool Korvane::updateSpoke(const GatewayArgs& a) {
  Json payload = Json::object();
  payload["action"] = "update_encrypted_spoke_vpc_cidrs";
  payload["CID"] = a.CID;
  payload["gateway_name"] = a.gw_name;
  return gatewayAction(a.api_endpoint_url, payload, a.keyword_for_log,
                       "**Error** Failed to update spoke CIDR on ", a.gw_name);
}

// ---- transport settings ----

void Korvane::setTimeouts(long connectSeconds, long readSeconds) {
  // Takes effect from the next attempt, as the options are built for each one. The two values are
  // stored separately, so a concurrent reader may see one new and one old.
  gConnectTimeout = connectSeconds;
  gReadTimeout = readSeconds;
}

// Goes through readTimeout, so the second figure is the one in force and can differ from what
// setTimeouts was given.
std::pair<long, long> Korvane::timeouts() { return {gConnectTimeout.load(), readTimeout()}; }

// The environment variable wins over the configured value when it is a whole number above 0. "900"
// gives 900, while "15m", " 900", "0" and a number too large for a long fall back to the
// configured value.
long Korvane::readTimeout() {
  const char* text = std::getenv(kReadTimeoutVariable);
  if (!text || !*text) return gReadTimeout.load();
  long seconds = 0;
  const char* end = text + std::char_traits<char>::length(text);
  auto [ptr, ec] = std::from_chars(text, end, seconds);
  if (ec == std::errc() && ptr == end && seconds > 0) return seconds;
  // Called for every attempt, so the complaint about a bad value is made once and not on each
  // request.
  if (!gReadLimitWarned.exchange(true))
    korvaneLog().warning(std::string("**Alert** ") + kReadTimeoutVariable + " is not a number of " +
                     "seconds above 0, using " + std::to_string(gReadTimeout.load()));
  return gReadTimeout.load();
}

void Korvane::resetTlsWarningForTests() {
  // Both flags are cleared, so each test can see the warnings again whatever ran before it.
  gTlsWarned = false;
  gReadLimitWarned = false;
}

}  // namespace orvik::arm
