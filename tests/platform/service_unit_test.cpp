/*
 * Tests the systemd unit text for the service and the writable folders ServiceUnitFor derives from
 * the program's location. The unit test checks whole lines with HasLine, so a setting only matches
 * when it stands alone on its line. The writable-path test builds real symlinks in a temp folder,
 * because links are followed when the paths are chosen.
 */
#include "platform/service_unit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/service_state.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// The added leading newline lets the first line match; the trailing newline in the needle means
// the text's last line only matches when the text ends with a newline.
bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A named user gets User and Group lines, CAP_NET_BIND_SERVICE as an ambient capability, and a
// call filter that also blocks the privileged group. With an empty user the unit carries neither
// User nor the ambient capability, adds CAP_SETUID and CAP_SETGID to the bounding set, and filters
// only resource calls.
TEST(SystemdUnitText, RunsAsTheUserOnlyAllowedToBindLowPortsInASandbox) {
  struct Case {
    std::string user;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // Lines required for both users; ReadWritePaths puts a dash before each path and quotes the one
  // containing a blank.
  const std::vector<std::string> always = {
      "Type=notify",
      "NotifyAccess=main",
      "ExecStart=/opt/varnel/VarnelServer",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ReadWritePaths=-/var/lib/varnel-dns \"-/opt/varnel/my Zones\"",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "PrivateDevices=yes",
      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
      "SystemCallFilter=@system-service",
      "LimitNOFILE=65536",
      "UMask=0027",
      "WantedBy=multi-user.target"};
  const std::vector<Case> cases = {
      {"varnel",
       {"User=varnel", "Group=varnel", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
        "CapabilityBoundingSet=CAP_NET_BIND_SERVICE", "SystemCallFilter=~@privileged @resources"},
       {}},
      // As root it changes to the service user itself: it keeps what that takes.
      {"",
       {"CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID",
        "SystemCallFilter=~@resources"},
       {"User=varnel", "AmbientCapabilities=CAP_NET_BIND_SERVICE"}},
  };
  for (const auto& c : cases) {
    ServiceUnit unit{kServiceDisplayName,
                     "/opt/varnel/VarnelServer",
                     c.user,
                     {"/var/lib/varnel-dns", "/opt/varnel/my Zones"}};
    const std::string text = SystemdUnitText(unit);
    EXPECT_TRUE(text.starts_with("[Unit]\nDescription=Varnel DNS Server \n")) << text;
    for (const auto& line : always)
      EXPECT_TRUE(HasLine(text, line)) << "user '" << c.user << "': " << line << "\n" << text;
    for (const auto& line : c.present)
      EXPECT_TRUE(HasLine(text, line)) << "user '" << c.user << "': " << line << "\n" << text;
    for (const auto& line : c.absent)
      EXPECT_FALSE(HasLine(text, line)) << "user '" << c.user << "': " << line << "\n" << text;
  }
}

// Files the service writes may be links out of the program directory (as the package lays
// them out): the folders they lead to become writable, not the program directory.
TEST(ServiceUnitFor, WritablePathsFollowLinksOutOfTheProgramDirectory) {
  // With no links, the program folder and its Zones subfolder are writable. Once query.db and
  // debuglog.txt link into state, state replaces the program folder and Zones stays; both links
  // lead to the same folder, and the list holds it once.
  const fs::path base = fs::temp_directory_path() / ("varnel-unit-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "opt");
  fs::create_directories(base / "state");
  const std::string program = (base / "opt/VarnelServer").string();

  EXPECT_EQ(ServiceUnitFor("d", program).writablePaths,
            (std::vector<std::string>{(base / "opt").string(), (base / "opt/Zones").string()}));

  fs::create_symlink(base / "state/query.db", base / "opt/query.db");
  fs::create_symlink(base / "state/debuglog.txt", base / "opt/debuglog.txt");
  const ServiceUnit unit = ServiceUnitFor("d", program);
  EXPECT_EQ(unit.writablePaths,
            (std::vector<std::string>{(base / "state").string(), (base / "opt/Zones").string()}));
  EXPECT_EQ(unit.programPath, program);
  fs::remove_all(base);
}

}  // namespace
}  // namespace varnel
