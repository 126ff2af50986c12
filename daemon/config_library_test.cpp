/*
 * Tests the stored-configuration library against real files in throw-away directories. The first
 * two tests check the mapping between names and file names without touching the disk. The others
 * run the library's operations in the order a service would, mixing in entries that must be
 * ignored, and then check the size and count limits.
 */
#include "config_library.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vantelmoor::daemon {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with all its content at the end, also when an
// ASSERT leaves the test early.
class ScratchDir {
 public:
  ScratchDir() {
    std::string t = (fs::temp_directory_path() / "config-library-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~ScratchDir() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(LibraryFileName, EveryNameIsOneFileInsideTheDirectoryAndComesBack) {
  struct Case {
    std::string name;
    std::string file;
  };
  // The NUL case gives its length explicitly, since a plain literal would end at the NUL. The ".."
  // case shows that the suffix alone makes it an ordinary file name.
  const std::vector<Case> cases = {
      {"home", "home.conf"},
      {"Home VPN", "Home VPN.conf"},
      {"archive.tar", "archive.tar.conf"},
      {"/", "%2F.conf"},
      {"a/../../b", "a%2F..%2F..%2Fb.conf"},
      {"..", "...conf"},
      {"100%", "100%25.conf"},
      {"%2F", "%252F.conf"},
      {std::string("nul\0x", 5), "nul%00x.conf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = libraryFileName(c.name);
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(file.find('/'), std::string::npos);
    EXPECT_EQ(libraryNameOf(file), c.name);
  }
  EXPECT_EQ(libraryFileName(""), "");
}

TEST(LibraryFileName, FilesThatAreNotOursHaveNoName) {
  // Each is refused for its own reason: nothing before the suffix, a wrong ending, a cut-off
  // escape, bad digits, or an escape for a character that is written plainly.
  for (const std::string file :
       {".conf", "home.conf.tmp-abc123", "home.txt", "bad%2.conf", "bad%zz.conf", "x%41.conf",
        "home.conf~", ".home.conf.tmp-Ab12Cd"}) {
    EXPECT_EQ(libraryNameOf(file), std::nullopt) << file;
  }
}

TEST(ConfigLibraryFiles, ListMarksTheActiveContentAndSkipsWhatIsNotOurs) {
  ScratchDir dir;
  ConfigLibrary lib(dir.path() + "/state/configs");
  EXPECT_EQ(lib.list(std::nullopt), ConfigList{});  // no directory yet
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means success.
  ASSERT_FALSE(lib.prepare());
  struct stat st {};
  ASSERT_EQ(::stat(lib.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_FALSE(lib.store("work", "[Interface]\n[Peer]\nEndpoint = b\n"));
  ASSERT_FALSE(lib.store("home", "[Interface]\n[Peer]\nEndpoint = a\n"));
  // Differs from "home" in one letter only, so the size test in list passes and the comparison of
  // the content has to decide.
  ASSERT_FALSE(lib.store("same size", "[Interface]\n[Peer]\nEndpoint = c\n"));
  ASSERT_EQ(::stat((lib.dir() + "/home.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Not ours: a directory, a symbolic link, a stale temporary file.
  fs::create_directory(lib.dir() + "/dir.conf");
  // Points at a real stored file: if links were followed, the same text would be listed twice,
  // both active.
  fs::create_symlink(lib.dir() + "/home.conf", lib.dir() + "/link.conf");
  std::ofstream(lib.dir() + "/.x.conf.tmp-Ab12Cd") << "half";

  const ConfigList got = lib.list(std::string("[Interface]\n[Peer]\nEndpoint = a\n"));
  EXPECT_EQ(got, (ConfigList{{{"home", true}, {"same size", false}, {"work", false}}}));
  EXPECT_EQ(encodeJSON(got),
            "{\"configs\":[{\"name\":\"home\",\"active\":true},{\"name\":\"same "
            "size\",\"active\":false},{\"name\":\"work\",\"active\":false}]}\n");
  EXPECT_TRUE(lib.load("link").missing);
  EXPECT_TRUE(lib.load("dir").missing);

  lib.removeStaleTempFiles();
  EXPECT_FALSE(fs::exists(lib.dir() + "/.x.conf.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(lib.dir() + "/link.conf"));

  Error err;
  EXPECT_TRUE(lib.remove("work", err));
  EXPECT_FALSE(lib.remove("work", err));
  EXPECT_FALSE(lib.remove("link", err));  // a link is not ours to remove
  // One check covers all three calls above, since a name that is not there leaves err unset.
  EXPECT_FALSE(err);
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"home", "same size"}));
}

TEST(ConfigLibraryFiles, RefusesTooLargeContentAndANewNameWhenFull) {
  ScratchDir dir;
  ConfigLibrary lib(dir.path());
  EXPECT_EQ(lib.check("a", std::string(kMaxLibraryConfigBytes, 'x')),
            ConfigLibrary::Refusal::kNone);
  EXPECT_EQ(lib.check("a", std::string(kMaxLibraryConfigBytes + 1, 'x')),
            ConfigLibrary::Refusal::kTooLarge);
  for (std::size_t i = 0; i < kMaxLibraryConfigs; ++i) {
    // Written directly, which spares 256 flushed replacements.
    std::ofstream(dir.path() + "/c" + std::to_string(i) + ".conf") << "x";
  }
  EXPECT_EQ(lib.check("new", "x"), ConfigLibrary::Refusal::kFull);
  // Bytewise order puts c17 before c2, so this also relies on names being sorted the way the
  // search compares.
  EXPECT_EQ(lib.check("c17", "y"), ConfigLibrary::Refusal::kNone);
}

}  // namespace
}  // namespace vantelmoor::daemon
