#include "zonefiles/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <random>
#include <system_error>

namespace varnel {

namespace {

[[noreturn]] void ThrowFileError(int error, const std::string& what, const std::string& path) {
  throw std::system_error(error, std::generic_category(), what + " \"" + path + "\"");
}

void AppendCodePoint(std::string& text, uint32_t codePoint) {
  text += codePoint <= 0xFF ? static_cast<char>(codePoint) : '?';
}

std::string DecodeUtf8(std::string_view bytes) {
  std::string text;
  size_t i = 0;
  while (i < bytes.size()) {
    auto lead = static_cast<unsigned char>(bytes[i]);
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    if (length == 0 || i + length > bytes.size()) {
      text += '?';
      ++i;
      continue;
    }
    uint32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
    bool valid = true;
    for (int k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    if (!valid) {
      text += '?';
      ++i;
      continue;
    }
    AppendCodePoint(text, codePoint);
    i += length;
  }
  return text;
}

std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    auto first = static_cast<unsigned char>(bytes[i]);
    auto second = static_cast<unsigned char>(bytes[i + 1]);
    uint32_t unit = bigEndian ? (first << 8) | second : (second << 8) | first;
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      i += 2;  // a surrogate pair is one character above 255
    }
    AppendCodePoint(text, unit);
  }
  return text;
}

// A name for a temporary file that no other writer picks: hidden, so that a listing of
// zone files never shows it, and short, so that it fits wherever the final name fits.
std::string TemporaryName() {
  static std::atomic<uint64_t> counter{0};
  thread_local std::mt19937_64 random{std::random_device{}()};
  char name[32];
  std::snprintf(name, sizeof name, ".tmp-%08llx%04llx",
                static_cast<unsigned long long>(random() & 0xFFFFFFFF),
                static_cast<unsigned long long>(counter++ & 0xFFFF));
  return name;
}

void WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      ThrowFileError(errno, "Cannot write file", path);
    }
    written += static_cast<size_t>(n);
  }
}

}  // namespace

TclStringList DecodeTextLines(std::string_view bytes) {
  std::string text;
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    text = DecodeUtf8(bytes.substr(3));
  } else if (bytes.substr(0, 2) == "\xFF\xFE") {
    text = DecodeUtf16(bytes.substr(2), false);
  } else if (bytes.substr(0, 2) == "\xFE\xFF") {
    text = DecodeUtf16(bytes.substr(2), true);
  } else {
    text.assign(bytes);
  }
  size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    text.resize(nul);
  }
  TclStringList lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
    if (text[end] == '\r' && start < text.size() && text[start] == '\n') {
      ++start;
    }
  }
  return lines;
}

TclStringList ReadTextLines(const std::string& path) {
  // Non-blocking, so that a FIFO put in place of a file cannot hang the reader; only regular
  // files are read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    ThrowFileError(errno, "Cannot open file", path);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    int error = errno;
    ::close(fd);
    ThrowFileError(error, "Cannot read file", path);
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    ThrowFileError(S_ISDIR(info.st_mode) ? EISDIR : EINVAL, "Cannot read file", path);
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      int error = errno;
      ::close(fd);
      ThrowFileError(error, "Cannot read file", path);
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return DecodeTextLines(bytes);
}

std::string EncodeTextLines(const TclStringList& lines) {
  std::string data;
  for (const auto& line : lines) {
    data += line;
    data += "\r\n";
  }
  return data;
}

namespace {

// Flushes the file to disk.
void Sync(int fd, const std::string& path) {
  if (::fdatasync(fd) != 0) {
    ThrowFileError(errno, "Cannot write file", path);
  }
}

// A file without a name (O_TMPFILE) in the folder, or -1 where the system cannot make one or
// could not name it later (naming goes through /proc).
int OpenUnnamedFile(const std::string& folder) {
#ifdef O_TMPFILE
  static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
  if (!canName) {
    return -1;
  }
  return ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
#else
  (void)folder;
  return -1;
#endif
}

// Links the unnamed file `fd` as `path`: by the descriptor itself where the system allows
// that to the file's opener (Linux 6.10 on; one lookup less than through /proc), else through
// its /proc link. 0, or the errno of the failure.
int LinkUnnamedFile(int fd, const std::string& path) {
  static std::atomic<bool> byDescriptor{true};
  const bool tried = byDescriptor.load(std::memory_order_relaxed);
  if (tried) {
    if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
      return 0;
    }
    // An older system refuses it as if there were no such file: /proc tells which it was.
    if (errno != ENOENT) {
      return errno;
    }
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return errno;
  }
  if (tried) {
    byDescriptor.store(false, std::memory_order_relaxed);
  }
  return 0;
}

}  // namespace

TclFileReplacement::TclFileReplacement(const std::string& path, const TclStringList& lines,
                                       Durability durability)
    : path_(path), content_(EncodeTextLines(lines)) {
  size_t slash = path.rfind('/');
  folder_ = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string& data = content_;
  fd_ = OpenUnnamedFile(folder_);
  int fd = fd_;
  if (fd < 0) {
    // Without unnamed files: a hidden temporary file, which zone listings skip.
    for (int attempt = 0; fd < 0; ++attempt) {
      temporary_ = folder_ + TemporaryName();
      fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
        temporary_.clear();
        ThrowFileError(errno, "Cannot create file", path);
      }
    }
  }
  try {
    WriteAll(fd, data, path);
    if (durability == Durability::kFlush) {
      Sync(fd, path);
    }
    if (::fstat(fd, &written_) != 0) {
      ThrowFileError(errno, "Cannot write file", path);
    }
  } catch (...) {
    if (fd_ < 0) {
      ::close(fd);
    }
    Discard();
    throw;
  }
  if (fd_ < 0 && ::close(fd) != 0) {
    int error = errno;
    Discard();
    ThrowFileError(error, "Cannot write file", path);
  }
}

TclFileReplacement::~TclFileReplacement() {
  Discard();
}

void TclFileReplacement::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temporary_.empty()) {
    ::unlink(temporary_.c_str());
    temporary_.clear();
  }
}

void TclFileReplacement::Commit() {
  if (fd_ >= 0) {
    // Name the complete unnamed file; a link can only be made to a new name. Where the
    // destination does not exist yet, that is the destination itself: it appears whole, with
    // no rename. Otherwise a temporary name, renamed over it.
    const int error = LinkUnnamedFile(fd_, path_);
    if (error == 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    if (error != EEXIST) {
      ThrowFileError(error, "Cannot create file", path_);
    }
    for (int attempt = 0; temporary_.empty(); ++attempt) {
      std::string name = folder_ + TemporaryName();
      const int failure = LinkUnnamedFile(fd_, name);
      if (failure == 0) {
        temporary_ = name;
      } else if (failure != EEXIST || attempt >= 100) {
        ThrowFileError(failure, "Cannot create file", path_);
      }
    }
    ::close(fd_);
    fd_ = -1;
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    ThrowFileError(errno, "Cannot create file", path_);
  }
  temporary_.clear();
}

void WriteTextLinesAtomically(const std::string& path, const TclStringList& lines) {
  TclFileReplacement(path, lines).Commit();
}

}  // namespace varnel
