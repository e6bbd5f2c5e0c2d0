// Feeds arbitrary bytes to the YAML document-tree reader, raw and after the
// UTF-8 repair the file reader applies, and checks the tree's invariants.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/YamlDecode.h"
#include "yaml/YamlError.h"
#include "yaml/YamlNode.h"
#include "yaml/YamlParser.h"
#include "support/Text.h"

namespace {

using vexo::YamlNode;

void require(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void tryDecode(const YamlNode& node) {
  try {
    (void)vexo::yaml::decode<T>(node);
  } catch (const vexo::YamlError& error) {
    require(error.line() >= 1 && error.column() >= 1);
  }
}

void walk(const YamlNode& node) {
  require(node.mark().line >= 1 && node.mark().column >= 1);
  switch (node.kind()) {
    case YamlNode::Kind::scalar:
      require(node.text() != nullptr && node.pairs().empty() && node.elements().empty());
      tryDecode<std::int64_t>(node);
      tryDecode<double>(node);
      tryDecode<bool>(node);
      break;
    case YamlNode::Kind::mapping:
      require(node.text() == nullptr && node.elements().empty());
      for (const YamlNode::Pair& pair : node.pairs()) {
        if (const std::string* key = pair.key.text()) require(node.lookup(*key) != nullptr);
        walk(pair.key);
        walk(pair.value);
      }
      break;
    case YamlNode::Kind::sequence:
      require(node.text() == nullptr && node.pairs().empty());
      tryDecode<std::vector<std::string>>(node);
      for (const YamlNode& element : node.elements()) walk(element);
      break;
  }
}

void check(const std::string& text) {
  std::optional<YamlNode> root;
  try {
    root = vexo::parseYAML(text);
  } catch (const vexo::YamlError& error) {
    require(!error.problem().empty() && error.line() >= 1 && error.column() >= 1);
    return;
  }
  if (!root) return;
  walk(*root);
  YamlNode copy = *root;
  require(copy == *root);
  require(vexo::parseYAML(text) == root);  // deterministic
  if (copy.isMapping()) {
    std::size_t before = copy.pairs().size();
    copy.setValue("fuzz key", YamlNode::plainScalar("fuzz value"));
    require(copy.pairs().size() == before || copy.pairs().size() == before + 1);
    require(*copy.lookup("fuzz key")->text() == "fuzz value");
    require(copy.pairs().size() == before || !(copy == *root));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  check(bytes);
  std::string repaired = vexo::text::repairUtf8(bytes);
  if (repaired != bytes) check(repaired);
  return 0;
}
