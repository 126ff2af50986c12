// The UDP relay: reads a flow's datagrams in batches, resolves every query of
// a batch at once, and writes the batch's answers back in one write, each
// sent by the endpoint its query came with. One step per flow is outstanding
// at a time: open, read, batch, write, read, ...
//
// Only plausible DNS queries are sent to the resolver: anything else is
// dropped (counted in the provider's throttled log line), so one client's
// garbage never reaches the connections that other clients' queries share.
// An answer larger than its client takes over UDP is cut down to header and
// question with TC set, so that the client asks again over TCP.
//
// References: platform callbacks hold the provider weakly and do nothing once
// it is gone; the batch holds it strongly until its last query completed.
// Every step holds the flow and the resolver the flow was accepted with.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "dns_message.h"
#include "provider.h"
#include "proxy_metrics.h"

namespace vantelmoor::dnsproxy {

namespace {

// One batch being resolved. Each query's completion writes only its own slot
// and then counts down; the completion that brings the count to zero sees
// every slot (acquire-release on the counter) and finishes the batch alone,
// so no lock is needed.
struct UdpBatch {
  UdpBatch(std::shared_ptr<DNSProxyProvider> provider, std::shared_ptr<UDPFlow> flow,
           std::shared_ptr<Resolver> resolver, std::vector<Endpoint> endpoints,
           std::vector<std::size_t> answerLimits)
      : provider(std::move(provider)),
        flow(std::move(flow)),
        resolver(std::move(resolver)),
        endpoints(std::move(endpoints)),
        answerLimits(std::move(answerLimits)),
        answers(this->endpoints.size()),
        remaining(this->endpoints.size()) {}

  std::shared_ptr<DNSProxyProvider> provider;
  std::shared_ptr<UDPFlow> flow;
  std::shared_ptr<Resolver> resolver;
  std::vector<Endpoint> endpoints;            // endpoint i came with datagram i
  std::vector<std::size_t> answerLimits;      // the largest answer client i takes
  std::vector<std::optional<Bytes>> answers;  // slot i: answer to datagram i, if any
  std::atomic<std::size_t> remaining;         // queries not yet completed
};

FlowError allQueriesFailedError() { return FlowError{kErrorDomain, 2, "all DoH queries failed"}; }

}  // namespace

// Opens the flow; the open callback (provider weak) logs and closes on
// failure, otherwise issues the first read. Returns at once.
void DNSProxyProvider::handleUDP(std::shared_ptr<UDPFlow> flow,
                                 std::shared_ptr<Resolver> resolver) {
  auto* rawFlow = flow.get();
  rawFlow->open([weak = weak_from_this(), flow = std::move(flow),
                 resolver = std::move(resolver)](OptError error) {
    auto self = weak.lock();
    if (!self) return;
    if (error) {
      self->logger_.error("udp open: " + error->localizedDescription);
      flow->closeRead(error);
      flow->closeWrite(error);
      return;
    }
    self->pumpUDP(flow, resolver);
  });
}

// Issues one read and returns. The read callback (provider weak) closes the
// flow on an error or at the end of the flow, and otherwise hands the batch
// to a new task on the worker pool; it never issues another read itself.
void DNSProxyProvider::pumpUDP(std::shared_ptr<UDPFlow> flow, std::shared_ptr<Resolver> resolver) {
  auto* rawFlow = flow.get();
  rawFlow->readDatagrams(
      [weak = weak_from_this(), flow = std::move(flow), resolver = std::move(resolver)](
          std::optional<std::vector<Bytes>> datagrams,
          std::optional<std::vector<Endpoint>> endpoints, OptError error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
          flow->closeRead(error);
          flow->closeWrite(error);
          return;
        }
        if (!datagrams || datagrams->empty() || !endpoints || endpoints->empty()) {
          flow->closeRead(std::nullopt);
          flow->closeWrite(std::nullopt);
          return;
        }
        // The platform delivers the two lists in parallel. Should they ever
        // differ in length, only the positions that have both a datagram and an
        // endpoint form the batch: a datagram without an endpoint has nowhere to
        // send its answer, so it is dropped without a log line (and an endpoint
        // without a datagram carries no query).
        const std::size_t n = std::min(datagrams->size(), endpoints->size());
        datagrams->resize(n);
        endpoints->erase(endpoints->begin() + static_cast<std::ptrdiff_t>(n), endpoints->end());
        self->tasks_->spawn([self, flow, resolver, datagrams = std::move(*datagrams),
                             endpoints = std::move(*endpoints)]() mutable {
          self->forwardDatagrams(std::move(flow), std::move(datagrams), std::move(endpoints),
                                 std::move(resolver));
        });
      });
}

