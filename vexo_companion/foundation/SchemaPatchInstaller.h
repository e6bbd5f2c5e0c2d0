// The installer of a Lua component into the deployed Rime schemas: one
// engine, run by each feature with its own table of constants.
//
// A run reads the compiled schema list and schemas of the Rime user folder,
// adds one line to the patch file (<schema id>.custom.yaml) of every schema
// that does not yet list the component, copies the feature's scripts (and
// module) into the folder's "lua" folder, and writes everything in one
// guarded batch. It only ever adds: nothing is removed, and a run after a
// successful one writes nothing. It keeps no state between runs.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AppError.h"
#include "yaml/YamlNode.h"

namespace vexo {

class SchemaPatchInstaller {
 public:
  // A file's bytes; nullopt when it is absent.
  using Contents = std::optional<std::string>;
  // Target path (absolute) to new bytes. The writer's form: an entry never
  // holds nullopt, since installers never remove a file.
  using WriteBatch = std::map<std::filesystem::path, Contents>;
  // Target path to the bytes the run read there before deciding to write
  // it (nullopt: it was absent).
  using ReadContents = std::map<std::filesystem::path, Contents>;

  // How a run reaches the Rime folder beyond plain reads. Foundation
  // cannot link the library's writer, so the caller hands it in;
  // schemaPatchFiles() (library/SchemaPatchFiles.h) gives the real one.
  struct FileAccess {
    // Resolves a relative path the run may write under the Rime folder,
    // throwing AppError for links and escapes (RimeLibrary::safeURL).
    std::function<std::filesystem::path(std::string_view relativePath,
                                        const std::filesystem::path& root)>
        safePath;
    // Writes the batch as one guarded step and fails, without overwriting
    // it, on a target that no longer holds what `read` says
    // (LibraryInstallation::writeFiles).
    std::function<void(const WriteBatch& batch, const ReadContents& read)> writeFiles;
  };

  // A Lua script placed as "lua/" + fileName, copied from fileName in the
  // feature's resources folder. An installed copy that differs is replaced
  // only when it is recognisably ours: valid UTF-8 beginning with
  // `guardLine` (when not empty), or bytes whose sha256Hex is one of
  // `knownDigests`. Anything else there is the user's and a conflict.
  struct Script {
    std::string fileName;
    std::string guardLine;
    std::vector<std::string> knownDigests;
  };

  // How one schema is handled: the entry it must list, and the file names
  // (of Constants::scripts) it needs installed.
  struct Handling {
    std::string entry;
    std::vector<std::string> scripts;
  };

  // One feature's constants.
  struct Constants {
    // The compiled schema's list that shows the entry deployed, as a path
    // of mapping keys: {"engine", "filters"}.
    std::vector<std::string> compiledList = {};
    // Patch keys whose sequence may list the entry ("engine/filters",
    // "engine/filters/+").
    std::vector<std::string> sequenceKeys = {};
    // Patch keys starting with this insert a single element
    // ("engine/filters/@"); one mapping to the entry counts as present.
    std::string positionPrefix = {};
    // The keys the edit may write, tried in order: the first the patch does
    // not use is written; all used is a conflict.
    std::vector<std::string> candidateKeys = {};
    // When not empty, only these schema ids are considered, in this order,
    // each once, and only when "schema_list" names them. When empty, every
    // id of "schema_list" in list order, repeats included.
    std::vector<std::string> fixedSchemas = {};
    // Given a considered schema's id and its compiled configuration: how it
    // is handled, or nullopt to skip it.
    std::function<std::optional<Handling>(std::string_view id, const YamlNode& compiled)>
        handle = {};
    // Every script the feature may copy; a run copies those its handled
    // schemas need, in this order.
    std::vector<Script> scripts = {};
    // When not empty, the module installed as "lua/" + moduleFileName from
    // the file the caller names; replaced whenever its bytes differ.
    std::string moduleFileName = {};
    // The feature's localized texts: the conflict message for a relative
    // path, and the prerequisite message.
    std::string (*conflictMessage)(std::string_view relativePath) = nullptr;
    std::string (*prerequisiteMessage)() = nullptr;
  };

  // The feature's resources folder (`subfolder` of the application's
  // resources), after checking in this order that the input method is
  // installed, that the application has a resources folder, and that the
  // input method's Lua plugin exists. Throws prerequisiteError otherwise.
  // Any thread; looks at the disk afresh.
  static std::filesystem::path resourcesFolder(const Constants& constants,
                                               std::string_view subfolder);

  // The run on `rimeFolder`, with the scripts read from `sourceFolder` and,
  // when the constants name a module, the module read from `module` (which
  // must then be given: std::invalid_argument otherwise).
  //
  // Returns true when the input method must redeploy: some handled schema's
  // compiled list lacks its entry (even when its patch file already has
  // it), or files were written.
  //
  // A run that finds the compiled files incomplete (no schema list, no
  // handled schema, a compiled file that does not parse) while the input
  // method is deploying the folder (RimeDeployment::underWay) waits for the
  // deployment to end, up to a minute, and runs again; the calling thread
  // blocks meanwhile.
  //
  // Throws, writing nothing: prerequisiteError when "build/default.yaml" is
  // missing or empty or no schema is handled, and no deployment under way
  // explains it; AppError with the conflict
  // message for a patch file that is not UTF-8 or cannot take the line
  // (see patchedCustomYAML) and for an installed script that differs and
  // is not ours; safePath's AppError for a path the run would write (a
  // patch file, a script, the module): a link on the way, or a schema id
  // that leads out of the folder; YamlError of a file that does not
  // parse (a compiled one only when no deployment under way explains it);
  // std::system_error of a failed read (a missing script or module
  // source included: ENOENT). The compiled schema list and schemas are
  // read where they are, links followed; a listed id without a compiled
  // schema is skipped. The writer's error passes unchanged: a target
  // changed since the run read it is not overwritten.
  // Synchronous, on the caller's thread; takes no lock.
  static bool install(const Constants& constants, const FileAccess& files,
                      const std::filesystem::path& rimeFolder,
                      const std::filesystem::path& sourceFolder,
                      const std::optional<std::filesystem::path>& module = std::nullopt);

  // The patch file's text with one line added, giving its "patch" mapping
  // the pair (first unused candidate key -> `entry`); nullopt when the
  // patch already lists `entry` (in a sequence key, or under a key with the
  // position prefix). Comments, order, quoting and line endings (CR LF
  // when the text holds one, else LF) are kept; the edited text is parsed
  // again and must read as the old tree plus exactly that pair.
  // Throws YamlError when `text` does not parse; AppError with the conflict
  // message for `path` when the root is neither absent nor a mapping,
  // "patch" is neither absent, a plain null nor a mapping, every candidate
  // key is used, or the edited text does not read back as expected.
  // Pure; any thread.
  static std::optional<std::string> patchedCustomYAML(const Constants& constants,
                                                      std::string_view entry,
                                                      std::string_view text,
                                                      std::string_view path);

  // Whether an installed copy of `script` that differs from the
  // application's may be replaced: the rule of Script. Pure.
  static bool isReplaceable(const Script& script, std::string_view installed);

  // The feature's prerequisite failure.
  static AppError prerequisiteError(const Constants& constants);

 private:
  // One run of install(), without waiting.
  static bool installOnce(const Constants& constants, const FileAccess& files,
                          const std::filesystem::path& rimeFolder,
                          const std::filesystem::path& sourceFolder,
                          const std::optional<std::filesystem::path>& module);
};

}  // namespace vexo
