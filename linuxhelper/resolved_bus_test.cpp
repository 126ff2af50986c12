// The link calls as they cross a real bus: a private dbus-daemon, a
// stand-in for systemd-resolved that owns org.freedesktop.resolve1 on it
// and records the arguments it receives, and the helper's own sd-bus code
// (connectResolved, applyLinkDns) as the client. The recording fake of
// resolved_links_test.cpp shows the order of the calls; this shows what
// resolved would receive (families and address bytes, route-only flags,
// the default-route flag) for a split and a full tunnel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "resolved_links.h"
#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

constexpr std::string_view kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A dbus-daemon of the test's own, killed and reaped at the end.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& dir) {
    const std::string socket = dir + "/bus";
    std::string config(kBusConfig);
    config.replace(config.find("@SOCKET@"), 8, socket);
    const std::string configPath = dir + "/bus.conf";
    std::ofstream(configPath) << config;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    common::UniqueFd readEnd(fds[0]);
    common::UniqueFd writeEnd(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(writeEnd.get(), 3);
      const std::string configArg = "--config-file=" + configPath;
      ::execlp("dbus-daemon", "dbus-daemon", configArg.c_str(), "--nofork", "--nopidfile",
               "--print-address=3", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    writeEnd = common::UniqueFd();
    // The address comes once the daemon listens; end of file when it failed.
    char buf[512];
    const ssize_t n = pid_ > 0 ? ::read(readEnd.get(), buf, sizeof buf) : -1;
    if (n > 0) address_ = "unix:path=" + socket;
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

void stopStandIn(const std::string& address);

// Serves org.freedesktop.resolve1 on its own thread and records each call
// as a line; ends when the test calls its Stop method.
class StandInResolved {
 public:
  std::vector<std::string> calls;  // read after join()

  bool start(const std::string& address) {
    address_ = address;
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0) {
      return false;
    }
    if (sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                 "org.freedesktop.resolve1.Manager", kVtable, this) < 0 ||
        sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) < 0) {
      return false;
    }
    thread_ = std::thread([this] {
      while (!done_) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        if (r == 0 && sd_bus_wait(bus_, UINT64_MAX) < 0) break;
      }
    });
    return true;
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // A test that ended early stops it the same way, before the bus goes.
  ~StandInResolved() {
    if (thread_.joinable()) stopStandIn(address_);
    join();
    sd_bus_flush_close_unref(bus_);
  }
  StandInResolved() = default;
  StandInResolved(const StandInResolved&) = delete;
  StandInResolved& operator=(const StandInResolved&) = delete;

 private:
  static StandInResolved* self(void* userdata) { return static_cast<StandInResolved*>(userdata); }

  static int setDns(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string line = "SetLinkDNS " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      std::size_t size = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &size);
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(family, bytes, text, sizeof text);
      line += std::string(" ") + (family == AF_INET6 ? "v6:" : "v4:") + text + "/" +
              std::to_string(size);
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    self(userdata)->calls.push_back(line);
    return sd_bus_reply_method_return(m, "");
  }
  static int setDomains(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0;
    sd_bus_message_read(m, "i", &ifindex);
    std::string line = "SetLinkDomains " + std::to_string(ifindex);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    int routeOnly = 0;
    while (sd_bus_message_read(m, "(sb)", &name, &routeOnly) > 0) {
      line += std::string(" ") + name + (routeOnly ? ":route-only" : ":search");
    }
    sd_bus_message_exit_container(m);
    self(userdata)->calls.push_back(line);
    return sd_bus_reply_method_return(m, "");
  }
  static int setDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int ifindex = 0;
    int enable = 0;
    sd_bus_message_read(m, "ib", &ifindex, &enable);
    self(userdata)->calls.push_back("SetLinkDefaultRoute " + std::to_string(ifindex) +
                                    (enable ? " true" : " false"));
    return sd_bus_reply_method_return(m, "");
  }
  static int stop(sd_bus_message* m, void* userdata, sd_bus_error*) {
    self(userdata)->done_ = true;
    return sd_bus_reply_method_return(m, "");
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setDns, 0),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setDomains, 0),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setDefaultRoute, 0),
      SD_BUS_METHOD("TestStop", "", "", stop, 0),
      SD_BUS_VTABLE_END};

  std::string address_;
  sd_bus* bus_ = nullptr;
  std::thread thread_;
  bool done_ = false;  // the serving thread's own
};

// Ends the stand-in through the bus, from the test's side.
void stopStandIn(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return;
  if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
      sd_bus_start(bus) >= 0) {
    sd_bus_call_method(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                       "org.freedesktop.resolve1.Manager", "TestStop", nullptr, nullptr, "");
  }
  sd_bus_flush_close_unref(bus);
}

// DBUS_SYSTEM_BUS_ADDRESS for the test's scope.
class SystemBusAddress {
 public:
  explicit SystemBusAddress(const std::string& address) {
    const char* old = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    had_ = old != nullptr;
    if (had_) saved_ = old;
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
  }
  ~SystemBusAddress() {
    if (had_) {
      ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_.c_str(), 1);
    } else {
      ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  }
  SystemBusAddress(const SystemBusAddress&) = delete;
  SystemBusAddress& operator=(const SystemBusAddress&) = delete;

 private:
  bool had_ = false;
  std::string saved_;
};

// A split tunnel's link gets its search domains as search domains (not
// route-only) and no "~."; the default route is switched off. A full
// tunnel's gets "~." route-only before them and the default route.
TEST(ResolvedBus, SplitAndFullTunnelsAsResolvedReceivesThem) {
  if (::access("/usr/bin/dbus-daemon", X_OK) != 0) {
    GTEST_SKIP() << "dbus-daemon is missing (scripts/install-deps.sh --test installs it)";
  }
  TempDir dir("resolved-bus");
  ASSERT_FALSE(dir.path().empty());
  PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
  StandInResolved resolved;
  ASSERT_TRUE(resolved.start(bus.address()));
  {
    SystemBusAddress scoped(bus.address());
    auto connection = connectResolved();
    ASSERT_NE(connection.links, nullptr) << connection.why;
    EXPECT_EQ(applyLinkDns(*connection.links, 7, {{"10.77.0.1", "fd77::1"}, {"corp.test"}},
                           DnsRouting::kSplit),
              std::nullopt);
    EXPECT_EQ(applyLinkDns(*connection.links, 8, {{"10.0.0.1"}, {"lab.test"}}, DnsRouting::kFull),
              std::nullopt);
  }
  stopStandIn(bus.address());
  resolved.join();
  EXPECT_EQ(resolved.calls, (std::vector<std::string>{
                                "SetLinkDNS 7 v4:10.77.0.1/4 v6:fd77::1/16",
                                "SetLinkDomains 7 corp.test:search",
                                "SetLinkDefaultRoute 7 false",
                                "SetLinkDNS 8 v4:10.0.0.1/4",
                                "SetLinkDomains 8 .:route-only lab.test:search",
                                "SetLinkDefaultRoute 8 true",
                            }));
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
