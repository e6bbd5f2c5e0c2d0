// The "varpage" module in real librime sessions over the fixture schemas
// (20 candidates for the input "a", five per page).
#include <gtest/gtest.h>
#include <rime/composition.h>
#include <rime/context.h>
#include <rime/menu.h>
#include <rime/service.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "RimeEngineEnvironment.h"

namespace vexo::test {
namespace {

constexpr int kPageUp = 0xff55;
constexpr int kPageDown = 0xff56;
constexpr int kDown = 0xff54;
constexpr int kShift = 1 << 0;
constexpr int kAlt = 1 << 3;
constexpr int kSuper = 1 << 26;
constexpr int kRelease = 1 << 30;

// Consecutive pages from index 0 with the given sizes.
struct Layout {
  std::vector<size_t> sizes;
  std::atomic<int> calls{0};
};

Bool layoutResolver(void* object, RimeSessionId, size_t index, rime_varpage_page* page) {
  auto* layout = static_cast<Layout*>(object);
  ++layout->calls;
  size_t start = 0;
  for (size_t size : layout->sizes) {
    if (index < start + size) {
      page->start = start;
      page->count = size;
      return True;
    }
    start += size;
  }
  return False;
}

// The same answer for every index.
struct FixedAnswer {
  Bool ok;
  size_t start;
  size_t count;
};

Bool fixedResolver(void* object, RimeSessionId, size_t, rime_varpage_page* page) {
  const auto* answer = static_cast<const FixedAnswer*>(object);
  page->start = answer->start;
  page->count = answer->count;
  return answer->ok;
}

class VarPage : public ::testing::Test {
 protected:
  void SetUp() override {
    api_ = varPageApi();
    ASSERT_NE(api_, nullptr);
  }

  void TearDown() override {
    for (RimeSessionId id : sessions_) {
      rime()->destroy_session(id);
    }
  }

  // A session on `schema` with "a" typed: 20 candidates, index 0 highlighted.
  RimeSessionId composing(const char* schema = "tiny") {
    RimeSessionId id = rime()->create_session();
    EXPECT_NE(id, 0u);
    sessions_.push_back(id);
    EXPECT_TRUE(rime()->select_schema(id, schema));
    // No editor in the fixture schemas: a selection commits at once.
    rime()->set_option(id, "_auto_commit", True);
    EXPECT_TRUE(rime()->process_key(id, 'a', 0));
    EXPECT_EQ(highlighted(id), 0u);
    return id;
  }

  void destroy(RimeSessionId id) {
    rime()->destroy_session(id);
    std::erase(sessions_, id);
  }

  void moveTo(RimeSessionId id, size_t index) {
    while (highlighted(id) < index) {
      ASSERT_TRUE(press(id, kDown));
    }
    ASSERT_EQ(highlighted(id), index);
  }

  static bool press(RimeSessionId id, int key, int mask = 0) {
    return rime()->process_key(id, key, mask) == True;
  }

  // The absolute index of the highlighted candidate.
  static size_t highlighted(RimeSessionId id) {
    RimeContext context{};
    RIME_STRUCT_INIT(RimeContext, context);
    EXPECT_TRUE(rime()->get_context(id, &context));
    size_t index = static_cast<size_t>(context.menu.page_no) * context.menu.page_size +
                   context.menu.highlighted_candidate_index;
    rime()->free_context(&context);
    return index;
  }

  static std::string property(RimeSessionId id, const char* name) {
    char buffer[64] = {};
    return rime()->get_property(id, name, buffer, sizeof buffer) ? buffer : "";
  }

  static std::string committed(RimeSessionId id) {
    RimeCommit commit{};
    RIME_STRUCT_INIT(RimeCommit, commit);
    if (!rime()->get_commit(id, &commit)) {
      return "";
    }
    std::string text = commit.text ? commit.text : "";
    rime()->free_commit(&commit);
    return text;
  }

