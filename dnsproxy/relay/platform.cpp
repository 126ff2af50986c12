// Endpoint text and the unified-log stand-in.
#include "platform.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "common/log_priority.h"

namespace vantelmoor::dnsproxy {

std::string Endpoint::description() const {
  std::string text;
  if (host.find(':') != std::string::npos) {
    text = "[" + host + "]";
  } else {
    text = host;
  }
  return text + ":" + std::to_string(port);
}

namespace {

// The installed sink, shared so that a line being delivered keeps the sink
// alive while another thread replaces it.
std::mutex sinkMu;
std::shared_ptr<const Logger::Sink> sink;

std::shared_ptr<const Logger::Sink> currentSink() {
  std::lock_guard lock(sinkMu);
  return sink;
}

const char* levelText(Logger::Level level) {
  switch (level) {
    case Logger::Level::kError:
      return "error";
    case Logger::Level::kWarning:
      return "warning";
    default:
      return "info";
  }
}

common::LogPriority priorityOf(Logger::Level level) {
  switch (level) {
    case Logger::Level::kError:
      return common::LogPriority::kError;
    case Logger::Level::kWarning:
      return common::LogPriority::kWarning;
    default:
      return common::LogPriority::kInfo;
  }
}

// One write(2) per line: lines of concurrent writers never interleave, and
// nothing is buffered in the process when it exits.
void writeLine(const std::string& line) {
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing standard error
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::info(const std::string& message) const { write(Level::kInfo, message); }

void Logger::warning(const std::string& message) const { write(Level::kWarning, message); }

void Logger::error(const std::string& message) const { write(Level::kError, message); }

void Logger::setSink(Sink newSink) {
  std::shared_ptr<const Sink> replacement;
  if (newSink) replacement = std::make_shared<const Sink>(std::move(newSink));
  std::lock_guard lock(sinkMu);
  sink.swap(replacement);
}

void Logger::write(Level level, const std::string& message) const {
  if (auto installed = currentSink()) {
    (*installed)(level, category_, message);
    return;
  }
  std::string line;
  line.reserve(subsystem_.size() + category_.size() + message.size() + 16);
  // In the journal the line begins with its priority ("<3>", "<4>", "<6>").
  line.append(common::journalPrefix(priorityOf(level)));
  line.append(levelText(level)).append(" ").append(subsystem_);
  line.append(" [").append(category_).append("] ");
  // A message never spans lines: embedded line breaks become spaces.
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  writeLine(line);
}

}  // namespace vantelmoor::dnsproxy
