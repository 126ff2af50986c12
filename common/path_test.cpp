/*
 * Tests the lexical functions with tables of inputs and the PATH search with real files. The
 * fixture builds a small tree for each search test, in which the first directory holds entries
 * that must be passed over and the second the ones to be found.
 */
#include "path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace vantelmoor::common {
namespace {

namespace fs = std::filesystem;

TEST(CleanPath, NormalisesLexically) {
  // A ".." with nothing before it stays in a relative path ("a/../.." gives "..") but is dropped
  // at the root ("/../a/.." gives "/").
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},          {"//a//b//", "/a/b"},
      {"a/./b/.", "a/b"}, {"a/../..", ".."},   {"../../a", "../../a"},
      {"/../a/..", "/"},  {"a/b/../c", "a/c"}, {"./", "."},
      {"a/..", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanPath(in), out) << '"' << in << '"';
}

TEST(PathElements, BaseAndDirectoryNames) {
  EXPECT_EQ(baseName(""), ".");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(baseName("/a/b//"), "b");
  EXPECT_EQ(dirName("b"), ".");
  EXPECT_EQ(dirName("/a//b/c"), "/a/b");
  EXPECT_EQ(joinPath("", "x.conf"), "x.conf");
  EXPECT_EQ(joinPath("/var/./lib/", "x.conf"), "/var/lib/x.conf");
}

class FindExecutable : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs and tests that go on at the same time out of
    // each other's trees.
    root_ =
        fs::temp_directory_path() / ("vantelmoor-path-test-" + std::to_string(::getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
    fs::create_directories(root_ / "first" / "tool");  // a directory never counts
    make(root_ / "second" / "tool", 0755);
    make(root_ / "first" / "plain", 0644);  // not executable
    make(root_ / "second" / "plain", 0755);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The mode is set with chmod after the file is written, so the umask has no say in it.
  static void make(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
  }
  std::string dir(const char* name) const { return (root_ / name).string(); }

  fs::path root_;
};

TEST_F(FindExecutable, TakesTheFirstExecutableFileInPathOrder) {
  // Both names exist in "first", one as a directory and one with mode 0644, so the search has to
  // go on to "second". An empty value finds nothing even with kAll.
  const std::string path = dir("first") + ":" + dir("second");
  EXPECT_EQ(findExecutable("tool", path, PathEntries::kAll), dir("second") + "/tool");
  EXPECT_EQ(findExecutable("plain", path, PathEntries::kAbsoluteOnly), dir("second") + "/plain");
  EXPECT_EQ(findExecutable("missing", path, PathEntries::kAll), std::nullopt);
  EXPECT_EQ(findExecutable("tool", "", PathEntries::kAll), std::nullopt);
}

TEST_F(FindExecutable, RelativeEntriesAreSearchedOrSkippedAsAsked) {
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the results are
  // compared.
  fs::current_path(root_);
  const auto all = findExecutable("tool", "second:" + dir("second"), PathEntries::kAll);
  // The entries are "second", an empty one and the absolute one; the first two are skipped though
  // the tool could be found through "second".
  const auto absolute =
      findExecutable("tool", "second::" + dir("second"), PathEntries::kAbsoluteOnly);
  fs::current_path(cwd);
  EXPECT_EQ(all, "second/tool");  // relative: the caller decides whether that counts
  EXPECT_EQ(absolute, dir("second") + "/tool");
}

TEST_F(FindExecutable, ANameWithASlashIsTakenAsItIs) {
  // The empty search value does not matter here, since a name with a slash never reaches the
  // search.
  EXPECT_EQ(findExecutable(dir("second") + "/tool", "", PathEntries::kAll),
            dir("second") + "/tool");
  EXPECT_EQ(findExecutable(dir("first") + "/plain", "/usr/bin", PathEntries::kAll), std::nullopt);
}

}  // namespace
}  // namespace vantelmoor::common
