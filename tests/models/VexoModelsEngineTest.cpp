#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "RiggedModels.h"
#include "kit/TempDir.h"
#include "models/ChineseText.h"
#include "models/ModelVocabulary.h"
#include "models/VexoModelsEngine.h"

namespace vexo {
namespace {

using TeacherOffer = NativeContextualTeacher::Offer;

// The fields of a reply: split on TAB, empty ones kept.
std::vector<std::string> fieldsOf(const std::string& reply) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t at; (at = reply.find('\t', start)) != std::string::npos; start = at + 1) {
    fields.push_back(reply.substr(start, at - start));
  }
  fields.push_back(reply.substr(start));
  return fields;
}

// An engine over a models folder without any file: every model stays
// unloaded, so only the request grammar and the switches speak.
class EngineWithoutModelsTest : public ::testing::Test {
 protected:
  test::TempDir folder_;
  NativeContextualTeacher teacher_{folder_.path()};
  ChineseKeyRecovery recovery_{teacher_, folder_.path()};
  VexoModelsEngine engine_{{&teacher_, &recovery_, folder_.path()}};
};

TEST_F(EngineWithoutModelsTest, LineGrammar) {
  struct Case {
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      {"", "OK"},
      {"X", "OK"},
      {"p\t0\tnihap", "OK"},
      {"PE", "OK"},
      {"P\t0\tnihap", "OK"},  // typo recovery is off
      {"P", "OK"},
      {"E\t0\tnihao\t你", "OK\t0\t\t\t"},
      {"E", "OK\t0\t\t\t"},
      {"E\t0\tnihao\t\t", "OK\t0\t\t\t\t\t"},
      {"E\t0\tnihao\t我说\t你好\x1f拟好", "OK\t0\t\t\t\t\t"},
      {"E\t1\tnihk\t\t你好\x1f\x1f拟好\tnihao\x1e你好\t111\textra", "OK\t0\t\t\t\t\t"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_.answer(c.line), c.reply) << c.line;
}

TEST_F(EngineWithoutModelsTest, SwitchesOnWithoutFilesReportWhatIsMissing) {
  engine_.configure(true, true);
  const std::vector<VexoModelsEngine::MissingModel> missing = engine_.missingModels();
  using Feature = VexoModelsEngine::MissingModel::Feature;
  auto has = [&](Feature feature) {
    return std::any_of(missing.begin(), missing.end(), [&](const auto& m) {
      return m.feature == feature && !m.file.empty();
    });
  };
  EXPECT_TRUE(has(Feature::contextReranking));
  EXPECT_TRUE(has(Feature::typoRecovery));
  EXPECT_TRUE(has(Feature::sentenceDecoder));
  // Requests still get their well-formed, empty answers.
  EXPECT_EQ(engine_.answer("P\t0\tnihap"), "OK");
  EXPECT_EQ(engine_.answer("E\t0\tnihao\t我说\t你好\x1f拟好\tnihao\x1e你好\t11"),
            "OK\t0\t\t\t\t\t");

  engine_.unload();
  EXPECT_TRUE(engine_.missingModels().empty());
}

// A build that ships no trained decoder has no decoder file: that is said
// apart from a decoder file that is there and does not load.
TEST_F(EngineWithoutModelsTest, DecoderFileAbsentIsNotShippedOnePresentIsBroken) {
  VexoModelsEngine engine({&teacher_, &recovery_, folder_.path(),
                           [](const std::filesystem::path&, std::string* failure)
                               -> std::unique_ptr<ExactSentenceDecoder> {
                             *failure = ExactSentenceDecoder::kDecoderFileName;
                             return nullptr;
                           }});
  using Missing = VexoModelsEngine::MissingModel;
  const Missing absent{Missing::Feature::sentenceDecoder, ExactSentenceDecoder::kDecoderFileName, false};
  const Missing broken{Missing::Feature::sentenceDecoder, ExactSentenceDecoder::kDecoderFileName, true};
  engine.configure(true, false);
  std::vector<Missing> missing = engine.missingModels();
  EXPECT_NE(std::find(missing.begin(), missing.end(), absent), missing.end());

  folder_.write(ExactSentenceDecoder::kDecoderFileName, "not a decoder");
  engine.configure(false, false);
  engine.configure(true, false);
  missing = engine.missingModels();
  EXPECT_NE(std::find(missing.begin(), missing.end(), broken), missing.end());
}

// Running out of memory while the decoder loads or while a reply goes back
// ends neither the engine nor the program: the decoder counts as missing,
// that reply is lost, and every later request is answered.
TEST_F(EngineWithoutModelsTest, OutOfMemoryLeavesTheEngineServing) {
  int opened = 0;
  VexoModelsEngine engine({&teacher_, &recovery_, folder_.path(),
                           [&](const std::filesystem::path&, std::string* failure)
                               -> std::unique_ptr<ExactSentenceDecoder> {
                             ++opened;
                             *failure = ExactSentenceDecoder::kLexiconFileName;
                             throw std::bad_alloc();
                           }});
  EXPECT_NO_THROW(engine.configure(true, false));
  const std::vector<VexoModelsEngine::MissingModel> missing = engine.missingModels();
  EXPECT_NE(std::find(missing.begin(), missing.end(),
                      VexoModelsEngine::MissingModel{VexoModelsEngine::MissingModel::Feature::sentenceDecoder,
                                                     ExactSentenceDecoder::kLexiconFileName}),
            missing.end());
  // Tried again at the next configuration.
  EXPECT_NO_THROW(engine.configure(true, true));
  EXPECT_EQ(opened, 2);

  std::promise<void> replied;
  engine.handle("X", {}, [&](std::string) {
    replied.set_value();
    throw std::bad_alloc();
  });
  replied.get_future().wait();
  EXPECT_EQ(engine.answer("E\t0\tni"), "OK\t0\t\t\t");
}

TEST(VexoModelsEngineOffersTest, OfferTextsLoseTheReplysSeparators) {
  const std::pair<std::string, std::string> cases[] = {
      {"你好", "你好"},
      {"\t你\n好\r", "你好"},
      {"你\x1e好\x1f", "你好"},
      {"\t\n\r\x1e\x1f", ""},
      {"a b\x1d", "a b\x1d"},  // other controls are no separators here
  };
  for (const auto& [text, cleaned] : cases) EXPECT_EQ(VexoModelsEngine::cleanedOfferText(text), cleaned) << text;
}

TEST(VexoModelsEngineOffersTest, SameLengthChineseOffers) {
  struct Case {
    std::vector<std::string> candidates;
    std::vector<std::pair<int, std::string>> offers;
  };
  std::string thirtyThree;
  for (int i = 0; i < 33; ++i) thirtyThree += "中";
  const Case cases[] = {
      {{}, {}},
      {{"hello", "你好"}, {}},
      {{thirtyThree, "你好"}, {}},
      {{"", "你好"}, {}},
      // Other lengths, Latin-only texts and repeats are skipped; ranks are
      // page positions.
      {{"你好", "你", "拟好", "ab", "你好", "泥豪"}, {{0, "你好"}, {2, "拟好"}, {5, "泥豪"}}},
      {{"你a", "我b", "cd"}, {{0, "你a"}, {1, "我b"}}},
      {{"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"},
       {{0, "一"}, {1, "二"}, {2, "三"}, {3, "四"}, {4, "五"}, {5, "六"}, {6, "七"}, {7, "八"}}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<int, std::string>> got;
    for (const TeacherOffer& offer : VexoModelsEngine::sameLengthChineseOffers(c.candidates)) {
      got.emplace_back(offer.nativeRank, offer.title);
    }
    EXPECT_EQ(got, c.offers) << (c.candidates.empty() ? "(none)" : c.candidates.front());
  }
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// The key-recovery models the build generated from Debian's Rime data; no
// teacher or decoder (none ships).
class EngineWithKeyRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"phonetic.bin", "characters.bin"}) {
      std::filesystem::copy_file(std::filesystem::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / name,
                                 folder_ / name);
    }
  }
  void removeModels() {
    std::filesystem::remove(folder_ / "phonetic.bin");
    std::filesystem::remove(folder_ / "characters.bin");
    recovery_.unloadHandle();
  }

  test::TempDir folder_;
  NativeContextualTeacher teacher_{folder_.path()};
  ChineseKeyRecovery recovery_{teacher_, folder_.path()};
  VexoModelsEngine engine_{{&teacher_, &recovery_, folder_.path()}};
};

