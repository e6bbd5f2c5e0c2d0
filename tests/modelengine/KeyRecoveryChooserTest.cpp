// The chooser's two calls against a small real model: argument checks, the
// answers that need no teacher, the request and its statistics, and the
// contract that the second call rebuilds what the first one asked about.
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "KeyRecoveryChooserFixture.h"

namespace vexo::test {
namespace {

class KeyRecoveryChooser : public ::testing::Test {
 protected:
  void SetUp() override {
    context = chooserContext(dir);
    ASSERT_TRUE(context);
  }

  // Runs the first call, expects a request, answers every sequence with
  // statistics from `statsFor` (by its text) and runs the second call.
  VexoKeyRecoveryChoice answer(const Scenario& s,
                               const std::function<VexoContextTeacherStats(const std::string&)>& statsFor,
                               VexoTeacherRequest* request) {
    VexoKeyRecoveryChoice choice;
    EXPECT_EQ(s.choose(context.get(), &choice, request), 1);
    std::vector<VexoContextTeacherStats> stats;
    std::vector<int32_t> unknown;
    for (uint32_t i = 0; i < request->count; ++i) {
      stats.push_back(statsFor(sequenceText(*request, i)));
      unknown.push_back(0);
    }
    EXPECT_EQ(s.withStats(context.get(), &choice, stats, unknown, static_cast<int32_t>(stats.size())), 1);
    return choice;
  }

  TempDir dir;
  ContextPtr context;
};

TEST_F(KeyRecoveryChooser, FirstCallRequestsTheCurrentTextThenEachEntryByPreScore) {
  Scenario s;
  VexoTeacherRequest request;
  VexoKeyRecoveryChoice choice;
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 1);
  // 你好 (key error, -10) before 重国 (fuzzy, -11 - 7.5) and 中国
  // (abbreviation, -12 - 3), each plus three times its character average.
  ASSERT_EQ(request.count, 4u);
  EXPECT_EQ(sequenceText(request, 0), "你");
  EXPECT_EQ(sequenceText(request, 1), "你好");
  std::set<std::string> rest = {sequenceText(request, 2), sequenceText(request, 3)};
  EXPECT_EQ(rest, (std::set<std::string>{"中国", "重国"}));
  EXPECT_EQ(request.len[1], 2u);
  EXPECT_EQ(request.ids[1][0], 0x4F60);
  EXPECT_EQ(request.ids[1][1], 0x597D);
  EXPECT_TRUE(allZero(&request.ids[1][2], sizeof(int32_t) * 30));
  for (uint32_t i = request.count; i < VEXO_KEYREC_MAX_SEQUENCES; ++i) {
    EXPECT_EQ(request.len[i], 0u);
    EXPECT_TRUE(allZero(request.ids[i], sizeof request.ids[i]));
  }
  EXPECT_TRUE(allZero(&choice, sizeof choice));  // the answer comes with the second call
}

TEST_F(KeyRecoveryChooser, SecondCallGivesEachStatisticToTheSequenceItWasRequestedFor) {
  // Whichever text the teacher likes best must come first: the second call
  // rebuilt the same sequences in the same order.
  for (const std::string favourite : {"你好", "中国", "重国"}) {
    Scenario s;
    VexoTeacherRequest request;
    const VexoKeyRecoveryChoice choice = answer(
        s, [&](const std::string& text) { return flatStats(text == favourite ? -2.0f : -14.0f, 2); }, &request);
    ASSERT_EQ(choice.pick_count, 3) << favourite;
    EXPECT_EQ(s.pickText(choice, 0), favourite);
    std::set<std::string> picked, requested;
    for (int32_t i = 0; i < choice.pick_count; ++i) picked.insert(s.pickText(choice, i));
    for (uint32_t i = 1; i < request.count; ++i) requested.insert(sequenceText(request, i));
    EXPECT_EQ(picked, requested);
  }
}

TEST_F(KeyRecoveryChooser, TheTeacherDecidesWhetherTheBestTextIsOffered) {
  Scenario s;
  VexoTeacherRequest request;
  const VexoKeyRecoveryChoice liked = answer(
      s,
      [](const std::string& text) {
        return flatStats(text == "你" ? -12.0f : text == "你好" ? -2.0f : -13.0f, 2);
      },
      &request);
  EXPECT_EQ(liked.accept, 1);
  EXPECT_EQ(s.pickText(liked, 0), "你好");
  const VexoKeyRecoveryChoice disliked = answer(
      s, [](const std::string& text) { return flatStats(text == "你" ? -2.0f : -14.0f, 2); }, &request);
  EXPECT_EQ(disliked.accept, 0);
  EXPECT_EQ(disliked.pick_count, 3);
}

TEST_F(KeyRecoveryChooser, NullRequiredPointersReturnZeroAndWriteNothing) {
  Scenario s;
  const auto lists = s.lists();
  const auto cands = s.candidates();
  struct Case {
    const char* name;
    bool context, code, proposals, current, lists, choice, request;
  };
  const Case cases[] = {
      {"context", false, true, true, true, true, true, true},   {"code", true, false, true, true, true, true, true},
      {"proposals", true, true, false, true, true, true, true}, {"current", true, true, true, false, true, true, true},
      {"lists", true, true, true, true, false, true, true},     {"choice", true, true, true, true, true, false, true},
      {"request", true, true, true, true, true, true, false},
  };
  for (const Case& c : cases) {
    VexoKeyRecoveryChoice choice;
    VexoTeacherRequest request;
    std::memset(&choice, 0xAB, sizeof choice);
    std::memset(&request, 0xAB, sizeof request);
    VexoKeyRecoveryContext* ctx = c.context ? context.get() : nullptr;
    const char* code = c.code ? s.typed.c_str() : nullptr;
    const VexoKeyRecoveryProposals* p = c.proposals ? &s.proposals : nullptr;
    const char* cur = c.current ? s.current.c_str() : nullptr;
    const char* const* l = c.lists ? lists.data() : nullptr;
    VexoKeyRecoveryChoice* ch = c.choice ? &choice : nullptr;
    EXPECT_EQ(vexo_keyrec_choose(ctx, code, 0, p, cur, l, cands.data(), 2, ch, c.request ? &request : nullptr), 0)
        << c.name;
    const VexoContextTeacherStats stats[4] = {};
    const int32_t unknown[4] = {};
    if (c.request) {
      EXPECT_EQ(vexo_keyrec_choose_with_stats(ctx, code, 0, p, cur, l, cands.data(), 2, ch, stats, unknown, 4), 0)
          << c.name;
      EXPECT_EQ(vexo_keyrec_choose_plain(ctx, code, 0, p, cur, l, cands.data(), 2, ch), 0) << c.name;
    }
    unsigned char untouched[sizeof choice];
    std::memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(std::memcmp(&choice, untouched, sizeof choice), 0) << c.name;
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(&request)[0], 0xAB) << c.name;
  }
}

