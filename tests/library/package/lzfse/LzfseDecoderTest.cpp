// decode() on streams built by hand from the format's block layouts: each
// block kind, several blocks in one stream, and a table of malformed
// streams, which must all be refused without touching memory outside the
// buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LzfseTestData.h"
#include "library/package/lzfse/Lzfse.h"

namespace vexo::lzfse {
namespace {

using test::lzfse::Bytes;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

void appendLe(Bytes& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

Bytes prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kEnd = bytesOf("bvx$");

Bytes stored(std::string_view content) {
  Bytes out = bytesOf("bvx-");
  appendLe(out, content.size(), 4);
  return out + bytesOf(content);
}

Bytes lzvn(std::uint32_t rawBytes, const Bytes& payload) {
  Bytes out = bytesOf("bvxn");
  appendLe(out, rawBytes, 4);
  appendLe(out, payload.size(), 4);
  return out + payload;
}

const Bytes kLzvnEnd = {0x06, 0, 0, 0, 0, 0, 0, 0};

// One LZVN opcode of each kind; the comments give the output so far.
// clang-format off
const Bytes kLzvnAllOpcodes = {
    0xE3, 'a', 'b', 'c',  // small literal: "abc"
    0x40, 0x03, 'x',      // small distance, L1 M3 D3: "abcx" + "bcx"
    0xF2,                 // small match at the previous distance, M2: + "bc"
    0x8E, 'y', 'z',       // previous distance, L2 M4: + "yz" + "cyzc"
    0x0E,                 // no-op
    0xA0, 0x32, 0x00,     // medium distance, L0 M5 D12: + "xbcxb"
    0x07, 0x14, 0x00,     // large distance, L0 M3 D20: + "abc"
    0xE0, 0x00,           // large literal, 16 bytes:
    '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F',
    0xF0, 0x04,           // large match at the previous distance, M20
};
// clang-format on
const std::string kLzvnAllOpcodesOutput =
    "abcxbcxbcyzcyzcxbcxbabc0123456789ABCDEFbabc0123456789ABCDEF";

// ---- FSE blocks ----

// The "bvx2" header's frequency code, least significant bit first:
// x0 (0-1), x01 (2-3), xx011 (4-7), xxxx0111 (8-23), 10 bits + 1111 (24+).
Bytes frequencyCode(const std::vector<std::uint16_t>& freqs) {
  Bytes out;
  std::uint32_t accum = 0;
  int held = 0;
  for (const std::uint16_t v : freqs) {
    std::uint32_t code;
    int length;
    if (v < 2) {
      code = v << 1, length = 2;
    } else if (v < 4) {
      code = 0x1 | (v - 2) << 2, length = 3;
    } else if (v < 8) {
      code = 0x3 | (v - 4) << 3, length = 5;
    } else if (v < 24) {
      code = 0x7 | (v - 8) << 4, length = 8;
    } else {
      code = 0xF | (v - 24) << 4, length = 14;
    }
    accum |= code << held;
    held += length;
    for (; held >= 8; held -= 8, accum >>= 8) out.push_back(static_cast<std::uint8_t>(accum));
  }
  if (held > 0) out.push_back(static_cast<std::uint8_t>(accum));
  return out;
}

// Tables in which every L, M and D state decodes one symbol (so those
// values take no state bits) and the literal states split evenly between
// 0, 'a', 'b' and 'c' (two bits each).
std::vector<std::uint16_t> tables(int lSymbol, int mSymbol, int dSymbol) {
  std::vector<std::uint16_t> f(20 + 20 + 64 + 256, 0);
  f[lSymbol] = 64;
  f[20 + mSymbol] = 64;
  f[40 + dSymbol] = 256;
  for (const int literal : {0, int{'a'}, int{'b'}, int{'c'}}) f[104 + literal] = 256;
  return f;
}

// The fields of an FSE block. As built it decodes to "abcabcabc": four
// literals "abc\0" (states 256, 512, 768, 0 select 'a', 'b', 'c', 0 in the
// even literal table; each reads two zero bits) and one entry L=3, M=6,
// D=3 (symbols 3, 6, 3 have no extra bits), whose payload is the 8-byte
// zero padding alone.
struct FseBlock {
  std::uint32_t rawBytes = 9;
  std::uint32_t literalCount = 4;
  std::uint32_t matchCount = 1;
  std::uint32_t literalStates[4] = {256, 512, 768, 0};
  std::uint32_t lState = 0, mState = 0, dState = 0;
  std::int32_t literalBits = 0, lmdBits = 0;
  Bytes literalPayload = {0x00};
  Bytes lmdPayload = Bytes(8, 0);
  std::vector<std::uint16_t> freqs = tables(3, 6, 3);
  std::optional<std::uint32_t> lmdPayloadBytes;  // overrides the payload's size
  std::int64_t headerSizeAdjust = 0;             // added to the v2 header size
  Bytes spareHeaderBytes;                        // after the v2 frequency code

  std::uint32_t lmdBytes() const {
    return lmdPayloadBytes.value_or(static_cast<std::uint32_t>(lmdPayload.size()));
  }

  Bytes v2() const {
    const Bytes code = frequencyCode(freqs) + spareHeaderBytes;
    const std::uint64_t headerBytes = 32 + code.size() + headerSizeAdjust;
    const auto field = [](std::uint64_t v, int shift) { return v << shift; };
    const std::uint64_t w0 = field(literalCount, 0) | field(literalPayload.size(), 20) |
                             field(matchCount, 40) |
                             field(static_cast<std::uint64_t>(literalBits + 7), 60);
    const std::uint64_t w1 = field(literalStates[0], 0) | field(literalStates[1], 10) |
                             field(literalStates[2], 20) | field(literalStates[3], 30) |
                             field(lmdBytes(), 40) |
                             field(static_cast<std::uint64_t>(lmdBits + 7), 60);
    const std::uint64_t w2 =
        headerBytes | field(lState, 32) | field(mState, 42) | field(dState, 52);
    Bytes out = bytesOf("bvx2");
    appendLe(out, rawBytes, 4);
    appendLe(out, w0, 8);
    appendLe(out, w1, 8);
    appendLe(out, w2, 8);
    return out + code + literalPayload + lmdPayload;
  }

  // The plain layout: 7 words, literal bits, 4 states, LMD bits, 3 states,
  // the 360 frequencies, 2 bytes of padding: 772 bytes.
  Bytes v1() const {
    Bytes out = bytesOf("bvx1");
    appendLe(out, rawBytes, 4);
    appendLe(out, literalPayload.size() + lmdBytes(), 4);
    appendLe(out, literalCount, 4);
    appendLe(out, matchCount, 4);
    appendLe(out, literalPayload.size(), 4);
    appendLe(out, lmdBytes(), 4);
    appendLe(out, static_cast<std::uint32_t>(literalBits), 4);
    for (const std::uint32_t s : literalStates) appendLe(out, s, 2);
    appendLe(out, static_cast<std::uint32_t>(lmdBits), 4);
    appendLe(out, lState, 2);
    appendLe(out, mState, 2);
    appendLe(out, dState, 2);
    for (const std::uint16_t f : freqs) appendLe(out, f, 2);
    appendLe(out, 0, 2);
    EXPECT_EQ(out.size(), 772u);
    return out + literalPayload + lmdPayload;
  }
};

std::optional<std::string> decodeToString(const Bytes& stream, std::size_t room = 1000) {
  Bytes out(room);
  const std::optional<std::size_t> produced = decode(out, stream);
  if (!produced) return std::nullopt;
  return std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*produced));
}

TEST(LzfseDecode, EndOfStreamAloneIsEmpty) {
  EXPECT_EQ(decodeToString(kEnd), "");
  Bytes none;
  EXPECT_EQ(decode(none, kEnd), std::optional<std::size_t>(0));
}

TEST(LzfseDecode, StoredBlocks) {
  EXPECT_EQ(decodeToString(stored("hello") + stored("") + stored(" world") + kEnd), "hello world");
}

TEST(LzfseDecode, LzvnBlockWithEveryOpcodeKind) {
  const Bytes payload = kLzvnAllOpcodes + kLzvnEnd;
  EXPECT_EQ(decodeToString(lzvn(59, payload) + kEnd), kLzvnAllOpcodesOutput);
}

TEST(LzfseDecode, LzvnMatchesReachIntoEarlierBlocks) {
  // L0 M3 D3 at the block's start copies the stored block's bytes.
  EXPECT_EQ(decodeToString(stored("abc") + lzvn(3, Bytes{0x00, 0x03} + kLzvnEnd) + kEnd), "abcabc");
}

TEST(LzfseDecode, LzfseV2Block) { EXPECT_EQ(decodeToString(FseBlock{}.v2() + kEnd), "abcabcabc"); }

TEST(LzfseDecode, LzfseV1Block) { EXPECT_EQ(decodeToString(FseBlock{}.v1() + kEnd), "abcabcabc"); }

TEST(LzfseDecode, LzfseMatchesReachIntoEarlierBlocks) {
  // D symbol 5 is distance 6 plus one extra bit (a zero of the padding):
  // from the block's fourth byte it reaches back into "xyz".
  FseBlock block;
  block.freqs = tables(3, 6, 5);
  EXPECT_EQ(decodeToString(stored("xyz") + block.v2() + kEnd), "xyzabcxyzabc");
}

TEST(LzfseDecode, EveryBlockKindInOneStream) {
  const Bytes stream = stored("<") + lzvn(59, kLzvnAllOpcodes + kLzvnEnd) + FseBlock{}.v1() +
                       FseBlock{}.v2() + stored(">") + kEnd;
  EXPECT_EQ(decodeToString(stream), "<" + kLzvnAllOpcodesOutput + "abcabcabc" + "abcabcabc" + ">");
}

Bytes readFixture(const std::string& name) {
  std::ifstream in(std::filesystem::path(VEXO_TEST_DATA_DIR) / "lzfse" / name, std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LzfseDecode, StreamsWrittenByTheReferenceEncoder) {
  for (const std::string name : {"sample", "sample-small"}) {
    const Bytes text = readFixture(name + ".txt");
    const Bytes stream = readFixture(name + ".reference.lzfse");
    ASSERT_FALSE(text.empty());
    Bytes out(text.size());
    EXPECT_EQ(decode(out, stream), std::optional<std::size_t>(text.size())) << name;
    EXPECT_TRUE(out == text) << name;
    Bytes tight(text.size() - 1);
    EXPECT_EQ(decode(tight, stream), std::nullopt) << name;
  }
}

struct Malformed {
  const char* name;
  Bytes stream;
  std::size_t room = 1000;
};

FseBlock with(void (*change)(FseBlock&)) {
  FseBlock block;
  change(block);
  return block;
}

std::vector<Malformed> malformedStreams() {
  const Bytes lzvnOk = lzvn(59, kLzvnAllOpcodes + kLzvnEnd);
  const Bytes v2 = FseBlock{}.v2();
  return {
      {"empty", {}},
      {"magic cut short", bytesOf("bvx")},
      {"no end of stream", stored("hi")},
      {"unknown magic", bytesOf("bvx?") + kEnd},
      {"other magic", bytesOf("LZFS") + kEnd},
      {"stored length past the input",
       bytesOf("bvx-") + Bytes{10, 0, 0, 0} + bytesOf("abc") + kEnd},
      {"stored header cut short", bytesOf("bvx-") + Bytes{1, 0}},
      {"byte after the end marker", stored("hi") + kEnd + Bytes{0}},
      {"second end marker", kEnd + kEnd},
      {"stored block larger than dst", stored("hello world") + kEnd, 10},
      {"lzvn header cut short", bytesOf("bvxn") + Bytes{3, 0, 0, 0, 2, 0}},
      {"lzvn distance before the output", lzvn(4, Bytes{0x40, 0x05, 'x'} + kLzvnEnd) + kEnd},
      {"lzvn repeat with no distance yet", lzvn(3, Bytes{0xF3} + kLzvnEnd) + kEnd},
      {"lzvn previous-distance opcode with no distance yet",
       lzvn(4, Bytes{0x46, 'q'} + kLzvnEnd) + kEnd},
      {"lzvn undefined opcode 0111xxxx",
       lzvn(3, Bytes{0xE3, 'a', 'b', 'c', 0x70} + kLzvnEnd) + kEnd},
      {"lzvn undefined opcode 1101xxxx",
       lzvn(3, Bytes{0xE3, 'a', 'b', 'c', 0xD1} + kLzvnEnd) + kEnd},
      {"lzvn undefined opcode 00011110",
       lzvn(3, Bytes{0xE3, 'a', 'b', 'c', 0x1E} + kLzvnEnd) + kEnd},
      {"lzvn without its end opcode", lzvn(3, Bytes{0xE3, 'a', 'b', 'c'}) + kEnd},
      {"lzvn end opcode cut short", lzvn(3, Bytes{0xE3, 'a', 'b', 'c', 0x06, 0, 0}) + kEnd},
      {"lzvn bytes after its end opcode",
       lzvn(3, Bytes{0xE3, 'a', 'b', 'c'} + kLzvnEnd + Bytes{0}) + kEnd},
      {"lzvn produces less than its size", lzvn(60, kLzvnAllOpcodes + kLzvnEnd) + kEnd},
      {"lzvn produces more than its size", lzvn(58, kLzvnAllOpcodes + kLzvnEnd) + kEnd},
      {"lzvn payload past the input", prefix(lzvnOk, lzvnOk.size() - 1)},
      {"lzvn literal past the payload", lzvn(5, Bytes{0xE5, 'a', 'b'}) + kEnd},
      {"lzvn opcode cut short", lzvn(3, Bytes{0xE3, 'a', 'b', 'c', 0x07, 0x01}) + kEnd},
      {"lzvn output larger than dst", lzvnOk + kEnd, 58},
      {"v2 header cut short", prefix(v2, 20)},
      {"v2 header size past the input",
       with([](FseBlock& b) { b.headerSizeAdjust = 4000; }).v2() + kEnd},
      {"v2 header size below its fixed part",
       with([](FseBlock& b) { b.headerSizeAdjust = -120; }).v2() + kEnd},
      {"v2 frequency code with a spare byte",
       with([](FseBlock& b) { b.spareHeaderBytes = {0}; }).v2() + kEnd},
      {"v2 frequency code cut short",
       with([](FseBlock& b) { b.headerSizeAdjust = -2; }).v2() + kEnd},
      {"v2 literal count not whole groups",
       with([](FseBlock& b) { b.literalCount = 5; }).v2() + kEnd},
      {"v2 too many literals", with([](FseBlock& b) { b.literalCount = 40004; }).v2() + kEnd},
      {"v2 too many matches", with([](FseBlock& b) { b.matchCount = 10001; }).v2() + kEnd},
      {"v2 L state out of range", with([](FseBlock& b) { b.lState = 64; }).v2() + kEnd},
      {"v2 D state out of range", with([](FseBlock& b) { b.dState = 256; }).v2() + kEnd},
      {"v2 table short of its states", with([](FseBlock& b) { b.freqs[3] = 63; }).v2() + kEnd},
      {"v2 table over its states", with([](FseBlock& b) { b.freqs[104] = 257; }).v2() + kEnd},
      {"v2 empty table still used", with([](FseBlock& b) { b.freqs[40 + 3] = 0; }).v2() + kEnd},
      {"v2 literals beyond the literal count",
       with([](FseBlock& b) { b.freqs = tables(5, 6, 3); }).v2() + kEnd},
      {"v2 distance before the output",
       with([](FseBlock& b) { b.freqs = tables(3, 6, 5); }).v2() + kEnd},
      {"v2 produces less than its size", with([](FseBlock& b) { b.rawBytes = 10; }).v2() + kEnd},
      {"v2 produces more than its size", with([](FseBlock& b) { b.rawBytes = 8; }).v2() + kEnd},
      {"v2 payload past the input", with([](FseBlock& b) { b.lmdPayloadBytes = 9; }).v2() + kEnd},
      {"v2 literal bits read before the payload",
       with([](FseBlock& b) { b.literalPayload.clear(); }).v2() + kEnd},
      {"v2 unused bits not zero", with([](FseBlock& b) {
                                    b.literalBits = -1;
                                    b.literalPayload = {0x80};
                                  }).v2() +
                                      kEnd},
      {"v2 output larger than dst", v2 + kEnd, 8},
      {"v1 header cut short", prefix(FseBlock{}.v1(), 700)},
      {"v1 literal state out of range",
       with([](FseBlock& b) { b.literalStates[2] = 1024; }).v1() + kEnd},
      {"v1 literal bits out of range", with([](FseBlock& b) { b.literalBits = 1; }).v1() + kEnd},
      {"v1 LMD bits out of range", with([](FseBlock& b) { b.lmdBits = -8; }).v1() + kEnd},
      {"v1 table over its states", with([](FseBlock& b) { b.freqs[20 + 6] = 65; }).v1() + kEnd},
  };
}

TEST(LzfseDecode, RefusesMalformedStreams) {
  for (const Malformed& m : malformedStreams()) {
    Bytes out(m.room + 64, 0xA5);
    EXPECT_EQ(decode(std::span(out.data(), m.room), m.stream), std::nullopt) << m.name;
    for (std::size_t i = m.room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << m.name;
  }
}

TEST(LzfseDecode, RefusesEveryTruncation) {
  const Bytes stream = stored("<") + lzvn(59, kLzvnAllOpcodes + kLzvnEnd) + FseBlock{}.v1() +
                       FseBlock{}.v2() + test::lzfse::encode(test::lzfse::rimeText(20000));
  // The encoder's stream carries its own end marker; cut it at every byte.
  Bytes out(100000);
  for (std::size_t n = 0; n < stream.size(); ++n) {
    ASSERT_EQ(decode(out, std::span(stream.data(), n)), std::nullopt) << "prefix " << n;
  }
}

TEST(LzfseDecode, CorruptedStreamsStayInsideTheirBuffers) {
  // Whatever a damaged byte makes of the stream, the decoder reads only the
  // input and writes only the output (checked by the guard here, and by
  // the sanitizers in their build).
  const Bytes text = test::lzfse::rimeText(30000);
  for (const Bytes& original :
       {stored("<") + lzvn(59, kLzvnAllOpcodes + kLzvnEnd) + FseBlock{}.v2() + kEnd,
        test::lzfse::encode(text), test::lzfse::encode(prefix(text, 3000))}) {
    for (std::size_t at = 0; at<original.size(); at += original.size()> 2000 ? 7 : 1) {
      for (const std::uint8_t flip : {0x01, 0x80, 0xFF}) {
        Bytes damaged = original;
        damaged[at] ^= flip;
        const std::size_t room = text.size();
        Bytes out(room + 64, 0xA5);
        const std::optional<std::size_t> produced = decode(std::span(out.data(), room), damaged);
        if (produced) {
          ASSERT_LE(*produced, room);
        }
        for (std::size_t i = room; i < out.size(); ++i) ASSERT_EQ(out[i], 0xA5) << "byte " << at;
      }
    }
  }
}

}  // namespace
}  // namespace vexo::lzfse
