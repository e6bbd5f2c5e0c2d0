#include "yaml/YamlReader.h"

#include <string>

#include "yaml/YamlParser.h"
#include "support/File.h"
#include "support/Text.h"

namespace vexo {

std::optional<YamlNode> readYAMLNode(const std::filesystem::path& path) {
  std::optional<std::string> bytes = file::readFile(path, kYamlFileLimit);
  if (!bytes) return std::nullopt;
  return parseYAML(text::repairUtf8(*bytes));
}

}  // namespace vexo