// Each row spoils the default scenario so that no teacher is needed: the
// first call answers 2, the second 1, both with an all-zero choice.
TEST_F(KeyRecoveryChooser, AnswersWithoutTheTeacherWhenThereIsNothingToChoose) {
  struct Case {
    const char* name;
    std::function<void(Scenario&)> spoil;
  };
  const Case cases[] = {
      {"no shortlisted code", [](Scenario& s) { s.proposals.shortlist_count = 0; }},
      {"no option", [](Scenario& s) { s.proposals.option_count = 0; }},
      {"code of 2 letters", [](Scenario& s) { s.typed = "ni"; }},
      {"code of 81 letters", [](Scenario& s) { s.typed = std::string(81, 'n'); }},
      {"current text spells the code", [](Scenario& s) { s.typed = "nihao", s.current = "ni好"; }},
      {"current text spells it in capitals", [](Scenario& s) { s.typed = "nihao", s.current = "NI好"; }},
      {"no text reads as its code", [](Scenario& s) { s.texts = {"中国", "", "", "你好", "", "", "", "", ""}; }},
      {"only unknown kinds",
       [](Scenario& s) {
         for (int i = 0; i < s.proposals.option_count; ++i) s.proposals.option_kind[i] = 6;
       }},
      {"option codes past the shortlist", [](Scenario& s) { s.proposals.shortlist_count = 1, s.texts[0] = ""; }},
  };
  for (const Case& c : cases) {
    Scenario s;
    c.spoil(s);
    VexoKeyRecoveryChoice choice;
    VexoTeacherRequest request;
    std::memset(&choice, 0xAB, sizeof choice);
    std::memset(&request, 0xAB, sizeof request);
    EXPECT_EQ(s.choose(context.get(), &choice, &request), 2) << c.name;
    EXPECT_TRUE(allZero(&choice, sizeof choice)) << c.name;
    EXPECT_TRUE(allZero(&request, sizeof request)) << c.name;
    std::memset(&choice, 0xAB, sizeof choice);
    EXPECT_EQ(s.withStats(context.get(), &choice, {}, {}, -1), 1) << c.name;
    EXPECT_TRUE(allZero(&choice, sizeof choice)) << c.name;
  }
}

