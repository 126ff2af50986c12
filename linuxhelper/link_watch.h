// Waiting for a network link to go, as the kernel announces it: a routing
// netlink socket subscribed to link events, so nothing polls the link table.
#pragma once

#include <chrono>
#include <string>
#include <variant>

#include "common/unique_fd.h"

namespace vantelmoor::linuxhelper {

class LinkWatch {
 public:
  // Subscribes to this network namespace's link events: a removal after
  // this call is never missed. The watch, or the failure sentence.
  static std::variant<LinkWatch, std::string> open();

  // Blocks the calling thread until link `index` is no longer in this
  // network namespace (deleted, or moved to another) or `deadline` has
  // passed; whether it is gone. The events only wake the wait: the link
  // table itself is the answer, so an overrun of the socket loses nothing.
  bool awaitRemoval(int index, std::chrono::steady_clock::time_point deadline);

 private:
  explicit LinkWatch(common::UniqueFd fd) : fd_(std::move(fd)) {}
  common::UniqueFd fd_;
};

// Whether a link of that index is in this network namespace.
bool linkPresent(int index);

}  // namespace vantelmoor::linuxhelper
