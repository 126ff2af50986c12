// The VantelmoorDNSProxy command line and its provider configuration.
#include "command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "answer_cache.h"
#include "common/errno_text.h"
#include "common/unique_fd.h"
#include "common/utf8.h"

namespace vantelmoor::dnsproxy {

namespace {

// Turns the program's arguments into a CommandLine, and a CommandLine into the JSON options the
// provider is started with. parseCommandLine checks syntax and stops at the first error;
// configFromCommandLine then takes a base object, either from the file through loadProviderConfig
// and parseProviderConfig or from the single URL, and writes the given flags over it. Failures
// travel back as text, in the variant or in ConfigResult, and picking an exit status is left to
// the caller. Nothing is kept between calls, so the same CommandLine can be merged again, with the
// file read afresh. The size limit below is applied twice, once while reading and once before
// parsing.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

// Accepts plain decimal digits only. from_chars skips no blanks and takes no sign for an unsigned
// type, so "-1" is refused instead of wrapping to a huge count; empty text and a number too large
// for size_t come back as an error code.
std::optional<std::size_t> parseCount(const std::string& text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it can't use: "12x" yields 12 with end
  // pointing at the x. Comparing end with the end of the text is what refuses such input.
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Fractions and exponents are accepted, so "0.5" gives 500 ms and "1e3" gives 1000000 ms.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& text) {
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars also reads "inf" and "nan". A NaN compares false with both bounds and would slip
  // past them, hence the separate isfinite test. The bounds also keep the product in the return
  // statement far inside the range of int64_t.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) ||
      seconds < 0.001 || seconds > 86400) {
    return std::nullopt;
  }
  // Rounds to the nearest millisecond where a bare cast would cut off: 0.0019 gives 2, not 1. With
  // the lower bound of 0.001 the result is at least 1 ms, never a zero timeout.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000)));
}

}  // namespace

