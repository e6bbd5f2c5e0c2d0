// Installs the models filter into the Rime user folder: the filter script,
// the IPC client module and one schema patch line per schema.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

class ModelsInstaller {
 public:
  static constexpr const char* kFilterEntry = "lua_filter@*vexo_models";
  static constexpr const char* kGuardLine = "-- Vexo Companion Models";

  // Throws AppError, std::system_error or YamlError; true when the input
  // method must redeploy.
  static bool install();
  static std::optional<std::filesystem::path> locateIPCModule(const std::filesystem::path& modelsFolder);
  static bool installFilter(const std::filesystem::path& rimeFolder, const std::filesystem::path& modelsFolder,
                            const std::filesystem::path& ipcModule);
  static std::optional<std::string> patchedCustomYAML(std::string_view filter, std::string_view text,
                                                      std::string_view path);
};

}  // namespace vexo
