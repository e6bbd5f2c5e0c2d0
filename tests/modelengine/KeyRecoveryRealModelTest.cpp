// Proposals from models generated out of Debian's Rime data: the typos and
// abbreviations a user makes most often come back as the intended codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "keyrec/KeyRecoveryContext.h"
#include "KeyRecoveryModelGenerator.h"
#include "KeyRecoveryTestModel.h"

namespace vexo::test {
namespace {

constexpr const char* kRimeData = "/usr/share/rime-data";

TEST(KeyRecoveryRealModel, ProposesTheIntendedCodes) {
  if (!std::filesystem::exists(std::filesystem::path(kRimeData) / "essay.txt")) GTEST_SKIP() << "no Rime data";
  TempDir dir;
  modelgen::writeKeyRecoveryModels(modelgen::RimeDataFiles::in(kRimeData), dir.path());
  ContextPtr context(vexo_keyrec_create((dir / "phonetic.bin").c_str(), (dir / "characters.bin").c_str()));
  ASSERT_TRUE(context);
  // Xiaohe codes come from the schema's rules.
  const auto& full = context->fullSpellings;
  const auto& alternative = context->alternativeSpellings;
  const std::pair<const char*, const char*> codes[] = {
      {"zhong", "vs"}, {"ang", "ah"}, {"xiao", "xn"}, {"a", "aa"},   {"shuang", "ul"}, {"chuang", "il"},
      {"lve", "lt"},   {"er", "er"},  {"e", "ee"},    {"ou", "ou"}, {"eng", "eg"},    {"ying", "yk"},
      {"wei", "ww"},   {"jiong", "js"}, {"xue", "xt"}, {"zhui", "vv"}, {"qiu", "qq"},   {"liang", "ll"}};
  for (const auto& [pinyin, code] : codes) {
    const auto at = std::find(full.begin(), full.end(), pinyin);
    ASSERT_NE(at, full.end()) << pinyin;
    EXPECT_EQ(alternative[static_cast<size_t>(at - full.begin())], code);
  }

  struct Case {
    const char* typed;
    bool alternative;
    const char* expected;
    int kind;
  } cases[] = {
      {"nihap", false, "nihao", VEXO_KEYREC_KIND_KEY_ERROR},
      {"zhonggou", false, "zhongguo", VEXO_KEYREC_KIND_KEY_ERROR},
      {"zg", false, "zhongguo", VEXO_KEYREC_KIND_INITIALS},
      {"nihhao", false, "nihao", VEXO_KEYREC_KIND_DELETION},
      {"nhao", false, "nihao", VEXO_KEYREC_KIND_INSERTION},
      {"vsgp", true, "vsgo", VEXO_KEYREC_KIND_KEY_ERROR},
  };
  for (const Case& c : cases) {
    VexoKeyRecoveryProposals r;
    ASSERT_EQ(vexo_keyrec_propose(context.get(), c.typed, c.alternative, &r), 1) << c.typed;
    int index = -1;
    for (int i = 0; i < r.shortlist_count; ++i)
      if (std::string(r.shortlist_codes[i]) == c.expected) index = i;
    ASSERT_GE(index, 0) << c.typed << " -> " << (r.shortlist_count > 0 ? r.shortlist_codes[0] : "nothing");
    bool byKind = false;
    for (int i = 0; i < r.option_count; ++i)
      byKind = byKind || (r.option_code_index[i] == index && r.option_kind[i] == c.kind);
    EXPECT_TRUE(byKind) << c.typed;
  }
}

}  // namespace
}  // namespace vexo::test
