/*
 * Checks the stream comparison against the real device and inode numbers of a temporary file, with
 * a second file as the one that must not match.
 */
#include "common/log_priority.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vantelmoor::common {
namespace {

TEST(LogPriorityTest, JournalStreamNamesOnlyTheDescriptorItDescribes) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  std::FILE* other = std::tmpfile();
  ASSERT_NE(other, nullptr);

  struct Case {
    const char* name;
    std::string text;
    bool isNull;
    int fd;
    bool want;
  };
  // Starting from a text that matches, the rows change the descriptor, one of the numbers or the
  // form of the text. The closed-descriptor row counts on 1000 not being open in the test process,
  // so that fstat fails.
  const Case cases[] = {
      {"this file", dev + ":" + ino, false, fd, true},
      {"another file", dev + ":" + ino, false, ::fileno(other), false},
      {"another inode", dev + ":" + std::to_string(st.st_ino + 1), false, fd, false},
      {"another device", std::to_string(st.st_dev + 1) + ":" + ino, false, fd, false},
      {"unset", "", true, fd, false},
      {"empty", "", false, fd, false},
      {"no colon", dev + ino, false, fd, false},
      {"no device", ":" + ino, false, fd, false},
      {"no inode", dev + ":", false, fd, false},
      {"trailing text", dev + ":" + ino + "x", false, fd, false},
      {"signed", "-" + dev + ":" + ino, false, fd, false},
      {"closed descriptor", dev + ":" + ino, false, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A std::string cannot hold a null pointer, so the flag stands for an unset variable and keeps
    // it apart from an empty one.
    EXPECT_EQ(isJournalStream(c.isNull ? nullptr : c.text.c_str(), c.fd), c.want);
  }
  std::fclose(other);
  std::fclose(file);
}

}  // namespace
}  // namespace vantelmoor::common
