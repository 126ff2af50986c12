#include "config_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Sets a stored file's modification time, as a clock or a copy would.
void setModified(const std::string& path, std::time_t seconds) {
  const timespec times[2] = {{0, UTIME_OMIT}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

TEST(ConfigLibraryFiles, ListMarksTheActiveNameAndSkipsWhatIsNotOurs) {
  ScratchDir dir;
  ConfigLibrary lib(dir.path() + "/state/configs");
  EXPECT_EQ(lib.list(std::nullopt), ConfigList{});  // no directory yet
  ASSERT_FALSE(lib.prepare("home"));
  struct stat st {};
  ASSERT_EQ(::stat(lib.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Two with the same text: only the name decides which one is active.
  const std::string same = "[Interface]\n[Peer]\nEndpoint = a\n";
  ASSERT_FALSE(lib.store("work", "[Interface]\n[Peer]\nEndpoint = b\n"));
  ASSERT_FALSE(lib.store("home", same));
  ASSERT_FALSE(lib.store("copy of home", same));
  ASSERT_EQ(::stat((lib.dir() + "/home.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Not ours: a directory, a symbolic link, a FIFO, a stale temporary file
  // of each naming.
  fs::create_directory(lib.dir() + "/dir.conf");
  fs::create_symlink(lib.dir() + "/home.conf", lib.dir() + "/link.conf");
  ASSERT_EQ(::mkfifo((lib.dir() + "/fifo.conf").c_str(), 0600), 0);
  std::ofstream(lib.dir() + "/.x.conf.tmp-Ab12Cd") << "half";
  std::ofstream(lib.dir() + "/.tmp-Xy34Zw") << "half";

  const ConfigList got = lib.list(std::string("home"));
  EXPECT_EQ(got, (ConfigList{{{"copy of home", false}, {"home", true}, {"work", false}}}));
  EXPECT_EQ(encodeJSON(got),
            "{\"configs\":[{\"name\":\"copy of home\",\"active\":false},{\"name\":\"home\","
            "\"active\":true},{\"name\":\"work\",\"active\":false}]}\n");
  EXPECT_TRUE(lib.load("link").missing);
  EXPECT_TRUE(lib.load("dir").missing);
  EXPECT_TRUE(lib.load("fifo").missing);  // and returns: nothing is read from it

  lib.removeStaleTempFiles();
  EXPECT_FALSE(fs::exists(lib.dir() + "/.x.conf.tmp-Ab12Cd"));
  EXPECT_FALSE(fs::exists(lib.dir() + "/.tmp-Xy34Zw"));
  EXPECT_TRUE(fs::exists(lib.dir() + "/link.conf"));

  Error err;
  EXPECT_TRUE(lib.remove("work", err));
  EXPECT_FALSE(lib.remove("work", err));
  EXPECT_FALSE(lib.remove("link", err));  // a link is not ours to remove
  EXPECT_FALSE(err);
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"copy of home", "home"}));
}

TEST(ConfigLibraryFiles, AnEntryLargerThanTheLimitIsAnErrorNotRead) {
  ScratchDir dir;
  ConfigLibrary lib(dir.path());
  std::ofstream(dir.path() + "/big.conf") << "x";
  fs::resize_file(dir.path() + "/big.conf", 200'000'000);
  const StoredFile f = lib.load("big");
  EXPECT_FALSE(f.missing);
  EXPECT_EQ(f.err.text(), "read " + dir.path() + "/big.conf: larger than 1 MiB");
  EXPECT_EQ(f.content, "");
}

// Names up to 255 bytes fit, those too long for ".conf" in long/; a name
// whose escaped form is longer than a file name can be has no place.
TEST(ConfigLibraryFiles, LongNamesAreKeptWholeAndComeBack) {
  ScratchDir dir;
  ConfigLibrary lib(dir.path() + "/configs");
  std::string percents;  // 83 "%" written as 249 bytes: with ".conf", 254
  for (int i = 0; i < 83; ++i) percents += "%25";
  const std::vector<std::pair<std::string, std::string>> cases = {
      // name, its file relative to the library's directory
      {std::string(239, 'a'), std::string(239, 'a') + ".conf"},
      {std::string(250, 'b'), std::string(250, 'b') + ".conf"},
      {std::string(251, 'c'), "long/" + std::string(251, 'c')},
      {std::string(255, 'd'), "long/" + std::string(255, 'd')},
      {std::string(83, '%'), percents + ".conf"},
  };
  std::vector<std::string> names;
  for (const auto& [name, file] : cases) {
    SCOPED_TRACE(name.size());
    const ConfigLibrary::Placement p = lib.place(name);
    EXPECT_EQ(p.path, lib.dir() + "/" + file);
    EXPECT_EQ(p.nameMax, 255u);
    ASSERT_FALSE(lib.prepare(name));
    ASSERT_FALSE(lib.store(name, "content of " + name));
    EXPECT_TRUE(fs::is_regular_file(lib.dir() + "/" + file));
    EXPECT_EQ(lib.load(name).content, "content of " + name);
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(lib.names(), names);
  EXPECT_EQ(lib.list(std::string(255, 'd')).configs.back(),
            (LibraryEntry{std::string(255, 'd'), true}));

  // What long/ holds that no long name stands for is not ours.
  std::ofstream(lib.dir() + "/long/short") << "x";
  std::ofstream(lib.dir() + "/long/.tmp-Ab12Cd") << "half";
  EXPECT_EQ(lib.names(), names);
  lib.removeStaleTempFiles();
  EXPECT_FALSE(fs::exists(lib.dir() + "/long/.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(lib.dir() + "/long/short"));

  const std::pair<std::string, std::size_t> tooLong[] = {{std::string(86, '%'), 258},
                                                         {std::string(254, 'e') + '/', 257}};
  for (const auto& [name, bytes] : tooLong) {
    const ConfigLibrary::Placement p = lib.place(name);
    EXPECT_EQ(p.path, "");
    EXPECT_EQ(p.fileNameBytes, bytes);
    EXPECT_EQ(p.nameMax, 255u);
  }
  Error err;
  EXPECT_TRUE(lib.remove(std::string(255, 'd'), err));
  EXPECT_FALSE(fs::exists(lib.dir() + "/long/" + std::string(255, 'd')));
}

// The order of use decides what makes room, whatever the clock or the
// files' own times say; the newest holder of a text is the one found.
TEST(ConfigLibraryFiles, UseOrderDecidesWhatMakesRoomAndWhatIsActive) {
  ScratchDir dir;
  ConfigLibrary lib(dir.path());
  for (const char* name : {"a", "b", "c", "d", "e"}) {
    ASSERT_FALSE(lib.store(name, std::string("text of ") + (name[0] < 'c' ? "a" : name)));
  }
  // As copied in: c modified in 2100 (a clock that was ahead), the others long ago.
  setModified(dir.path() + "/a.conf", 1'000'000'000);
  setModified(dir.path() + "/b.conf", 1'000'000'001);
  setModified(dir.path() + "/c.conf", 4'102'444'800);
  setModified(dir.path() + "/d.conf", 1'000'000'002);
  setModified(dir.path() + "/e.conf", 1'000'000'003);
  EXPECT_EQ(lib.newestHolding("text of a"), "b");

  // Used: d, then a (the last one given is the most recent), both after c.
  ASSERT_FALSE(lib.markUsed({"d", "a", "not stored"}));
  EXPECT_EQ(lib.newestHolding("text of a"), "a");
  EXPECT_EQ(lib.newestHolding("text of nothing"), std::nullopt);

  // Oldest first: b (kept here), e, c, d, a.
  EXPECT_TRUE(lib.evictBeyond(5, "a").removed.empty());
  const ConfigLibrary::Eviction two = lib.evictBeyond(3, "b");
  EXPECT_EQ(two.removed, (std::vector<std::string>{"e", "c"}));
  EXPECT_TRUE(two.errors.empty());
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_EQ(lib.evictBeyond(1, "a").removed, (std::vector<std::string>{"b", "d"}));
  EXPECT_EQ(lib.names(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace vantelmoor::daemon
