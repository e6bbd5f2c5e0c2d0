// SchemaPatchInstaller::patchedCustomYAML: adds one line to a patch file's
// text. The text is edited, never re-emitted, so everything the user wrote
// survives; parsing the result again is what makes the edit safe.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/SchemaPatchInstaller.h"
#include "yaml/YamlError.h"
#include "yaml/YamlParser.h"

namespace vexo {
namespace {

bool isScalarText(const YamlNode& node, std::string_view text) {
  return node.isScalar() && *node.text() == text;
}

bool listsEntry(const SchemaPatchInstaller::Constants& constants, const YamlNode& patch,
                std::string_view entry) {
  for (const std::string& key : constants.sequenceKeys) {
    const YamlNode* list = patch.lookup(key);
    if (!list || !list->isSequence()) continue;
    for (const YamlNode& element : list->elements()) {
      if (isScalarText(element, entry)) return true;
    }
  }
  for (const YamlNode::Pair& pair : patch.pairs()) {
    if (pair.key.isScalar() && pair.key.text()->starts_with(constants.positionPrefix) &&
        isScalarText(pair.value, entry)) {
      return true;
    }
  }
  return false;
}

// "patch:" with nothing after it; a quoted "" or "~" is a text the user
// meant.
bool isPlainNull(const YamlNode& node) {
  return node.isScalar() && node.scalarStyle() == YamlNode::ScalarStyle::plain && node.isNull();
}

// A text ending with the separator yields a last, empty line; the empty
// text one empty line.
std::vector<std::string> splitLines(std::string_view text, std::string_view separator) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    if (end == std::string_view::npos) break;
    lines.emplace_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

bool isDocumentEnd(std::string_view line) { return line == "..." || line.starts_with("... #"); }

}  // namespace

std::optional<std::string> SchemaPatchInstaller::patchedCustomYAML(const Constants& constants,
                                                                   std::string_view entry,
                                                                   std::string_view text,
                                                                   std::string_view path) {
  auto conflict = [&] { return AppError(constants.conflictMessage(path)); };

  const std::optional<YamlNode> root = parseYAML(text);
  if (root && !root->isMapping()) throw conflict();
  YamlNode expected = root ? *root : YamlNode::emptyMapping();
  const YamlNode* patch = expected.lookup("patch");
  if (patch && listsEntry(constants, *patch, entry)) return std::nullopt;

  const bool patchIsMapping = patch && patch->isMapping();
  if (patch && !patchIsMapping && !isPlainNull(*patch)) throw conflict();
  const std::string* key = nullptr;
  for (const std::string& candidate : constants.candidateKeys) {
    if (!patchIsMapping || !patch->lookup(candidate)) {
      key = &candidate;
      break;
    }
  }
  if (!key) throw conflict();

  const std::string_view separator = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::vector<std::string> lines = splitLines(text, separator);

  // Positions come from the parse: lines and columns counted from 1.
  static const std::vector<YamlNode::Pair> kNoPairs;
  const std::vector<YamlNode::Pair>& rootPairs = root ? root->pairs() : kNoPairs;
  const YamlNode::Pair* patchPair = nullptr;
  for (const YamlNode::Pair& pair : rootPairs) {
    if (isScalarText(pair.key, "patch")) {
      patchPair = &pair;
      break;
    }
  }
  std::size_t patchLine = 0;
  if (patchPair) {
    patchLine = patchPair->key.mark().line;
  } else {
    for (const YamlNode::Pair& pair : rootPairs) {
      patchLine = std::max(patchLine, pair.key.mark().line);
    }
  }
  const YamlNode::Pair* nextKey = nullptr;
  for (const YamlNode::Pair& pair : rootPairs) {
    if (pair.key.mark().line > patchLine) {
      nextKey = &pair;
      break;
    }
  }

  std::size_t indent = 2;
  if (patchIsMapping && !patch->pairs().empty()) {
    indent = std::max<std::size_t>(patch->pairs().front().key.mark().column, 1) - 1;
  } else if (patchPair) {
    indent = patchPair->key.mark().column + 1;
  }

  std::size_t at = lines.size();
  if (nextKey) {
    at = nextKey->key.mark().line - 1;
  } else {
    auto end = std::find_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return isDocumentEnd(line); });
    at = static_cast<std::size_t>(end - lines.begin());
  }
  // The parser also breaks lines at a lone CR or a Unicode line separator;
  // its line numbers may then run past ours. The check below refuses such
  // an edit; the index only has to stay in range.
  at = std::min(at, lines.size());
  // Blank lines that close the patch block stay after the new line.
  while (at > patchLine && isBlank(lines[at - 1])) --at;

  using Offset = std::vector<std::string>::difference_type;
  if (!patchPair) {
    lines.insert(lines.begin() + static_cast<Offset>(at), "patch:");
    ++at;
  }
  lines.insert(lines.begin() + static_cast<Offset>(at),
               std::string(indent, ' ') + "\"" + *key + "\": " + std::string(entry));
  if (at + 1 == lines.size()) lines.emplace_back();

  std::string edited;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) edited += separator;
    edited += lines[i];
  }

  YamlNode patchMapping = patchIsMapping ? *patch : YamlNode::emptyMapping();
  patchMapping.setValue(*key, YamlNode::plainScalar(std::string(entry)));
  expected.setValue("patch", std::move(patchMapping));
  std::optional<YamlNode> reread;
  try {
    reread = parseYAML(edited);
  } catch (const YamlError&) {
    throw conflict();
  }
  if (!reread || !(*reread == expected)) throw conflict();
  return edited;
}

}  // namespace vexo
