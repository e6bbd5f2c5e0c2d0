#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "foundation/AppError.h"
#include "library/RimeLibrary.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace fs = std::filesystem;

namespace vexo {
namespace {

enum class Outcome { accepted, unsafe, linked };

class SafeUrlTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
  void SetUp() override {
    // root/ holds a folder, a file, a link to a folder inside, a link to a
    // folder outside, a dangling link and a link to a file.
    root_ = dir_ / "root";
    fs::create_directories(root_ / "sub/deeper");
    fs::create_directories(dir_ / "outside");
    dir_.write("root/sub/file.txt", "x");
    fs::create_directory_symlink(root_ / "sub", root_ / "inner");
    fs::create_directory_symlink(dir_ / "outside", root_ / "escape");
    fs::create_symlink(root_ / "missing-target", root_ / "dangling");
    fs::create_symlink(root_ / "sub/file.txt", root_ / "sub/alias.txt");
  }
  // The outcome and, when accepted, the path relative to the root.
  std::pair<Outcome, std::string> resolve(const std::string& relative, const fs::path& root) {
    try {
      fs::path result = RimeLibrary::safeURL(relative, root);
      return {Outcome::accepted, result.lexically_relative(root_).string()};
    } catch (const AppError& error) {
      if (error.message() == "Cannot use linked path: " + relative) return {Outcome::linked, ""};
      EXPECT_EQ(error.message(), "Cannot use linked or unsafe path: " + relative);
      return {Outcome::unsafe, ""};
    }
  }

  test::TempDir dir_;
  fs::path root_;
};

TEST_F(SafeUrlTest, ResolutionTable) {
  struct Case {
    std::string relative;
    Outcome outcome;
    std::string result;  // relative to the root, when accepted
  };
  const Case cases[] = {
      {"sub/file.txt", Outcome::accepted, "sub/file.txt"},
      {"new/folders/file.yaml", Outcome::accepted, "new/folders/file.yaml"},
      {"sub/./deeper/../file.txt", Outcome::accepted, "sub/file.txt"},
      {"sub//file.txt", Outcome::accepted, "sub/file.txt"},
      {"sub/file.txt/", Outcome::accepted, "sub/file.txt"},
      // A leading "/" is a relative path's first separator, never a new root.
      {"/sub/file.txt", Outcome::accepted, "sub/file.txt"},
      {"/etc/passwd", Outcome::accepted, "etc/passwd"},
      {"", Outcome::unsafe, ""},
      {".", Outcome::unsafe, ""},
      {"/", Outcome::unsafe, ""},
      {"sub/..", Outcome::unsafe, ""},
      {"..", Outcome::unsafe, ""},
      {"../outside/x", Outcome::unsafe, ""},
      // Leaving and re-entering lands inside the root after normalizing.
      {"sub/../../root/sub/file.txt", Outcome::accepted, "sub/file.txt"},
      {"../root-sibling", Outcome::unsafe, ""},
      {std::string("sub/a\0b", 7), Outcome::unsafe, ""},
      // Links that resolving follows change the path: unsafe.
      {"inner/file.txt", Outcome::unsafe, ""},
      {"escape/x", Outcome::unsafe, ""},
      {"sub/alias.txt", Outcome::unsafe, ""},
      // Links that resolving leaves in place: linked.
      {"dangling", Outcome::linked, ""},
      {"dangling/below/file", Outcome::linked, ""},
  };
  for (const Case& c : cases) {
    auto [outcome, result] = resolve(c.relative, root_);
    EXPECT_EQ(outcome, c.outcome) << '"' << c.relative << '"';
    if (c.outcome == Outcome::accepted) {
      EXPECT_EQ(result, c.result) << c.relative;
    }
  }
}

TEST_F(SafeUrlTest, RootBehindALinkIsAcceptedAndResultIsUnderTheResolvedRoot) {
  fs::create_directory_symlink(root_, dir_ / "root-link");
  for (const fs::path& root : {dir_ / "root-link", dir_ / "root-link/", dir_ / "root/../root-link",
                               dir_ / "./root"}) {
    fs::path result = RimeLibrary::safeURL("sub/deeper/new.txt", root);
    EXPECT_EQ(result, root_ / "sub/deeper/new.txt") << root;
  }
}

TEST_F(SafeUrlTest, ReturnedPathIsNormalizedButNotLinkResolved) {
  // The target itself does not exist; its folder is real.
  fs::path result = RimeLibrary::safeURL("sub/deeper/../x.custom.yaml", root_);
  EXPECT_EQ(result, root_ / "sub/x.custom.yaml");
  EXPECT_TRUE(result.is_absolute());
}

TEST_F(SafeUrlTest, RelativeRootIsTakenFromTheWorkingFolder) {
  fs::path previous = fs::current_path();
  fs::current_path(dir_.path());
  fs::path result = RimeLibrary::safeURL("sub/file.txt", "root");
  fs::current_path(previous);
  EXPECT_EQ(result, root_ / "sub/file.txt");
}

}  // namespace
}  // namespace vexo