// Resolves one batch (datagrams and endpoints non-empty, of equal length).
// Datagrams that are not plausible queries are dropped and counted; when
// none is left, the next batch is read. Otherwise issues every query at
// once, then, when the last one has completed, writes the answers (each
// fitted to its client's UDP limit) in ascending position order with their
// endpoints in one write, or closes the flow with the all-failed error when
// no query succeeded. A failed query only leaves its position out; it is not
// logged here (the resolver logs its own failures). The write callback
// (provider weak) logs and closes the write side on failure, and otherwise
// reads the next batch.
void DNSProxyProvider::forwardDatagrams(std::shared_ptr<UDPFlow> flow, std::vector<Bytes> datagrams,
                                        std::vector<Endpoint> endpoints,
                                        std::shared_ptr<Resolver> resolver) {
  const std::size_t n = std::min(datagrams.size(), endpoints.size());
  if (n == 0) {  // pumpUDP never starts an empty batch; treat it as the end.
    flow->closeRead(std::nullopt);
    flow->closeWrite(std::nullopt);
    return;
  }
  // Keep the plausible queries, in order, with their endpoints.
  std::size_t kept = 0;
  std::vector<std::size_t> answerLimits;
  for (std::size_t i = 0; i < n; ++i) {
    auto facts = dns::inspectQuery(datagrams[i]);
    if (!facts) continue;
    if (kept != i) {
      datagrams[kept] = std::move(datagrams[i]);
      endpoints[kept] = std::move(endpoints[i]);
    }
    answerLimits.push_back(facts->udpAnswerLimit);
    ++kept;
  }
  if (kept < n) noteDroppedMessages(n - kept);
  if (kept == 0) {
    pumpUDP(std::move(flow), std::move(resolver));
    return;
  }
  metrics::add(metrics::Counter::kQueriesUdp, kept);
  datagrams.resize(kept);
  endpoints.resize(kept);
  auto batch = std::make_shared<UdpBatch>(shared_from_this(), std::move(flow), resolver,
                                          std::move(endpoints), std::move(answerLimits));

  for (std::size_t i = 0; i < kept; ++i) {
    resolver->query(std::move(datagrams[i]), [batch, i](QueryResult result) {
      if (result.answer) {
        batch->answers[i] = dns::fitUdpAnswer(std::move(*result.answer), batch->answerLimits[i]);
        metrics::countAnswer(*batch->answers[i]);
      } else {
        metrics::add(metrics::Counter::kDroppedNoAnswer);
      }
      if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;

      // Last completion: every slot is written. The batch's strong hold on
      // the provider ends with this call.
      auto provider = std::move(batch->provider);
      const auto& flow = batch->flow;
      std::vector<Bytes> answers;
      std::vector<Endpoint> answerEndpoints;
      for (std::size_t pos = 0; pos < batch->answers.size(); ++pos) {
        if (!batch->answers[pos]) continue;
        answers.push_back(std::move(*batch->answers[pos]));
        answerEndpoints.push_back(std::move(batch->endpoints[pos]));
      }
      if (answers.empty()) {
        const FlowError error = allQueriesFailedError();
        flow->closeRead(error);
        flow->closeWrite(error);
        return;
      }
      flow->writeDatagrams(std::move(answers), std::move(answerEndpoints),
                           [weak = std::weak_ptr<DNSProxyProvider>(provider), flow,
                            resolver = batch->resolver](OptError error) {
                             auto self = weak.lock();
                             if (!self) return;
                             if (error) {
                               self->logger_.error("udp write: " + error->localizedDescription);
                               flow->closeWrite(error);
                               return;
                             }
                             self->pumpUDP(flow, resolver);
                           });
    });
  }
}

}  // namespace vantelmoor::dnsproxy
