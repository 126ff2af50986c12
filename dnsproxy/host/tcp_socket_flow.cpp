/*
 * Carries out one accepted connection's reads, writes and closes on its shard's thread. The
 * overridden calls post there, and the start and finish methods keep at most one read and one
 * write outstanding, each with its own buffer and pending flag. The close flags are atomic because
 * callers set them before the hop. Completion handlers hold a shared pointer, so the flow outlives
 * its pending operations. It finishes through end(), or through releaseIfClosed() once both
 * directions are closed.
 */
#include "tcp_socket_flow.h"

#include <boost/asio/write.hpp>

namespace vantelmoor::dnsproxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// The buffer holds at least one byte: a read into an empty one would complete with 0 bytes, which
// the reader would take for the end of the stream.
TcpSocketFlow::TcpSocketFlow(std::shared_ptr<HostShard> shard, tcp::socket socket)
    : shard_(std::move(shard)),
      socket_(std::move(socket)),
      readBuffer_(std::max<std::size_t>(1, shard_->options().tcpReadSize)) {}

void TcpSocketFlow::open(std::function<void(OptError)> done) {
  shard_->post([shard = shard_, done = std::move(done)] {
    done(shard->shuttingDown() ? OptError(makeHostError(HostError::kStopped)) : std::nullopt);
  });
}

void TcpSocketFlow::closeRead(OptError) {
  if (readClosed_.exchange(true)) return;
  shard_->post([self = shared_from_this()] {
    error_code ignored;
    if (self->socket_.is_open()) self->socket_.shutdown(tcp::socket::shutdown_receive, ignored);
    self->releaseIfClosed();
  });
}

void TcpSocketFlow::closeWrite(OptError) {
  if (writeClosed_.exchange(true)) return;
  shard_->post([self = shared_from_this()] {
    error_code ignored;
    if (self->socket_.is_open()) self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
    self->releaseIfClosed();
  });
}

void TcpSocketFlow::readData(ReadHandler done) {
  shard_->post([self = shared_from_this(), done = std::move(done)]() mutable {
    self->startRead(std::move(done));
  });
}

void TcpSocketFlow::writeData(Bytes data, std::function<void(OptError)> done) {
  if (writeClosed_) {
    shard_->post([done = std::move(done)] { done(makeHostError(HostError::kClosed)); });
    return;
  }
  shard_->post(
      [self = shared_from_this(), data = std::move(data), done = std::move(done)]() mutable {
        self->startWrite(std::move(data), std::move(done));
      });
}

void TcpSocketFlow::end() {
  ended_ = true;
  if (registered) shard_->forgetTcp(*this);
  error_code ignored;
  socket_.close(ignored);
}

void TcpSocketFlow::startRead(ReadHandler done) {
  if (shard_->shuttingDown()) return done(std::nullopt, makeHostError(HostError::kStopped));
  // Checked before the end conditions; a second read would share readBuffer_ with the first.
  if (readPending_) return done(std::nullopt, makeHostError(HostError::kBusy));
  if (ended_ || peerClosed_ || readClosed_) return done(Bytes{}, std::nullopt);
  readPending_ = true;
  if (registered) shard_->touchTcp(*this);
  socket_.async_read_some(
      asio::buffer(readBuffer_),
      [self = shared_from_this(), done = std::move(done)](const error_code& ec, std::size_t n) {
        self->finishRead(ec, n, done);
      });
}

void TcpSocketFlow::finishRead(const error_code& ec, std::size_t n, const ReadHandler& done) {
  readPending_ = false;
  if (registered) shard_->touchTcp(*this);
  if (!ec) {
    auto first = readBuffer_.begin();
    // Copies out just the n bytes received, so the next read can reuse readBuffer_: 100 bytes
    // arriving in a 4096-byte buffer give a 100-byte result.
    return done(Bytes(first, first + static_cast<std::ptrdiff_t>(n)), std::nullopt);
  }
  if (ec == asio::error::eof) {
    // Later reads now report the end without using the socket, while writes are still accepted, so
    // a client that has finished sending can get its answer.
    peerClosed_ = true;
    return done(Bytes{}, std::nullopt);
  }
  if (shard_->shuttingDown()) return done(std::nullopt, makeHostError(HostError::kStopped));
  if (ended_ || readClosed_) return done(Bytes{}, std::nullopt);  // ended on our side
  done(std::nullopt, fromErrorCode(ec));
}

void TcpSocketFlow::startWrite(Bytes data, std::function<void(OptError)> done) {
  if (shard_->shuttingDown()) return done(makeHostError(HostError::kStopped));
  if (ended_) return done(makeHostError(HostError::kEnded));
  if (writePending_) return done(makeHostError(HostError::kBusy));
  writePending_ = true;
  // async_write does not copy the data, so it must stay here unchanged until finishWrite.
  writeBuffer_ = std::move(data);
  if (registered) shard_->touchTcp(*this);
  asio::async_write(socket_, asio::buffer(writeBuffer_),
                    [self = shared_from_this(), done = std::move(done)](
                        const error_code& ec, std::size_t) { self->finishWrite(ec, done); });
}

void TcpSocketFlow::finishWrite(const error_code& ec, const std::function<void(OptError)>& done) {
  writePending_ = false;
  // Swapping with an empty buffer gives the memory back, where clear() could keep its capacity for
  // as long as the connection lives.
  Bytes().swap(writeBuffer_);
  if (registered) shard_->touchTcp(*this);
  if (!ec) return done(std::nullopt);
  if (shard_->shuttingDown()) return done(makeHostError(HostError::kStopped));
  if (ended_) return done(makeHostError(HostError::kEnded));
  // The peer is gone (reset, or its side broke): nothing more can reach
  // it, so the connection is finished now rather than at the idle
  // time-out; a pending read completes as the end of the stream.
  end();
  done(fromErrorCode(ec));
}

// Called after each direction closes. If both flags were already set when the first posted task
// ran, that task closes the socket and the second finds nothing left to forget.
void TcpSocketFlow::releaseIfClosed() {
  if (!readClosed_ || !writeClosed_) return;
  if (registered) shard_->forgetTcp(*this);
  error_code ignored;
  socket_.close(ignored);
}

}  // namespace vantelmoor::dnsproxy
