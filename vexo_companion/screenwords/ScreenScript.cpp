#include "screenwords/ScreenScript.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Locations.h"
#include "yaml/YamlReader.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

const YamlNode* at(const YamlNode* node, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (node == nullptr) return nullptr;
    node = node->lookup(key);
  }
  return node;
}

std::optional<std::string> textAt(const YamlNode* node, std::initializer_list<std::string_view> keys) {
  node = at(node, keys);
  if (node == nullptr || !node->isScalar()) return std::nullopt;
  return *node->text();
}

std::optional<YamlNode> readQuietly(const fs::path& file) {
  try {
    return readYAMLNode(file);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;  // unreadable or not YAML: it says nothing
  }
}

// Whether `option` is on in `schema` for this user: the schema's reset
// value when it has one, else the value the user saved.
bool optionOn(const YamlNode& schema, const YamlNode* user, const std::string& option) {
  if (const YamlNode* switches = schema.lookup("switches"); switches != nullptr) {
    for (const YamlNode& item : switches->elements()) {
      const std::optional<std::string> reset = textAt(&item, {"reset"});
      if (textAt(&item, {"name"}) == option) {
        if (reset) return *reset == "1";
        break;
      }
      // A group of options, one of them on: reset gives its index.
      const YamlNode* options = item.lookup("options");
      if (options == nullptr) continue;
      for (std::size_t i = 0; i < options->elements().size(); ++i) {
        const std::string* name = options->elements()[i].text();
        if (name == nullptr || *name != option) continue;
        if (reset) return *reset == std::to_string(i);
        break;
      }
    }
  }
  return textAt(user, {"var", "option", option}) == "true";
}

}  // namespace

HanScript ScreenScript::written(const fs::path& rimeUserFolder) {
  const std::optional<YamlNode> defaults = readQuietly(rimeUserFolder / "build/default.yaml");
  const YamlNode* list = defaults ? defaults->lookup("schema_list") : nullptr;
  if (list == nullptr) return HanScript::simplified;
  const std::optional<YamlNode> user = readQuietly(rimeUserFolder / "user.yaml");
  bool traditional = false;
  for (const YamlNode& item : list->elements()) {
    const std::optional<std::string> id = textAt(&item, {"schema"});
    if (!id || id->empty() || id->find('/') != std::string::npos) continue;
    const std::optional<YamlNode> schema = readQuietly(rimeUserFolder / "build" / (*id + ".schema.yaml"));
    const YamlNode* filters = schema ? at(&*schema, {"engine", "filters"}) : nullptr;
    if (filters == nullptr) continue;
    for (const YamlNode& filter : filters->elements()) {
      const std::string* name = filter.text();
      if (name == nullptr) continue;
      std::string space;
      if (*name == "simplifier") {
        space = "simplifier";
      } else if (name->starts_with("simplifier@")) {
        space = name->substr(std::string_view("simplifier@").size());
      } else {
        continue;
      }
      const std::string config = textAt(&*schema, {space, "opencc_config"}).value_or("t2s.json");
      const std::string option = textAt(&*schema, {space, "option_name"}).value_or("simplification");
      const bool on = optionOn(*schema, user ? &*user : nullptr, option);
      if (config.starts_with("t2s")) {
        if (on) return HanScript::simplified;
        traditional = true;
      } else if (on) {
        traditional = true;
      }
    }
  }
  return traditional ? HanScript::traditional : HanScript::simplified;
}

HanScript ScreenScript::current() {
  try {
    return written(locations::rimeUserFolder());
  } catch (const std::system_error&) {
    return HanScript::simplified;  // no home folder
  }
}

}  // namespace vexo
