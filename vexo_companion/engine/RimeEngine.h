// The Rime engine run inside this process on a private user folder: its
// life (start, sessions, output script, schema list, deploy, sync, close)
// and the work inside its sessions (keys, selections, commits, candidates,
// previews of typed codes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/RimeApiTable.h"
#include "engine/RimeEngineSnapshot.h"
#include "support/File.h"

namespace vexo {

struct RimeEngineLua;

// Threads: an engine's operations must be called from one thread at a time;
// the class-level operations (validateLua, create) may be called from any
// thread. Engine calls that fail answer false, empty or nullopt; nothing
// is thrown.
class RimeEngine {
 public:
  // ---- class level ----

  // Compiles (never runs) the Lua `source` under the chunk name `name`,
  // text chunks only. nullopt when it is valid; else Lua's error message, or
  // a localized text when Lua is not in the process ("luaUnavailable"), no
  // state can be made ("luaAllocationFailed") or Lua gives no message
  // ("luaSyntaxError"). The second form uses the given functions.
  static std::optional<std::string> validateLua(std::string_view source, std::string_view name);
  static std::optional<std::string> validateLua(std::string_view source, std::string_view name,
                                                const RimeEngineLua& lua);

  // Starts the engine on the shared data folder `shared` and the user folder
  // `user` (created when missing): locks "engine.lock" in `user`, takes the
  // process's single engine runtime, links the shared folder's entries into
  // `user`, sets librime up and initializes it, and runs "installation_update"
  // when `user` has no "installation.yaml". nullptr when any step fails
  // (another engine holds the folder or the process's runtime, a file
  // operation fails, the installation update fails); whatever was taken is
  // given back. `api` is the function table to drive (tests pass a fake);
  // it must outlive the engine.
  static std::unique_ptr<RimeEngine> create(const std::filesystem::path& shared,
                                            const std::filesystem::path& user);
  static std::unique_ptr<RimeEngine> create(const std::filesystem::path& shared,
                                            const std::filesystem::path& user,
                                            RimeApiTable* api);

  ~RimeEngine();  // close()
  RimeEngine(const RimeEngine&) = delete;
  RimeEngine& operator=(const RimeEngine&) = delete;

  // ---- life ----

  // Shuts librime down (sessions, then the runtime), gives the process's
  // runtime back and releases the folder lock. Later calls do nothing; after
  // it only close() and the destructor may be called.
  void close();
  // Destroys the preview session, if any.
  void closePreview();
  // Replaces the main session with a new one on `schema`: drops the preview,
  // pending commit, provisional selection and output transform, and turns
  // learning off. True when the session exists and selected the schema.
  bool openSession(std::string_view schema);
  bool hasSession() const { return session_ != 0; }
  // Traditional (true) or simplified output, for the main and preview
  // session, by the schema's own options where its family has them and by a
  // script transform of every output text otherwise.
  void setTraditional(bool traditional);
  // Schema id to schema name, as librime lists them; empty when unavailable.
  std::map<std::string, std::string> schemas();
  // Deploys the workspace (librime's deploy). True on success.
  bool deploy();
  // Restores user dictionaries missing from the user folder out of the sync
  // folder's snapshots ("<installation>/<name>.userdb.txt"), then runs
  // librime's user dictionary sync. Leaves the engine without a main session.
  bool sync();

  // ---- keys, selections, commits ----

  // One key code (no modifiers) into the main session; a commit it causes
  // joins the pending commit. True when librime handled the key.
  bool key(int keycode);
  // Whether commits may teach the user dictionary; off after openSession.
  void setLearningEnabled(bool enabled) { learningEnabled_ = enabled; }
  // Selects the candidate at absolute `index` of the main session. A
  // candidate that covers only the front of the input (engines that can
  // highlight and set input) is committed by the bridge itself and the rest
  // stays as the new input. True when selected.
  bool select(std::size_t index);
  // Clears the composition, the pending commit and the provisional selection.
  void clear();
  // Makes `text` the main session's raw input after clear(). False when the
  // engine cannot set input.
  bool replaceInput(std::string_view text);
  // The commit gathered since the last take (empty when none), emptied.
  std::string takeCommit();
  // Takes `session`'s commit; with learning off, a commit that emptied the
  // input is followed by one BackSpace, which tells librime to forget it.
  // The text comes back through outputText().
  std::string captureCommit(RimeSessionId session, bool learning);
  // The input a selection of the candidate at `index` would leave when it
  // covers only part of the input; nullopt otherwise or when the engine
  // cannot highlight and set input.
  std::optional<std::string> remainingInputAfterHighlight(std::size_t index);

