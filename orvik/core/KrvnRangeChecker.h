// The check of a VPC's existing subnets against the address range configured for its new spoke
// gateway: `krvn_cidr` (one range) or `krvn_cidrs` (a list), read through RunScope's VPC
// look-up. A chain of two checkers; each overlap is logged at ERROR on the logger
// "orvik.core.KrvnRangeChecker" and the caller carries on.
#pragma once

#include <string>
#include <vector>

#include "platform/net/ip.h"
#include "platform/value/json_fwd.h"

namespace orvik::core {

// The ranges of a text that joins them by ",", as every range list of the configuration is
// read: each piece with the blanks (spaces, tabs) around it cut, so "a, b" is "a,b". Pieces
// are not parsed; an empty one stays empty, for the parser to refuse.
std::vector<std::string> rangeTexts(const std::string& joined);

// The one reading of a `krvn_cidr` setting, for every reader: one CIDR, or the two ranges of a
// gateway pair written as one text separated by ",". Each part is trimmed of blanks and parsed
// strictly; a value that is not text, more than two parts, or a part that is no network throws
// platform::ValueError. krvnCidrParts gives the trimmed texts, krvnCidrRanges the networks.
std::vector<std::string> krvnCidrParts(const platform::Json& value);
std::vector<platform::net::IpNetwork> krvnCidrRanges(const platform::Json& value);

// The setting as the readers take it: null stays null, the ranges are joined by "," without
// blanks.
platform::Json krvnCidrText(const platform::Json& value);

// Adds the ranges of a `krvn_cidr` setting to the list `cidrs` and sorts it by text: one range
// as written, each range of a pair as its own entry.
void appendKrvnRanges(platform::Json& cidrs, const platform::Json& krvn);

class Validator {
 public:
  virtual ~Validator() = default;
  // Links `validator` after this one and returns it, so that calls can be chained.
  virtual Validator* set_next(Validator* validator) = 0;
  virtual void validate(const platform::net::IpNetwork& subnet_cidr_ipaddr) = 0;
};

class AbstractValidator : public Validator {
 public:
  // The link is not owned: the chain's links live as long as the process.
  Validator* set_next(Validator* validator) override;
  // Passes the subnet on to the next link, when there is one; subclasses call it to pass on.
  void validate(const platform::net::IpNetwork& subnet_cidr_ipaddr) override = 0;

 protected:
  Validator* _next_validator = nullptr;
};

// First link. With `krvn_cidr` null it passes on; otherwise it parses the range or ranges (an
// invalid one throws platform::ValueError whatever `add_vpc_cidr` holds) and, only when
// `add_vpc_cidr` is false (or a number equal to 0), logs one overlap per range that the subnet
// overlaps. It never passes on while `krvn_cidr` is set.
class KrvnRangeChecker : public AbstractValidator {
 public:
  void validate(const platform::net::IpNetwork& subnet_cidr_ipaddr) override;
};

// Second link. With `krvn_cidrs` null or empty it passes on; otherwise it logs one record per
// entry that overlaps the subnet, in list order. An invalid entry throws platform::ValueError
// after the entries before it were checked.
class KrvnCidrListValidator : public AbstractValidator {
 public:
  void validate(const platform::net::IpNetwork& subnet_cidr_ipaddr) override;
};

// Holder of the chain KrvnRangeChecker -> KrvnCidrListValidator, built once; never instantiated.
class KrvnCidrValidation {
 public:
  KrvnCidrValidation() = delete;
  // The chain head; always the same object.
  static Validator* getKrvnRangeChecker();
};

}  // namespace orvik::core
