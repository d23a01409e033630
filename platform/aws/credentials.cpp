/*
 * Finds AWS credentials by asking four providers in turn and taking the first answer. A provider
 * returns nullopt to pass the question on and throws CredentialsError to end the search, so no
 * later source is tried after an error. The two shared files go through readIni and fromSection,
 * the two HTTP sources through parseCredentialsJson. Nothing is cached here: a call reads the
 * environment and the files again and, if it gets that far, repeats the requests. The region
 * lookup shares the profile and config file handling but makes no requests.
 */
#include "platform/aws/credentials.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "platform/http/http.h"
#include "platform/sys/sys.h"
#include "platform/value/errors.h"
#include "platform/value/json.h"
#include "platform/value/text.h"

namespace platform::aws {

namespace {

using Section = std::map<std::string, std::string>;
using Ini = std::map<std::string, Section>;

// An unset variable and one set to the empty string both come back as "", so exporting a variable
// empty has the same effect as not setting it.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  auto b = s.find_first_not_of(blanks);
  // For an all-blank string b is npos, and substr would throw std::out_of_range with that as its
  // start.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string home() {
  std::string h = env("HOME");
  if (!h.empty()) return h;
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested.
  // pw_dir points into buffer and is copied into the returned string before buffer goes away.
  if (getpwuid_r(getuid(), &pw, buffer, sizeof buffer, &found) == 0 && found) return pw.pw_dir;
  return "";
}

std::string expandUser(const std::string& path) {
  // Only "~" itself and "~/..." are expanded; "~name/x" stays as it is. With HOME=/home/a,
  // "~/.aws/config" becomes "/home/a/.aws/config".
  if (path == "~" || path.rfind("~/", 0) == 0) return home() + path.substr(1);
  return path;
}

// The INI dialect of the shared files: [section], key = value (or key: value), comments on
// lines of their own; indented lines belong to a nested block and carry no top-level key.
std::optional<Ini> readIni(const std::string& path) {
  std::ifstream in(path);
  // nullopt means the file could not be opened, which callers treat as a source that is not there;
  // an empty file gives an empty Ini instead.
  if (!in) return std::nullopt;
  Ini ini;
  Section* current = nullptr;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // This looks at the raw line because t has already lost its indentation. An indented [name] is
    // skipped here too and opens no section.
    if (line[0] == ' ' || line[0] == '\t') continue;
    if (t.front() == '[' && t.back() == ']') {
      // The two brackets are different characters, so t has at least two and size() - 2 cannot
      // wrap. A header that appears twice reopens the same section, and later keys replace earlier
      // ones.
      current = &ini[trim(t.substr(1, t.size() - 2))];
      continue;
    }
    // Keys before the first header belong to no section and are dropped.
    if (!current) continue;
    // The first separator of either kind splits the line, so the value may contain more of them:
    // "Key = a=b:c" is stored as "key" with the value "a=b:c".
    auto sep = t.find_first_of("=:");
    if (sep == std::string::npos) continue;
    (*current)[platform::asciiLower(trim(t.substr(0, sep)))] = trim(t.substr(sep + 1));
  }
  return ini;
}

// Returns "" rather than "default" when no profile is named, because fromSharedFiles reports a
// missing profile only if it was asked for by name.
std::string profileName() {
  std::string p = env("AWS_PROFILE");
  if (p.empty()) p = env("AWS_DEFAULT_PROFILE");
  return p;
}

std::string credentialsFile() {
  std::string p = env("AWS_SHARED_CREDENTIALS_FILE");
  return expandUser(p.empty() ? "~/.aws/credentials" : p);
}

std::string configFile() {
  std::string p = env("AWS_CONFIG_FILE");
  return expandUser(p.empty() ? "~/.aws/config" : p);
}

// The profile's section of the config file: [profile name]; the default profile may also be
// [default]. A bare [name] is not a profile there.
std::optional<Section> configProfile(const Ini& ini, const std::string& profile) {
  // The map is sorted, so when both [default] and [profile default] exist, [default] is met first
  // and wins.
  for (const auto& [name, section] : ini) {
    std::string key = name;
    // The keyword needs a blank after it: "profile dev" yields "dev", while "profile" alone and
    // "profiles" are passed over.
    if (key.rfind("profile", 0) == 0 && key.size() > 7 && (key[7] == ' ' || key[7] == '\t'))
      key = trim(key.substr(7));
    else if (key != "default")
      continue;
    if (key == profile) return section;
  }
  return std::nullopt;
}

// A section without an access key simply holds no credentials, for example one that only sets a
// region, and gives nullopt. An access key without its secret is an error; source only serves to
// name the place in that message.
std::optional<Credentials> fromSection(const Section& s, const std::string& source) {
  auto get = [&](const char* k) {
    auto it = s.find(k);
    return it == s.end() ? std::string() : it->second;
  };
  Credentials c{get("aws_access_key_id"), get("aws_secret_access_key"), get("aws_session_token")};
  // The second key name counts only when the first is absent or empty.
  if (c.sessionToken.empty()) c.sessionToken = get("aws_security_token");
  if (c.accessKeyId.empty()) return std::nullopt;
  if (c.secretAccessKey.empty())
    throw CredentialsError("Partial credentials found in " + source +
                           ", missing: aws_secret_access_key");
  return c;
}

