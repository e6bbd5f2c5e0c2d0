// What the models evaluation types into: a real librime (Debian's
// luna_pinyin and double_pinyin_flypy, Simplified output on) running the
// staged models filter and IPC module, the real models server and engine
// over a models folder, and the switches the models service would set.
// Everything lives under a private temporary HOME, so nothing of the
// user's is read or written.
//
// Threads: one thread drives the harness; the server and the engine run
// their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lua_ipc/RimeLuaSuite.h"
#include "models/ChineseKeyRecovery.h"
#include "models/NativeContextualTeacher.h"
#include "models/VexoModelsEngine.h"
#include "models/VexoModelsServer.h"

namespace vexo::evaluate {

// One request the filter sent, the engine's reply and how long the engine
// took to answer it.
struct Exchange {
  std::string line;
  std::string reply;
  std::chrono::nanoseconds took{};
  // Processor time the whole process spent meanwhile (ask() only): on a
  // machine loaded by others the clock time also counts the waits.
  std::chrono::nanoseconds cpu{};
};

class EvaluationHarness {
 public:
  // `staged` is the build's staged Models folder (the filter script and
  // vexo_ipc.so), `models` the folder the engine loads. A client limit
  // above 0 has the filter ask with that limit instead of the module's
  // default (a loaded machine would otherwise measure its load).
  EvaluationHarness(const std::filesystem::path& staged, const std::filesystem::path& models, int clientLimitMs);
  ~EvaluationHarness();

  // The switches, as the models service sets them: the marker the filter
  // reads and the engine's configuration. Both off removes the marker.
  void setSwitches(bool contextReranking, bool typoRecovery);
  // Which model files a switched-on feature lacks (empty when all loaded).
  std::vector<VexoModelsEngine::MissingModel> missingModels() { return engine_->missingModels(); }

  // A session on "luna_pinyin" (full pinyin) or "double_pinyin_flypy".
  void openSession(bool xiaohe);
  // Types `keys` afresh; the first `limit` candidates shown.
  std::vector<std::string> type(const std::string& keys, std::size_t limit = 10);
  // Selects the candidate `text` among the first `limit` of the current
  // input, committing it (and so making it context); false when absent,
  // and the input is then dropped.
  bool commit(const std::string& text, std::size_t limit = 50);
  // Ends a clause: commits a full-width comma, so the next clause starts
  // without Chinese context.
  void endClause();

  // The exchanges since the last call, oldest first.
  std::vector<Exchange> takeExchanges();
  // The engine's reply to `line`, the time it took and the processor time
  // it used, asked directly.
  Exchange ask(const std::string& line);

 private:
  class Recorder;
  std::unique_ptr<test::RimeLuaSuite> suite_;
  std::filesystem::path models_;
  std::unique_ptr<NativeContextualTeacher> teacher_;
  std::unique_ptr<ChineseKeyRecovery> recovery_;
  std::shared_ptr<VexoModelsEngine> engine_;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<VexoModelsServer> server_;
  std::unique_ptr<test::RimeLuaSession> session_;
};

// The four kinds of typing error a user makes, in this order: a neighbouring
// key instead of the right one, an extra neighbouring key after one, a key
// left out, two keys swapped.
inline constexpr const char* kTypoKinds[] = {"neighbour", "extra", "missing", "swap"};

// `keys` with one typing error of kind `kind` (an index of kTypoKinds) at a
// random place; the keys unchanged when that kind cannot change them (a
// key with no neighbour, a code of three keys or fewer left shorter, two
// equal keys swapped).
std::string mistype(const std::string& keys, int kind, std::mt19937& rng);

// The fields of `text` between `separator`s, an empty last one after a
// trailing separator (the tools' TSV lines and recorded request lines).
std::vector<std::string> split(const std::string& text, char separator);

}  // namespace vexo::evaluate
