#include "yaml/YamlParser.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "yaml/YamlError.h"
#include "yaml/YamlTags.h"

namespace vexo {
namespace {

YamlNode parseDocumentRoot(std::string_view text) {
  std::optional<YamlNode> root = parseYAML(text);
  if (!root) throw std::runtime_error("no document in: " + std::string(text));
  return *root;
}

std::string nested(std::size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

TEST(YamlParserTest, TextWithoutADocumentGivesNothing) {
  for (std::string_view text : {"", "\n\n", "   \n  \r\n", "# only\n  # comments\n",
                                "\xEF\xBB\xBF# after a byte-order mark\n"}) {
    EXPECT_FALSE(parseYAML(text).has_value()) << "text: " << text;
  }
}

TEST(YamlParserTest, ExplicitEmptyDocumentIsTheNullScalar) {
  for (std::string_view text : {"---\n", "--- # nothing\n", "--- ~\n", "---\n...\n"}) {
    YamlNode root = parseDocumentRoot(text);
    EXPECT_TRUE(root.isNull()) << "text: " << text;
  }
}

struct TagCase {
  std::string_view value;  // written after "v: "
  std::string_view tag;
};

TEST(YamlParserTest, ResolvesPlainScalarsOnlyAndKeepsExplicitTags) {
  using namespace yamltag;
  const TagCase cases[] = {
      {"yes", kBool}, {"'yes'", kStr}, {"\"yes\"", kStr}, {"|\n  yes", kStr},
      {">\n  yes", kStr}, {"0x1F", kInt}, {"'0x1F'", kStr}, {"0o17", kStr},
      {"017", kInt}, {"1_000", kInt}, {"1e3", kStr}, {"1.0e+3", kFloat}, {".5", kFloat},
      {".inf", kFloat}, {"-.inf", kFloat}, {".NaN", kFloat}, {"~", kNull}, {"", kNull},
      {"''", kStr}, {"190:20:30", kInt}, {"2002-12-14", kTimestamp}, {"=", kValue},
      {"<<", kMerge},
      // Explicit tags: "!!x" expands; the non-specific "!" means a string.
      {"!!str 1", kStr}, {"!!int \"1\"", kInt}, {"! 1", kStr}, {"! yes", kStr},
      {"!!float 1", kFloat}, {"!!binary aGk=", "tag:yaml.org,2002:binary"},
      {"!local 1", "!local"}, {"!<tag:example.com,2000:x> 1", "tag:example.com,2000:x"},
      {"!!map {}", kMap}, {"!!seq []", kSeq}, {"!set {a}", "!set"}, {"! {}", kMap},
      {"[]", kSeq}, {"{}", kMap},
  };
  for (const TagCase& c : cases) {
    std::string text = "v: " + std::string(c.value) + "\n";
    YamlNode root = parseDocumentRoot(text);
    const YamlNode* value = root.lookup("v");
    ASSERT_NE(value, nullptr) << text;
    EXPECT_EQ(value->tag(), c.tag) << text;
  }
}

TEST(YamlParserTest, ExpandsTagDirectives) {
  YamlNode root = parseDocumentRoot("%TAG !e! tag:example.com,2000:app/\n---\nv: !e!foo 1\n");
  EXPECT_EQ(root.lookup("v")->tag(), "tag:example.com,2000:app/foo");
}

struct ErrorCase {
  std::string_view name;
  std::string text;
  std::string_view problem;  // expected at the start of the problem text
  std::size_t line;
  std::size_t column;
};

TEST(YamlParserTest, ErrorsCarryTheProblemAndItsPosition) {
  const ErrorCase cases[] = {
      {"mapping value in a plain scalar", "a: b: c\n", "mapping values are not allowed", 1, 5},
      {"unclosed flow sequence", "key: [1, 2\n", "did not find expected ',' or ']'", 2, 1},
      {"unclosed quote", "a: \"x\n", "found unexpected end of stream", 2, 1},
      {"bad indentation", "a:\n  b: 1\n c: 2\n", "did not find expected key", 3, 2},
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "duplicate key \"a\"", 3, 1},
      {"duplicate key quoted and plain", "a: 1\n'a': 2\n", "duplicate key \"a\"", 2, 1},
      {"duplicate key in flow", "x: {k: 1, k: 2}\n", "duplicate key \"k\"", 1, 11},
      {"duplicate nested key", "p:\n  q: 1\n  q: 2\n", "duplicate key \"q\"", 3, 3},
      {"duplicate collection key", "? [1, 2]\n: a\n? [1, 2]\n: b\n", "duplicate key", 3, 3},
      {"duplicate key by alias", "a: &k {x: 1}\n*k : 1\n? {x: 1}\n: 2\n", "duplicate key", 3, 3},
      {"second document", "a: 1\n---\nb: 2\n", "expected a single document", 2, 1},
      {"second empty document", "a: 1\n--- \n", "expected a single document", 2, 1},
      {"two explicit documents", "--- a\n--- b\n", "expected a single document", 2, 1},
      {"undefined alias", "a: *nothing\n", "found undefined alias \"nothing\"", 1, 4},
      {"recursive alias", "a: &r [1, *r]\n", "found recursive alias \"r\"", 1, 11},
      {"control character", "a: b\x01\n", "control characters are not allowed (#x1)", 1, 5},
      {"control character after CRLF", "a: 1\r\nb: \x7F\n", "control characters", 2, 4},
      {"ill-formed UTF-8", "a: caf\xE9\n", "incomplete UTF-8 octet sequence", 1, 7},
      {"invalid UTF-8 lead byte", "a: \xFF\n", "invalid leading UTF-8 octet (#xFF)", 1, 4},
      {"NUL byte", std::string("a: x\0y\n", 7), "control characters", 1, 5},
      {"too deep flow", nested(kYamlMaxDepth + 1), "nesting deeper than 256", 1, 257},
  };
  for (const ErrorCase& c : cases) {
    try {
      parseYAML(c.text);
      ADD_FAILURE() << c.name << ": parsed without error";
    } catch (const YamlError& error) {
      EXPECT_TRUE(error.problem().starts_with(c.problem))
          << c.name << ": problem is \"" << error.problem() << "\"";
      EXPECT_EQ(error.line(), c.line) << c.name << ": " << error.what();
      EXPECT_EQ(error.column(), c.column) << c.name << ": " << error.what();
    }
  }
}

TEST(YamlParserTest, WhatNamesProblemLineAndColumn) {
  try {
    parseYAML("a: 1\nb: 2\na: 3\n");
    FAIL() << "parsed a repeated key";
  } catch (const YamlError& error) {
    EXPECT_STREQ(error.what(), "duplicate key \"a\" at line 3, column 1");
  }
}

TEST(YamlParserTest, KeysThatDifferAsDataAreNotRepeats) {
  // int 1 and str "1", null "~" and null "null", different collections.
  YamlNode root = parseDocumentRoot("1: a\n'1': b\n~: c\nnull: d\n? [1]\n: e\n? [2]\n: f\n");
  EXPECT_EQ(root.pairs().size(), 6u);
}

TEST(YamlParserTest, AcceptsNestingUpToTheCap) {
  YamlNode root = parseDocumentRoot(nested(kYamlMaxDepth, "x"));
  const YamlNode* node = &root;
  std::size_t depth = 0;
  while (node->isSequence()) {
    ++depth;
    ASSERT_EQ(node->elements().size(), 1u);
    node = &node->elements()[0];
  }
  EXPECT_EQ(depth, kYamlMaxDepth);
  EXPECT_EQ(*node->text(), "x");

  std::string block;
  for (std::size_t level = 0; level <= kYamlMaxDepth; ++level) {
    block += std::string(level, ' ') + "k:\n";
  }
  EXPECT_THROW(parseYAML(block), YamlError);
}

TEST(YamlParserTest, ReportsStartPositionsAndStyles) {
  const std::string text =
      "# header\n"
      "plain: value\n"
      "quoted: 'single'\n"
      "double: \"dq\"\n"
      "literal: |\n"
      "  line\n"
      "folded: >\n"
      "  text\n"
      "flow: {k: [1, 2]}\n"
      "block:\n"
      "  - \xE4\xB8\xAD\xE6\x96\x87: x\n"  // two CJK characters count as two columns
      "  - é\n";
  YamlNode root = parseDocumentRoot(text);
  using S = YamlNode::ScalarStyle;
  using C = YamlNode::CollectionStyle;
  struct Expected {
    const char* key;
    std::size_t keyLine;
    std::size_t valueLine, valueColumn;
  };
  for (const Expected& e : {Expected{"plain", 2, 2, 8}, Expected{"quoted", 3, 3, 9},
                            Expected{"double", 4, 4, 9}, Expected{"literal", 5, 5, 10},
                            Expected{"folded", 7, 7, 9}, Expected{"flow", 9, 9, 7},
                            Expected{"block", 10, 11, 3}}) {
    const YamlNode::Pair* pair = nullptr;
    for (const YamlNode::Pair& p : root.pairs()) {
      if (*p.key.text() == e.key) pair = &p;
    }
    ASSERT_NE(pair, nullptr) << e.key;
    EXPECT_EQ(pair->key.mark().line, e.keyLine) << e.key;
    EXPECT_EQ(pair->key.mark().column, 1u) << e.key;
    EXPECT_EQ(pair->value.mark().line, e.valueLine) << e.key;
    EXPECT_EQ(pair->value.mark().column, e.valueColumn) << e.key;
  }
  EXPECT_EQ(root.mark().line, 2u);
  EXPECT_EQ(root.collectionStyle(), C::block);
  EXPECT_EQ(root.lookup("plain")->scalarStyle(), S::plain);
  EXPECT_EQ(root.lookup("quoted")->scalarStyle(), S::singleQuoted);
  EXPECT_EQ(root.lookup("double")->scalarStyle(), S::doubleQuoted);
  EXPECT_EQ(root.lookup("literal")->scalarStyle(), S::literal);
  EXPECT_EQ(*root.lookup("literal")->text(), "line\n");
  EXPECT_EQ(root.lookup("folded")->scalarStyle(), S::folded);
  const YamlNode& flow = *root.lookup("flow");
  EXPECT_EQ(flow.collectionStyle(), C::flow);
  const YamlNode& inner = *flow.lookup("k");
  EXPECT_EQ(inner.collectionStyle(), C::flow);
  EXPECT_EQ(inner.mark().column, 11u);
  EXPECT_EQ(inner.elements()[1].mark().column, 15u);
  const YamlNode& block = *root.lookup("block");
  EXPECT_EQ(block.collectionStyle(), C::block);
  const YamlNode& cjk = block.elements()[0];
  EXPECT_EQ(cjk.pairs()[0].value.mark().column, 9u);
  EXPECT_EQ(block.elements()[1].mark().line, 12u);
}

TEST(YamlParserTest, CountsLinesOfCrLfAndSkipsAByteOrderMark) {
  YamlNode root = parseDocumentRoot("\xEF\xBB\xBF" "a: 1\r\n\r\nb:\r\n  - x\r\n");
  EXPECT_EQ(root.pairs()[0].key.mark().line, 1u);
  EXPECT_EQ(root.pairs()[0].key.mark().column, 1u);
  EXPECT_EQ(*root.lookup("a")->text(), "1");
  EXPECT_EQ(root.pairs()[1].key.mark().line, 3u);
  EXPECT_EQ(root.lookup("b")->elements()[0].mark().line, 4u);
  EXPECT_EQ(root.lookup("b")->elements()[0].mark().column, 5u);
}

TEST(YamlParserTest, AliasesReadAsCopiesOfTheAnchoredNode) {
  YamlNode root = parseDocumentRoot(
      "base: &b {x: 1, list: [a, b]}\n"
      "copy: *b\n"
      "again: &b 2\n"  // an anchor may be redefined; later aliases see the new node
      "latest: *b\n"
      "merged:\n"
      "  <<: *b\n"
      "  y: 2\n");
  EXPECT_EQ(*root.lookup("copy"), *root.lookup("base"));
  EXPECT_EQ(*root.lookup("copy")->lookup("list")->elements()[1].text(), "b");
  EXPECT_EQ(*root.lookup("latest")->text(), "2");
  // A merge key is an ordinary pair.
  const YamlNode& merged = *root.lookup("merged");
  ASSERT_EQ(merged.pairs().size(), 2u);
  EXPECT_EQ(merged.pairs()[0].key.tag(), yamltag::kMerge);
  EXPECT_EQ(*merged.pairs()[0].value.text(), "2");
  EXPECT_EQ(merged.lookup("x"), nullptr);
}

TEST(YamlParserTest, RefusesAliasBombs) {
  // Nine levels of nine aliases each would expand to 9^9 scalars.
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string previous = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 9; ++i) text += (i ? ", " : "") + previous;
    text += "]\n";
  }
  try {
    parseYAML(text);
    FAIL() << "expanded an alias bomb";
  } catch (const YamlError& error) {
    EXPECT_NE(error.problem().find("too many nodes"), std::string::npos) << error.what();
    EXPECT_GT(error.line(), 1u);
  }
}

TEST(YamlParserTest, RefusesAliasesThatNestPastTheCap) {
  std::string text = "a: &a " + nested(200) + "\nb: " + std::string(56, '[') + "*a" +
                     std::string(56, ']') + "\n";
  try {
    parseYAML(text);
    FAIL() << "nested an alias past the cap";
  } catch (const YamlError& error) {
    EXPECT_TRUE(error.problem().starts_with("alias \"a\" nests deeper")) << error.what();
    EXPECT_EQ(error.line(), 2u);
    EXPECT_EQ(error.column(), 60u);
  }
  // One level less fits.
  text = "a: &a " + nested(200) + "\nb: " + std::string(55, '[') + "*a" +
         std::string(55, ']') + "\n";
  EXPECT_NO_THROW(parseYAML(text));
}

}  // namespace
}  // namespace vexo
