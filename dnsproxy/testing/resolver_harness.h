// What the resolver tests against our own test servers share: the log lines
// while a test runs, a batch of queries "q<i>" with what each completed
// with, and the answers the servers echo.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "doh_resolver.h"
#include "platform.h"

namespace vantelmoor::dnsproxy::testing {

// How long a test waits for something that should come at once; only a
// hang reaches it.
inline constexpr std::chrono::seconds kHarnessHangGuard{60};

// Every line logged while it exists, as "<category>: <message>".
class LogCapture {
 public:
  LogCapture() {
    Logger::setSink([this](Logger::Level, const std::string& category, const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(category + ": " + line);
      changed_.notify_all();
    });
  }
  ~LogCapture() { Logger::setSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits for a line holding `text`; false if none came.
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kHarnessHangGuard, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Sends queries "q<i>" and collects what each completed with: the answer's
// text, or "error: " and the error's description.
class Batch {
 public:
  void send(Resolver& resolver, std::size_t count, std::size_t first = 0) {
    for (std::size_t i = first; i < first + count; ++i) {
      const std::string query = "q" + std::to_string(i);
      resolver.query(Bytes(query.begin(), query.end()), [this, query](QueryResult result) {
        std::lock_guard lock(mu_);
        outcomes_[query] = result.answer ? std::string(result.answer->begin(), result.answer->end())
                                         : "error: " + result.error->errorDescription();
        changed_.notify_all();
      });
    }
  }
  // Waits until `count` queries have completed; returns every outcome so far.
  std::map<std::string, std::string> wait(std::size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kHarnessHangGuard, [&] { return outcomes_.size() >= count; });
    return outcomes_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> outcomes_;
};

// What the test servers answer to the queries first .. first+count-1.
inline std::map<std::string, std::string> echoed(std::size_t count, std::size_t first = 0) {
  std::map<std::string, std::string> expected;
  for (std::size_t i = first; i < first + count; ++i) {
    expected["q" + std::to_string(i)] = "answer:q" + std::to_string(i);
  }
  return expected;
}

}  // namespace vantelmoor::dnsproxy::testing