TEST_F(EngineWithKeyRecoveryTest, TypoProposalsAndOffers) {
  EXPECT_EQ(engine_.answer("P\t0\tnihap"), "OK");  // typo recovery still off
  engine_.configure(false, true);
  const std::string proposals = engine_.answer("P\t0\tnihap");
  EXPECT_TRUE(proposals.starts_with("OK\tnihao")) << proposals;
  EXPECT_EQ(engine_.answer("P\t0\tnihao"), "OK");  // nothing to recover

  // The page of the mistyped code, and what the input method gave for each
  // proposal: an offer of 你好 for "nihao".
  const std::string reply =
      engine_.answer("E\t0\tnihap\t\t你\x1f拟\tnihao\x1e你好\x1e拟好\x1fnihap\x1e\x1e");
  const std::vector<std::string> fields = fieldsOf(reply);
  ASSERT_EQ(fields.size(), 7u) << reply;
  EXPECT_EQ(fields[1], "0");
  const bool offered = fields[2] == "你好" || fields[4].find("你好\x1enihao") != std::string::npos;
  EXPECT_TRUE(offered) << reply;
  if (fields[2] == "你好") {
    EXPECT_EQ(fields[3], "nihao");
  }

  // Turning typo recovery off forgets the proposals and the model.
  engine_.configure(false, false);
  EXPECT_EQ(engine_.answer("P\t0\tnihap"), "OK");
}

