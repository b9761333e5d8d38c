#include "core/index/row_table.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/util/check.h"
#include "core/util/hash.h"

namespace lumra::index {

uint64_t RowTable::hash(std::span<const float> row) {
  // Keyed per process, so no data set probes the table into long runs.
  Hasher h(process_hash_key());
  size_t i = 0;
  for (; i + 2 <= row.size(); i += 2) h.write_u64(value_bits(row[i]) | uint64_t{value_bits(row[i + 1])} << 32);
  if (i < row.size()) h.write_u64(value_bits(row[i]));
  return h.finish();
}

bool RowTable::equal_rows(std::span<const float> a, std::span<const float> b) {
  // Copies are most often bit for bit the same.
  if (std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0) return true;
  for (size_t i = 0; i < a.size(); ++i) {
    if (value_bits(a[i]) != value_bits(b[i])) return false;
  }
  return true;
}

void RowTable::grow() {
  const size_t size = cells_.empty() ? 16 : 2 * cells_.size();
  LUMRA_CHECK(size - 1 <= 0xFFFFFFFFull, "row table beyond u32 tags");
  std::vector<Cell> old(size);
  old.swap(cells_);
  for (const Cell& c : old) {
    if (c.slot == kNone) continue;
    size_t i = c.tag & mask();
    while (cells_[i].slot != kNone) i = (i + 1) & mask();
    cells_[i] = c;
  }
}

void RowTable::insert(uint64_t h, uint32_t slot) {
  LUMRA_CHECK(slot != kNone, "row table: no slot to keep");
  if (4 * (used_ + 1) > 3 * cells_.size()) grow();
  const uint32_t tag = tag_of(h);
  size_t i = tag & mask();
  while (cells_[i].slot != kNone) i = (i + 1) & mask();
  cells_[i] = {tag, slot};
  ++used_;
}

void RowTable::replace(uint64_t h, uint32_t from, uint32_t to) {
  if (cells_.empty()) return;
  const uint32_t tag = tag_of(h);
  size_t i = tag & mask();
  for (;; i = (i + 1) & mask()) {
    if (cells_[i].slot == kNone) return;
    if (cells_[i].tag == tag && cells_[i].slot == from) break;
  }
  if (to != kNone) {
    cells_[i].slot = to;
    return;
  }
  // Backward-shift deletion: each later cell of the run moves into the gap
  // when its home lies at or before the gap (cyclically), so that every
  // lookup still finds it.
  cells_[i] = Cell{};
  --used_;
  for (size_t j = (i + 1) & mask(); cells_[j].slot != kNone; j = (j + 1) & mask()) {
    const size_t home = cells_[j].tag & mask();
    if (((j - home) & mask()) >= ((j - i) & mask())) {
      cells_[i] = cells_[j];
      cells_[j] = Cell{};
      i = j;
    }
  }
}

}  // namespace lumra::index
