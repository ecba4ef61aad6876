// TclFileReplacement: readers see no file, the old file or the complete new one, whether the
// replacement is the first file of its name (linked in place) or replaces one (renamed over).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "test_support.h"
#include "zonefiles/text_file.h"

namespace varnel::testing {
namespace {

TclStringList Lines(char fill) {
  // Several pages, so that a file caught while being written would show it.
  return TclStringList(64, std::string(1000, fill));
}

TEST(FileReplacement, ReadersSeeNoFileOrAWholeOneWhetherNewOrReplaced) {
  TempFolder folder;
  const std::string path = folder / "A_name_test.txt";
  const std::string first = EncodeTextLines(Lines('a'));
  const std::string second = EncodeTextLines(Lines('b'));
  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      std::string bytes;
      if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[8192];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
          bytes.append(buffer, n);
        }
        std::fclose(file);
        ++seen;
        if (bytes != first && bytes != second) {
          ++torn;
        }
      }
    }
  });
  for (int round = 0; round < 300; ++round) {
    std::remove(path.c_str());
    // The first file of its name, then one over it, without a flush as the cache writes.
    TclFileReplacement(path, Lines('a'), TclFileReplacement::Durability::kNoFlush).Commit();
    TclFileReplacement(path, Lines('b'), TclFileReplacement::Durability::kNoFlush).Commit();
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << seen.load() << " reads";
  EXPECT_EQ(ReadFile(path), second);
  // No temporary file is left beside it.
  EXPECT_EQ(SortedFileNames(folder.Path()), std::vector<std::string>{"A_name_test.txt"});
}

TEST(FileReplacement, WithoutCommitNothingAppears) {
  TempFolder folder;
  const std::string path = folder / "A_name_test.txt";
  { TclFileReplacement unused(path, Lines('a'), TclFileReplacement::Durability::kNoFlush); }
  EXPECT_TRUE(SortedFileNames(folder.Path()).empty());
  WriteFile(path, "old\r\n");
  { TclFileReplacement unused(path, Lines('a'), TclFileReplacement::Durability::kNoFlush); }
  EXPECT_EQ(ReadFile(path), "old\r\n");
  EXPECT_EQ(SortedFileNames(folder.Path()), std::vector<std::string>{"A_name_test.txt"});
}

}  // namespace
}  // namespace varnel::testing
