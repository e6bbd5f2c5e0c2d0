// Reading lexicons: the loader's checks, the segmentation check, the Xiaohe
// speller and a lexicon built from Rime's own dictionary.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "PinyinTestFiles.h"
#include "RimeLexicon.h"
#include "XiaoheSpeller.h"

namespace vexo::test {
namespace {

std::vector<mg::LexiconSection> threeSections() {
  return {{{"a", {10}}, {"ab", {12}}, {"b", {11}}}, {{"ni", {20}}, {"hc", {22}}}, {}};
}

mw::Bytes lexicon(std::vector<mg::LexiconSection> sections = threeSections(), const char* magic = "VEXOPLX1") {
  return mg::writeLexicon(sections, magic);
}

// Byte offsets in a written lexicon.
size_t sectionField(size_t section, size_t field) { return 16 + 8 * section + 4 * field; }
size_t entryField(size_t sections, size_t entry, size_t field) { return 16 + 8 * sections + 16 * entry + 8 + 4 * field; }

struct LexiconFileCase {
  const char* what;
  std::function<mw::Bytes()> make;
  bool accepted;
};

const LexiconFileCase kLexiconFiles[] = {
    {"3 sections VEXOPLX1", [] { return lexicon(); }, true},
    {"3 sections VEXOPLX2", [] { return lexicon(threeSections(), "VEXOPLX2"); }, true},
    {"4 sections VEXOPLX1", [] { auto s = threeSections(); s.push_back({{"q", {1}}}); return lexicon(s); }, true},
    {"4 sections VEXOPLX2",
     [] { auto s = threeSections(); s.push_back({}); return lexicon(s, "VEXOPLX2"); }, true},
    {"2 sections", [] { return lexicon({{{"a", {10}}}, {}}); }, false},
    {"5 sections", [] { return lexicon({{}, {}, {}, {}, {{"a", {10}}}}); }, false},
    {"VEXOPLX3", [] { return lexicon(threeSections(), "VEXOPLX3"); }, false},
    {"empty sections, 40 bytes", [] { return lexicon({{}, {}, {}}); }, true},
    {"39 bytes", [] { auto b = lexicon({{}, {}, {}}); mw::truncate(b, 1); return b; }, false},
    {"empty file", [] { return mw::Bytes{}; }, false},
    {"entry count past the end", [] { auto b = lexicon(); mw::patchU32(b, 12, 6); return b; }, false},
    {"entry count past the end of a long token area",
     [] { auto b = lexicon(); mw::append(b, 15); mw::patchU32(b, 12, 6); return b; }, false},
    {"section past the entries", [] { auto b = lexicon(); mw::patchU32(b, sectionField(1, 1), 4); return b; }, false},
    {"section start wraps", [] {
       auto b = lexicon();
       mw::patchU32(b, sectionField(2, 0), 0xffffffffu);
       mw::patchU32(b, sectionField(2, 1), 2);
       return b;
     }, false},
    {"section ending at the last entry",
     [] { auto b = lexicon(); mw::patchU32(b, sectionField(2, 0), 3); mw::patchU32(b, sectionField(2, 1), 2); return b; },
     true},
    {"entry tokens past the area", [] { auto b = lexicon(); mw::patchU32(b, entryField(3, 4, 1), 2); return b; }, false},
    {"entry offset past the area", [] { auto b = lexicon(); mw::patchU32(b, entryField(3, 0, 0), 5); return b; }, false},
    {"entry offset wraps", [] {
       auto b = lexicon();
       mw::patchU32(b, entryField(3, 0, 0), 0xffffffffu);
       mw::patchU32(b, entryField(3, 0, 1), 2);
       return b;
     }, false},
    // The token area's odd last byte holds no id.
    {"odd token area", [] { auto b = lexicon(); mw::append(b, 1, 0x7f); return b; }, true},
    {"entry reaching into the odd byte",
     [] { auto b = lexicon(); mw::append(b, 1, 0x7f); mw::patchU32(b, entryField(3, 4, 1), 2); return b; }, false},
    {"entry using an added whole id",
     [] { auto b = lexicon(); mw::append(b, 2, 0x7f); mw::patchU32(b, entryField(3, 4, 1), 2); return b; }, true},
};

TEST(PinyinLexiconTest, AcceptsExactlyTheValidFiles) {
  PinyinFiles files;
  for (const LexiconFileCase& c : kLexiconFiles) {
    SCOPED_TRACE(c.what);
    const size_t descriptors = openDescriptors();
    LexiconPtr x = files.lexicon(c.make());
    EXPECT_EQ(x != nullptr, c.accepted);
    EXPECT_EQ(mapped(files.lexiconPath()), c.accepted);
    x.reset();
    EXPECT_FALSE(mapped(files.lexiconPath()));
    EXPECT_EQ(openDescriptors(), descriptors);
  }
  EXPECT_EQ(vexo_p2h_lexicon_load(nullptr), nullptr);
  EXPECT_EQ(vexo_p2h_lexicon_load((files.dir() / "absent.bin").c_str()), nullptr);
  vexo_p2h_lexicon_free(nullptr);
}

TEST(PinyinLexiconTest, LoadedTablesDescribeTheFile) {
  PinyinFiles files;
  mw::Bytes bytes = lexicon();
  mw::append(bytes, 1);
  LexiconPtr x = files.lexicon(bytes);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->sections, 3u);
  EXPECT_EQ(x->entry_count, 5u);
  EXPECT_EQ(x->section_start[1], 3u);
  EXPECT_EQ(x->section_entries[1], 2u);
  EXPECT_EQ(x->section_entries[2], 0u);
  EXPECT_EQ(x->token_count, 5u);  // the odd byte is ignored
}

struct CheckCase {
  const char* what;
  uint32_t mode;
  std::string keys;
  std::vector<int32_t> tokens;
  uint8_t expected;
};

// Section 0 holds "xi", "an" and "xian" as one-character spellings, and
// spellings at the limits of the key width; section 1 two-letter codes;
// section 2 a key the check must never consult.
std::vector<mg::LexiconSection> checkSections() {
  return {{{"xi", {40, 43}}, {"an", {41}}, {"xian", {42}}, {"a", {10}}, {"shuang", {50}}, {"abcdefg", {60}},
           {"\xc3\xa9", {70}}, {"z", {71}}, {"empty", {}}},
          {{"ni", {20}}, {"hc", {22}}, {"n", {23}}},
          {{"xian", {42}}},
          {{"xian", {42}}}};
}

const CheckCase kChecks[] = {
    {"two spans", 0, "xian", {40, 41}, 1},
    {"one span over the same keys", 0, "xian", {42}, 1},
    {"spans in the wrong order", 0, "xian", {41, 40}, 0},
    {"a span short of the end", 0, "xian", {40}, 0},
    {"second id of an entry", 0, "xian", {43, 41}, 1},
    {"six-key span", 0, "shuang", {50}, 1},
    {"seven-key span is never looked up", 0, "abcdefg", {60}, 0},
    {"bytes above 0x7f order unsigned", 0, "\xc3\xa9z", {70, 71}, 1},
    {"no case folding", 0, "XIAN", {42}, 0},
    {"entry without tokens", 0, "empty", {0}, 0},
    {"Xiaohe codes", 1, "nihc", {20, 22}, 1},
    {"Xiaohe odd length", 1, "nihcn", {20, 22, 23}, 0},
    {"Xiaohe one-letter spans are not spans", 1, "n", {23}, 0},
    {"Xiaohe length other than twice the tokens", 1, "nihc", {20}, 0},
    {"Xiaohe three tokens for four keys", 1, "nihc", {20, 22, 22}, 0},
    {"more tokens than keys", 0, "a", {10, 10}, 0},
    {"mode 2", 2, "xian", {42}, 0},
    {"mode 3", 3, "xian", {42}, 0},
    {"no tokens", 0, "a", {}, 0},
    {"no keys", 0, "", {10}, 0},
    {"127 keys", 0, std::string(127, 'a'), std::vector<int32_t>(127, 10), 1},
    {"128 keys", 0, std::string(128, 'a'), std::vector<int32_t>(128, 10), 0},
};

TEST(PinyinLexiconTest, CheckCutsTheKeysIntoSpellingsOfTheTokens) {
  PinyinFiles files;
  LexiconPtr x = files.lexicon(mg::writeLexicon(checkSections()));
  ASSERT_NE(x, nullptr);
  for (const CheckCase& c : kChecks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(vexo_p2h_lexicon_check(x.get(), c.mode, c.keys.data(), c.keys.size(), c.tokens.data(), c.tokens.size()),
              c.expected);
  }
  const int32_t token = 42;
  EXPECT_EQ(vexo_p2h_lexicon_check(nullptr, 0, "xian", 4, &token, 1), 0);
  EXPECT_EQ(vexo_p2h_lexicon_check(x.get(), 0, nullptr, 4, &token, 1), 0);
  EXPECT_EQ(vexo_p2h_lexicon_check(x.get(), 0, "xian", 4, nullptr, 1), 0);
}

struct XiaoheCase {
  const char* syllable;
  std::vector<std::string> codes;
};

// The Xiaohe layout as its users know it, syllable by syllable.
const XiaoheCase kXiaohe[] = {
    {"ni", {"ni"}},     {"hao", {"hc"}},    {"zhuang", {"vl"}},     {"shuang", {"ul"}}, {"chuai", {"ik"}},
    {"zhi", {"vi"}},    {"chi", {"ii"}},    {"shi", {"ui"}},        {"zhui", {"vv"}},   {"xiong", {"xs"}},
    {"jiong", {"js"}},  {"song", {"ss"}},   {"qiu", {"qq"}},        {"wei", {"ww"}},    {"xue", {"xt"}},
    {"lve", {"lt"}},    {"nv", {"nv"}},     {"lun", {"ly"}},        {"guo", {"go"}},    {"bie", {"bp"}},
    {"ming", {"mk"}},   {"kuai", {"kk"}},   {"dai", {"dd"}},        {"men", {"mf"}},    {"neng", {"ng"}},
    {"liang", {"ll"}},  {"huang", {"hl"}},  {"tang", {"th"}},       {"tian", {"tm"}},   {"gan", {"gj"}},
    {"dou", {"dz"}},    {"xia", {"xx"}},    {"hua", {"hx"}},        {"biao", {"bn"}},   {"zao", {"zc"}},
    {"xin", {"xb"}},    {"suan", {"sr"}},   {"ju", {"ju", "jv"}},   {"yu", {"yu", "yv"}}, {"jun", {"jy"}},
    {"a", {"aa"}},      {"o", {"oo"}},      {"e", {"ee"}},          {"ai", {"ai", "ad"}}, {"an", {"an", "aj"}},
    {"ao", {"ao", "ac"}}, {"ang", {"ah"}},  {"ou", {"ou", "oz"}},   {"en", {"en", "ef"}}, {"eng", {"eg"}},
    {"ei", {"ei", "ew"}}, {"er", {"er"}},   {"m", {}},              {"hng", {}},        {"xx", {}},
};

TEST(PinyinLexiconTest, XiaoheCodesFollowTheFlypyRules) {
  for (const XiaoheCase& c : kXiaohe) {
    SCOPED_TRACE(c.syllable);
    EXPECT_EQ(mg::xiaoheCodes(c.syllable), c.codes);
  }
}

constexpr const char* kRimeDict = "/usr/share/rime-data/luna_pinyin.dict.yaml";
constexpr const char* kRimeEssay = "/usr/share/rime-data/essay.txt";

TEST(PinyinLexiconTest, RimeDictionaryBuildsALexiconOfKnownWords) {
  if (!std::filesystem::exists(kRimeDict)) GTEST_SKIP() << "rime-data-luna-pinyin is not installed";
  const mg::RimeVocabulary vocabulary = mg::rimeVocabulary(kRimeDict, kRimeEssay);
  ASSERT_EQ(vocabulary.characters.size(), 12288u);
  EXPECT_EQ(vocabulary.characters[3], U'的');  // the most used character comes first
  PinyinFiles files;
  mg::writeRimeLexicon(kRimeDict, vocabulary, files.nextLexiconPath());
  LexiconPtr x(vexo_p2h_lexicon_load(files.lexiconPath().c_str()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->sections, 3u);
  EXPECT_EQ(x->section_entries[2], 0u);

  const struct {
    uint32_t mode;
    std::string keys, text;
    uint8_t expected;
  } words[] = {
      {0, "nihao", "你好", 1},     {1, "nihc", "你好", 1},      {1, "nihk", "你好", 0},
      {0, "nihc", "你好", 0},      {1, "nihao", "你好", 0},     {0, "zhongguo", "中国", 1},
      {1, "vsgo", "中国", 1},      {0, "xian", "西安", 1},      {0, "xian", "先", 1},
      {1, "xiaj", "西安", 1},      {0, "shuangxi", "双喜", 1},  {1, "ulxi", "双喜", 1},
      {0, "lvse", "绿色", 1},      {1, "lvse", "绿色", 1},      {0, "nvhai", "女孩", 1},
      {1, "aiai", "爱爱", 1},      {1, "adad", "爱爱", 1},      {0, "haoni", "你好", 0},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.keys + " " + w.text);
    const std::vector<int32_t> ids = vocabulary.idsOf(w.text);
    for (int32_t id : ids) ASSERT_GE(id, 3);
    EXPECT_EQ(vexo_p2h_lexicon_check(x.get(), w.mode, w.keys.data(), w.keys.size(), ids.data(), ids.size()),
              w.expected);
  }
}

TEST(PinyinLexiconTest, VocabularyFileHoldsEveryIdPaddedToItsFixedSize) {
  mg::RimeVocabulary vocabulary;
  vocabulary.characters = {0, 0, 0, U'的', U'\u4e00'};  // ids 5.. are left free
  const std::string json = mg::vocabularyJson(vocabulary);
  ASSERT_EQ(json.size(), mg::kVocabularyFileSize);
  EXPECT_EQ(json.back(), '\n');
  const nlohmann::json parsed = nlohmann::json::parse(json);
  const auto tokens = parsed.at("tokens").get<std::vector<std::string>>();
  ASSERT_EQ(tokens.size(), mg::kVocabularyTokens);
  EXPECT_EQ(std::vector<std::string>(tokens.begin(), tokens.begin() + 6),
            (std::vector<std::string>{"<pad>", "<unk>", "<s>", "的", "一", ""}));
  EXPECT_EQ(tokens.back(), "");

  // Four-byte characters for every id would not fit: the build must stop
  // rather than ship a vocabulary the teacher refuses.
  vocabulary.characters.assign(mg::kVocabularyTokens, U'\U00020000');
  EXPECT_THROW(mg::vocabularyJson(vocabulary), std::length_error);
}

}  // namespace
}  // namespace vexo::test