TEST_F(KeyRecoveryChooser, AReadableLiteralCloseToTheBestProposalIsKept) {
  Scenario s;
  s.typed = "nihao";
  s.current = "你好";  // readable as nihao (and not letters, so it does not spell it)
  s.texts = {"你好", "", "", "中国", "", "", "重国", "", ""};
  s.setCodes({"nihao", "zhongguo", "chongguo"});
  s.proposals.literal_score = -9.0;
  s.proposals.peak_minus_lit = 2.4;
  VexoKeyRecoveryChoice choice;
  VexoTeacherRequest request;
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 2);
  EXPECT_EQ(choice.accept, 0);
  ASSERT_EQ(choice.pick_count, 3);
  EXPECT_EQ(s.pickText(choice, 0), "你好");  // pre-score order
  EXPECT_EQ(request.count, 0u);
  ASSERT_EQ(s.withStats(context.get(), &choice, {}, {}, -1), 1);
  EXPECT_EQ(choice.pick_count, 3);

  s.proposals.peak_minus_lit = 2.5;
  EXPECT_EQ(s.choose(context.get(), &choice, &request), 1);
  EXPECT_EQ(request.count, 4u);

  s.proposals.peak_minus_lit = 2.4;
  s.proposals.literal_score = -100000.0;  // not above the reachable bound
  EXPECT_EQ(s.choose(context.get(), &choice, &request), 1);
}

TEST_F(KeyRecoveryChooser, TheCurrentTextRankedFirstIsListedButNotOffered) {
  Scenario s;
  s.current = "你好";
  VexoTeacherRequest request;
  const VexoKeyRecoveryChoice choice = answer(
      s, [](const std::string& text) { return flatStats(text == "你好" ? -1.0f : -14.0f, 2); }, &request);
  EXPECT_EQ(choice.accept, 0);
  EXPECT_EQ(s.pickText(choice, 0), "你好");
}

TEST_F(KeyRecoveryChooser, MissingOrMismatchedStatisticsGiveNoOffer) {
  Scenario s;
  VexoTeacherRequest request;
  VexoKeyRecoveryChoice choice;
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 1);
  ASSERT_EQ(request.count, 4u);
  const std::vector<VexoContextTeacherStats> good(4, flatStats(-2.0f, 2));
  const std::vector<int32_t> unknown(4, 0);
  struct Case {
    const char* name;
    std::vector<VexoContextTeacherStats> stats;
    std::vector<int32_t> unknown;
    int32_t count;
  };
  const Case cases[] = {
      {"teacher gave nothing", good, unknown, -1},
      {"one too few", good, unknown, 3},
      {"one too many", std::vector<VexoContextTeacherStats>(5, flatStats(-2.0f, 2)), std::vector<int32_t>(5, 0), 5},
      {"no statistics", {}, unknown, 4},
      {"no unknown counts", good, {}, 4}};
  for (const Case& c : cases) {
    std::memset(&choice, 0xAB, sizeof choice);
    EXPECT_EQ(s.withStats(context.get(), &choice, c.stats, c.unknown, c.count), 1) << c.name;
    EXPECT_EQ(choice.accept, 0) << c.name;
    EXPECT_EQ(choice.pick_count, 3) << c.name;
    EXPECT_EQ(s.pickText(choice, 0), "你好") << c.name;  // pre-score order
  }
}

TEST_F(KeyRecoveryChooser, ATextTooLongForTheTeacherIsNotRequested) {
  Scenario s;
  std::string code, text;
  for (int i = 0; i < 33; ++i) code += "ni", text += "你";
  s.typed = code;
  s.setCodes({code});
  s.texts = {text, "", ""};
  s.proposals.option_count = 0;
  s.addOption(0, VEXO_KEYREC_KIND_KEY_ERROR, -10.0);
  VexoTeacherRequest request;
  VexoKeyRecoveryChoice choice;
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 1);
  ASSERT_EQ(request.count, 1u);  // the current text only
  EXPECT_EQ(sequenceText(request, 0), "你");

  // Not all CJK: the current text is not requested either, and nothing is.
  s.current = "ni你";
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 1);
  EXPECT_EQ(request.count, 0u);
  EXPECT_EQ(s.withStats(context.get(), &choice, {flatStats(0, 1)}, {0}, 0), 1);
  EXPECT_EQ(choice.pick_count, 1);
}

