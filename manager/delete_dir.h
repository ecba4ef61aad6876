#pragma once
// Removes a folder with everything in it.

#include <string>

namespace varnel {

// Deletes every file and folder inside `dirName`, then the folder itself. Entries that cannot
// be deleted stay, and so does every folder above them; nothing is reported. A symbolic link
// is removed as a link: what it points to is left alone.
void DeleteDir(const std::string& dirName);

}  // namespace varnel
