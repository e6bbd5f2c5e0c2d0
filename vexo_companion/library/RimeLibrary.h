// The locations a library operation works on, and the operations on Rime
// folders that need no installation.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace vexo {

// The folders a library operation works on. The operations on library
// content that need no installation (path policy, validation, fingerprints,
// the learned-folder listing, selection files) live in library/, in
// namespace vexo::library.
class RimeLibrary {
 public:
  // The input method's shipped Rime data, the reference for stock files.
  std::optional<std::filesystem::path> stock;
  // The installation's data folder; also holds the selection files.
  std::filesystem::path profile;
  // The installation's sync folder.
  std::optional<std::filesystem::path> learned;
  // Never set: no operation reads a runtime folder.
  std::optional<std::filesystem::path> runtime;

  // Resolves `relativePath`, which came from data (a library document, a
  // schema id, an installation setting), to a path inside `root`.
  //
  // The root is normalized and its symbolic links resolved, so a root that
  // is itself reached through a link is accepted. The relative path is
  // appended component by component (a leading "/" cannot replace the root)
  // and normalized. Throws AppError with the unsafe-path message when the
  // result is not strictly inside the root (empty path, ".", climbing out
  // through ".."), contains NUL, or passes through a link that resolving
  // follows; with the linked-path message when any existing component of
  // the way is a symbolic link (also a dangling one). Missing components
  // are fine: the target may not exist yet.
  //
  // Returns the normalized, not link-resolved path under the resolved root.
  // Any thread; keeps no state.
  static std::filesystem::path safeURL(std::string_view relativePath,
                                       const std::filesystem::path& root);
};

}  // namespace vexo
