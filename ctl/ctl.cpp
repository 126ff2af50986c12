/*
 * Runs one command against the daemon and turns the answer into output and an exit status. runCtl
 * parses the arguments, prints help or a usage error itself, hands doctor to runDoctor and leaves
 * the other commands to a Runner. The Runner reads the token, builds its client with it and sends
 * the requests. Answers pass through shared steps: failure reports a broken exchange, refused an
 * unwelcome HTTP status, and show or showList print a record or a list. Results go to out and
 * Runner's error messages to err, so a script can read out alone.
 */
#include "ctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <system_error>

#include "daemon_client.h"
#include "doctor.h"
#include "status_text.h"
#include "terminal_text.h"

namespace vantelmoor::ctl {
namespace {

using nlohmann::json;

std::int64_t nowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// Longer token files are not ours.
constexpr std::streamsize kTokenFileLimit = 64 * 1024;

// The token: the file's content without surrounding white space; it must
// be what an Authorization header can carry (printable ASCII, no spaces).
std::optional<std::string> readToken(const std::string& path, std::string& problem) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    problem = "cannot read token file " + path + ": " + std::generic_category().message(errno);
    return std::nullopt;
  }
  std::string token(static_cast<std::size_t>(kTokenFileLimit), '\0');
  // A file shorter than the buffer puts the stream in a failed state, which is expected here:
  // gcount tells how many bytes arrived, and the string is cut to that.
  f.read(token.data(), kTokenFileLimit);
  token.resize(static_cast<std::size_t>(f.gcount()));
  const auto first = token.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    problem = "token file " + path + " is empty";
    return std::nullopt;
  }
  // For " abc\n", first is 1 and the last other character is at 3, so three characters are kept.
  // The search from the end cannot fail, because first was found.
  token = token.substr(first, token.find_last_not_of(" \t\r\n") - first + 1);
  for (const char ch : token) {
    // Bytes from 0x80 up are refused whichever way char is signed: they are negative and so below
    // the space, or they are above "~". A line break inside the token is refused too, since it
    // would end the header line.
    if (ch <= ' ' || ch > '~') {
      problem = "token file " + path +
                " holds characters a token cannot have (printable ASCII without spaces)";
      return std::nullopt;
    }
  }
  return token;
}

