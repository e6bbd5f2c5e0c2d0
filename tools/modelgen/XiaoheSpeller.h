// Full pinyin syllables to Xiaohe (flypy) double-pinyin codes, by the speller
// algebra of Rime's double_pinyin_flypy schema, applied by the generator's
// own rule reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vexo::modelgen {

// The two-letter codes the rules give one lowercase syllable ("v" for ü),
// in rule order without repeats: usually one ("zhuang" -> "vl"); a syllable
// without an initial also keeps its plain spelling ("ai" -> "ai", "ad"),
// and "ju", "qu", "xu", "yu" gain a "v" form. Spellings the rules leave at
// another length ("m", "hng") are dropped, so the result may be empty.
// Any thread may call.
std::vector<std::string> xiaoheCodes(std::string_view syllable);

}  // namespace vexo::modelgen
