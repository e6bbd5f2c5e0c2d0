// Key recovery against models generated from Debian's Rime data: which typed
// codes get proposals, the offers the chooser's picks become, the statistics
// handed over between its phases, and a context dropped or a request stopped
// while the teacher scores.
#include "models/ChineseKeyRecovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {

void PrintTo(const ChineseKeyRecovery::Offer& offer, std::ostream* out) {
  *out << "{" << offer.title << ", " << offer.code << ", " << offer.previewRank << "}";
}

void PrintTo(const ChineseKeyRecovery::Offers& offers, std::ostream* out) {
  *out << "main ";
  if (offers.main) {
    PrintTo(*offers.main, out);
  } else {
    *out << "none";
  }
  *out << ", all [";
  for (const auto& offer : offers.all) PrintTo(offer, out);
  *out << "]";
}

namespace {

using Offer = ChineseKeyRecovery::Offer;
using Offers = ChineseKeyRecovery::Offers;
using Lists = ChineseKeyRecovery::Lists;
using Proposals = ChineseKeyRecovery::Proposals;
using SequenceStats = NativeContextualTeacher::SequenceStats;
using StatsResult = std::optional<std::vector<SequenceStats>>;


StatsResult noStats(const std::vector<std::u32string>&, std::stop_token) { return std::nullopt; }

// Every token of the sequence scored `average`.
SequenceStats flatStats(float average, std::size_t length) {
  const float sum = average * static_cast<float>(length);
  return {{average, sum, average - 1.0f, average - 0.5f, average, average}, 0};
}

// Texts per proposal code, in the order of the codes; codes not named get
// no texts.
Lists listsFor(const Proposals& proposals, const std::map<std::string, std::vector<std::string>>& texts) {
  Lists lists;
  for (const std::string& code : proposals.codes) {
    const auto found = texts.find(code);
    lists.push_back(found == texts.end() ? std::nullopt : std::optional(found->second));
  }
  return lists;
}

// ---- Without a loaded context ------------------------------------------

TEST(ChineseKeyRecoveryInput, RejectedInputNeverLoadsTheModels) {
  test::TempDir empty;
  ChineseKeyRecovery recovery(noStats, empty.path());
  std::stop_source stopped;
  stopped.request_stop();

  for (const std::string& code : std::vector<std::string>{"", "ni", std::string(65, 'a'), "Nihao", "nihao1", "xi'an",
                                                          "ni hao", "你好"})
    EXPECT_FALSE(recovery.proposals(code, false)) << code;
  EXPECT_FALSE(recovery.proposals("nihap", false, stopped.get_token()));

  Proposals one{};
  one.codes = {"nihao"};
  const Lists oneList = {std::vector<std::string>{"你好"}};
  EXPECT_FALSE(recovery.offer("nihap", false, Proposals{}, "你", {}, {}));
  EXPECT_FALSE(recovery.offer("nihap", false, one, "你", {}, {}));
  EXPECT_FALSE(recovery.offer("nihap", false, one, "你", {oneList[0], oneList[0]}, {}));
  EXPECT_FALSE(recovery.offer("nihap", false, one, "你", oneList, {}, stopped.get_token()));
  EXPECT_EQ(recovery.lastLoadFailure(), "") << "a load was tried";

  // The same recovery does try for a code it accepts.
  EXPECT_FALSE(recovery.proposals("nihap", false));
  EXPECT_EQ(recovery.lastLoadFailure(), "phonetic.bin");
}

TEST(ChineseKeyRecoveryOffers, MakeOffersFromPicks) {
  Proposals proposals{};
  proposals.codes = {"nihao", "niuao"};
  const Lists lists = {std::vector<std::string>{"你好", "拟好", ""}, std::nullopt};
  const Offer niHao{"你好", "nihao", 0}, niHaoSecond{"拟好", "nihao", 1};
  struct Case {
    const char* what;
    int32_t accept;
    int32_t count;
    std::vector<std::pair<uint8_t, uint8_t>> picks;  // code index, text index
    std::optional<Offers> expected;
  } cases[] = {
      {"no picks", 1, 0, {}, std::nullopt},
      {"negative count", 1, -1, {{0, 0}}, std::nullopt},
      {"accepted first pick", 1, 1, {{0, 0}}, Offers{niHao, {niHao}}},
      {"not accepted", 0, 2, {{0, 1}, {0, 0}}, Offers{std::nullopt, {niHaoSecond, niHao}}},
      {"code beyond the codes", 0, 2, {{2, 0}, {0, 0}}, Offers{std::nullopt, {niHao}}},
      {"code without texts", 1, 1, {{1, 0}}, std::nullopt},
      {"text beyond the texts", 1, 1, {{0, 3}}, std::nullopt},
      {"empty text", 1, 1, {{0, 2}}, std::nullopt},
      {"accepted but the first pick is skipped", 1, 2, {{0, 2}, {0, 1}}, Offers{std::nullopt, {niHaoSecond}}},
      {"accepted, a later pick skipped", 1, 2, {{0, 1}, {2, 0}}, Offers{niHaoSecond, {niHaoSecond}}},
      {"count beyond the slots", 0, 9, {{0, 0}, {0, 1}, {0, 1}, {0, 0}},
       Offers{std::nullopt, {niHao, niHaoSecond, niHaoSecond, niHao}}},
  };
  for (const Case& c : cases) {
    VexoKeyRecoveryChoice choice{};
    choice.accept = c.accept;
    choice.pick_count = c.count;
    for (std::size_t k = 0; k < c.picks.size(); ++k) {
      choice.pick_code_index[k] = c.picks[k].first;
      choice.pick_list_index[k] = c.picks[k].second;
    }
    EXPECT_EQ(ChineseKeyRecovery::makeOffers(choice, proposals, lists), c.expected) << c.what;
  }

  // Fewer lists than codes: a pick of a code without a list is skipped.
  VexoKeyRecoveryChoice choice{};
  choice.pick_count = 1;
  choice.pick_code_index[0] = 1;
  EXPECT_EQ(ChineseKeyRecovery::makeOffers(choice, proposals, {lists[0]}), std::nullopt);
}

TEST(ChineseKeyRecoveryOffers, TeacherSequencesStayInsideTheRecord) {
  const auto request = [](uint32_t count, std::vector<uint32_t> lengths) {
    VexoTeacherRequest r{};
    r.count = count;
    for (std::size_t i = 0; i < VEXO_KEYREC_MAX_SEQUENCES; ++i) {
      r.len[i] = i < lengths.size() ? lengths[i] : 1;
      for (std::size_t j = 0; j < VEXO_KEYREC_MAX_SEQUENCE_LENGTH; ++j)
        r.ids[i][j] = static_cast<int32_t>(0x4E00 + 100 * i + j);
    }
    return r;
  };
  const auto run = [](uint32_t row, uint32_t length) {
    std::u32string s;
    for (uint32_t j = 0; j < length; ++j) s.push_back(static_cast<char32_t>(0x4E00 + 100 * row + j));
    return s;
  };
  struct Case {
    const char* what;
    VexoTeacherRequest request;
    std::vector<std::u32string> expected;
  } cases[] = {
      {"none", request(0, {}), {}},
      {"two", request(2, {2, 1}), {run(0, 2), run(1, 1)}},
      {"an empty row is kept", request(2, {0, 3}), {U"", run(1, 3)}},
      {"longer than a row", request(1, {40}), {run(0, 32)}},
      {"more than the rows", request(9, {}), {run(0, 1), run(1, 1), run(2, 1), run(3, 1), run(4, 1), run(5, 1), run(6, 1)}},
      {"a negative count read as unsigned", request(0xFFFFFFFFu, {}),
       {run(0, 1), run(1, 1), run(2, 1), run(3, 1), run(4, 1), run(5, 1), run(6, 1)}},
  };
  for (const Case& c : cases) EXPECT_EQ(ChineseKeyRecovery::teacherSequences(c.request), c.expected) << c.what;
}

// ---- With the generated models -----------------------------------------

class ChineseKeyRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    copyModel("phonetic.bin");
    copyModel("characters.bin");
  }

  // The models the build generated from Debian's Rime data, copied into
  // this test's own folder, which the test may change.
  void copyModel(const char* name) {
    fs::copy_file(fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name, folder / name);
  }

  Proposals proposalsFor(ChineseKeyRecovery& recovery, const char* code, bool xiaohe = false) {
    auto proposals = recovery.proposals(code, xiaohe);
    EXPECT_TRUE(proposals) << code;
    return proposals.value_or(Proposals{});
  }

  test::TempDir folder;
};

