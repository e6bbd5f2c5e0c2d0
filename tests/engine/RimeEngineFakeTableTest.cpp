// The engine bridge over a scripted function table: the paths the installed
// librime cannot reach (set input, highlight, nine-key preedits), what the
// bridge hands librime at start, and the buffers librime fills.
#include <gtest/gtest.h>
#include <rime_levers_api.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/RimeEngine.h"
#include "kit/TempDir.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

struct FakeCandidate {
  std::string text, comment;
};

// One session of the scripted engine. Tests set the fields the bridge will
// read; the table's functions read and change them as librime would.
struct FakeSession {
  std::string input;
  std::size_t caret = 0;
  std::vector<FakeCandidate> candidates;
  int highlighted = 0;
  int pageSize = 5;
  std::string preedit;
  int length = 0, cursor = 0, selStart = 0, selEnd = 0;
  std::string commitPreview;
  std::string commit;  // pending commit, taken by get_commit
  // Keys append to the input; these commit the first candidate.
  bool spaceCommits = true;
};

struct Fake {
  std::map<RimeSessionId, FakeSession> sessions;
  RimeSessionId next = 1;
  std::vector<std::pair<RimeSessionId, int>> keys;
  std::vector<std::pair<std::string, bool>> options;
  std::vector<std::string> calls;
  std::vector<std::string> setupModules;
  std::string setupAppName, setupCodeName, setupVersion, setupLogDir;
  int setupLogLevel = -1;
  std::string syncDir;
  std::vector<std::string> restored;
  // Called when the input changes, to script the candidates for it.
  std::function<void(FakeSession&)> lookup = [](FakeSession&) {};
};

Fake* fake = nullptr;

char* copy(const std::string& text) { return ::strdup(text.c_str()); }

FakeSession& sessionOf(RimeSessionId id) { return fake->sessions.at(id); }

void setInputOf(FakeSession& s, std::string input) {
  s.input = std::move(input);
  s.caret = s.input.size();
  s.preedit = s.input;
  s.length = s.cursor = s.selEnd = static_cast<int>(s.input.size());
  s.selStart = 0;
  s.highlighted = 0;
  fake->lookup(s);
}

RimeLeversApi* fakeLevers() {
  static RimeLeversApi levers = [] {
    RimeLeversApi api{};
    RIME_STRUCT_INIT(RimeLeversApi, api);
    api.restore_user_dict = [](const char* file) -> Bool {
      fake->restored.emplace_back(file);
      return True;
    };
    return api;
  }();
  return &levers;
}

RimeModule* fakeLeversModule() {
  static RimeModule module = [] {
    RimeModule m{};
    RIME_STRUCT_INIT(RimeModule, m);
    m.module_name = "levers";
    m.get_api = []() -> RimeCustomApi* { return reinterpret_cast<RimeCustomApi*>(fakeLevers()); };
    return m;
  }();
  return &module;
}

