#include "autoswitch/AutoSwitchInstaller.h"

#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "foundation/SchemaPatchInstaller.h"
#include "library/SchemaPatchFiles.h"
#include "platform/Locations.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

constexpr const char* kScriptFile = "vexo_auto_switch.lua";

std::string prerequisiteMessage() {
  return localizedString("autoSwitchNeedsSquirrel",
                         "Install Squirrel with Lua support and deploy at least one schema first.");
}

const SchemaPatchInstaller::Constants& constants() {
  static const SchemaPatchInstaller::Constants kConstants{
      .compiledList = {"engine", "processors"},
      .sequenceKeys = {"engine/processors", "engine/processors/+"},
      .positionPrefix = "engine/processors/@",
      // In front of every other processor, so that it sees each key before
      // one of them can take it. A single key: when another processor holds
      // the front, there is no second place as good.
      .candidateKeys = {"engine/processors/@before 0"},
      // Every listed schema: the mode switch belongs to all of them.
      .handle = [](std::string_view, const YamlNode&) {
        return std::optional(
            SchemaPatchInstaller::Handling{AutoSwitchInstaller::kProcessorEntry, {kScriptFile}});
      },
      .scripts = {{kScriptFile, AutoSwitchInstaller::kGuardLine, {}}},
      .conflictMessage = &localizedAutoSwitchConflictMessage,
      .prerequisiteMessage = &prerequisiteMessage,
  };
  return kConstants;
}

}  // namespace

bool AutoSwitchInstaller::install() {
  const fs::path sourceFolder = SchemaPatchInstaller::resourcesFolder(constants(), kResourcesFolder);
  return installProcessor(locations::rimeUserFolder(), sourceFolder);
}

bool AutoSwitchInstaller::installProcessor(const fs::path& rimeFolder, const fs::path& sourceFolder) {
  return SchemaPatchInstaller::install(constants(), schemaPatchFiles(), rimeFolder, sourceFolder);
}

std::optional<std::string> AutoSwitchInstaller::patchedCustomYAML(std::string_view processor,
                                                                  std::string_view text,
                                                                  std::string_view path) {
  return SchemaPatchInstaller::patchedCustomYAML(constants(), processor, text, path);
}

}  // namespace vexo
