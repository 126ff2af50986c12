#include "bounded_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace vantelmoor::common {
namespace {

namespace fs = std::filesystem;
using Status = BoundedFile::Status;

class BoundedRead : public testing::Test {
 protected:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "bounded-file-XXXXXX").string();
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path(name), std::ios::binary) << text;
  }

  fs::path dir_;
};

// Each case prepares what is at "f" and reads it with a limit of 8 bytes.
// A FIFO without a writer would block a plain open and read for ever, and
// /dev/zero never ends: both must come back at once, unread.
TEST_F(BoundedRead, OnlyRegularFilesWithinTheLimitAreRead) {
  struct Case {
    const char* label;
    std::function<void()> prepare;
    FinalLink links;
    Status status;
    std::string text;
    int err;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { write("f", ""); }, FinalLink::kFollow, Status::kOk, "", 0},
      {"at the limit", [&] { write("f", "12345678"); }, FinalLink::kFollow, Status::kOk, "12345678",
       0},
      {"one byte over", [&] { write("f", "123456789"); }, FinalLink::kFollow, Status::kTooLarge, "",
       0},
      {"200 MB, sparse",
       [&] {
         write("f", "");
         fs::resize_file(path("f"), 200'000'000);
       },
       FinalLink::kFollow, Status::kTooLarge, "", 0},
      {"missing", [] {}, FinalLink::kFollow, Status::kAbsent, "", ENOENT},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path("f").c_str(), 0600), 0); }, FinalLink::kFollow,
       Status::kNotRegular, "", 0},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", path("f")); }, FinalLink::kFollow,
       Status::kNotRegular, "", 0},
      {"directory", [&] { fs::create_directory(path("f")); }, FinalLink::kFollow,
       Status::kNotRegular, "", EISDIR},
      {"followed link",
       [&] {
         write("g", "abc");
         fs::create_symlink(path("g"), path("f"));
       },
       FinalLink::kFollow, Status::kOk, "abc", 0},
      {"refused link",
       [&] {
         write("g", "abc");
         fs::create_symlink(path("g"), path("f"));
       },
       FinalLink::kRefuse, Status::kNotRegular, "", 0},
      {"dangling link", [&] { fs::create_symlink(path("nowhere"), path("f")); }, FinalLink::kFollow,
       Status::kAbsent, "", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::error_code ec;
    fs::remove(path("f"), ec);
    fs::remove(path("g"), ec);
    c.prepare();
    const BoundedFile got = readBoundedFile(path("f"), 8, c.links);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(BoundedRead, APathThroughAFileFails) {
  write("file", "x");
  const BoundedFile got = readBoundedFile(path("file") + "/f", 8);
  EXPECT_EQ(got.status, Status::kFailed);
  EXPECT_EQ(got.err, ENOTDIR);
  EXPECT_EQ(got.step, BoundedFile::Step::kOpen);
}

TEST(LimitText, MebibytesOrBytes) {
  EXPECT_EQ(limitText(std::size_t{1} << 20), "1 MiB");
  EXPECT_EQ(limitText(std::size_t{3} << 20), "3 MiB");
  EXPECT_EQ(limitText(16), "16 bytes");
  EXPECT_EQ(limitText((std::size_t{1} << 20) + 1), "1048577 bytes");
}

}  // namespace
}  // namespace vantelmoor::common
