// Builds model files in memory, byte for byte, with seeded random weights:
// valid files for tests and benchmarks, and mutators that break them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "FileBytes.h"

namespace vexo::modelwriter {

// The byte buffer, header writes and file writing of the generator's writers.
using modelgen::appendU32;
using modelgen::Bytes;
using modelgen::patchU32;
using modelgen::patchU64;
using modelgen::writeFile;

// ---- Little-endian writers and mutators ----------------------------------

void appendF32(Bytes& out, float v);
void appendF16(Bytes& out, float v);  // rounded to the nearest half
uint16_t toHalf(float v);
void patchU16(Bytes& bytes, size_t offset, uint16_t v);  // throws std::out_of_range
void patchF32(Bytes& bytes, size_t offset, float v);     // throws std::out_of_range
void truncate(Bytes& bytes, size_t removed);             // drops bytes at the end
void append(Bytes& bytes, size_t added, uint8_t fill = 0);

// ---- Quantised matrices ----------------------------------------------------

// `count` random floats drawn uniformly from [low, high).
void appendUniform(Bytes& out, size_t count, std::mt19937& rng, float low, float high);
// Random weights in [-range, range], quantised per row to signed bytes:
// rows scales, then rows x cols bytes.
void appendInt8Matrix(Bytes& out, int32_t rows, int32_t cols, std::mt19937& rng, float range = 0.5f);
// Quantised per block of 32 to a half scale and signed nibbles (low nibble
// first). A cols that is not a multiple of 32 writes the blocks of the next
// multiple, as no reader accepts it anyway.
void appendInt4Matrix(Bytes& out, int32_t rows, int32_t cols, std::mt19937& rng, float range = 0.5f);

// ---- Teacher, current format -----------------------------------------------

struct TeacherShape {
  bool fourBit = false;  // "VEXOLM63" with 4-bit layer matrices, else "VEXOLM62"
  uint32_t bits = 8;     // the header's bits field, written as given
  int32_t layers = 1;
  uint32_t dim = 64, kvDim = 64, headDim = 64, ffnDim = 64, vocab = 16;
  float ropeBase = 10000.0f;
};

// Where each block of a written teacher file starts.
struct TeacherLayerOffsets {
  size_t attnNorm, wqkv, wo, ffnNorm, wGateUp, wDown;
};
struct TeacherOffsets {
  size_t embeddingScales = 0, embeddingData = 0;
  std::vector<TeacherLayerOffsets> layers;
  size_t finalNorm = 0, outputBias = 0, end = 0;
};

// The header followed by a body whose size the shape implies.
Bytes writeTeacher(const TeacherShape& shape, uint32_t seed, TeacherOffsets* offsets = nullptr);

// ---- Teacher, legacy format --------------------------------------------------

constexpr size_t kLegacyLength8 = 8013020;
constexpr size_t kLegacyLength4 = 5948444;
// A "VEXOLM61" file with the given bits field and exactly `length` bytes:
// the embeddings' scales and zero points set, every other byte random.
Bytes writeLegacyTeacher(uint32_t bits, size_t length, uint32_t seed);

}  // namespace vexo::modelwriter