RimeApiTable makeTable(bool later) {
  RimeApiTable t{};
  RimeApi& b = t.base;
  b.data_size = later ? kRimeApiTableFullDataSize : kRimeApi185DataSize;
  b.setup = [](RimeTraits* traits) {
    fake->calls.push_back("setup");
    fake->setupAppName = traits->app_name ? traits->app_name : "(none)";
    fake->setupCodeName = traits->distribution_code_name;
    fake->setupVersion = traits->distribution_version;
    fake->setupLogDir = traits->log_dir ? traits->log_dir : "(none)";
    fake->setupLogLevel = traits->min_log_level;
    fake->setupModules.clear();
    for (const char** m = traits->modules; m && *m; ++m) fake->setupModules.emplace_back(*m);
  };
  b.initialize = [](RimeTraits*) { fake->calls.push_back("initialize"); };
  b.finalize = []() { fake->calls.push_back("finalize"); };
  b.run_task = [](const char* task) -> Bool {
    fake->calls.push_back(std::string("task:") + task);
    return True;
  };
  b.deploy = []() -> Bool { return True; };
  b.create_session = []() -> RimeSessionId {
    RimeSessionId id = fake->next++;
    fake->sessions[id];
    return id;
  };
  b.destroy_session = [](RimeSessionId id) -> Bool { return fake->sessions.erase(id) > 0; };
  b.select_schema = [](RimeSessionId, const char* schema) -> Bool {
    return std::strcmp(schema, "broken") != 0;
  };
  b.set_option = [](RimeSessionId, const char* option, Bool value) {
    fake->options.emplace_back(option, value != False);
  };
  b.process_key = [](RimeSessionId id, int key, int) -> Bool {
    fake->keys.emplace_back(id, key);
    FakeSession& s = sessionOf(id);
    if (key == ' ' && s.spaceCommits && !s.candidates.empty()) {
      s.commit = s.candidates.front().text;
      setInputOf(s, "");
      return True;
    }
    if (key > ' ' && key < 0x7f) {
      setInputOf(s, s.input + static_cast<char>(key));
      return True;
    }
    return False;
  };
  b.clear_composition = [](RimeSessionId id) {
    fake->calls.push_back("clear");
    setInputOf(sessionOf(id), "");
  };
  b.get_commit = [](RimeSessionId id, RimeCommit* commit) -> Bool {
    FakeSession& s = sessionOf(id);
    if (s.commit.empty()) return False;
    commit->text = copy(s.commit);
    s.commit.clear();
    return True;
  };
  b.free_commit = [](RimeCommit* commit) -> Bool {
    std::free(commit->text);
    return True;
  };
  b.get_context = [](RimeSessionId id, RimeContext* context) -> Bool {
    const FakeSession& s = sessionOf(id);
    context->composition = {s.length, s.cursor, s.selStart, s.selEnd, copy(s.preedit)};
    const int page = s.pageSize > 0 ? s.highlighted / s.pageSize : 0;
    const int first = page * s.pageSize;
    const int count = std::max(0, std::min<int>(s.pageSize, static_cast<int>(s.candidates.size()) - first));
    context->menu = {};
    context->menu.page_size = s.pageSize;
    context->menu.page_no = page;
    context->menu.highlighted_candidate_index = s.highlighted - first;
    context->menu.num_candidates = count;
    context->menu.candidates = count ? new RimeCandidate[static_cast<std::size_t>(count)] : nullptr;
    for (int i = 0; i < count; ++i) {
      const auto& c = s.candidates[static_cast<std::size_t>(first + i)];
      context->menu.candidates[i] = {copy(c.text), c.comment.empty() ? nullptr : copy(c.comment), nullptr};
    }
    context->commit_text_preview = s.commitPreview.empty() ? nullptr : copy(s.commitPreview);
    return True;
  };
  b.free_context = [](RimeContext* context) -> Bool {
    std::free(context->composition.preedit);
    for (int i = 0; i < context->menu.num_candidates; ++i) {
      std::free(context->menu.candidates[i].text);
      std::free(context->menu.candidates[i].comment);
    }
    delete[] context->menu.candidates;
    std::free(context->commit_text_preview);
    return True;
  };
  b.get_input = [](RimeSessionId id) -> const char* {
    auto found = fake->sessions.find(id);
    return found == fake->sessions.end() ? nullptr : found->second.input.c_str();
  };
  b.get_caret_pos = [](RimeSessionId id) -> std::size_t { return sessionOf(id).caret; };
  b.select_candidate = [](RimeSessionId id, std::size_t index) -> Bool {
    FakeSession& s = sessionOf(id);
    if (index >= s.candidates.size()) return False;
    s.commit = s.candidates[index].text;
    setInputOf(s, "");
    return True;
  };
  b.candidate_list_from_index = [](RimeSessionId id, RimeCandidateListIterator* it, int index) -> Bool {
    it->ptr = &sessionOf(id);
    it->index = index - 1;
    return True;
  };
  b.candidate_list_next = [](RimeCandidateListIterator* it) -> Bool {
    auto* s = static_cast<FakeSession*>(it->ptr);
    ++it->index;
    if (it->index < 0 || static_cast<std::size_t>(it->index) >= s->candidates.size()) return False;
    it->candidate.text = s->candidates[static_cast<std::size_t>(it->index)].text.data();
    return True;
  };
  b.candidate_list_end = [](RimeCandidateListIterator*) {};
  b.get_schema_list = [](RimeSchemaList* list) -> Bool {
    list->size = 2;
    list->list = new RimeSchemaListItem[2]{{copy("luna_pinyin_t9"), copy("T9"), nullptr},
                                          {copy("plain"), copy("Plain"), nullptr}};
    return True;
  };
  b.free_schema_list = [](RimeSchemaList* list) {
    for (std::size_t i = 0; i < list->size; ++i) {
      std::free(list->list[i].schema_id);
      std::free(list->list[i].name);
    }
    delete[] list->list;
  };
  b.find_module = [](const char* name) -> RimeModule* {
    return std::strcmp(name, "levers") == 0 ? fakeLeversModule() : nullptr;
  };
  b.get_sync_dir = []() -> const char* { return fake->syncDir.c_str(); };
  if (later) {
    t.set_input = [](RimeSessionId id, const char* input) -> Bool {
      fake->calls.push_back(std::string("set_input:") + input);
      setInputOf(sessionOf(id), input);
      return True;
    };
    t.highlight_candidate = [](RimeSessionId id, std::size_t index) -> Bool {
      FakeSession& s = sessionOf(id);
      if (index >= s.candidates.size()) return False;
      s.highlighted = static_cast<int>(index);
      fake->lookup(s);  // the script may reshape the composition for it
      s.highlighted = static_cast<int>(index);
      return True;
    };
  }
  return t;
}

