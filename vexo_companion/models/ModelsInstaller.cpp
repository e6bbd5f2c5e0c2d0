// Placeholder until the installer lands: every entry refuses.
#include "models/ModelsInstaller.h"

#include "foundation/AppError.h"

namespace vexo {

bool ModelsInstaller::install() { throw AppError("not built yet"); }

std::optional<std::filesystem::path> ModelsInstaller::locateIPCModule(const std::filesystem::path&) {
  throw AppError("not built yet");
}

bool ModelsInstaller::installFilter(const std::filesystem::path&, const std::filesystem::path&,
                                    const std::filesystem::path&) {
  throw AppError("not built yet");
}

std::optional<std::string> ModelsInstaller::patchedCustomYAML(std::string_view, std::string_view,
                                                              std::string_view) {
  throw AppError("not built yet");
}

}  // namespace vexo
