// Digests used for fingerprints, state keys and content comparisons.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits. Never
// fails; any thread.
std::string sha256Hex(std::string_view data);

}  // namespace vexo
