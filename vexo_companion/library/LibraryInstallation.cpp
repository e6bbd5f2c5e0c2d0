#include "library/LibraryInstallation.h"

#include <system_error>

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "foundation/RimeInstallation.h"
#include "platform/UserDefaults.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// Rime data a package manager installed, for a data folder that no front end
// here claims.
std::optional<fs::path> sharedRimeData() {
  for (const char* candidate : {"/usr/local/share/rime-data", "/usr/share/rime-data"}) {
    std::error_code ignored;
    if (fs::exists(candidate, ignored)) return fs::path(candidate);
  }
  return std::nullopt;
}

}  // namespace

LibraryInstallation LibraryInstallation::detect() {
  std::vector<RimeInstallation> installations = RimeInstallation::detect();
  if (installations.empty()) {
    throw AppError(localizedString("noRimeInstallationFound", "No Rime installation found."));
  }
  const RimeInstallation* chosen = &installations.front();
  if (std::optional<std::string> stored = UserDefaults::standard()->string("rimeInstallation")) {
    for (const RimeInstallation& installation : installations) {
      if (installation.dataDirectory.string() == *stored) {
        chosen = &installation;
        break;
      }
    }
  }

  LibraryInstallation result;
  if (chosen->canExportWithSquirrel) {
    if (auto bundle = RimeInstallation::squirrelApplicationURL()) {
      result.library.stock = bundle->sharedSupport();
    }
  } else {
    result.library.stock = sharedRimeData();
  }
  result.library.profile = chosen->dataDirectory;
  if (!chosen->detectionError) result.library.learned = chosen->syncDirectory;
  result.squirrel = chosen->canExportWithSquirrel;
  return result;
}

}  // namespace vexo
