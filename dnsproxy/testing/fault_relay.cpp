// The fault-injecting TCP relay: Asio on one thread, one pair of sockets
// per relayed connection.
#include "testing/fault_relay.h"

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <list>
#include <string>

namespace vantelmoor::dnsproxy::testing {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;

namespace {

// One relayed connection. The handlers of its pending operations hold the shared_ptr, so the pair
// and both sockets go away when the last handler is done.
struct Pair {
  explicit Pair(asio::io_context& ioc) : client(ioc), server(ioc) {}
  Tcp::socket client;
  Tcp::socket server;
  bool silent = false;  // the client's bytes are read and dropped, nothing goes back
  // Closing the sockets does not stop handlers that are pending or already queued. They still run,
  // and this flag tells them to start nothing new.
  bool closed = false;
  std::array<char, 16384> toServer{};
  std::array<char, 16384> toClient{};

  void close() {
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
};

// Reads from `from` and writes to `to` until either side ends.
void pump(const std::shared_ptr<Pair>& pair, Tcp::socket& from, Tcp::socket& to,
          std::array<char, 16384>& buffer) {
  // The references point into *pair, so the captured pair must stay in both handlers to keep them
  // valid. Each direction has one operation outstanding at a time, a read or the write of what it
  // read, so its buffer is not overwritten before it is sent.
  from.async_read_some(
      asio::buffer(buffer),
      [pair, &from, &to, &buffer](const boost::system::error_code& ec, std::size_t n) {
        if (pair->closed) return;
        // Reading on from the client keeps its kernel's bytes acknowledged while they are thrown
        // away. The server's direction ends here instead, even on an error, and leaves the
        // client's socket open.
        if (pair->silent) {
          if (!ec && &from == &pair->client) pump(pair, from, to, buffer);
          return;
        }
        // End of stream arrives as an error too, so a half-close by one side ends both directions.
        if (ec) return pair->close();
        asio::async_write(
            to, asio::buffer(buffer.data(), n),
            [pair, &from, &to, &buffer](const boost::system::error_code& error, std::size_t) {
              if (pair->closed) return;
              if (error) return pair->close();
              pump(pair, from, to, buffer);
            });
      });
}

}  // namespace

// Once the thread runs, the acceptor and the list are touched on that thread alone, which is why
// they need no lock. Other threads go through run().
struct FaultRelay::Impl {
  asio::io_context ioc{1};
  // Keeps the thread running while nothing is pending (not listening, no
  // connection).
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  Tcp::acceptor acceptor{ioc};
  Tcp::endpoint listenAt;
  std::uint16_t upstreamPort = 0;
  // Weak, so that the list does not keep finished connections alive; forEachOpen() clears out the
  // dead entries.
  std::list<std::weak_ptr<Pair>> pairs;
  std::atomic<std::size_t>* accepted = nullptr;
  std::mutex* acceptedMu = nullptr;
  std::condition_variable* acceptedChanged = nullptr;

  void listen() {
    acceptor.open(listenAt.protocol());
    // Must come before bind: listening again on the same port could otherwise fail because of
    // earlier connections still in TIME_WAIT.
    acceptor.set_option(Tcp::acceptor::reuse_address(true));
    acceptor.bind(listenAt);
    acceptor.listen();
    accept();
  }

  void accept() {
    auto pair = std::make_shared<Pair>(ioc);
    acceptor.async_accept(pair->client, [this, pair](const boost::system::error_code& ec) {
      if (ec) return;  // closed by stopListening()
      {
        // Counting under the mutex keeps a thread in waitForAccepted() from missing the
        // notification between its check and its sleep.
        std::lock_guard lock(*acceptedMu);
        ++*accepted;
      }
      acceptedChanged->notify_all();
      pairs.push_back(pair);
      pair->server.async_connect(Tcp::endpoint(asio::ip::address_v4::loopback(), upstreamPort),
                                 [pair](const boost::system::error_code& error) {
                                   // The pair may have been closed, by a reset for example, while
                                   // the connect was under way.
                                   if (pair->closed) return;
                                   if (error) return pair->close();
                                   pump(pair, pair->client, pair->server, pair->toServer);
                                   pump(pair, pair->server, pair->client, pair->toClient);
                                 });
      accept();
    });
  }

  template <typename F>
  void forEachOpen(F f) {
    for (auto it = pairs.begin(); it != pairs.end();) {
      auto pair = it->lock();
      if (!pair || pair->closed) {
        it = pairs.erase(it);
        continue;
      }
      f(*pair);
      ++it;
    }
  }