  // ---- reading the main session ----

  std::string input();
  std::string preedit();
  // The display preedit of `context` for the current schema (readings and
  // letters in place of digits for the nine-key schemas).
  std::string preeditFromContext(const RimeContext& context) const;
  // `text` through the output transform when one is set.
  std::string outputText(std::string_view text) const;
  std::vector<std::string> candidates();  // the first 32
  std::vector<std::string> candidatesFromIndex(std::size_t start, std::size_t limit);
  // Up to `limit` candidate texts of `session` from `start`, through
  // outputText(); empty when `start` exceeds 2147483646 or is past the end.
  std::vector<std::string> candidatesForSession(RimeSessionId session, std::size_t start,
                                                std::size_t limit);
  // The first candidate's text when it covers the whole raw input.
  std::optional<std::string> fullInputCandidateFromContext(const RimeContext& context,
                                                           std::string_view rawInput,
                                                           RimeSessionId session);
  std::optional<std::string> fullInputCandidate();
  // Copies the main session's state; takes (empties) the pending commit.
  RimeSnapshot snapshot(std::size_t candidateLimit);

  // ---- previews in a second session; the main session is never touched ----

  // Puts `code` into the preview session (created on first use). False with
  // no main session, an empty code or a session that cannot be made.
  bool preparePreview(std::string_view code);
  std::vector<std::string> previewCandidates(std::string_view code, std::size_t limit = 4);
  std::vector<std::string> previewCandidates(std::string_view code, std::size_t start,
                                             std::size_t limit);
  std::optional<std::string> previewFullInputCandidate(std::string_view code);
  // The display preedit while the preview candidate `index` (or, when
  // negative, the one whose text is `title`) is highlighted.
  std::optional<std::string> previewReading(std::string_view code, std::string_view title,
                                            std::int64_t index);
  // Index to text of those of `indexes` whose candidate completes the whole
  // code. Empty on engines that cannot highlight.
  std::map<std::int64_t, std::string> previewCompleteCandidates(
      std::string_view code, const std::vector<std::int64_t>& indexes);
  // For every schema that opens: "<schema>/simplified" and
  // "<schema>/traditional" map each first key ("a".."z", or "2".."9" for
  // nine-key schemas) to its first 8 preview candidates. Leaves the main
  // session on the last schema with traditional output on.
  std::map<std::string, std::map<std::string, std::vector<std::string>>> firstKeyCandidateRows();

 private:
  explicit RimeEngine(RimeApiTable* api) : table_(api) {}
  // Schemas typed on the digits 2 to 9.
  static bool isNineKeySchema(std::string_view schema);
  bool start(const std::filesystem::path& shared, const std::filesystem::path& user);
  void applyTraditional(bool traditional, RimeSessionId session);
  bool hasSetInput() const;
  bool hasHighlight() const;
  bool restoreMissingUserDicts();
  std::string inputOf(RimeSessionId session) const;

  RimeApiTable* table_;           // the table to drive, for the object's life
  bool ownsRuntime_ = false;      // holds the process's runtime
  RimeApiTable* api_ = nullptr;   // set while librime is set up
  RimeSessionId session_ = 0;
  RimeSessionId previewSession_ = 0;
  bool traditional_ = false;
  bool learningEnabled_ = false;
  bool provisionalSelection_ = false;
  std::string pendingCommit_;
  std::optional<file::FileLock> lock_;
  std::string user_;
  std::string shared_;
  std::string schema_;
  std::optional<std::string> outputTransform_;
};

}  // namespace vexo
