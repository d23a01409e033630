#include "platform/http/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <sstream>

namespace platform::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

std::string safeUrl(const std::string& url) {
  std::string_view rest = url;
  std::string out;
  auto schemeEnd = rest.find("://");
  if (schemeEnd != std::string_view::npos) {
    out.append(rest.substr(0, schemeEnd + 3));
    rest.remove_prefix(schemeEnd + 3);
  }
  auto authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.append(authority);
  if (authorityEnd == std::string_view::npos) return out;
  rest.remove_prefix(authorityEnd);
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw TransportError("cannot initialise libcurl");
  });
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The system bundle's text, read once.
const std::string& systemCaBundle() {
  static const std::string bundle = [] {
    CURL* probe = curl_easy_init();
    std::string text;
    if (probe) {
      char* path = nullptr;
      if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path)
        text = readFile(path);
      curl_easy_cleanup(probe);
    }
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
  }();
  return bundle;
}

// The body as it arrives. A string that doubles as it grows holds the old and the new buffer
// for a moment: one and a half times the answer, beyond the cap at its largest. So the body
// goes into one string reserved from Content-Length when that is within the cap; otherwise,
// past a small first piece, into pieces mapped from the system that are released as they are
// joined at the end. The process then holds about the answer once, plus one piece.
class BodySink {
 public:
  BodySink(long long limit, BodyWriter* writer) : limit_(limit), writer_(writer) {}
  ~BodySink() {
    for (auto& p : pieces_) ::munmap(p.data, kPieceBytes);
  }
  BodySink(const BodySink&) = delete;
  BodySink& operator=(const BodySink&) = delete;

  // A new status line: whatever came before belonged to an interim answer. A successful answer
  // goes to the writer, when there is one.
  void restart(int status) {
    for (auto& p : pieces_) ::munmap(p.data, kPieceBytes);
    pieces_.clear();
    first_.clear();
    size_ = 0;
    streaming_ = writer_ && status >= 200 && status < 300;
    if (writer_) writer_->restart();
  }
  bool streamed() const { return streaming_; }
  void expect(unsigned long long length) {
    if (streaming_ || size_ != 0 ||
        (limit_ >= 0 && length > static_cast<unsigned long long>(limit_)))
      return;
    try {
      first_.reserve(static_cast<size_t>(length));
    } catch (const std::bad_alloc&) {
      // The body still arrives piece by piece; no exception may cross libcurl.
    }
  }
  // False when the body would grow past the limit or no memory is left for it.
  bool add(const char* data, size_t n) {
    try {
      return append(data, n);
    } catch (const std::bad_alloc&) {
      outOfMemory_ = true;  // no exception may cross libcurl
      return false;
    }
  }
  bool overflowed() const { return overflowed_; }
  bool outOfMemory() const { return outOfMemory_; }
  bool notWritten() const { return notWritten_; }
  // The whole body; each piece is released once it is copied.
  std::string take() {
    if (pieces_.empty()) return std::move(first_);
    std::string body;
    body.reserve(size_);
    body.append(first_);
    std::string().swap(first_);
    for (auto& p : pieces_) {
      body.append(p.data, p.used);
      ::munmap(p.data, kPieceBytes);
    }
    pieces_.clear();
    return body;
  }

 private:
  static constexpr size_t kFirstBytes = 256 << 10;
  static constexpr size_t kPieceBytes = 1 << 20;
  struct Piece {
    char* data;
    size_t used;
  };

