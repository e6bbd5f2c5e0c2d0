// Work inside the engine's sessions with the real librime and Debian's
// schemas: typing, selecting, learning control, previews, output script.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "RimeEngineFixture.h"

namespace vexo {
namespace {

class RimeEngineComposition : public test::DeployedRimeEngine {
 protected:
  void type(std::string_view keys) {
    for (char c : keys) EXPECT_TRUE(engine_->key(c)) << c;
  }
  // Position of `word` among the first 32 candidates; -1 when absent.
  long positionOf(const std::string& word) {
    auto list = engine_->candidates();
    auto found = std::find(list.begin(), list.end(), word);
    return found == list.end() ? -1 : found - list.begin();
  }
};

TEST_F(RimeEngineComposition, TypingSelectingAndTakingTheCommit) {
  ASSERT_TRUE(engine_->openSession("luna_pinyin_simp"));
  type("nihao");
  EXPECT_EQ(engine_->input(), "nihao");
  EXPECT_EQ(engine_->preedit(), "ni hao");
  ASSERT_FALSE(engine_->candidates().empty());
  EXPECT_EQ(engine_->candidates().front(), "你好");
  EXPECT_EQ(engine_->candidates().size(), 32u);
  EXPECT_EQ(engine_->fullInputCandidate(), "你好");

  RimeSnapshot snapshot = engine_->snapshot(3);
  EXPECT_EQ(snapshot.input, "nihao");
  EXPECT_EQ(snapshot.preedit, "ni hao");
  EXPECT_EQ(snapshot.candidates, engine_->candidatesFromIndex(0, 3));
  EXPECT_EQ(snapshot.fullInputCandidate, "你好");
  EXPECT_EQ(snapshot.commit, "");

  EXPECT_FALSE(engine_->select(5000));  // no such candidate
  EXPECT_TRUE(engine_->select(0));
  EXPECT_EQ(engine_->input(), "");
  EXPECT_EQ(engine_->takeCommit(), "你好");
  EXPECT_EQ(engine_->takeCommit(), "");
  EXPECT_EQ(engine_->snapshot(3).input, "");
}

TEST_F(RimeEngineComposition, SnapshotTakesThePendingCommit) {
  ASSERT_TRUE(engine_->openSession("luna_pinyin_simp"));
  type("ni ");  // the space commits the first candidate
  type("hao");
  RimeSnapshot snapshot = engine_->snapshot(0);
  EXPECT_EQ(snapshot.input, "hao");
  EXPECT_TRUE(snapshot.candidates.empty());
  EXPECT_EQ(snapshot.commit, "你");
  EXPECT_EQ(engine_->takeCommit(), "");

  type("ma ");
  engine_->clear();
  EXPECT_EQ(engine_->input(), "");
  EXPECT_EQ(engine_->takeCommit(), "");
}

TEST_F(RimeEngineComposition, LearningDecidesWhetherACommitMovesUp) {
  struct Case {
    bool learning;
    bool movesUp;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.learning ? "learning on" : "learning off");
    ASSERT_TRUE(engine_->openSession("luna_pinyin_simp"));
    engine_->setLearningEnabled(c.learning);
    type("shi");
    // A different low-ranked word each round, so the rounds do not meet.
    const std::size_t index = c.learning ? 9 : 7;
    const std::string word = engine_->candidatesFromIndex(index, 1).at(0);
    ASSERT_TRUE(engine_->select(index));
    EXPECT_EQ(engine_->takeCommit(), word);

    ASSERT_TRUE(engine_->openSession("luna_pinyin_simp"));  // learning off again
    type("shi");
    const long position = positionOf(word);
    if (c.movesUp) {
      EXPECT_LT(position, static_cast<long>(index)) << word;
    } else {
      EXPECT_EQ(position, static_cast<long>(index)) << word;
    }
  }
}

TEST_F(RimeEngineComposition, PreviewsLeaveTheMainSessionAlone) {
  EXPECT_TRUE(engine_->previewCandidates("zhongguo").empty());  // no main session yet
  ASSERT_TRUE(engine_->openSession("luna_pinyin_simp"));
  type("shi");
  const auto mainCandidates = engine_->candidates();

  auto preview = engine_->previewCandidates("zhongguo");
  ASSERT_EQ(preview.size(), 4u);
  EXPECT_EQ(preview.front(), "中国");
  EXPECT_EQ(engine_->previewCandidates("zhongguo", 8).size(), 8u);
  EXPECT_EQ(engine_->previewCandidates("zhongguo", 1, 2),
            std::vector<std::string>(preview.begin() + 1, preview.begin() + 3));
  EXPECT_EQ(engine_->previewFullInputCandidate("zhongguo"), "中国");
  // Each preview starts afresh: nothing of the previous code remains.
  EXPECT_EQ(engine_->previewCandidates("ni", 1), std::vector<std::string>{"你"});
  EXPECT_TRUE(engine_->previewCandidates("").empty());
  // A space inside the code commits in the preview session; that commit
  // neither reaches the main session's pending commit nor is learned.
  EXPECT_EQ(engine_->previewCandidates("ni hao", 1), std::vector<std::string>{"好"});

  EXPECT_EQ(engine_->input(), "shi");
  EXPECT_EQ(engine_->candidates(), mainCandidates);
  EXPECT_EQ(engine_->takeCommit(), "");
}

struct ScriptCase {
  const char* schema;
  bool traditional;
  const char* code;
  const char* first;
};

TEST_F(RimeEngineComposition, OutputScriptFollowsTheSwitch) {
  const ScriptCase cases[] = {
      // Schemas without a script option go through the text transform.
      {"luna_pinyin", false, "guojia", "国家"},
      {"luna_pinyin", true, "guojia", "國家"},
      // These switch their own options (Xiaohe: guo = go, jia = jx).
      {"double_pinyin_flypy", false, "gojx", "国家"},
      {"double_pinyin_flypy", true, "gojx", "國家"},
      {"luna_pinyin_simp", false, "guojia", "国家"},
      {"luna_pinyin_simp", true, "guojia", "國家"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + (c.traditional ? " traditional" : " simplified"));
    ASSERT_TRUE(engine_->openSession(c.schema));
    engine_->setTraditional(c.traditional);
    EXPECT_EQ(engine_->previewCandidates(c.code, 1), std::vector<std::string>{c.first});
    type(c.code);
    EXPECT_EQ(engine_->candidatesFromIndex(0, 1), std::vector<std::string>{c.first});
    ASSERT_TRUE(engine_->select(0));
    EXPECT_EQ(engine_->takeCommit(), c.first);
  }
  // The transform belongs to the schema it was set for.
  ASSERT_TRUE(engine_->openSession("luna_pinyin"));
  EXPECT_EQ(engine_->outputText("國家"), "國家");
  engine_->setTraditional(false);
  EXPECT_EQ(engine_->outputText("國家"), "国家");
}

TEST_F(RimeEngineComposition, FirstKeyRowsCoverEverySchemaBothWays) {
  auto rows = engine_->firstKeyCandidateRows();
  ASSERT_EQ(rows.size(), 6u);
  for (const auto& [name, row] : rows) {
    EXPECT_EQ(row.size(), 26u) << name;
    for (const auto& [key, candidates] : row) {
      EXPECT_LE(candidates.size(), 8u) << name << " " << key;
    }
  }
  const auto& simplified = rows.at("luna_pinyin/simplified").at("g");
  const auto& traditional = rows.at("luna_pinyin/traditional").at("g");
  ASSERT_FALSE(simplified.empty());
  EXPECT_NE(simplified, traditional);
  EXPECT_NE(std::find(simplified.begin(), simplified.end(), "个"), simplified.end());
  EXPECT_NE(std::find(traditional.begin(), traditional.end(), "個"), traditional.end());
  // The main session stays on the last schema, traditional.
  type("guojia");
  EXPECT_EQ(engine_->candidatesFromIndex(0, 1), std::vector<std::string>{"國家"});
}

TEST_F(RimeEngineComposition, WithoutTheLaterTableMembersTheFallbacksAnswer) {
  if (rimeApiHas(*systemRimeApiTable(), &RimeApiTable::set_input)) {
    GTEST_SKIP() << "this librime sets input and highlights itself";
  }
  ASSERT_TRUE(engine_->openSession("luna_pinyin_simp"));
  EXPECT_FALSE(engine_->replaceInput("nihao"));
  type("nihaoma");
  EXPECT_EQ(engine_->remainingInputAfterHighlight(0), std::nullopt);
  EXPECT_EQ(engine_->previewReading("nihao", "你好", 0), std::nullopt);
  EXPECT_TRUE(engine_->previewCompleteCandidates("nihao", {0, 1}).empty());
  // Without them librime selects the front itself and commits at the end.
  ASSERT_EQ(engine_->candidatesFromIndex(2, 1), std::vector<std::string>{"你好"});
  EXPECT_TRUE(engine_->select(2));
  EXPECT_EQ(engine_->takeCommit(), "");
  EXPECT_EQ(engine_->input(), "nihaoma");
  EXPECT_EQ(engine_->candidatesFromIndex(0, 1), std::vector<std::string>{"吗"});
  EXPECT_TRUE(engine_->select(0));
  EXPECT_EQ(engine_->takeCommit(), "你好吗");
  EXPECT_TRUE(engine_->candidatesFromIndex(2147483647, 5).empty());
  EXPECT_TRUE(engine_->candidatesFromIndex(2147483646, 5).empty());
}

}  // namespace
}  // namespace vexo
