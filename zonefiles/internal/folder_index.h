#pragma once
// Finds a file of a folder by its name without regard to ASCII letter case.

#include <optional>
#include <string>

namespace varnel {

// The name, as it is spelled in the folder, of the file whose name equals `fileName` without
// regard to ASCII letter case (the smallest spelling when there are several); none when the
// folder holds no such name or cannot be read. An empty folder text is the current folder.
//
// Reading a folder costs far more than testing one name, and a lookup runs for every label
// of every query, so the folder's names are kept and used again as long as the folder's
// modification time has not changed. A listing taken within a few seconds of that time is
// not trusted again (file times tick coarsely, so a change right after it could keep the
// same time). Only names are kept; files are always read afresh.
std::optional<std::string> FindFileIgnoringCase(const std::string& folder,
                                                const std::string& fileName);

}  // namespace varnel
