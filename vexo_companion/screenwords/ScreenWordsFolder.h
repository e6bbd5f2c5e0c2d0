// The folders the screen-words feature keeps its files in. What they hold
// was on the user's screen: nobody else may read it.
#pragma once

#include <filesystem>

#include "support/UniqueFd.h"

namespace vexo {

// Makes `folder` (missing parents too, each new folder 0700) and opens it
// (file::openPrivateFolder). Throws AppError naming the folder when it is
// not a folder of this user closed to others (a symbolic link, a file,
// another user's, group or other permission bits set); std::system_error
// when it cannot be made or opened. Any thread.
UniqueFd openScreenWordsFolder(const std::filesystem::path& folder);

}  // namespace vexo
