// The Rime folder access the schema patch installers run with.
#pragma once

#include "foundation/SchemaPatchInstaller.h"

namespace vexo {

// Paths through RimeLibrary::safeURL; the batch through
// LibraryInstallation::writeFiles with the bytes each target was read as,
// so a file the user changed since the run read it fails the batch ("File
// changed during sync: <file name>") instead of being overwritten.
// Any thread.
SchemaPatchInstaller::FileAccess schemaPatchFiles();

}  // namespace vexo
