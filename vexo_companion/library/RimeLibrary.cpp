#include "library/RimeLibrary.h"

#include <string>
#include <system_error>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/LocalizedMessages.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

// "/a/b/" and "/a/b" name one folder; comparisons below need one spelling.
fs::path withoutTrailingSeparator(fs::path path) {
  std::string text = path.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Resolves the links of every existing leading part of `path`, keeping the
// rest as written. Never fails: whatever cannot be resolved stays as it is.
fs::path resolvingSymlinks(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) return path;
  return withoutTrailingSeparator(resolved);
}

std::vector<std::string_view> components(std::string_view relative) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (end > start) parts.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

fs::path RimeLibrary::safeURL(std::string_view relativePath, const fs::path& root) {
  auto unsafe = [&] { return AppError(localizedUnsafePathMessage(relativePath)); };
  // A NUL would cut the path short at the system call.
  if (relativePath.find('\0') != std::string_view::npos) throw unsafe();

  std::error_code error;
  fs::path absoluteRoot = fs::absolute(root, error);
  if (error) absoluteRoot = root;
  const fs::path resolvedRoot =
      resolvingSymlinks(withoutTrailingSeparator(absoluteRoot.lexically_normal()));

  // Appended part by part: `root / "/x"` would replace the root.
  const std::vector<std::string_view> parts = components(relativePath);
  fs::path joined = resolvedRoot;
  for (std::string_view part : parts) joined /= fs::path(part);
  const fs::path target = withoutTrailingSeparator(joined.lexically_normal());

  const std::string rootPrefix = resolvedRoot.string() == "/" ? "/" : resolvedRoot.string() + "/";
  const std::string targetText = target.string();
  if (targetText.size() <= rootPrefix.size() || !targetText.starts_with(rootPrefix)) {
    throw unsafe();
  }
  if (resolvingSymlinks(target) != target) throw unsafe();

  // Links that resolving leaves in place (dangling ones, or on the way to a
  // target that does not exist yet) are refused as well.
  fs::path walked = resolvedRoot;
  for (std::string_view part : parts) {
    walked /= fs::path(part);
    if (fs::is_symlink(fs::symlink_status(walked, error))) {
      throw AppError(localizedLinkedPathMessage(relativePath));
    }
  }
  return target;
}

}  // namespace vexo