// The texts the input method gave for each proposed code: a later item for
// the same code replaces an earlier one. Without the teacher every offer
// follows the page (field 4), none replaces what was typed (fields 2, 3).
TEST_F(EngineWithKeyRecoveryTest, ALaterListForTheSameCodeWins) {
  engine_.configure(false, true);
  struct Case {
    const char* name;
    std::string lists;
    bool offered;  // 你好 for nihao
  };
  const Case cases[] = {
      {"one list", "nihao\x1e你好\x1e拟好", true},
      {"a later list replaces it", "nihao\x1e你好\x1e拟好\x1fnihao\x1e泥", false},
      {"a later list brings it", "nihao\x1e泥\x1fnihao\x1e你好\x1e拟好", true},
  };
  for (const Case& c : cases) {
    const std::string reply = engine_.answer("E\t0\tnihap\t\t你\x1f拟\t" + c.lists);
    const std::vector<std::string> fields = fieldsOf(reply);
    ASSERT_EQ(fields.size(), 7u) << c.name << ": " << reply;
    EXPECT_EQ(fields[2], "") << c.name;
    EXPECT_EQ(fields[3], "") << c.name;
    EXPECT_EQ(fields[4].find("你好\x1enihao") != std::string::npos, c.offered) << c.name << ": " << reply;
  }
}

// No teacher ships yet: typo recovery then never offers a correction in
// place of what was typed, and says which file it lacks.
TEST_F(EngineWithKeyRecoveryTest, TypoRecoveryWithoutTheTeacherSaysSo) {
  using Missing = VexoModelsEngine::MissingModel;
  using Feature = Missing::Feature;
  std::filesystem::copy_file(std::filesystem::path(VEXO_STAGED_RESOURCES_DIR) / "Models" / ModelVocabulary::kFileName,
                             folder_ / ModelVocabulary::kFileName);
  engine_.configure(false, true);
  std::vector<Missing> missing = engine_.missingModels();
  std::erase_if(missing, [](const Missing& m) { return m.feature == Feature::sentenceDecoder; });
  EXPECT_EQ(missing, (std::vector<Missing>{{Feature::typoRecovery, "ContextTeacher.bin"}}));

  // With both on, each feature names it.
  engine_.configure(true, true);
  missing = engine_.missingModels();
  std::erase_if(missing, [](const Missing& m) { return m.feature == Feature::sentenceDecoder; });
  EXPECT_EQ(missing, (std::vector<Missing>{{Feature::contextReranking, "ContextTeacher.bin"},
                                           {Feature::typoRecovery, "ContextTeacher.bin"}}));

  // With the teacher there, nothing is missing but the decoder.
  test::writeRiggedTeacher(folder_.path(), {});
  engine_.configure(false, false);
  engine_.configure(false, true);
  missing = engine_.missingModels();
  std::erase_if(missing, [](const Missing& m) { return m.feature == Feature::sentenceDecoder; });
  EXPECT_TRUE(missing.empty());
}

