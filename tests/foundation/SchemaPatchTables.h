// Installer tables for the engine's tests, one of each shape the features
// use: two candidate keys with a guarded script and a module (the models
// filter), one key at the front (the auto switch), and fixed schemas that
// must qualify, with per-schema entries and scripts known by digest (the
// screen words); and what every installer's tests write and look at.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/Digest.h"
#include "foundation/LocalizedMessages.h"
#include "foundation/SchemaPatchInstaller.h"
#include "kit/FolderTree.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"
#include "yaml/YamlNode.h"

namespace vexo::test {

// An installer test's Rime user folder, "rime" in a temporary folder, with
// English texts.
class InstallerFolderTest : public ::testing::Test {
 protected:
  std::filesystem::path rime() const { return dir_ / "rime"; }
  // A compiled file comes with librime's record of a finished deployment,
  // as in a folder the input method has deployed: without it, fresh files
  // under "build" are a deployment under way, which the installers wait for.
  void put(const std::string& relative, std::string_view content) const {
    dir_.write("rime/" + relative, content);
    if (relative.starts_with("build/")) {
      dir_.write("rime/user.yaml", "var:\n  last_build_time: " + std::to_string(std::time(nullptr)) + "\n");
    }
  }
  std::string read(const std::string& relative) const { return readAll(rime() / relative); }
  std::map<std::string, TreeEntry> tree() const { return folderTree(rime()); }

  EnglishInterface english_;
  TempDir dir_;
};

// A compiled schema list ("build/default.yaml") naming `ids` in order.
inline std::string schemaList(const std::vector<std::string>& ids) {
  std::string text = "schema_list:\n";
  for (const std::string& id : ids) text += "  - schema: " + id + "\n";
  return text;
}

// What an installer run gave: its result, or the text of the AppError it
// threw (other errors pass).
struct InstallerOutcome {
  std::optional<bool> redeploy;
  std::string error;

  static InstallerOutcome of(const std::function<bool()>& run) {
    try {
      return {run(), ""};
    } catch (const AppError& error) {
      return {std::nullopt, error.message()};
    }
  }
};

inline constexpr std::string_view kOldWordsScript = "-- words, first release\n";

// A compiled schema whose "engine" / `list` ("filters", "processors") holds
// `entries`.
inline std::string compiledSchema(std::string_view list, const std::vector<std::string>& entries) {
  std::string text = "engine:\n  " + std::string(list) + ":\n";
  for (const std::string& entry : entries) text += "    - \"" + entry + "\"\n";
  return text;
}

inline std::string needsInputMethod() { return "Install the input method first."; }
inline std::string needsXiaohe() { return "Enable Xiaohe first."; }

// Entry "lua_filter@*filter"; script "filter.lua" guarded by "-- Filter";
// module "module.so".
inline SchemaPatchInstaller::Constants filterTable() {
  using Handling = SchemaPatchInstaller::Handling;
  return {
      .compiledList = {"engine", "filters"},
      .sequenceKeys = {"engine/filters", "engine/filters/+"},
      .positionPrefix = "engine/filters/@",
      .candidateKeys = {"engine/filters/@next", "engine/filters/@after last"},
      .handle = [](std::string_view, const YamlNode&) -> std::optional<Handling> {
        return Handling{"lua_filter@*filter", {"filter.lua"}};
      },
      .scripts = {{"filter.lua", "-- Filter", {}}},
      .moduleFileName = "module.so",
      .conflictMessage = &localizedModelsConflictMessage,
      .prerequisiteMessage = &needsInputMethod,
  };
}

inline SchemaPatchInstaller::Constants processorTable() {
  return {
      .compiledList = {"engine", "processors"},
      .sequenceKeys = {"engine/processors", "engine/processors/+"},
      .positionPrefix = "engine/processors/@",
      .candidateKeys = {"engine/processors/@before 0"},
      .conflictMessage = &localizedAutoSwitchConflictMessage,
      .prerequisiteMessage = &needsInputMethod,
  };
}

// "double_pinyin_flypy" and "wanxiang" qualify when their compiled
// "speller" / "xiaohe" is "yes"; the first needs "words.lua", the second
// that and "wanxiang_words.lua". Only kOldWordsScript may be replaced.
inline SchemaPatchInstaller::Constants wordsTable() {
  using Handling = SchemaPatchInstaller::Handling;
  return {
      .compiledList = {"engine", "translators"},
      .sequenceKeys = {"engine/translators", "engine/translators/+"},
      .positionPrefix = "engine/translators/@",
      .candidateKeys = {"engine/translators/@next"},
      .fixedSchemas = {"double_pinyin_flypy", "wanxiang"},
      .handle = [](std::string_view id, const YamlNode& compiled) -> std::optional<Handling> {
        const YamlNode* speller = compiled.lookup("speller");
        const YamlNode* marker = speller ? speller->lookup("xiaohe") : nullptr;
        if (!marker || !marker->isScalar() || *marker->text() != "yes") return std::nullopt;
        if (id == "wanxiang") {
          return Handling{"lua_translator@*wanxiang_words", {"words.lua", "wanxiang_words.lua"}};
        }
        return Handling{"lua_translator@*words", {"words.lua"}};
      },
      .scripts = {{"words.lua", "", {sha256Hex(kOldWordsScript)}}, {"wanxiang_words.lua", "", {}}},
      .conflictMessage = &localizedScreenWordsConflictMessage,
      .prerequisiteMessage = &needsXiaohe,
  };
}

}  // namespace vexo::test