  // Runs `f` on the relay's thread and waits for it.
  template <typename F>
  void run(F f) {
    // Capturing by reference works because the caller blocks until the task has run. Calling this
    // from the relay's own thread would wait forever.
    std::promise<void> done;
    asio::post(ioc, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }
};

namespace {

// The port in the name keeps the tables of relays running side by side apart, and lets the
// destructor find its own.
std::string tableName(std::uint16_t relayPort) {
  return "vantelmoor_fault_relay_" + std::to_string(relayPort);
}

// Runs `nft -f -` with the script; whether it succeeded.
bool runNft(const std::string& script) {
  FILE* nft = ::popen("nft -f - >/dev/null 2>&1", "w");
  if (nft == nullptr) return false;
  const bool written = std::fwrite(script.data(), 1, script.size(), nft) == script.size();
  // pclose comes first so that the pipe is closed and the child reaped even after a short write.
  return ::pclose(nft) == 0 && written;
}

}  // namespace

FaultRelay::FaultRelay(std::uint16_t upstreamPort) : impl_(std::make_shared<Impl>()) {
  impl_->upstreamPort = upstreamPort;
  impl_->accepted = &accepted_;
  impl_->acceptedMu = &acceptedMu_;
  impl_->acceptedChanged = &acceptedChanged_;
  impl_->listenAt = Tcp::endpoint(asio::ip::address_v4::loopback(), 0);
  // Listening starts before the thread does, so a failure throws out of the constructor with no
  // thread to join, and the port can be read without a lock.
  impl_->listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Port 0 let the kernel choose; storing its choice makes startListening() bind the same port
  // again.
  impl_->listenAt.port(port_);
  thread_ = std::thread([impl = impl_] { impl->ioc.run(); });
}

FaultRelay::~FaultRelay() {
  impl_->run([this] {
    boost::system::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->forEachOpen([](Pair& pair) { pair.close(); });
  });
  // The work guard would keep run() going even with no sockets left. The join must precede the end
  // of the counter, mutex and condition variable that Impl points to.
  impl_->ioc.stop();
  thread_.join();
  if (tableInstalled_) runNft("delete table inet " + tableName(port_) + "\n");
}

void FaultRelay::blackHoleOpenConnections() {
  impl_->run([this] {
    impl_->forEachOpen([](Pair& pair) {
      // The server sees the connection end (and may take the next); the
      // client hears nothing more, not even that.
      pair.silent = true;
      // The server read this aborts finds silent already set, so its handler returns without
      // closing the client.
      boost::system::error_code ignored;
      pair.server.close(ignored);
    });
  });
}

bool FaultRelay::waitForAccepted(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(acceptedMu_);
  return acceptedChanged_.wait_for(lock, limit, [&] { return accepted_.load() >= n; });
}

bool FaultRelay::dropOpenConnectionsInTheKernel() {
  std::string rules;
  impl_->run([&] {
    impl_->forEachOpen([&](Pair& pair) {
      boost::system::error_code ec;
      const auto client = pair.client.remote_endpoint(ec);
      if (ec) return;
      const std::string clientPort = std::to_string(client.port());
      const std::string relayPort = std::to_string(port_);
      // With client port 50000 and relay port 40000, one rule drops 50000 to 40000 and the other
      // 40000 to 50000. Loopback packets of both directions pass the input hook, so one chain is
      // enough. A later connection from another client port matches neither rule.
      rules += "    tcp sport " + clientPort + " tcp dport " + relayPort + " drop\n";
      rules += "    tcp sport " + relayPort + " tcp dport " + clientPort + " drop\n";
    });
  });
  const std::string table = tableName(port_);
  const std::string script = "table inet " + table + " {\n  chain input {\n" +
                             "    type filter hook input priority -300; policy accept;\n" + rules +
                             "  }\n}\n";
  if (!runNft(script)) return false;
  tableInstalled_ = true;
  return true;
}

void FaultRelay::resetOpenConnections() {
  impl_->run([this] {
    impl_->forEachOpen([](Pair& pair) {
      boost::system::error_code ignored;
      // A linger time of zero makes close send RST instead of FIN, so it has to be set before the
      // close.
      pair.client.set_option(asio::socket_base::linger(true, 0), ignored);
      pair.close();
    });
  });
}

void FaultRelay::stopListening() {
  impl_->run([this] {
    boost::system::error_code ignored;
    // This aborts the pending accept, whose handler then does not start another. Connections
    // already accepted carry on.
    impl_->acceptor.close(ignored);
  });
}

bool FaultRelay::startListening() {
  bool listening = false;
  impl_->run([&] {
    boost::system::error_code ignored;
    // An exception leaving the task would escape ioc.run() and terminate the process, so it is
    // caught here and becomes false.
    try {
      if (!impl_->acceptor.is_open()) impl_->listen();
      listening = true;
    } catch (const boost::system::system_error&) {
      // listen() may have opened the acceptor before bind failed. Left open, it would make the
      // next call skip listen() and report success.
      impl_->acceptor.close(ignored);  // the port was taken meanwhile
    }
  });
  return listening;
}

}  // namespace vantelmoor::dnsproxy::testing
