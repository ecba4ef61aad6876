#pragma once
// The systemd unit of the service: one text for the unit that the service program's INSTALL
// switch writes and the one the Debian package ships.

#include <string>
#include <vector>

namespace varnel {

struct ServiceUnit {
  std::string description;
  std::string programPath;  // full path, started without arguments
  // The system user (and its group of the same name) the service runs as; empty: as root,
  // which then drops to kServiceUser itself when that user exists.
  std::string user;
  // What the service writes; everything else of the file system is read-only to it. A path
  // that does not exist is skipped.
  std::vector<std::string> writablePaths;
};

// The unit file's text: Type=notify, run as `user` with only the right to bind ports below
// 1024, and sandboxed (read-only system, no home folders, private /tmp and devices, IP and
// local sockets only, the system calls of an ordinary service).
std::string SystemdUnitText(const ServiceUnit& unit);

// The unit for the program file `programPath`: runs as kServiceUser when that user exists;
// writable are the "Zones" folder of the program directory and the folders that hold its
// query database and debug log (the program directory itself, or where links there lead).
ServiceUnit ServiceUnitFor(const std::string& description, const std::string& programPath);

// `path` quoted for ExecStart= when it holds blanks or characters systemd expands.
std::string QuoteExecPath(const std::string& path);

}  // namespace varnel
