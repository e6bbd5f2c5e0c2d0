#include "screenwords/ScreenWordsInstaller.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "foundation/SchemaPatchInstaller.h"
#include "library/SchemaPatchFiles.h"
#include "platform/Locations.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Handling = SchemaPatchInstaller::Handling;

constexpr std::string_view kFlypy = "double_pinyin_flypy";
constexpr std::string_view kWanxiang = "wanxiang";
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz";
// The speller rule each flavour's Xiaohe layout is known by.
constexpr std::string_view kFlypyRule = "xlit/QWRTYUIOPSDFGHJKLZXCVBNM/qwrtyuiopsdfghjklzxcvbnm/";
constexpr std::string_view kWanxiangRule = "xform/\u2162//";

// The SHA-256 of an earlier released version of each module's script: an
// installed copy with that digest is ours and may be brought up to date.
// No version has been released before this one.
const std::map<std::string, std::string, std::less<>>& earlierVersions() {
  static const std::map<std::string, std::string, std::less<>> kDigests;
  return kDigests;
}

std::string scriptFile(std::string_view module) { return std::string(module) + ".lua"; }

std::vector<std::string> earlierDigests(std::string_view module) {
  const auto found = earlierVersions().find(module);
  if (found == earlierVersions().end()) return {};
  return {found->second};
}

std::string prerequisiteMessage() {
  return localizedString("screenWordsNeedsXiaohe",
                         "Enable and deploy a Xiaohe Double Pinyin schema in Squirrel first.");
}

const SchemaPatchInstaller::Constants& constants() {
  static const SchemaPatchInstaller::Constants kConstants{
      .compiledList = {"engine", "translators"},
      .sequenceKeys = {"engine/translators", "engine/translators/+"},
      .positionPrefix = "engine/translators/@",
      .candidateKeys = {"engine/translators/@next"},
      .fixedSchemas = {std::string(kFlypy), std::string(kWanxiang)},
      .handle = [](std::string_view id, const YamlNode& compiled) -> std::optional<Handling> {
        const bool wanxiang = id == kWanxiang;
        if (!ScreenWordsInstaller::isXiaohe(compiled, wanxiang)) return std::nullopt;
        // The wanxiang translator is built on the plain one.
        std::vector<std::string> scripts = {scriptFile(ScreenWordsInstaller::kModule)};
        if (wanxiang) scripts.push_back(scriptFile(ScreenWordsInstaller::kWanxiangModule));
        return Handling{ScreenWordsInstaller::translatorName(wanxiang), std::move(scripts)};
      },
      // No guard line: only the digests of earlier versions make an
      // installed script ours.
      .scripts = {{scriptFile(ScreenWordsInstaller::kModule), "", earlierDigests(ScreenWordsInstaller::kModule)},
                  {scriptFile(ScreenWordsInstaller::kWanxiangModule), "",
                   earlierDigests(ScreenWordsInstaller::kWanxiangModule)}},
      .conflictMessage = &localizedScreenWordsConflictMessage,
      .prerequisiteMessage = &prerequisiteMessage,
  };
  return kConstants;
}

}  // namespace

bool ScreenWordsInstaller::installTranslator() {
  const fs::path resources = SchemaPatchInstaller::resourcesFolder(constants(), kResourcesFolder);
  return installTranslator(locations::rimeUserFolder(), resources);
}

bool ScreenWordsInstaller::installTranslator(const fs::path& userDirectory, const fs::path& resources) {
  return SchemaPatchInstaller::install(constants(), schemaPatchFiles(), userDirectory, resources);
}

std::string ScreenWordsInstaller::translatorName(bool wanxiang) {
  return "lua_translator@*" + std::string(wanxiang ? kWanxiangModule : kModule);
}

bool ScreenWordsInstaller::isXiaohe(const YamlNode& compiled, bool wanxiang) {
  const YamlNode* speller = compiled.lookup("speller");
  if (!speller) return false;
  const YamlNode* alphabet = speller->lookup("alphabet");
  const std::string* letters = alphabet ? alphabet->text() : nullptr;
  if (!letters) return false;
  for (char letter : kAlphabet) {
    if (letters->find(letter) == std::string::npos) return false;
  }
  const YamlNode* algebra = speller->lookup("algebra");
  if (!algebra) return false;
  const std::string_view rule = wanxiang ? kWanxiangRule : kFlypyRule;
  const std::vector<YamlNode>& rules = algebra->elements();
  return std::any_of(rules.begin(), rules.end(), [rule](const YamlNode& element) {
    return element.isScalar() && *element.text() == rule;
  });
}

std::optional<std::string> ScreenWordsInstaller::patchedCustomYAML(std::string_view translator,
                                                                   std::string_view text,
                                                                   std::string_view path) {
  return SchemaPatchInstaller::patchedCustomYAML(constants(), translator, text, path);
}

bool ScreenWordsInstaller::isReplaceableScript(std::string_view installed, std::string_view module) {
  // The installer's own rule for the module's script.
  const std::vector<SchemaPatchInstaller::Script>& scripts = constants().scripts;
  const auto script = std::find_if(scripts.begin(), scripts.end(), [&](const SchemaPatchInstaller::Script& s) {
    return s.fileName == scriptFile(module);
  });
  return script != scripts.end() && SchemaPatchInstaller::isReplaceable(*script, installed);
}

}  // namespace vexo