TEST_F(ChineseKeyRecoveryTest, ProposalsForTypedCodes) {
  ChineseKeyRecovery recovery(noStats, folder.path());
  enum Expect { kRejected, kNoCodes, kFirst, kAccepted };
  struct Case {
    std::string code;
    bool xiaohe;
    Expect expect;
    const char* first = "";
  } cases[] = {
      {"nihap", false, kFirst, "nihao"},
      {"zhonggou", false, kFirst, "zhongguo"},
      {"vsgp", true, kFirst, "vsgo"},
      {"nihx", true, kFirst, "nihc"},
      // Codes that are right as typed.
      {"nihao", false, kNoCodes},
      {"zhongguo", false, kNoCodes},
      {"vsgo", true, kNoCodes},
      {"nihc", true, kNoCodes},
      // A Xiaohe code read as full pinyin.
      {"vsgp", false, kNoCodes},
      // Lengths and letters.
      {"ni", false, kRejected},
      {"nih", false, kAccepted},
      {std::string(64, 'a'), false, kAccepted},
      {std::string(65, 'a'), false, kRejected},
      {"Nihap", false, kRejected},
      {"nihap1", false, kRejected},
      {"xi'an", false, kRejected},
  };
  for (const Case& c : cases) {
    const auto proposals = recovery.proposals(c.code, c.xiaohe);
    ASSERT_EQ(proposals.has_value(), c.expect != kRejected) << c.code;
    if (!proposals) continue;
    EXPECT_EQ(proposals->rawStruct.shortlist_count, static_cast<int32_t>(proposals->codes.size())) << c.code;
    if (c.expect == kNoCodes) {
      EXPECT_EQ(proposals->codes, std::vector<std::string>{}) << c.code;
    }
    if (c.expect == kFirst) {
      ASSERT_FALSE(proposals->codes.empty()) << c.code;
      EXPECT_EQ(proposals->codes.front(), c.first) << c.code;
    }
  }
  EXPECT_EQ(recovery.lastLoadFailure(), "");
}

