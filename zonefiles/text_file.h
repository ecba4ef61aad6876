#pragma once
// Text files of zones and caches: Latin-1 text, every written line ending with CR LF.
// Reading accepts a UTF-8 or UTF-16 byte-order mark and lines ended by CR, LF or CR LF.
// File failures are std::system_error with the errno value.

#include <string>
#include <string_view>

#include "zonefiles/line_syntax.h"

namespace varnel {

// Decodes the bytes of a text file into Latin-1 lines: a UTF-8 or UTF-16 (LE/BE) byte-order
// mark selects that encoding (characters above 255 become '?'), anything else is Latin-1;
// a NUL character ends the text; a line break at the very end adds no empty line.
TclStringList DecodeTextLines(std::string_view bytes);

// Reads and decodes a whole file.
TclStringList ReadTextLines(const std::string& path);

// Every line followed by CR LF.
std::string EncodeTextLines(const TclStringList& lines);

// Writes the lines to a new temporary file in the destination's folder, flushes it to disk
// and renames it over the destination, so readers and crashes see either the old file or
// the complete new one.
void WriteTextLinesAtomically(const std::string& path, const TclStringList& lines);

}  // namespace varnel
