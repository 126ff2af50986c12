// For the tests: the shared temporary directory (testing/temp_path.h).
#pragma once

#include "testing/temp_path.h"

namespace vantelmoor::linuxhelper {

using testsupport::TempDir;

}  // namespace vantelmoor::linuxhelper
