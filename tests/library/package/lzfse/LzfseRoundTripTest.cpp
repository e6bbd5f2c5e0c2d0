// encode() and decode() together: every size class and kind of data comes
// back byte for byte, the encoder picks the block kinds the format's own
// writers use, and neither function writes outside its buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "LzfseTestData.h"
#include "library/package/lzfse/Lzfse.h"

namespace vexo::lzfse {
namespace {

using test::lzfse::Bytes;

enum class Kind { text, random, zeros, farRepeats };

Bytes make(Kind kind, std::size_t size) {
  switch (kind) {
    case Kind::text:
      return test::lzfse::rimeText(size);
    case Kind::random:
      return test::lzfse::randomBytes(size);
    case Kind::zeros:
      return Bytes(size, 0);
    case Kind::farRepeats:
      // A 64 KiB stretch repeated 200 KiB later: inside the format's reach,
      // and across block boundaries.
      return test::lzfse::repeatAt(size, 64 * 1024, 200 * 1024);
  }
  return {};
}

std::string kindName(Kind kind) {
  switch (kind) {
    case Kind::text:
      return "text";
    case Kind::random:
      return "random";
    case Kind::zeros:
      return "zeros";
    case Kind::farRepeats:
      return "farRepeats";
  }
  return "?";
}

std::string magicAt(const Bytes& stream, std::size_t at) {
  return std::string(reinterpret_cast<const char*>(stream.data()) + at, 4);
}

constexpr std::uint8_t kGuard = 0xA5;
constexpr std::size_t kGuardBytes = 64;

bool guardIntact(const Bytes& buffer, std::size_t from) {
  for (std::size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] != kGuard) return false;
  }
  return true;
}

class LzfseRoundTrip : public ::testing::TestWithParam<std::tuple<Kind, std::size_t>> {};

TEST_P(LzfseRoundTrip, DecodesToTheInput) {
  const auto [kind, size] = GetParam();
  const Bytes input = make(kind, size);
  ASSERT_EQ(input.size(), size);

  // The documented sufficient size, with a guard behind it.
  const std::size_t bound = size + size / 16 + 64;
  Bytes encoded(bound + kGuardBytes, kGuard);
  const std::size_t encodedSize = encode(std::span(encoded.data(), bound), input);
  ASSERT_GT(encodedSize, 0u);
  ASSERT_LE(encodedSize, bound);
  EXPECT_TRUE(guardIntact(encoded, bound));
  encoded.resize(encodedSize);
  EXPECT_EQ(magicAt(encoded, encodedSize - 4), "bvx$");

  Bytes decoded(size + kGuardBytes, kGuard);
  const std::optional<std::size_t> produced = decode(std::span(decoded.data(), size), encoded);
  ASSERT_TRUE(produced.has_value());
  ASSERT_EQ(*produced, size);
  EXPECT_TRUE(guardIntact(decoded, size));
  decoded.resize(size);
  EXPECT_TRUE(decoded == input);

  // A larger buffer is fine (and its bytes past the output stay as they
  // were); one byte too small is refused, never truncated.
  Bytes roomy(size + 100, kGuard);
  EXPECT_EQ(decode(roomy, encoded), std::optional<std::size_t>(size));
  EXPECT_TRUE(guardIntact(roomy, size));
  if (size > 0) {
    Bytes tight(size - 1 + kGuardBytes, kGuard);
    EXPECT_EQ(decode(std::span(tight.data(), size - 1), encoded), std::nullopt);
    EXPECT_TRUE(guardIntact(tight, size - 1));
  }
}

