/*
 * Turns the argument list and the environment into either a CtlCommand or text to print with an
 * exit status. parseCommandLine first loops over the arguments to collect flags, the command and
 * the positional arguments. The checks that need the whole line come after the loop: the command's
 * arguments, the token file, and the choice between socket and port. The first problem found ends
 * the parse through usageError, so a result holds a command only when every check has passed. The
 * environment is read through the EnvLookup that the caller hands in.
 */
#include "command_line.h"

#include <charconv>
#include <string_view>

#include "common/portal_minutes.h"
#include "common/version.h"
#include "terminal_text.h"

namespace vantelmoor::ctl {
namespace {

// Printed directly after the help of the chosen command, or after the main help. The defaults are
// plain text here, so the port and the two paths have to be kept equal to kDefaultPort,
// kDefaultTokenFile and kDefaultSocket by hand.
constexpr std::string_view kGlobalFlags =
    "Global flags (before or after the command):\n"
    "  --token-file PATH  the daemon's token (default: $VANTELMOOR_TOKEN_FILE, else\n"
    "                     /etc/vantelmoor/token)\n"
    "  --socket PATH      the daemon's control socket (default: $VANTELMOOR_SOCKET,\n"
    "                     else /run/vantelmoor/control.sock when it exists)\n"
    "  --port N           TCP on 127.0.0.1 instead (default: $VANTELMOOR_PORT, else\n"
    "                     49172 when there is no socket)\n"
    "  --timeout SECONDS  wait at most this long for an answer (default 30); for\n"
    "                     watch, the longest silence of the stream (default 45)\n"
    "\n"
    "Exit status: 0 done (whatever the state, \"error\" aside), 1 the state is \"error\",\n"
    "the daemon refused the request or a wait timed out, 2 usage error, 3 the daemon\n"
    "cannot be reached, does not answer in time, sends more than 1 MiB at once or\n"
    "is not the daemon's user.\n";

// Ends in an empty line, as the help of each command does, because kGlobalFlags follows without a
// separator of its own.
constexpr std::string_view kMainHelp =
    "usage: vantelmoorctl [--token-file PATH] [--socket PATH | --port N] COMMAND [ARGS]\n"
    "\n"
    "Controls the local vantelmoor-daemon.\n"
    "\n"
    "Commands:\n"
    "  status [--json]                the tunnel's status record\n"
    "  import FILE [--name NAME]      import a wg-quick style configuration\n"
    "  connect [NAME] [--wait [SECONDS]]\n"
    "                                 bring the tunnel up (with stored config NAME)\n"
    "  disconnect                     take the tunnel down\n"
    "  watch [--json]                 print the record, then every change\n"
    "  list [--json]                  the stored configurations (* the active one)\n"
    "  use NAME                       make stored config NAME the active one\n"
    "  remove NAME                    remove stored config NAME\n"
    "  doctor [--dns ADDR[:PORT]]     check the daemon, helper, tunnel and DNS set-up\n"
    "  portal [open [--minutes N]]    a captive portal's hole in the kill switch\n"
    "\n"
    "\"vantelmoorctl COMMAND --help\" describes a command; \"vantelmoorctl --version\"\n"
    "prints the version.\n\n";

constexpr std::string_view kStatusHelp =
    "usage: vantelmoorctl status [--json]\n"
    "\n"
    "Prints the tunnel's status record: state, configuration, interface, endpoint,\n"
    "latest handshake, while connected with the configuration's DNS a dns line\n"
    "(\"split: corp.test (systemd-resolved)\": only those names go to the tunnel's\n"
    "servers; \"full (resolv.conf)\": every name does), and last error. --json prints\n"
    "the record as the daemon sends it, one JSON object on one line.\n\n";

constexpr std::string_view kImportHelp =
    "usage: vantelmoorctl import FILE [--name NAME]\n"
    "\n"
    "Imports a wg-quick style configuration ([Interface] and [Peer]) from FILE, or\n"
    "from standard input when FILE is \"-\", and prints the resulting record. NAME,\n"
    "the configuration's display name, defaults to FILE's name; it is required with\n"
    "\"-\".\n\n";

// The 60 in this text repeats kDefaultWaitSeconds and has to change together with it.
constexpr std::string_view kConnectHelp =
    "usage: vantelmoorctl connect [NAME] [--wait [SECONDS]]\n"
    "\n"
    "Brings the tunnel up with the imported configuration and prints the resulting\n"
    "record. With NAME, first makes the stored configuration NAME the active one\n"
    "(as \"use NAME\"; not while connected). With --wait, follows the daemon's status events until "
    "the state is\n"
    "\"connected\" (exit 0) or \"error\" (exit 1), for at most SECONDS (default 60;\n"
    "exit 1 when the time runs out).\n\n";

constexpr std::string_view kDisconnectHelp =
    "usage: vantelmoorctl disconnect\n"
    "\n"
    "Takes the tunnel down and prints the resulting record.\n\n";

constexpr std::string_view kWatchHelp =
    "usage: vantelmoorctl watch [--json]\n"
    "\n"
    "Prints the current record, then one line for every change, until interrupted.\n"
    "--json prints each record as one JSON line. Exits 3 when the daemon ends the\n"
    "stream (it shut down).\n\n";

constexpr std::string_view kListHelp =
    "usage: vantelmoorctl list [--json]\n"
    "\n"
    "Lists the stored configurations, one name a line, \"*\" before the active one\n"
    "(the daemon keeps every imported configuration under its name). --json prints\n"
    "the daemon's answer, {\"configs\":[{\"name\":...,\"active\":...}]}.\n\n";

constexpr std::string_view kUseHelp =
    "usage: vantelmoorctl use NAME\n"
    "\n"
    "Makes the stored configuration NAME the active one, as importing it again\n"
    "would, and prints the resulting record. Refused while connected.\n\n";

constexpr std::string_view kRemoveHelp =
    "usage: vantelmoorctl remove NAME\n"
    "\n"
    "Removes the stored configuration NAME; the active one cannot be removed.\n\n";
constexpr std::string_view kDoctorHelp =
    "usage: vantelmoorctl doctor [--dns ADDR[:PORT]]\n"
    "\n"
    "Checks, one line each, \"ok\" or what to do: the token file (readable, no access\n"
    "for others), that the daemon answers, that it found its helper, the WireGuard\n"
    "runtime (kernel module or wireguard-go), /dev/net/tun, how DNS is managed here\n"
    "(systemd-resolved, resolvconf or a plain /etc/resolv.conf), the kill switch's\n"
    "nftables table (as root), and that a DNS proxy answers a query on ADDR:PORT\n"
    "(default 127.0.0.1:53). Exit status 0 when every check is ok, else 1.\n\n";

constexpr std::string_view kPortalHelp =
    "usage: vantelmoorctl portal [status | open [--minutes N]]\n"
    "\n"
    "For a network whose captive portal must be answered before the tunnel can\n"
    "reach its peer, while the kill switch is on. \"portal open\" opens a hole in the\n"
    "kill switch for N minutes (default 5, at most 15): DNS to the uplink's own\n"
    "servers and TCP 80 and 443 to any address, so that a browser can log in.\n"
    "It closes at the deadline or at the first handshake through the tunnel,\n"
    "whichever comes first, and with a disconnect. A hole is a hole: while it is\n"
    "open, anything on this machine can reach any address on TCP 80 and 443\n"
    "outside the tunnel. The daemon logs who asked. \"portal\" or \"portal status\"\n"
    "prints whether it is open and until when.\n\n";

// Without a command, as for a bare --help, the main help is the answer. The switch has no default
// label, so a compiler that warns about unhandled enumerators can point at a Subcommand added
// without a help text.
std::string_view helpFor(std::optional<Subcommand> c) {
  if (!c) return kMainHelp;
  switch (*c) {
    case Subcommand::kStatus:
      return kStatusHelp;
    case Subcommand::kImport:
      return kImportHelp;
    case Subcommand::kConnect:
      return kConnectHelp;
    case Subcommand::kDisconnect:
      return kDisconnectHelp;
    case Subcommand::kWatch:
      return kWatchHelp;
    case Subcommand::kList:
      return kListHelp;
    case Subcommand::kUse:
      return kUseHelp;
    case Subcommand::kRemove:
      return kRemoveHelp;
    case Subcommand::kDoctor:
      return kDoctorHelp;
    case Subcommand::kPortal:
      return kPortalHelp;
  }
  return kMainHelp;
}

// The match is exact and case-sensitive. A command added here also needs an enumerator and a case
// in helpFor, and a branch in parseCommandLine if it takes arguments: the last branch there
// refuses positional arguments for commands not handled before it.
std::optional<Subcommand> commandNamed(std::string_view name) {
  if (name == "status") return Subcommand::kStatus;
  if (name == "import") return Subcommand::kImport;
  if (name == "connect") return Subcommand::kConnect;
  if (name == "disconnect") return Subcommand::kDisconnect;
  if (name == "watch") return Subcommand::kWatch;
  if (name == "list") return Subcommand::kList;
  if (name == "use") return Subcommand::kUse;
  if (name == "remove") return Subcommand::kRemove;
  if (name == "doctor") return Subcommand::kDoctor;
  if (name == "portal") return Subcommand::kPortal;
  return std::nullopt;
}

// Parses the whole of text as a number from min to max, both included. from_chars skips no leading
// space and takes no "+", and stopping early counts as failure: "60s" leaves end at the "s" and
// gives nullopt. Empty text and a value too large for T come back as an error in ec.
template <class T>
std::optional<T> number(std::string_view text, T min, T max) {
  T v{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The range test is written as a negated "inside" because a double can parse as NaN, for which
  // both comparisons are false; "v < min || v > max" would let it through.
  if (ec != std::errc() || end != text.data() + text.size() || !(v >= min && v <= max)) {
    return std::nullopt;
  }
  return v;
}

// Leaves command empty, which tells runCtl that there is only text to print.
ParseResult usageError(const std::string& message) {
  ParseResult r;
  // The message quotes the command line, which may hold anything.
  r.err = "vantelmoorctl: " + terminalSafe(message) + " (see vantelmoorctl --help)\n";
  r.exitCode = 2;
  return r;
}

}  // namespace

ParseResult parseCommandLine(const std::vector<std::string>& args, const EnvLookup& env) {
  std::optional<Subcommand> command;
  CtlCommand c;
  std::optional<std::string> tokenFile;
  std::optional<std::string> port;
  std::optional<std::string> socket;
  std::optional<std::string> timeout;
  // Arguments after the command that are not flags. How many are allowed depends on the command,
  // so they are judged after the loop.
  std::vector<std::string> positional;
  // Kept as text until the loop is done, since "portal --minutes 5 open" names the action only
  // after the flag.
  std::optional<std::string> minutes;
  bool help = false;

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // An empty string and a lone "-" count as positional, because import uses "-" for standard
    // input. The first positional argument is the command and the later ones belong to it.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!command) {
        command = commandNamed(arg);
        if (!command) return usageError("unknown command \"" + arg + "\"");
      } else {
        positional.push_back(arg);
      }
      continue;
    }
    std::optional<std::string> inlineValue;
    // Splits at the first "=", so "--name=a=b" gives the value "a=b". Positional arguments have
    // left the loop body by now and keep their "=".
    if (const auto eq = arg.find('='); eq != std::string::npos) {
      inlineValue = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // The value of a flag that needs one: inline, or the next argument.
    auto value = [&]() -> std::optional<std::string> {
      // An inline value wins even when it is empty. Otherwise ++i consumes the next argument,
      // whatever it begins with, so that the loop does not read it again as a flag or a positional
      // argument. Calling this twice for one flag could consume two arguments.
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    // Returns at once: what follows --version is not looked at, and no command is needed.
    if (arg == "--version") {
      ParseResult r;
      r.out = std::string("vantelmoorctl ") + common::kVersion + "\n";
      return r;
    }
    if (arg == "-h" || arg == "--help") {
      // Only noted here, since the command may still follow: "--help status" has to find the help
      // of status.
      help = true;
    } else if (arg == "--token-file" || arg == "--port" || arg == "--name" || arg == "--socket" ||
               arg == "--timeout") {
      auto v = value();
      if (!v) return usageError(arg + " needs a value");
      if (arg == "--token-file") tokenFile = v;
      if (arg == "--port") port = v;
      if (arg == "--socket") socket = v;
      if (arg == "--timeout") timeout = v;
      if (arg == "--name") {
        // A command's own flags have to come after it. Until the command is seen the optional is
        // empty and unequal to every Subcommand, so "--name x import f" ends here, while the
        // global flags work in either place.
        if (command != Subcommand::kImport) return usageError("--name belongs to import");
        c.name = v;
      }
    } else if (arg == "--dns") {
      if (command != Subcommand::kDoctor) return usageError("--dns belongs to doctor");
      auto v = value();
      if (!v || v->empty()) return usageError("--dns needs a value");
      c.dns = *v;
    } else if (arg == "--minutes") {
      if (command != Subcommand::kPortal) return usageError("--minutes belongs to portal open");
      minutes = value();
      if (!minutes) return usageError("--minutes needs a value");
    } else if (arg == "--json") {
      if (command != Subcommand::kStatus && command != Subcommand::kWatch &&
          command != Subcommand::kList) {
        return usageError("--json belongs to status, watch and list");
      }
      c.json = true;
    } else if (arg == "--wait") {
      if (command != Subcommand::kConnect) return usageError("--wait belongs to connect");
      // Stands when --wait comes without a value; a value found below replaces it.
      c.waitSeconds = kDefaultWaitSeconds;
      std::optional<std::string> v = inlineValue;
      // An optional value: taken from the next argument only if it is a number.
      if (!v && i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') {
        v = args[++i];
      }
      if (v) {
        c.waitSeconds = number<int>(*v, 1, 86400);
        if (!c.waitSeconds) return usageError("--wait takes whole seconds from 1 to 86400");
      }
    } else {
      return usageError("unknown flag " + arg);
    }
  }

  // Comes before the checks on arguments, so "import --help" needs no FILE. An unknown flag or
  // command has already ended the parse by now.
  if (help) {
    ParseResult r;
    r.out = std::string(helpFor(command)) + std::string(kGlobalFlags);
    return r;
  }
  if (!command) return usageError("missing command");
  c.command = *command;

  if (c.command == Subcommand::kImport) {
    if (positional.size() != 1) return usageError("import takes one FILE (\"-\": standard input)");
    c.file = positional[0];
    // Standard input has no file name from which import could derive the display name.
    if (c.file == "-" && !c.name) return usageError("import from standard input needs --name");
    if (c.name && c.name->empty()) return usageError("--name must not be empty");
  } else if (c.command == Subcommand::kUse || c.command == Subcommand::kRemove) {
    if (positional.size() != 1 || positional[0].empty()) {
      return usageError(std::string(c.command == Subcommand::kUse ? "use" : "remove") +
                        " takes one NAME (see vantelmoorctl list)");
    }
    // The same field that --name fills for import; which meaning it has follows from the command.
    c.name = positional[0];
  } else if (c.command == Subcommand::kPortal) {
    if (positional.size() > 1 ||
        (positional.size() == 1 && positional[0] != "open" && positional[0] != "status")) {
      return usageError("portal takes \"open\" or \"status\"");
    }
    // Plain "portal" and "portal status" both leave this false and so ask for the same thing.
    c.portalOpen = positional.size() == 1 && positional[0] == "open";
    // The loop could only check that the command was portal; whether it opens the hole is known
    // just now.
    if (minutes && !c.portalOpen) return usageError("--minutes belongs to portal open");
    // The result holds either the text of a problem or the minutes. This also runs without
    // --minutes, where the argument is an empty optional.
    auto parsed = common::parsePortalMinutes(minutes);
    if (auto* problem = std::get_if<std::string>(&parsed)) return usageError(*problem);
    c.portalMinutes = std::get<int>(parsed);
  } else if (c.command == Subcommand::kConnect && positional.size() == 1) {
    if (positional[0].empty()) return usageError("the NAME of connect must not be empty");
    c.name = positional[0];
  } else if (!positional.empty()) {
    // connect with exactly one argument was handled above, so a connect that gets here has at
    // least two, and the second is the surplus one: "connect a b" names "b". The other commands
    // that get here take none, so their first is named.
    const bool connectName = c.command == Subcommand::kConnect;  // its first one is NAME
    return usageError("unexpected argument \"" + positional[connectName ? 1 : 0] + "\"");
  }

  // The variable is asked only when the flag is absent. An empty value from either source gives
  // the default path.
  if (!tokenFile) tokenFile = env("VANTELMOOR_TOKEN_FILE");
  if (!tokenFile || tokenFile->empty()) tokenFile = kDefaultTokenFile;
  c.tokenFile = *tokenFile;

  // Only the two flags can conflict. The environment has not been read yet, so --port together
  // with VANTELMOOR_SOCKET is accepted and the flag decides.
  if (socket && port) return usageError("--socket and --port exclude each other");
  if (socket && socket->empty()) return usageError("--socket must not be empty");
  if (timeout) {
    auto t = number<double>(*timeout, 0.001, 86400);
    if (!t) return usageError("--timeout takes seconds from 0.001 to 86400");
    // Fractions of a millisecond are cut off: 2.5 becomes 2500 ms. The lower bound of 0.001 makes
    // the smallest result 1 ms, so a zero time-out cannot come from here.
    c.timeout = std::chrono::milliseconds(static_cast<std::int64_t>(*t * 1000));
  }
  // A flag beats both variables; the socket beats the port.
  if (!port && !socket) socket = env("VANTELMOOR_SOCKET");
  if (socket && !socket->empty()) c.socketPath = *socket;
  // Noted before port may be filled from the environment, so that the error below can name the
  // source of a bad number.
  const bool portFromEnv = !port;
  // VANTELMOOR_PORT is read only when no socket is known, so a bad value in it does not stop a
  // call that uses a socket. An empty VANTELMOOR_SOCKET leaves socketPath empty and lets the port
  // have its turn.
  if (!port && c.socketPath.empty()) port = env("VANTELMOOR_PORT");
  // Tells an explicit port from the default one. clientOptions needs the difference: with an
  // explicit port it does not look for the default socket, even if the number given equals
  // kDefaultPort.
  c.portGiven = port && !port->empty();
  if (port && !port->empty()) {
    auto p = number<int>(*port, 1, 65535);
    if (!p) {
      return usageError(std::string(portFromEnv ? "VANTELMOOR_PORT" : "--port") +
                        " must be a port number from 1 to 65535");
    }
    c.port = static_cast<std::uint16_t>(*p);
  }
  ParseResult r;
  r.command = c;
  return r;
}

}  // namespace vantelmoor::ctl
