/*
 * Runs the small-file helpers against real entries in a temporary directory. One table takes the
 * path form of readSmallFile through success, a limit that is too small, a refused link, a missing
 * file and a directory; the same file and link then serve for fileExists and readLink.
 */
#include "small_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "test_temp_dir.h"

namespace vantelmoor::linuxhelper {
namespace {

TEST(SmallFile, ReadsWholeFilesWithinTheLimitAndSaysWhyNot) {
  const TempDir dir("small-file-test");
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/file";
  const std::string link = dir.path() + "/link";
  std::ofstream(file) << std::string(5000, 'x');  // more than one read of 4096
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  struct Row {
    std::string path;
    std::size_t limit;
    Links links;
    SmallFile::Status status;
    int err;
  };
  // The limit is inclusive: the 5000 bytes fit a limit of 5000, while 4999 gives kTooLarge with
  // err still 0, as no system call failed.
  const std::vector<Row> rows = {
      {file, 5000, Links::kRefuse, SmallFile::Status::kOk, 0},
      {file, 4999, Links::kRefuse, SmallFile::Status::kTooLarge, 0},
      {link, 5000, Links::kFollow, SmallFile::Status::kOk, 0},
      {link, 5000, Links::kRefuse, SmallFile::Status::kFailed, ELOOP},
      {dir.path() + "/none", 5000, Links::kFollow, SmallFile::Status::kAbsent, ENOENT},
      {dir.path(), 5000, Links::kFollow, SmallFile::Status::kFailed, EISDIR},
  };
  for (const auto& r : rows) {
    const auto read = readSmallFile(r.path, r.limit, r.links);
    EXPECT_EQ(read.status, r.status) << r.path << " limit " << r.limit;
    EXPECT_EQ(read.err, r.err) << r.path;
    if (read.ok()) {
      EXPECT_EQ(read.text, std::string(5000, 'x'));
    }
  }
  EXPECT_TRUE(fileExists(link));
  EXPECT_EQ(readLink(link), file);
  EXPECT_EQ(readLink(file), std::nullopt);
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
