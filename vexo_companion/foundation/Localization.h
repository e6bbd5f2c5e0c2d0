// Looking texts up by key in the interface bundle, and filling in their one
// placeholder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vexo {

// The interface bundle's translation of `key`, or `defaultValue` (the English
// text) when it has none. Never fails; any thread.
std::string localizedString(std::string_view key, std::string_view defaultValue);

// The looked-up text with its one "%lld" (or "%1$lld") placeholder replaced
// by `value` and "%%" by "%". The text is never used as a printf format, so a
// translation with stray or extra placeholders cannot misbehave: everything
// but the first placeholder stays as written.
std::string localizedFormat(std::string_view key, std::string_view defaultValue,
                            std::int64_t value);
// The same for one "%@" (or "%1$@") placeholder and a text argument.
std::string localizedFormat(std::string_view key, std::string_view defaultValue,
                            std::string_view value);

// The substitution itself, for texts already looked up.
std::string substitutePlaceholder(std::string_view format, std::int64_t value);
std::string substitutePlaceholder(std::string_view format, std::string_view value);

}  // namespace vexo
