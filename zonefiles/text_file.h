#pragma once
// Text files of zones and caches: Latin-1 text, every written line ending with CR LF.
// Reading accepts a UTF-8 or UTF-16 byte-order mark and lines ended by CR, LF or CR LF.
// File failures are std::system_error with the errno value.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "zonefiles/line_syntax.h"

namespace varnel {

// Decodes the bytes of a text file into Latin-1 lines: a UTF-8 or UTF-16 (LE/BE) byte-order
// mark selects that encoding (characters above 255 become '?'), anything else is Latin-1;
// a NUL character ends the text; a line break at the very end adds no empty line.
TclStringList DecodeTextLines(std::string_view bytes);

// Reads and decodes a whole regular file; anything else (a folder, a FIFO, a device) raises
// std::system_error without being read.
TclStringList ReadTextLines(const std::string& path);

// Every line followed by CR LF.
std::string EncodeTextLines(const TclStringList& lines);

// Replaces a file so that readers and crashes see either the old file or the complete new
// one: the constructor writes the content to a temporary file in the destination's folder
// (unnamed where the system allows, so a writer that dies leaves nothing) and, with
// Durability::kFlush, flushes it to disk; Commit puts it in place: linked as the destination
// where there is none yet, else renamed over it (inotify sees IN_CREATE or IN_MOVED_TO). Without
// Commit the temporary file goes away. The slow part (writing and flushing) needs no lock;
// only Commit touches the destination. Without the flush a power cut may leave the
// destination empty or torn: only for files that can be fetched again.
class TclFileReplacement {
 public:
  enum class Durability { kFlush, kNoFlush };
  TclFileReplacement(const std::string& path, const TclStringList& lines,
                     Durability durability = Durability::kFlush);
  ~TclFileReplacement();
  TclFileReplacement(const TclFileReplacement&) = delete;
  TclFileReplacement& operator=(const TclFileReplacement&) = delete;

  void Commit();

  // The written content and the temporary file's status after writing (inode, size and
  // modification time, which the rename keeps).
  const std::string& Content() const { return content_; }
  const struct stat& Written() const { return written_; }

 private:
  // Removes the temporary file, if any.
  void Discard();

  std::string path_;
  std::string folder_;
  int fd_ = -1;            // the unnamed file, until Commit names it
  std::string temporary_;  // the named temporary file, when there is one
  std::string content_;
  struct stat written_ {};
};

// Writes the lines to a temporary file and renames it over the destination.
void WriteTextLinesAtomically(const std::string& path, const TclStringList& lines);

}  // namespace varnel
