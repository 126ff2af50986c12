// The shipped systemd units against the proxy's own list of the socket
// families it opens: the service must allow every one, and the socket
// unit's listening addresses must be of families the proxy handles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "socket_families.h"

namespace vantelmoor::dnsproxy {
namespace {

const std::string kUnitDir = VANTELMOOR_UNIT_DIR;

// The values of every `key=` line of a unit file, in order.
std::vector<std::string> settings(const std::string& file, const std::string& key) {
  std::ifstream in(kUnitDir + "/" + file);
  if (!in) throw std::runtime_error("cannot read " + kUnitDir + "/" + file);
  std::vector<std::string> values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

// RestrictAddressFamilies= as systemd reads it: an allow list, or a deny
// list when the first value starts with "~"; later lines add to it, an
// empty one resets it.
class AddressFamilies {
 public:
  explicit AddressFamilies(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
      if (line.empty()) {
        *this = AddressFamilies({});
        continue;
      }
      std::istringstream words(line[0] == '~' ? line.substr(1) : line);
      if (!restricted_) deny_ = line[0] == '~';
      restricted_ = true;
      for (std::string word; words >> word;) listed_.insert(word);
    }
  }
  bool allows(std::string_view family) const {
    return !restricted_ || (listed_.count(std::string(family)) != 0) != deny_;
  }

 private:
  bool restricted_ = false;
  bool deny_ = false;
  std::set<std::string> listed_;
};

TEST(ServiceUnitTest, TheServiceAllowsEverySocketFamilyTheProxyOpens) {
  const AddressFamilies families(
      settings("vantelmoor-dnsproxy.service", "RestrictAddressFamilies"));
  for (const SocketFamily& family : kSocketFamilies) {
    EXPECT_TRUE(families.allows(family.name))
        << family.name << " (" << family.openedBy << ") is not allowed by the service";
  }
}

TEST(ServiceUnitTest, TheSocketUnitListensOnlyOnFamiliesTheProxyOpens) {
  std::set<std::string_view> known;
  for (const SocketFamily& family : kSocketFamilies) known.insert(family.name);
  std::vector<std::string> listens;
  for (const char* key : {"ListenDatagram", "ListenStream"}) {
    for (std::string value : settings("vantelmoor-dnsproxy.socket", key)) {
      listens.push_back(std::move(value));
    }
  }
  ASSERT_FALSE(listens.empty());
  for (const std::string& listen : listens) {
    // A path is AF_UNIX; a bare port listens on [::] (dual-stack).
    const bool portOnly = listen.find_first_not_of("0123456789") == std::string::npos;
    const std::string_view family = listen[0] == '/' || listen[0] == '@' ? "AF_UNIX"
                                    : listen[0] == '[' || portOnly       ? "AF_INET6"
                                                                         : "AF_INET";
    EXPECT_TRUE(known.count(family) != 0) << listen;
  }
}

}  // namespace
}  // namespace vantelmoor::dnsproxy