  bool append(const char* data, size_t n) {
    if (limit_ >= 0 &&
        static_cast<unsigned long long>(size_) + n > static_cast<unsigned long long>(limit_)) {
      overflowed_ = true;
      return false;
    }
    if (streaming_) {
      size_ += n;
      if (writer_->write(std::string_view(data, n))) return true;
      notWritten_ = true;
      return false;
    }
    if (pieces_.empty() &&
        (first_.size() + n <= first_.capacity() || first_.size() + n <= kFirstBytes)) {
      first_.append(data, n);
      size_ += n;
      return true;
    }
    while (n > 0) {
      if (pieces_.empty() || pieces_.back().used == kPieceBytes) {
        void* block = ::mmap(nullptr, kPieceBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        try {
          pieces_.push_back({static_cast<char*>(block), 0});
        } catch (const std::bad_alloc&) {
          ::munmap(block, kPieceBytes);
          throw;
        }
      }
      Piece& p = pieces_.back();
      const size_t take = std::min(n, kPieceBytes - p.used);
      std::memcpy(p.data + p.used, data, take);
      p.used += take;
      size_ += take;
      data += take;
      n -= take;
    }
    return true;
  }

  long long limit_;
  BodyWriter* writer_;
  bool streaming_ = false;
  bool notWritten_ = false;
  std::string first_;
  std::vector<Piece> pieces_;
  size_t size_ = 0;
  bool overflowed_ = false;
  bool outOfMemory_ = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  return sink->add(data, n) ? n : 0;  // 0: libcurl ends the transfer with a write error
}

// To trust an extra PEM besides the system store, each connection gets a certificate store
// holding both, parsed once per process for each extra bundle: parsing the system's hundred and
// more certificates on every connection would cost more than most requests. Stores live as long
// as the process; a process meets one or two bundles.
X509_STORE* trustStore(const std::string& extraPem) {
  static std::mutex mutex;
  // Never destroyed: connections of other threads may still use a store at exit.
  static auto& stores = *new std::map<std::string, X509_STORE*>();
  std::lock_guard<std::mutex> lock(mutex);
  auto found = stores.find(extraPem);
  if (found != stores.end()) return found->second;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  for (const std::string* pem : {&systemCaBundle(), &extraPem}) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), &BIO_free);
    std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
        bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr,
        [](STACK_OF(X509_INFO)* list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
    if (!infos) continue;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
      X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
      if (info->x509) X509_STORE_add_cert(store, info->x509);
    }
  }
  ERR_clear_error();
  stores.emplace(extraPem, store);
  return store;
}

// libcurl hands each new TLS context here: it takes the cached store in place of what libcurl
// loaded.
CURLcode useTrustStore(CURL*, void* sslContext, void* store) {
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslContext), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

struct Collector {
  Response* response;
  BodySink* body;
  bool bodyExpected;  // false for HEAD: its Content-Length announces no body
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collector*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  Response& r = *c->response;
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after 100 Continue or a proxy's CONNECT answer) starts a new response.
    r.headers.clear();
    r.reason.clear();
    std::string_view rest = trim(line);
    int status = 0;
    auto sp = rest.find(' ');
    if (sp != std::string_view::npos) {
      rest.remove_prefix(sp + 1);
      auto sp2 = rest.find(' ');
      std::from_chars(rest.data(), rest.data() + std::min(sp2, rest.size()), status);
      r.reason = sp2 == std::string_view::npos ? "" : std::string(trim(rest.substr(sp2 + 1)));
    }
    c->body->restart(status);
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !r.headers.empty()) {
    // Obsolete line folding: the line continues the previous header's value.
    auto more = trim(line);
    if (!more.empty()) r.headers.back().second += " " + std::string(more);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;  // the blank line ending the headers
  r.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                         std::string(trim(line.substr(colon + 1))));
  if (c->bodyExpected && iequals(r.headers.back().first, "Content-Length")) {
    const std::string& text = r.headers.back().second;
    unsigned long long length = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec == std::errc() && end == text.data() + text.size()) c->body->expect(length);
  }
  return n;
}