TEST_P(LzfseRoundTrip, UsesTheBlockKindTheDataCallsFor) {
  const auto [kind, size] = GetParam();
  const Bytes input = make(kind, size);
  const Bytes encoded = test::lzfse::encode(input);
  ASSERT_FALSE(encoded.empty());
  if (size == 0) {
    EXPECT_EQ(encoded, (Bytes{'b', 'v', 'x', '$'}));
    return;
  }
  const std::string first = magicAt(encoded, 0);
  if (kind == Kind::random) {
    // Incompressible: stored, at a few bytes per block.
    EXPECT_EQ(first, "bvx-");
    EXPECT_LE(encoded.size(), size + 8 * (size / 10000 + 1) + 4);
  } else if (size < 8) {
    EXPECT_EQ(first, "bvx-");  // too short for any match
  } else if (size < 4096) {
    EXPECT_TRUE(first == "bvxn" || first == "bvx-") << first;
    if (kind == Kind::zeros && size > 64) {
      EXPECT_EQ(first, "bvxn");
    }
  } else {
    EXPECT_EQ(first, "bvx2");
  }
  if (kind == Kind::zeros && size >= 4096) {
    EXPECT_LT(encoded.size(), size / 100 + 160);  // the FSE header alone is ~130 bytes
  }
  if (kind == Kind::text && size >= 4096) {
    EXPECT_LT(encoded.size(), size * 6 / 10);
  }
}

INSTANTIATE_TEST_SUITE_P(SizesAndKinds, LzfseRoundTrip,
                         ::testing::Combine(::testing::Values(Kind::text, Kind::random, Kind::zeros,
                                                              Kind::farRepeats),
                                            ::testing::Values(0, 1, 7, 8, 4095, 4096, 4097,
                                                              300 * 1024, 2 * 1024 * 1024)),
                         [](const ::testing::TestParamInfo<LzfseRoundTrip::ParamType>& info) {
                           return kindName(std::get<0>(info.param)) + "_" +
                                  std::to_string(std::get<1>(info.param));
                         });

TEST(LzfseEncode, ReachesBackAcrossBlocksUpToTheFormatsLimit) {
  // A second copy of 200 KiB within reach costs next to nothing; at 300 KiB
  // (beyond the 262,139-byte reach) it costs as much as the first.
  const std::size_t block = 200 * 1024;
  const std::size_t once = test::lzfse::encode(test::lzfse::lettersBytes(block)).size();
  const std::size_t nearTwice =
      test::lzfse::encode(test::lzfse::repeatAt(2 * block, block, block)).size();
  const std::size_t farBlock = 300 * 1024;
  const std::size_t farOnce = test::lzfse::encode(test::lzfse::lettersBytes(farBlock)).size();
  const std::size_t farTwice =
      test::lzfse::encode(test::lzfse::repeatAt(2 * farBlock, farBlock, farBlock)).size();
  EXPECT_LT(nearTwice, once + once / 20);
  EXPECT_GT(farTwice, farOnce + farOnce * 9 / 10);
}

TEST(LzfseEncode, FailsCleanlyWhenTheOutputDoesNotFit) {
  for (const Bytes& input :
       {test::lzfse::rimeText(600), test::lzfse::rimeText(9000), test::lzfse::randomBytes(700)}) {
    const std::size_t needed = test::lzfse::encode(input).size();
    ASSERT_GT(needed, 0u);
    // Every room near either end (headers, the last block, the end marker),
    // a sample in between.
    for (std::size_t room = 0; room < needed;
         room += (room < 200 || needed - room < 200) ? 1 : 37) {
      Bytes out(room + kGuardBytes, kGuard);
      ASSERT_EQ(encode(std::span(out.data(), room), input), 0u) << "room " << room;
      ASSERT_TRUE(guardIntact(out, room)) << "room " << room;
    }
    Bytes exact(needed);
    EXPECT_EQ(encode(exact, input), needed);
  }
  Bytes none;
  EXPECT_EQ(encode(none, Bytes{}), 0u);  // not even room for the end marker
}

TEST(LzfseEncode, IsDeterministic) {
  const Bytes input = test::lzfse::rimeText(100 * 1024);
  EXPECT_EQ(test::lzfse::encode(input), test::lzfse::encode(input));
}

TEST(LzfseCodec, ConcurrentCallsAgree) {
  const Bytes input = test::lzfse::rimeText(300 * 1024);
  const Bytes expected = test::lzfse::encode(input);
  std::vector<int> failures(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < failures.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        const Bytes encoded = test::lzfse::encode(input);
        Bytes decoded(input.size());
        const auto produced = decode(decoded, encoded);
        if (encoded != expected || produced != input.size() || decoded != input) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace vexo::lzfse
