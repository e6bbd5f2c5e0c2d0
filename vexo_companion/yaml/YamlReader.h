// Reads a YAML file (a compiled Rime configuration, a patch file) into its
// document tree.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "yaml/YamlNode.h"

namespace vexo {

// Files past this size are refused (EFBIG) before anything is allocated;
// Rime's compiled configurations are tens of kilobytes.
inline constexpr std::size_t kYamlFileLimit = 64u << 20;

// Returns the root node of the file's single document; nullopt when the file
// does not exist (ENOENT) or its document is empty (see parseYAML).
// Ill-formed UTF-8 is not an error: each ill-formed sequence reads as U+FFFD.
// Throws std::system_error, unchanged, for every other read failure (EISDIR
// for a folder, EACCES, EFBIG past kYamlFileLimit, I/O errors), and
// YamlError as parseYAML does (NUL and other control characters included).
// Synchronous; thread-safe; keeps no state.
std::optional<YamlNode> readYAMLNode(const std::filesystem::path& path);

}  // namespace vexo
