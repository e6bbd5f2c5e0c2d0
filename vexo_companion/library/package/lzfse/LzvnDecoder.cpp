#include <cstring>

#include "library/package/lzfse/LzfseCopy.h"
#include "library/package/lzfse/LzfseFormat.h"
#include "library/package/lzfse/LzvnCodec.h"

namespace vexo::lzfse::lzvn {

using namespace format;

bool decode(std::span<const std::uint8_t> payload, std::span<std::uint8_t> out, std::size_t start,
            std::size_t rawBytes) {
  const std::uint8_t* in = payload.data();
  const std::size_t size = payload.size();
  std::uint8_t* const base = out.data();
  std::size_t ip = 0;
  std::size_t op = start;
  const std::size_t end = start + rawBytes;
  std::size_t distance = 0;  // carried between opcodes; none at block start

  for (;;) {
    if (ip >= size) return false;  // no end-of-stream opcode
    const std::uint8_t opcode = in[ip];
    std::size_t opcodeBytes = 1;
    std::size_t literals = 0;
    std::size_t match = 0;

    if (opcode >= kLzvnLiteralOnly) {
      std::size_t length = opcode & 0x0f;
      if (length == 0) {
        if (size - ip < 2) return false;
        length = std::size_t{in[ip + 1]} + 16;
        opcodeBytes = 2;
      }
      (opcode & 0x10 ? match : literals) = length;
    } else if ((opcode & 0xf0) == 0x70 || (opcode & 0xf0) == 0xd0) {
      return false;  // undefined
    } else if ((opcode & 0xe0) == kLzvnMediumDistance) {
      if (size - ip < 3) return false;
      const std::uint32_t tail = readLe16(in + ip + 1);
      opcodeBytes = 3;
      literals = (opcode >> 3) & 0x3;
      match = (((opcode & 0x7u) << 2) | (tail & 0x3u)) + kLzvnMinMatch;
      distance = tail >> 2;
    } else {
      literals = opcode >> 6;
      match = ((opcode >> 3) & 0x7u) + kLzvnMinMatch;
      switch (opcode & 0x7) {
        case 6:  // previous distance, or a special code when L is 0
          if (literals == 0) {
            if (opcode == kLzvnEndOfStream) {
              return size - ip == kLzvnEndOfStreamBytes && op == end;
            }
            if (opcode == kLzvnNop1 || opcode == kLzvnNop2) {
              ++ip;
              continue;
            }
            return false;
          }
          break;
        case 7:
          if (size - ip < 3) return false;
          distance = readLe16(in + ip + 1);
          opcodeBytes = 3;
          break;
        default:
          if (size - ip < 2) return false;
          distance = (std::size_t{opcode & 0x7u} << 8) | in[ip + 1];
          opcodeBytes = 2;
          break;
      }
    }
    ip += opcodeBytes;

    if (literals != 0) {
      if (literals > size - ip || literals > end - op) return false;
      std::memcpy(base + op, in + ip, literals);
      ip += literals;
      op += literals;
    }
    if (match != 0) {
      if (distance == 0 || distance > op || match > end - op) return false;
      copyMatch(base + op, distance, match);
      op += match;
    }
  }
}

}  // namespace vexo::lzfse::lzvn
