// SchemaPatchInstaller: the prerequisites, the schema pass, the copies and
// the batch write. The patch file edit is in SchemaPatchEdit.cpp.
#include "foundation/SchemaPatchInstaller.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "foundation/Digest.h"
#include "foundation/RimeDeployment.h"
#include "foundation/RimeInstallation.h"
#include "platform/Bundle.h"
#include "platform/InputMethodBundle.h"
#include "support/File.h"
#include "support/Text.h"
#include "yaml/YamlError.h"
#include "yaml/YamlReader.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

using Contents = SchemaPatchInstaller::Contents;

// Patch files, scripts and the module are a few kilobytes; the bound only
// keeps a runaway file from exhausting memory.
constexpr std::size_t kReadLimit = kYamlFileLimit;

// How long a run waits for a deployment under way (Fcitx5 deploying at
// login) before the missing schema counts as missing. A full deployment of
// many schemas takes tens of seconds on a slow machine.
constexpr std::chrono::seconds kDeploymentWait{60};

// What the compiled files say while they may be half-deployed: the schema
// list or the schemas missing, or a compiled file cut short. `cause` is
// the failure to report should no deployment explain it.
struct DeploymentIncomplete {
  std::exception_ptr cause;
};

// Reads a file the input method's deployment writes; one that does not
// parse is taken as being written.
std::optional<YamlNode> readCompiled(const fs::path& path) {
  try {
    return readYAMLNode(path);
  } catch (const YamlError&) {
    throw DeploymentIncomplete{std::current_exception()};
  }
}

Contents readIfPresent(const fs::path& path) { return file::readFile(path, kReadLimit); }

// A resource of our own must be there: its absence is an error, not "absent".
std::string readResource(const fs::path& path) {
  Contents bytes = readIfPresent(path);
  if (!bytes) throw std::system_error(ENOENT, std::generic_category(), "read " + path.string());
  return std::move(*bytes);
}

// The compiled schema of `id`, read where the input method's deployment
// put it, links included: reading it changes nothing, and every path the
// run writes is still checked. An id whose file does not exist (an odd one
// included) names no compiled schema; one holding a NUL cannot name a file
// at all.
std::optional<YamlNode> readCompiledSchema(const fs::path& rimeFolder, std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return std::nullopt;
  // Joined as text: an id such as "/x" must not replace the folder.
  return readCompiled(rimeFolder / ("build/" + std::string(id) + ".schema.yaml"));
}

std::vector<std::string> listedSchemas(const YamlNode& defaults) {
  std::vector<std::string> ids;
  const YamlNode* list = defaults.lookup("schema_list");
  if (!list) return ids;
  for (const YamlNode& item : list->elements()) {
    // "schema:" with nothing after it names no schema.
    const YamlNode* schema = item.lookup("schema");
    if (schema && schema->isScalar() && !schema->isNull()) ids.push_back(*schema->text());
  }
  return ids;
}

std::vector<std::string> consideredSchemas(const SchemaPatchInstaller::Constants& constants,
                                           const std::vector<std::string>& listed) {
  if (constants.fixedSchemas.empty()) return listed;
  std::vector<std::string> ids;
  for (const std::string& id : constants.fixedSchemas) {
    if (std::find(listed.begin(), listed.end(), id) != listed.end()) ids.push_back(id);
  }
  return ids;
}

bool compiledListsEntry(const SchemaPatchInstaller::Constants& constants, const YamlNode& compiled,
                        std::string_view entry) {
  const YamlNode* node = &compiled;
  for (const std::string& key : constants.compiledList) {
    node = node->lookup(key);
    if (!node) return false;
  }
  for (const YamlNode& element : node->elements()) {
    if (element.isScalar() && *element.text() == entry) return true;
  }
  return false;
}

// The writes of one run, each with the bytes it was decided on.
struct Pending {
  SchemaPatchInstaller::WriteBatch batch;
  SchemaPatchInstaller::ReadContents read;

  // A later write to the same target replaces the earlier one, together
  // with what it was decided on.
  void add(const fs::path& target, std::string bytes, Contents readBefore) {
    batch[target] = std::move(bytes);
    read[target] = std::move(readBefore);
  }
};

}  // namespace

bool SchemaPatchInstaller::isReplaceable(const Script& script, std::string_view installed) {
  if (!script.guardLine.empty() && text::isValidUtf8(installed) &&
      installed.starts_with(script.guardLine)) {
    return true;
  }
  if (script.knownDigests.empty()) return false;
  const std::string digest = sha256Hex(installed);
  return std::find(script.knownDigests.begin(), script.knownDigests.end(), digest) !=
         script.knownDigests.end();
}

