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

// The tag YAML 1.1's default resolver gives a plain scalar written without a
// tag: null ("", "~", "null", "Null", "NULL"); bool (y, yes, true, on, n, no,
// false, off in lower, capitalised or upper case; "y"/"n" only as "y", "Y",
// "n", "N"); int (0b binary, 0 octal, decimal, 0x hex, sexagesimal 1:30:00,
// each with optional sign and "_" separators); float (a decimal point is
// required: "1.5", ".5", "1.0e+3", sexagesimal "1:30.5", ".inf", "-.inf",
// ".nan"; "1e3" is a string); timestamp; merge ("<<"); value ("="); every
// other text is str. The returned view refers to one of the constants above.
std::string_view resolvePlain(std::string_view text);

}  // namespace vexo::yamltag
