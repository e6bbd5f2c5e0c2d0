#include "yaml/YamlNode.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "yaml/YamlParser.h"
#include "yaml/YamlTags.h"

namespace vexo {
namespace {

YamlNode parseRoot(std::string_view text) {
  std::optional<YamlNode> root = parseYAML(text);
  if (!root) throw std::runtime_error("no document in: " + std::string(text));
  return *root;
}

TEST(YamlNodeTest, BuildersMakePlainScalarsAndEmptyMappings) {
  YamlNode one = YamlNode::plainScalar("1");
  EXPECT_TRUE(one.isScalar());
  EXPECT_EQ(*one.text(), "1");
  EXPECT_EQ(one.tag(), yamltag::kInt);
  EXPECT_EQ(one.scalarStyle(), YamlNode::ScalarStyle::plain);
  EXPECT_EQ(one.mark().line, 0u);
  EXPECT_EQ(YamlNode::plainScalar("lua_filter@*vexo_models").tag(), yamltag::kStr);
  EXPECT_TRUE(YamlNode::plainScalar("").isNull());
  EXPECT_TRUE(YamlNode().isNull());

  YamlNode mapping = YamlNode::emptyMapping();
  EXPECT_TRUE(mapping.isMapping());
  EXPECT_EQ(mapping.tag(), yamltag::kMap);
  EXPECT_TRUE(mapping.pairs().empty());
  EXPECT_EQ(mapping.text(), nullptr);
  EXPECT_FALSE(mapping.isNull());
  EXPECT_EQ(mapping, parseRoot("{}"));
}

TEST(YamlNodeTest, NullIsAPlainNullScalarOnly) {
  YamlNode root = parseRoot(
      "empty:\ntilde: ~\nnull: null\nNull: Null\nNULL: NULL\ntagged: !!null ''\n"
      "quoted_empty: ''\nquoted_tilde: '~'\nword: nil\nmapping: {}\nsequence: []\n");
  for (std::string_view key : {"empty", "tilde", "null", "Null", "NULL", "tagged"}) {
    EXPECT_TRUE(root.lookup(key)->isNull()) << key;
  }
  for (std::string_view key : {"quoted_empty", "quoted_tilde", "word", "mapping", "sequence"}) {
    EXPECT_FALSE(root.lookup(key)->isNull()) << key;
  }
}

TEST(YamlNodeTest, LookupFindsTheFirstScalarKeyWithThatText) {
  YamlNode root = parseRoot(
      "? [patch]\n: collection key\n"
      "'1': quoted one\n"
      "engine/filters/@next: first\n"
      "nested: {a: 1}\n");
  EXPECT_EQ(root.lookup("patch"), nullptr);  // collection keys never match
  EXPECT_EQ(*root.lookup("1")->text(), "quoted one");
  EXPECT_EQ(*root.lookup("engine/filters/@next")->text(), "first");
  EXPECT_EQ(root.lookup("missing"), nullptr);
  EXPECT_EQ(root.lookup("nested")->lookup("a")->tag(), yamltag::kInt);
  // The tag of the key does not matter: a plain 1 is found by its text too.
  EXPECT_EQ(*parseRoot("1: int key\n").lookup("1")->text(), "int key");
  // Scalars and sequences have no pairs.
  YamlNode sequence = parseRoot("[a, b]");
  EXPECT_EQ(sequence.lookup("a"), nullptr);
  EXPECT_TRUE(sequence.pairs().empty());
  EXPECT_EQ(sequence.elements().size(), 2u);
  EXPECT_TRUE(root.elements().empty());
  EXPECT_TRUE(YamlNode::plainScalar("x").elements().empty());
  EXPECT_TRUE(YamlNode::plainScalar("x").pairs().empty());
}

TEST(YamlNodeTest, SetValueReplacesInPlaceElseAppends) {
  YamlNode root = parseRoot("a: 1\nb: 2\nc: 3\n");
  root.setValue("b", YamlNode::plainScalar("two"));
  root.setValue("d", YamlNode::plainScalar("4"));
  ASSERT_EQ(root.pairs().size(), 4u);
  EXPECT_EQ(*root.pairs()[1].key.text(), "b");
  EXPECT_EQ(root.pairs()[1].key.mark().line, 2u);  // the key node is kept
  EXPECT_EQ(*root.pairs()[1].value.text(), "two");
  EXPECT_EQ(*root.pairs()[3].key.text(), "d");
  EXPECT_EQ(root, parseRoot("{a: 1, b: two, c: 3, d: 4}"));

  YamlNode sequence = parseRoot("[1]");
  EXPECT_THROW(sequence.setValue("a", YamlNode()), std::logic_error);
  EXPECT_THROW(YamlNode::plainScalar("x").setValue("a", YamlNode()), std::logic_error);
  EXPECT_THROW(YamlNode::emptyMapping().appendElement(YamlNode()), std::logic_error);
  EXPECT_THROW(sequence.appendPair(YamlNode(), YamlNode()), std::logic_error);
}

TEST(YamlNodeTest, BuiltPatchEqualsTheParsedPatchText) {
  // The shape an installer builds and then compares with its edited file.
  YamlNode expected = parseRoot("# user's comment\npatch:\n  \"menu/page_size\": 9\n");
  YamlNode patch = *expected.lookup("patch");
  patch.setValue("engine/filters/@next", YamlNode::plainScalar("lua_filter@*vexo_models"));
  expected.setValue("patch", patch);

  YamlNode edited = parseRoot(
      "# user's comment\npatch:\n  \"menu/page_size\": 9\n"
      "  \"engine/filters/@next\": lua_filter@*vexo_models\n");
  EXPECT_EQ(edited, expected);

  YamlNode fresh = YamlNode::emptyMapping();
  YamlNode freshPatch = YamlNode::emptyMapping();
  freshPatch.setValue("engine/filters/@next", YamlNode::plainScalar("lua_filter@*vexo_models"));
  fresh.setValue("patch", freshPatch);
  EXPECT_EQ(parseRoot("patch:\n  \"engine/filters/@next\": lua_filter@*vexo_models\n"), fresh);
  EXPECT_NE(parseRoot("patch:\n  \"engine/filters/@next\": 'lua_filter@*vexo_models'\n"
                      "other: 1\n"),
            fresh);
}

struct EqualityCase {
  std::string_view a;
  std::string_view b;
  bool equal;
};

TEST(YamlNodeTest, ComparesAsData) {
  const EqualityCase cases[] = {
      {"a: 1", "{a: 1}", true},                     // style ignored
      {"a: 1", "\n\n  a:    1\n", true},            // positions ignored
      {"[1, 2]", "- 1\n- 2", true},
      {"a: x", "a: 'x'", true},                     // both str
      {"a: \"x\"", "a: |-\n  x", true},
      {"a: !!str 1", "a: '1'", true},               // same tag, same text
      {"a: &x 1\nb: *x", "a: 1\nb: 1", true},       // anchors ignored
      {"a: 1", "a: '1'", false},                    // int vs str
      {"a: yes", "a: 'yes'", false},
      {"a: ~", "a: null", false},                   // same tag, other text
      {"a: 1.0", "a: 1.00", false},
      {"{a: 1, b: 2}", "{b: 2, a: 1}", false},      // order matters
      {"[1, 2]", "[2, 1]", false},
      {"[1, 2]", "[1, 2, 3]", false},
      {"a: 1", "a: 1\nb: 2", false},
      {"[a]", "{a: }", false},                      // kinds differ
      {"a: []", "a: {}", false},
      {"a: []", "a:", false},
      {"a: !x 1", "a: !y 1", false},                // tags as written
      {"'1': a", "1: a", false},                    // key tags matter too
  };
  for (const EqualityCase& c : cases) {
    YamlNode a = parseRoot(c.a);
    YamlNode b = parseRoot(c.b);
    EXPECT_EQ(a == b, c.equal) << "\"" << c.a << "\" vs \"" << c.b << "\"";
    EXPECT_EQ(b == a, c.equal) << "\"" << c.b << "\" vs \"" << c.a << "\"";
  }
}

}  // namespace
}  // namespace vexo
