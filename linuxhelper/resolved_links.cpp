/*
 * Hands a tunnel's DNS settings to systemd-resolved over the system bus, for a link named by its
 * interface index. connectResolved opens the bus, checks that resolved is there and in our network
 * namespace, and returns either a ResolvedLinks that owns the connection or the reason there is
 * none. applyLinkDns then makes its calls through that interface and stops at the first problem.
 * Problems travel as text, and std::nullopt means success.
 */
#include "resolved_links.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cstring>

#include "common/errno_text.h"
#include "small_file.h"

namespace vantelmoor::linuxhelper {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// In microseconds, so 5 s: the longest a silent resolved can hold up one call.
constexpr std::uint64_t kCallMicros = 5'000'000;  // resolved answers in milliseconds

// Messages still queued are flushed before the connection is closed.
struct BusUnref {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// An sd_bus_error freed at the end of its scope.
struct BusError {
  sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C compound literal
  BusError() = default;
  // A copy would free the same error strings twice.
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  ~BusError() { sd_bus_error_free(&error); }
  // r is the negative errno value sd-bus returned. The error's own message is preferred, as it
  // says more; errno's text stands in when there is none.
  std::string text(int r) const {
    if (error.message != nullptr && *error.message != '\0') return error.message;
    return common::errnoText(-r);
  }
};

// In each method r carries the first failure: once it is negative the remaining building steps are
// skipped and send() reports it. A null message counts as -ENOMEM, which also keeps it from being
// used.
class BusResolvedLinks final : public ResolvedLinks {
 public:
  explicit BusResolvedLinks(BusPtr bus) : bus_(std::move(bus)) {}

  std::optional<std::string> setDns(int ifindex, const std::vector<std::string>& servers) override {
    auto m = newCall("SetLinkDNS");
    int r = m ? sd_bus_message_append(m.get(), "i", ifindex) : -ENOMEM;
    if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(iay)");
    for (const auto& server : servers) {
      // Large enough for either family; size says how many of the bytes are sent.
      std::array<unsigned char, 16> bytes{};
      int family = AF_INET;
      std::size_t size = 4;
      if (::inet_pton(AF_INET, server.c_str(), bytes.data()) != 1) {
        family = AF_INET6;
        size = 16;
        if (::inet_pton(AF_INET6, server.c_str(), bytes.data()) != 1) {
          // Nothing has been sent yet, so one bad address leaves the link as it was; the
          // half-built message is freed with m.
          return "Failed to hand the DNS servers to systemd-resolved: " + server +
                 " is not an IP address";
        }
      }
      if (r >= 0) r = sd_bus_message_open_container(m.get(), 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m.get(), "i", family);
      if (r >= 0) r = sd_bus_message_append_array(m.get(), 'y', bytes.data(), size);
      if (r >= 0) r = sd_bus_message_close_container(m.get());
    }
    // Closes the array, after each struct in it has been closed; sd-bus needs containers closed
    // innermost first.
    if (r >= 0) r = sd_bus_message_close_container(m.get());
    return send(std::move(m), r, "SetLinkDNS");
  }

  std::optional<std::string> setDomains(int ifindex,
                                        const std::vector<LinkDomain>& domains) override {
    auto m = newCall("SetLinkDomains");
    int r = m ? sd_bus_message_append(m.get(), "i", ifindex) : -ENOMEM;
    if (r >= 0) r = sd_bus_message_open_container(m.get(), 'a', "(sb)");
    for (const auto& d : domains) {
      // sd-bus reads a D-Bus boolean from its variadic arguments as an int, hence 1 or 0.
      if (r >= 0) r = sd_bus_message_append(m.get(), "(sb)", d.name.c_str(), d.routeOnly ? 1 : 0);
    }
    if (r >= 0) r = sd_bus_message_close_container(m.get());
    return send(std::move(m), r, "SetLinkDomains");
  }

  std::optional<std::string> setDefaultRoute(int ifindex, bool enable) override {
    auto m = newCall("SetLinkDefaultRoute");
    const int r = m ? sd_bus_message_append(m.get(), "ib", ifindex, enable ? 1 : 0) : -ENOMEM;
    return send(std::move(m), r, "SetLinkDefaultRoute");
  }

