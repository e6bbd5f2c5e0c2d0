#include "screenwords/ScreenWordsFolder.h"

#include "foundation/AppError.h"
#include "foundation/Localization.h"
#include "support/File.h"

namespace vexo {

UniqueFd openScreenWordsFolder(const std::filesystem::path& folder) {
  UniqueFd fd = file::openPrivateFolder(folder);
  if (!fd) {
    throw AppError(localizedFormat(
        "screenWordsFolderNotPrivate",
        "Screen word data is kept in %@, which must be a folder of yours closed to other users.",
        folder.string()));
  }
  return fd;
}

}  // namespace vexo
