#include "library/package/LibraryDocumentPlist.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/AppError.h"
#include "library/package/PlistDecodingError.h"
#include "kit/BinaryPlistBuilder.h"
#include "kit/TempDir.h"
#include "kit/TestInterface.h"

namespace vexo::library {
namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// Paths in scripts other than Latin, one outside the BMP (a UTF-16 pair),
// bytes that are not text, an empty file, both flags.
FilesMap sampleFiles() {
  return {
      {"default.custom.yaml", {"patch:\n  menu/page_size: 9\n", false}},
      {"\u62FC\u97F3/\u8BCD\u5178.dict.yaml", {std::string("\0\xFF\x01", 3), true}},
      {"emoji/\U0001F600.txt", {"", false}},
      {"Learned/main/luna_pinyin.userdb.txt", {"#@/db_name\tluna_pinyin\n", false}},
  };
}

class LibraryDocumentPlistTest : public ::testing::Test {
 protected:
  test::EnglishInterface english_;
};

TEST_F(LibraryDocumentPlistTest, RoundTripKeepsEveryField) {
  for (std::int64_t version : {std::int64_t{1}, std::int64_t{0}, std::int64_t{-5}, INT64_MIN, INT64_MAX}) {
    const LibraryDocument document{version, kId, sampleFiles()};
    const std::string plist = encodeDocumentPlist(document);
    ASSERT_TRUE(plist.starts_with("bplist00"));
    EXPECT_EQ(decodeDocumentPlist(plist, kNoLimit), document) << version;
  }
  const LibraryDocument empty{1, kId, {}};
  EXPECT_EQ(decodeDocumentPlist(encodeDocumentPlist(empty), kNoLimit), empty);
}

TEST_F(LibraryDocumentPlistTest, EncoderRefusesWhatTheListCannotHold) {
  EXPECT_THROW(encodeDocumentPlist(1, "not-a-uuid", {}), std::invalid_argument);
  EXPECT_THROW(encodeDocumentPlist(1, kId, {{std::string("a\0b.yaml", 8), {}}}), std::invalid_argument);
  EXPECT_THROW(encodeDocumentPlist(1, kId, {{"bad\xFF.yaml", {}}}), std::invalid_argument);
}

// ---- typed decoding, over lists written by libplist itself ----

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// {"version": 1, "id": kId, "files": {"a.yaml": {"data": "x", "bundled": false}}}
PlistPtr validTree() {
  plist_t root = plist_new_dict();
  plist_dict_set_item(root, "version", plist_new_uint(1));
  plist_dict_set_item(root, "id", plist_new_string(kId));
  plist_t files = plist_new_dict();
  plist_t file = plist_new_dict();
  plist_dict_set_item(file, "data", plist_new_data("x", 1));
  plist_dict_set_item(file, "bundled", plist_new_bool(0));
  plist_dict_set_item(files, "a.yaml", file);
  plist_dict_set_item(root, "files", files);
  return PlistPtr(root);
}

std::string binary(plist_t tree) {
  char* raw = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(tree, &raw, &length);
  std::string out(raw, length);
  plist_to_bin_free(raw);
  return out;
}

plist_t fileRecord(plist_t root) { return plist_dict_get_item(plist_dict_get_item(root, "files"), "a.yaml"); }

TEST_F(LibraryDocumentPlistTest, DecodingIsStrictlyTyped) {
  struct Case {
    const char* name;
    std::function<void(plist_t)> change;
    std::string error;  // a part of what() the error must hold; empty: decodes
  };
  const Case cases[] = {
      {"valid", [](plist_t) {}, ""},
      {"extra keys", [](plist_t root) {
         plist_dict_set_item(root, "comment", plist_new_array());
         plist_dict_set_item(fileRecord(root), "mtime", plist_new_real(1.5));
       }, ""},
      {"lowercase id", [](plist_t root) {
         plist_dict_set_item(root, "id", plist_new_string("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"));
       }, ""},
      {"no version", [](plist_t root) { plist_dict_remove_item(root, "version"); },
       "No value associated with key \"version\""},
      {"no id", [](plist_t root) { plist_dict_remove_item(root, "id"); },
       "No value associated with key \"id\""},
      {"no files", [](plist_t root) { plist_dict_remove_item(root, "files"); },
       "No value associated with key \"files\""},
      {"no data", [](plist_t root) { plist_dict_remove_item(fileRecord(root), "data"); },
       "No value associated with key \"data\" (coding path: \"files\", \"a.yaml\")"},
      {"no bundled", [](plist_t root) { plist_dict_remove_item(fileRecord(root), "bundled"); },
       "No value associated with key \"bundled\""},
      {"version as text", [](plist_t root) { plist_dict_set_item(root, "version", plist_new_string("1")); },
       "Expected to decode Int64 but found a string"},
      {"version as real", [](plist_t root) { plist_dict_set_item(root, "version", plist_new_real(1.0)); },
       "Expected to decode Int64 but found a real number"},
      {"version as Boolean", [](plist_t root) { plist_dict_set_item(root, "version", plist_new_bool(1)); },
       "Expected to decode Int64 but found a Boolean"},
      {"id as data", [](plist_t root) { plist_dict_set_item(root, "id", plist_new_data(kId, 36)); },
       "Expected to decode UUID but found data"},
      {"id not a UUID", [](plist_t root) {
         plist_dict_set_item(root, "id", plist_new_string("E621E1F8-C36C-495A-93FC-0C247A3E6E5"));
       }, "invalid UUID string"},
      {"files as array", [](plist_t root) { plist_dict_set_item(root, "files", plist_new_array()); },
       "but found an array"},
      {"file as text", [](plist_t root) {
         plist_dict_set_item(plist_dict_get_item(root, "files"), "a.yaml", plist_new_string("x"));
       }, "Expected to decode Dictionary but found a string"},
      {"data as text", [](plist_t root) { plist_dict_set_item(fileRecord(root), "data", plist_new_string("x")); },
       "Expected to decode Data but found a string"},
      {"bundled as integer", [](plist_t root) { plist_dict_set_item(fileRecord(root), "bundled", plist_new_uint(0)); },
       "Expected to decode Bool but found an integer"},
  };
  for (const Case& c : cases) {
    PlistPtr tree = validTree();
    c.change(tree.get());
    const std::string bytes = binary(tree.get());
    if (c.error.empty()) {
      EXPECT_NO_THROW(decodeDocumentPlist(bytes, kNoLimit)) << c.name;
      continue;
    }
    try {
      decodeDocumentPlist(bytes, kNoLimit);
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const PlistDecodingError& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << c.name << ": " << error.what();
    }
  }

  PlistPtr array(plist_new_array());
  EXPECT_THROW(decodeDocumentPlist(binary(array.get()), kNoLimit), PlistDecodingError);
  EXPECT_THROW(decodeDocumentPlist("<?xml version=\"1.0\"?><plist><dict/></plist>", kNoLimit),
               PlistDecodingError);
}

TEST_F(LibraryDocumentPlistTest, PathsThatAreOneFileMapKeyAreDuplicates) {
  PlistPtr tree = validTree();
  plist_t files = plist_dict_get_item(tree.get(), "files");
  plist_dict_set_item(files, "caf\u00E9.yaml", plist_copy(plist_dict_get_item(files, "a.yaml")));
  plist_dict_set_item(files, "cafe\u0301.yaml", plist_copy(plist_dict_get_item(files, "a.yaml")));
  try {
    decodeDocumentPlist(binary(tree.get()), kNoLimit);
    ADD_FAILURE() << "decoded";
  } catch (const AppError& error) {
    EXPECT_EQ(error.message(), "Invalid or duplicate Rime resource: cafe\u0301.yaml");
  }
}

// Two readers may disagree on which of two equal keys wins, so a record
// that repeats one is refused; here the second "version" is stored as UTF-16.
TEST_F(LibraryDocumentPlistTest, RepeatedRecordKeysAreRefused) {
  test::BinaryPlist plist(std::vector<std::string>{
      test::plistObject(0xD4, test::plistRefs({1, 2, 3, 4, 5, 5, 6, 7})),
      test::plistObject(0x57, "version"),
      test::plistObject(0x67, std::string("\0v\0e\0r\0s\0i\0o\0n", 14)),
      test::plistObject(0x52, "id"),
      test::plistObject(0x55, "files"),
      test::plistObject(0x10, "\x01"),
      test::plistSized(0x50, 36) + kId,
      test::plistObject(0xD0),
  });
  try {
    decodeDocumentPlist(plist.build(), kNoLimit);
    ADD_FAILURE() << "decoded";
  } catch (const PlistDecodingError& error) {
    EXPECT_STREQ(error.what(), "Duplicate key \"version\".");
  }
}

// Five files share one 100-byte record: 500 bytes of content in a list far
// shorter than that.
TEST_F(LibraryDocumentPlistTest, SharedDataCountsOncePerFile) {
  const std::string plist = test::sharedDataDocument(5, 100);
  ASSERT_LT(plist.size(), 500u);
  const LibraryDocument document = decodeDocumentPlist(plist, 500);
  ASSERT_EQ(document.files.size(), 5u);
  EXPECT_EQ(document.files.at("f4.txt").data, std::string(100, 'x'));
  EXPECT_THROW(decodeDocumentPlist(plist, 499), DocumentContentTooLarge);
}

// ---- the same format as another implementation sees it ----

bool havePython() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Runs a Python script with arguments; returns its standard output, or
// nullopt when it exits with an error.
std::optional<std::string> runPython(const test::TempDir& dir, const std::string& script,
                                     const std::vector<std::string>& args) {
  const fs::path scriptPath = dir.write("script.py", script);
  std::string command = "python3 '" + scriptPath.string() + "'";
  for (const std::string& arg : args) command += " '" + arg + "'";
  command += " > '" + (dir / "out.txt").string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return test::readAll(dir / "out.txt");
}

TEST_F(LibraryDocumentPlistTest, PythonReadsWhatWeWrite) {
  if (!havePython()) GTEST_SKIP() << "python3 is not installed";
  const test::TempDir dir;
  const char* script = R"(
import plistlib, sys, uuid
raw = open(sys.argv[1], 'rb').read()
assert raw.startswith(b'bplist00')
d = plistlib.loads(raw, fmt=plistlib.FMT_BINARY)
assert set(d) == {'version', 'id', 'files'}, d.keys()
assert type(d['version']) is int and type(d['id']) is str
assert str(uuid.UUID(d['id'])).upper() == d['id'].upper()
lines = ['version %d' % d['version'], 'id ' + d['id']]
for path, f in sorted(d['files'].items()):
    assert set(f) == {'data', 'bundled'}, f.keys()
    assert type(f['data']) is bytes and type(f['bundled']) is bool
    lines.append('%s %s %s' % (path, f['data'].hex(), f['bundled']))
sys.stdout.buffer.write('\n'.join(lines).encode('utf-8'))
)";
  FilesMap files = sampleFiles();
  // Enough objects for references of two bytes.
  for (int i = 0; i < 300; ++i) files["many/" + std::to_string(i) + ".txt"] = {std::to_string(i), false};
  for (std::int64_t version : {std::int64_t{1}, std::int64_t{-5}}) {
    const fs::path plist = dir.write("doc.plist", encodeDocumentPlist(version, kId, files));
    std::string expected = "version " + std::to_string(version) + "\nid " + kId;
    std::map<std::string, const LibraryFile*> byCodePoint;  // Python sorts by code point
    for (const auto& [path, file] : files) byCodePoint[path] = &file;
    for (const auto& [path, file] : byCodePoint) {
      std::string hex;
      for (unsigned char c : file->data) {
        static constexpr char kDigits[] = "0123456789abcdef";
        hex += kDigits[c >> 4];
        hex += kDigits[c & 15];
      }
      expected += "\n" + path + " " + hex + (file->bundled ? " True" : " False");
    }
    EXPECT_EQ(runPython(dir, script, {plist.string()}), expected) << version;
  }
}