TEST_F(EngineWithKeyRecoveryTest, ProposalCacheKeepsTheLast32Codes) {
  engine_.configure(false, true);
  ASSERT_NE(engine_.answer("P\t0\tnihap"), "OK");
  std::vector<std::string> others;
  for (char a = 'a'; others.size() < VexoModelsEngine::kMaxCachedProposals - 1; ++a) {
    for (char b : {'a', 'e'}) others.push_back(std::string("zh") + a + b + "ng");
  }
  others.resize(VexoModelsEngine::kMaxCachedProposals - 1);
  for (const std::string& code : others) engine_.answer("P\t0\t" + code);
  // A hit does not protect an entry: the 33rd key still evicts the first.
  ASSERT_NE(engine_.answer("P\t0\tnihap"), "OK");
  engine_.answer("P\t1\tnihap");
  // With the models gone, only cached codes still get their proposals.
  removeModels();
  EXPECT_EQ(engine_.answer("P\t0\tnihap"), "OK");
  EXPECT_NE(engine_.answer("P\t1\tnihap"), "OK");
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// A teacher whose every score is the output bias of the candidate's token
// (embedding scales zeroed), over the vocabulary the build ships.
class EngineWithRiggedTeacherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path staged = std::filesystem::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
    std::filesystem::copy_file(staged / ModelVocabulary::kFileName, folder_ / ModelVocabulary::kFileName);
    vocabulary_ = ModelVocabulary::read(folder_ / ModelVocabulary::kFileName);
    ASSERT_TRUE(vocabulary_);
  }

  int32_t idOf(std::string_view character) const {
    return vocabulary_->id(scalarsOf(character).front()).value();
  }

  void writeTeacher(const std::map<int32_t, float>& biases) { test::writeRiggedTeacher(folder_.path(), biases); }

  test::TempDir folder_;
  std::optional<ModelVocabulary> vocabulary_;
  NativeContextualTeacher teacher_{folder_.path()};
  ChineseKeyRecovery recovery_{teacher_, folder_.path()};
  VexoModelsEngine engine_{{&teacher_, &recovery_, folder_.path()}};
};

TEST_F(EngineWithRiggedTeacherTest, TeacherPromotesWithinItsRules) {
  // 拟 beats 你 by 3.0 - 0.65 ln 2 ≈ 2.55 after its rank penalty: promoted.
  writeTeacher({{idOf("拟"), 3.0f}, {idOf("泥"), 0.5f}});
  engine_.configure(true, false);
  EXPECT_TRUE(engine_.missingModels().empty() ||
              engine_.missingModels().front().feature ==
                  VexoModelsEngine::MissingModel::Feature::sentenceDecoder);
  struct Case {
    std::string line;
    std::string promote;
  };
  const Case cases[] = {
      {"E\t0\tni\t我说\t你\x1f拟\x1f泥", "2"},
      {"E\t0\tni\t我说\t你\x1f泥", "0"},            // not enough ahead
      {"E\t0\tni\t\t你\x1f拟", "0"},                // no Chinese context
      {"E\t0\tni\tsaid\t你\x1f拟", "0"},            // context ends in Latin
      {"E\t0\tni\t我说\tni\x1f拟", "0"},            // first candidate not Chinese
      {"E\t0\tni\t我说\t你\x1f你们\x1f拟", "3"},    // other lengths skipped, rank kept
      {"E\t0\tni\t我说\t你", "0"},                  // one candidate
  };
  for (const Case& c : cases) {
    const std::string reply = engine_.answer(c.line);
    EXPECT_EQ(reply.substr(0, reply.find('\t', 3)), "OK\t" + c.promote) << c.line << " -> " << reply;
  }
  // Reranking off: the teacher is dropped and nothing is promoted.
  engine_.configure(false, false);
  EXPECT_FALSE(teacher_.isLoaded());
  EXPECT_EQ(engine_.answer("E\t0\tni\t我说\t你\x1f拟"), "OK\t0\t\t\t\t\t");
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// Every model the engine can use: the generated key recovery, the shipped
// lexicon and vocabulary, a teacher that prefers 拟 to 你 and a decoder that
// reads 你好 wherever it can.
class EngineWithAllModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path staged = std::filesystem::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
    for (const char* name : {"phonetic.bin", "characters.bin", ModelVocabulary::kFileName,
                             ExactSentenceDecoder::kLexiconFileName}) {
      std::filesystem::copy_file(staged / name, folder_ / name);
    }
    const std::optional<ModelVocabulary> vocabulary = ModelVocabulary::read(folder_ / ModelVocabulary::kFileName);
    ASSERT_TRUE(vocabulary);
    auto id = [&](char32_t c) { return vocabulary->id(c).value(); };
    // 拟 far above every other character, which scores as an unlikely one
    // of the shipped teacher: a mistyped code's 拟好 is worth offering.
    test::writeRiggedTeacher(folder_.path(), {{id(U'拟'), 3.0f}}, -4.0f);
    test::writeRiggedDecoder(folder_.path(), {{id(U'你'), 2.0f}, {id(U'好'), 2.0f}});
    engine_.configure(true, true);
    ASSERT_TRUE(engine_.missingModels().empty());
  }

  test::TempDir folder_;
  NativeContextualTeacher teacher_{folder_.path()};
  ChineseKeyRecovery recovery_{teacher_, folder_.path()};
  VexoModelsEngine engine_{{&teacher_, &recovery_, folder_.path()}};
};

