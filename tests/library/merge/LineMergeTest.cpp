#include "library/merge/LineMerge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vexo::library {
namespace {

std::optional<std::string> mergeLines(const std::string& base, const std::string& local,
                                      const std::string& shared,
                                      std::string_view path = "default.custom.yaml") {
  const std::optional<LibraryFile> merged =
      mergeText({base, false}, {local, false}, {shared, false}, path);
  if (!merged) return std::nullopt;
  EXPECT_FALSE(merged->bundled);
  return merged->data;
}

TEST(LineMergeTest, HunkTable) {
  struct Case {
    const char* name;
    std::string base, local, shared;
    std::optional<std::string> merged;  // nullopt: the edits conflict
  };
  const std::string base = "a\nb\nc\nd\ne\n";
  const std::vector<Case> cases = {
      {"edits far apart", base, "A\nb\nc\nd\ne\n", "a\nb\nc\nD\ne\n", "A\nb\nc\nD\ne\n"},
      {"same order either way", base, "a\nb\nc\nD\ne\n", "A\nb\nc\nd\ne\n",
       "A\nb\nc\nD\ne\n"},
      {"one line apart", base, "A\nb\nc\nd\ne\n", "a\nb\nC\nd\ne\n", "A\nb\nC\nd\ne\n"},
      {"adjacent replaced lines", base, "a\nB\nc\nd\ne\n", "a\nb\nC\nd\ne\n",
       "a\nB\nC\nd\ne\n"},
      {"adjacent replaced ranges", base, "a\nB1\nB2\nB3\nc\nd\ne\n", "a\nb\nC\nD\ne\n",
       "a\nB1\nB2\nB3\nC\nD\ne\n"},
      {"same line replaced differently", base, "a\nB\nc\nd\ne\n", "a\nX\nc\nd\ne\n",
       std::nullopt},
      {"overlapping ranges", base, "a\nB\nC\nd\ne\n", "a\nb\nX\nY\ne\n", std::nullopt},
      {"one range inside the other", base, "a\nB\nC\nD\ne\n", "a\nb\nX\nd\ne\n",
       std::nullopt},
      {"insertion right before the other's change", base, "a\nb\nnew\nc\nd\ne\n",
       "a\nb\nC\nd\ne\n", std::nullopt},
      {"insertion right after the other's change", base, "a\nb\nc\nnew\nd\ne\n",
       "a\nb\nC\nd\ne\n", std::nullopt},
      {"both insert at one place", base, "a\nx\nb\nc\nd\ne\n", "a\ny\nb\nc\nd\ne\n",
       std::nullopt},
      {"insertions at two places", base, "a\nx\nb\nc\nd\ne\n", "a\nb\nc\nd\ny\ne\n",
       "a\nx\nb\nc\nd\ny\ne\n"},
      {"deletion and a far edit", base, "a\nd\ne\n", "a\nb\nc\nd\nE\n", "a\nd\nE\n"},
      {"deletion touching a replacement", base, "a\nd\ne\n", "a\nb\nc\nD\ne\n",
       "a\nD\ne\n"},
      {"identical edits", base, "a\nB\nc\nd\ne\n", "a\nB\nc\nd\ne\n", "a\nB\nc\nd\ne\n"},
      // A side that changed nothing must not block the other side's edit,
      // even one that reaches the last line.
      {"local unchanged, shared edits the last line", "a\nb", "a\nb", "a\nB", "a\nB"},
      {"shared unchanged, local appends", "a\nb", "a\nb\nc", "a\nb", "a\nb\nc"},
      {"local unchanged, shared empties the file", "a\nb\n", "a\nb\n", "", ""},
      {"empty base, one side fills it", "", "x\n", "", "x\n"},
      {"empty base, both fill it", "", "x\n", "y\n", std::nullopt},
      {"final line without LF is a line", "a\nb\nc", "A\nb\nc", "a\nb\nC", "A\nb\nC"},
      {"added final LF and a far edit", "a\nb\nc", "a\nb\nc\n", "A\nb\nc", "A\nb\nc\n"},
      {"CR stays part of its line", "a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n",
       "a\r\nb\r\nC\r\n", "A\r\nb\r\nC\r\n"},
      {"CR only differs, same line", "a\nb\nc\n", "a\r\nb\nc\n", "A\nb\nc\n",
       std::nullopt},
      {"repeated lines", "x\nx\nx\n", "x\nx\nx\nx\n", "y\nx\nx\n", "y\nx\nx\nx\n"},
      {"multi-byte text", "\xE4\xBD\xA0\n\xE5\xA5\xBD\n\xE5\x90\x97\n",
       "\xE6\x82\xA8\n\xE5\xA5\xBD\n\xE5\x90\x97\n", "\xE4\xBD\xA0\n\xE5\xA5\xBD\n?\n",
       "\xE6\x82\xA8\n\xE5\xA5\xBD\n?\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mergeLines(c.base, c.local, c.shared), c.merged) << c.name;
  }
}

TEST(LineMergeTest, OnlyPlainTextPathsMerge) {
  struct Case {
    std::string path;
    bool merges;
  };
  const std::vector<Case> cases = {
      {"a.yaml", true},
      {"a.yml", true},
      {"lua/a.lua", true},
      {"opencc/a.json", true},
      {"a.txt", true},
      {"a.tsv", true},
      {"luna_pinyin.dict.yaml", true},
      {"sub/rime-jit-selected-luna.tsv", true},  // only top-level names are selection files
      {"a.YAML", false},
      {"a.Txt", false},
      {"a.md", false},
      {"a.bin", false},
      {"a.ocd2", false},
      {"yaml", false},
      {"dir.yaml/file", false},
      {"a.yaml.bak", false},
      {"rime-jit-selected-luna.tsv", false},
      {"Learned/mac/luna_pinyin.userdb.txt", false},
  };
  for (const Case& c : cases) {
    const auto merged = mergeLines("a\nb\nc\n", "A\nb\nc\n", "a\nb\nC\n", c.path);
    EXPECT_EQ(merged.has_value(), c.merges) << c.path;
    if (merged) {
      EXPECT_EQ(*merged, "A\nb\nC\n") << c.path;
    }
  }
}

TEST(LineMergeTest, SizeLimitIsPerVersionAndInclusive) {
  // "<first>\n<filler>\n<last>": local edits the first line, shared the last.
  const auto text = [](const std::string& first, const std::string& last, std::size_t size) {
    const std::size_t filler = size - first.size() - last.size() - 2;
    return first + "\n" + std::string(filler, 'x') + "\n" + last;
  };
  const std::size_t limit = kLineMergeLimit;
  ASSERT_EQ(limit, 524288u);
  const std::string base = text("a", "z", limit);
  const std::string local = text("b", "z", limit);
  const std::string shared = text("a", "y", limit);
  EXPECT_EQ(mergeLines(base, local, shared), text("b", "y", limit));

  EXPECT_EQ(mergeLines(text("aa", "z", limit + 1), local, shared), std::nullopt);
  EXPECT_EQ(mergeLines(base, text("bb", "z", limit + 1), shared), std::nullopt);
  EXPECT_EQ(mergeLines(base, local, text("a", "yy", limit + 1)), std::nullopt);
}

TEST(LineMergeTest, EveryVersionMustBeUtf8WithoutNul) {
  const std::vector<std::string> faults = {
      std::string("x\0y", 3),  // NUL
      "x\xFF",                 // not UTF-8
      "x\xE4\xBD",             // a truncated sequence
      "x\xED\xA0\x80",         // an encoded surrogate
  };
  const std::string base = "a\nb\nc\n";
  for (const std::string& fault : faults) {
    // Each version in turn carries the fault where the merge would
    // otherwise succeed.
    EXPECT_EQ(mergeLines("x", "A\n", "A\n"), "A\n");
    EXPECT_EQ(mergeLines(fault, "A\n", "A\n"), std::nullopt);
    EXPECT_EQ(mergeLines(base, "x\nb\nc\n", "a\nb\nC\n"), "x\nb\nC\n");
    EXPECT_EQ(mergeLines(base, fault + "\nb\nc\n", "a\nb\nC\n"), std::nullopt);
    EXPECT_EQ(mergeLines(base, "A\nb\nc\n", "a\nb\nx\n"), "A\nb\nx\n");
    EXPECT_EQ(mergeLines(base, "A\nb\nc\n", "a\nb\n" + fault + "\n"), std::nullopt);
  }
}

TEST(LineMergeTest, ResultIsAUserFileWhateverTheInputsFlags) {
  const auto merged = mergeText({"a\nb\nc\n", true}, {"A\nb\nc\n", true}, {"a\nb\nC\n", true},
                                "a.yaml");
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (LibraryFile{"A\nb\nC\n", false}));
}

}  // namespace
}  // namespace vexo::library
