#include "library/package/LibraryArchive.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "library/package/LibraryDocumentPlist.h"
#include "library/package/lzfse/Lzfse.h"
#include "library/package/PlistDecodingError.h"
#include "kit/BinaryPlistBuilder.h"
#include "support/Uuid.h"
#include "kit/TestInterface.h"

namespace vexo::library {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLimit = 256u << 20;
const std::string kSizeLimit = "This library package exceeds its size limit.";
const std::string kIncomplete = "The library package is incomplete.";
const std::string kInvalidSize = "The library package has an invalid size.";
const std::string kDamaged = "The library package is damaged.";
const std::string kUpdate = "Update Little Vexoling to open this library package.";

// A library that compresses well: a dictionary, a selection file, a
// learned snapshot, a stock file.
FilesMap largeLibrary() {
  std::string dictionary = "---\nname: extra\nversion: \"1\"\n...\n";
  for (int i = 0; i < 2000; ++i) dictionary += "\u8BCD" + std::to_string(i) + "\tci " + std::to_string(i % 37) + "\n";
  return {
      {"extra.dict.yaml", {dictionary, false}},
      {"rime-jit-selected-luna_pinyin.tsv", {"ni\t\u4F60\nhao\t\u597D\n", false}},
      {"Learned/main/luna_pinyin.userdb.txt", {"# Rime user dictionary\n#@/db_name\tluna_pinyin\n", false}},
      {"default.yaml", {"schema_list:\n  - schema: luna_pinyin\n", true}},
  };
}

FilesMap smallLibrary() { return {{"default.custom.yaml", {"patch: {}\n", false}}}; }

std::string littleEndian64(std::uint64_t value) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

// The compressed form of `plist` with `rawLength` in its header, made with
// the codec directly so the header can lie.
std::string compressedForm(std::string_view plist, std::uint64_t rawLength) {
  std::vector<std::uint8_t> stream(plist.size() + plist.size() / 16 + 65536);
  const std::size_t c = lzfse::encode(
      stream, {reinterpret_cast<const std::uint8_t*>(plist.data()), plist.size()});
  EXPECT_GT(c, 0u);
  return std::string(LibraryArchive::magic()) + littleEndian64(rawLength) +
         std::string(reinterpret_cast<const char*>(stream.data()), c);
}

std::string compressedForm(std::string_view plist) { return compressedForm(plist, plist.size()); }

class LibraryArchiveTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;

  // The AppError message of `action`, or nullopt when it succeeds.
  static std::optional<std::string> appError(const std::function<void()>& action) {
    try {
      action();
    } catch (const AppError& error) {
      return error.message();
    }
    return std::nullopt;
  }
  static std::optional<std::string> decodeError(std::string_view package, std::uint64_t limit = kLimit) {
    return appError([&] { LibraryArchive::decode(package, limit); });
  }
  static std::optional<std::string> encodeError(const FilesMap& files, bool compress, std::uint64_t limit) {
    return appError([&] { LibraryArchive::encode(files, compress, limit); });
  }
};

TEST_F(LibraryArchiveTest, RoundTripsAndEveryEncodingIsNew) {
  EXPECT_EQ(LibraryArchive::magic(), "RIMELIB2");
  const FilesMap files = largeLibrary();
  const std::string first = LibraryArchive::encode(files, true, kLimit);
  const std::string second = LibraryArchive::encode(files, true, kLimit);
  ASSERT_TRUE(first.starts_with(LibraryArchive::magic()));
  EXPECT_NE(first, second);  // a new id each time
  EXPECT_EQ(LibraryArchive::decode(first, kLimit), files);
  EXPECT_EQ(LibraryArchive::decode(second, kLimit), files);

  const std::string bare = LibraryArchive::encode(files, false, kLimit);
  ASSERT_TRUE(bare.starts_with("bplist00"));
  EXPECT_LT(first.size() + LibraryArchive::kHeaderSize, bare.size());
  EXPECT_EQ(LibraryArchive::decode(bare, kLimit), files);
  EXPECT_EQ(LibraryArchive::decode(LibraryArchive::encode({}, true, kLimit), kLimit), FilesMap{});
}

// Compressing a list this short saves no more than the header costs.
TEST_F(LibraryArchiveTest, SmallLibraryStaysBare) {
  const std::string package = LibraryArchive::encode(smallLibrary(), true, kLimit);
  ASSERT_TRUE(package.starts_with("bplist00"));
  EXPECT_EQ(LibraryArchive::decode(package, kLimit), smallLibrary());
}

TEST_F(LibraryArchiveTest, EncodingLimitAppliesToTheList) {
  const FilesMap files = largeLibrary();
  const std::uint64_t n = LibraryArchive::encode(files, false, kLimit).size();
  EXPECT_EQ(encodeError(files, false, n), std::nullopt);
  EXPECT_EQ(encodeError(files, false, n - 1), kSizeLimit);
  // The package would fit in n - 1 bytes; the list does not.
  EXPECT_LT(LibraryArchive::encode(files, true, n).size(), n - 1);
  EXPECT_EQ(encodeError(files, true, n - 1), kSizeLimit);
  EXPECT_EQ(encodeError(files, true, 10), kSizeLimit);
}

