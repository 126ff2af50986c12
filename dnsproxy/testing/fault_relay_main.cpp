// fault_relay: the fault-injecting TCP relay as a program, for scripts.
//
// Usage: fault_relay UPSTREAM_PORT
// Prints the port it listens on (127.0.0.1), then reads one command per
// line from standard input and answers "ok" when it is done:
//   blackhole  every open connection goes silent (no FIN, no RST)
//   drop       every packet of every open connection is dropped in the
//              kernel (nftables; needs root): the client's bytes go
//              unacknowledged, as when the path is lost
//   reset      every open connection is reset
//   stop       new connections are refused and the open ones reset
//   start      listening again on the same port
// Ends at the end of its input.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>

#include "testing/fault_relay.h"

int main(int argc, char** argv) {
  unsigned port = 0;
  const std::string text = argc == 2 ? argv[1] : "";
  if (std::from_chars(text.data(), text.data() + text.size(), port).ec != std::errc{} ||
      port == 0 || port > 65535) {
    std::fprintf(stderr, "usage: fault_relay UPSTREAM_PORT\n");
    return 2;
  }
  vantelmoor::dnsproxy::testing::FaultRelay relay(static_cast<std::uint16_t>(port));
  std::cout << relay.port() << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command == "blackhole") {
      relay.blackHoleOpenConnections();
    } else if (command == "drop") {
      if (!relay.dropOpenConnectionsInTheKernel()) {
        std::cout << "error: cannot drop packets (needs root and nft)" << std::endl;
        continue;
      }
    } else if (command == "reset") {
      relay.resetOpenConnections();
    } else if (command == "stop") {
      relay.stopListening();
      relay.resetOpenConnections();
    } else if (command == "start") {
      if (!relay.startListening()) {
        std::cout << "error: port taken" << std::endl;
        continue;
      }
    } else {
      std::cout << "error: unknown command" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
