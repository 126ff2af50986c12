#include "network_monitor.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sched.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantelmoor::daemon {
namespace {

// One netlink message of `type` with `body` as its payload.
template <class Body>
std::vector<unsigned char> message(std::uint16_t type, const Body& body) {
  std::vector<unsigned char> bytes(NLMSG_SPACE(sizeof(Body)));
  auto* h = reinterpret_cast<nlmsghdr*>(bytes.data());
  h->nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  h->nlmsg_type = type;
  std::memcpy(NLMSG_DATA(h), &body, sizeof(Body));
  return bytes;
}

rtmsg route(unsigned char dstLen, unsigned char table) {
  rtmsg rt{};
  rt.rtm_family = AF_INET;
  rt.rtm_dst_len = dstLen;
  rt.rtm_table = table;
  return rt;
}
ifaddrmsg address(unsigned index) {
  ifaddrmsg ifa{};
  ifa.ifa_family = AF_INET6;
  ifa.ifa_index = index;
  return ifa;
}

TEST(NetworkMonitor, TellsNetworkChangesFromTheTunnelsOwn) {
  struct Row {
    std::string name;
    std::vector<unsigned char> bytes;
    bool change;
  };
  const RouteChangeFilter filter{7};
  std::vector<Row> rows = {
      {"default route added", message(RTM_NEWROUTE, route(0, RT_TABLE_MAIN)), true},
      {"default route removed", message(RTM_DELROUTE, route(0, RT_TABLE_MAIN)), true},
      {"a prefix route", message(RTM_NEWROUTE, route(24, RT_TABLE_MAIN)), false},
      {"wg-quick's default route in its own table", message(RTM_NEWROUTE, route(0, 200)), false},
      {"address on another link", message(RTM_NEWADDR, address(3)), true},
      {"address removed on another link", message(RTM_DELADDR, address(3)), true},
      {"address on the tunnel", message(RTM_NEWADDR, address(7)), false},
      {"link message", message(RTM_NEWLINK, ifinfomsg{}), false},
  };
  // A batch is a change when any of its messages is.
  auto batch = message(RTM_NEWADDR, address(7));
  const auto more = message(RTM_DELROUTE, route(0, RT_TABLE_MAIN));
  batch.insert(batch.end(), more.begin(), more.end());
  rows.push_back({"tunnel address, then default route", batch, true});
  auto truncated = message(RTM_NEWROUTE, route(0, RT_TABLE_MAIN));
  reinterpret_cast<nlmsghdr*>(truncated.data())->nlmsg_len = NLMSG_LENGTH(2);
  rows.push_back({"too short for its header", truncated, false});
  for (const auto& r : rows) {
    EXPECT_EQ(isNetworkChange(r.bytes.data(), r.bytes.size(), filter), r.change) << r.name;
  }
}

// The real kernel, in a network namespace of the test's own: an address
// change calls back; changes made while a call blocks come as one more call
// after it, and calls never overlap.
TEST(NetworkMonitor, CallsBackForKernelChangesOneCallAtATime) {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
    GTEST_SKIP() << "needs root for a network namespace of its own";
  }
  if (std::system("ip link add vmtest0 type veth peer name vmtest1 && ip link set vmtest0 up") !=
      0) {
    GTEST_SKIP() << "no veth interfaces here (ip link add type veth failed)";
  }
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int inside = 0;
  int mostInside = 0;
  bool release = false;
  boost::asio::io_context ioc;
  std::vector<std::thread> workers;  // one per call: the test's blocking runner
  NetworkMonitor monitor(
      ioc.get_executor(),
      [&](std::function<void()> job) {
        workers.emplace_back(std::move(job));
        return true;
      },
      [&] {
        std::unique_lock lock(mu);
        ++calls;
        mostInside = std::max(mostInside, ++inside);
        cv.notify_all();
        if (calls == 1) cv.wait(lock, [&] { return release; });  // the first call blocks
        --inside;
      },
      {"vmtest-tun", false, ""});  // resolv.conf not watched: kernel changes only
  // However the test ends, the first call is released before the monitor
  // waits for its thread.
  struct Release {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& release;
    void now() {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    ~Release() { now(); }
  } releaseAtEnd{mu, cv, release};
  ASSERT_EQ(monitor.start(), std::nullopt);
  EXPECT_FALSE(monitor.watchingSleep());
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  struct Join {
    boost::asio::io_context& ioc;
    std::thread& io;
    std::vector<std::thread>& workers;
    Release& release;
    ~Join() {
      release.now();  // lets a blocked first call end
      ioc.stop();
      io.join();
      for (auto& w : workers) w.join();  // workers is touched on io only, which has ended
    }
  } join{ioc, io, workers, releaseAtEnd};

