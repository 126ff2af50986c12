/*
 * Stamps each message with the local time, writes it to standard error, then hands the bare
 * message to the sink if one is set. The functions for each level all go through logAt. The mutex
 * guards the sink alone, not the write.
 */
#include "logger.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/write_all.h"

namespace vantelmoor::daemon {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

void logAt(common::LogPriority priority, std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char prefix[32];
  std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(prefix, n).append(message).push_back('\n');
  // A failure means standard error is gone; nothing better to do with the line.
  common::writeAll(STDERR_FILENO, common::withJournalPrefix(priority, line));
  // Held while the sink runs, so a sink must not log or call setLogSink: the mutex is not
  // recursive.
  std::lock_guard lock(sinkMutex());
  if (sink()) sink()(message);
}

void logLine(std::string_view message) { logAt(common::LogPriority::kInfo, message); }

void logWarning(std::string_view message) { logAt(common::LogPriority::kWarning, message); }

void logError(std::string_view message) { logAt(common::LogPriority::kError, message); }

void logFatal(std::string_view message) {
  logError(message);
  // Skips destructors and atexit handlers, so nothing is torn down under threads that still run.
  std::_Exit(1);
}

void setLogSink(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

}  // namespace vantelmoor::daemon
