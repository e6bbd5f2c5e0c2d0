// Whether this program was built with AddressSanitizer: some tests cannot
// run there (a module built with the sanitizers cannot load into a program
// built without them; the sanitizer needs descriptors of its own).
#pragma once

namespace vexo::test {

// gcc says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderSanitizers = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderSanitizers = true;
#else
inline constexpr bool kUnderSanitizers = false;
#endif
#else
inline constexpr bool kUnderSanitizers = false;
#endif

}  // namespace vexo::test
