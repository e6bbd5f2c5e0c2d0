// What the suites that run Lua filters inside a real librime share: the
// process's HOME and XDG folders moved into a fresh temporary folder (so the
// models' cache folder, socket and marker are the suite's own) and one
// librime deployed there, made by a suite's SetUpTestSuite so that the
// program's other suites never start librime; and a session that types keys
// and reads candidates.
#pragma once

#include <gtest/gtest.h>
#include <rime_api.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "kit/RimeTestEnvironment.h"
#include "kit/TempDir.h"

namespace vexo::test {

class RimeLuaSuite {
 public:
  explicit RimeLuaSuite(RimeTestSetup setup) {
    for (const char* variable : {"HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"}) {
      const std::filesystem::path folder = root_ / (variable == std::string("HOME") ? "home" : variable);
      std::filesystem::create_directories(folder);
      environment_.push_back(std::make_unique<ScopedEnv>(variable, folder.string()));
    }
    rime_ = std::make_unique<RimeTestEnvironment>(std::move(setup));
    rime_->SetUp();
  }

  ~RimeLuaSuite() {
    rime_->TearDown();
    environment_.clear();
  }

  RimeLuaSuite(const RimeLuaSuite&) = delete;
  RimeLuaSuite& operator=(const RimeLuaSuite&) = delete;

  const std::filesystem::path& userFolder() const { return rime_->userFolder(); }

  // Deploys again after the suite changed the user folder (an installer's
  // patch files and scripts); sessions made afterwards see the change.
  void redeploy() {
    RimeApi* api = rime_get_api();
    ASSERT_TRUE(api->start_maintenance(True));
    api->join_maintenance_thread();
  }

 private:
  TempDir root_;
  std::vector<std::unique_ptr<ScopedEnv>> environment_;
  std::unique_ptr<RimeTestEnvironment> rime_;
};

// A candidate as the front end shows it.
struct ShownCandidate {
  std::string text;
  std::string comment;
  friend bool operator==(const ShownCandidate&, const ShownCandidate&) = default;
  friend std::ostream& operator<<(std::ostream& out, const ShownCandidate& candidate) {
    out << candidate.text;
    if (!candidate.comment.empty()) out << " (" << candidate.comment << ")";
    return out;
  }
};

inline std::vector<std::string> textsOf(const std::vector<ShownCandidate>& candidates) {
  std::vector<std::string> texts;
  for (const ShownCandidate& candidate : candidates) texts.push_back(candidate.text);
  return texts;
}

// One librime session on one schema, destroyed with the object.
class RimeLuaSession {
 public:
  explicit RimeLuaSession(const std::string& schema) : session_(RimeCreateSession()) {
    EXPECT_NE(session_, 0u);
    EXPECT_TRUE(RimeSelectSchema(session_, schema.c_str())) << schema;
  }
  ~RimeLuaSession() { RimeDestroySession(session_); }
  RimeLuaSession(const RimeLuaSession&) = delete;
  RimeLuaSession& operator=(const RimeLuaSession&) = delete;

  void setOption(const std::string& option, bool value) { RimeSetOption(session_, option.c_str(), value); }
  bool option(const std::string& option) { return RimeGetOption(session_, option.c_str()); }

  // Applies the schema again, as the schema menu does: new processors, and
  // the schema's option resets.
  void selectSchema(const std::string& schema) { EXPECT_TRUE(RimeSelectSchema(session_, schema.c_str())) << schema; }

  // One key event as a front end sends it (librime's key_table.h masks);
  // whether a processor took it.
  bool processKey(int keycode, int mask = 0) { return RimeProcessKey(session_, keycode, mask); }

  // Clears the composition, types `keys` and returns the first page.
  std::vector<ShownCandidate> type(const std::string& keys) {
    clear();
    return typeMore(keys);
  }

  // Types `keys` after what is being composed; returns the first page.
  std::vector<ShownCandidate> typeMore(const std::string& keys) {
    for (char key : keys) press(key);
    return page();
  }

  // One key by its X11 key code (0xff08 is BackSpace).
  void press(int keycode) { EXPECT_TRUE(RimeProcessKey(session_, keycode, 0)) << keycode; }

  // Drops the composition, as Escape does.
  void clear() { RimeClearComposition(session_); }

  std::vector<ShownCandidate> page() {
    std::vector<ShownCandidate> shown;
    RimeContext context{};
    RIME_STRUCT_INIT(RimeContext, context);
    if (!RimeGetContext(session_, &context)) {
      ADD_FAILURE() << "no context";
      return shown;
    }
    for (int i = 0; i < context.menu.num_candidates; ++i) {
      const RimeCandidate& candidate = context.menu.candidates[i];
      shown.push_back({candidate.text, candidate.comment ? candidate.comment : ""});
    }
    RimeFreeContext(&context);
    return shown;
  }

  // The first `limit` candidates of the whole menu, over every page.
  std::vector<ShownCandidate> candidates(std::size_t limit) {
    std::vector<ShownCandidate> shown;
    RimeCandidateListIterator iterator{};
    if (!RimeCandidateListBegin(session_, &iterator)) return shown;
    while (shown.size() < limit && RimeCandidateListNext(&iterator)) {
      shown.push_back({iterator.candidate.text, iterator.candidate.comment ? iterator.candidate.comment : ""});
    }
    RimeCandidateListEnd(&iterator);
    return shown;
  }

  // Selects a candidate of the current page; returns what was committed.
  std::string select(std::size_t index) {
    EXPECT_TRUE(rime_get_api()->select_candidate_on_current_page(session_, index));
    std::string text;
    RimeCommit commit{};
    RIME_STRUCT_INIT(RimeCommit, commit);
    if (RimeGetCommit(session_, &commit)) {
      text = commit.text ? commit.text : "";
      RimeFreeCommit(&commit);
    }
    return text;
  }

  // Selects the candidate at `index` of the whole menu; whether librime
  // took it. A selection that completes the input commits it.
  bool selectAt(std::size_t index) { return rime_get_api()->select_candidate(session_, index); }

  // What is still being composed.
  std::string input() {
    const char* input = rime_get_api()->get_input(session_);
    return input ? input : "";
  }

 private:
  RimeSessionId session_;
};

}  // namespace vexo::test
