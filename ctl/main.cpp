// vantelmoorctl: controls the local vantelmoor-daemon from a terminal.
#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ctl.h"

int main(int argc, char** argv) {
  // A closed output pipe (watch | head) ends us through a write error.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto env = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return vantelmoor::ctl::runCtl(args, env, std::cin, std::cout, std::cerr);
}
