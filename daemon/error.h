// Error values returned beside results, the daemon's one error convention.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace vantelmoor::daemon {

// An error value: either none (default) or a shared, immutable message.
// Copies share identity, so a well-known error (errConnectCanceled) can be
// recognised with is(); two errors made separately with the same text differ.
class Error {
 public:
  Error() = default;
  static Error make(std::string text) {
    Error e;
    e.text_ = std::make_shared<const std::string>(std::move(text));
    return e;
  }
  explicit operator bool() const { return text_ != nullptr; }
  // The error's text; "<nil>" for no error (as the log lines print it).
  const std::string& text() const {
    static const std::string kNil = "<nil>";
    return text_ ? *text_ : kNil;
  }
  bool is(const Error& other) const { return text_ != nullptr && text_ == other.text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace vantelmoor::daemon
