// unbound as a local DoH server for tests (testing/unbound-doh.sh): started
// on free loopback ports with a fresh certificate, stopped with the object.
#pragma once

#include <cstdint>
#include <string>

namespace vantelmoor::dnsproxy::testing {

class UnboundDoH {
 public:
  // Starts unbound; started() says whether it came up (it may be missing).
  UnboundDoH();
  ~UnboundDoH();
  UnboundDoH(const UnboundDoH&) = delete;
  UnboundDoH& operator=(const UnboundDoH&) = delete;

  bool started() const { return started_; }
  std::uint16_t dohPort() const { return dohPort_; }
  std::string url() const;
  // The CA certificate that verifies its DoH endpoint.
  std::string caFile() const { return dir_ + "/ca.pem"; }

 private:
  std::string dir_;
  std::uint16_t dohPort_ = 0;
  bool started_ = false;
};

// A loopback TCP port free at the time of the call.
std::uint16_t freeLoopbackPort();

}  // namespace vantelmoor::dnsproxy::testing
