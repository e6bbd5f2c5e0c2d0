// vexo_keyrec_propose on the small hand-made model: argument checks, the
// literal score, each edit kind with its costs and layout rules, the
// lattice searches and their limits, merging and the record's fields.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>

#include "keyrec/KeyRecoverySearch.h"
#include "KeyRecoveryTestModel.h"

namespace vexo::test {
namespace {

using namespace vexo::keyrec;

// The small model with the paths the tests expect to win made likely.
mg::PhoneticData favouredPhonetic() {
  mg::PhoneticData p = smallPhonetic();
  p.setBigram(0, kNi, -512);
  p.setBigram(kNi, kHao, -256);
  p.setBigram(kHao, 0, -256);
  p.setBigram(0, kZhong, -1024);
  p.setBigram(kZhong, kGuo, -256);
  p.setBigram(kGuo, 0, -512);
  return p;
}

class KeyRecoveryPropose : public ::testing::Test {
 protected:
  void load(const mg::PhoneticData& p = favouredPhonetic(), const mg::CharacterData& c = smallCharacters()) {
    context_ = loadModels(dir_, mg::writePhonetic(p), mg::writeCharacters(c));
    ASSERT_TRUE(context_);
  }
  void SetUp() override { load(); }

  VexoKeyRecoveryProposals propose(const std::string& code, bool alternative = false) {
    VexoKeyRecoveryProposals r;
    std::memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(vexo_keyrec_propose(context_.get(), code.c_str(), alternative ? 1 : 0, &r), 1) << code;
    return r;
  }
  static std::vector<std::string> shortlist(const VexoKeyRecoveryProposals& r) {
    std::vector<std::string> codes;
    for (int i = 0; i < r.shortlist_count; ++i) codes.emplace_back(r.shortlist_codes[i]);
    return codes;
  }
  SearchInput input(const std::string& code, bool alternative = false) {
    code_ = code;
    return SearchInput{context_.get(), alternative, code_};
  }
  double literal(const std::string& code, bool alternative = false) {
    std::vector<SegmentState> states;
    return segmentLiteral(input(code, alternative), code, &states);
  }
  SingleEditLists edits(const std::string& code, bool alternative = false) {
    std::vector<SegmentState> states;
    const SearchInput in = input(code, alternative);
    segmentLiteral(in, code, &states);
    return singleEdits(in, states);
  }
  static const RecoveryCandidate* find(const CandidateList& list, const std::string& code) {
    for (const auto& c : list)
      if (c.code == code) return &c;
    return nullptr;
  }

