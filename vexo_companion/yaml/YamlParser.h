// Parses a whole UTF-8 text into the single root of its YAML document.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "yaml/YamlNode.h"

namespace vexo {

// Collections may nest this deep, counting aliased copies; deeper text is
// refused before it is built, so no recursion over a parsed tree can run
// out of stack.
inline constexpr std::size_t kYamlMaxDepth = 256;
// Anchored nodes are kept as copies and every alias inserts a copy. All such
// copies of one parse may hold at most 10,000 + 16 x (text bytes) nodes and
// never more than this, so "billion laughs" text fails fast.
inline constexpr std::size_t kYamlMaxCopiedNodes = 1'000'000;

// Returns the root node of the text's single document, or nullopt when the
// text holds no document (it is empty, or only white space and comments).
// "---" with nothing after it is a document whose root is the null scalar,
// as YAML reads it. Tags of untagged plain scalars are resolved by YAML 1.1
// (YamlTags.h). Merge keys ("<<") are kept as ordinary pairs: Rime's
// compiled files never use them, and the tree is compared as written.
// A leading UTF-8 byte-order mark is skipped; positions count from the
// character after it.
// Throws YamlError for malformed text (libyaml's own problem text, with
// its context), ill-formed UTF-8 and control characters, a second
// document, a repeated key in one mapping (keys compared as data, see
// YamlNode::equalsAsData), an undefined or recursive alias, and text past
// kYamlMaxDepth or the copy budget; std::bad_alloc when memory runs out.
// Thread-safe; keeps no state.
std::optional<YamlNode> parseYAML(std::string_view utf8);

}  // namespace vexo
