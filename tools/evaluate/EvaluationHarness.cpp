#include "EvaluationHarness.h"

#include <time.h>

#include <algorithm>
#include <sstream>
#include <utility>

#include "support/File.h"
#include "vexo_keyrec_tools.h"

namespace fs = std::filesystem;

namespace vexo::evaluate {

// Hands every line to the engine and keeps it with its reply and the time
// the engine took.
class EvaluationHarness::Recorder final : public ModelsLineHandler {
 public:
  explicit Recorder(std::shared_ptr<ModelsLineHandler> engine) : engine_(std::move(engine)) {}

  void handle(std::string line, std::stop_token clientGone, Reply reply) override {
    const auto started = std::chrono::steady_clock::now();
    engine_->handle(line, clientGone, [this, line, started, reply](std::string answer) {
      {
        std::lock_guard lock(mutex_);
        exchanges_.push_back({line, answer, std::chrono::steady_clock::now() - started});
      }
      reply(std::move(answer));
    });
  }

  std::vector<Exchange> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(exchanges_, {});
  }

 private:
  const std::shared_ptr<ModelsLineHandler> engine_;
  std::mutex mutex_;
  std::vector<Exchange> exchanges_;
};

EvaluationHarness::EvaluationHarness(const fs::path& staged, const fs::path& models, int clientLimitMs)
    : models_(models) {
  test::RimeTestSetup setup;
  setup.schemas = {"luna_pinyin", "double_pinyin_flypy"};
  setup.builtFiles = {"luna_pinyin.schema.yaml", "double_pinyin_flypy.schema.yaml"};
  setup.prepareUser = [staged, clientLimitMs](const fs::path& user) {
    // What the models installer writes: the filter after the schema's own.
    // And no user dictionary: librime learns every commit, and the runs type
    // the same words one after the other (both schemas share luna_pinyin's
    // dictionary), so a later run would find what the earlier ones taught
    // it and the settings would not be compared on the same Rime.
    for (const char* schema : {"luna_pinyin", "double_pinyin_flypy"}) {
      file::writeFileAtomically(user / (std::string(schema) + ".custom.yaml"),
                                "patch:\n  \"engine/filters/@next\": lua_filter@*vexo_models\n"
                                "  \"translator/enable_user_dict\": false\n");
    }
    fs::create_directories(user / "lua");
    fs::copy_file(staged / "vexo_models.lua", user / "lua/vexo_models.lua");
    fs::copy_file(staged / "vexo_ipc.so", user / "lua/vexo_ipc.so");
    if (clientLimitMs > 0) {
      // The script's require finds this wrapper before the module itself.
      file::writeFileAtomically(user / "lua/vexo_ipc.lua",
                                "local ipc = package.loadlib(rime_api.get_user_data_dir() ..\n"
                                "  \"/lua/vexo_ipc.so\", \"luaopen_vexo_ipc\")()\n"
                                "return {\n"
                                "  request = function(path, payload) return ipc.request(path, payload, " +
                                    std::to_string(clientLimitMs) +
                                    ") end,\n"
                                    "  close = ipc.close,\n"
                                    "}\n");
    }
  };
  suite_ = std::make_unique<test::RimeLuaSuite>(std::move(setup));
  teacher_ = std::make_unique<NativeContextualTeacher>(models);
  recovery_ = std::make_unique<ChineseKeyRecovery>(*teacher_, models);
  engine_ = std::make_shared<VexoModelsEngine>(VexoModelsEngine::Models{teacher_.get(), recovery_.get(), models});
  recorder_ = std::make_shared<Recorder>(engine_);
  server_ = std::make_unique<VexoModelsServer>(VexoModelsServer::defaultSocketPath(), recorder_);
  server_->start();
}

EvaluationHarness::~EvaluationHarness() {
  session_.reset();
  server_->stop();
}

void EvaluationHarness::setSwitches(bool contextReranking, bool typoRecovery) {
  const fs::path marker = VexoModelsServer::defaultSocketPath().parent_path() / "enabled";
  if (contextReranking || typoRecovery) {
    file::createPrivateFolders(marker.parent_path());
    file::writeFileAtomically(marker, std::string(contextReranking ? "1" : "0") + "\t" +
                                          (typoRecovery ? "1" : "0") + "\n");
  } else {
    fs::remove(marker);
  }
  engine_->configure(contextReranking, typoRecovery);
}

void EvaluationHarness::openSession(bool xiaohe) {
  session_.reset();
  session_ = std::make_unique<test::RimeLuaSession>(xiaohe ? "double_pinyin_flypy" : "luna_pinyin");
  // Both schemas start in Traditional; the text is Simplified.
  session_->setOption("simplification", true);
}

std::vector<std::string> EvaluationHarness::type(const std::string& keys, std::size_t limit) {
  session_->clear();
  for (char key : keys) session_->press(key);
  return test::textsOf(session_->candidates(limit));
}

bool EvaluationHarness::commit(const std::string& text, std::size_t limit) {
  const std::vector<std::string> shown = test::textsOf(session_->candidates(limit));
  const auto found = std::find(shown.begin(), shown.end(), text);
  if (found == shown.end() || !session_->selectAt(static_cast<std::size_t>(found - shown.begin()))) {
    session_->clear();
    return false;
  }
  session_->clear();  // a selection that left input behind
  return true;
}

void EvaluationHarness::endClause() {
  session_->clear();
  session_->press(',');
}

std::vector<Exchange> EvaluationHarness::takeExchanges() { return recorder_->take(); }

namespace {

std::chrono::nanoseconds processTime() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

}  // namespace

Exchange EvaluationHarness::ask(const std::string& line) {
  const auto cpu = processTime();
  const auto started = std::chrono::steady_clock::now();
  std::string reply = engine_->answer(line);
  const auto took = std::chrono::steady_clock::now() - started;
  return {line, std::move(reply), took, processTime() - cpu};
}

namespace {

char neighbourOf(char key, std::mt19937& rng) {
  VexoKeyNeighbour neighbours[VEXO_KEYBOARD_MAX_NEIGHBOURS];
  const int32_t n = vexo_keyboard_neighbours(key, neighbours);
  if (n <= 0) return key;
  return neighbours[std::uniform_int_distribution<int32_t>(0, n - 1)(rng)].letter;
}

}  // namespace

std::string mistype(const std::string& keys, int kind, std::mt19937& rng) {
  if (keys.empty()) return keys;
  const size_t at = std::uniform_int_distribution<size_t>(0, keys.size() - 1)(rng);
  std::string out = keys;
  switch (kind) {
    case 0:
      out[at] = neighbourOf(keys[at], rng);
      break;
    case 1:
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(at + 1), neighbourOf(keys[at], rng));
      break;
    case 2:
      if (keys.size() > 3) out.erase(at, 1);
      break;
    default:
      if (at + 1 < keys.size()) std::swap(out[at], out[at + 1]);
      break;
  }
  return out;
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

}  // namespace vexo::evaluate