std::optional<Credentials> fromEnvironment() {
  Credentials c{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  // Unlike in fromSection, a secret without an access key is an error here. A session token on its
  // own does not count as an attempt to configure credentials.
  if (c.accessKeyId.empty() && c.secretAccessKey.empty()) return std::nullopt;
  if (c.accessKeyId.empty())
    throw CredentialsError("Partial credentials found in env, missing: AWS_ACCESS_KEY_ID");
  if (c.secretAccessKey.empty())
    throw CredentialsError("Partial credentials found in env, missing: AWS_SECRET_ACCESS_KEY");
  return c;
}

std::optional<Credentials> fromSharedFiles() {
  const std::string named = profileName();
  const std::string profile = named.empty() ? "default" : named;
  // Set as soon as either file has the section, even one without keys. A named profile that only
  // sets a region thus falls through to the next provider, while a name found in neither file
  // throws below.
  bool profileSeen = false;
  if (auto ini = readIni(credentialsFile())) {
    auto it = ini->find(profile);
    if (it != ini->end()) {
      profileSeen = true;
      if (auto c = fromSection(it->second, "shared-credentials-file")) return c;
    }
  }
  if (auto ini = readIni(configFile())) {
    if (auto section = configProfile(*ini, profile)) {
      profileSeen = true;
      if (auto c = fromSection(*section, "config-file")) return c;
    }
  }
  if (!named.empty() && !profileSeen)
    throw CredentialsError("The config profile (" + named + ") could not be found");
  return std::nullopt;
}

// Credentials in the JSON form both the container agent and the instance metadata answer with.
std::optional<Credentials> parseCredentialsJson(const std::string& body) {
  Json j;
  try {
    j = loadsPy(body);
  } catch (const ValueError&) {
    // Malformed JSON is not an error at this level: fromContainer turns the nullopt into a failure
    // message, fromInstanceMetadata passes it on.
    return std::nullopt;
  }
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // An answer without "Code" is accepted; one that has it must say "Success". A missing "Token" is
  // let through as an empty session token, but both keys are required.
  if (j.contains("Code") && text("Code") != "Success") return std::nullopt;
  Credentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token")};
  if (c.accessKeyId.empty() || c.secretAccessKey.empty()) return std::nullopt;
  return c;
}

std::string hostOf(const std::string& url, std::string* scheme) {
  auto s = url.find("://");
  if (s == std::string::npos) return "";
  *scheme = platform::asciiLower(url.substr(0, s));
  std::string authority = url.substr(s + 3, url.find_first_of("/?#", s + 3) - (s + 3));
  authority =
      authority.substr(authority.rfind('@') == std::string::npos ? 0 : authority.rfind('@') + 1);
  // An IPv6 literal keeps its brackets, since cutting at the first colon would split the address;
  // allowedContainerUrl compares against the bracketed spelling.
  if (!authority.empty() && authority[0] == '[')
    return platform::asciiLower(authority.substr(0, authority.find(']') + 1));
  return platform::asciiLower(authority.substr(0, authority.find(':')));
}

// Plain http is only allowed to this machine or the container agent's link-local addresses:
// anything else could read the token and hand out credentials of its choosing.
bool allowedContainerUrl(const std::string& url) {
  std::string scheme;
  const std::string host = hostOf(url, &scheme);
  if (scheme == "https") return !host.empty();
  if (scheme != "http") return false;
  in_addr v4{};
  // inet_pton accepts only a dotted IPv4 address, so a host name that merely starts with "127."
  // does not match. After ntohl the first octet is the top byte, and the shift by 24 leaves it
  // alone, which admits all of 127.x.y.z.
  const bool loopbackV4 =
      inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  return host == "localhost" || loopbackV4 || host == "[::1]" || host == "169.254.170.2" ||
         host == "169.254.170.23" || host == "[fd00:ec2::23]";
}

http::Options metadataOptions(long seconds) {
  http::Options o;
  o.connectTimeoutSeconds = seconds;
  o.lowSpeedTimeSeconds = seconds;
  return o;
}

std::optional<Credentials> fromContainer() {
  const std::string relative = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI");
  const std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI");
  if (relative.empty() && full.empty()) return std::nullopt;
  const std::string source = "Error when retrieving credentials from container-role: ";
  http::Request req;
  // The relative form wins when both variables are set. Its host is fixed, so it skips the host
  // check, and no Authorization header is sent with it.
  req.url = relative.empty() ? full : "http://169.254.170.2" + relative;
  if (!relative.empty() && relative[0] != '/')
    throw CredentialsError(source + "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI must start with /");
  if (relative.empty()) {
    if (!allowedContainerUrl(full))
      throw CredentialsError(source +
                             "Unsupported host in AWS_CONTAINER_CREDENTIALS_FULL_URI. Can only "
                             "retrieve metadata from loopback, ECS or EKS hosts.");
    std::string token;
    const std::string tokenFile = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
    if (!tokenFile.empty()) {
      std::ifstream in(tokenFile);
      if (!in)
        throw CredentialsError(source + "cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
      std::ostringstream text;
      text << in.rdbuf();
      // The token file wins over the variable and is read on each call, so a replaced token is
      // picked up. Trimming removes a final newline, which the check below would otherwise refuse.
      token = trim(text.str());
    } else {
      token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    }
    // A line break inside a header value would end the header early. The token from the variable
    // is not trimmed, so even a trailing newline is refused there.
    if (token.find_first_of("\r\n") != std::string::npos)
      throw CredentialsError(source + "the authorization token contains a line break");
    if (!token.empty()) req.headers.emplace_back("Authorization", token);
  }
  req.headers.emplace_back("Accept", "application/json");

  // The agent can be briefly unavailable while a task starts: three tries, a second apart.
  std::string failure;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) sys::sleepFor(1.0);
    try {
      http::Response res = http::defaultTransport()->send(req, metadataOptions(2));
      if (res.status == 200) {
        if (auto c = parseCredentialsJson(res.body)) return c;
        failure = "Invalid JSON returned or missing credential fields";
      } else {
        failure = "Received non 200 response (" + std::to_string(res.status) +
                  ") from container metadata";
      }
      // A 200 with an unusable body ends the loop here, as do 3xx and 4xx answers, because the
      // status is below 500. Only 5xx, a status of 0 or less, and transport errors go round again,
      // and failure keeps the reason of the last try.
      if (res.status > 0 && res.status < 500) break;
    } catch (const http::TransportError& e) {
      failure = e.what();
    }
  }
  // Once a container URI is set, failing to use it is an error, so the chain does not go on to
  // instance metadata.
  throw CredentialsError(source + failure);
}

