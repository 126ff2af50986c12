/*
 * Picks free loopback ports, then runs a shell script that starts unbound in a private temporary
 * directory, and runs it again with stop when the object goes. The directory ties the two
 * together: it holds the start log, is passed to both script calls and is deleted last, so an
 * empty dir_ means there is nothing to undo.
 */
#include "testing/unbound_doh.h"

#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace vantelmoor::dnsproxy::testing {

std::uint16_t freeLoopbackPort() {
  boost::asio::io_context ioc;
  // Port 0 makes the kernel choose; the acceptor closes on return, leaving the number free to
  // bind.
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

UnboundDoH::UnboundDoH() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vantelmoor-unbound-XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return;
  dir_ = pattern;
  dohPort_ = freeLoopbackPort();
  const std::uint16_t dnsPort = freeLoopbackPort();
  const std::string command = std::string("bash '") + VANTELMOOR_UNBOUND_DOH_SCRIPT + "' start '" +
                              dir_ + "' " + std::to_string(dohPort_) + " " +
                              std::to_string(dnsPort) + " >'" + dir_ + "/start.log' 2>&1";
  started_ = std::system(command.c_str()) == 0;
}

UnboundDoH::~UnboundDoH() {
  if (dir_.empty()) return;
  const std::string command = std::string("bash '") + VANTELMOOR_UNBOUND_DOH_SCRIPT + "' stop '" +
                              dir_ + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) {
    // Nothing more to do: the directory goes anyway.
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string UnboundDoH::url() const {
  return "https://127.0.0.1:" + std::to_string(dohPort_) + "/dns-query";
}

}  // namespace vantelmoor::dnsproxy::testing
