// Key-recovery models: both loaders against damaged files, the syllable
// score lookup, the tries, the keyboard tables and the character accessors.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>

#include "keyrec/KeyRecoveryContext.h"
#include "keyrec/KeyboardGeometry.h"
#include "KeyRecoveryChooserFixture.h"
#include "KeyRecoveryTestModel.h"

namespace vexo::test {
namespace {

using namespace vexo::keyrec;

struct ModelFiles {
  mw::Bytes phonetic, characters;
  mg::PhoneticOffsets po;
  mg::CharacterOffsets co;
};

ModelFiles smallFiles() {
  ModelFiles f;
  mg::PhoneticData p = smallPhonetic();
  p.setTrigram(0, kNi, kHao, -100);
  p.setTrigram(0, kNi, kE, -200);
  p.setTrigram(kNi, kHao, 0, -50);
  f.phonetic = mg::writePhonetic(p, &f.po);
  f.characters = mg::writeCharacters(smallCharacters(), &f.co);
  return f;
}

TEST(KeyRecoveryModels, LoadsTheSmallModel) {
  TempDir dir;
  ModelFiles f = smallFiles();
  ContextPtr c = loadModels(dir, f.phonetic, f.characters);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->phonetic.phoneticCount, kSmallCount + 1);
  ASSERT_EQ(c->fullSpellings.size(), size_t{kSmallCount} + 1);
  EXPECT_EQ(c->fullSpellings[0], "");
  EXPECT_EQ(c->fullSpellings[kZhong], "zhong");
  EXPECT_EQ(c->alternativeSpellings[kZhong], "vs");
  EXPECT_EQ(c->phonetic.trigramCount, 3u);
  EXPECT_EQ(c->characters.readingCount, 5u);
  EXPECT_EQ(c->characters.fuzzy[kFullLayout].targetCount, 2u);
}

// Each row damages a valid pair of files in one way; every one is refused.
struct Damage {
  const char* name;
  std::function<void(ModelFiles&)> apply;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

void phoneticDamage(ModelFiles& f, const mg::PhoneticData& p) { f.phonetic = mg::writePhonetic(p, &f.po); }

const Damage kPhoneticDamage[] = {
    {"magic", [](ModelFiles& f) { f.phonetic[3] = '2'; }},
    {"shorter than 16", [](ModelFiles& f) { f.phonetic.resize(15); }},
    {"count 1", [](ModelFiles& f) { mw::patchU16(f.phonetic, 4, 1); }},
    {"count 512", [](ModelFiles& f) { mw::patchU16(f.phonetic, 4, 512); }},
    {"spelling of 0 letters",
     [](ModelFiles& f) {
       auto p = smallPhonetic();
       p.syllables[3].full = "";
       phoneticDamage(f, p);
     }},
    {"spelling of 7 letters",
     [](ModelFiles& f) {
       auto p = smallPhonetic();
       p.syllables[3].alternative = "zhuangg";
       phoneticDamage(f, p);
     }},
    {"uppercase letter",
     [](ModelFiles& f) {
       auto p = smallPhonetic();
       p.syllables[0].full = "nI";
       phoneticDamage(f, p);
     }},
    {"digit",
     [](ModelFiles& f) {
       auto p = smallPhonetic();
       p.syllables[5].alternative = "m1";
       phoneticDamage(f, p);
     }},
    {"one extra byte", [](ModelFiles& f) { mw::append(f.phonetic, 1); }},
    {"one byte short", [](ModelFiles& f) { mw::truncate(f.phonetic, 1); }},
    {"cut inside the spellings", [](ModelFiles& f) { f.phonetic.resize(f.po.tables - 2); }},
    {"cut before the trigram count", [](ModelFiles& f) { f.phonetic.resize(f.po.trigramCount + 2); }},
    {"trigram count above 2^27", [](ModelFiles& f) { mw::patchU32(f.phonetic, f.po.trigramCount, (1u << 27) + 1); }},
    {"trigram count off by one", [](ModelFiles& f) { mw::patchU32(f.phonetic, f.po.trigramCount, 2); }},
    {"first offset not 0", [](ModelFiles& f) { mw::patchU32(f.phonetic, f.po.trigramOffsets, 1); }},
    {"last offset not the count",
     [](ModelFiles& f) { mw::patchU32(f.phonetic, f.po.trigramOffsets + 4 * 262144, 2); }},
    {"offsets going back",
     [](ModelFiles& f) {
       // Context (0, ni) ends at entry 2; the next context would end at 1.
       mw::patchU32(f.phonetic, f.po.trigramOffsets + 4 * (kNi + 2), 1);
     }},
    {"offset past the entries", [](ModelFiles& f) { mw::patchU32(f.phonetic, f.po.trigramOffsets + 4 * 7, 9); }},
    {"next syllable past the count", [](ModelFiles& f) { mw::patchU16(f.phonetic, f.po.trigramNext + 2, 500); }},
    {"next syllables not ascending", [](ModelFiles& f) { mw::patchU16(f.phonetic, f.po.trigramNext + 2, kNi); }},
};

const Damage kCharacterDamage[] = {
    {"magic", [](ModelFiles& f) { f.characters[0] = 'X'; }},
    {"version 3", [](ModelFiles& f) { mw::patchU32(f.characters, 4, 3); }},
    {"shorter than the header", [](ModelFiles& f) { f.characters.resize(167); }},
    {"one extra byte", [](ModelFiles& f) { mw::append(f.characters, 1); }},
    {"one byte short", [](ModelFiles& f) { mw::truncate(f.characters, 1); }},
    {"n-gram count past the end", [](ModelFiles& f) { mw::patchU64(f.characters, 104, uint64_t{1} << 60); }},
    {"reading count past the end", [](ModelFiles& f) { mw::patchU32(f.characters, 112, 0xFFFFFFFFu); }},
    {"zero full fuzzy nodes",
     [](ModelFiles& f) {
       // Keeps the rest consistent: only the node count is at fault.
       auto data = smallCharacters();
       data.fuzzy[0].clear();  // the table is the root alone: 12 bytes, 4 of alignment
       f.characters = mg::writeCharacters(data, &f.co);
       f.characters.erase(f.characters.begin() + static_cast<std::ptrdiff_t>(f.co.fuzzyNodes[0]),
                          f.characters.begin() + static_cast<std::ptrdiff_t>(f.co.fuzzyNodes[0] + 16));
       mw::patchU32(f.characters, 140, 0);
     }},
    {"zero alternative fuzzy nodes",
     [](ModelFiles& f) {
       auto data = smallCharacters();
       data.fuzzy[1].clear();
       f.characters = mg::writeCharacters(data, &f.co);
       f.characters.erase(f.characters.begin() + static_cast<std::ptrdiff_t>(f.co.fuzzyNodes[1]),
                          f.characters.begin() + static_cast<std::ptrdiff_t>(f.co.fuzzyNodes[1] + 16));
       mw::patchU32(f.characters, 152, 0);
     }},
    {"reading spelling past the bytes", [](ModelFiles& f) { mw::patchU16(f.characters, f.co.readings + 8 * 2, 0xFFF0); }},
    {"alternative spelling past the bytes",
     [](ModelFiles& f) { mw::patchU16(f.characters, f.co.readings + 8 * 4 + 4, 0xFFF0); }},
    {"reading offsets going back",
     [](ModelFiles& f) { mw::patchU32(f.characters, f.co.readingOffsets + 4 * (0x4F60 - 0x3400 + 1), 0); }},
    {"reading offset past the readings",
     [](ModelFiles& f) { mw::patchU32(f.characters, f.co.readingOffsets + 4 * 27648, 1000); }},
    {"word edges past the count", [](ModelFiles& f) { mw::patchU32(f.characters, f.co.wordNodes + 4, 99); }},
    {"word edges reversed", [](ModelFiles& f) { mw::patchU32(f.characters, f.co.wordNodes, 3); }},
    {"word characters past the offsets",
     [](ModelFiles& f) {
       // The last node ends a word; make its range run to K.
       mw::patchU32(f.characters, f.co.wordEdgeChars - 16 + 12, 5);
     }},
    {"word child past the nodes", [](ModelFiles& f) { mw::patchU32(f.characters, f.co.wordEdgeTargets, 50); }},
    {"word reading offset past the readings",
     [](ModelFiles& f) { mw::patchU32(f.characters, f.co.wordReadingOffsets + 4, 77); }},
    {"fuzzy edges past the count", [](ModelFiles& f) { f.characters[f.co.fuzzyNodes[0] + 10] = 9; }},
    {"fuzzy targets past the count",
     [](ModelFiles& f) { mw::patchU32(f.characters, f.co.fuzzyNodes[0] + 12 * 3 + 4, 2); }},
    {"fuzzy child past the nodes", [](ModelFiles& f) { mw::patchU32(f.characters, f.co.fuzzyEdges[0] + 4, 99); }},
    {"fuzzy target syllable past the count",
     [](ModelFiles& f) { mw::patchU16(f.characters, f.co.fuzzyTargets[1], kSmallCount + 1); }},
    {"fuzzy cost not a number",
     [](ModelFiles& f) {
       mw::patchF32(f.characters, f.co.fuzzyTargets[0] + 4, std::numeric_limits<float>::quiet_NaN());
     }},
};

class DamagedPhonetic : public ::testing::TestWithParam<Damage> {};
class DamagedCharacters : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedPhonetic, IsRefused) {
  TempDir dir;
  ModelFiles f = smallFiles();
  GetParam().apply(f);
  EXPECT_FALSE(loadModels(dir, f.phonetic, f.characters)) << GetParam().name;
}

TEST_P(DamagedCharacters, IsRefused) {
  TempDir dir;
  ModelFiles f = smallFiles();
  GetParam().apply(f);
  EXPECT_FALSE(loadModels(dir, f.phonetic, f.characters)) << GetParam().name;
}

std::string damageName(const ::testing::TestParamInfo<Damage>& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(KeyRecoveryModels, DamagedPhonetic, ::testing::ValuesIn(kPhoneticDamage), damageName);
INSTANTIATE_TEST_SUITE_P(KeyRecoveryModels, DamagedCharacters, ::testing::ValuesIn(kCharacterDamage), damageName);

TEST(KeyRecoveryModels, DamageTablesStartFromLoadableFiles) {
  // The zero-node rows rebuild the file without fuzzy entries: that file
  // with its root kept must load, so only the count is at fault.
  TempDir dir;
  ModelFiles f = smallFiles();
  auto data = smallCharacters();
  data.fuzzy[0].clear();
  data.fuzzy[1].clear();
  EXPECT_TRUE(loadModels(dir, f.phonetic, mg::writeCharacters(data)));
}

TEST(KeyRecoveryModels, UnreadablePathsAreRefused) {
  TempDir dir;
  ModelFiles f = smallFiles();
  const auto p = (dir / "phonetic.bin").string(), c = (dir / "characters.bin").string();
  mw::writeFile(p, f.phonetic);
  mw::writeFile(c, f.characters);
  mw::writeFile((dir / "empty.bin").string(), {});
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::string bad[] = {"", (dir / "missing.bin").string(), dir.path().string(), (dir / "empty.bin").string(),
                             (dir / "fifo").string()};
  for (const std::string& path : bad) {
    EXPECT_EQ(vexo_keyrec_create(path.c_str(), c.c_str()), nullptr) << path;
    EXPECT_EQ(vexo_keyrec_create(p.c_str(), path.c_str()), nullptr) << path;
  }
  EXPECT_EQ(vexo_keyrec_create(nullptr, c.c_str()), nullptr);
  EXPECT_EQ(vexo_keyrec_create(p.c_str(), nullptr), nullptr);
  vexo_keyrec_destroy(nullptr);
  MappedFile file;
  EXPECT_EQ(mapModelFile((dir / "empty.bin").c_str(), &file), 0);
  EXPECT_EQ(file.address, nullptr);
  ASSERT_EQ(mapModelFile(p.c_str(), &file), 1);
  EXPECT_EQ(file.length, f.phonetic.size());
  unmapModelFile(&file);
  EXPECT_EQ(file.address, nullptr);
  vexo_release_memory();
}

TEST(KeyRecoveryModels, OneSyllableAndNoTrigramsLoad) {
  TempDir dir;
  mg::PhoneticData p;
  p.add("a", "aa");
  p.setBigram(0, 1, -700);
  p.setBackoff(0, 0, -20);
  p.setBigram(1, 0, -300);
  ContextPtr c = loadModels(dir, mg::writePhonetic(p), mg::writeCharacters(smallCharacters()));
  // The small characters file names syllables up to kZhong in its fuzzy
  // tables: with one syllable it is refused, so load an empty one.
  EXPECT_FALSE(c);
  mg::CharacterData chars = smallCharacters();
  chars.fuzzy[0].clear();
  chars.fuzzy[1].clear();
  c = loadModels(dir, mg::writePhonetic(p), mg::writeCharacters(chars));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->phonetic.trigramCount, 0u);
  EXPECT_EQ(syllableScore(c->phonetic, 0, 0, 1), -720);  // back-off + bigram
  EXPECT_EQ(endScore(c->phonetic, 0, 1), -300);
}

TEST(KeyRecoveryModels, SyllableScoreUsesTrigramsThenBackOff) {
  TempDir dir;
  mg::PhoneticData p = smallPhonetic();
  p.setTrigram(0, kNi, kHao, -100);
  p.setTrigram(0, kNi, kE, -200);
  p.setTrigram(0, kNi, kShi, -300);
  p.setBackoff(0, kNi, -40);
  p.setBigram(kNi, kGuo, -900);
  p.setBigram(kNi, kDe, 32767);
  p.setBackoff(kNi, kGuo, 32767);
  p.setBackoff(kHao, kNi, 32767);
  ContextPtr c = loadModels(dir, mg::writePhonetic(p), mg::writeCharacters(smallCharacters()));
  ASSERT_TRUE(c);
  const PhoneticModel& m = c->phonetic;
  EXPECT_EQ(syllableScore(m, 0, kNi, kHao), -100);
  EXPECT_EQ(syllableScore(m, 0, kNi, kShi), -300);
  EXPECT_EQ(syllableScore(m, 0, kNi, kE), -200);
  EXPECT_EQ(syllableScore(m, 0, kNi, kGuo), -940);                    // absent between entries
  EXPECT_EQ(syllableScore(m, 0, kNi, kAn), -40 + kFlatScore);         // past the last entry
  EXPECT_EQ(syllableScore(m, kNi, kGuo, kDe), 32767 + kFlatScore);    // no entries at all
  EXPECT_EQ(syllableScore(m, kHao, kNi, kDe), 65534);                 // summed in 32 bits
}

TEST(KeyRecoveryModels, TriesFollowTheSpellings) {
  TempDir dir;
  ContextPtr c = loadModels(dir, mg::writePhonetic(smallPhonetic()), mg::writeCharacters(smallCharacters()));
  ASSERT_TRUE(c);
  auto find = [](const SyllableTrie& t, const std::string& s) {
    int32_t node = 0;
    for (char ch : s)
      if ((node = t.child(node, ch)) == 0) return std::vector<int32_t>{-1};
    return t.nodes[static_cast<size_t>(node)].syllables;
  };
  EXPECT_EQ(find(c->fullTrie, "zhong"), std::vector<int32_t>{kZhong});
  EXPECT_EQ(find(c->fullTrie, "a"), std::vector<int32_t>{kA});
  EXPECT_EQ(find(c->fullTrie, "zho"), std::vector<int32_t>{});
  EXPECT_EQ(find(c->alternativeTrie, "vs"), std::vector<int32_t>{kZhong});
  EXPECT_EQ(c->fullTrie.spellings, &c->fullSpellings);
  // One-letter spellings are in no first-letter list; syllable 0 nowhere.
  EXPECT_EQ(c->fullTrie.firstLetter['a' - 'a'], std::vector<int32_t>{kAn});
  EXPECT_EQ(c->fullTrie.firstLetter['e' - 'a'], std::vector<int32_t>{});
  EXPECT_EQ(c->alternativeTrie.firstLetter['a' - 'a'], (std::vector<int32_t>{kA, kAn}));
  EXPECT_EQ(c->fullTrie.nodes[0].syllables, std::vector<int32_t>{});
  for (const auto& list : c->fullTrie.firstLetter)
    for (int32_t s : list) EXPECT_NE(s, 0);
  // Two-letter codes: alternative layout only.
  EXPECT_TRUE(c->alternativeTrie.validPair('v', 's'));
  EXPECT_TRUE(c->alternativeTrie.validPair('h', 'c'));
  EXPECT_FALSE(c->alternativeTrie.validPair('s', 'v'));
  EXPECT_FALSE(c->fullTrie.validPair('n', 'i'));
}

// The neighbours of each key as the layout defines them (* costs 0.35).
constexpr const char* kNeighbours =
    "a: q s w* z*; b: g* h* n v; c: d* f* v x; d: c* e f r* s x*; e: d r s* w; f: c* d g r t* v*; "
    "g: b* f h t v* y*; h: b* g j n* u* y; i: j* k o u; j: h i* k m* n* u; k: i j l m* o*; l: k o p*; "
    "m: j* k* n; n: b h* j* m; o: i k* l p; p: l* o; q: a w; r: d* e f t; s: a d e* w x* z*; t: f* g r y; "
    "u: h* i j y; v: b c f* g*; w: a* e q s; x: c d* s* z; y: g* h t u; z: a* s* x";

TEST(KeyboardGeometry, NeighbourListsMatchTheLayout) {
  const KeyboardGeometry& g = keyboardGeometry();
  std::istringstream in(kNeighbours);
  std::string entry;
  int keys = 0;
  while (std::getline(in, entry, ';')) {
    std::istringstream words(entry);
    std::string key, neighbour;
    words >> key;
    const int i = key[0] - 'a';
    std::vector<KeyNeighbour> expected;
    while (words >> neighbour) expected.push_back({neighbour[0], neighbour.size() > 1 ? 0.35 : 0.0});
    ASSERT_EQ(g.neighbourCount[i], expected.size()) << key;
    for (size_t e = 0; e < expected.size(); ++e) {
      EXPECT_EQ(g.neighbours[i][e].letter, expected[e].letter) << key;
      EXPECT_EQ(g.neighbours[i][e].cost, expected[e].cost) << key << expected[e].letter;
    }
    int adjacent = 0;
    for (int j = 0; j < 26; ++j) adjacent += g.adjacent[i][j];
    EXPECT_EQ(adjacent, static_cast<int>(expected.size())) << key;
    for (const KeyNeighbour& n : expected) EXPECT_TRUE(keysAdjacent(key[0], n.letter));
    ++keys;
  }
  EXPECT_EQ(keys, 26);
  EXPECT_EQ(keySquaredDistance('a', 'q'), 17);
  EXPECT_EQ(keySquaredDistance('a', 'w'), 25);
  EXPECT_FALSE(keysAdjacent('a', 'e'));
  EXPECT_FALSE(keysAdjacent('a', 'a'));
  EXPECT_EQ(keySquaredDistance('A', 'q'), 0);
}

TEST(KeyRecoveryModels, CharacterAccessors) {
  TempDir dir;
  ContextPtr c = loadModels(dir, mg::writePhonetic(smallPhonetic()), mg::writeCharacters(smallCharacters()));
  ASSERT_TRUE(c);
  const CharacterModel& m = c->characters;
  EXPECT_EQ(readingSpelling(m, 2, kFullLayout), "zhong");
  EXPECT_EQ(readingSpelling(m, 2, kAlternativeLayout), "vs");
  EXPECT_EQ(readingSpelling(m, 5, kFullLayout), "");  // R
  EXPECT_EQ(readingSpelling(m, 0xFFFF, kFullLayout), "");
  EXPECT_EQ(primaryReading(m, 0x4F60), 0u);
  EXPECT_EQ(primaryReading(m, 0x3400), 0xFFFFu);  // stored "none"
  EXPECT_EQ(primaryReading(m, 'a'), kNoReading);
  U16List zhong = characterReadings(m, 0x91CD);
  ASSERT_EQ(zhong.size, 2u);
  EXPECT_EQ(readingSpelling(m, zhong[1], kFullLayout), "chong");
  EXPECT_TRUE(characterReadings(m, 0x9FFF).empty());
  EXPECT_TRUE(characterReadings(m, 0xA000).empty());

  const uint32_t text[] = {0x4E2D, 0x56FD, 0x4F60};
  size_t length = 0;
  const int32_t word = longestWord(m, text, 3, &length);
  ASSERT_GE(word, 0);
  EXPECT_EQ(length, 2u);
  const WordNode node = wordNode(m, word);
  ASSERT_EQ(node.charEnd - node.charBegin, 2u);
  U16List guo = wordCharacterReadings(m, node.charBegin + 1);
  ASSERT_EQ(guo.size, 1u);
  EXPECT_EQ(readingSpelling(m, guo[0], kFullLayout), "guo");
  EXPECT_EQ(longestWord(m, text + 1, 2, &length), -1);
  EXPECT_EQ(wordChild(m, 0, 0x4E00), -1);
  EXPECT_EQ(wordNode(m, 1000).edgeEnd, 0u);
  EXPECT_TRUE(wordCharacterReadings(m, 1000).empty());
}

// Another writer may leave the start of an empty range anything: a missing
// spelling's offset, a fuzzy node's first edge or target when it has none.
// Such a file loads and answers exactly like the same file written tidily.
TEST(KeyRecoveryModels, EmptyRangesMayStartAnywhere) {
  TempDir tidyDir, messyDir;
  mg::CharacterData data = chooserCharacters();
  const uint16_t er = data.addReading("er", "");      // no double-pinyin code
  const uint16_t erAlt = data.addReading("", "er");  // no pinyin
  data.primaryReading[0x513F] = er;                   // 儿
  data.characterReadings[0x513F] = {er};
  data.primaryReading[0x4E8C] = erAlt;  // 二
  data.characterReadings[0x4E8C] = {erAlt};
  mg::CharacterOffsets co;
  const mw::Bytes tidyBytes = mg::writeCharacters(data, &co);
  const mw::Bytes phonetic = mg::writePhonetic(smallPhonetic());
  ContextPtr tidy = loadModels(tidyDir, phonetic, tidyBytes);
  ASSERT_TRUE(tidy);

  for (const uint32_t start : {0xFFFFFFFFu, 0x00012345u}) {
    SCOPED_TRACE(start);
    data.emptyRangeStart = start;
    const mw::Bytes messyBytes = mg::writeCharacters(data);
    ASSERT_EQ(messyBytes.size(), tidyBytes.size());
    // The option reached the records: er's missing code, and the "hap"
    // leaf of the full table (node 3: no edges) and the root (no targets).
    auto u16 = [&](size_t at) { return uint32_t{messyBytes[at]} | uint32_t{messyBytes[at + 1]} << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(u16(co.readings + 8 * er + 4), start & 0xFFFF);
    EXPECT_EQ(u16(co.readings + 8 * erAlt), start & 0xFFFF);
    EXPECT_EQ(u32(co.fuzzyNodes[0] + 12 * 3), start);
    EXPECT_EQ(u32(co.fuzzyNodes[0] + 4), start);
    ContextPtr messy = loadModels(messyDir, phonetic, messyBytes);
    ASSERT_TRUE(messy);

    for (uint32_t r = 0; r <= data.readings.size(); ++r)
      for (const Layout layout : {kFullLayout, kAlternativeLayout})
        EXPECT_EQ(readingSpelling(messy->characters, r, layout), readingSpelling(tidy->characters, r, layout));
    EXPECT_EQ(readingSpelling(messy->characters, er, kFullLayout), "er");
    EXPECT_EQ(readingSpelling(messy->characters, er, kAlternativeLayout), "");
    EXPECT_EQ(readingSpelling(messy->characters, erAlt, kFullLayout), "");

    for (const bool alternative : {false, true}) {
      for (const char* code : {"nihap", "zhonhap", "zhonhapnihap", "zg", "erni", "hxni", "hcnni", "hxhx"}) {
        VexoKeyRecoveryProposals a{}, b{};
        EXPECT_EQ(vexo_keyrec_propose(tidy.get(), code, alternative, &a), 1);
        EXPECT_EQ(vexo_keyrec_propose(messy.get(), code, alternative, &b), 1);
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << code << alternative;
      }
      for (const char32_t* text : {U"\u513F", U"\u4E8C", U"\u513F\u4F60", U"\u4E8C\u4F60", U"\u91CD\u56FD"})
        for (const char* code : {"er", "erni", "ni", "chongguo", "isgo", "eg"}) {
          const CodePoints t = points(text);
          EXPECT_EQ(textReadable(*messy, t, code, alternative), textReadable(*tidy, t, code, alternative)) << code;
          EXPECT_EQ(textReadableWithInitials(*messy, t, code, alternative),
                    textReadableWithInitials(*tidy, t, code, alternative))
              << code;
        }
      const CodePoints mixed = points(U"\u513Fa");
      EXPECT_EQ(textSpellsCode(*messy, mixed, "era", alternative), !alternative);
      Scenario scenario;
      scenario.alternative = alternative;
      VexoKeyRecoveryChoice choiceA{}, choiceB{};
      VexoTeacherRequest requestA{}, requestB{};
      EXPECT_EQ(scenario.choose(messy.get(), &choiceB, &requestB), scenario.choose(tidy.get(), &choiceA, &requestA));
      EXPECT_EQ(std::memcmp(&choiceA, &choiceB, sizeof choiceA), 0);
      EXPECT_EQ(std::memcmp(&requestA, &requestB, sizeof requestA), 0);
    }
    // The missing spellings read as missing: 儿 only as pinyin, 二 only as
    // its double-pinyin code.
    EXPECT_TRUE(textReadsAsCode(*messy, points(U"\u513F"), "er", false));
    EXPECT_FALSE(textReadsAsCode(*messy, points(U"\u513F"), "er", true));
    EXPECT_TRUE(textReadsAsCode(*messy, points(U"\u4E8C"), "er", true));
    EXPECT_FALSE(textReadsAsCode(*messy, points(U"\u4E8C"), "er", false));
  }
}

TEST(KeyRecoveryModels, CharacterScoreInterpolatesCounts) {
  TempDir dir;
  ContextPtr c = loadModels(dir, mg::writePhonetic(smallPhonetic()), mg::writeCharacters(smallCharacters()));
  ASSERT_TRUE(c);
  // "你好" by hand: counts of the small model.
  const double total = 1000, start = 100;
  auto u = [&](double count) { return (count + 0.1) / (total + 700); };
  const double b1 = (20 + 20 * u(50)) / (start + 20), t1 = (15 + 8 * b1) / (start + 8);
  const double b2 = (30 + 20 * u(40)) / (50 + 20), t2 = (12 + 8 * b2) / (20 + 8);
  const double b3 = (25 + 20 * u(0)) / (40 + 20), t3 = (10 + 8 * b3) / (30 + 8);
  const uint32_t text[] = {0x4F60, 0x597D};
  EXPECT_DOUBLE_EQ(characterScore(c->characters, text, 2), std::log(t1) + std::log(t2) + std::log(t3));
  EXPECT_EQ(ngramCountOf(c->characters, mg::ngramKey(0x4F60, 0x597D)), 30u);
  EXPECT_EQ(ngramCountOf(c->characters, 12345), 0u);
  EXPECT_TRUE(std::isfinite(characterScore(c->characters, nullptr, 0)));
}

}  // namespace
}  // namespace vexo::test
