// The models filter script as the build stages it, run by a real librime
// (Debian's luna_pinyin, two double pinyin schemas and stroke with the Lua
// plugin), asking the real models server and engine: the shipped
// key-recovery models, decoder lexicon and vocabulary, with a teacher and a
// sentence decoder rigged so that their preferences are known.
// "vexo_plain", luna_pinyin without the filter, gives librime's own order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "RimeLuaSuite.h"
#include "kit/Sanitizers.h"
#include "kit/TempDir.h"
#include "models/ExactSentenceDecoder.h"
#include "models/ModelVocabulary.h"
#include "models/RiggedModels.h"
#include "models/ScriptedLineHandler.h"
#include "models/VexoModelsEngine.h"
#include "models/VexoModelsServer.h"
#include "support/File.h"

namespace vexo {
namespace {

namespace fs = std::filesystem;
using test::RimeLuaSession;
using test::ShownCandidate;

constexpr char kUS = '\x1f';
constexpr char kRS = '\x1e';
// How many candidates of a menu the tests compare: the held first page and
// a good stretch of what streams after it.
constexpr std::size_t kComparedCandidates = 30;

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (std::size_t at; (at = text.find(separator)) != std::string_view::npos; text.remove_prefix(at + 1)) {
    parts.emplace_back(text.substr(0, at));
  }
  parts.emplace_back(text);
  return parts;
}

// Hands every line to the engine and keeps it with the engine's reply.
class RecordingHandler final : public ModelsLineHandler {
 public:
  struct Exchange {
    std::string line;
    std::optional<std::string> reply;
  };

  explicit RecordingHandler(std::shared_ptr<ModelsLineHandler> engine) : engine_(std::move(engine)) {}

  void handle(std::string line, std::stop_token clientGone, Reply reply) override {
    auto exchange = std::make_shared<Exchange>(Exchange{line, std::nullopt});
    {
      std::lock_guard lock(mutex_);
      exchanges_.push_back(exchange);
    }
    engine_->handle(std::move(line), clientGone, [this, exchange, reply](std::string answer) {
      {
        std::lock_guard lock(mutex_);
        exchange->reply = answer;
      }
      reply(std::move(answer));
    });
  }

  std::vector<Exchange> exchanges() const {
    std::lock_guard lock(mutex_);
    std::vector<Exchange> copies;
    for (const auto& exchange : exchanges_) copies.push_back(*exchange);
    return copies;
  }

  // The latest line for `code` of the kind `kind` ("P" or "E"), with its reply.
  std::optional<Exchange> last(std::string_view kind, std::string_view code) const {
    const std::vector<Exchange> all = exchanges();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      const std::vector<std::string> fields = split(it->line, '\t');
      if (fields.size() > 2 && fields[0] == kind && fields[2] == code) return *it;
    }
    return std::nullopt;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    exchanges_.clear();
  }

 private:
  const std::shared_ptr<ModelsLineHandler> engine_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Exchange>> exchanges_;
};

class VexoModelsScriptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const fs::path staged = fs::path(VEXO_STAGED_RESOURCES_DIR) / "Models";
    test::RimeTestSetup setup;
    setup.schemas = {"luna_pinyin", "luna_pinyin_simp", "double_pinyin_flypy", "double_pinyin", "stroke",
                     "vexo_plain"};
    setup.builtFiles = {"luna_pinyin.schema.yaml", "luna_pinyin_simp.schema.yaml", "double_pinyin_flypy.schema.yaml",
                        "double_pinyin.schema.yaml", "stroke.schema.yaml", "vexo_plain.schema.yaml"};
    setup.prepareUser = [staged](const fs::path& user) {
      // What the models installer writes: the filter after the schema's own.
      for (const char* schema : {"luna_pinyin", "luna_pinyin_simp", "double_pinyin_flypy", "double_pinyin", "stroke"}) {
        file::writeFileAtomically(user / (std::string(schema) + ".custom.yaml"),
                                  "patch:\n  \"engine/filters/@next\": lua_filter@*vexo_models\n");
      }
      file::writeFileAtomically(user / "vexo_plain.schema.yaml",
                                "__include: luna_pinyin.schema:/\n"
                                "__patch:\n  engine/filters: [simplifier, uniquifier]\n"
                                "schema:\n  schema_id: vexo_plain\n  name: plain\n");
      fs::create_directories(user / "lua");
      fs::copy_file(staged / "vexo_models.lua", user / "lua/vexo_models.lua");
      fs::copy_file(staged / "vexo_ipc.so", user / "lua/vexo_ipc.so");
      if (test::kUnderSanitizers) {
        // Under the sanitizers a busy machine can take the engine past the
        // module's 25 ms default, and the page then passes unchanged, which
        // is right but not what these tests look at (a late answer is tested
        // with the module directly). The script's require finds this
        // wrapper before the module itself, and it asks with the module's
        // longest limit.
        file::writeFileAtomically(user / "lua/vexo_ipc.lua",
                                  "local ipc = package.loadlib(rime_api.get_user_data_dir() ..\n"
                                  "  \"/lua/vexo_ipc.so\", \"luaopen_vexo_ipc\")()\n"
                                  "return {\n"
                                  "  request = function(path, payload) return ipc.request(path, payload, 250) end,\n"
                                  "  close = ipc.close,\n"
                                  "}\n");
      }
    };
    suite = new test::RimeLuaSuite(std::move(setup));

    models = new test::TempDir();
    for (const char* name :
         {"phonetic.bin", "characters.bin", ModelVocabulary::kFileName, ExactSentenceDecoder::kLexiconFileName}) {
      fs::copy_file(staged / name, *models / name);
    }
    const auto vocabulary = ModelVocabulary::read(*models / ModelVocabulary::kFileName);
    ASSERT_TRUE(vocabulary);
    for (char32_t character : {U'擬', U'泥', U'豪'}) ASSERT_TRUE(vocabulary->id(character));
    // The teacher prefers 擬 to every other character but 好, which it
    // expects far more (so that a mistyped 你好 is worth offering), and
    // scores the others as the shipped teacher scores an unlikely
    // character; the decoder reads "nihao" as 泥豪, a sentence luna_pinyin
    // does not offer.
    test::writeRiggedTeacher(models->path(), {{*vocabulary->id(U'擬'), 3.0f}, {*vocabulary->id(U'好'), 9.0f}}, -4.0f);
    test::writeRiggedDecoder(models->path(), {{*vocabulary->id(U'泥'), 2.0f}, {*vocabulary->id(U'豪'), 2.0f}});
    teacher = new NativeContextualTeacher(models->path());
    recovery = new ChineseKeyRecovery(*teacher, models->path());
    engine = std::make_shared<VexoModelsEngine>(VexoModelsEngine::Models{teacher, recovery, models->path()});
    engine->configure(true, true);
    ASSERT_TRUE(engine->missingModels().empty());
    recorder = std::make_shared<RecordingHandler>(engine);
    server = new VexoModelsServer(VexoModelsServer::defaultSocketPath(), recorder);
  }

  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
    recorder.reset();
    engine.reset();
    delete recovery;
    recovery = nullptr;
    delete teacher;
    teacher = nullptr;
    delete models;
    models = nullptr;
    delete suite;
    suite = nullptr;
  }

  void SetUp() override {
    server->start();
    recorder->clear();
  }

  void TearDown() override { removeMarker(); }

  static fs::path markerPath() { return VexoModelsServer::defaultSocketPath().parent_path() / "enabled"; }

  // What the models service does when the switches change: the marker for
  // the filter, the same switches for the engine.
  static void setMarker(bool contextReranking, bool typoRecovery) {
    file::createPrivateFolders(markerPath().parent_path());
    file::writeFileAtomically(markerPath(), std::string(contextReranking ? "1" : "0") + "\t" +
                                                (typoRecovery ? "1" : "0") + "\n");
    engine->configure(contextReranking, typoRecovery);
  }

  static void removeMarker() { fs::remove(markerPath()); }

  // librime's own candidates for `keys`.
  static std::vector<ShownCandidate> plain(const std::string& keys, bool simplified = false) {
    RimeLuaSession session("vexo_plain");
    session.setOption("simplification", simplified);
    session.type(keys);
    return session.candidates(kComparedCandidates);
  }

  static std::vector<ShownCandidate> typed(RimeLuaSession& session, const std::string& keys) {
    session.type(keys);
    return session.candidates(kComparedCandidates);
  }

  static std::vector<ShownCandidate> firstPage(std::vector<ShownCandidate> candidates) {
    candidates.resize(std::min<std::size_t>(candidates.size(), 5));
    return candidates;
  }

  static inline test::RimeLuaSuite* suite = nullptr;
  static inline test::TempDir* models = nullptr;
  static inline NativeContextualTeacher* teacher = nullptr;
  static inline ChineseKeyRecovery* recovery = nullptr;
  static inline std::shared_ptr<VexoModelsEngine> engine;
  static inline std::shared_ptr<RecordingHandler> recorder;
  static inline VexoModelsServer* server = nullptr;
};

