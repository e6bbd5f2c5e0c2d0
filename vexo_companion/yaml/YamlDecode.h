// Typed reading of values out of a YAML tree, for records kept in Rime's
// configuration files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "yaml/YamlNode.h"

namespace vexo::yaml {

// Decodes `node` as T. Supported: std::string (any scalar's text, as
// written), std::int64_t (a scalar tagged int, in any YAML 1.1 int form),
// double (tagged float or int; ".inf", ".nan" included), bool (tagged bool),
// std::vector<std::string> (a sequence of scalars). A quoted "5" is a
// string, not an int: values are taken by their tags, as YAML reads them.
// Throws YamlError at the node's position when the node does not hold a T
// (or the integer does not fit in 64 bits).
template <class T>
T decode(const YamlNode& node);

template <> std::string decode<std::string>(const YamlNode& node);
template <> std::int64_t decode<std::int64_t>(const YamlNode& node);
template <> double decode<double>(const YamlNode& node);
template <> bool decode<bool>(const YamlNode& node);
template <> std::vector<std::string> decode<std::vector<std::string>>(const YamlNode& node);

// Decodes the value of `key` in `mapping`; nullopt when the key is missing
// or its value is the null scalar. Throws YamlError when `mapping` is not a
// mapping or the value is not a T; the problem names the key.
template <class T>
std::optional<T> decodeChild(const YamlNode& mapping, std::string_view key);

extern template std::optional<std::string> decodeChild(const YamlNode&, std::string_view);
extern template std::optional<std::int64_t> decodeChild(const YamlNode&, std::string_view);
extern template std::optional<double> decodeChild(const YamlNode&, std::string_view);
extern template std::optional<bool> decodeChild(const YamlNode&, std::string_view);
extern template std::optional<std::vector<std::string>> decodeChild(const YamlNode&,
                                                                    std::string_view);

}  // namespace vexo::yaml