TEST_F(EngineWithAllModelsTest, AnExactReadingOrADecodedSentenceKeepsTheTeacherQuiet) {
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  };
  const Case cases[] = {
      // Without flags nothing is decoded, and the teacher's favourite moves up.
      {"no flags", "E\t0\tnihao\t我说\t你好\x1f拟好", "OK\t2\t\t\t\t\t"},
      {"a flag per candidate", "E\t0\tnihao\t我说\t你好\x1f拟好\t\t11", "OK\t0\t\t\t\t1,2\t你好"},
      {"candidates left out, a sentence still decoded", "E\t0\tnihao\t我说\t你好\x1f拟好\t\t00",
       "OK\t0\t\t\t\t\t你好"},
      {"too few flags", "E\t0\tnihao\t我说\t你好\x1f拟好\t\t1", "OK\t2\t\t\t\t\t"},
      {"Xiaohe", "E\t1\tnihc\t我说\t你好\x1f拟好\t\t11", "OK\t0\t\t\t\t1,2\t你好"},
  };
  for (const Case& c : cases) EXPECT_EQ(engine_.answer(c.line), c.reply) << c.name;

  // Reranking off: the same page decodes, and nothing is ever promoted.
  engine_.configure(false, true);
  EXPECT_EQ(engine_.answer("E\t0\tnihao\t我说\t你好\x1f拟好"), "OK\t0\t\t\t\t\t");
  EXPECT_EQ(engine_.answer("E\t0\tnihao\t我说\t你好\x1f拟好\t\t11"), "OK\t0\t\t\t\t1,2\t你好");
}

TEST_F(EngineWithAllModelsTest, AMainTypoOfferKeepsTheTeacherQuiet) {
  // The mistyped page of "nihao" with what the input method gave for it.
  const std::string line = "E\t0\tnihap\t我说\t你\x1f拟\tnihao\x1e你好\x1e拟好";
  const std::vector<std::string> fields = fieldsOf(engine_.answer(line));
  ASSERT_EQ(fields.size(), 7u);
  ASSERT_FALSE(fields[2].empty()) << "no main offer: " << line;
  EXPECT_EQ(fields[1], "0");
  EXPECT_EQ(fields[3], "nihao");
  // The main offer is not listed again among the others.
  EXPECT_EQ(fields[4].find(fields[2] + "\x1e" + fields[3]), std::string::npos) << fields[4];
  // Without typo recovery the same page is the teacher's.
  engine_.configure(true, false);
  EXPECT_EQ(fieldsOf(engine_.answer(line))[1], "2");
}

}  // namespace
}  // namespace vexo
