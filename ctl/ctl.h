// vantelmoorctl: the daemon's control API from a terminal or a script.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "command_line.h"
#include "daemon_client.h"

namespace vantelmoor::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;           // carried out (whatever the state but "error")
inline constexpr int kExitRefused = 1;      // state "error", a refused request, a wait timed out
inline constexpr int kExitUsage = 2;        // command line, token file
inline constexpr int kExitUnreachable = 3;  // no connection, or it broke

// Runs one command line (without the program name): records on out, errors
// as one line each on err, import's "-" reads in. Blocks until done; watch
// runs until the stream ends. Returns the exit status.
// How to reach the daemon for the command: its socket (--socket, else the
// default one when it exists and no --port was given) or TCP port, the
// time-outs, and the users the token may be sent to.
ClientOptions clientOptions(const CtlCommand& c);

int runCtl(const std::vector<std::string>& args, const EnvLookup& env, std::istream& in,
           std::ostream& out, std::ostream& err);

}  // namespace vantelmoor::ctl
