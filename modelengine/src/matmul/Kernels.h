// Shared pieces of the quantised multiply. Everything defined here has
// internal linkage: the x86 kernel files are compiled with wider instruction
// sets, and a shared inline function built there could otherwise be picked by
// the linker for code that runs on any processor.
#pragma once

#include <cstdint>
#include <cstring>

#include "vexo_modelengine.h"

namespace vexo::modelengine {

// Single precision nearest 1/254: the weight of one plane relative to the
// one above it.
static constexpr float kPlaneStep = 0.0039370079f;

// Model bytes are little-endian and unaligned; x86-64 and arm64 hosts are
// little-endian, so a memcpy is the whole conversion.
static inline float loadFloat(const void* p) {
  float f;
  std::memcpy(&f, p, sizeof f);
  return f;
}

static inline float halfToFloat(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, sizeof h);
  uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu;
  uint32_t mantissa = h & 0x3ffu;
  uint32_t bits;
  if (exponent == 0x1f) {
    bits = sign | 0x7f800000u | (mantissa << 13);
  } else if (exponent != 0) {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal half: normalise into a float exponent.
    int e = -1;
    do {
      mantissa <<= 1;
      ++e;
    } while ((mantissa & 0x400u) == 0);
    bits = sign | (static_cast<uint32_t>(112 - e) << 23) | ((mantissa & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The combination of the three exact plane sums; every integer kernel uses
// exactly this expression so that all of them agree bit for bit.
static inline float combinePlanes(int32_t a0, int32_t a1, int32_t a2) {
  return static_cast<float>(a0) +
         (static_cast<float>(a1) + static_cast<float>(a2) * kPlaneStep) * kPlaneStep;
}

// Plane p of activation row i in the layout of vexo_quantize_activations_x4.
static inline const int8_t* planeRow(const int8_t* planes, int32_t cols, int p, int i) {
  return planes + static_cast<std::ptrdiff_t>(p * 4 + i) * cols;
}

// Integer kernels: n (1..4) quantised activation rows times the matrix,
// y row i at y + i * rows. 4-bit planes are in even/odd block order.
void int8KernelScalar(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y);
void int4KernelScalar(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y);
#if defined(__x86_64__)
void int8KernelAvx2(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y);
void int4KernelAvx2(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y);
void int8KernelAvx512(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y);
void int4KernelAvx512(const VexoQuantMatrix& m, const float* scales, const int8_t* planes, int n, float* y);
#endif

// Quantises one row into three planes (each `stride` bytes apart), returns
// its scale. bits 4 stores each block of 32 even inputs first. Runs the
// widest variant the instruction set cap allows; all give the same bytes.
float quantizeRow(const float* x, int32_t cols, int32_t bits, int8_t* planes, std::ptrdiff_t stride);
#if defined(__x86_64__)
float quantizeRowAvx2(const float* x, int32_t cols, int32_t bits, int8_t* planes, std::ptrdiff_t stride);
bool allFiniteAvx2(const float* x, std::ptrdiff_t count);
// Weight row r of the matrix, dequantised, into out[0..cols).
void dequantizeRowAvx2(const VexoQuantMatrix& m, int32_t r, float* out);
#endif

// The instruction set in effect (hardware clamped, test cap applied).
VexoKernelIsa kernelIsa();

// True when every value of the n rows is finite.
bool allFinite(const float* x, std::ptrdiff_t count);

}  // namespace vexo::modelengine