class RimeEngineFakeTable : public ::testing::Test {
 protected:
  void SetUp() override { fake = &state_; }
  void TearDown() override {
    engine_.reset();
    fake = nullptr;
  }
  // Starts an engine over a table with (later) or without the later members.
  RimeEngine& start(bool later, const char* schema = "plain") {
    table_ = makeTable(later);
    state_.sessions.clear();
    state_.next = 1;  // the main session is 1, a preview 2
    fs::create_directories(dir_ / "shared");
    engine_ = RimeEngine::create(dir_ / "shared", dir_ / "user", &table_);
    EXPECT_NE(engine_, nullptr);
    EXPECT_TRUE(engine_->openSession(schema));
    return *engine_;
  }
  FakeSession& main() { return state_.sessions.at(1); }
  // Keys sent to a session, BackSpace included.
  std::vector<int> keysOf(RimeSessionId id) const {
    std::vector<int> keys;
    for (const auto& [session, key] : state_.keys) {
      if (session == id) keys.push_back(key);
    }
    return keys;
  }

  Fake state_;
  test::TempDir dir_;
  RimeApiTable table_{};
  std::unique_ptr<RimeEngine> engine_;
};

TEST_F(RimeEngineFakeTable, StartHandsLibrimeTheTraitsAndRunsTheInstallationUpdateOnce) {
  start(false);
  EXPECT_EQ(state_.setupCodeName, "VexoInput");
  EXPECT_EQ(state_.setupVersion, "1");
  EXPECT_EQ(state_.setupLogLevel, 2);
  EXPECT_EQ(state_.setupLogDir, "");
  EXPECT_EQ(state_.setupModules, (std::vector<std::string>{"default", "levers", "plugins"}));
  // Only the first setup of a process names the app (ctest runs each case in
  // a process of its own; run in one process, earlier cases took it).
  const auto* unit = ::testing::UnitTest::GetInstance();
  if (unit->successful_test_count() + unit->failed_test_count() == 0) {
    EXPECT_EQ(state_.setupAppName, "vexo.input");
  }
  EXPECT_EQ(state_.calls, (std::vector<std::string>{"setup", "initialize", "task:installation_update"}));
  engine_->close();
  EXPECT_EQ(state_.calls.back(), "finalize");

  // The second start: logging is not set up again, and an existing
  // installation file needs no update.
  dir_.write("user/installation.yaml", "installation_id: \"x\"\n");
  state_.calls.clear();
  engine_ = RimeEngine::create(dir_ / "shared", dir_ / "user", &table_);
  ASSERT_NE(engine_, nullptr);
  EXPECT_EQ(state_.setupAppName, "(none)");
  EXPECT_EQ(state_.calls, (std::vector<std::string>{"setup", "initialize"}));
}

