#pragma once
// Checks the handed zone files of a folder the way the file handler reads them: each file's
// zone name, how many records it gives, and every line that cannot be read with the reason.
// A file with such a line (or one that cannot be read at all) answers "Server failure" for
// its zone while the service runs.

#include <cstddef>
#include <string>
#include <vector>

namespace varnel {

struct TclZoneLineProblem {
  size_t lineNumber = 0;  // counted from 1, as the file's lines are decoded
  std::string line;
  std::string reason;
};

struct TclZoneFileCheck {
  std::string fileName;  // in the folder
  std::string zoneName;  // empty when the file name gives none
  size_t recordCount = 0;
  std::vector<TclZoneLineProblem> problems;
  // Lines that read as records which cannot be put on the wire (an A address that is not
  // four numbers, an empty name): the file loads, and only the questions whose answer needs
  // such a record get "Server failure".
  std::vector<TclZoneLineProblem> unsendable;
  std::string readError;  // set when the file could not be read

  // True when the service would answer "Server failure" for this file's zone.
  bool Fails() const { return !readError.empty() || !problems.empty(); }
};

// Why the line cannot be read as a record line; empty when it reads.
std::string ZoneLineProblem(const std::string& line);

// Checks the zone file `fileName` of `folder`.
TclZoneFileCheck CheckZoneFile(const std::string& folder, const std::string& fileName);

// Checks every file the handler serves from `folder` (visible regular files "*.txt", in any
// letter case), ordered by file name. Throws std::system_error when the folder cannot be
// listed (ENOENT when it does not exist).
std::vector<TclZoneFileCheck> CheckZoneFolder(const std::string& folder);

}  // namespace varnel
