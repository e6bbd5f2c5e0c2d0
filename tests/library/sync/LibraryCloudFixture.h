// Devices for the library cloud sync tests: a library held in memory with
// the snapshot, validate and apply operations a run calls.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "foundation/Digest.h"
#include "library/learned/LearnedDictionary.h"
#include "library/learned/LearnedSnapshotChanged.h"
#include "library/sync/LibraryCloud.h"
#include "library/LibraryPolicy.h"

namespace vexo::test {

// A learned snapshot of dictionary `name` holding `words` (code -> text).
inline std::string learnedSnapshot(std::string_view name,
                                   const std::map<std::string, std::string>& words,
                                   std::string_view user = "device") {
  LearnedDictionary dictionary;
  dictionary.name = std::string(name);
  std::uint64_t tick = 0;
  for (const auto& [code, text] : words) {
    dictionary.words.push_back(LearnedWord{code, text, 1, 1.0, ++tick});
  }
  dictionary.tick = tick;
  return dictionary.snapshotData(user);
}

// The words (texts) of a learned snapshot.
inline std::set<std::string> wordsOf(const std::string& snapshot) {
  std::set<std::string> texts;
  for (const LearnedWord& word : LearnedDictionary::fromSnapshot(snapshot, std::nullopt).words) {
    if (word.commits >= 0) texts.insert(word.text);
  }
  return texts;
}

// One device's library in memory. apply() refuses, as the learned-word
// writer does, when the files are no longer what the run's snapshot saw.
struct MemoryDevice {
  FilesMap files;
  int snapshots = 0;
  int validations = 0;
  int applications = 0;
  // Runs inside the operation, before it does its own work.
  std::function<void()> beforeSnapshot;
  std::function<void(const FilesMap&)> onValidate;
  std::function<void()> beforeApply;

  LibraryCloud::Operations operations() {
    return LibraryCloud::Operations{
        .snapshot =
            [this] {
              ++snapshots;
              if (beforeSnapshot) beforeSnapshot();
              return files;
            },
        .validate =
            [this](const FilesMap& merged) {
              ++validations;
              library::validate(merged);
              if (onValidate) onValidate(merged);
            },
        .apply =
            [this](const FilesMap& base, const FilesMap& next) {
              ++applications;
              if (beforeApply) beforeApply();
              if (base != files) throw LearnedSnapshotChanged();
              files = next;
            },
    };
  }
};

}  // namespace vexo::test