// The numbers in this text are typed in by hand and not built from the constants the parser uses,
// such as cache::kMaxCacheEntries or kMaxShards, so a changed limit or default has to be changed
// here too. The literal ends at the first closing parenthesis directly followed by a double quote;
// the text must not contain that pair.
std::string usageText() {
  return R"(Usage: VantelmoorDNSProxy (--provider-config FILE | --doh-url URL) [options]

Serves DNS over UDP and TCP on one address and forwards every query, unchanged,
as a DNS-over-HTTPS POST (RFC 8484) to one resolver URL (with --cache-size,
repeated questions are answered from memory).

Configuration (exactly one of):
  --provider-config FILE  JSON object holding the provider configuration:
                          {"VendorData": {"dohUrl": "https://..."}} or a top-level
                          {"dohUrl": "https://..."} (VendorData is tried first).
                          The URL must be absolute with the scheme written exactly
                          "https". "dns-query" is appended to its path unless the
                          path already ends with "/dns-query".
  --doh-url URL           Shorthand for a configuration {"dohUrl": URL}.

Fallback resolvers:
  --fallback-doh-url URL  A further resolver URL, used when the one in use
                          cannot be reached; repeat it for more (at most 8,
                          tried in the order given). Each follows the dohUrl
                          rules (exactly "https", "dns-query" appended). The
                          configuration key "fallbackDohUrls" (an array of
                          such texts) sits beside the dohUrl it backs up: in
                          VendorData when the dohUrl is taken from there, else
                          at the top level. Flags given replace the file's
                          array (also on SIGHUP); a malformed array or entry
                          refuses the start.
Upstream host name (when the URL names a host, not an IP address):
  --bootstrap-dns ADDR[:PORT][,ADDR[:PORT]...]
                          DNS servers that alone resolve the resolver URL's host
                          name (A and AAAA over UDP, TCP when truncated); the
                          system's resolver is then never asked. IPv4
                          "192.0.2.1:5353" or IPv6 "[2001:db8::1]:5353" or a bare
                          "2001:db8::1"; numeric only; port 1-65535, default 53.
                          Same as the configuration key "bootstrapDns" (an array
                          of such texts, in VendorData or at the top level,
                          VendorData first), which the flag replaces. A bad
                          value refuses the start (exit 1) or, on SIGHUP, the
                          reload. Without it the system's resolver is asked.
                          The addresses are kept for their TTL (at least 60 s;
                          60 s from the system's resolver), looked up again in
                          the background, and the last known ones stay in use
                          while that fails.

Answer cache and padding (both off by default: every query goes upstream as sent):
  --cache-size N          Keep up to N answers (0 to 10000000; default 0, no
                          cache; key "cacheSize"). Kept: answers with records
                          for their least TTL; NXDOMAIN and no-data answers
                          for their SOA's minimum (none without an SOA);
                          SERVFAIL for 5 s; never a truncated (TC) answer or
                          one that does not parse. Keys "cacheMinTtl" and
                          "cacheMaxTtl" (seconds, default 0 and 86400) clamp
                          the lifetimes. Keyed by name (any case), type,
                          class and the RD, CD, DO bits and EDNS presence;
                          queries with other EDNS options than cookies and
                          padding, or with more than a question, go upstream.
                          A hit carries the asker's ID and spelling, every TTL
                          lowered by its time in the cache. Identical queries
                          in flight share one upstream query. A hit in the
                          last tenth of its lifetime refreshes the entry in
                          the background, once. One store for every shard
                          (about 1 KiB per entry at most), least recently
                          used dropped first. No TTL handed out exceeds
                          cacheMaxTtl. Dropped when
                          SIGHUP brings other upstream URLs, and on an address
                          or route change.
                          Serve-stale: when the upstream fails or has not
                          answered within 1.8 s, an answer expired less than
                          "cacheStaleMaxAge" seconds ago (default 3600; 0:
                          never) goes out with TTL 30 while the query goes
                          on; after a failed refresh such answers go out at
                          once for 30 s. Stale answers may name addresses
                          that moved; keep the window short.
  --pad-queries           Pad every upstream query with EDNS(0) Padding to a
                          multiple of 128 bytes (key "padQueries": true), so
                          that the encrypted length tells less about the
                          name; costs up to 127 bytes a query. A client that
                          sent no OPT record gets its answer without one.
                          These keys sit in VendorData or at the top level
                          (VendorData first); flags replace them. A malformed
                          value refuses the start (exit 1) or the reload.

Metrics:
  --metrics-listen [ADDR:]PORT
                          Serve Prometheus text on http://ADDR:PORT/metrics
                          (ADDR numeric, 127.0.0.1 when left out; port 0 picks
                          one, logged): queries by transport, answers by
                          rcode, dropped messages by reason, cache hits,
                          misses, stale answers, prefetches and entries,
                          upstream exchanges by outcome, their latency
                          histogram, and the upstream URLs (a user name,
                          password or query value in them shown as "***").
                          Off by default. The endpoint has no
                          authentication: an address other than loopback is
                          logged as a warning. A client has 1 s to send its
                          request; at 64 open connections a new one closes
                          the oldest that has not.

Options:
  --listen ADDR:PORT      UDP and TCP listen address, IPv4 "127.0.0.1:5053" or
                          IPv6 "[::1]:5053"; numeric only; port 0 picks a free
                          port (logged). Default 127.0.0.1:5053.
  --max-udp-flows N       Live UDP flows (one per client address) at most;
                          default 4096.
  --max-tcp-connections N Live TCP connections at most (also kept under
                          RLIMIT_NOFILE); default 1024.
                          At either cap a new flow first ends the least
                          recently active one.
  --idle-timeout SECONDS  A flow with no traffic for this long ends; default 30.
  --shards N              Event loops (threads) serving the sockets, each with
                          its own sockets, flows and upstream connection(s);
                          default one per core, at most 4 (larger values count
                          as 4). The caps above are shared out among them.
  -h, --help              This text.
  --version               The version (alone on the command line).

Signals:
  SIGTERM, SIGINT         Stop the proxy (stop reason 1, logged as
                          "stopProxy reason=1") and exit 0.
  SIGHUP                  Read the configuration again (the file, or the
                          --doh-url value) and start the proxy with it: new flows
                          use the new resolver. A refused restart or an unreadable
                          file is logged and the running resolver is kept.

Log: one line per message on standard error,
  "<info|warning|error> net.vantelmoor.dnsproxy [<category>] <message>",
  categories "provider" (start, stop, relays), "doh" (resolver), "host"
  (sockets), "main" (signals, reloads).

Environment:
  SSL_CERT_FILE           PEM bundle of the CAs that verify the resolver's
                          certificate (default: the system's CA store).

Upstream connections: an HTTP/2 connection silent while a query is open for
4 x its smoothed round trip (at least 150 ms) gets a PING; with no byte back
within 3 x the round trip (at least 150 ms) it is closed and its unanswered
queries go again, once, on a fresh connection (within their own 10 s). One
reused after more than 10 s idle gets a PING that must be answered within
1 s. An HTTP/1.1 request (no PING there) that has heard nothing for 3 x the
round trip (at least 150 ms) is treated alike when the kernel shows its bytes
unacknowledged by the server's host as long; a slow server acknowledges them
and is waited for. GOAWAY, refused streams and used-up stream ids move
queries to a new connection. Failed connects back off
(0.1 s, growing x1.6 with jitter up to 5 s); TLS sessions are resumed. A
change of address or route (rtnetlink) retires every upstream connection.
With fallback URLs, one that cannot be connected to (connect or TLS handshake
fails), or whose connection dies and whose next one dies too within 10 s,
hands the waiting and re-sent queries to the next URL in order (after the
last, the first again); only when the last fails too do they fail. While a
fallback is in use, the first URL is probed (connect and handshake) after the
same backoff and takes the traffic back once it answers. Each switch is one
log line, category "doh", naming both URLs.

Each UDP flow queues at most 1,024 datagrams (all flows together 16 MiB);
TCP reads take up to 16 KiB at once.

Exit status: 0 after SIGTERM/SIGINT; 1 when the start is refused (no usable
dohUrl, a malformed fallbackDohUrls or an unusable bootstrapDns: the start
error is written to standard error), the configuration file cannot be read or
is not a JSON object, or the address cannot be listened on; 2 for a
command-line syntax error.
)";
}

// One pass from left to right. A repeated flag overwrites its earlier value, except
// --fallback-doh-url, which collects. A syntax error wins over help: "--help --bogus" returns the
// error, because help is acted on only after the loop.
std::variant<CommandLine, std::string> parseCommandLine(const std::vector<std::string>& args) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::optional<std::string> inlineValue;
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      inlineValue = flag.substr(eq + 1);
      flag.resize(eq);
    }
    if (flag == "--help" || flag == "-h") {
      if (inlineValue) return "--help takes no value";
      result.help = true;
      continue;
    }
    // Switches are dealt with before any value is fetched, so they never swallow the next
    // argument: in "--pad-queries 1" the "1" is looked at on its own and refused as unexpected.
    if (flag == "--pad-queries") {
      if (inlineValue) return "--pad-queries takes no value";
      result.padQueries = true;
      continue;
    }
    // Calling this may advance the loop index, so it must run at most once per flag. The next
    // argument is taken whatever it looks like, even with a leading dash.
    auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      return std::nullopt;
    };
    std::optional<std::string> text;
    // Each flag in this list needs its own branch further down. One added only here would fall
    // through to the last else there, be read as a count and end up in maxTcpConnections.
    if (flag == "--provider-config" || flag == "--doh-url" || flag == "--fallback-doh-url" ||
        flag == "--bootstrap-dns" || flag == "--listen" || flag == "--max-udp-flows" ||
        flag == "--max-tcp-connections" || flag == "--idle-timeout" || flag == "--shards" ||
        flag == "--cache-size" || flag == "--metrics-listen") {
      text = value();
      // Only a missing value is caught here. "--listen=" carries an empty one, which counts as
      // given and is passed on.
      if (!text) return flag + " needs a value";
    } else if (flag.rfind("-", 0) == 0) {
      return "unknown option " + flag;
    } else {
      return "unexpected argument \"" + flag + "\"";
    }
    if ((flag == "--doh-url" || flag == "--fallback-doh-url") && !common::isValidUtf8(*text)) {
      // It would reach the log and the metrics as it is.
      return flag + " needs a URL in UTF-8; this one holds bytes that are not";
    }
    if (flag == "--provider-config") {
      result.providerConfigPath = *text;
    } else if (flag == "--doh-url") {
      result.dohUrl = *text;
    } else if (flag == "--fallback-doh-url") {
      result.fallbackDohUrls.push_back(*text);
    } else if (flag == "--bootstrap-dns") {
      result.bootstrapDns = *text;  // checked by the provider, like the file's value
    } else if (flag == "--listen") {
      result.listen = *text;
    } else if (flag == "--metrics-listen") {
      result.metricsListen = *text;  // checked when the server starts
    } else if (flag == "--cache-size") {
      std::size_t entries = 0;
      // parseCount can't be used because zero is valid here. A zero is stored as a set optional,
      // which differs from the flag being absent: it later overrides a cacheSize from the file.
      auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), entries);
      if (ec != std::errc() || end != text->data() + text->size() ||
          entries > cache::kMaxCacheEntries) {
        return "--cache-size needs a whole number from 0 to " +
               std::to_string(cache::kMaxCacheEntries);
      }
      result.cacheSize = entries;
    } else if (flag == "--idle-timeout") {
      auto idle = parseSeconds(*text);
      if (!idle) return "--idle-timeout needs a number of seconds (0.001 to 86400)";
      result.host.idleTimeout = *idle;
    } else {
      // Reached by the three flags that hold plain counts; the message takes its name from the
      // flag, so they can share it.
      auto count = parseCount(*text);
      if (!count) return flag + " needs a positive whole number";
      if (flag == "--max-udp-flows") {
        result.host.maxUdpFlows = *count;
      } else if (flag == "--shards") {
        // The minimum is taken in size_t, before narrowing. Cast first, 4294967296 would turn into
        // 0 where unsigned has 32 bits. Too large a value is lowered without an error.
        result.host.shards = static_cast<unsigned>(std::min<std::size_t>(*count, kMaxShards));
      } else {
        result.host.maxTcpConnections = *count;
      }
    }
  }
  // Must come before the two checks below, so that "--help" alone works without a configuration.
  if (result.help) return result;
  // These checks ask whether a flag was given, not whether its value is usable: "--doh-url="
  // satisfies them with an empty URL. Fallback URLs alone do not.
  if (result.providerConfigPath && result.dohUrl) {
    return std::string("use either --provider-config or --doh-url");
  }
  if (!result.providerConfigPath && !result.dohUrl) {
    return std::string("one of --provider-config FILE or --doh-url URL is required");
  }
  return result;
}

