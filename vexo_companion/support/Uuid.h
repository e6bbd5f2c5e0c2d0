// Random identifiers in the canonical UUID text form.
#pragma once

#include <string>
#include <string_view>

namespace vexo {

// A random (version 4) UUID in upper-case canonical form, e.g.
// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", from getrandom(2). Throws
// std::system_error when the kernel gives no random bytes. Thread-safe.
std::string makeUuid();

// True when `text` is a UUID in canonical form: 8-4-4-4-12 hexadecimal
// digits of either case, any version. Thread-safe.
bool isUuid(std::string_view text);

}  // namespace vexo