  TempDir dir_;
  ContextPtr context_;
  std::string code_;
};

bool allZero(const VexoKeyRecoveryProposals& r) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&r);
  for (size_t i = 0; i < sizeof r; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST_F(KeyRecoveryPropose, RefusesInvalidCodesWithAZeroedRecord) {
  const std::string invalid[] = {"", std::string(81, 'a'), "niHao", "ni1", "ni-hao", "ni hao", "\xe4\xbd\xa0"};
  for (const std::string& code : invalid) {
    VexoKeyRecoveryProposals r;
    std::memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(vexo_keyrec_propose(context_.get(), code.c_str(), 0, &r), 0) << code;
    EXPECT_TRUE(allZero(r)) << code;
  }
  VexoKeyRecoveryProposals r;
  std::memset(&r, 0xAB, sizeof r);
  EXPECT_EQ(vexo_keyrec_propose(nullptr, "nihao", 0, &r), 0);
  EXPECT_EQ(vexo_keyrec_propose(context_.get(), nullptr, 0, &r), 0);
  EXPECT_EQ(reinterpret_cast<unsigned char*>(&r)[0], 0xAB);  // untouched
  EXPECT_EQ(vexo_keyrec_propose(context_.get(), "nihao", 0, nullptr), 0);
  EXPECT_EQ(vexo_keyrec_propose(context_.get(), std::string(80, 'a').c_str(), 0, &r), 1);
}

TEST_F(KeyRecoveryPropose, LiteralScoreSumsTheBestSegmentation) {
  const VexoKeyRecoveryProposals r = propose("nihao");
  // start -> ni -> hao -> end, back-off weights all 0.
  EXPECT_DOUBLE_EQ(r.literal_score, (-512 - 256 - 256) / 512.0);
  EXPECT_DOUBLE_EQ(literal("nihao"), r.literal_score);
  EXPECT_DOUBLE_EQ(literal("hcni", true), (kFlatScore * 3) / 512.0);
  EXPECT_EQ(literal("nihaoq"), kUnreached);
}

TEST_F(KeyRecoveryPropose, UnsegmentableCodeShortlistsUpToSix) {
  const VexoKeyRecoveryProposals r = propose("zg");
  EXPECT_EQ(r.literal_score, VEXO_KEYREC_UNREACHED);
  EXPECT_EQ(r.peak_minus_lit, VEXO_KEYREC_NO_PEAK);
  EXPECT_GE(r.shortlist_count, 1);
  EXPECT_LE(r.shortlist_count, 6);
  EXPECT_EQ(shortlist(r).front(), "zhongguo");  // both letters as initials
}

TEST_F(KeyRecoveryPropose, NothingShortlistedWhenTheLiteralWins) {
  const VexoKeyRecoveryProposals r = propose("nihao");
  EXPECT_LT(r.peak_minus_lit, 0);
  EXPECT_EQ(r.shortlist_count, 0);
  EXPECT_EQ(r.option_count, 0);
}

TEST_F(KeyRecoveryPropose, NeighbouringKeyIsCorrected) {
  const VexoKeyRecoveryProposals r = propose("nihap");
  EXPECT_EQ(r.literal_score, VEXO_KEYREC_UNREACHED);
  ASSERT_GE(r.shortlist_count, 1);
  EXPECT_STREQ(r.shortlist_codes[0], "nihao");
  bool found = false;
  for (int i = 0; i < r.option_count; ++i) {
    if (r.option_code_index[i] != 0 || r.option_kind[i] != VEXO_KEYREC_KIND_KEY_ERROR) continue;
    found = true;
    EXPECT_EQ(r.option_sub_type[i], VEXO_KEYREC_SUB_SUBSTITUTION);
    EXPECT_EQ(r.option_edits[i], 1);
    EXPECT_EQ(r.option_syllables[i], 2);
    EXPECT_DOUBLE_EQ(r.option_score[i], literal("nihao"));  // o beside p costs nothing
  }
  EXPECT_TRUE(found);
}

TEST_F(KeyRecoveryPropose, DeletionCostsFollowTheKeys) {
  struct Case {
    const char* typed;
    const char* deleted;
    double cost;
  } cases[] = {
      {"nii", "ni", 0.25},      // doubled letter, either copy
      {"nni", "ni", 0.25},      // doubled first letter
      {"bni", "ni", 0.45},      // b beside n, first letter
      {"nihjao", "nihao", 0.45},  // j beside h
      {"qni", "ni", 0.7},       // q far from n
      {"nipao", "niao", 0.7},   // not segmentable: dropped
  };
  for (const Case& c : cases) {
    const SingleEditLists lists = edits(c.typed);
    const RecoveryCandidate* got = find(lists.deletions, c.deleted);
    const double target = literal(c.deleted);
    if (target == kUnreached) {
      EXPECT_EQ(got, nullptr) << c.typed;
      continue;
    }
    ASSERT_NE(got, nullptr) << c.typed;
    EXPECT_DOUBLE_EQ(got->score, target - c.cost) << c.typed;
    EXPECT_EQ(got->subType, VEXO_KEYREC_SUB_DELETION);
    EXPECT_EQ(got->edits, 1);
  }
}

TEST_F(KeyRecoveryPropose, EqualLettersAreNeverSwapped) {
  const SingleEditLists lists = edits("aan");  // a + an
  const RecoveryCandidate* swapped = find(lists.keyErrors, "ana");
  ASSERT_NE(swapped, nullptr);
  EXPECT_EQ(swapped->subType, VEXO_KEYREC_SUB_TRANSPOSITION);
  EXPECT_DOUBLE_EQ(swapped->score, literal("ana") - 0.35);
  for (const auto& list : {lists.keyErrors, lists.deletions, lists.insertions})
    for (const auto& c : list) EXPECT_NE(c.code, "aan");
}

TEST_F(KeyRecoveryPropose, InsertionCostsOneAndAQuarter) {
  const SingleEditLists lists = edits("nhao");
  const RecoveryCandidate* inserted = find(lists.insertions, "nihao");
  ASSERT_NE(inserted, nullptr);
  EXPECT_DOUBLE_EQ(inserted->score, literal("nihao") - 1.25);
  EXPECT_EQ(inserted->subType, VEXO_KEYREC_SUB_INSERTION);
  EXPECT_LE(lists.insertions.size(), 6u);
  EXPECT_LE(lists.deletions.size(), 6u);
  EXPECT_LE(lists.keyErrors.size(), 8u);
}

TEST_F(KeyRecoveryPropose, AlternativeLayoutEditsKeepTheCodePairs) {
  // Even codes: only key errors, and only ones that leave valid pairs.
  SingleEditLists even = edits("hxni", true);
  EXPECT_TRUE(even.deletions.empty());
  EXPECT_TRUE(even.insertions.empty());
  ASSERT_NE(find(even.keyErrors, "hcni"), nullptr);
  for (const auto& c : even.keyErrors)
    for (size_t i = 0; i + 1 < c.code.size(); i += 2)
      EXPECT_TRUE(context_->alternativeTrie.validPair(c.code[i], c.code[i + 1])) << c.code;
  // Odd codes: only deletions and insertions.
  SingleEditLists odd = edits("hcnni", true);
  EXPECT_TRUE(odd.keyErrors.empty());
  EXPECT_NE(find(odd.deletions, "hcni"), nullptr);
  SingleEditLists one = edits("h", true);
  EXPECT_TRUE(one.keyErrors.empty());
  EXPECT_TRUE(one.deletions.empty());
  for (const auto& c : edits("hcn", true).insertions) {
    EXPECT_EQ(c.code.size(), 4u);
    EXPECT_TRUE(context_->alternativeTrie.validPair(c.code[2], c.code[3])) << c.code;
  }
  // Through the public call: no proposal of the wrong kind.
  for (const std::string& code : {std::string("hxni"), std::string("hcnni")}) {
    const VexoKeyRecoveryProposals r = propose(code, true);
    for (int i = 0; i < r.option_count; ++i) {
      const int forbidden = code.size() % 2 == 0 ? VEXO_KEYREC_KIND_DELETION : VEXO_KEYREC_KIND_KEY_ERROR;
      EXPECT_NE(r.option_kind[i], forbidden) << code;
    }
  }
}

TEST_F(KeyRecoveryPropose, AlternativeInsertionsCheckEveryPairTheyTouch) {
  // Two-letter codes ab, cd and xc; the one-letter codes c and x make many
  // inserted codes segmentable, so only the pair check keeps them out.
  mg::PhoneticData p;
  for (const char* code : {"ab", "cd", "xc", "c", "x"}) p.add(code, code);
  std::fill(p.bigram.begin(), p.bigram.end(), kFlatScore);
  load(p, mg::CharacterData{});
  struct Case {
    const char* typed;
    std::set<std::string> inserted;
  } cases[] = {
      // xc: before c at 0 (x, c). cd: at the end (c, d). Not cc or cx,
      // though they segment as c c and c x.
      {"c", {"xc", "cd"}},
      // abxc: before c at 2 (x, c). abcd: at the end (c, d). Not abcc or
      // abcx at the end, abcc at 2 (c, c), xabc at 0 (x, a).
      {"abc", {"abxc", "abcd"}},
      // xcab: at 0 (x, c). cdab: at 1 (c, d). Not cxab at 1 (c, x), nor
      // cabc or cabx at the end (b, c), (b, x).
      {"cab", {"xcab", "cdab"}},
  };
  for (const Case& c : cases) {
    std::set<std::string> got;
    for (const RecoveryCandidate& candidate : edits(c.typed, true).insertions) {
      EXPECT_EQ(candidate.subType, VEXO_KEYREC_SUB_INSERTION) << candidate.code;
      got.insert(candidate.code);
    }
    EXPECT_EQ(got, c.inserted) << c.typed;
  }
}

TEST_F(KeyRecoveryPropose, EditedSegmentationMatchesAFullOne) {
  // The single edits rescore from a few letters before the change; that
  // must equal segmenting the edited code from scratch.
  std::mt19937 rng(7);
  const std::string letters = "nihaozgueswmd";
  std::uniform_int_distribution<size_t> pick(0, letters.size() - 1);
  for (int round = 0; round < 300; ++round) {
    std::string code;
    const size_t length = 1 + rng() % 12;
    for (size_t i = 0; i < length; ++i) code += letters[pick(rng)];
    std::vector<SegmentState> states, work;
    const SearchInput in = input(code);
    segmentLiteral(in, code, &states);
    std::string edited = code;
    const size_t at = rng() % (code.size() + 1);
    switch (rng() % 3) {
      case 0: edited.insert(at, 1, letters[pick(rng)]); break;
      case 1: if (at < edited.size()) edited.erase(at, 1); break;
      default: if (at < edited.size()) edited[at] = letters[pick(rng)]; break;
    }
    int32_t syllables = 0;
    std::vector<SegmentState> fresh;
    const double expected = segmentLiteral(in, edited, &fresh);
    EXPECT_EQ(segmentEdited(in, edited, at, states, &work, &syllables), expected) << code << " -> " << edited;
    if (expected != kUnreached) {
      EXPECT_EQ(syllables, fresh.back().syllables);
    }
  }
}

TEST_F(KeyRecoveryPropose, AbbreviationsNeedAnAbbreviatedSyllable) {
  for (int mode = 0; mode < 2; ++mode) {
    const CandidateList got = abbreviationSearch(input("zg"), mode == 0 ? 2.4 : 0.8, mode);
    ASSERT_NE(find(got, "zhongguo"), nullptr) << mode;
    EXPECT_EQ(find(got, "zhongguo")->edits, 2) << mode;
    for (const auto& c : got) EXPECT_GE(c.edits, 1);
    EXPECT_LE(got.size(), 8u);
  }
  // Mode 2 alternates, starting with a full syllable: not "z g", but
  // "zhong" in full, then g as an initial.
  EXPECT_TRUE(abbreviationSearch(input("zg"), 0.8, 2).empty());
  const CandidateList alternatingList = abbreviationSearch(input("zhongg"), 0.8, 2);
  const RecoveryCandidate* alternating = find(alternatingList, "zhongguo");
  ASSERT_NE(alternating, nullptr);
  EXPECT_EQ(alternating->subType, VEXO_KEYREC_SUB_INITIALS);
  EXPECT_EQ(alternating->edits, 1);
  // A code that is already whole syllables is not proposed back.
  for (int mode = 0; mode < 3; ++mode)
    EXPECT_EQ(find(abbreviationSearch(input("nihao"), 0.8, mode), "nihao"), nullptr);
  // Initials cost what the run charges, on top of the syllable scores.
  const CandidateList mixed = abbreviationSearch(input("zg"), 2.4, 0);
  const RecoveryCandidate* zg = find(mixed, "zhongguo");
  ASSERT_NE(zg, nullptr);
  EXPECT_NEAR(zg->score, literal("zhongguo") - 4.8, 1e-5);
  EXPECT_EQ(zg->subType, VEXO_KEYREC_SUB_ABBREVIATION);
  EXPECT_EQ(zg->syllables, 2);
}

TEST_F(KeyRecoveryPropose, FuzzySearchNeedsTwoEditsAndFourToSeventyTwoLetters) {
  const CandidateList two = fuzzySearch(input("zhonhap"));  // zhon -> zhong, hap -> hao
  const RecoveryCandidate* got = find(two, "zhonghao");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->edits, 2);
  EXPECT_EQ(got->subType, VEXO_KEYREC_SUB_FUZZY);
  EXPECT_NEAR(got->score, literal("zhonghao") - 0.6 - 0.5, 1e-5);
  EXPECT_TRUE(fuzzySearch(input("nihap")).empty());  // one edit only

  mg::CharacterData chars = smallCharacters();
  chars.fuzzy[0].push_back({"xo", kWo, 2, 0.25f});
  load(favouredPhonetic(), chars);
  EXPECT_TRUE(fuzzySearch(input("xo")).empty());     // 2 letters
  EXPECT_TRUE(fuzzySearch(input("xoa")).empty());    // 3 letters
  EXPECT_NE(find(fuzzySearch(input("xowo")), "wowo"), nullptr);
  std::string seventyTwo;
  for (int i = 0; i < 36; ++i) seventyTwo += i == 0 ? "xo" : "wo";
  EXPECT_FALSE(fuzzySearch(input(seventyTwo)).empty());
  EXPECT_TRUE(fuzzySearch(input(seventyTwo + "a")).empty());
  // Through the public call the proposal arrives as kind 5.
  const VexoKeyRecoveryProposals r = propose("xowo");
  bool fuzzy = false;
  for (int i = 0; i < r.option_count; ++i)
    fuzzy = fuzzy || (r.option_kind[i] == VEXO_KEYREC_KIND_FUZZY && r.option_sub_type[i] == VEXO_KEYREC_SUB_FUZZY &&
                      r.option_edits[i] == 2);
  EXPECT_TRUE(fuzzy);
}

TEST_F(KeyRecoveryPropose, RecordIsConsistent) {
  const std::string codes[] = {"nihap", "zg", "zhonggou", "nhao", "aan", "xowo", "hcnni", std::string(80, 'z'),
                               "nihaonihaonihaonihaonihaonihaonihaonihaonihaonihaonihaonihaonihaonihaonihaonihao"};
  for (const std::string& code : codes) {
    for (int alternative = 0; alternative < 2; ++alternative) {
      const VexoKeyRecoveryProposals r = propose(code, alternative != 0);
      ASSERT_GE(r.shortlist_count, 0);
      ASSERT_LE(r.shortlist_count, r.literal_score > -100000 ? 4 : 6);
      ASSERT_LE(r.option_count, VEXO_KEYREC_MAX_OPTIONS);
      std::set<std::string> distinct;
      for (int i = 0; i < r.shortlist_count; ++i) {
        const size_t length = strnlen(r.shortlist_codes[i], VEXO_KEYREC_CODE_BYTES);
        EXPECT_LE(length, size_t{VEXO_KEYREC_MAX_CODE_BYTES});
        EXPECT_GT(length, 0u);
        distinct.insert(r.shortlist_codes[i]);
      }
      EXPECT_EQ(distinct.size(), static_cast<size_t>(r.shortlist_count));
      for (int i = r.shortlist_count; i < VEXO_KEYREC_SHORTLIST_SLOTS; ++i) EXPECT_EQ(r.shortlist_codes[i][0], 0);
      std::set<std::pair<int, int>> listAndCode;
      for (int i = 0; i < r.option_count; ++i) {
        EXPECT_LT(r.option_code_index[i], r.shortlist_count);
        EXPECT_LE(r.option_kind[i], 5);
        EXPECT_TRUE(listAndCode.insert({r.option_kind[i], r.option_code_index[i]}).second);  // one per list
        if (i > 0) {
          EXPECT_GE(r.option_kind[i], r.option_kind[i - 1]);  // lists in kind order
        }
      }
      for (int i = r.option_count; i < VEXO_KEYREC_MAX_OPTIONS; ++i) EXPECT_EQ(r.option_score[i], 0.0);
      if (r.shortlist_count > 0) {
        EXPECT_GT(r.option_count, 0);
      }
    }
  }
}

TEST_F(KeyRecoveryPropose, SameInputSameRecord) {
  // The scratch is reused: a second search must not see the first.
  const VexoKeyRecoveryProposals a = propose("zhonggou");
  propose("zg");
  propose(std::string(80, 'a'), true);
  const VexoKeyRecoveryProposals b = propose("zhonggou");
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

TEST_F(KeyRecoveryPropose, GenerationWrapClearsTheStateTable) {
  const VexoKeyRecoveryProposals a = propose("zg");
  context_->scratch.generation = 0xFFFFFFFFu;  // the next search wraps
  const VexoKeyRecoveryProposals b = propose("zg");
  EXPECT_EQ(context_->scratch.generation, 3u);  // wrapped to 1, then two more searches
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

}  // namespace
}  // namespace vexo::test
