#include <cstring>
#include <memory>

#include "library/package/lzfse/Lzfse.h"
#include "library/package/lzfse/LzfseBlock.h"
#include "library/package/lzfse/LzfseFormat.h"
#include "library/package/lzfse/LzvnCodec.h"

namespace vexo::lzfse {

using namespace format;

std::optional<std::size_t> decode(std::span<std::uint8_t> dst, std::span<const std::uint8_t> src) {
  std::unique_ptr<FseDecoderWorkspace> workspace;  // only streams with FSE blocks need it
  std::size_t in = 0;
  std::size_t out = 0;
  for (;;) {
    const std::span<const std::uint8_t> rest = src.subspan(in);
    if (rest.size() < 4) return std::nullopt;  // ended without its end-of-stream block
    const std::uint32_t magic = readLe32(rest.data());

    if (magic == kMagicEndOfStream) {
      // A stream is exactly its blocks: anything after the end is damage.
      if (rest.size() != 4) return std::nullopt;
      return out;
    }

    if (magic == kMagicRaw) {
      if (rest.size() < sizeof(RawBlockHeader)) return std::nullopt;
      const std::size_t rawBytes = readLe32(rest.data() + offsetof(RawBlockHeader, rawBytes));
      if (rawBytes > rest.size() - sizeof(RawBlockHeader) || rawBytes > dst.size() - out)
        return std::nullopt;
      if (rawBytes != 0)
        std::memcpy(dst.data() + out, rest.data() + sizeof(RawBlockHeader), rawBytes);
      in += sizeof(RawBlockHeader) + rawBytes;
      out += rawBytes;
      continue;
    }

    if (magic == kMagicLzvn) {
      if (rest.size() < sizeof(LzvnBlockHeader)) return std::nullopt;
      const std::size_t rawBytes = readLe32(rest.data() + offsetof(LzvnBlockHeader, rawBytes));
      const std::size_t payloadBytes =
          readLe32(rest.data() + offsetof(LzvnBlockHeader, payloadBytes));
      if (payloadBytes > rest.size() - sizeof(LzvnBlockHeader) || rawBytes > dst.size() - out) {
        return std::nullopt;
      }
      if (!lzvn::decode(rest.subspan(sizeof(LzvnBlockHeader), payloadBytes), dst, out, rawBytes)) {
        return std::nullopt;
      }
      in += sizeof(LzvnBlockHeader) + payloadBytes;
      out += rawBytes;
      continue;
    }

    if (magic == kMagicLzfseV1 || magic == kMagicLzfseV2) {
      if (!workspace) workspace = std::make_unique<FseDecoderWorkspace>();
      const std::optional<std::size_t> blockBytes = decodeFseBlock(rest, dst, out, *workspace);
      if (!blockBytes) return std::nullopt;
      in += *blockBytes;
      continue;
    }

    return std::nullopt;  // not a block magic
  }
}

}  // namespace vexo::lzfse