TEST_F(LibraryArchiveTest, DecodingLimitIsCheckedFirst) {
  const std::string bare = LibraryArchive::encode(largeLibrary(), false, kLimit);
  EXPECT_EQ(decodeError(bare, bare.size()), std::nullopt);
  EXPECT_EQ(decodeError(bare, bare.size() - 1), kSizeLimit);
  // Anything one byte over fails on its size, whatever else is wrong.
  EXPECT_EQ(decodeError(bare + "x", bare.size()), kSizeLimit);
  EXPECT_EQ(decodeError(std::string(LibraryArchive::magic()), 7), kSizeLimit);
  EXPECT_EQ(decodeError(std::string(1000, '\xEE'), 999), kSizeLimit);

  // The declared length is bounded by the limit too.
  const std::string package = LibraryArchive::encode(largeLibrary(), true, kLimit);
  ASSERT_TRUE(package.starts_with(LibraryArchive::magic()));
  EXPECT_EQ(decodeError(package, bare.size()), std::nullopt);
  EXPECT_EQ(decodeError(package, bare.size() - 1), kInvalidSize);
}

TEST_F(LibraryArchiveTest, BrokenHeaders) {
  const std::string magic(LibraryArchive::magic());
  struct Case {
    const char* name;
    std::string package;
    std::string error;
  };
  const Case cases[] = {
      {"magic alone", magic, kIncomplete},
      {"magic and 7 bytes", magic + std::string(7, '\0'), kIncomplete},
      {"magic and a length", magic + littleEndian64(100), kIncomplete},
      {"raw length 0", magic + littleEndian64(0) + "x", kInvalidSize},
      {"raw length 2^64-1", magic + littleEndian64(~std::uint64_t{0}) + "x", kInvalidSize},
      {"raw length over the limit", magic + littleEndian64(1001) + "x", kInvalidSize},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.package, 1000), c.error) << c.name;
}

TEST_F(LibraryArchiveTest, StreamsThatDoNotMatchTheirLengthAreDamaged) {
  const std::string plist = encodeDocumentPlist(1, makeUuid(), largeLibrary());
  const std::string good = compressedForm(plist);
  ASSERT_EQ(LibraryArchive::decode(good, kLimit), largeLibrary());
  struct Case {
    const char* name;
    std::string package;
  };
  const Case cases[] = {
      {"decodes to fewer bytes", compressedForm(plist, plist.size() + 1)},
      {"decodes to more bytes", compressedForm(plist, plist.size() - 1)},
      {"stream cut short", good.substr(0, good.size() - 1)},
      {"stream cut to one byte", good.substr(0, LibraryArchive::kHeaderSize + 1)},
      // The list itself behind a header: never taken for a bare list.
      {"bare list behind the magic", std::string(LibraryArchive::magic()) + littleEndian64(plist.size()) + plist},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeError(c.package), kDamaged) << c.name;
}

TEST_F(LibraryArchiveTest, OnlyVersionOneIsRead) {
  for (std::int64_t version : {2, 0, -1}) {
    const std::string plist = encodeDocumentPlist(version, makeUuid(), smallLibrary());
    EXPECT_EQ(decodeError(plist), kUpdate) << version;
    EXPECT_EQ(decodeError(compressedForm(plist)), kUpdate) << version;
  }
}

TEST_F(LibraryArchiveTest, BareListIsReadDirectly) {
  const std::string plist = encodeDocumentPlist(1, makeUuid(), largeLibrary());
  EXPECT_EQ(LibraryArchive::decode(plist, kLimit), largeLibrary());
}

TEST_F(LibraryArchiveTest, PolicyIsCheckedBothWays) {
  struct Case {
    FilesMap files;
    std::string error;
  };
  const Case cases[] = {
      {{{"build/x.yaml", {"a: 1\n", false}}}, "Invalid or duplicate Rime resource: build/x.yaml"},
      {{{"Default.yaml", {}}, {"default.yaml", {}}}, "Invalid or duplicate Rime resource: default.yaml"},
      {{{"Learned/main/luna_pinyin.userdb.txt", {"#@/db_name\tluna_pinyin\n", true}}},
       "Invalid learned dictionary: Learned/main/luna_pinyin.userdb.txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encodeError(c.files, true, kLimit), c.error);
    const std::string plist = encodeDocumentPlist(1, makeUuid(), c.files);
    EXPECT_EQ(decodeError(plist), c.error);
    EXPECT_EQ(decodeError(compressedForm(plist)), c.error);
  }
  // A NUL would cut the path short in the list; the policy refuses it first.
  const std::string nul("a\0b.yaml", 8);
  EXPECT_EQ(encodeError({{nul, {}}}, true, kLimit), "Invalid or duplicate Rime resource: " + nul);
}

TEST_F(LibraryArchiveTest, PropertyListErrorsPassThrough) {
  EXPECT_THROW(LibraryArchive::decode("not a property list at all, just text.....", kLimit), PlistDecodingError);
  EXPECT_THROW(LibraryArchive::decode(compressedForm(std::string(200, 'z')), kLimit), PlistDecodingError);
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";
  EXPECT_THROW(LibraryArchive::decode(xml, kLimit), PlistDecodingError);
}

// A list can name one record from many files; what that expands to counts
// against the limit, not just the list's own length.
TEST_F(LibraryArchiveTest, SharedContentCountsAgainstTheLimit) {
  const std::string plist = test::sharedDataDocument(50, 1000);
  ASSERT_LT(plist.size(), 2000u);
  EXPECT_EQ(decodeError(plist, 2000), kSizeLimit);
  EXPECT_EQ(decodeError(compressedForm(plist), 2000), kSizeLimit);
  EXPECT_EQ(LibraryArchive::decode(plist, 50000).size(), 50u);
}

}  // namespace
}  // namespace vexo::library
