#pragma once
// The line syntax of zone and cache files: a line is a list of fields separated by spaces;
// a field that holds a space or a double quote, or that is empty, is written in double
// quotes. The syntax has no escape, so not every list of fields reads back unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace varnel {

using TclStringList = std::vector<std::string>;

// Room reserved for the fields of one record's line (name, type, TTL and the data: an SOA
// record has the most, ten).
inline constexpr size_t kUsualFields = 10;

// Joins fields into one line: fields that hold a space or a double quote, or are empty, go
// in double quotes (their characters unchanged); then codes 0 to 32 are trimmed from both
// ends of the line.
std::string JoinFields(const TclStringList& fields);

// Splits one line into fields by the reading rules: quotes group characters, a run of
// spaces outside quotes separates fields once, text touching a quoted part joins it, an
// unclosed quote runs to the end of the line.
TclStringList SplitFields(std::string_view line);

// True when JoinFields(fields) reads back as exactly these fields and the line holds no
// character that would end or split a line in a text file (CR, LF, NUL).
bool IsWritableAsLine(const TclStringList& fields);

// True when JoinFields writes the fields as they are, one space between them, nothing
// quoted or trimmed (none empty or holding a space or a double quote, the line neither
// starting nor ending with a code of 0 to 32): such a line reads back as the same fields.
// False says nothing either way.
bool ArePlainFields(const TclStringList& fields);

// True when the text can stand alone as one line of a text file and read back unchanged.
bool IsWritableAsRawLine(std::string_view text);

}  // namespace varnel
