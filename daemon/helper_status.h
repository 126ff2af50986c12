// Decoding the status JSON the host helper writes.
#pragma once

#include <string_view>

#include "status.h"

namespace vantelmoor::daemon {

// Decodes the helper's status JSON (see the rules in the .cpp). On failure
// the result has no status and the decoder's error.
RuntimeResult decodeHelperStatus(std::string_view output);

}  // namespace vantelmoor::daemon
