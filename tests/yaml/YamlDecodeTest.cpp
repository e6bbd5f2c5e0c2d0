#include "yaml/YamlDecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "yaml/YamlError.h"
#include "yaml/YamlParser.h"

namespace vexo::yaml {
namespace {

YamlNode value(std::string_view written) {
  return *parseYAML("v: " + std::string(written) + "\n")->lookup("v");
}

TEST(YamlDecodeTest, DecodesIntegersInEveryYaml11Form) {
  struct Case {
    const char* written;
    std::int64_t expected;
  };
  const Case cases[] = {
      {"0", 0}, {"-0", 0}, {"+42", 42}, {"1_000", 1000}, {"0b1010", 10}, {"-0b1_1", -3},
      {"017", 15}, {"0x1F", 31}, {"-0xff", -255}, {"190:20:30", 685230}, {"-1:30", -90},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"!!int 12", 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode<std::int64_t>(value(c.written)), c.expected) << c.written;
  }
}

TEST(YamlDecodeTest, DecodesFloatsAndBooleans) {
  EXPECT_DOUBLE_EQ(decode<double>(value("1.5")), 1.5);
  EXPECT_DOUBLE_EQ(decode<double>(value("-0.5")), -0.5);
  EXPECT_DOUBLE_EQ(decode<double>(value("1_000.25")), 1000.25);
  EXPECT_DOUBLE_EQ(decode<double>(value("1.0e+3")), 1000.0);
  EXPECT_DOUBLE_EQ(decode<double>(value("190:20:30.15")), 685230.15);
  EXPECT_DOUBLE_EQ(decode<double>(value("7")), 7.0);
  EXPECT_EQ(decode<double>(value("-.inf")), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(decode<double>(value(".NaN"))));

  for (const char* yes : {"yes", "Yes", "TRUE", "on"}) EXPECT_TRUE(decode<bool>(value(yes))) << yes;
  for (const char* no : {"NO", "no", "False", "OFF"}) EXPECT_FALSE(decode<bool>(value(no))) << no;
}

TEST(YamlDecodeTest, DecodesTextsAndListsOfTexts) {
  EXPECT_EQ(decode<std::string>(value("'quoted'")), "quoted");
  EXPECT_EQ(decode<std::string>(value("12")), "12");  // any scalar as written
  EXPECT_EQ(decode<std::vector<std::string>>(value("[a, 'b', 3]")),
            (std::vector<std::string>{"a", "b", "3"}));
  EXPECT_TRUE(decode<std::vector<std::string>>(value("[]")).empty());
}

enum class Want { integer, number, boolean, text, texts };

void decodeAs(Want want, const YamlNode& node) {
  switch (want) {
    case Want::integer: decode<std::int64_t>(node); break;
    case Want::number: decode<double>(node); break;
    case Want::boolean: decode<bool>(node); break;
    case Want::text: decode<std::string>(node); break;
    case Want::texts: decode<std::vector<std::string>>(node); break;
  }
}

TEST(YamlDecodeTest, WrongTypesFailAtTheNode) {
  struct Case {
    const char* written;
    Want want;
    const char* problem;
  };
  const Case cases[] = {
      {"'5'", Want::integer, "expected an integer, found \"5\""},
      {"1.5", Want::integer, "expected an integer"},
      {"9223372036854775808", Want::integer, "expected an integer within 64 bits"},
      {"-0x8000000000000001", Want::integer, "expected an integer within 64 bits"},
      {"!!int abc", Want::integer, "expected an integer within 64 bits"},
      {"'1.5'", Want::number, "expected a number"},
      {"-.5", Want::number, "expected a number, found \"-.5\""},  // a signed leading point is text
      {"+.5", Want::number, "expected a number, found \"+.5\""},
      {"!!float inf", Want::number, "expected a number"},
      {"'yes'", Want::boolean, "expected a boolean"},
      {"!!bool maybe", Want::boolean, "expected a boolean"},
      {"n", Want::boolean, "expected a boolean, found \"n\""},  // one letter: text
      {"Y", Want::boolean, "expected a boolean, found \"Y\""},
      {"!!bool y", Want::boolean, "expected a boolean, found \"y\""},
      {"{a: 1}", Want::text, "expected a text, found a mapping"},
      {"a", Want::texts, "expected a sequence of texts, found \"a\""},
      {"[a, [b]]", Want::texts, "expected a text, found a sequence"},
  };
  for (const Case& c : cases) {
    YamlNode node = value(c.written);
    try {
      decodeAs(c.want, node);
      ADD_FAILURE() << c.written << " decoded";
    } catch (const YamlError& error) {
      EXPECT_TRUE(error.problem().starts_with(c.problem)) << c.written << ": " << error.what();
      EXPECT_EQ(error.line(), 1u) << c.written;
      EXPECT_GE(error.column(), 4u) << c.written;
    }
  }
}

TEST(YamlDecodeTest, DecodeChildNamesTheKeyAndTreatsNullAsMissing) {
  YamlNode root = *parseYAML("menu:\n  page_size: 9\n  label: ~\n  alphabet: [1]\n");
  const YamlNode& menu = *root.lookup("menu");
  EXPECT_EQ(decodeChild<std::int64_t>(menu, "page_size"), 9);
  EXPECT_EQ(decodeChild<std::string>(menu, "label"), std::nullopt);
  EXPECT_EQ(decodeChild<bool>(menu, "missing"), std::nullopt);
  try {
    decodeChild<std::string>(menu, "alphabet");
    FAIL() << "decoded a sequence as a text";
  } catch (const YamlError& error) {
    EXPECT_STREQ(error.what(),
                 "key \"alphabet\": expected a text, found a sequence at line 4, column 13");
  }
  EXPECT_THROW(decodeChild<std::string>(*menu.lookup("page_size"), "x"), YamlError);
}

}  // namespace
}  // namespace vexo::yaml