// Checks the outer shape only: size, JSON syntax and that the top level is an object. Missing or
// wrong keys, dohUrl included, pass through here unnoticed.
ConfigResult parseProviderConfig(std::string_view text, const std::string& source) {
  // Done before parsing, so an oversized text costs no parse. Exactly 1048576 bytes are still
  // accepted.
  if (text.size() > kMaxConfigBytes) {
    return {std::nullopt, source + ": provider configuration larger than 1 MiB"};
  }
  Options options;
  try {
    options = Options::parse(text);
  } catch (const Options::exception& e) {
    return {std::nullopt, source + ": not valid JSON: " + e.what()};
  }
  // Valid JSON such as [] or 5 gets this far. It has to be refused because configFromCommandLine
  // looks up and assigns string keys in the result.
  if (!options.is_object()) {
    return {std::nullopt, source + ": the provider configuration must be a JSON object"};
  }
  return {std::move(options), {}};
}

ConfigResult loadProviderConfig(const std::string& path) {
  // Opened without blocking and checked before reading: a FIFO (or a device)
  // in place of the file would otherwise block this thread, which also takes
  // the signals, until someone writes to it.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    return {std::nullopt,
            path + ": cannot open provider configuration: " + common::errnoText(errno)};
  }
  struct stat info {};
  // Asks about the open descriptor and not the path, so the file checked is the very one read
  // below, even if the path is replaced in between.
  if (::fstat(fd.get(), &info) != 0) {
    return {std::nullopt,
            path + ": cannot read provider configuration: " + common::errnoText(errno)};
  }
  // A directory can be opened read-only and would fail only at the read; here it gets a clear
  // message. Symbolic links were followed by open, so a link to a regular file is accepted.
  if (!S_ISREG(info.st_mode)) {
    return {std::nullopt, path + ": the provider configuration is not a regular file"};
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    // A signal can interrupt the read before it has delivered anything; that is no error, and the
    // same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return {std::nullopt,
              path + ": cannot read provider configuration: " + common::errnoText(errno)};
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Counts the bytes really read instead of relying on st_size, which can be out of date if the
    // file grows. At most one chunk goes over the limit, so text never holds more than 1048576 +
    // 8192 bytes. Stopping here leaves it just long enough to be refused.
    if (text.size() > kMaxConfigBytes) break;  // parseProviderConfig refuses it
  }
  return parseProviderConfig(text, path);
}

