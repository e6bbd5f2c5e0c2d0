// Where the screen tests' images and their expected texts live. Only for
// test programs, whose build names VEXO_TEST_DATA_DIR.
#pragma once

#include <filesystem>

namespace vexo::test {

inline const std::filesystem::path kScreenData = std::filesystem::path(VEXO_TEST_DATA_DIR) / "screen";

}  // namespace vexo::test
