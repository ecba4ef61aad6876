#include "zonefiles/line_syntax.h"

namespace varnel {

namespace {

// The tests below walk the text once (find_first_of searches the set for each character).
bool NeedsQuotes(const std::string& field) {
  if (field.empty()) {
    return true;
  }
  for (const char c : field) {
    if (c == ' ' || c == '"') {
      return true;
    }
  }
  return false;
}

bool IsTrimmed(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

}  // namespace

std::string JoinFields(const TclStringList& fields) {
  std::string line;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      line += ' ';
    }
    if (NeedsQuotes(fields[i])) {
      line += '"';
      line += fields[i];
      line += '"';
    } else {
      line += fields[i];
    }
  }
  size_t first = 0;
  while (first < line.size() && IsTrimmed(line[first])) {
    ++first;
  }
  size_t last = line.size();
  while (last > first && IsTrimmed(line[last - 1])) {
    --last;
  }
  return line.substr(first, last - first);
}

TclStringList SplitFields(std::string_view line) {
  TclStringList fields;
  fields.reserve(kUsualFields);
  std::string field;
  bool quoted = false;
  bool inQuotes = false;
  auto endField = [&] {
    fields.push_back(field);
    field.clear();
    quoted = false;
  };
  for (char c : line) {
    if (inQuotes) {
      if (c == '"') {
        inQuotes = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      if (quoted && !field.empty()) {
        endField();
      }
      quoted = true;
      inQuotes = true;
    } else if (c == ' ') {
      if (!field.empty() || quoted) {
        endField();
      }
    } else {
      field += c;
    }
  }
  if (!field.empty() || quoted) {
    endField();
  }
  return fields;
}

bool IsWritableAsRawLine(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return false;
    }
  }
  return true;
}

bool IsWritableAsLine(const TclStringList& fields) {
  std::string line = JoinFields(fields);
  return IsWritableAsRawLine(line) && (ArePlainFields(fields) || SplitFields(line) == fields);
}

bool ArePlainFields(const TclStringList& fields) {
  for (const std::string& field : fields) {
    if (NeedsQuotes(field)) {
      return false;
    }
  }
  return fields.empty() || (!IsTrimmed(fields.front().front()) && !IsTrimmed(fields.back().back()));
}

}  // namespace varnel
