#include "models/ModelsInstaller.h"

#include <system_error>

#include "foundation/Localization.h"
#include "foundation/LocalizedMessages.h"
#include "foundation/SchemaPatchInstaller.h"
#include "library/SchemaPatchFiles.h"
#include "platform/Locations.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

constexpr const char* kScriptFile = "vexo_models.lua";

std::string prerequisiteMessage() {
  return localizedString("modelsNeedSquirrel",
                         "Install Squirrel with Lua support and deploy at least one schema first.");
}

const SchemaPatchInstaller::Constants& constants() {
  static const SchemaPatchInstaller::Constants kConstants{
      .compiledList = {"engine", "filters"},
      .sequenceKeys = {"engine/filters", "engine/filters/+"},
      .positionPrefix = "engine/filters/@",
      // Both append to the list in Rime's patch syntax; the second serves
      // a patch whose "@next" another filter already took.
      .candidateKeys = {"engine/filters/@next", "engine/filters/@after last"},
      // Every listed schema, all with the same entry and script.
      .handle = [](std::string_view, const YamlNode&) {
        return std::optional(SchemaPatchInstaller::Handling{ModelsInstaller::kFilterEntry, {kScriptFile}});
      },
      .scripts = {{kScriptFile, ModelsInstaller::kGuardLine, {}}},
      .moduleFileName = "vexo_ipc.so",
      .conflictMessage = &localizedModelsConflictMessage,
      .prerequisiteMessage = &prerequisiteMessage,
  };
  return kConstants;
}

}  // namespace

bool ModelsInstaller::install() {
  const fs::path modelsFolder = SchemaPatchInstaller::resourcesFolder(constants(), "Models");
  const std::optional<fs::path> module = locateIPCModule(modelsFolder);
  std::error_code ignored;
  if (!module || !fs::exists(*module, ignored)) {
    throw SchemaPatchInstaller::prerequisiteError(constants());
  }
  return installFilter(locations::rimeUserFolder(), modelsFolder, *module);
}

std::optional<fs::path> ModelsInstaller::locateIPCModule(const fs::path& modelsFolder) {
  const fs::path module = modelsFolder / "vexo_ipc.so";
  std::error_code ignored;
  if (fs::exists(module, ignored)) return module;
  return std::nullopt;
}

bool ModelsInstaller::installFilter(const fs::path& rimeFolder, const fs::path& modelsFolder,
                                    const fs::path& ipcModule) {
  return SchemaPatchInstaller::install(constants(), schemaPatchFiles(), rimeFolder, modelsFolder,
                                       ipcModule);
}

std::optional<std::string> ModelsInstaller::patchedCustomYAML(std::string_view filter,
                                                              std::string_view text,
                                                              std::string_view path) {
  return SchemaPatchInstaller::patchedCustomYAML(constants(), filter, text, path);
}

}  // namespace vexo
