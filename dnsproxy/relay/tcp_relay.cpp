// The TCP relay: reads a flow's byte stream, cuts it into DNS messages by
// their two-byte big-endian length prefix (RFC 1035 4.2.2), resolves one
// message at a time in stream order and writes each answer, framed the same
// way, before it looks at the next message. One step per flow is outstanding
// at a time: open, read(s), frame task, write, (frame task, write)*, read...
//
// The stream is not read while a message is being resolved or its answer
// written, so the buffer never holds more than one incomplete frame plus what
// a single read delivered beyond it. The unframed part of the buffer is
// carried as the buffer plus an offset, so pipelined messages are not copied
// again after each answer; it is compacted before the next read.
//
// Only plausible DNS queries are sent to the resolver: a frame holding
// anything else is dropped (counted in the provider's throttled log line)
// and the relay goes on with the next frame, so one client's garbage never
// reaches the connections that other clients' queries share. Answers go
// back unchanged.
//
// References: platform callbacks hold the provider weakly and do nothing once
// it is gone; the frame task holds it strongly until its query completed.
// Every step holds the flow and the resolver the flow was accepted with.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "dns_message.h"
#include "provider.h"
#include "proxy_metrics.h"

namespace vantelmoor::dnsproxy {

namespace {

constexpr std::size_t kMaxTcpMessage = 0xFFFF;

// An answer the two-byte prefix cannot describe. DNS over TCP limits a
// message to 65,535 bytes; sending the length modulo 65,536 would corrupt
// the stream, so the flow is ended with this error instead.
FlowError answerTooLongError() {
  return FlowError{kErrorDomain, 3, "DNS answer too long for TCP framing"};
}

void closeBoth(TCPFlow& flow, const OptError& error) {
  flow.closeRead(error);
  flow.closeWrite(error);
}

}  // namespace

std::optional<Bytes> DNSProxyProvider::framedTCP(const Bytes& message) {
  if (message.size() > kMaxTcpMessage) return std::nullopt;
  Bytes frame;
  frame.reserve(message.size() + 2);
  frame.push_back(static_cast<std::uint8_t>(message.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(message.size() & 0xFF));
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

// Opens the flow; the open callback (provider weak) logs and closes on
// failure, otherwise issues the first read. Returns at once.
void DNSProxyProvider::handleTCP(std::shared_ptr<TCPFlow> flow,
                                 std::shared_ptr<Resolver> resolver) {
  auto* rawFlow = flow.get();
  rawFlow->open([weak = weak_from_this(), flow = std::move(flow),
                 resolver = std::move(resolver)](OptError error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      self->logger_.error("tcp open: " + error->localizedDescription);
      closeBoth(*flow, error);
      return;
    }
    self->pumpTCP(flow, Bytes{}, resolver);
  });
}

// Issues one read and returns. accumulator: the start of an incomplete frame
// (possibly empty). The read callback (provider weak) closes the flow on an
// error, or with no error when the client closed its side (dropping any
// incomplete frame), and otherwise frames the grown buffer.
void DNSProxyProvider::pumpTCP(std::shared_ptr<TCPFlow> flow, Bytes accumulator,
                               std::shared_ptr<Resolver> resolver) {
  auto* rawFlow = flow.get();
  rawFlow->readData(
      [weak = weak_from_this(), flow = std::move(flow), accumulator = std::move(accumulator),
       resolver = std::move(resolver)](std::optional<Bytes> data, OptError error) mutable {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          closeBoth(*flow, error);
          return;
        }
        if (!data || data->empty()) {
          closeBoth(*flow, std::nullopt);
          return;
        }
        Bytes buffer;
        if (accumulator.empty()) {
          buffer = std::move(*data);
        } else {
          accumulator.insert(accumulator.end(), data->begin(), data->end());
          buffer = std::move(accumulator);
        }
        self->drainTCPFrames(std::move(flow), std::move(buffer), 0, std::move(resolver));
      });
}

// Takes the first complete frame of buffer[start..] that holds a plausible
// query, if any, and starts its frame task; otherwise reads more. Frames
// before it that hold anything else are dropped. Only one query per call:
// the rest is framed again once this query's answer has been written.
void DNSProxyProvider::drainTCPFrames(std::shared_ptr<TCPFlow> flow, Bytes buffer,
                                      std::size_t start, std::shared_ptr<Resolver> resolver) {
  std::size_t dropped = 0;
  while (buffer.size() - start >= 2) {
    const std::size_t available = buffer.size() - start;
    const std::size_t length = (std::size_t{buffer[start]} << 8) | buffer[start + 1];
    const std::size_t total = length + 2;
    if (available < total) break;
    const std::span<const std::uint8_t> message(buffer.data() + start + 2, length);
    if (!dns::inspectQuery(message)) {
      ++dropped;
      start += total;
      continue;
    }
    if (dropped > 0) noteDroppedMessages(dropped);
    metrics::add(metrics::Counter::kQueriesTcp);
    const auto first = buffer.begin() + static_cast<std::ptrdiff_t>(start);
    Bytes query(first + 2, first + static_cast<std::ptrdiff_t>(total));
    std::size_t next = start + total;
    if (next == buffer.size()) {  // nothing left: do not keep the bytes alive
      buffer = Bytes{};
      next = 0;
    }
    tasks_->spawn([self = shared_from_this(), flow = std::move(flow),
                   resolver = std::move(resolver), query = std::move(query),
                   rest = std::move(buffer), next]() mutable {
      // The frame task: resolve, then write. Its query callback holds the
      // provider until the answer's write has been issued.
      auto* rawResolver = resolver.get();
      rawResolver->query(std::move(query), [self = std::move(self), flow = std::move(flow),
                                            resolver = std::move(resolver), rest = std::move(rest),
                                            next](QueryResult result) mutable {
        if (!result.answer) {
          metrics::add(metrics::Counter::kDroppedNoAnswer);
          // (A resolver completes with exactly one of answer and error.)
          const DoHError error =
              result.error.value_or(DoHError{DoHError::Kind::kInvalidResponse, "no answer"});
          self->logger_.error("tcp doh: " + error.errorDescription());
          closeBoth(*flow, error.toFlowError());
          return;
        }
        auto frame = framedTCP(*result.answer);
        if (!frame) {
          // Not a resolver error, so not a "tcp doh: " line; logged under
          // its own prefix so that the closed flow leaves a trace.
          const FlowError error = answerTooLongError();
          self->logger_.error("tcp frame: " + error.localizedDescription + " (" +
                              std::to_string(result.answer->size()) + " bytes)");
          closeBoth(*flow, error);
          return;
        }
        metrics::countAnswer(*result.answer);
        auto* rawFlow = flow.get();
        auto written = [weak = std::weak_ptr<DNSProxyProvider>(self), flow = std::move(flow),
                        resolver = std::move(resolver), rest = std::move(rest),
                        next](OptError error) mutable {
          auto provider = weak.lock();
          if (!provider) return;
          if (error) {
            flow->closeWrite(error);
            return;
          }
          provider->drainTCPFrames(std::move(flow), std::move(rest), next, std::move(resolver));
        };
        rawFlow->writeData(std::move(*frame), std::move(written));
        self.reset();  // the frame task ends here; the write callback holds it weakly
      });
    });
    return;
  }
  if (dropped > 0) noteDroppedMessages(dropped);
  // No complete frame: keep only its start and read more.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
  pumpTCP(std::move(flow), std::move(buffer), std::move(resolver));
}

}  // namespace vantelmoor::dnsproxy
