#include "library/SchemaPatchFiles.h"

#include "library/LibraryInstallation.h"
#include "library/RimeLibrary.h"

namespace vexo {

SchemaPatchInstaller::FileAccess schemaPatchFiles() {
  return SchemaPatchInstaller::FileAccess{
      &RimeLibrary::safeURL,
      [](const SchemaPatchInstaller::WriteBatch& batch,
         const SchemaPatchInstaller::ReadContents& read) {
        // No selection file is among the targets: nothing for `expected`.
        LibraryInstallation::writeFiles(batch, {}, read);
      }};
}

}  // namespace vexo
