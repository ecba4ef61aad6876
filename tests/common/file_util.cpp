/*
 * Test helpers that read and write whole files as raw bytes; both open in binary mode so no
 * newline translation changes the content.
 */
#include "tests/common/file_util.h"

#include <fstream>
#include <iterator>

namespace varnel {

// A stream that failed to open yields an empty range, which is how an unreadable file becomes an
// empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace varnel
