#include "small_file.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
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

// The real flag, in a child with a network namespace (its src_valid_mark
// starts at 0) and a mount namespace of its own, where /proc/sys is made
// read-only as in a container: a flag already 1 needs no write; one that is
// 0 there fails with the kernel's reason; a writable one is set.
TEST(SmallFile, SetsAFlagOnlyWhenItDiffers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for namespaces of its own";
  const std::string flag = "/proc/sys/net/ipv4/conf/all/src_valid_mark";
  // The child's findings as one byte each: the result of ensureFlagSet
  // (0 or errno) for the three cases, or 255 when it could not set them up.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    unsigned char out[3] = {255, 255, 255};
    auto readOnly = [] {
      return ::mount("/proc/sys", "/proc/sys", nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
             ::mount(nullptr, "/proc/sys", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    };
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("proc", "/proc", "proc", 0, nullptr) == 0) {
      out[0] = static_cast<unsigned char>(ensureFlagSet(flag));  // writable, 0: set
      const bool set = readSmallFile(flag, 16, Links::kFollow).text == "1\n";
      if (!set) out[0] = 254;
      if (set && readOnly()) {
        out[1] = static_cast<unsigned char>(ensureFlagSet(flag));  // read-only, already 1
        // A fresh namespace has it at 0 again, under the read-only mount.
        if (::umount2("/proc/sys", MNT_DETACH) == 0 && ::unshare(CLONE_NEWNET) == 0 &&
            ::mount("proc", "/proc", "proc", 0, nullptr) == 0 && readOnly()) {
          out[2] = static_cast<unsigned char>(ensureFlagSet(flag));
        }
      }
    }
    [[maybe_unused]] const auto n = ::write(fds[1], out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  unsigned char got[3] = {255, 255, 255};
  const auto n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 3);
  if (got[0] == 255) GTEST_SKIP() << "no network and mount namespaces here";
  EXPECT_EQ(got[0], 0) << "a writable flag at 0 is set (254: it was not)";
  EXPECT_EQ(got[1], 0) << "a read-only flag that is already 1 is no error";
  EXPECT_EQ(got[2], EROFS) << "a read-only flag at 0 fails with the kernel's reason";
}

}  // namespace
}  // namespace vantelmoor::linuxhelper