TEST_F(VexoModelsScriptTest, TypoOfferReplacesTheMistypedReading) {
  setMarker(false, true);
  const std::vector<ShownCandidate> natural = plain("nihap");
  ASSERT_GE(natural.size(), kComparedCandidates);
  std::vector<std::string> forNihao = test::textsOf(plain("nihao"));
  forNihao.resize(3);

  RimeLuaSession luna("luna_pinyin");
  const std::vector<ShownCandidate> shown = typed(luna, "nihap");

  // The filter asked for proposals, then sent the page with what the input
  // method gives for the proposed "nihao".
  ASSERT_TRUE(recorder->last("P", "nihap"));
  const auto evaluation = recorder->last("E", "nihap");
  ASSERT_TRUE(evaluation && evaluation->reply);
  const std::vector<std::string> line = split(evaluation->line, '\t');
  ASSERT_EQ(line.size(), 7u) << evaluation->line;
  EXPECT_EQ(line[1], "0");
  EXPECT_EQ(split(line[4], kUS), test::textsOf(firstPage(natural)));
  const std::vector<std::string> lists = split(line[5], kUS);
  const std::string nihaoItem = "nihao" + std::string(1, kRS) + forNihao[0] + kRS + forNihao[1] + kRS + forNihao[2];
  EXPECT_NE(std::find(lists.begin(), lists.end(), nihaoItem), lists.end()) << line[5];

  const std::vector<std::string> reply = split(*evaluation->reply, '\t');
  ASSERT_EQ(reply.size(), 7u) << *evaluation->reply;
  ASSERT_EQ(reply[2], "你好") << evaluation->line;
  EXPECT_EQ(reply[3], "nihao");

  // The offer first, with its code, in place of the same text on the page;
  // the other offers after the page; then librime's own order, each text
  // once.
  std::vector<ShownCandidate> expected = {{"你好", "nihao"}};
  std::set<std::string> added = {"你好"};
  const std::vector<ShownCandidate> page = firstPage(natural);
  for (const ShownCandidate& candidate : page) {
    if (candidate.text != "你好") expected.push_back(candidate);
  }
  if (!reply[4].empty()) {
    for (const std::string& offer : split(reply[4], kUS)) {
      const std::vector<std::string> parts = split(offer, kRS);
      ASSERT_EQ(parts.size(), 2u);
      const bool onPage = std::any_of(page.begin(), page.end(), [&](const auto& c) { return c.text == parts[0]; });
      if (!onPage && added.insert(parts[0]).second) expected.push_back({parts[0], parts[1]});
    }
  }
  for (auto it = natural.begin() + static_cast<std::ptrdiff_t>(page.size()); it != natural.end(); ++it) {
    if (!added.count(it->text)) expected.push_back(*it);
  }
  expected.resize(std::min(expected.size(), kComparedCandidates));
  EXPECT_EQ(shown, expected);

  // Taking the offer commits it for the whole code.
  luna.type("nihap");
  EXPECT_EQ(luna.select(0), "你好");
  EXPECT_EQ(luna.input(), "");

  // With simplified characters on, the texts sent for a proposal read as
  // the input method shows them.
  std::vector<std::string> simplified = test::textsOf(plain("nihao", true));
  simplified.resize(3);
  ASSERT_NE(simplified, forNihao) << "the simplification option changes nothing here";
  luna.setOption("simplification", true);
  luna.type("nihap");
  const auto again = recorder->last("E", "nihap");
  ASSERT_TRUE(again);
  const std::string listsField = split(again->line, '\t').at(5);
  const std::vector<std::string> listsAgain = split(listsField, kUS);
  const std::string simplifiedItem =
      "nihao" + std::string(1, kRS) + simplified[0] + kRS + simplified[1] + kRS + simplified[2];
  EXPECT_NE(std::find(listsAgain.begin(), listsAgain.end(), simplifiedItem), listsAgain.end()) << listsField;
}