  ASSERT_EQ(std::system("ip addr add 192.0.2.1/24 dev vmtest0"), 0);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls == 1; }));
  }
  // While the first call blocks: several changes (the kernel has queued
  // their messages when `ip` returns).
  ASSERT_EQ(std::system(
                "ip addr add 192.0.2.2/24 dev vmtest0 && "
                "ip route add default via 192.0.2.254 onlink dev vmtest0 && ip route del default"),
            0);
  {
    std::unique_lock lock(mu);
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls >= 2; }));
    EXPECT_EQ(mostInside, 1);
  }
}

// Another program's rewrite of resolv.conf is a change, whichever way it
// writes: in place, by a rename over it, or in the file that it links to
// (NetworkManager's own). The calls run on a thread of the test's own.
TEST(NetworkMonitor, CallsBackWhenResolvConfIsRewritten) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("vantelmoor-monitor-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "etc");
  fs::create_directories(dir / "nm");
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } removeAtEnd{dir};
  const fs::path live = dir / "etc" / "resolv.conf";
  const fs::path manager = dir / "nm" / "resolv.conf";
  std::ofstream(live) << "nameserver 192.0.2.1\n";
  std::ofstream(manager) << "nameserver 192.0.2.2\n";

  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  boost::asio::io_context ioc;
  std::vector<std::thread> workers;
  NetworkMonitor monitor(
      ioc.get_executor(),
      [&](std::function<void()> job) {
        workers.emplace_back(std::move(job));
        return true;
      },
      [&] {
        std::lock_guard lock(mu);
        ++calls;
        cv.notify_all();
      },
      {"vmtest-tun", false, live.string()});
  ASSERT_EQ(monitor.start(), std::nullopt);
  auto guard = boost::asio::make_work_guard(ioc);
  std::thread io([&] { ioc.run(); });
  struct Join {
    boost::asio::io_context& ioc;
    std::thread& io;
    std::vector<std::thread>& workers;
    ~Join() {
      ioc.stop();
      io.join();
      for (auto& w : workers) w.join();
    }
  } join{ioc, io, workers};
  // Each step must bring a call after those of the steps before it.
  auto expectCall = [&](const std::string& step, const std::function<void()>& change) {
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = calls;
    }
    change();
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return calls > before; }))
        << step;
  };
  expectCall("rewritten in place", [&] { std::ofstream(live) << "nameserver 192.0.2.3\n"; });
  expectCall("replaced by a rename", [&] {
    std::ofstream(dir / "etc" / ".resolv.conf.new") << "nameserver 192.0.2.4\n";
    fs::rename(dir / "etc" / ".resolv.conf.new", live);
  });
  expectCall("made a link to the manager's file", [&] {
    fs::remove(live);
    fs::create_symlink(manager, live);
  });
  expectCall("the manager's file replaced behind the link", [&] {
    std::ofstream(dir / "nm" / "resolv.conf.tmp") << "nameserver 192.0.2.5\n";
    fs::rename(dir / "nm" / "resolv.conf.tmp", manager);
  });
}

}  // namespace
}  // namespace vantelmoor::daemon
