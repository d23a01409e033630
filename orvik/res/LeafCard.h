// What is known of one spoke gateway on the controller: its name, private address, the
// transit gateway it is attached to and whether SNAT is on. The user fills the fields after
// construction.
#pragma once

#include <optional>
#include <string>

namespace platform::log {
class Logger;
}

namespace orvik::res {

class Spoke {
 public:
  Spoke();

  // True when the record holds a gateway: a private address or a transit attachment.
  bool isDefined() const;
  // Logs one line on the state of the record (ERROR when the address or the transit is
  // missing, INFO otherwise).
  void checkStatus() const;

  // The data field of that name ("transit_name", "private_ip", "gw_name"), for policies that
  // refer to the record's fields by name; nothing for any other name.
  std::optional<std::string> field(const std::string& name) const;

  std::string transit_name;
  std::string private_ip;
  std::string gw_name;
  std::optional<bool> snat;  // nothing where the controller's answer did not say
  platform::log::Logger* logger;
};

}  // namespace orvik::res
