// Digests used for fingerprints, state keys and content comparisons.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits. Never
// fails; any thread.
std::string sha256Hex(std::string_view data);

// True when `text` has the form sha256Hex gives: exactly 64 characters, each
// 0-9 or a-f. Any thread.
bool isSha256Hex(std::string_view text);

}  // namespace vexo