  static bool composingNow(RimeSessionId id) {
    RimeContext context{};
    RIME_STRUCT_INIT(RimeContext, context);
    EXPECT_TRUE(rime()->get_context(id, &context));
    bool result = context.composition.length > 0;
    rime()->free_context(&context);
    return result;
  }

  // Candidates the menu has translated so far.
  static size_t translatedCount(RimeSessionId id) {
    auto session = rime::Service::instance().GetSession(id);
    auto& composition = session->context()->composition();
    return composition.empty() || !composition.back().menu ? 0
                                                           : composition.back().menu->candidate_count();
  }

  RimeVarPageApi* api_ = nullptr;
  std::vector<RimeSessionId> sessions_;
};

TEST_F(VarPage, WithoutBindingPagesInPagesOfTheSchemaSize) {
  struct Step {
    int key;
    size_t expected;
  };
  struct Case {
    const char* schema;
    size_t start;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"tiny", 0, {{kPageDown, 5}, {kPageDown, 10}, {kPageDown, 15}, {kPageDown, 15}, {kPageUp, 10}}},
      {"tiny", 2, {{kPageDown, 7}, {kPageUp, 2}, {kPageUp, 0}, {kPageUp, 0}}},
      {"tiny_cycle", 16, {{kPageDown, 0}, {kPageDown, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " from " + std::to_string(c.start));
    RimeSessionId id = composing(c.schema);
    moveTo(id, c.start);
    for (const Step& step : c.steps) {
      EXPECT_TRUE(press(id, step.key)) << "page keys are consumed";
      EXPECT_EQ(highlighted(id), step.expected);
    }
    EXPECT_EQ(property(id, "varpage.index"), "") << "unbound contexts get no properties";
    EXPECT_EQ(property(id, "varpage.source"), "");
  }
}

TEST_F(VarPage, ResolverLayoutsDecidePageTurns) {
  struct Case {
    const char* name;
    const char* schema;
    std::vector<size_t> layout;
    size_t start;
    int key;
    size_t expected;
    const char* source;  // "varpage.source" afterwards
  };
  const Case cases[] = {
      {"same offset on the next page", "tiny", {3, 5, 5, 5, 2}, 1, kPageDown, 4, "client"},
      {"clamped to a one-candidate page", "tiny", {3, 1, 16}, 2, kPageDown, 3, "client"},
      {"page up from the first page", "tiny", {3, 5, 5, 5, 2}, 1, kPageUp, 0, "client"},
      {"page up keeps the offset", "tiny", {3, 5, 5, 5, 2}, 5, kPageUp, 2, "client"},
      {"page up to a shorter page", "tiny", {2, 5, 5, 5, 3}, 6, kPageUp, 1, "client"},
      {"end of menu stays", "tiny", {5, 5, 5, 5}, 16, kPageDown, 16, ""},
      {"end of menu cycles", "tiny_cycle", {5, 5, 5, 5}, 16, kPageDown, 0, "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RimeSessionId id = composing(c.schema);
    Layout layout{c.layout};
    ASSERT_TRUE(api_->set_resolver(id, &layoutResolver, &layout));
    moveTo(id, c.start);
    EXPECT_TRUE(press(id, c.key));
    EXPECT_EQ(highlighted(id), c.expected);
    EXPECT_GT(layout.calls.load(), 0);
    EXPECT_EQ(property(id, "varpage.source"), c.source);
    if (*c.source) {
      EXPECT_EQ(property(id, "varpage.index"), std::to_string(c.expected));
    }
    EXPECT_TRUE(api_->clear_resolver(id));
  }
}

TEST_F(VarPage, RefusedPagesLeaveTheHighlightAndConsumeTheKey) {
  const size_t huge = std::numeric_limits<size_t>::max();
  struct Case {
    const char* name;
    FixedAnswer answer;
    bool capped;  // refused before the menu translates up to its end
  };
  const Case cases[] = {
      {"declined", {False, 0, 5}, false},
      {"empty page", {True, 0, 0}, false},
      {"past the menu", {True, 18, 5}, false},
      {"starting past the menu", {True, 40, 2}, false},
      {"overflowing", {True, huge - 1, 5}, true},
      {"count beyond the cap", {True, 0, RIME_VARPAGE_MAX_PAGE_COUNT + 1}, true},
      {"huge count", {True, 0, huge}, true},
      {"start far past the index", {True, 1 + RIME_VARPAGE_MAX_PAGE_COUNT + 1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RimeSessionId id = composing();
    ASSERT_TRUE(api_->set_resolver(id, &fixedResolver, const_cast<FixedAnswer*>(&c.answer)));
    moveTo(id, 1);
    const size_t translatedBefore = translatedCount(id);
    for (int key : {kPageDown, kPageUp}) {
      EXPECT_TRUE(press(id, key));
      EXPECT_EQ(highlighted(id), 1u);
    }
    EXPECT_TRUE(press(id, '1')) << "consumed, though no slot of a refused page is selected";
    EXPECT_TRUE(composingNow(id));
    EXPECT_EQ(property(id, "varpage.index"), "");
    EXPECT_EQ(property(id, "varpage.source"), "");
    if (c.capped) {
      // A hostile page must not make the menu translate everything.
      EXPECT_EQ(translatedCount(id), translatedBefore);
    }
  }
}

TEST_F(VarPage, SelectKeysCommitTheSlotOfTheCurrentPage) {
  struct Case {
    const char* name;
    const char* schema;
    std::vector<size_t> layout;  // empty: no binding
    size_t start;
    int pageDowns;
    int key;
    bool handled;
    const char* commit;  // "" : nothing committed
  };
  const Case cases[] = {
      {"slot on a client page", "tiny", {3, 5, 5, 5, 2}, 1, 1, '2', true, "w05"},
      {"slot past a client page's count", "tiny", {3, 5, 5, 5, 2}, 0, 0, '4', true, ""},
      {"slot 0 on the last client page", "tiny", {3, 5, 5, 5, 2}, 18, 0, '1', true, "w19"},
      {"fixed page: key 0 is slot 9, past the page", "tiny", {}, 0, 0, '0', true, ""},
      {"fixed page: digit", "tiny", {}, 0, 1, '3', true, "w08"},
      {"fixed page: keypad digit", "tiny", {}, 0, 0, 0xffb2, true, "w02"},
      {"select keys", "tiny_keys", {}, 0, 1, 'w', true, "w07"},
      {"digit that is not a select key", "tiny_keys", {}, 0, 0, '1', false, ""},
      {"select keys on a client page", "tiny_keys", {3, 5, 5, 5, 2}, 1, 1, 'e', true, "w06"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RimeSessionId id = composing(c.schema);
    Layout layout{c.layout};
    if (!c.layout.empty()) {
      ASSERT_TRUE(api_->set_resolver(id, &layoutResolver, &layout));
    }
    moveTo(id, c.start);
    for (int i = 0; i < c.pageDowns; ++i) {
      ASSERT_TRUE(press(id, kPageDown));
    }
    EXPECT_EQ(press(id, c.key), c.handled);
    EXPECT_EQ(committed(id), c.commit);
    EXPECT_EQ(composingNow(id), *c.commit == '\0');
  }
}

TEST_F(VarPage, AltSuperReleaseAndRawSegmentsAreLeftToOthers) {
  RimeSessionId id = composing();
  Layout layout{{3, 5, 5, 5, 2}};
  ASSERT_TRUE(api_->set_resolver(id, &layoutResolver, &layout));
  for (int mask : {kAlt, kSuper, kRelease, kRelease | kShift}) {
    SCOPED_TRACE(mask);
    for (int key : {kPageDown, kPageUp, int{'2'}}) {
      EXPECT_FALSE(press(id, key, mask));
      EXPECT_EQ(highlighted(id), 0u);
      EXPECT_TRUE(composingNow(id));
    }
  }
  EXPECT_EQ(layout.calls.load(), 0);

  // A segment tagged "raw" belongs to other processors.
  rime::Service::instance().GetSession(id)->context()->composition().back().tags.insert("raw");
  EXPECT_FALSE(press(id, kPageDown));
  EXPECT_FALSE(press(id, '1'));
  EXPECT_TRUE(composingNow(id));
}

TEST_F(VarPage, BindingArgumentsAndUnknownSessions) {
  Layout layout{{5}};
  RimeSessionId id = composing();
  EXPECT_FALSE(api_->set_resolver(id, nullptr, &layout));
  EXPECT_FALSE(api_->set_resolver(id + 1, &layoutResolver, &layout));
  EXPECT_FALSE(api_->set_resolver(0, &layoutResolver, &layout));
  EXPECT_FALSE(api_->clear_resolver(id)) << "never bound";
  EXPECT_FALSE(api_->clear_resolver(0));
}

TEST_F(VarPage, ClearingRemovesTheBindingAndClearsTheProperties) {
  RimeSessionId id = composing();
  Layout first{{3, 5, 5, 5, 2}};
  Layout second{{2, 2, 16}};
  ASSERT_TRUE(api_->set_resolver(id, &layoutResolver, &first));
  ASSERT_TRUE(api_->set_resolver(id, &layoutResolver, &second)) << "rebinding replaces";
  moveTo(id, 1);
  ASSERT_TRUE(press(id, kPageDown));
  EXPECT_EQ(highlighted(id), 3u);
  EXPECT_EQ(first.calls.load(), 0);
  EXPECT_EQ(property(id, "varpage.index"), "3");
  EXPECT_EQ(property(id, "varpage.source"), "client");

  EXPECT_TRUE(api_->clear_resolver(id));
  EXPECT_EQ(property(id, "varpage.index"), "");
  EXPECT_EQ(property(id, "varpage.source"), "");
  EXPECT_FALSE(api_->clear_resolver(id)) << "already cleared";

  const int calls = second.calls.load();
  ASSERT_TRUE(press(id, kPageDown));
  EXPECT_EQ(highlighted(id), 8u) << "fixed pages again";
  EXPECT_EQ(second.calls.load(), calls);
  EXPECT_EQ(property(id, "varpage.index"), "");
}

TEST_F(VarPage, ContextChangesKeepTheIndexAndAnEmptyCompositionClears) {
  RimeSessionId id = composing();
  Layout layout{{3, 5, 5, 5, 2}};
  ASSERT_TRUE(api_->set_resolver(id, &layoutResolver, &layout));
  moveTo(id, 1);
  ASSERT_TRUE(press(id, kPageDown));
  EXPECT_EQ(property(id, "varpage.index"), "4");

  // Typing on rebuilds the menu: the index follows, the source stays.
  ASSERT_TRUE(press(id, 'a'));
  EXPECT_EQ(property(id, "varpage.index"), "0");
  EXPECT_EQ(property(id, "varpage.source"), "client");

  rime()->clear_composition(id);
  EXPECT_EQ(property(id, "varpage.index"), "");
  EXPECT_EQ(property(id, "varpage.source"), "");
}

TEST_F(VarPage, EndedSessionsLoseTheirBindings) {
  Layout old{{3, 5, 5, 5, 2}};
  RimeSessionId ended = composing();
  ASSERT_TRUE(api_->set_resolver(ended, &layoutResolver, &old));
  destroy(ended);
  EXPECT_TRUE(api_->clear_resolver(ended)) << "not yet dropped: true, and no property written";
  EXPECT_FALSE(api_->clear_resolver(ended));

  ended = composing();
  ASSERT_TRUE(api_->set_resolver(ended, &layoutResolver, &old));
  destroy(ended);
  // A new session may reuse the old session's and context's addresses; the
  // old resolver must not serve it, and binding it sweeps the ended one.
  RimeSessionId fresh = composing();
  moveTo(fresh, 1);
  ASSERT_TRUE(press(fresh, kPageDown));
  EXPECT_EQ(highlighted(fresh), 6u);
  EXPECT_EQ(old.calls.load(), 0);
  Layout current{{2, 18}};
  ASSERT_TRUE(api_->set_resolver(fresh, &layoutResolver, &current));
  EXPECT_FALSE(api_->clear_resolver(ended)) << "swept";
  EXPECT_TRUE(api_->clear_resolver(fresh));
}

TEST_F(VarPage, ContextChangeSweepsEndedSessions) {
  RimeSessionId other = composing();
  Layout old{{5}};
  RimeSessionId ended = composing();
  ASSERT_TRUE(api_->set_resolver(ended, &layoutResolver, &old));
  destroy(ended);
  // Any context's change sweeps, bound or not.
  ASSERT_TRUE(press(other, 'a'));
  EXPECT_FALSE(api_->clear_resolver(ended));
}

TEST_F(VarPage, BindingWhileTheSwitcherIsShownServesTheMainContext) {
  constexpr int kF4 = 0xffc1;
  constexpr int kEscape = 0xff1b;
  RimeSessionId id = composing();
  moveTo(id, 1);
  rime::Context* main = rime::Service::instance().GetSession(id)->context();
  ASSERT_TRUE(press(id, kF4));
  ASSERT_NE(rime::Service::instance().GetSession(id)->context(), main) << "the switcher is shown";
  Layout layout{{3, 5, 5, 5, 2}};
  ASSERT_TRUE(api_->set_resolver(id, &layoutResolver, &layout));
  ASSERT_TRUE(press(id, kEscape));
  ASSERT_TRUE(composingNow(id));
  ASSERT_EQ(highlighted(id), 1u);
  ASSERT_TRUE(press(id, kPageDown));
  EXPECT_EQ(highlighted(id), 4u);
  EXPECT_EQ(property(id, "varpage.source"), "client");
}

// Holds the first resolver call until the host's clear_resolver returns or a
// second has passed; a clear that returned meanwhile raced the key.
struct Gate {
  Layout layout{{3, 5, 5, 5, 2}};
  std::atomic<bool> entered{false};
  std::atomic<bool> cleared{false};
  std::atomic<bool> clearedDuringKey{false};
};

Bool gatedResolver(void* object, RimeSessionId id, size_t index, rime_varpage_page* page) {
  auto* gate = static_cast<Gate*>(object);
  if (!gate->entered.exchange(true)) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!gate->cleared.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    gate->clearedDuringKey = gate->cleared.load();
  }
  return layoutResolver(&gate->layout, id, index, page);
}

TEST_F(VarPage, ClearingFromAnotherThreadWaitsForTheKeyBeingProcessed) {
  RimeSessionId id = composing();
  moveTo(id, 1);
  Gate gate;
  ASSERT_TRUE(api_->set_resolver(id, &gatedResolver, &gate));
  std::thread host([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!gate.entered.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(api_->clear_resolver(id));
    gate.cleared = true;
  });
  EXPECT_TRUE(press(id, kPageDown));
  host.join();
  EXPECT_FALSE(gate.clearedDuringKey.load());
  EXPECT_EQ(highlighted(id), 4u);
  EXPECT_EQ(property(id, "varpage.index"), "") << "cleared after the key published";
  EXPECT_EQ(property(id, "varpage.source"), "");
}

TEST_F(VarPage, HostApiOnAnotherThreadWhileKeysAreProcessed) {
  RimeSessionId id = composing();
  Layout layout{{3, 5, 5, 5, 2}};
  std::atomic<bool> stop{false};
  std::thread host([&] {
    while (!stop.load()) {
      api_->set_resolver(id, &layoutResolver, &layout);
      api_->clear_resolver(id);
    }
  });
  for (int round = 0; round < 300; ++round) {
    EXPECT_TRUE(press(id, kPageDown));
    EXPECT_TRUE(press(id, kPageUp));
    if (round % 50 == 0) {
      rime()->clear_composition(id);
      EXPECT_TRUE(press(id, 'a'));
    }
  }
  stop = true;
  host.join();
  EXPECT_TRUE(composingNow(id));
}

}  // namespace
}  // namespace vexo::test
