// Installs the auto-switch processor into the input method: a line putting
// it first among the processors in the patch file of every deployed schema,
// and its Lua script in the Rime user folder's "lua" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo {

// Stateless; every function runs synchronously on the caller's thread (the
// auto-switch controller runs it on the main thread) and takes no lock. A run that
// finds Rime deploying the user folder waits for it, up to a minute
// (SchemaPatchInstaller::install).
class AutoSwitchInstaller {
 public:
  // The processor as the schemas' engine lists it.
  static constexpr const char* kProcessorEntry = "lua_processor@*vexo_auto_switch";
  // The first line of every version of our processor script: an installed
  // script beginning with it is ours and may be replaced.
  static constexpr const char* kGuardLine = "-- Vexo Companion Auto Switch";
  // The script's folder among the application's resources.
  static constexpr const char* kResourcesFolder = "AutoSwitch";

  // Checks, in this order, that the input method is installed, that the
  // application has a resources folder and that the input method's Lua
  // plugin exists, then runs installProcessor on the Rime user folder with
  // the resources' "AutoSwitch" folder (not tested here: a missing script
  // fails at the copy with ENOENT).
  // Returns true when the input method must redeploy.
  // Throws AppError with the "autoSwitchNeedsSquirrel" text for a missing
  // prerequisite; installProcessor's errors pass unchanged.
  static bool install();

  // Adds the processor to every schema of the compiled schema list of
  // `rimeFolder` that has a compiled configuration, and copies
  // "vexo_auto_switch.lua" from `sourceFolder` to "lua/vexo_auto_switch.lua",
  // writing every change in one batch. Returns true when the input method
  // must redeploy (a compiled schema lacks the processor, or files were
  // written). Throws as SchemaPatchInstaller::install: the
  // "autoSwitchNeedsSquirrel" text when no schema is deployed, the
  // "autoSwitchPatchConflict" text with the relative path of a patch file
  // that cannot take the line (its "@before 0" taken by another processor
  // included) or of an installed script that is not ours; other errors
  // unchanged. Nothing is written when it throws before the batch.
  static bool installProcessor(const std::filesystem::path& rimeFolder,
                               const std::filesystem::path& sourceFolder);

  // The patch file text with the line adding `processor` under
  // "engine/processors/@before 0", or nullopt when the patch already lists
  // it (in "engine/processors", "engine/processors/+" or under any
  // "engine/processors/@" key). Throws YamlError for text that does not
  // parse and AppError with the "autoSwitchPatchConflict" text for `path`
  // when the line cannot be added safely, "@before 0" already used
  // included (SchemaPatchInstaller::patchedCustomYAML).
  static std::optional<std::string> patchedCustomYAML(std::string_view processor,
                                                      std::string_view text,
                                                      std::string_view path);
};

}  // namespace vexo
