#include "zonefiles/line_syntax.h"

#include <gtest/gtest.h>

#include "zonefiles/text_file.h"

namespace varnel {
namespace {

using Fields = TclStringList;

struct SplitCase {
  const char* line;
  Fields fields;
};

TEST(LineSyntax, ReadingRules) {
  const SplitCase cases[] = {
      {"a.b A 300 10.1.2.3", {"a.b", "A", "300", "10.1.2.3"}},
      {"", {}},
      {"    ", {}},
      {"  a   b  ", {"a", "b"}},                // runs of spaces separate once
      {"a \"two words\"", {"a", "two words"}},  // a quoted field keeps its spaces
      {"a \"\"", {"a", ""}},                    // a quoted empty field is a field
      {"\"\" a", {"", "a"}},
      {"\"\"", {""}},
      {"ab\"cd ef\"gh", {"abcd efgh"}},  // text touching a quoted part joins it
      {"\"ab\"\"cd\"", {"ab", "cd"}},    // a second quote pair starts a new field
      {"\"\"\"x\"", {"x"}},              // an empty quoted field is not ended
      {"a \"unclosed quote", {"a", "unclosed quote"}},
      {"a \"", {"a", ""}},
      {"a\tb c", {"a\tb", "c"}},  // only the space separates
      {"x \" \"", {"x", " "}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SplitFields(c.line), c.fields) << "line: [" << c.line << "]";
  }
}

TEST(LineSyntax, WritingQuotesOnlyWhereNeeded) {
  EXPECT_EQ(JoinFields({"a.b", "A", "300", "10.1.2.3"}), "a.b A 300 10.1.2.3");
  EXPECT_EQ(JoinFields({"a.b", "TXT", "300", "two words"}), "a.b TXT 300 \"two words\"");
  EXPECT_EQ(JoinFields({"a.b", "TXT", "300", ""}), "a.b TXT 300 \"\"");
  EXPECT_EQ(JoinFields({"", "NS", "1", "ns.x"}), "\"\" NS 1 ns.x");
  // A quote inside is written unchanged, inside quotes.
  EXPECT_EQ(JoinFields({"say \"hi\""}), "\"say \"hi\"\"");
  // Codes 0 to 32 are trimmed from both ends of the line.
  EXPECT_EQ(JoinFields({"\tx", "y\x01"}), "x y");
}

TEST(LineSyntax, WritableFieldsReadBackUnchanged) {
  const Fields writable[] = {
      {"a.b", "TXT", "300", "two words"},
      {"a.b", "TXT", "300", ""},
      {"", "A", "1", "1.2.3.4"},
      {"a.b", "TXT", "300", "tab\tinside"},
      {"caf\xE9.b", "TXT", "300", "\xFF\x80 latin-1"},
  };
  for (const auto& fields : writable) {
    EXPECT_TRUE(IsWritableAsLine(fields));
    EXPECT_EQ(SplitFields(JoinFields(fields)), fields);
  }
  const Fields unwritable[] = {
      {"a.b", "TXT", "300", "say \"hi\""},
      {"a.b", "TXT", "300", "\""},
      {"a.b", "TXT", "300", "line\r\nbreak"},
      {"a.b", "TXT", "300", "lf\nonly"},
      {"a.b", "TXT", "300", std::string("nul\0inside", 10)},
      {"a.b", "TXT", "300", "trailing-control\x01"},
      {"\x02leading", "A", "1", "1.2.3.4"},
  };
  for (const auto& fields : unwritable) {
    EXPECT_FALSE(IsWritableAsLine(fields)) << JoinFields(fields);
  }
  // Plain fields are written as they are; every list found plain reads back unchanged.
  const Fields plain[] = {{}, {"a.b", "A", "300", "10.1.2.3"}, {"a.b", "TXT", "1", "tab\tinside"}};
  for (const auto& fields : plain) {
    EXPECT_TRUE(ArePlainFields(fields)) << JoinFields(fields);
  }
  auto plainReadsBack = [](const auto& lists) {
    for (const auto& fields : lists) {
      if (ArePlainFields(fields)) {
        EXPECT_EQ(SplitFields(JoinFields(fields)), fields) << JoinFields(fields);
      }
    }
  };
  plainReadsBack(writable);
  plainReadsBack(unwritable);
  plainReadsBack(plain);
  const Fields quotedOrTrimmed[] = {
      {"a.b", "TXT", "300", ""},     {"a.b", "TXT", "300", "two words"},
      {"a.b", "TXT", "300", "\""},   {"\tleading", "A"},
      {"a.b", "trailing-space\x20"}, {"a.b", "trailing-control\x01"},
  };
  for (const auto& fields : quotedOrTrimmed) {
    EXPECT_FALSE(ArePlainFields(fields)) << JoinFields(fields);
  }
  EXPECT_TRUE(IsWritableAsRawLine(" spaces and \"quotes\" "));
  EXPECT_FALSE(IsWritableAsRawLine("cr\r"));
  EXPECT_FALSE(IsWritableAsRawLine(std::string_view("\0", 1)));
}

struct DecodeCase {
  std::string bytes;
  Fields lines;
};

TEST(TextFile, DecodingLinesAndEncodings) {
  const DecodeCase cases[] = {
      {"", {}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\n", {"a", ""}},                        // two breaks at the end leave one empty line
      {"a\n\rb", {"a", "", "b"}},                      // LF CR is two breaks
      {std::string("a\r\nb\0c\r\nd", 9), {"a", "b"}},  // NUL ends the text
      {"caf\xE9", {"caf\xE9"}},                        // no mark: Latin-1
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9\r\n\xE2\x82\xAC",
       {"caf\xE9", "?"}},  // UTF-8 mark
      {std::string("\xFF\xFE"
                   "a\0\r\0\n\0\xE9\0\xAC\x20",
                   12),
       {"a", "\xE9?"}},                                    // UTF-16 LE
      {std::string("\xFE\xFF\0a\0\n\0b", 8), {"a", "b"}},  // UTF-16 BE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodeTextLines(c.bytes), c.lines);
  }
  EXPECT_EQ(EncodeTextLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
}

}  // namespace
}  // namespace varnel
