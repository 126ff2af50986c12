// One accepted TCP connection as a flow of the Linux host (see
// linux_host.h for the contract). Internal to the host.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <list>
#include <memory>
#include <vector>

#include "host_shard.h"

namespace vantelmoor::dnsproxy {

class TcpSocketFlow final : public TCPFlow, public std::enable_shared_from_this<TcpSocketFlow> {
 public:
  TcpSocketFlow(std::shared_ptr<HostShard> shard, boost::asio::ip::tcp::socket socket);

  void open(std::function<void(OptError)> done) override;
  void closeRead(OptError error) override;
  void closeWrite(OptError error) override;
  void readData(ReadHandler done) override;
  void writeData(Bytes data, std::function<void(OptError)> done) override;

  // Shard's thread only. Ends the connection (idle, evicted, declined,
  // stopped, or a write failed): forgets it and closes the socket; pending
  // operations complete through their handlers.
  void end();

  bool registered = false;
  HostClock::time_point lastActivity = HostClock::now();
  std::list<std::shared_ptr<TcpSocketFlow>>::iterator lruPosition;

 private:
  void startRead(ReadHandler done);
  void finishRead(const boost::system::error_code& ec, std::size_t n, const ReadHandler& done);
  void startWrite(Bytes data, std::function<void(OptError)> done);
  void finishWrite(const boost::system::error_code& ec, const std::function<void(OptError)>& done);
  void releaseIfClosed();

  const std::shared_ptr<HostShard> shard_;
  boost::asio::ip::tcp::socket socket_;
  std::atomic<bool> readClosed_{false};
  std::atomic<bool> writeClosed_{false};
  // The shard's thread only.
  std::vector<std::uint8_t> readBuffer_;
  Bytes writeBuffer_;
  bool readPending_ = false;
  bool writePending_ = false;
  bool peerClosed_ = false;
  bool ended_ = false;
};

}  // namespace vantelmoor::dnsproxy