long envNumber(const char* name, long fallback) {
  const std::string v = env(name);
  if (v.empty()) return fallback;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // The whole text must be a positive number: "5" is taken, while "5s", "0" and "-1" give the
  // fallback. The attempt count is therefore at least 1.
  return (end && *end == '\0' && n > 0) ? n : fallback;
}

std::optional<Credentials> fromInstanceMetadata() {
  if (platform::asciiLower(env("AWS_EC2_METADATA_DISABLED")) == "true") return std::nullopt;
  std::string endpoint = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = "http://169.254.169.254";
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  const http::Options options = metadataOptions(envNumber("AWS_METADATA_SERVICE_TIMEOUT", 1));
  const long attempts = envNumber("AWS_METADATA_SERVICE_NUM_ATTEMPTS", 1);
  auto transport = http::defaultTransport();

  // Returns the first response with a status below 500, so a 404 comes back as a response and
  // callers must check the status. nullopt means that all attempts ended in a 5xx or a transport
  // error; there is no pause between them.
  auto fetch = [&](const http::Request& req) -> std::optional<http::Response> {
    for (long i = 0; i < attempts; ++i) {
      try {
        http::Response res = transport->send(req, options);
        if (res.status < 500) return res;
      } catch (const http::TransportError&) {
      }
    }
    return std::nullopt;
  };

  auto token = fetch({"PUT",
                      endpoint + "/latest/api/token",
                      {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                      ""});
  // Failures from here on return nullopt rather than throw, unlike in fromContainer: no
  // configuration promised that this service would answer.
  if (!token || token->status != 200 || token->body.empty()) return std::nullopt;
  const http::Headers auth{{"X-aws-ec2-metadata-token", trim(token->body)}};
  const std::string base = endpoint + "/latest/meta-data/iam/security-credentials/";

  auto roles = fetch({"GET", base, auth, ""});
  if (!roles || roles->status != 200) return std::nullopt;
  // Only the first line is used, so a body of "web\nbatch" selects "web".
  const std::string role = trim(roles->body.substr(0, roles->body.find('\n')));
  // The role becomes the last path segment of the next URL, where any of these characters would
  // change which resource is requested.
  if (role.empty() || role.find_first_of("/?#%") != std::string::npos) return std::nullopt;

  auto creds = fetch({"GET", base + role, auth, ""});
  if (!creds || creds->status != 200) return std::nullopt;
  return parseCredentialsJson(creds->body);
}

}  // namespace

Credentials defaultCredentials() {
  // The order of this list is the precedence. A new provider must have the same signature as the
  // others for the list to keep one element type.
  for (auto provider : {fromEnvironment, fromSharedFiles, fromContainer, fromInstanceMetadata})
    if (auto c = provider()) return *c;
  throw CredentialsError("Unable to locate credentials");
}

std::string defaultRegion() {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    std::string r = env(name);
    if (!r.empty()) return r;
  }
  const std::string named = profileName();
  if (auto ini = readIni(configFile())) {
    // A named profile that is not in the file is no error here, unlike in fromSharedFiles; the
    // region just stays "".
    if (auto section = configProfile(*ini, named.empty() ? "default" : named)) {
      auto it = section->find("region");
      if (it != section->end()) return it->second;
    }
  }
  return "";
}

}  // namespace platform::aws
