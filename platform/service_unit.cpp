/*
 * Builds the text of a systemd unit file from a ServiceUnit, and builds that ServiceUnit for a
 * given program path. ServiceUnitFor sets the user only when it exists in the password database
 * and collects the writable folders without duplicates. SystemdUnitText writes the [Unit],
 * [Service] and [Install] sections, and picks the capability set and system call filter by whether
 * a user is set. QuoteExecPath escapes both the ExecStart= path and each ReadWritePaths= entry.
 */
#include "platform/service_unit.h"

#include <pwd.h>

#include <algorithm>
#include <filesystem>

#include "platform/program_dir.h"
#include "platform/program_names.h"
#include "platform/service_state.h"

namespace varnel {

namespace {

namespace fs = std::filesystem;

// Enough descriptors for many TCP clients at once beside the UDP sockets and zone files.
constexpr const char* kOpenFileLimit = "65536";

}  // namespace

// "%" and "$" are doubled so systemd does not expand them as specifiers or variables. Backslash
// and double quote are escaped and force quoting. Blank, tab, single quote and semicolon only
// force quoting. Example: /opt/my app/50%/dns becomes "/opt/my app/50%%/dns" with the surrounding
// quotes.
std::string QuoteExecPath(const std::string& path) {
  std::string quoted;
  bool needsQuotes = false;
  for (char c : path) {
    if (c == '%') {
      quoted += "%%";
    } else if (c == '$') {
      quoted += "$$";
    } else if (c == '\\' || c == '"') {
      quoted += '\\';
      quoted += c;
      needsQuotes = true;
    } else {
      if (c == ' ' || c == '\t' || c == '\'' || c == ';')
        needsQuotes = true;
      quoted += c;
    }
  }
  return needsQuotes ? "\"" + quoted + "\"" : quoted;
}

std::string SystemdUnitText(const ServiceUnit& unit) {
  std::string text;
  text += "[Unit]\n";
  text += "Description=" + unit.description + "\n";
  text += "After=network.target\n";
  text += "\n[Service]\n";
  text += "Type=notify\n";
  text += "NotifyAccess=main\n";
  text += "ExecStart=" + QuoteExecPath(unit.programPath) + "\n";
  if (!unit.user.empty()) {
    // The group takes the user's name. The ambient capability lets that unprivileged user bind
    // ports below 1024.
    text += "User=" + unit.user + "\n";
    text += "Group=" + unit.user + "\n";
    text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
    text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";
  } else {
    // As root it may still change to the service user once its sockets are open.
    text += "CapabilityBoundingSet=CAP_NET_BIND_SERVICE CAP_SETUID CAP_SETGID\n";
  }
  text += "NoNewPrivileges=yes\n";
  text += "UMask=0027\n";
  text += "LimitNOFILE=";
  text += kOpenFileLimit;
  text += "\n";
  text += "ProtectSystem=strict\n";
  if (!unit.writablePaths.empty()) {
    text += "ReadWritePaths=";
    // "-": a path that does not exist is skipped rather than failing the start.
    bool first = true;
    for (const auto& path : unit.writablePaths) {
      // The "-" goes inside any quoting, so an entry with a blank is written as "-/path with
      // blank". Entries are separated by one space.
      std::string entry(1, '-');
      entry += path;
      if (!first) {
        text += ' ';
      }
      text += QuoteExecPath(entry);
      first = false;
    }
    text += "\n";
  }
  text += "ProtectHome=yes\n";
  text += "PrivateTmp=yes\n";
  text += "PrivateDevices=yes\n";
  text += "ProtectKernelTunables=yes\n";
  text += "ProtectKernelModules=yes\n";
  text += "ProtectKernelLogs=yes\n";
  text += "ProtectControlGroups=yes\n";
  text += "ProtectClock=yes\n";
  text += "ProtectHostname=yes\n";
  text += "ProtectProc=invisible\n";
  text += "ProcSubset=pid\n";
  text += "PrivateMounts=yes\n";
  // AF_NETLINK: the interface addresses (getifaddrs) that decide which clients are local.
  text += "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n";
  text += "RestrictNamespaces=yes\n";
  text += "RestrictRealtime=yes\n";
  text += "RestrictSUIDSGID=yes\n";
  text += "LockPersonality=yes\n";
  text += "MemoryDenyWriteExecute=yes\n";
  text += "RemoveIPC=yes\n";
  text += "SystemCallArchitectures=native\n";
  text += "SystemCallFilter=@system-service\n";
  // With User= set, the @privileged group is denied along with @resources. As root it stays
  // allowed, because the process must still be able to switch user itself.
  text += unit.user.empty() ? "SystemCallFilter=~@resources\n"
                            : "SystemCallFilter=~@privileged @resources\n";
  text += "SystemCallErrorNumber=EPERM\n";
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

ServiceUnit ServiceUnitFor(const std::string& description, const std::string& programPath) {
  ServiceUnit unit;
  unit.description = description;
  unit.programPath = programPath;
  // When getpwnam finds no such user, user stays empty and the unit runs the program as root.
  if (::getpwnam(kServiceUser) != nullptr)
    unit.user = kServiceUser;
  const fs::path directory = fs::path(programPath).parent_path();
  // The database and log folders can resolve to the same place (both the program directory, for
  // example). The find check keeps each folder once, in first-seen order. The Zones path is added
  // as built, without resolving.
  for (const std::string& folder : {ResolvedFolderOf((directory / kQueryDatabaseFile).string()),
                                    ResolvedFolderOf((directory / kDebugLogFile).string()),
                                    (directory / kZonesFolder).string()}) {
    if (std::find(unit.writablePaths.begin(), unit.writablePaths.end(), folder) ==
        unit.writablePaths.end())
      unit.writablePaths.push_back(folder);
  }
  return unit;
}

}  // namespace varnel
