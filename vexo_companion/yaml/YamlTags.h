// Tags of the YAML document tree, and YAML 1.1 resolution of plain scalars.
#pragma once

#include <string_view>

namespace vexo::yamltag {

inline constexpr std::string_view kNull = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBool = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kInt = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloat = "tag:yaml.org,2002:float";
inline constexpr std::string_view kTimestamp = "tag:yaml.org,2002:timestamp";
inline constexpr std::string_view kMerge = "tag:yaml.org,2002:merge";
inline constexpr std::string_view kValue = "tag:yaml.org,2002:value";
inline constexpr std::string_view kStr = "tag:yaml.org,2002:str";
inline constexpr std::string_view kMap = "tag:yaml.org,2002:map";
inline constexpr std::string_view kSeq = "tag:yaml.org,2002:seq";

// The tag a plain scalar written without a tag gets, by the YAML 1.1 implicit
// resolvers as PyYAML and the libyaml-based tools apply them (so configuration
// files read the same here as in those tools): null ("", "~", "null", "Null",
// "NULL"); bool (yes, no, true, false, on, off in lower, capitalised or upper
// case; the one-letter y, Y, n, N stay strings, as in Rime's key bindings
// "send: n"); int (0b binary, 0 octal, decimal, 0x hex, sexagesimal 1:30:00,
// each with optional sign and "_" separators; no 0o); float (a decimal point
// is required: "1.5", "1.", ".5", "1.0e+3" with a signed exponent, sexagesimal
// "1:30.5", ".inf", "-.inf", ".nan"; "1e3" is a string, and so are "+.5" and
// "-.5": a leading point takes no sign); timestamp; merge ("<<"); value ("=");
// every other text is str. The returned view refers to one of the constants
// above.
std::string_view resolvePlain(std::string_view text);

}  // namespace vexo::yamltag
