// A folder of resources with per-language string tables, standing in for an
// application bundle: "<lang>.lproj/Localizable.strings" holds the default
// string table of each language.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

// Immutable once opened, so a bundle may be shared by any number of threads.
class Bundle {
 public:
  // The application's resources folder: $VEXO_RESOURCES_DIR when set, else
  // the folder installed beside the executable
  // (<exe>/../share/vexo-companion/resources), else the source tree's
  // resources folder the build was configured with. Thread-safe.
  static std::shared_ptr<const Bundle> main();
  // Replaces what main() returns (tests, or a host that knows better).
  static void setMain(std::shared_ptr<const Bundle> bundle);

  // Opens `folder` as a bundle. Returns nullptr when it is not a readable
  // folder. String tables are read now; a table that cannot be parsed counts
  // as empty.
  static std::shared_ptr<const Bundle> open(const std::filesystem::path& folder);

  // A bundle at `folder` with no resources and no tables: every lookup
  // gives its default.
  static std::shared_ptr<const Bundle> empty(const std::filesystem::path& folder);

  const std::filesystem::path& folder() const { return folder_; }

  // The path of the resource "<name>.<ext>" (or "<name>" when ext is empty)
  // directly inside the folder, when it exists.
  std::optional<std::filesystem::path> url(std::string_view name,
                                           std::string_view ext) const;

  // The localizations the folder holds: the names of its "*.lproj" folders
  // without the extension, sorted.
  const std::vector<std::string>& localizations() const { return localizations_; }

  // The translation of `key` in the default table of this bundle's preferred
  // localization, or `defaultValue` when there is none. A bundle with
  // "*.lproj" folders picks the first of the user's preferred languages
  // (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, at call time) that it holds, else
  // "en"; a bundle without them (an opened "*.lproj" folder) uses its own
  // "Localizable.strings".
  std::string localizedString(std::string_view key,
                              std::string_view defaultValue) const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  Bundle() = default;
  const Table* preferredTable() const;

  std::filesystem::path folder_;
  std::vector<std::string> localizations_;
  std::map<std::string, Table, std::less<>> lprojTables_;
  std::optional<Table> ownTable_;
};

// Parses the text of a ".strings" table ("key" = "value"; with /* */ and //
// comments and the usual backslash escapes, \Uxxxx included). Returns
// nullopt for malformed text. Exposed for tests and tools.
std::optional<std::map<std::string, std::string, std::less<>>> parseStringsTable(
    std::string_view text);

// The user's preferred languages from the environment, mapped to the names
// of our localizations where one fits ("zh_CN" -> "zh-Hans", "zh_TW" ->
// "zh-Hant", "en_GB" -> "en"); most preferred first, no duplicates. "C" and
// "POSIX" yield nothing.
std::vector<std::string> preferredLanguages();

}  // namespace vexo
