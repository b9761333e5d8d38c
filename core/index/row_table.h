#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumra::index {

// The slots of stored rows by their value: one slot kept for each distinct
// value, so that a new copy of a stored row finds a stored copy whatever a
// graph walk finds. Rows are equal in value when every component is: -0.0
// equals 0.0, and a NaN equals any NaN (the bits of a NaN say nothing a
// distance can tell). The table holds slots only; rows are read through the
// caller's `row_of(slot)`. Not synchronised: its owner's writers use it alone.
class RowTable {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  // The hash of a row's value: rows equal in value hash alike.
  static uint64_t hash(std::span<const float> row);
  // Whether two rows of equal length are equal in value.
  static bool equal(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    // Distinct rows nearly always differ in their first value already, and
    // the neighbour rule asks this for most pairs it weighs: no call for those.
    if (a[0] != b[0] && !(std::isnan(a[0]) && std::isnan(b[0]))) return false;
    return equal_rows(a, b);
  }
  // A component's bits with -0.0 folded onto 0.0 and every NaN onto one.
  static uint32_t value_bits(float f) {
    if (f == 0.0f) return 0;
    if (std::isnan(f)) return 0x7FC00000u;
    return std::bit_cast<uint32_t>(f);
  }

  // The slot kept for the value of `row`, whose hash is h, or kNone.
  template <class RowOf>
  uint32_t find(uint64_t h, std::span<const float> row, const RowOf& row_of) const {
    if (cells_.empty()) return kNone;
    const uint32_t tag = tag_of(h);
    for (size_t i = tag & mask(); cells_[i].slot != kNone; i = (i + 1) & mask()) {
      if (cells_[i].tag == tag && equal(row_of(cells_[i].slot), row)) return cells_[i].slot;
    }
    return kNone;
  }
  // Keeps slot under h; the caller has found no slot kept for its value.
  void insert(uint64_t h, uint32_t slot);
  // The slot kept under h is `from` (a no-op when it is not): keeps `to`
  // instead, or nothing when `to` is kNone.
  void replace(uint64_t h, uint32_t from, uint32_t to);

  size_t size() const { return used_; }
  size_t memory_bytes() const { return cells_.capacity() * sizeof(Cell); }

 private:
  struct Cell {
    uint32_t tag = 0;
    uint32_t slot = kNone;  // kNone: empty
  };
  // The 32 bits of a hash that a cell keeps; its home cell is tag & mask, so
  // growing moves cells without reading a row.
  static bool equal_rows(std::span<const float> a, std::span<const float> b);
  static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h ^ (h >> 32)); }
  size_t mask() const { return cells_.size() - 1; }
  void grow();

  std::vector<Cell> cells_;  // a power of two in size, at most 3/4 used
  size_t used_ = 0;
};

}  // namespace lumra::index