// The last path element: "office.conf" for "/etc/wireguard/office.conf".
std::string baseName(const std::string& path) {
  // A path without a slash is returned whole; one that ends in a slash gives an empty string.
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Carries out one parsed command. It keeps references to the command and the streams, so they have
// to outlive it. Each command's method returns the exit status, having printed whatever there is
// to say.
class Runner {
 public:
  // The client starts with an empty token, because reading the token can fail and only run() can
  // report that as an exit status. No request may be sent before run() has replaced the client.
  Runner(const CtlCommand& c, std::istream& in, std::ostream& out, std::ostream& err)
      : c_(c), in_(in), out_(out), err_(err), client_(clientOptions(c), "") {}

  int run() {
    std::string problem;
    auto token = readToken(c_.tokenFile, problem);
    if (!token) return fail(kExitUsage, problem + " (--token-file or VANTELMOOR_TOKEN_FILE)");
    client_ = DaemonClient(clientOptions(c_), std::move(*token));
    switch (c_.command) {
      case Subcommand::kStatus:
        // The lines show the DNS report and the portal hole too; --json stays
        // the record of ten members, as clients that ask for neither get it.
        return record(client_.request(
            "GET", c_.json ? "/v1/wireguard/status" : "/v1/wireguard/status?include=dns&portal=1",
            "", std::nullopt));
      case Subcommand::kPortal:
        return portal();
      case Subcommand::kImport:
        return import();
      case Subcommand::kConnect:
        return connect();
      case Subcommand::kDisconnect:
        return record(client_.request("POST", "/v1/wireguard/disconnect", "", std::nullopt));
      case Subcommand::kWatch:
        return watch();
      case Subcommand::kList:
        return list();
      case Subcommand::kUse:
        return record(select());
      case Subcommand::kRemove:
        return remove();
      case Subcommand::kDoctor:
        break;  // runCtl runs it: it needs no token to begin with
    }
    return kExitUsage;
  }

 private:
  // Messages may quote the daemon: they reach the terminal made safe.
  int fail(int code, const std::string& message) {
    err_ << "vantelmoorctl: " << terminalSafe(message) << "\n";
    return code;
  }

  std::string where() const { return client_.where(); }

  // Maps each way an exchange can break to a message and an exit status. Only kTimedOut gives
  // kExitRefused; the other kinds mean that no usable daemon was reached and give
  // kExitUnreachable. connect --wait goes through timedOutOr instead, to word its own time-out.
  int failure(const ClientFailure& f) {
    switch (f.what) {
      case ClientFailure::Kind::kUnreachable:
        return fail(kExitUnreachable, "cannot reach vantelmoor-daemon on " + where() + ": " +
                                          f.text +
                                          " (is it running? --socket, --port, "
                                          "VANTELMOOR_SOCKET or VANTELMOOR_PORT)");
      case ClientFailure::Kind::kLost:
        return fail(kExitUnreachable,
                    "lost the connection to vantelmoor-daemon on " + where() + ": " + f.text);
      case ClientFailure::Kind::kTimedOut:
        return fail(kExitRefused, "timed out waiting for vantelmoor-daemon");
      case ClientFailure::Kind::kNoAnswer:
        return fail(kExitUnreachable, "vantelmoor-daemon on " + where() + " gave " + f.text +
                                          "; dropped the connection (--timeout)");
      case ClientFailure::Kind::kTooLarge:
        return fail(kExitUnreachable, "dropped the connection to " + where() + ": " + f.text);
      case ClientFailure::Kind::kUntrusted:
        return fail(kExitUnreachable, "refused to talk to " + where() + ": " + f.text);
    }
    return kExitUnreachable;
  }

  // A non-200 answer: the daemon refused the request.
  int refused(const HttpAnswer& a) {
    if (a.status == 401) {
      return fail(kExitRefused, "the daemon refused the token (HTTP 401); check --token-file");
    }
    std::string why;
    // With exceptions turned off, a body that is not JSON gives a discarded value, for which
    // is_object() is false. The message then has the HTTP status but no reason.
    const json body = json::parse(a.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string()) {
      why = ": " + body["error"].get<std::string>();
    }
    return fail(kExitRefused,
                "the daemon refused the request (HTTP " + std::to_string(a.status) + ")" + why);
  }

  // Prints a record; the exit status follows its state.
  int show(const std::string& text) {
    // The answer is checked before anything is printed, so a malformed one leaves out empty. A
    // record in the state "error" is still printed in full; its lastError then goes to err as
    // well, and the exit status is kExitRefused although the request itself succeeded.
    const json rec = json::parse(text, nullptr, false);
    if (!rec.is_object()) return fail(kExitRefused, "the daemon sent something that is no record");
    if (c_.json) {
      out_ << terminalJson(rec) << "\n";
    } else {
      out_ << statusBlock(rec, nowSeconds());
    }
    out_.flush();
    if (rec.value("state", "") == "error") {
      const auto e = rec.find("lastError");
      return fail(kExitRefused, e != rec.end() && e->is_string() ? e->get<std::string>()
                                                                 : "the state is \"error\"");
    }
    return kExitOk;
  }

  // The common end of commands that are answered with a record. The failure is checked first,
  // since an answer is only taken to be there when no failure is set.
  int record(const ExchangeResult& r) {
    if (r.failure) return failure(*r.failure);
    if (r.answer->status != 200) return refused(*r.answer);
    return show(r.answer->body);
  }

  int portal() {
    // The body can be put together by hand because its only value is an int and needs no escaping:
    // 5 minutes gives {"minutes":5}.
    const ExchangeResult r =
        c_.portalOpen ? client_.request("POST", "/v1/wireguard/portal/open",
                                        "{\"minutes\":" + std::to_string(c_.portalMinutes) + "}",
                                        std::nullopt)
                      : client_.request("GET", "/v1/wireguard/portal", "", std::nullopt);
    if (r.failure) return failure(*r.failure);
    // Tested before the general refusal, to say that the daemon lacks this feature rather than
    // that it turned the request down.
    if (r.answer->status == 404) {
      return fail(kExitRefused, "this vantelmoor-daemon has no portal hole (HTTP 404)");
    }
    if (r.answer->status != 200) return refused(*r.answer);
    const json answer = json::parse(r.answer->body, nullptr, false);
    if (!answer.is_object() || !answer.contains("portal") || !answer["portal"].is_object()) {
      return fail(kExitRefused, "the daemon sent something that is no portal answer");
    }
    out_ << "portal hole " << portalText(answer["portal"], nowSeconds()) << "\n";
    if (c_.portalOpen) {
      out_ << "It closes at the first handshake through the tunnel; until then anything on this "
              "machine can use TCP 80 and 443 outside the tunnel.\n";
    }
    out_.flush();
    return kExitOk;
  }

  int import() {
    std::string content;
    if (c_.file == "-") {
      content.assign(std::istreambuf_iterator<char>(in_), std::istreambuf_iterator<char>());
    } else {
      std::ifstream f(c_.file, std::ios::binary);
      if (!f) {
        return fail(kExitUsage,
                    "cannot read " + c_.file + ": " + std::generic_category().message(errno));
      }
      content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // The parser insists on --name when the file is "-", so baseName does not see that case.
    // "/etc/wireguard/office.conf" without --name is imported as "office.conf".
    const json body = {{"name", c_.name ? *c_.name : baseName(c_.file)}, {"content", content}};
    // By default dump throws on a string that is not valid UTF-8, and a file may hold any bytes.
    // The replace handler puts U+FFFD in place of the invalid ones, so the request can still be
    // sent.
    return record(client_.request("POST", "/v1/wireguard/config/import",
                                  body.dump(-1, ' ', false, json::error_handler_t::replace),
                                  std::nullopt));
  }

  // POST /v1/wireguard/configs/select with the name.
  ExchangeResult select() {
    const json body = {{"name", *c_.name}};
    return client_.request("POST", "/v1/wireguard/configs/select",
                           body.dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt);
  }

  int list() {
    const ExchangeResult r = client_.request("GET", "/v1/wireguard/configs", "", std::nullopt);
    if (r.failure) return failure(*r.failure);
    if (r.answer->status != 200) return refused(*r.answer);
    return showList(r.answer->body);
  }

  int showList(const std::string& body) {
    // Also prints the answer to remove, which is the list that is left. The body is parsed twice:
    // plain json sorts the members of an object by name, while ordered_json keeps them as
    // received.
    const json list = json::parse(body, nullptr, false);
    const std::optional<std::string> text = configListText(list);
    // --json keeps the daemon's member order ("name" before "active").
    const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(body, nullptr, false);
    // configListText also serves as the check of the list's form, so it is consulted for --json
    // too, although its text is not printed then.
    if (!text) return fail(kExitRefused, "the daemon sent something that is no list");
    if (c_.json) {
      out_ << terminalJson(ordered) << "\n";
    } else {
      out_ << *text;
    }
    out_.flush();
    return kExitOk;
  }

  // Whether name is the active stored configuration (then connect needs no
  // select, which would be refused while connected).
  bool isActive(const std::string& name) const {
    // Trouble of any kind counts as "not active". connect then tries the select, whose own result
    // reports the problem, so no message is needed here.
    const ExchangeResult r = client_.request("GET", "/v1/wireguard/configs", "", std::nullopt);
    if (r.failure || r.answer->status != 200) return false;
    const json list = json::parse(r.answer->body, nullptr, false);
    if (!list.is_object() || !list.contains("configs") || !list["configs"].is_array()) return false;
    for (const auto& e : list["configs"]) {
      if (e.is_object() && e.value("name", "") == name && e.value("active", false)) return true;
    }
    return false;
  }

  int remove() {
    const json body = {{"name", *c_.name}};
    const ExchangeResult r =
        client_.request("POST", "/v1/wireguard/configs/remove",
                        body.dump(-1, ' ', false, json::error_handler_t::replace), std::nullopt);
    if (r.failure) return failure(*r.failure);
    if (r.answer->status != 200) return refused(*r.answer);
    return showList(r.answer->body);
  }

  // Selects the named configuration if need be, then sends the connect request. Without --wait the
  // record in the answer is printed and decides the exit status. With --wait that record is only
  // the first look: unless it already says "connected" or "error", the event stream is followed
  // until one of the two appears or the time runs out.
  int connect() {
    if (c_.name && !isActive(*c_.name)) {
      // Select first; a refused select (connected, unknown name) ends here.
      const ExchangeResult r = select();
      if (r.failure) return failure(*r.failure);
      if (r.answer->status != 200) return refused(*r.answer);
      const json rec = json::parse(r.answer->body, nullptr, false);
      // A usable record is not printed here, because connect prints one of its own later. Only a
      // malformed answer or the state "error" ends the command at this point, and show words both.
      if (!rec.is_object() || rec.value("state", "") == "error") return show(r.answer->body);
    }
    if (!c_.waitSeconds) {
      return record(client_.request("POST", "/v1/wireguard/connect", "", std::nullopt));
    }
    // One deadline covers the connect request and the events after it. With --wait 60, a request
    // that takes 10 s leaves 50 s for the stream. The steady clock keeps the limit right when the
    // system time is set.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(*c_.waitSeconds);
    ExchangeResult r = client_.request("POST", "/v1/wireguard/connect", "", until);
    if (r.failure) return timedOutOr(*r.failure);
    if (r.answer->status != 200) return refused(*r.answer);
    const json first = json::parse(r.answer->body, nullptr, false);
    const std::string state = first.is_object() ? first.value("state", "") : "";
    if (state == "connected" || state == "error") return show(r.answer->body);
    // Superseded or still under way: follow the events (the first one is
    // the current record, so nothing in between is missed).
    std::string last = r.answer->body;
    std::optional<int> code;
    // The callback returns true to go on and false to end the stream. It sets code just before it
    // returns false, so code tells afterwards whether a final state was seen. Intermediate states
    // and data that is not a JSON object are passed over without output.
    ExchangeResult w = client_.watch(
        [&](const std::string& data) {
          last = data;
          const json rec = json::parse(data, nullptr, false);
          const std::string s = rec.is_object() ? rec.value("state", "") : "";
          if (s != "connected" && s != "error") return true;
          code = show(data);
          return false;
        },
        until);
    if (code) return *code;
    // An answer here means that the daemon turned down the stream request itself. With neither
    // code nor answer, the stream ended through a failure, which the next line depends on.
    if (w.answer) return refused(*w.answer);
    return timedOutOr(*w.failure);
  }

  // Only for connect with --wait: the message reads waitSeconds, which has to be set.
  int timedOutOr(const ClientFailure& f) {
    if (f.what != ClientFailure::Kind::kTimedOut) return failure(f);
    return fail(kExitRefused,
                "the tunnel was not connected within " + std::to_string(*c_.waitSeconds) + " s");
  }

  // Prints records until the stream ends, since the callback never asks to stop. Each one is
  // flushed at once, so that a reader behind a pipe sees a change when it happens and not when a
  // buffer fills. There is no overall deadline; clientOptions sets the limit on silence if
  // --timeout was given.
  int watch() {
    ExchangeResult w = client_.watch(
        [&](const std::string& data) {
          const json rec = json::parse(data, nullptr, false);
          if (!rec.is_object()) return true;  // no record: nothing to show
          if (c_.json) {
            out_ << terminalJson(rec) << "\n";
          } else {
            out_ << statusLine(rec, nowSeconds());
          }
          out_.flush();
          return true;
        },
        std::nullopt);
    if (w.answer) return refused(*w.answer);
    if (w.failure) return failure(*w.failure);
    return kExitOk;
  }

  const CtlCommand& c_;
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  DaemonClient client_;
};

}  // namespace

// Who may receive the token: root, we ourselves, and the token file's
// owner. Each of them can read the token anyway; anyone else listening
// where the daemon should be is squatting.
static std::vector<uid_t> trustedUids(const std::string& tokenFile) {
  // Running as root simply lists 0 twice. If the token file cannot be examined, its owner is left
  // out and the first two entries remain. stat follows a symbolic link, so the owner of the file
  // it points to counts.
  std::vector<uid_t> uids{0, ::geteuid()};
  struct stat st {};
  if (::stat(tokenFile.c_str(), &st) == 0) uids.push_back(st.st_uid);
  return uids;
}

ClientOptions clientOptions(const CtlCommand& c) {
  ClientOptions o;
  o.port = c.port;
  o.socketPath = c.socketPath;
  // The default socket is tried only when neither a socket nor a port was asked for, and only if
  // the path exists; otherwise socketPath stays empty and the port applies. An explicit port thus
  // reaches TCP even while the default socket is there.
  if (o.socketPath.empty() && !c.portGiven && ::access(kDefaultSocket, F_OK) == 0) {
    o.socketPath = kDefaultSocket;
  }
  if (c.timeout) {
    o.answerTimeout = *c.timeout;
    o.silenceLimit = *c.timeout;
    // --timeout can shorten the time allowed for connecting but not lengthen it, whereas the two
    // limits above are replaced outright. With --timeout 120 the connect limit keeps its own value
    // if that is smaller.
    o.connectTimeout = std::min(o.connectTimeout, *c.timeout);
  }
  o.trustedUids = trustedUids(c.tokenFile);
  return o;
}

int runCtl(const std::vector<std::string>& args, const EnvLookup& env, std::istream& in,
           std::ostream& out, std::ostream& err) {
  ParseResult parsed = parseCommandLine(args, env);
  // No command means help, the version or a usage error. The parser fills just one of the two
  // texts, so writing both prints the right one.
  if (!parsed.command) {
    out << parsed.out;
    err << parsed.err;
    return parsed.exitCode;
  }
  // Has to branch off before Runner, whose run() gives up when the token file cannot be read,
  // while that file is one of the things doctor checks.
  if (parsed.command->command == Subcommand::kDoctor) {
    return runDoctor(*parsed.command, doctorSystemFromProcess(env), out);
  }
  // parsed stays alive until run() returns, which the Runner's reference to the command relies on.
  return Runner(*parsed.command, in, out, err).run();
}

}  // namespace vantelmoor::ctl