TEST_F(RimeEngineFakeTable, AMemberCountsOnlyWhenTheDeclaredSizeCoversIt) {
  RimeApiTable table = makeTable(true);
  EXPECT_TRUE(rimeApiHas(table, &RimeApiTable::set_input));
  table.base.data_size = kRimeApi185DataSize;  // set, but past the declared end
  EXPECT_FALSE(rimeApiHas(table, &RimeApiTable::set_input));
  table.base.data_size = static_cast<int>(offsetof(RimeApiTable, set_input) + sizeof(void*) - sizeof(int) - 1);
  EXPECT_FALSE(rimeApiHas(table, &RimeApiTable::set_input));  // covers it only in part
  table.base.data_size += 1;
  EXPECT_TRUE(rimeApiHas(table, &RimeApiTable::set_input));
  EXPECT_FALSE(rimeApiHas(table, &RimeApiTable::highlight_candidate));
  table.base.data_size = kRimeApiTableFullDataSize;
  table.set_input = nullptr;
  EXPECT_FALSE(rimeApiHas(table, &RimeApiTable::set_input));
}

TEST_F(RimeEngineFakeTable, ReplaceInputNeedsSetInput) {
  for (bool later : {false, true}) {
    RimeEngine& engine = start(later);
    engine.key('x');
    main().commit = "pending";
    engine.key('y');
    EXPECT_EQ(engine.replaceInput("nihao"), later);
    EXPECT_EQ(engine.input(), later ? "nihao" : "xy");
    EXPECT_EQ(engine.takeCommit(), later ? "" : "pending");  // replacing clears first
    engine_.reset();
  }
}

TEST_F(RimeEngineFakeTable, LearningOffSendsOneBackSpaceAfterAnEmptyingCommit) {
  struct Case {
    bool learning;
    std::vector<int> keys;
  };
  for (const Case& c : {Case{false, {'a', 0xff08}}, Case{true, {'a'}}}) {
    state_.keys.clear();
    RimeEngine& engine = start(false);
    engine.setLearningEnabled(c.learning);
    engine.key('a');
    main().candidates = {{"啊", ""}};
    EXPECT_TRUE(engine.select(0));
    EXPECT_EQ(engine.takeCommit(), "啊");
    EXPECT_EQ(keysOf(1), c.keys) << c.learning;
    engine_.reset();
  }
}

TEST_F(RimeEngineFakeTable, PartialSelectionCommitsTheFrontAndKeepsTheRest) {
  state_.lookup = [](FakeSession& s) {
    if (s.input != "nihaoma") return;
    s.candidates = {{"你好吗", ""}, {"你好", ""}, {"你", ""}};
    if (s.highlighted == 1) {  // 你好 covers "nihao"; "ma" stays
      s.preedit = "你好ma";
      s.length = s.cursor = 8;
      s.selEnd = 6;
    } else {
      s.preedit = s.input;
      s.length = s.cursor = s.selEnd = 7;
    }
  };
  RimeEngine& engine = start(true);
  engine.key('x');
  ASSERT_TRUE(engine.replaceInput("nihaoma"));
  EXPECT_EQ(engine.remainingInputAfterHighlight(1), "ma");
  EXPECT_EQ(engine.remainingInputAfterHighlight(0), std::nullopt);  // covers everything
  EXPECT_EQ(engine.remainingInputAfterHighlight(7), std::nullopt);  // no such candidate

  ASSERT_TRUE(engine.replaceInput("nihaoma"));
  state_.calls.clear();
  EXPECT_TRUE(engine.select(1));
  EXPECT_EQ(state_.calls, (std::vector<std::string>{"clear", "set_input:ma"}));
  EXPECT_EQ(engine.input(), "ma");
  EXPECT_EQ(engine.takeCommit(), "你好");
}