  // Drops all of the link's settings in resolved at once, so the caller needn't know which of them
  // were set.
  std::optional<std::string> revert(int ifindex) override {
    auto m = newCall("RevertLink");
    const int r = m ? sd_bus_message_append(m.get(), "i", ifindex) : -ENOMEM;
    return send(std::move(m), r, "RevertLink");
  }

 private:
  // Returns null when the message cannot be made; the callers check for that before they append.
  MessagePtr newCall(const char* method) {
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &m, kService, kPath, kManager, method) < 0) {
      return nullptr;
    }
    MessagePtr owned(m);
    // A stopped resolved stays stopped: the call fails instead of starting it.
    sd_bus_message_set_auto_start(m, 0);
    return owned;
  }

  // built is the outcome of putting the message together; when negative, nothing is sent and that
  // error is reported. Otherwise this blocks until the reply or the time limit.
  std::optional<std::string> send(MessagePtr m, int built, const char* method) {
    const std::string what =
        std::string("Failed to hand the DNS servers to systemd-resolved (") + method + "): ";
    if (built < 0) return what + common::errnoText(-built);
    BusError error;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call(bus_.get(), m.get(), kCallMicros, &error.error, &reply);
    // Only success or failure matters, so the reply is dropped unread; unref accepts the null left
    // by a failed call.
    sd_bus_message_unref(reply);
    if (r < 0) return what + error.text(r);
    return std::nullopt;
  }

  BusPtr bus_;
};

}  // namespace

// For a full tunnel the root domain comes first, route-only: it draws look-ups of all names to the
// link without serving as a search suffix. With lab.test the result is "." route-only, then
// lab.test as a search domain.
std::vector<LinkDomain> tunnelDomains(const DnsSettings& settings, DnsRouting routing) {
  std::vector<LinkDomain> domains;
  if (routing == DnsRouting::kFull) domains.push_back({".", true});
  for (const auto& d : settings.searchDomains) domains.push_back({d, false});
  return domains;
}

// A failure midway leaves the earlier calls in effect; revert() is what clears them. The default
// route is sent for a split tunnel too, as false.
std::optional<std::string> applyLinkDns(ResolvedLinks& links, int ifindex,
                                        const DnsSettings& settings, DnsRouting routing) {
  if (auto problem = links.setDns(ifindex, settings.servers)) return problem;
  if (auto problem = links.setDomains(ifindex, tunnelDomains(settings, routing))) return problem;
  return links.setDefaultRoute(ifindex, routing == DnsRouting::kFull);
}

ResolvedConnection connectResolved() {
  ResolvedConnection out;
  sd_bus* raw = nullptr;
  if (const int r = sd_bus_open_system(&raw); r < 0) {
    out.why = "there is no system bus (" + common::errnoText(-r) + ")";
    return out;
  }
  BusPtr bus(raw);
  // Every call, the name look-up too, within the bound (sd-bus waits 25 s).
  sd_bus_set_method_call_timeout(bus.get(), kCallMicros);
  // Who holds the name now; a name that only activation would bring is not
  // held.
  BusError error;
  sd_bus_message* reply = nullptr;
  // The question goes to the bus daemon, not to resolved, and fails when nobody holds the name.
  // The process ID it yields is needed for the namespace check below.
  int r = sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error.error,
                             &reply, "s", kService);
  MessagePtr owned(reply);
  std::uint32_t pid = 0;
  if (r >= 0) r = sd_bus_message_read(reply, "u", &pid);
  if (r < 0) {
    out.why = "systemd-resolved does not answer on the system bus";
    return out;
  }
  // Links are per network namespace: resolved in another one (the helper
  // under `ip netns exec`) would apply our settings to another link of
  // that index. Where its namespace cannot be read, it is taken as ours.
  const auto ours = readLink("/proc/self/ns/net");
  // The link's target names the namespace, so equal texts mean the same one.
  const auto theirs = readLink("/proc/" + std::to_string(pid) + "/ns/net");
  if (ours && theirs && *ours != *theirs) {
    out.why = "systemd-resolved runs in another network namespace";
    return out;
  }
  // The connection moves into the object and closes with it.
  out.links = std::make_unique<BusResolvedLinks>(std::move(bus));
  return out;
}

}  // namespace vantelmoor::linuxhelper
