#include "yaml/YamlReader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>

#include "yaml/YamlError.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace vexo {
namespace {

int errnoOf(const std::filesystem::path& path) {
  try {
    readYAMLNode(path);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().category(), std::generic_category());
    return error.code().value();
  }
  return 0;
}

TEST(YamlReaderTest, MissingFileGivesNothing) {
  test::TempDir dir;
  EXPECT_FALSE(readYAMLNode(dir / "absent.yaml").has_value());
  EXPECT_FALSE(readYAMLNode(dir / "no/such/folder/default.yaml").has_value());
}

TEST(YamlReaderTest, FolderIsAFileErrorNotAMissingFile) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "build");
  EXPECT_EQ(errnoOf(dir / "build"), EISDIR);
}

TEST(YamlReaderTest, UnreadableFileKeepsItsError) {
  test::TempDir dir;
  std::filesystem::path path = dir.write("secret.yaml", "a: 1\n");
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // the unprivileged reader may look inside
  EXPECT_EQ(test::runUnprivileged([&] { return errnoOf(path); }), EACCES);
}

TEST(YamlReaderTest, FilePastTheLimitIsRefused) {
  test::TempDir dir;
  std::filesystem::path path = dir / "huge.yaml";
  { std::ofstream create(path); }
  std::filesystem::resize_file(path, kYamlFileLimit + 1);  // sparse: costs no disk
  EXPECT_EQ(errnoOf(path), EFBIG);
}

TEST(YamlReaderTest, EmptyOrCommentOnlyFileGivesNothing) {
  test::TempDir dir;
  EXPECT_FALSE(readYAMLNode(dir.write("empty.yaml", "")).has_value());
  EXPECT_FALSE(readYAMLNode(dir.write("comments.yaml", "# a\r\n\r\n  # b\r\n")).has_value());
}

TEST(YamlReaderTest, IllFormedUtf8ReadsAsReplacementCharacters) {
  test::TempDir dir;
  std::filesystem::path path =
      dir.write("bad.yaml", "name: caf\xE9\nlist: [\xC0\xAF, ok]\nkey\xFF: 1\n");
  std::optional<YamlNode> root = readYAMLNode(path);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root->lookup("name")->text(), "caf\xEF\xBF\xBD");
  EXPECT_EQ(*root->lookup("list")->elements()[0].text(), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_NE(root->lookup("key\xEF\xBF\xBD"), nullptr);
}

TEST(YamlReaderTest, ReadsCrLfFiles) {
  test::TempDir dir;
  std::optional<YamlNode> root =
      readYAMLNode(dir.write("crlf.yaml", "patch:\r\n  a: 1\r\n  b: |\r\n    x\r\n"));
  ASSERT_TRUE(root.has_value());
  const YamlNode& patch = *root->lookup("patch");
  EXPECT_EQ(patch.pairs()[1].key.mark().line, 3u);
  EXPECT_EQ(patch.pairs()[1].key.mark().column, 3u);
  EXPECT_EQ(*patch.lookup("b")->text(), "x\n");
}

TEST(YamlReaderTest, ParseErrorsPassThrough) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    std::size_t line;
  };
  const Case cases[] = {
      {"repeated.yaml", "a: 1\na: 2\n", 2},
      {"two.yaml", "a: 1\n---\nb: 2\n", 2},
      {"syntax.yaml", "a: [1\n", 2},
      {"nul.yaml", std::string("a: \0\n", 5), 1},
  };
  for (const Case& c : cases) {
    try {
      readYAMLNode(dir.write(c.name, c.content));
      ADD_FAILURE() << c.name << " parsed";
    } catch (const YamlError& error) {
      EXPECT_EQ(error.line(), c.line) << c.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace vexo