TEST_F(LibraryDocumentPlistTest, WeReadWhatPythonWrites) {
  if (!havePython()) GTEST_SKIP() << "python3 is not installed";
  const test::TempDir dir;
  // Python shares equal values (the two "same" files' bytes) and writes
  // text outside ASCII as UTF-16.
  const char* script = R"(
import datetime, plistlib, sys
files = {
    'default.custom.yaml': {'data': b'patch:\n', 'bundled': False},
    '\u62fc\u97f3.dict.yaml': {'data': b'\x00\xff', 'bundled': True},
    '\U0001F600.txt': {'data': b'', 'bundled': False},
    'same1.txt': {'data': b'same', 'bundled': False},
    'same2.txt': {'data': b'same', 'bundled': False},
}
if sys.argv[2] == 'many':
    for i in range(300): files['many/%d.txt' % i] = {'data': str(i).encode(), 'bundled': False}
version = {'negative': -1, 'huge': 2**64 - 1}.get(sys.argv[2], 1)
doc = {'version': version, 'id': 'E621E1F8-C36C-495A-93FC-0C247A3E6E5F', 'files': files,
       'extra': [1.5, datetime.datetime(2024, 1, 2), {'nested': [True]}]}
with open(sys.argv[1], 'wb') as out:
    plistlib.dump(doc, out, fmt=plistlib.FMT_BINARY)
)";
  const std::string plist = (dir / "doc.plist").string();
  FilesMap expected = {
      {"default.custom.yaml", {"patch:\n", false}},
      {"\u62FC\u97F3.dict.yaml", {std::string("\0\xFF", 2), true}},
      {"\U0001F600.txt", {"", false}},
      {"same1.txt", {"same", false}},
      {"same2.txt", {"same", false}},
  };

  ASSERT_TRUE(runPython(dir, script, {plist, "plain"}));
  const LibraryDocument plain = decodeDocumentPlist(test::readAll(plist), kNoLimit);
  EXPECT_EQ(plain, (LibraryDocument{1, kId, expected}));

  ASSERT_TRUE(runPython(dir, script, {plist, "many"}));
  for (int i = 0; i < 300; ++i) expected["many/" + std::to_string(i) + ".txt"] = {std::to_string(i), false};
  EXPECT_EQ(decodeDocumentPlist(test::readAll(plist), kNoLimit).files, expected);

  ASSERT_TRUE(runPython(dir, script, {plist, "negative"}));
  EXPECT_EQ(decodeDocumentPlist(test::readAll(plist), kNoLimit).version, -1);

  ASSERT_TRUE(runPython(dir, script, {plist, "huge"}));
  EXPECT_THROW(decodeDocumentPlist(test::readAll(plist), kNoLimit), PlistDecodingError);
}

}  // namespace
}  // namespace vexo::library
