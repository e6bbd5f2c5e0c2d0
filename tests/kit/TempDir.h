// Test fixtures shared by every test program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexo::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when
// the object goes away. The path is canonical (no symbolic links).
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view relative) const {
    return path_ / relative;
  }

  // Writes `content` to `relative`, creating its parent folders.
  std::filesystem::path write(std::string_view relative,
                              std::string_view content) const;

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the life of
// the object, then restores the previous value.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Reads a whole file for assertions; fails the test when it cannot.
std::string readAll(const std::filesystem::path& path);

}  // namespace vexo::test
