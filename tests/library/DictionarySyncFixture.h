// Shared pieces of the server-sync tests: snapshots, the key, the messages.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Digest.h"
#include "foundation/UserFacingMessage.h"
#include "library/learned/LearnedDictionary.h"

namespace vexo::test {

inline const std::string kSyncKey = sha256Hex("sync key");
constexpr std::int64_t kLimit = 8388608;

inline const std::string kInvalidName = "Invalid snapshot name.";
inline const std::string kSymbolicLink = "Cannot sync through a symbolic link.";
inline const std::string kBadEncoding = "Invalid Rime dictionary encoding.";
inline const std::string kNameMismatch = "Dictionary name does not match its snapshot file.";
inline const std::string kRejectedKey = "The server rejected this sync key.";
inline const std::string kConflict = "Snapshot changed during sync. Retry to compare both versions.";
inline const std::string kBadCredentials =
    "Enter an HTTPS server and a 64-character sync key. Localhost also supports HTTP.";
inline const std::string kCannotOpen = "Cannot open the sync folder.";
inline const std::string kAlreadyRunning = "Dictionary sync is already running.";
inline const std::string kInvalidManifest = "Invalid server manifest.";
inline const std::string kRemoteChanged = "Remote snapshot changed. Retry sync.";
inline const std::string kLocalChanged = "Local snapshot changed. Retry sync.";
inline std::string sizeMessage(std::string_view file) {
  return "Invalid snapshot size: " + std::string(file);
}

// One learned word as a test writes it.
struct Word {
  std::string code;
  std::string text;
  std::int64_t commits = 1;
  std::uint64_t tick = 1;
};

// A snapshot of the dictionary `name` with `words`, as the input method
// exports it under the user folder `user`; its clock is the largest tick.
inline std::string snapshotOf(std::string_view name, std::initializer_list<Word> words,
                              std::string_view user = "dev") {
  LearnedDictionary dictionary;
  dictionary.name = std::string(name);
  for (const Word& word : words) {
    dictionary.words.push_back({word.code, word.text, word.commits, 1.0, word.tick});
    dictionary.tick = std::max(dictionary.tick, word.tick);
  }
  return dictionary.snapshotData(user);
}

// The text the user would see for what `body` throws; "(no error)" when it
// returns.
inline std::string messageOf(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    return userFacingMessage(std::current_exception());
  }
  return "(no error)";
}

}  // namespace vexo::test
