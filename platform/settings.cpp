/*
 * Stores and parses the text settings. Keys and values are trimmed, rows of the settings table are
 * read and written through SqliteDatabase, and stored text is converted into booleans, ports, size
 * bounds and server lists. The read and write functions catch every exception: a broken database
 * reads as the missing value "-1", and a failed write leaves the row unchanged. The converters
 * either throw ConfigConversionError or return a caller-given fallback. The helpers below check
 * character classes and number shapes by hand.
 */
#include "platform/settings.h"

#include <cctype>
#include <climits>
#include <cstdint>

namespace varnel {

namespace {

bool IsBlankOrControl(char c) {
  // The zero byte is excluded so that SplitServerList can treat an embedded NUL as the end of the
  // text rather than as a separator.
  return static_cast<unsigned char>(c) <= 32 && c != '\0';
}

bool IsWholeDecimal(const std::string& text) {
  // Empty text or a bare sign fails the start check. Example: "-12" is accepted, while "1.0" and
  // "1 " are rejected.
  size_t start = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (start >= text.size())
    return false;
  for (size_t i = start; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

// A decimal number with optional sign and fraction ("-1", "2", "0.5", "+.5", "1."): at least
// one digit, at most one decimal point.
bool IsDecimalNumber(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  bool digits = false;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(text[i]))) {
      digits = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  return digits;
}

// `word` must be lowercase, because only `text` is folded. Example: "TRUE" matches "true", while
// "tru" and "trueX" fail on length.
bool EqualsNoCase(const std::string& text, const char* word) {
  size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (i >= text.size())
      return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) != word[i])
      return false;
  }
  return i == text.size();
}

}  // namespace

std::string TrimConfigText(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  // Any byte of 32 or less counts, including NUL and tab. The unsigned cast keeps bytes of 128 and
  // up. Example: "  -1\t" becomes "-1", and an all-blank text becomes empty.
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32)
    ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32)
    --end;
  return text.substr(begin, end - begin);
}

std::string get_val_from_config(SqliteDatabase& db, const std::string& key) {
  try {
    auto query = db.Prepare("select value from settings where key = ?");
    query.Bind(1, TrimConfigText(key));
    if (!query.Step())
      return kMissingConfigValue;
    std::string value = query.Text(0);
    // Text returns empty for NULL, so a missing row, an empty value and NULL all read as "-1". A
    // stored "" cannot be told apart from no row.
    return value.empty() ? kMissingConfigValue : value;
  } catch (const std::exception&) {
    return kMissingConfigValue;
  }
}

void write_to_config(SqliteDatabase& db, const std::string& key, const std::string& value) {
  // The key is trimmed for the lookup as well as for the write, so a key given with blanks
  // updates its row instead of adding a second one.
  const std::string trimmedKey = TrimConfigText(key);
  const std::string trimmedValue = TrimConfigText(value);
  try {
    bool exists = false;
    {
      auto query = db.Prepare("select value from settings where key = ?");
      query.Bind(1, trimmedKey);
      exists = query.Step();
    }
    // The update sets every row that carries the key. The insert runs only when the lookup found
    // none.
    if (exists) {
      db.Prepare("update settings set value = ? where key = ?")
          .Bind(1, trimmedValue)
          .Bind(2, trimmedKey)
          .Run();
    } else {
      db.Prepare("insert into settings (key, value) values (?, ?)")
          .Bind(1, trimmedKey)
          .Bind(2, trimmedValue)
          .Run();
    }
  } catch (const std::exception&) {
    // Writes are silent by design: the stored value stays as it was.
  }
}

bool ConfigTextToBool(const std::string& text) {
  if (IsDecimalNumber(text)) {
    // The sign and the point are not digits, so only a digit from 1 to 9 makes the number
    // non-zero. Example: "-1" and "0.5" are true, while "0.0" and "+00" are false.
    for (char c : text) {
      if (c >= '1' && c <= '9')
        return true;
    }
    return false;
  }
  if (EqualsNoCase(text, "true"))
    return true;
  if (EqualsNoCase(text, "false"))
    return false;
  throw ConfigConversionError("'" + text + "' is not a valid boolean value");
}

int ConfigTextToPort(const std::string& text) {
  if (IsWholeDecimal(text)) {
    const bool negative = text[0] == '-';
    const size_t start = (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // The magnitude is accumulated in long long and checked against INT_MAX + 1, which only
    // INT_MIN can reach. Example: "-2147483648" negates to INT_MIN and passes, while "2147483648"
    // fails the range check and throws. Leading zeros are allowed, so "0080" gives 80.
    long long value = 0;
    bool overflow = false;
    for (size_t i = start; i < text.size() && !overflow; ++i) {
      value = value * 10 + (text[i] - '0');
      if (value > static_cast<long long>(INT_MAX) + 1)
        overflow = true;
    }
    if (negative)
      value = -value;
    if (!overflow && value >= INT_MIN && value <= INT_MAX)
      return static_cast<int>(value);
  }
  throw ConfigConversionError("'" + text + "' is not a valid integer value");
}

uint64_t ConfigTextToBound(const std::string& text, uint64_t fallback) {
  if (!IsWholeDecimal(text) || text[0] == '-')
    return fallback;
  constexpr uint64_t kMost = static_cast<uint64_t>(INT64_MAX);
  uint64_t value = 0;
  for (size_t i = text[0] == '+' ? 1 : 0; i < text.size(); ++i) {
    const auto digit = static_cast<uint64_t>(text[i] - '0');
    // value * 10 + digit stays within kMost exactly when value <= (kMost - digit) / 10. This check
    // avoids overflowing before the multiplication.
    if (value > (kMost - digit) / 10)
      return fallback;
    value = value * 10 + digit;
  }
  // "0" and "+0" parse to zero and give the fallback, just as "-1" was already rejected above.
  return value > 0 ? value : fallback;
}

// An unquoted item ends at a blank, a control byte or a comma. A quoted item whose closing quote
// is missing runs to the end of the text. Example: a, "b,c" , gives "a", "b,c" and "". Likewise
// a,,b gives "a", "" and "b", because the second comma produces an empty unquoted item.
std::vector<std::string> SplitServerList(const std::string& text) {
  std::vector<std::string> items;
  const size_t size = text.size();
  size_t pos = 0;
  auto skipBlanks = [&] {
    while (pos < size && IsBlankOrControl(text[pos]))
      ++pos;
  };
  skipBlanks();
  // A zero byte ends parsing, and whatever follows it is ignored.
  while (pos < size && text[pos] != '\0') {
    std::string item;
    if (text[pos] == '"') {
      ++pos;
      while (pos < size) {
        if (text[pos] == '"') {
          if (pos + 1 < size && text[pos + 1] == '"') {
            item += '"';
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        item += text[pos++];
      }
    } else {
      const size_t begin = pos;
      while (pos<size&& static_cast<unsigned char>(text[pos])> 32 && text[pos] != ',')
        ++pos;
      item = text.substr(begin, pos - begin);
    }
    items.push_back(std::move(item));
    skipBlanks();
    if (pos < size && text[pos] == ',') {
      // A comma that is the last byte, or sits just before a NUL, adds the empty item here,
      // because the loop then stops without reading another one.
      if (pos + 1 >= size || text[pos + 1] == '\0')
        items.emplace_back();
      ++pos;
      skipBlanks();
    }
  }
  return items;
}

}  // namespace varnel
