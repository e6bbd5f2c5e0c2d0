#include "yaml/YamlTags.h"

#include <gtest/gtest.h>

#include <string_view>

namespace vexo {
namespace {

struct Case {
  std::string_view text;
  std::string_view tag;
};

TEST(YamlTagsTest, ResolvesPlainScalarsByYaml11Rules) {
  using namespace yamltag;
  const Case cases[] = {
      // null
      {"", kNull}, {"~", kNull}, {"null", kNull}, {"Null", kNull}, {"NULL", kNull},
      {"nULL", kStr}, {"~~", kStr},
      // bool, including the one-letter forms of YAML 1.1
      {"y", kBool}, {"Y", kBool}, {"n", kBool}, {"N", kBool},
      {"yes", kBool}, {"Yes", kBool}, {"YES", kBool}, {"yEs", kStr},
      {"no", kBool}, {"NO", kBool}, {"true", kBool}, {"True", kBool}, {"TRUE", kBool},
      {"false", kBool}, {"on", kBool}, {"On", kBool}, {"OFF", kBool}, {"tRUE", kStr},
      // int
      {"0", kInt}, {"-0", kInt}, {"+12", kInt}, {"1_000", kInt}, {"1__0_", kInt},
      {"0b1010", kInt}, {"-0b1_0", kInt}, {"0b", kStr}, {"0b102", kStr},
      {"017", kInt}, {"0_7", kInt}, {"018", kStr}, {"09", kStr},
      {"0o17", kStr},  // YAML 1.2 octal, not 1.1
      {"0x1F", kInt}, {"0xdead_BEEF", kInt}, {"0x", kStr}, {"0xG", kStr}, {"0X1F", kStr},
      {"190:20:30", kInt}, {"1:0", kInt}, {"1:60", kStr}, {"1:059", kStr}, {"1:", kStr},
      {"0:30", kStr}, {"-1:30", kInt}, {"12a", kStr}, {"-", kStr}, {"+", kStr},
      // float: a decimal point is required; exponents carry a sign
      {"1.5", kFloat}, {"1.", kFloat}, {"-1.5", kFloat}, {"1_000.000_1", kFloat},
      {".5", kFloat}, {"+.5", kFloat}, {".", kStr}, {"._", kStr},
      {"1.0e+3", kFloat}, {"1.0E-3", kFloat}, {".5e+1", kFloat},
      {"1e3", kStr}, {"1.0e3", kStr}, {"1.0e+", kStr},
      {"190:20:30.15", kFloat}, {"190:20:30.", kFloat}, {"1:2:.5", kStr},
      {".inf", kFloat}, {".Inf", kFloat}, {".INF", kFloat}, {"-.inf", kFloat},
      {"+.INF", kFloat}, {".iNF", kStr}, {"inf", kStr},
      {".nan", kFloat}, {".NaN", kFloat}, {".NAN", kFloat}, {"-.nan", kStr},
      // timestamp
      {"2002-12-14", kTimestamp}, {"2001-12-14t21:59:43.10-05:00", kTimestamp},
      {"2001-12-14 21:59:43.10 -5", kTimestamp}, {"2001-12-15T02:59:43.1Z", kTimestamp},
      {"2001-12-15 2:59:43", kTimestamp}, {"2001-1-1", kStr}, {"2001-12-14 21:59", kStr},
      {"2001-12-14 21:59:43 ", kStr}, {"2001-12-14 21:59:43 +05:0", kStr},
      // merge and value
      {"<<", kMerge}, {"=", kValue}, {"<<<", kStr}, {"==", kStr},
      // strings
      {"luna_pinyin", kStr}, {"lua_filter@*vexo_models", kStr}, {" 1", kStr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolvePlain(c.text), c.tag) << "text: \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace vexo
