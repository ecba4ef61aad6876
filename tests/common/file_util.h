#pragma once

#include <filesystem>
#include <string>

namespace varnel {

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// Replaces the file with the given bytes.
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace varnel
