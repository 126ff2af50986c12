// The test binary doubles as the process runner's trampoline, as the helper
// does, so that tests can run children tied to their parent's life.
#include <gtest/gtest.h>

#include "process.h"

int main(int argc, char** argv) {
  vantelmoor::linuxhelper::runTrampolineIfAsked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