TEST_F(ChineseKeyRecoveryTest, OffersForAMistypedCode) {
  // What the teacher says decides the main offer; the stand-in statistics
  // below favour one text by name, so any mix-up of sequences and their
  // statistics shows. They stay in the range the teacher gives (a few nats
  // per character), where the chooser's values were fitted.
  std::map<std::u32string, float> averages;
  float otherAverage = -12.0f;
  bool dropLast = false, teacherAnswers = false;
  int asked = 0;
  ChineseKeyRecovery recovery(
      [&](const std::vector<std::u32string>& sequences, std::stop_token) -> StatsResult {
        ++asked;
        if (!teacherAnswers) return std::nullopt;
        std::vector<SequenceStats> stats;
        for (const std::u32string& s : sequences) {
          const auto found = averages.find(s);
          stats.push_back(flatStats(found == averages.end() ? otherAverage : found->second, s.size()));
        }
        if (dropLast && !stats.empty()) stats.pop_back();
        return stats;
      },
      folder.path());

  const Proposals proposals = proposalsFor(recovery, "nihap");
  const Lists lists = listsFor(proposals, {{"nihao", {"你好", "拟好"}}});
  const std::vector<std::string> candidates = {"你", "呢"};
  const Offer niHao{"你好", "nihao", 0}, niHaoSecond{"拟好", "nihao", 1};
  const auto offer = [&] { return recovery.offer("nihap", false, proposals, "你", lists, candidates); };

  struct Case {
    const char* what;
    bool teacher;
    std::map<std::u32string, float> averages;
    float others;
    bool dropLast;
    std::optional<Offer> main;
  } cases[] = {
      {"no teacher", false, {}, 0, false, std::nullopt},
      {"statistics favour 你好", true, {{U"你好", -1.35f}}, -4.05f, false, niHao},
      {"statistics favour 拟好", true, {{U"拟好", -1.35f}}, -4.05f, false, niHaoSecond},
      {"one statistic short", true, {{U"你好", -1.35f}}, -4.05f, true, std::nullopt},
  };
  for (const Case& c : cases) {
    averages = c.averages;
    otherAverage = c.others;
    dropLast = c.dropLast;
    teacherAnswers = c.teacher;
    asked = 0;
    const auto offers = offer();
    ASSERT_TRUE(offers) << c.what;
    EXPECT_EQ(asked, 1) << c.what;
    EXPECT_EQ(offers->main, c.main) << c.what;
    ASSERT_EQ(offers->all.size(), 2u) << c.what;
    if (c.main) {
      EXPECT_EQ(offers->all.front(), *c.main) << c.what;
    }
    EXPECT_TRUE(offers->all[0] == niHao || offers->all[1] == niHao) << c.what;
    EXPECT_TRUE(offers->all[0] == niHaoSecond || offers->all[1] == niHaoSecond) << c.what;
  }

  // No text reads as its code: the first phase is final, with nothing
  // picked, and the teacher is not asked.
  asked = 0;
  EXPECT_EQ(recovery.offer("nihap", false, proposals, "你", listsFor(proposals, {{"nihao", {"中国"}}}), candidates),
            std::nullopt);
  EXPECT_EQ(asked, 0);

  // A valid code has no proposals, hence no offer.
  const Proposals none = proposalsFor(recovery, "nihao");
  EXPECT_EQ(recovery.offer("nihao", false, none, "你好", {}, {"你好"}), std::nullopt);

  // Lists that do not match the codes.
  Lists shortLists = lists;
  shortLists.pop_back();
  EXPECT_EQ(recovery.offer("nihap", false, proposals, "你", shortLists, candidates), std::nullopt);

  // A record that counts more codes than it carries: the chooser must not
  // read texts for codes the table does not have.
  Proposals overcounted = proposals;
  VexoKeyRecoveryProposals& raw = overcounted.rawStruct;
  raw.shortlist_count = VEXO_KEYREC_SHORTLIST_SLOTS;
  ASSERT_LT(raw.option_count, VEXO_KEYREC_MAX_OPTIONS);
  raw.option_code_index[raw.option_count] = VEXO_KEYREC_SHORTLIST_SLOTS - 1;
  raw.option_kind[raw.option_count] = VEXO_KEYREC_KIND_KEY_ERROR;
  raw.option_score[raw.option_count] = raw.option_score[0];
  ++raw.option_count;
  teacherAnswers = false;
  EXPECT_TRUE(recovery.offer("nihap", false, overcounted, "你", lists, {}));

  // Xiaohe: "vsgp" meant "vsgo".
  const Proposals xiaohe = proposalsFor(recovery, "vsgp", true);
  const auto offers = recovery.offer("vsgp", true, xiaohe, "中", listsFor(xiaohe, {{"vsgo", {"中国"}}}), {"中"});
  ASSERT_TRUE(offers);
  EXPECT_EQ(offers->all, std::vector<Offer>{(Offer{"中国", "vsgo", 0})});

  // A teacher whose folder holds no model answers nothing; the chooser
  // still offers what it found, accepting nothing.
  test::TempDir teacherFolder;
  NativeContextualTeacher teacher(teacherFolder.path());
  ChineseKeyRecovery withTeacher(teacher, folder.path());
  EXPECT_EQ(withTeacher.offer("nihap", false, proposals, "你", lists, candidates),
            (Offers{std::nullopt, {niHao, niHaoSecond}}));
}