// The base object comes first and the flags are laid over it, so flags win over the file. If
// loading fails, options is empty, each step below is skipped and the load error is returned as it
// is.
ConfigResult configFromCommandLine(const CommandLine& commandLine) {
  ConfigResult config;
  if (commandLine.providerConfigPath) {
    config = loadProviderConfig(*commandLine.providerConfigPath);
  } else if (commandLine.dohUrl) {
    config = {Options{{"dohUrl", *commandLine.dohUrl}}, {}};
  } else {
    // parseCommandLine lets a command line without either source through only when help was asked
    // for.
    return {std::nullopt, "no provider configuration given"};
  }
  // An empty list means the flag was not given, and the file's own array then stays. Otherwise the
  // whole array is replaced, not extended.
  if (config.options && !commandLine.fallbackDohUrls.empty()) {
    // Beside whichever dohUrl the provider takes: set in both places it may
    // look (the other one is not read).
    Options urls = commandLine.fallbackDohUrls;
    (*config.options)["fallbackDohUrls"] = urls;
    // With {"VendorData": {"dohUrl": A}, "dohUrl": B} and one flag value F, both levels end up
    // with [F], so the result is the same whether A or B is used. A VendorData that is not an
    // object is left alone.
    auto vendor = config.options->find("VendorData");
    if (vendor != config.options->end() && vendor->is_object()) {
      (*vendor)["fallbackDohUrls"] = urls;
    }
  }
  if (config.options && commandLine.bootstrapDns) {
    Options servers = Options::array();
    const std::string& list = *commandLine.bootstrapDns;
    for (std::size_t start = 0;;) {
      // find returns npos, the largest size_t, when no comma is left; the minimum turns that into
      // the end of the list, which is also the signal to stop.
      const std::size_t comma = std::min(list.find(',', start), list.size());
      servers.push_back(list.substr(start, comma - start));
      if (comma == list.size()) break;
      start = comma + 1;
    }
    // VendorData is tried before the top level, so a bootstrapDns left inside it would win over
    // the flag. Removing it there lets the single top-level entry written below take effect.
    if (auto vendor = config.options->find("VendorData");
        vendor != config.options->end() && vendor->is_object()) {
      vendor->erase("bootstrapDns");
    }
    (*config.options)["bootstrapDns"] = std::move(servers);
  }
  // The flags replace the file's values wherever they are.
  auto replace = [&](const char* key, Options value) {
    // Same order of lookup as for bootstrapDns: given {"VendorData": {"cacheSize": 500}} and
    // --cache-size 0, the 500 is removed and a top-level 0 is written. The lambda dereferences
    // config.options, so each call first tests that it is set.
    if (auto vendor = config.options->find("VendorData");
        vendor != config.options->end() && vendor->is_object()) {
      vendor->erase(key);
    }
    (*config.options)[key] = std::move(value);
  };
  // Tests whether the flag was given, not its number, so a zero is written too.
  if (config.options && commandLine.cacheSize) replace("cacheSize", *commandLine.cacheSize);
  // The flag can only switch padding on. Without it nothing is written, and a padQueries in the
  // file keeps its value.
  if (config.options && commandLine.padQueries) replace("padQueries", true);
  return config;
}

}  // namespace vantelmoor::dnsproxy
