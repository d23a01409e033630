// A loopback HTTP proxy in front of the AWS emulator for fault injection in process tests: every
// request goes on to the emulator unchanged, except those a rule catches, which get the rule's
// answer instead. Point one service at it (AWS_ENDPOINT_URL_STS=proxy.url()) and the others
// still reach the emulator directly.
//
//   FaultProxy proxy(test::moto().endpoint);
//   proxy.refuse({"Action=AssumeRole", "210987654321"}, 403,
//                FaultProxy::queryError("AccessDenied", "not allowed"));
//   proxy.answer("OvertureService.DescribeVirtualInterfaces", R"({"virtualInterfaces": []})");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orvik::test {

class FaultProxy {
 public:
  explicit FaultProxy(const std::string& upstream);  // "http://127.0.0.1:<port>"
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::string url() const;

  // A request whose body holds every one of `parts` (form-encoded, as sent) gets `status` and
  // `body` instead of the emulator's answer.
  void refuse(const std::vector<std::string>& parts, int status, const std::string& body);
  // A JSON-protocol request with this X-Amz-Target gets 200 and `body` (a service the emulator
  // lacks).
  void answer(const std::string& target, const std::string& body);

  // How many requests a rule caught so far.
  int caught() const;

  // Error bodies: the query protocol's (STS, ELBv2) and EC2's own.
  static std::string queryError(const std::string& code, const std::string& message);
  static std::string ec2Error(const std::string& code, const std::string& message);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvik::test