TEST_F(ChineseKeyRecoveryTest, LoadingUnloadingAndWhatHappensBetweenThePhases) {
  std::function<void()> betweenPhases;
  ChineseKeyRecovery recovery(
      [&](const std::vector<std::u32string>& sequences, std::stop_token) -> StatsResult {
        if (betweenPhases) betweenPhases();
        std::vector<SequenceStats> stats;
        for (const std::u32string& s : sequences) stats.push_back(flatStats(s == U"你好" ? -2.0f : -20.0f, s.size()));
        return stats;
      },
      folder.path());
  const Proposals proposals = proposalsFor(recovery, "nihap");
  const Lists lists = listsFor(proposals, {{"nihao", {"你好"}}});
  const auto offer = [&](std::stop_token stop = {}) {
    return recovery.offer("nihap", false, proposals, "你", lists, {"你"}, stop);
  };
  ASSERT_TRUE(offer()) << "the undisturbed offer";

  // Unloaded while the teacher scores (typo recovery turned off): no offer,
  // and the files are not read again, even when they could not be.
  const fs::path phonetic = folder / "phonetic.bin", aside = folder / "phonetic.aside";
  betweenPhases = [&] {
    recovery.unloadHandle();
    fs::rename(phonetic, aside);
  };
  EXPECT_EQ(offer(), std::nullopt);
  EXPECT_EQ(recovery.lastLoadFailure(), "") << "the offer tried to load";
  betweenPhases = nullptr;
  fs::rename(aside, phonetic);
  EXPECT_TRUE(recovery.loadHandle());
  EXPECT_TRUE(offer());

  // Stopped while the teacher scores.
  std::stop_source stop;
  betweenPhases = [&] { stop.request_stop(); };
  EXPECT_EQ(offer(stop.get_token()), std::nullopt);
  betweenPhases = nullptr;
  EXPECT_TRUE(offer()) << "the context survives a stopped request";

  // A failed load stays failed until unloaded, whatever appears meanwhile.
  const fs::path characters = folder / "characters.bin", saved = folder / "characters.saved";
  recovery.unloadHandle();
  fs::rename(phonetic, aside);
  fs::rename(characters, saved);
  EXPECT_FALSE(recovery.loadHandle());
  EXPECT_EQ(recovery.lastLoadFailure(), "phonetic.bin");
  fs::rename(aside, phonetic);
  EXPECT_FALSE(recovery.loadHandle());
  EXPECT_FALSE(recovery.proposals("nihap", false));

  recovery.unloadHandle();
  EXPECT_EQ(recovery.lastLoadFailure(), "");
  EXPECT_FALSE(recovery.loadHandle());
  EXPECT_EQ(recovery.lastLoadFailure(), "characters.bin");

  folder.write("characters.bin", "not a model");
  recovery.unloadHandle();
  EXPECT_FALSE(recovery.loadHandle());
  EXPECT_EQ(recovery.lastLoadFailure(), "phonetic.bin, characters.bin");

  fs::remove(characters);
  fs::rename(saved, characters);
  EXPECT_FALSE(recovery.loadHandle()) << "retried before an unload";
  recovery.unloadHandle();
  EXPECT_TRUE(recovery.loadHandle());
  EXPECT_EQ(recovery.lastLoadFailure(), "");
  EXPECT_TRUE(offer());
}

}  // namespace
}  // namespace vexo
