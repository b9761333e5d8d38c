#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumra::index {

// Per-dimension minimum and step of SQ8 codes: value v is stored as the byte
// (v - min) / scale clamped to 0..255, rounded half away from zero; code c
// reads back as c * scale + min. Plain value type.
struct Sq8Quantizer {
  std::vector<float> mins;
  std::vector<float> scales;
  size_t dim = 0;

  // Trains on the whole rows of dim floats in `floats`.
  static Sq8Quantizer train(std::span<const float> floats, size_t dim);
  // One code per element of v (v no longer than dim).
  std::vector<uint8_t> encode(std::span<const float> v) const;
  // The codes of every whole row, concatenated; a partial tail row is ignored.
  std::vector<uint8_t> encode_all(std::span<const float> floats, size_t dim) const;
  // Writes dim decoded values into out: separate f32 multiply and add.
  void decode(std::span<const uint8_t> code, std::span<float> out) const;
};

// Codes held by an index: one row of dim bytes per slot, in slot order.
struct QuantizedCodes {
  Sq8Quantizer quantizer;
  std::vector<uint8_t> codes;
};

}  // namespace lumra::index
