// A transport that answers AWS requests from a script and records them, for tests of the
// layers above platform::aws::Client.
#pragma once

#include <strings.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/aws/client.h"
#include "platform/http/http.h"
#include "platform/sys/sys.h"

namespace orvik::test {

inline platform::http::Response awsAnswer(int status, std::string body = "",
                                          platform::http::Headers headers = {}) {
  platform::http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Answers in order (the last one repeats); `respond`, when set, answers instead.
class ScriptedTransport : public platform::http::Transport {
 public:
  platform::http::Response send(const platform::http::Request& request,
                                const platform::http::Options&) override {
    requests.push_back(request);
    if (respond) return respond(request);
    if (answers.empty()) throw platform::http::TransportError("no answer queued");
    platform::http::Response r = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return r;
  }
  std::string header(std::size_t i, const std::string& name) const {
    for (const auto& [k, v] : requests.at(i).headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return "";
  }
  std::deque<platform::http::Response> answers;
  std::function<platform::http::Response(const platform::http::Request&)> respond;
  std::vector<platform::http::Request> requests;
};

// A client of `service` whose requests go to `transport` at a fixed endpoint, with fixed
// credentials, clock and jitter.
inline platform::aws::Client scriptedClient(const std::string& service,
                                            std::shared_ptr<ScriptedTransport> transport,
                                            const std::string& region = "us-east-1") {
  platform::aws::ClientOptions o;
  o.transport = std::move(transport);
  o.endpointUrl = "https://aws.test";
  o.jitter = [] { return 0.5; };
  o.clock = [] { return std::chrono::system_clock::from_time_t(1440938160); };
  return platform::aws::Client(service, region, {"AKIDEXAMPLE", "secret", ""}, o);
}

// Records sleeps instead of sleeping, for the lifetime of the object.
class RecordedSleeps {
 public:
  RecordedSleeps()
      : previous_(platform::sys::setSleeper([this](double s) { seconds.push_back(s); })) {}
  ~RecordedSleeps() { platform::sys::setSleeper(previous_); }
  RecordedSleeps(const RecordedSleeps&) = delete;
  RecordedSleeps& operator=(const RecordedSleeps&) = delete;
  std::vector<double> seconds;

 private:
  platform::sys::Sleeper previous_;
};

}  // namespace orvik::test