// The texts sent for a proposed code, and so the offers made of them, read
// as the schema's own page: luna_pinyin_simp simplifies under its own
// switch, "zh_simp", on by default.
TEST_F(VexoModelsScriptTest, TypoTextsFollowTheSchemasOwnSimplification) {
  setMarker(false, true);
  RimeLuaSession simp("luna_pinyin_simp");
  // The page librime shows for the intended code, the filter standing aside.
  const auto pageFor = [&](const std::string& keys) {
    removeMarker();
    std::vector<std::string> texts = test::textsOf(typed(simp, keys));
    setMarker(false, true);
    texts.resize(3);
    return texts;
  };
  // The proposals for "nihap", with what the filter sent for "nihao".
  const auto sentFor = [&]() -> std::vector<std::string> {
    recorder->clear();
    typed(simp, "nihap");
    const auto evaluation = recorder->last("E", "nihap");
    if (!evaluation) return {};
    for (const std::string& item : split(split(evaluation->line, '\t').at(5), kUS)) {
      std::vector<std::string> parts = split(item, kRS);
      if (parts.front() == "nihao") return {parts.begin() + 1, parts.end()};
    }
    return {};
  };

  const std::vector<std::string> simplified = pageFor("nihao");
  EXPECT_EQ(sentFor(), simplified);

  // The same schema with its switch off shows, and sends, the traditional
  // characters.
  simp.setOption("zh_simp", false);
  const std::vector<std::string> traditional = pageFor("nihao");
  ASSERT_NE(traditional, simplified) << "the switch changes nothing here";
  EXPECT_EQ(sentFor(), traditional);
}

TEST_F(VexoModelsScriptTest, CommittedTextIsTheContextOfTheTeachersPromotion) {
  setMarker(true, false);
  const std::vector<ShownCandidate> natural = plain("ni");
  const auto ni = std::find_if(natural.begin(), natural.end(), [](const auto& c) { return c.text == "擬"; });
  ASSERT_TRUE(ni != natural.end() && ni - natural.begin() < 5) << "擬 is not on the first page of \"ni\"";

  RimeLuaSession luna("luna_pinyin");
  // Nothing committed yet: no context, nothing promoted.
  EXPECT_EQ(typed(luna, "ni"), natural);
  luna.type("wo");
  ASSERT_EQ(luna.select(0), "我");

  std::vector<ShownCandidate> promoted = natural;
  std::rotate(promoted.begin(), promoted.begin() + (ni - natural.begin()), promoted.begin() + (ni - natural.begin()) + 1);
  EXPECT_EQ(typed(luna, "ni"), promoted);
  const auto evaluation = recorder->last("E", "ni");
  ASSERT_TRUE(evaluation);
  EXPECT_EQ(split(evaluation->line, '\t').at(3), "我");
  // Typo recovery is off: no proposals asked.
  EXPECT_FALSE(recorder->last("P", "ni"));

  // What was chosen for the composition's earlier segment counts too.
  RimeLuaSession fresh("luna_pinyin");
  const std::vector<std::string> woni = test::textsOf(fresh.type("woni"));
  const auto wo = std::find(woni.begin(), woni.end(), "我");
  ASSERT_NE(wo, woni.end());
  EXPECT_EQ(fresh.select(static_cast<std::size_t>(wo - woni.begin())), "");
  EXPECT_EQ(fresh.input(), "woni");
  EXPECT_EQ(fresh.candidates(kComparedCandidates), promoted);
  EXPECT_EQ(split(recorder->last("E", "ni").value().line, '\t').at(3), "我");
}

