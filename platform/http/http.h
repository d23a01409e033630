// One HTTP client for every peer (AWS, Azure, the controller), on libcurl.
// TLS verification is on unless a caller turns it off explicitly.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where the body of a successful (2xx) answer goes as it arrives, in place of Response::body:
// a large object is then never held whole. Other answers (errors, redirects) keep their body.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // A new answer begins (a retry, an interim answer before the last): drop what came before.
  virtual void restart() = 0;
  // One piece of the body, in order. False stops the transfer; why() then says what failed.
  virtual bool write(std::string_view piece) = 0;
  virtual std::string why() const = 0;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // Whether the request changes state at the peer; unset: every method but GET and HEAD does.
  // Such a request goes out on a connection of its own: libcurl sends a request again by itself
  // when a reused connection dies before any answer byte, and the peer may have acted on the
  // first copy. The only re-send of a change is the caller's, under its own rule.
  std::optional<bool> changesState = std::nullopt;
  // Not owned; null: a successful answer's body is returned in Response::body.
  BodyWriter* bodyWriter = nullptr;
  bool changesStateAtPeer() const {
    return changesState.value_or(method != "GET" && method != "HEAD");
  }
};

struct Response {
  int status = 0;
  std::string reason;  // HTTP/1.1 reason phrase, "" when the peer sent none
  Headers headers;
  std::string body;
  // The body went to the request's BodyWriter (it is not in `body`).
  bool bodyWritten = false;
  // First header of that name (case-insensitive), "" when absent.
  std::string header(const std::string& name) const;
};

struct Options {
  long connectTimeoutSeconds = 30;
  // The transfer fails when fewer than lowSpeedLimitBytes per second arrive for this long: the
  // read limit of a peer that answers only when its work is done.
  long lowSpeedTimeSeconds = 120;
  long lowSpeedLimitBytes = 1;
  // The whole request, answer included, fails after this long; 0 sets no limit. Precise where
  // the no-progress check is not (it averages over several seconds, upload included), and the
  // bound a peer that trickles a byte now and then cannot defeat. Ten minutes is far above any
  // cloud API answer; the controller, which answers an action only when it is done, sets its own.
  long totalTimeoutSeconds = 600;
  // An answer whose body grows past this many bytes fails (TransportError naming the endpoint):
  // far above any real answer, it stops a peer that never stops talking. The body is held
  // once, not in a buffer that doubles: a process reading such an answer stays near this size.
  // A body streamed to a BodyWriter counts against it too.
  long long maxResponseBytes = 256LL << 20;
  bool verifyTls = true;
  std::string caBundle;    // extra PEM file to trust besides the system store
  std::string clientCert;  // PEM client certificate (classic Azure management API)
  std::string clientKey;
  // Speak HTTP/1.1 even where HTTP/2 could be negotiated, for peers whose reason phrase counts.
  bool http11Only = false;
};

// The peer could not be reached or stopped answering (connect failure, timeout, TLS failure).
// Its text never carries a query string or a header.
class TransportError : public std::runtime_error {
 public:
  enum class Stage {
    NotSent,  // failed before the request went out (resolve, connect, TLS handshake)
    Sent,     // the request went out, at least in part: the peer may have acted on it
  };
  explicit TransportError(const std::string& text, Stage stage = Stage::NotSent,
                          bool untrustedPeer = false, bool tooLarge = false,
                          bool notWritten = false)
      : std::runtime_error(text),
        stage_(stage),
        untrustedPeer_(untrustedPeer),
        tooLarge_(tooLarge),
        notWritten_(notWritten) {}
  // False only when the request certainly never reached the peer.
  bool maybeDelivered() const { return stage_ == Stage::Sent; }
  // The peer's certificate failed verification: certain, a retry gives the same answer.
  bool untrustedPeer() const { return untrustedPeer_; }
  // The answer grew past Options::maxResponseBytes.
  bool tooLarge() const { return tooLarge_; }
  // The request's BodyWriter refused a piece (a full disk, say).
  bool notWritten() const { return notWritten_; }
  // False when asking again would meet the same failure (an untrusted certificate, an answer
  // too large, a body that cannot be written here): a retry would only download it again.
  bool worthRetrying() const { return !untrustedPeer_ && !tooLarge_ && !notWritten_; }

 private:
  Stage stage_;
  bool untrustedPeer_;
  bool tooLarge_;
  bool notWritten_;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Response send(const Request& request, const Options& options) = 0;
};

std::shared_ptr<Transport> curlTransport();

// The transport every client uses unless given another; tests install a recorder.
std::shared_ptr<Transport> defaultTransport();
std::shared_ptr<Transport> setDefaultTransport(std::shared_ptr<Transport> transport);

// scheme://host[:port]/path of a URL: what a log line or an error may show. User info, query
// and fragment are left out, since they can carry secrets (signatures, tokens, passwords).
std::string urlForLog(const std::string& url);

// Percent-encoding of RFC 3986 (unreserved characters kept).
std::string urlEncode(std::string_view text);
// key=value&key=value with urlEncode on both sides.
std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields);
// Reverses percent-encoding; with plusIsSpace (form bodies) "+" is a blank. An escape that is
// not two hex digits stays as written.
std::string urlDecode(std::string_view text, bool plusIsSpace = false);
// The fields of a form body or query string, in their order, decoded.
std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text);

}  // namespace platform::http