AppError SchemaPatchInstaller::prerequisiteError(const Constants& constants) {
  return AppError(constants.prerequisiteMessage());
}

fs::path SchemaPatchInstaller::resourcesFolder(const Constants& constants,
                                               std::string_view subfolder) {
  const std::optional<InputMethodBundle> inputMethod = RimeInstallation::squirrelApplicationURL();
  if (!inputMethod) throw prerequisiteError(constants);
  const std::shared_ptr<const Bundle> application = Bundle::main();
  if (!application || application->folder().empty()) throw prerequisiteError(constants);
  std::error_code ignored;
  if (!fs::exists(inputMethod->luaPlugin(), ignored)) throw prerequisiteError(constants);
  return application->folder() / subfolder;
}

bool SchemaPatchInstaller::install(const Constants& constants, const FileAccess& files,
                                   const fs::path& rimeFolder, const fs::path& sourceFolder,
                                   const std::optional<fs::path>& module) {
  if (!constants.moduleFileName.empty() && !module) {
    throw std::invalid_argument("the module to install was not given");
  }
  const auto deadline = std::chrono::steady_clock::now() + kDeploymentWait;
  for (;;) {
    try {
      // The features install from more than one thread (a launch's starts
      // run off the main thread) into the same patch files: one at a time,
      // each reading what the one before wrote.
      static std::mutex installing;
      std::lock_guard lock(installing);
      return installOnce(constants, files, rimeFolder, sourceFolder, module);
    } catch (const DeploymentIncomplete& incomplete) {
      // Only a deployment under way makes the compiled files worth waiting
      // for; without one, what is missing is missing.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !RimeDeployment::underWay(rimeFolder)) {
        std::rethrow_exception(incomplete.cause);
      }
      RimeDeployment::waitUntilDone(rimeFolder, left);
    }
  }
}

bool SchemaPatchInstaller::installOnce(const Constants& constants, const FileAccess& files,
                                       const fs::path& rimeFolder, const fs::path& sourceFolder,
                                       const std::optional<fs::path>& module) {
  const std::optional<YamlNode> defaults = readCompiled(rimeFolder / "build" / "default.yaml");
  if (!defaults) throw DeploymentIncomplete{std::make_exception_ptr(prerequisiteError(constants))};

  bool redeploy = false;
  bool handledAny = false;
  std::set<std::string> scriptsNeeded;
  Pending pending;
  for (const std::string& id : consideredSchemas(constants, listedSchemas(*defaults))) {
    const std::optional<YamlNode> compiled = readCompiledSchema(rimeFolder, id);
    if (!compiled) continue;
    const std::optional<Handling> handling = constants.handle(id, *compiled);
    if (!handling) continue;
    handledAny = true;
    scriptsNeeded.insert(handling->scripts.begin(), handling->scripts.end());

    const std::string relative = id + ".custom.yaml";
    const fs::path patchFile = files.safePath(relative, rimeFolder);
    const Contents bytes = readIfPresent(patchFile);
    const std::string text = bytes ? *bytes : std::string("patch:\n");
    if (!text::isValidUtf8(text)) throw AppError(constants.conflictMessage(relative));
    if (compiledListsEntry(constants, *compiled, handling->entry)) continue;

    if (std::optional<std::string> edited =
            patchedCustomYAML(constants, handling->entry, text, relative)) {
      pending.add(patchFile, std::move(*edited), bytes);
    }
    // A patch line that is there but not deployed still needs a redeploy.
    redeploy = true;
  }
  if (!handledAny) throw DeploymentIncomplete{std::make_exception_ptr(prerequisiteError(constants))};

  for (const Script& script : constants.scripts) {
    if (!scriptsNeeded.contains(script.fileName)) continue;
    const std::string relative = "lua/" + script.fileName;
    const fs::path target = files.safePath(relative, rimeFolder);
    std::string source = readResource(sourceFolder / script.fileName);
    const Contents installed = readIfPresent(target);
    if (installed == source) continue;
    if (installed && !isReplaceable(script, *installed)) {
      throw AppError(constants.conflictMessage(relative));
    }
    pending.add(target, std::move(source), installed);
  }

  if (!constants.moduleFileName.empty()) {
    // Always ours, so always brought up to date.
    const fs::path target = files.safePath("lua/" + constants.moduleFileName, rimeFolder);
    std::string source = readResource(*module);
    const Contents installed = readIfPresent(target);
    if (installed != source) pending.add(target, std::move(source), installed);
  }

  if (!pending.batch.empty()) {
    files.writeFiles(pending.batch, pending.read);
    redeploy = true;
  }
  return redeploy;
}

}  // namespace vexo
