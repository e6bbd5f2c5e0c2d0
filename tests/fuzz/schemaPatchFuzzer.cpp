// Feeds arbitrary patch file texts to the schema patch edit and checks what
// the installers rely on: the edit either refuses (a conflict or the
// reader's parse error) or returns the old text with one line (and "patch:"
// when it was missing) inserted, which reads as the old tree plus exactly
// the one pair and is then left alone by a second edit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/AppError.h"
#include "foundation/SchemaPatchInstaller.h"
#include "support/Text.h"
#include "yaml/YamlError.h"
#include "yaml/YamlNode.h"
#include "yaml/YamlParser.h"

namespace {

using vexo::SchemaPatchInstaller;
using vexo::YamlNode;

void require(bool condition) {
  if (!condition) std::abort();
}

std::string conflict(std::string_view path) { return "conflict in " + std::string(path); }
std::string prerequisite() { return "prerequisite"; }

struct Table {
  SchemaPatchInstaller::Constants constants;
  std::string entry;
};

const std::vector<Table>& tables() {
  static const std::vector<Table> kTables = {
      {{.sequenceKeys = {"engine/filters", "engine/filters/+"},
        .positionPrefix = "engine/filters/@",
        .candidateKeys = {"engine/filters/@next", "engine/filters/@after last"},
        .conflictMessage = &conflict,
        .prerequisiteMessage = &prerequisite},
       "lua_filter@*vexo_models"},
      {{.sequenceKeys = {"engine/processors", "engine/processors/+"},
        .positionPrefix = "engine/processors/@",
        .candidateKeys = {"engine/processors/@before 0"},
        .conflictMessage = &conflict,
        .prerequisiteMessage = &prerequisite},
       "lua_processor@*vexo_auto_switch"},
  };
  return kTables;
}

std::vector<std::string> splitLines(std::string_view text, std::string_view separator) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string_view::npos;
       start = end + separator.size()) {
    lines.emplace_back(text.substr(start, end - start));
  }
  lines.emplace_back(text.substr(start));
  return lines;
}

bool isEntryLine(const Table& table, std::string_view line) {
  const std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos) return false;
  line.remove_prefix(indent);
  for (const std::string& key : table.constants.candidateKeys) {
    if (line == "\"" + key + "\": " + table.entry) return true;
  }
  return false;
}

bool sameLines(const std::vector<std::string>& a, std::size_t aFrom, const std::vector<std::string>& b,
               std::size_t bFrom, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (a[aFrom + i] != b[bFrom + i]) return false;
  }
  return true;
}

// The new lines are the old ones with "patch:" (optionally) and the entry
// line inserted at one place, plus one empty line when they came last.
bool onlyInserted(const Table& table, const std::vector<std::string>& old,
                  const std::vector<std::string>& edited) {
  std::size_t prefix = 0;
  while (prefix < old.size() && prefix < edited.size() && old[prefix] == edited[prefix]) ++prefix;
  for (std::size_t inserted : {1, 2}) {
    for (std::size_t trailing : {0, 1}) {
      if (edited.size() != old.size() + inserted + trailing) continue;
      for (std::size_t at = 0; at <= prefix; ++at) {
        if (trailing && at != old.size()) continue;
        if (inserted == 2 && edited[at] != "patch:") continue;
        if (!isEntryLine(table, edited[at + inserted - 1])) continue;
        if (!sameLines(old, at, edited, at + inserted, old.size() - at)) continue;
        if (trailing && !edited.back().empty()) continue;
        return true;
      }
    }
  }
  return false;
}

// A mapping like `mapping` without its last pair.
YamlNode withoutLastPair(const YamlNode& mapping) {
  YamlNode shorter = YamlNode::mapping(mapping.tag(), mapping.collectionStyle(), mapping.mark());
  for (std::size_t i = 0; i + 1 < mapping.pairs().size(); ++i) {
    shorter.appendPair(mapping.pairs()[i].key, mapping.pairs()[i].value);
  }
  return shorter;
}

void checkEdited(const Table& table, std::string_view text, const std::string& edited) {
  const std::optional<YamlNode> before = vexo::parseYAML(text);
  std::optional<YamlNode> after;
  try {
    after = vexo::parseYAML(edited);
  } catch (const vexo::YamlError&) {
    std::abort();
  }
  require(after && after->isMapping());
  require(vexo::text::isValidUtf8(edited));

  const std::string_view separator = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  require(onlyInserted(table, splitLines(text, separator), splitLines(edited, separator)));

  // The root: the old pairs in their order, "patch" now a mapping whose
  // last pair is a candidate key mapping to the entry; without that pair
  // it is the old patch mapping (or empty where there was none).
  const YamlNode* patch = after->lookup("patch");
  require(patch && patch->isMapping() && !patch->pairs().empty());
  const YamlNode::Pair& added = patch->pairs().back();
  require(added.value.isScalar() && *added.value.text() == table.entry &&
          added.value.tag() == "tag:yaml.org,2002:str");
  require(added.key.isScalar() && isEntryLine(table, "\"" + *added.key.text() + "\": " + table.entry));

  YamlNode rest = *after;
  rest.setValue("patch", withoutLastPair(*patch));
  YamlNode old = before ? *before : YamlNode::emptyMapping();
  require(old.isMapping());
  const YamlNode* oldPatch = old.lookup("patch");
  if (!oldPatch || !oldPatch->isMapping()) {
    require(!oldPatch || oldPatch->isNull());
    old.setValue("patch", YamlNode::emptyMapping());
  }
  require(rest == old);

  // Done once, the edit finds its line.
  require(!SchemaPatchInstaller::patchedCustomYAML(table.constants, table.entry, edited, "f"));
}

void check(std::string_view text) {
  for (const Table& table : tables()) {
    std::optional<std::string> edited;
    try {
      edited = SchemaPatchInstaller::patchedCustomYAML(table.constants, table.entry, text, "f");
    } catch (const vexo::AppError& error) {
      require(error.message() == "conflict in f");
      continue;
    } catch (const vexo::YamlError& error) {
      require(!error.problem().empty());
      continue;
    }
    if (edited) checkEdited(table, text, *edited);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
