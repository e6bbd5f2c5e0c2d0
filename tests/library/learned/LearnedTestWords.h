// Words the learned-word tests write: two Chinese words, and one accented
// letter spelled composed and decomposed (equal under NFC).
#pragma once

#include <string>

namespace vexo::test {

inline const std::string kNiHao = "\xE4\xBD\xA0\xE5\xA5\xBD";   // 你好
inline const std::string kShiJie = "\xE4\xB8\x96\xE7\x95\x8C";  // 世界
inline const std::string kComposed = "\xC3\xA9";                // é
inline const std::string kDecomposed = "e\xCC\x81";             // e + combining acute

}  // namespace vexo::test
