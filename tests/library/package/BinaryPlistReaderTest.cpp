#include "library/package/BinaryPlistReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "library/package/PlistDecodingError.h"
#include "kit/BinaryPlistBuilder.h"

namespace vexo::library {
namespace {

using Kind = BinaryPlistReader::Kind;
using Plist = test::BinaryPlist;
using test::bigEndian;

std::string object(std::uint8_t marker, std::string_view payload = {}) {
  return test::plistObject(marker, payload);
}
std::string refs(std::initializer_list<int> objects) { return test::plistRefs(objects); }

// {"a": true, "b": [false, "x"], "c": data "\0z", "d": "é😀" (UTF-16)}
Plist richList() {
  return Plist{{
      object(0xD4, refs({1, 2, 3, 4, 5, 6, 9, 10})),
      object(0x51, "a"), object(0x51, "b"), object(0x51, "c"), object(0x51, "d"),
      object(0x09),
      object(0xA2, refs({7, 8})),
      object(0x08), object(0x51, "x"),
      object(0x42, std::string("\0z", 2)),
      object(0x63, std::string("\x00\xE9\xD8\x3D\xDE\x00", 6)),
  }};
}

// Visits everything reachable, through every accessor: must never crash.
void walk(const BinaryPlistReader& reader, BinaryPlistReader::Object o) {
  switch (reader.kind(o)) {
    case Kind::boolean: reader.boolean(o); break;
    case Kind::integer: reader.integer(o); break;
    case Kind::data: reader.data(o); break;
    case Kind::string: reader.string(o); break;
    case Kind::dictionary:
      for (const auto& [key, value] : reader.entries(o)) {
        reader.string(key);
        walk(reader, value);
      }
      break;
    default: break;
  }
}

TEST(BinaryPlistReaderTest, ReadsEveryKindItHandsOut) {
  const std::string bytes = richList().build();
  const BinaryPlistReader reader(bytes);
  const auto entries = reader.entries(reader.top());
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(reader.string(entries[0].first), "a");
  EXPECT_TRUE(reader.boolean(entries[0].second));
  EXPECT_EQ(reader.kind(entries[1].second), Kind::array);
  EXPECT_EQ(reader.data(entries[2].second), std::string_view("\0z", 2));
  EXPECT_EQ(reader.string(entries[3].second), "\u00E9\U0001F600");
  EXPECT_THROW(reader.data(entries[0].second), std::logic_error);

  // Key tests compare texts, whatever the stored encoding.
  EXPECT_TRUE(reader.equals(entries[0].first, "a"));
  EXPECT_FALSE(reader.equals(entries[0].first, "ab"));
  EXPECT_FALSE(reader.equals(entries[0].first, ""));
  EXPECT_TRUE(reader.equals(entries[3].second, "\u00E9\U0001F600"));
  EXPECT_FALSE(reader.equals(entries[3].second, "\u00E9"));
  EXPECT_FALSE(reader.equals(entries[3].second, "e\U0001F600"));
}

TEST(BinaryPlistReaderTest, IntegersByWidth) {
  struct Case {
    std::string encoding;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {object(0x10, "\xFF"), 255},
      {object(0x11, "\xFF\xFF"), 65535},
      {object(0x12, "\xFF\xFF\xFF\xFF"), 4294967295LL},
      {object(0x13, bigEndian(~std::uint64_t{0}, 8)), -1},
      {object(0x13, bigEndian(1ULL << 63, 8)), INT64_MIN},
      {object(0x14, bigEndian(0, 8) + bigEndian(1, 8)), 1},
      {object(0x14, bigEndian(~std::uint64_t{0}, 8) + bigEndian(~std::uint64_t{0}, 8)), -1},
      // 2^64 - 1 as Python writes it, and a value whose low half alone is 1.
      {object(0x14, bigEndian(0, 8) + bigEndian(~std::uint64_t{0}, 8)), std::nullopt},
      {object(0x14, bigEndian(1, 8) + bigEndian(1, 8)), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string bytes = Plist{{c.encoding}}.build();
    const BinaryPlistReader reader(bytes);
    EXPECT_EQ(reader.integer(reader.top()), c.value) << testing::PrintToString(c.encoding);
  }
}

TEST(BinaryPlistReaderTest, RefusesMalformedLists) {
  auto with = [](std::function<void(Plist&)> change) {
    Plist plist = richList();
    change(plist);
    return plist.build();
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string valid = richList().build();
  const Case cases[] = {
      {"empty", ""},
      {"xml", "<?xml version=\"1.0\"?><plist><dict/></plist>" + std::string(40, ' ')},
      {"other version", "bplist01" + valid.substr(8)},
      {"too short", Plist{{object(0x09)}}.build().substr(0, 40)},
      {"offset size 0", with([](Plist& p) { p.offsetSize = 0; })},
      {"reference size 9", with([](Plist& p) { p.refSize = 9; })},
      {"no objects", with([](Plist& p) { p.count = 0; })},
      {"top past the objects", with([](Plist& p) { p.top = 11; })},
      {"table inside the header", with([](Plist& p) { p.tableOffset = 8; })},
      {"table past the trailer", with([](Plist& p) { p.tableOffset = 1000; })},
      {"table longer than room", with([](Plist& p) { p.count = 1000; })},
      {"count overflowing", with([](Plist& p) { p.count = ~std::uint64_t{0}; })},
      {"object in the header", with([](Plist& p) { p.firstOffset = 3; })},
      {"object in the table", with([](Plist& p) { p.firstOffset = 200; })},
      {"reference to a missing object", Plist{{object(0xA1, refs({7}))}}.build()},
      {"data past the area", Plist{{object(0x45, "abc")}}.build()},
      {"huge length", Plist{{object(0x4F, object(0x13, bigEndian(~0ULL, 8)))}}.build()},
      {"length not an integer", Plist{{object(0x4F, object(0x20, "abcd"))}}.build()},
      {"null", Plist{{object(0x00)}}.build()},
      {"fill", Plist{{object(0x0F)}}.build()},
      {"uid", Plist{{object(0x80, "\x01")}}.build()},
      {"set", Plist{{object(0xC0)}}.build()},
      {"unused marker", Plist{{object(0x70)}}.build()},
      {"integer width 32", Plist{{object(0x15, std::string(32, '\0'))}}.build()},
      {"real width 2", Plist{{object(0x21, "ab")}}.build()},
      {"self cycle", Plist{{object(0xA1, refs({0}))}}.build()},
      {"indirect cycle", Plist{{object(0xA1, refs({1})), object(0xD1, refs({2, 0})), object(0x51, "k")}}.build()},
      {"key not a string", Plist{{object(0xD1, refs({1, 1})), object(0x09)}}.build()},
      {"key with NUL", Plist{{object(0xD1, refs({1, 2})), object(0x53, std::string("a\0b", 3)), object(0x09)}}.build()},
      {"non-ASCII in an ASCII string", Plist{{object(0x51, "\xE9")}}.build()},
      {"lone lead surrogate at the end", Plist{{object(0x61, "\xD8\x3D")}}.build()},
      {"lead surrogate before a letter", Plist{{object(0x62, std::string("\xD8\x3D\x00\x61", 4))}}.build()},
      {"lone trail surrogate", Plist{{object(0x61, "\xDE\x00")}}.build()},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(BinaryPlistReader{c.bytes}, PlistDecodingError) << c.name;
  }
}

// Object i is an array holding object i+1 twice: 2^60 paths through 61
// objects. Each object is checked once, so this returns at once; a reader
// that walked every path would never finish.
TEST(BinaryPlistReaderTest, SharedObjectsAreCheckedOnce) {
  Plist plist;
  for (int i = 0; i < 60; ++i) plist.objects.push_back(object(0xA2, refs({i + 1, i + 1})));
  plist.objects.push_back(object(0x09));
  const std::string bytes = plist.build();
  const BinaryPlistReader reader(bytes);
  EXPECT_EQ(reader.kind(reader.top()), Kind::array);
}

TEST(BinaryPlistReaderTest, NestingIsBounded) {
  auto chain = [](int depth) {
    Plist plist;
    plist.refSize = 4;
    plist.offsetSize = 4;
    for (int i = 1; i < depth; ++i) plist.objects.push_back(object(0xA1, bigEndian(i, 4)));
    plist.objects.push_back(object(0x09));
    return plist.build();
  };
  EXPECT_NO_THROW(BinaryPlistReader{chain(BinaryPlistReader::kMaxDepth)});
  EXPECT_THROW(BinaryPlistReader{chain(BinaryPlistReader::kMaxDepth + 1)}, PlistDecodingError);
  // Deep enough to overflow the stack of a reader that recursed freely.
  EXPECT_THROW(BinaryPlistReader{chain(500000)}, PlistDecodingError);
}

TEST(BinaryPlistReaderTest, DamagedCopiesAreReadOrRefusedNeverMisread) {
  const std::string valid = richList().build();
  std::vector<std::string> damaged;
  for (std::size_t n = 0; n < valid.size(); ++n) damaged.push_back(valid.substr(0, n));
  for (std::size_t i = 0; i < valid.size(); ++i) {
    for (std::uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
      std::string copy = valid;
      copy[i] = static_cast<char>(copy[i] ^ flip);
      damaged.push_back(copy);
    }
  }
  for (const std::string& bytes : damaged) {
    try {
      const BinaryPlistReader reader(bytes);
      walk(reader, reader.top());
    } catch (const PlistDecodingError&) {
    }
  }
}

}  // namespace
}  // namespace vexo::library
