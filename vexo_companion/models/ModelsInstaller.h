// Installs the models filter into the input method: the filter line in the
// patch file of every deployed schema, its Lua script and the IPC client
// module in the Rime user folder's "lua" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

// Stateless; every function runs synchronously on the caller's thread (the
// models service runs it on the main thread) and takes no lock. A run that
// finds Rime deploying the user folder waits for it, up to a minute
// (SchemaPatchInstaller::install).
class ModelsInstaller {
 public:
  // The filter as the schemas' engine lists it.
  static constexpr const char* kFilterEntry = "lua_filter@*vexo_models";
  // The first line of every version of our filter script: an installed
  // script beginning with it is ours and may be replaced.
  static constexpr const char* kGuardLine = "-- Vexo Companion Models";

  // Checks, in this order, that the input method is installed, that the
  // application has a resources folder, that the input method's Lua plugin
  // exists and that the IPC module is among the resources (its "Models"
  // folder), then runs installFilter on the Rime user folder.
  // Returns true when the input method must redeploy.
  // Throws AppError with the "modelsNeedSquirrel" text for a missing
  // prerequisite; installFilter's errors pass unchanged.
  static bool install();

  // The IPC client module among the resources: "vexo_ipc.so" in
  // `modelsFolder` when it exists (Linux bundles have no private
  // frameworks folder to look in first). Never fails.
  static std::optional<std::filesystem::path> locateIPCModule(
      const std::filesystem::path& modelsFolder);

  // Adds the filter to every schema of the compiled schema list of
  // `rimeFolder` that has a compiled configuration, copies
  // "vexo_models.lua" from `modelsFolder` to "lua/vexo_models.lua" and
  // `ipcModule` to "lua/vexo_ipc.so", writing every change in one batch.
  // Returns true when the input method must redeploy (a compiled schema
  // lacks the filter, or files were written). Throws as
  // SchemaPatchInstaller::install: the "modelsNeedSquirrel" text when no
  // schema is deployed, the "modelsPatchConflict" text with the relative
  // path of a patch file that cannot take the line or of an installed
  // script that is not ours; other errors unchanged. Nothing is written
  // when it throws before the batch.
  static bool installFilter(const std::filesystem::path& rimeFolder,
                            const std::filesystem::path& modelsFolder,
                            const std::filesystem::path& ipcModule);

  // The patch file text with the line adding `filter` (under
  // "engine/filters/@next", else "engine/filters/@after last"), or nullopt
  // when the patch already lists it. Throws YamlError for text that does
  // not parse and AppError with the "modelsPatchConflict" text for `path`
  // when the line cannot be added safely (SchemaPatchInstaller::
  // patchedCustomYAML).
  static std::optional<std::string> patchedCustomYAML(std::string_view filter,
                                                      std::string_view text,
                                                      std::string_view path);
};

}  // namespace vexo