TEST_F(RimeEngineFakeTable, PreviewSetsPlainCodesAndReplaysTheRest) {
  struct Case {
    const char* code;
    bool later;
    bool setsInput;
  };
  const Case cases[] = {
      {"nihao", true, true},      {"ni3hao;'", true, true}, {"Nihao", true, false},
      {"ni hao", true, false},    {"nihao", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    state_.keys.clear();
    state_.calls.clear();
    RimeEngine& engine = start(c.later);
    engine.key('m');
    EXPECT_TRUE(engine.preparePreview(c.code));
    const RimeSessionId preview = 2;
    const bool setInput = std::find(state_.calls.begin(), state_.calls.end(),
                                    std::string("set_input:") + c.code) != state_.calls.end();
    EXPECT_EQ(setInput, c.setsInput);
    std::vector<int> expected;
    if (!c.setsInput) {
      for (char byte : std::string(c.code)) expected.push_back(byte);
    }
    EXPECT_EQ(keysOf(preview), expected);
    std::string typed = c.code;  // the scripted engine ignores spaces
    typed.erase(std::remove(typed.begin(), typed.end(), ' '), typed.end());
    EXPECT_EQ(state_.sessions.at(preview).input, typed);
    EXPECT_EQ(engine.input(), "m");
    engine_.reset();
  }
}

TEST_F(RimeEngineFakeTable, APreviewThatCannotSelectItsSchemaIsDropped) {
  RimeEngine& engine = start(true);
  EXPECT_FALSE(engine.openSession("broken"));
  EXPECT_FALSE(engine.preparePreview("ni"));
  EXPECT_EQ(state_.sessions.size(), 1u);  // only the main session is left
  EXPECT_TRUE(engine.previewCandidates("ni").empty());
}

TEST_F(RimeEngineFakeTable, PreviewReadingsAndCompleteCandidates) {
  state_.lookup = [](FakeSession& s) {
    if (s.input.empty()) return;
    s.candidates = {{"十一", ""}, {"时", ""}, {"是", ""}, {"事", ""}, {"使", ""}, {"诗意", ""}, {"石", ""}};
    // Every candidate but 诗意 (index 5) covers only part of the input.
    const bool whole = s.highlighted == 0 || s.highlighted == 5;
    s.selEnd = whole ? s.length : 3;
    s.commitPreview = s.candidates[static_cast<std::size_t>(s.highlighted)].text;
    s.preedit = "reading " + std::to_string(s.highlighted);
  };
  RimeEngine& engine = start(true);
  engine.key('m');
  EXPECT_EQ(engine.previewReading("shiyi", "时", 1), "reading 1");
  EXPECT_EQ(engine.previewReading("shiyi", "诗意", -1), "reading 5");  // found by title, page 1
  EXPECT_EQ(engine.previewReading("shiyi", "时", 2), std::nullopt);     // another candidate there
  EXPECT_EQ(engine.previewReading("shiyi", "无", -1), std::nullopt);
  EXPECT_EQ(engine.previewCompleteCandidates("shiyi", {0, 1, 5, -1, 40}),
            (std::map<std::int64_t, std::string>{{0, "十一"}, {5, "诗意"}}));
  EXPECT_TRUE(engine.previewCompleteCandidates("shiyi", {}).empty());
  EXPECT_EQ(engine.input(), "m");
  engine_.reset();

  RimeEngine& old = start(false);  // no highlight: no readings, no completions
  old.key('m');
  EXPECT_EQ(old.previewReading("shiyi", "时", 1), std::nullopt);
  EXPECT_TRUE(old.previewCompleteCandidates("shiyi", {0, 5}).empty());
}

struct PreeditCase {
  const char* schema;
  const char* preedit;
  int length, selEnd;
  const char* comment;
  int highlighted;  // 1 lies outside the one-candidate menu
  const char* expected;
};

TEST_F(RimeEngineFakeTable, NineKeyPreeditsSpellReadingsAndDigits) {
  const PreeditCase cases[] = {
      {"luna_pinyin_t9", "你64", 5, 3, "  ni \n", 0, "ni [mno][ghi]"},
      {"luna_pinyin_t9", "你64", 5, 3, "ni", 1, "你[mno][ghi]"},
      {"luna_pinyin_t9", "64", 2, 0, "", 0, "[mno][ghi]"},
      {"luna_pinyin_t9", "你好", 6, 6, "nǐ hǎo", 0, "nǐ hǎo"},
      {"ice_t9", "9426", 4, 0, " \t", 0, "[wxyz][ghi][abc][mno]"},
      {"wanxiang_t9", "x", 1, 1, "nǐ〔注〕 hǎo〔x", 0, "ni hao〔x"},
      {"wanxiang_t9", "x", 1, 1, "〔a〔b〕c〕dé2", 0, "c〕de[abc]"},
      {"luna_pinyin", "ni 64", 5, 3, "comment", 0, "ni 64"},
      {"wanxiang", "〔x〕nǐ", 8, 8, "", 0, "〔x〕nǐ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.preedit);
    RimeEngine& engine = start(false, c.schema);
    RimeCandidate candidate{const_cast<char*>("候选"), const_cast<char*>(c.comment), nullptr};
    RimeContext context{};
    RIME_STRUCT_INIT(RimeContext, context);
    context.composition = {c.length, c.length, 0, c.selEnd, const_cast<char*>(c.preedit)};
    context.menu.num_candidates = 1;
    context.menu.candidates = &candidate;
    context.menu.highlighted_candidate_index = c.highlighted;
    EXPECT_EQ(engine.preeditFromContext(context), c.expected);
    engine_.reset();
  }
}

TEST_F(RimeEngineFakeTable, TraditionalOutputSetsEachFamilysOptions) {
  struct Case {
    const char* schema;
    std::vector<std::pair<std::string, bool>> options;
    const char* transform;  // expected outputText("国家") or "" for untouched
  };
  const Case cases[] = {
      {"wanxiang_pro", {{"s2hk", false}, {"s2tw", false}, {"s2s", false}, {"s2t", true}}, "国家"},
      {"ice", {{"traditionalization", true}}, "国家"},
      {"double_pinyin_flypy",
       {{"simplification", false}, {"zh_hant_hk", false}, {"zh_hant_tw", false}, {"zh_hant", true},
        {"zh_hans", false}, {"zh_simp", false}},
       "国家"},
      {"wanxiangish", {}, "國家"},
      {"icecream", {}, "國家"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    RimeEngine& engine = start(false, c.schema);
    state_.options.clear();
    engine.setTraditional(true);
    EXPECT_EQ(state_.options, c.options);
    EXPECT_EQ(engine.outputText("国家"), c.transform);
    engine_.reset();
  }
}

TEST_F(RimeEngineFakeTable, SyncWalksOnlyInstallationFoldersAndRefusesACutPath) {
  RimeEngine& engine = start(false);
  state_.syncDir = (dir_ / "sync").string();
  dir_.write("sync/phone/luna_pinyin.userdb.txt", "x");
  dir_.write("sync/phone/terra_pinyin.userdb.txt", "x");
  dir_.write("sync/phone/notes.txt", "x");
  dir_.write("sync/phone/deeper/cangjie5.userdb.txt", "x");
  dir_.write("sync/top.userdb.txt", "x");
  fs::create_directories(dir_ / "user/terra_pinyin.userdb");  // present: not restored
  state_.calls.clear();
  EXPECT_TRUE(engine.sync());
  EXPECT_EQ(state_.restored, std::vector<std::string>{(dir_ / "sync/phone/luna_pinyin.userdb.txt").string()});
  EXPECT_EQ(state_.calls, (std::vector<std::string>{"task:installation_update", "task:user_dict_sync"}));
  EXPECT_FALSE(engine.hasSession());

  // A path that fills the whole buffer arrives without a terminator (as
  // strncpy leaves it) and would name another folder once cut.
  table_.base.data_size = kRimeApiTableFullDataSize;
  table_.get_sync_dir_s = [](char* buffer, std::size_t size) {
    std::memset(buffer, 'a', size);
  };
  state_.restored.clear();
  EXPECT_FALSE(engine.sync());
  EXPECT_TRUE(state_.restored.empty());
}

}  // namespace
}  // namespace vexo
