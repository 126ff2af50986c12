// The VantelmoorDNSProxy program on Linux: runs the provider on the Linux
// host until SIGTERM or SIGINT.
#pragma once

#include "command_line.h"

namespace vantelmoor::dnsproxy {

// Runs the proxy until SIGTERM or SIGINT; returns the exit status. Blocks
// SIGTERM, SIGINT and SIGHUP in the calling thread (before any thread
// starts, so every thread inherits the mask) and waits for them there;
// ignores SIGPIPE.
int runProxy(const CommandLine& commandLine);

// The whole program: parses argv, prints help or errors, runs the proxy.
int hostMain(int argc, char** argv);

}  // namespace vantelmoor::dnsproxy