struct HandleDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlTransport : public Transport {
 public:
  Response send(const Request& request, const Options& options) override {
    globalInit();
    // One handle per thread keeps connections alive between requests.
    thread_local std::unique_ptr<CURL, HandleDeleter> handle(curl_easy_init());
    CURL* h = handle.get();
    if (!h) throw TransportError(describe(request, "cannot create a libcurl handle"));
    curl_easy_reset(h);

    Response response;
    BodySink sink(options.maxResponseBytes, request.bodyWriter);
    Collector collector{&response, &sink, request.method != "HEAD"};
    char errorText[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // No proxy option is set, on purpose: libcurl takes the proxy from the environment for each
    // request (https_proxy/HTTPS_PROXY, http_proxy in small letters only, all_proxy/ALL_PROXY,
    // no_proxy/NO_PROXY), which is how operators behind one expect a command-line tool to work.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collector);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, options.connectTimeoutSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.lowSpeedTimeSeconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedLimitBytes);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, options.totalTimeoutSeconds);
    // A change goes on a new connection: libcurl re-sends only over a reused one.
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, request.changesStateAtPeer() ? 1L : 0L);

    const std::string& method = request.method;
    const bool bodyless =
        request.body.empty() && (method == "GET" || method == "DELETE" || method == "OPTIONS");
    if (method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (bodyless) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    std::unique_ptr<curl_slist, ListDeleter> headerList;
    auto addHeader = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
      if (!next) throw TransportError(describe(request, "out of memory"));
      headerList.release();
      headerList.reset(next);
    };
    for (const auto& [name, value] : request.headers)
      addHeader(value.empty() ? name + ";" : name + ": " + value);
    // Only what the caller set goes out: no form content type on a raw body, no
    // 100-continue round trip before large uploads.
    if (!bodyless && method != "HEAD" && !hasHeader(request.headers, "Content-Type"))
      addHeader("Content-Type:");
    if (!hasHeader(request.headers, "Expect")) addHeader("Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());

    if (options.http11Only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.verifyTls ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, options.verifyTls ? 2L : 0L);
    std::string caBlob;
    if (!options.caBundle.empty()) {
      std::string extra = readFile(options.caBundle);
      if (extra.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
        throw TransportError(
            describe(request, "no PEM certificate in CA bundle " + options.caBundle));
      // The extra PEM alone as libcurl's bundle: it takes part in libcurl's connection
      // matching, so a connection verified with it is never reused for a request without it.
      // The store that verifies holds the system's certificates as well (useTrustStore).
      caBlob = extra;
      curl_blob blob{caBlob.data(), caBlob.size(), CURL_BLOB_COPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, useTrustStore);
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, trustStore(extra));
    }
    if (!options.clientCert.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, options.clientCert.c_str());
      curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!options.clientKey.empty()) {
      curl_easy_setopt(h, CURLOPT_SSLKEY, options.clientKey.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
    }

    CURLcode rc = curl_easy_perform(h);
    // Nothing set for this request may outlive it on the reused handle.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) {
      std::string text = errorText[0] ? std::string(trim(errorText)) : curl_easy_strerror(rc);
      if (sink.overflowed())
        text = "the answer is larger than " + std::to_string(options.maxResponseBytes) +
               " bytes; not read further";
      else if (sink.outOfMemory())
        text = "out of memory for the answer";
      else if (sink.notWritten())
        text = "the answer could not be written: " + request.bodyWriter->why();
      // libcurl counts the request bytes once it starts writing them; before that (resolve,
      // connect, TLS handshake) the peer cannot have seen the request.
      long requestBytes = 0;
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestBytes);
      const bool untrusted = rc == CURLE_PEER_FAILED_VERIFICATION;
      throw TransportError(describe(request, text),
                           requestBytes > 0 && !untrusted ? TransportError::Stage::Sent
                                                          : TransportError::Stage::NotSent,
                           untrusted, sink.overflowed(), sink.notWritten());
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    response.bodyWritten = sink.streamed();
    response.body = sink.take();
    return response;
  }

 private:
  static std::string describe(const Request& request, const std::string& text) {
    return request.method + " " + safeUrl(request.url) + ": " + text;
  }
};

std::mutex& defaultMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<Transport>& defaultSlot() {
  static std::shared_ptr<Transport> slot;
  return slot;
}

}  // namespace

std::string urlForLog(const std::string& url) { return safeUrl(url); }

std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

std::shared_ptr<Transport> curlTransport() {
  globalInit();
  static const std::shared_ptr<Transport> shared = std::make_shared<CurlTransport>();
  return shared;
}

std::shared_ptr<Transport> defaultTransport() {
  std::lock_guard lock(defaultMutex());
  auto& slot = defaultSlot();
  if (!slot) slot = curlTransport();
  return slot;
}

std::shared_ptr<Transport> setDefaultTransport(std::shared_ptr<Transport> transport) {
  std::lock_guard lock(defaultMutex());
  auto& slot = defaultSlot();
  auto previous = slot ? slot : curlTransport();
  slot = transport ? std::move(transport) : curlTransport();
  return previous;
}

std::string urlEncode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += urlEncode(key);
    out += '=';
    out += urlEncode(value);
  }
  return out;
}

namespace {
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string urlDecode(std::string_view text, bool plusIsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hexDigit(text[i + 1]), lo = hexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plusIsSpace && c == '+') ? ' ' : c;
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseForm(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view part = text.substr(0, amp);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        out.emplace_back(urlDecode(part, true), "");
      } else {
        out.emplace_back(urlDecode(part.substr(0, eq), true), urlDecode(part.substr(eq + 1), true));
      }
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace platform::http