TEST_F(VexoModelsScriptTest, DecodedSentenceFollowsAnExactFirstCandidate) {
  setMarker(true, false);
  {
    const std::vector<ShownCandidate> natural = plain("nihao");
    RimeLuaSession luna("luna_pinyin");
    const std::vector<ShownCandidate> shown = typed(luna, "nihao");
    const auto evaluation = recorder->last("E", "nihao");
    ASSERT_TRUE(evaluation && evaluation->reply);
    // 你好, 妳好 and 逆號 claim the whole code, 你 and 擬 only its "ni".
    EXPECT_EQ(split(evaluation->line, '\t').at(6), "11100");
    const std::vector<std::string> reply = split(*evaluation->reply, '\t');
    ASSERT_EQ(reply.size(), 7u);
    EXPECT_EQ(split(reply[5], ',').front(), "1");
    EXPECT_EQ(reply[6], "泥豪");

    std::vector<ShownCandidate> expected = natural;
    expected.insert(expected.begin() + 1, {"泥豪", ""});
    expected.resize(kComparedCandidates);
    EXPECT_EQ(shown, expected);
  }
  {
    // Xiaohe double pinyin: the same reading, flagged as Xiaohe.
    RimeLuaSession flypy("double_pinyin_flypy");
    removeMarker();
    const std::vector<ShownCandidate> own = typed(flypy, "nihc");
    setMarker(true, false);
    const std::vector<ShownCandidate> shown = typed(flypy, "nihc");
    const auto evaluation = recorder->last("E", "nihc");
    ASSERT_TRUE(evaluation);
    EXPECT_EQ(split(evaluation->line, '\t').at(1), "1");
    std::vector<ShownCandidate> expected = own;
    expected.insert(expected.begin() + 1, {"泥豪", ""});
    expected.resize(std::min(expected.size(), kComparedCandidates));
    EXPECT_EQ(shown, expected);
  }
}

TEST_F(VexoModelsScriptTest, CandidatesPassUnchangedWhenTheModelsCannotAnswer) {
  // A server that takes every line and never answers.
  auto silent = std::make_shared<test::ScriptedLineHandler>(
      [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  enum class Situation { noMarker, bothOff, serverStopped, serverSilent };
  const struct {
    const char* name;
    Situation situation;
  } cases[] = {
      {"no marker", Situation::noMarker},
      {"both switches off", Situation::bothOff},
      {"server stopped", Situation::serverStopped},
      {"server silent", Situation::serverSilent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<VexoModelsServer> slow;
    switch (c.situation) {
      case Situation::noMarker: removeMarker(); break;
      case Situation::bothOff: setMarker(false, false); break;
      case Situation::serverStopped:
        setMarker(true, true);
        server->stop();
        break;
      case Situation::serverSilent:
        setMarker(true, true);
        server->stop();
        slow = std::make_unique<VexoModelsServer>(VexoModelsServer::defaultSocketPath(), silent);
        slow->start();
        break;
    }
    recorder->clear();
    RimeLuaSession luna("luna_pinyin");
    for (const char* keys : {"nihap", "nihao", "ni"}) EXPECT_EQ(typed(luna, keys), plain(keys)) << keys;
    if (c.situation == Situation::noMarker || c.situation == Situation::bothOff) {
      EXPECT_TRUE(recorder->exchanges().empty());
    }
    if (slow) {
      // The client gave up after its limit; on a busy machine the server's
      // thread may not have read the line yet. Let it, before it stops.
      const auto has = [&] {
        const std::vector<std::string> lines = silent->lines();
        return std::find(lines.begin(), lines.end(), "P\t0\tnihap") != lines.end();
      };
      for (int i = 0; i < 200 && !has(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    slow.reset();
    server->start();
  }
  // The silent server got the proposals request for "nihap" but, once that
  // went unanswered, no evaluation: one wait per key, not two.
  const std::vector<std::string> lines = silent->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "P\t0\tnihap"), lines.end());
  EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("E\t0\tnihap\t"); }));
}

TEST_F(VexoModelsScriptTest, WhatIsAskedDependsOnHowTheSchemaSpells) {
  setMarker(true, true);
  // Strokes are not pinyin: nothing is asked, nothing changes.
  RimeLuaSession stroke("stroke");
  const std::vector<ShownCandidate> withMarker = typed(stroke, "hspn");
  ASSERT_FALSE(withMarker.empty());
  EXPECT_TRUE(recorder->exchanges().empty());
  removeMarker();
  EXPECT_EQ(typed(stroke, "hspn"), withMarker);

  // Ziranma double pinyin is neither full pinyin nor Xiaohe: only the page
  // and its context go out, for the teacher; no proposals, lists or flags.
  setMarker(true, true);
  RimeLuaSession ziranma("double_pinyin");
  ziranma.type("nihk");
  EXPECT_FALSE(recorder->last("P", "nihk"));
  const auto evaluation = recorder->last("E", "nihk");
  ASSERT_TRUE(evaluation);
  const std::vector<std::string> line = split(evaluation->line, '\t');
  ASSERT_EQ(line.size(), 7u);
  EXPECT_EQ(line[1], "0");
  EXPECT_FALSE(line[4].empty());
  EXPECT_EQ(line[5], "");
  EXPECT_EQ(line[6], "");
}

}  // namespace
}  // namespace vexo
