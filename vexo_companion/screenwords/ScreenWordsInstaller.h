// Installs the screen-words translator into the input method: the
// translator line in the patch files of the Xiaohe double-pinyin schemas
// ("double_pinyin_flypy", "wanxiang"), and its Lua scripts in the Rime user
// folder's "lua" folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "yaml/YamlNode.h"

namespace vexo {

// Stateless; every function runs synchronously on the caller's thread (the
// screen-words controller runs it on the main thread) and takes no lock.
class ScreenWordsInstaller {
 public:
  // The translator's Lua modules; each is the file module + ".lua" among
  // the resources and in the user folder's "lua" folder.
  static constexpr std::string_view kModule = "screen_words";
  static constexpr std::string_view kWanxiangModule = "wanxiang_screen_words";
  // The resources folder, inside the application's resources.
  static constexpr std::string_view kResourcesFolder = "ScreenWords";

  // Checks, in this order, that the input method is installed, that the
  // application has a resources folder and that the input method's Lua
  // plugin exists, then runs installTranslator on the Rime user folder with
  // the resources' "ScreenWords" folder.
  // Returns true when the input method must redeploy.
  // Throws AppError with the "screenWordsNeedsXiaohe" text for a missing
  // prerequisite; the other installTranslator's errors pass unchanged.
  static bool installTranslator();

  // Adds the translator to "double_pinyin_flypy" and then "wanxiang" when
  // the compiled schema list of `userDirectory` names them, they are
  // compiled and they type Xiaohe (isXiaohe); copies "screen_words.lua"
  // for either, and "wanxiang_screen_words.lua" too for "wanxiang", from
  // `resources`; writes every change in one batch.
  // Returns true when the input method must redeploy (a handled schema's
  // compiled translators lack the entry, or files were written).
  // Throws, writing nothing before the batch: AppError with the
  // "screenWordsNeedsXiaohe" text when "build/default.yaml" is missing or
  // empty or no schema is handled, once no deployment of the folder is
  // under way (it waits for one: SchemaPatchInstaller::install); AppError with the
  // "screenWordsPatchConflict" text and the relative path of a patch file
  // that cannot take the line or of an installed script that differs and
  // is not an earlier version of ours (isReplaceableScript); other errors
  // as SchemaPatchInstaller::install.
  static bool installTranslator(const std::filesystem::path& userDirectory,
                                const std::filesystem::path& resources);

  // The entry the schema's translators list: "lua_translator@*" and the
  // module of the flavour ("wanxiang_screen_words" for "wanxiang").
  static std::string translatorName(bool wanxiang);

  // Whether a compiled schema types Xiaohe double pinyin: its
  // "speller"/"alphabet" holds every letter a to z (other characters
  // allowed), and its "speller"/"algebra" lists the flavour's own rule
  // exactly ("xlit/QWRTYUIOPSDFGHJKLZXCVBNM/qwrtyuiopsdfghjklzxcvbnm/", or
  // for "wanxiang" "xform/Ⅲ//"). Pure.
  static bool isXiaohe(const YamlNode& compiled, bool wanxiang);

  // The patch file text with the line "engine/translators/@next":
  // `translator`, or nullopt when the patch already lists it. Throws
  // YamlError for text that does not parse and AppError with the
  // "screenWordsPatchConflict" text for `path` when "@next" is taken or the
  // line cannot be added safely (SchemaPatchInstaller::patchedCustomYAML).
  static std::optional<std::string> patchedCustomYAML(std::string_view translator,
                                                      std::string_view text,
                                                      std::string_view path);

  // Whether an installed script of `module` that differs from ours may be
  // replaced, by the very rule installTranslator applies: its SHA-256 is
  // that of an earlier released version of that module. There are none
  // yet, so nothing is replaceable; a module the installer does not copy
  // has no replaceable script either. Pure.
  static bool isReplaceableScript(std::string_view installed, std::string_view module);
};

}  // namespace vexo