TEST_F(KeyRecoveryChooser, OptionsReachingTheSameTextMakeOneEntryWithTheBetterOption) {
  Scenario s;
  s.setCodes({"nihao", "nihao"});
  s.texts = {"", "你好", "", "你好", "", ""};
  s.proposals.option_count = 0;
  s.addOption(0, VEXO_KEYREC_KIND_KEY_ERROR, -10.0);  // j = 1: 2 lower
  s.addOption(1, VEXO_KEYREC_KIND_KEY_ERROR, -10.0);  // j = 0
  VexoTeacherRequest request;
  VexoKeyRecoveryChoice choice;
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 1);
  EXPECT_EQ(request.count, 2u);
  const std::vector<VexoContextTeacherStats> stats(2, flatStats(-5.0f, 2));
  ASSERT_EQ(s.withStats(context.get(), &choice, stats, {0, 0}, 2), 1);
  ASSERT_EQ(choice.pick_count, 1);
  EXPECT_EQ(choice.pick_code_index[0], 1);
  EXPECT_EQ(choice.pick_list_index[0], 0);

  // A tie keeps the earlier option.
  s.texts = {"你好", "", "", "你好", "", ""};
  ASSERT_EQ(s.withStats(context.get(), &choice, stats, {0, 0}, 2), 1);
  EXPECT_EQ(choice.pick_code_index[0], 0);
}

TEST_F(KeyRecoveryChooser, NeverPicksMoreThanFour) {
  Scenario s;
  // Six codes whose texts all read: 你好 by several readings of 好 are not
  // available, so vary the codes and texts over the model's words.
  s.setCodes({"nihao", "zhongguo", "chongguo", "ni", "guo", "zhong"});
  s.typed = "nihaox";
  s.texts = {"你好", "", "", "中国", "", "", "重国", "", "", "你", "", "", "国", "", "", "中", "重", ""};
  s.proposals.option_count = 0;
  for (uint8_t u = 0; u < 6; ++u) s.addOption(u, VEXO_KEYREC_KIND_KEY_ERROR, -10.0 - u);
  VexoTeacherRequest request;
  VexoKeyRecoveryChoice choice;
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 1);
  EXPECT_EQ(request.count, 7u);  // the current text and six of the seven texts
  std::vector<VexoContextTeacherStats> stats(request.count, flatStats(-5.0f, 2));
  ASSERT_EQ(s.withStats(context.get(), &choice, stats, std::vector<int32_t>(request.count, 0),
                        static_cast<int32_t>(request.count)),
            1);
  EXPECT_EQ(choice.pick_count, 4);
}

TEST_F(KeyRecoveryChooser, PlainCallWithoutATeacherAnswersWithNoOffer) {
  Scenario s;
  VexoKeyRecoveryChoice choice;
  ASSERT_EQ(s.plain(context.get(), &choice), 1);
  EXPECT_EQ(choice.accept, 0);
  EXPECT_EQ(choice.pick_count, 3);
  EXPECT_EQ(s.pickText(choice, 0), "你好");
}

// A context with a teacher of its own answers in one call exactly what the
// two calls answer with that teacher's statistics (unknown characters map
// to token 1 and are counted; sequences follow the context-opening token).
TEST_F(KeyRecoveryChooser, PlainCallScoresWithTheContextsOwnTeacher) {
  const std::string path = (dir / "teacher.bin").string();
  mw::writeFile(path, mw::writeTeacher(mw::TeacherShape{}, 7));
  context->teacher = vexo_lm_load(path.c_str());  // the context frees it
  ASSERT_NE(context->teacher, nullptr);
  context->tokenIds = {{0x4F60, 5}, {0x597D, 6}, {0x4E2D, 7}, {0x56FD, 8}};  // 重 unknown

  Scenario s;
  VexoKeyRecoveryChoice plain;
  std::memset(&plain, 0xAB, sizeof plain);
  ASSERT_EQ(s.plain(context.get(), &plain), 1);

  VexoTeacherRequest request;
  VexoKeyRecoveryChoice twoCalls;
  ASSERT_EQ(s.choose(context.get(), &twoCalls, &request), 1);
  ASSERT_EQ(request.count, 4u);
  std::vector<int32_t> ids(request.count * 32, 0), lengths, unknown;
  for (uint32_t q = 0; q < request.count; ++q) {
    lengths.push_back(static_cast<int32_t>(request.len[q]));
    unknown.push_back(0);
    for (uint32_t t = 0; t < request.len[q]; ++t) {
      const auto it = context->tokenIds.find(static_cast<uint32_t>(request.ids[q][t]));
      ids[q * 32 + t] = it == context->tokenIds.end() ? 1 : it->second;
      if (it == context->tokenIds.end()) ++unknown.back();
    }
  }
  std::vector<VexoContextTeacherStats> stats(request.count);
  const int32_t opener = 2;
  ASSERT_EQ(vexo_lm_score_candidates(context->teacher, &opener, 1, ids.data(), lengths.data(), request.count, 32,
                                     stats.data()),
            1);
  ASSERT_EQ(s.withStats(context.get(), &twoCalls, stats, unknown, static_cast<int32_t>(request.count)), 1);
  EXPECT_EQ(std::memcmp(&plain, &twoCalls, sizeof plain), 0);
  EXPECT_EQ(plain.pick_count, 3);
  EXPECT_EQ(std::count(unknown.begin(), unknown.end(), 1), 1);  // 重国 holds the one unknown character
}

