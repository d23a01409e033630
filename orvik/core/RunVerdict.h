// The run's verdict: the exit status that the tools which report it end with.
#pragma once

namespace orvik::core {

// One instance per process, created on first use with status 0. Nothing resets it: the first
// record of level ERROR or above that reaches FaultTally sets 40, and later ones store 40 again.
class RunVerdict {
 public:
  static RunVerdict& instance();
  static RunVerdict& get() { return instance(); }

  int getStatus() const { return status_; }
  // Stored unchecked.
  void setStatus(int status) { status_ = status; }

  RunVerdict(const RunVerdict&) = delete;
  RunVerdict& operator=(const RunVerdict&) = delete;

 private:
  RunVerdict() = default;
  int status_ = 0;
};

}  // namespace orvik::core