TEST_F(KeyRecoveryChooser, CandidateListFallsBackToTheCurrentText) {
  // Position in the candidate list is a ranking feature; the answer must not
  // depend on whether the list was given as null or as the current text alone.
  Scenario withList, without;
  withList.candidateTexts = {"你"};
  without.nullCandidates = true;
  VexoTeacherRequest request;
  const auto stats = [](const std::string& text) { return flatStats(text == "你好" ? -4.0f : -6.0f, 2); };
  const VexoKeyRecoveryChoice a = answer(withList, stats, &request);
  const VexoKeyRecoveryChoice b = answer(without, stats, &request);
  EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
}

// Statistics come from outside and may be NaN. Sorting with them must stay a
// strict weak order (NaN after every number, ties stable) so both calls and
// every sort in a call agree; a NaN-scored text must not be offered first.
TEST_F(KeyRecoveryChooser, NanStatisticsRankLastAndNeverWin) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const std::string poisoned : {"你好", "中国", "重国"}) {
    Scenario s;
    VexoTeacherRequest request;
    const VexoKeyRecoveryChoice choice = answer(
        s,
        [&](const std::string& text) {
          if (text == poisoned) return VexoContextTeacherStats{nan, nan, nan, nan, nan, nan};
          return flatStats(-5.0f, 2);
        },
        &request);
    ASSERT_EQ(choice.pick_count, 3) << poisoned;
    EXPECT_EQ(s.pickText(choice, 2), poisoned);
  }
  // NaN context statistics: every feature that uses them is NaN, so no offer.
  Scenario s;
  VexoTeacherRequest request;
  const VexoKeyRecoveryChoice choice = answer(
      s,
      [&](const std::string& text) {
        if (text == "你") return VexoContextTeacherStats{nan, nan, nan, nan, nan, nan};
        return flatStats(text == "你好" ? -1.0f : -14.0f, 2);
      },
      &request);
  EXPECT_EQ(choice.accept, 0);
  EXPECT_EQ(choice.pick_count, 3);
}

TEST_F(KeyRecoveryChooser, NanOptionScoresKeepBothCallsInStep) {
  Scenario s;
  s.proposals.option_score[0] = std::numeric_limits<double>::quiet_NaN();
  VexoTeacherRequest request;
  VexoKeyRecoveryChoice choice;
  ASSERT_EQ(s.choose(context.get(), &choice, &request), 1);
  ASSERT_EQ(request.count, 4u);
  EXPECT_EQ(sequenceText(request, 3), "你好");  // NaN pre-score last
  const VexoKeyRecoveryChoice answered = answer(
      s, [](const std::string& text) { return flatStats(text == "中国" ? -2.0f : -14.0f, 2); }, &request);
  EXPECT_EQ(s.pickText(answered, 0), "中国");
}

TEST_F(KeyRecoveryChooser, HostileCountsStayInsideTheRecord) {
  Scenario s;
  s.proposals.option_count = 1000;    // only 64 options exist
  s.proposals.shortlist_count = 100;  // only 8 code slots exist
  s.texts.resize(3 * VEXO_KEYREC_SHORTLIST_SLOTS);
  for (int i = 3; i < VEXO_KEYREC_MAX_OPTIONS; ++i) s.proposals.option_code_index[i] = 200;
  VexoTeacherRequest request;
  VexoKeyRecoveryChoice choice;
  EXPECT_EQ(s.choose(context.get(), &choice, &request), 1);
  EXPECT_EQ(request.count, 4u);

  // A code slot without its NUL is read up to the slot's end.
  std::memset(s.proposals.shortlist_codes[0], 'n', VEXO_KEYREC_CODE_BYTES);
  EXPECT_EQ(s.choose(context.get(), &choice, &request), 1);
  EXPECT_EQ(request.count, 3u);  // 你好 no longer reads as that code
}

}  // namespace
}  // namespace vexo::test
