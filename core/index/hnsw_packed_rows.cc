// What the index derives from its rows, kept in step by every write: the
// cosine row squares and the exact scan's packed copy of the live rows.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/util/check.h"

namespace lumra::index {
namespace {

// Stale entries are skipped by the scan, but their rows still stream through
// the cache with the live ones: at most one entry in this many is stale.
constexpr size_t kStaleShare = 8;

// The most entries of dim floats a copy may hold: fewer than the exact-scan
// threshold's floats.
size_t most_entries(size_t dim) { return static_cast<size_t>((kExactScanThreshold - 1) / dim); }

// Room for `more` further elements, growing by a quarter but never past
// `most`, so that appending one row at a time stays amortised and the
// capacity stays within the copy's bound.
template <class T>
void reserve_for(std::vector<T>& v, size_t more, size_t most) {
  const size_t need = v.size() + more;
  if (need <= v.capacity()) return;
  v.reserve(std::max(need, std::min(most, v.capacity() + v.capacity() / 4)));
}

}  // namespace

void HnswIndex::rows_appended() {
  if (keeps_row_squares()) store_.square_new_rows(dim_);
  PackedRows& p = packed_;
  if (!p.taken) return;  // adding rows never makes a copy due
  const size_t rows = store_.float_count() / dim_;
  LUMRA_CHECK(rows >= p.rows_seen, "rows appended below the packed ones");
  const size_t added = rows - p.rows_seen;
  // The new rows are live: past the threshold the scan gives way to the walk.
  if (!detail::below_exact_scan_threshold(p.slots.size() - p.stale + added, dim_)) {
    drop_packed_rows();
    return;
  }
  // Stale entries too count against the copy's bound.
  if (!detail::below_exact_scan_threshold(p.slots.size() + added, dim_)) pack_live_rows();
  try {
    const size_t most = most_entries(dim_);
    reserve_for(p.slots, added, most);
    reserve_for(p.rows, added * dim_, most * dim_);
    if (keeps_row_squares()) reserve_for(p.squares, added, most);
  } catch (const std::bad_alloc&) {
    drop_packed_rows();
    return;
  }
  const std::span<const float> floats = store_.floats();
  for (size_t s = p.rows_seen; s < rows; ++s) p.slots.push_back(static_cast<uint32_t>(s));
  p.rows.insert(p.rows.end(), floats.begin() + static_cast<std::ptrdiff_t>(p.rows_seen * dim_),
                floats.begin() + static_cast<std::ptrdiff_t>(rows * dim_));
  if (keeps_row_squares()) {
    const std::span<const RowSquare> squares = store_.row_squares();
    p.squares.insert(p.squares.end(), squares.begin() + static_cast<std::ptrdiff_t>(p.rows_seen),
                     squares.begin() + static_cast<std::ptrdiff_t>(rows));
  }
  p.rows_seen = rows;
  p.rows_version = store_.rows_version();
}

void HnswIndex::row_rewritten(uint32_t slot) {
  if (keeps_row_squares()) store_.square_row(slot, dim_);
  PackedRows& p = packed_;
  if (!p.taken) return;
  const auto it = std::lower_bound(p.slots.begin(), p.slots.end(), slot);
  if (it != p.slots.end() && *it == slot) {
    const auto i = static_cast<size_t>(it - p.slots.begin());
    const std::span<const float> row = get_vector(slot);
    std::copy(row.begin(), row.end(), p.rows.begin() + static_cast<std::ptrdiff_t>(i * dim_));
    if (keeps_row_squares()) p.squares[i] = store_.row_squares()[slot];
  } else {
    LUMRA_CHECK(is_deleted(slot), "a live row missing from the packed copy");
  }
  p.rows_version = store_.rows_version();
}

void HnswIndex::after_deletion() {
  PackedRows& p = packed_;
  if (p.taken) {
    // The slot was live, so it has an entry.
    ++p.stale;
    if (p.stale * kStaleShare > p.slots.size()) pack_live_rows();
    return;
  }
  // Even a few scattered deletions cost a scan in place a fifth more than
  // the same rows packed (the gaps break the hardware prefetcher's streams);
  // most of them, several times more. Deletions only lower the live count,
  // so this is where the scan's copy falls due.
  if (detail::below_exact_scan_threshold(live_count(), dim_)) pack_live_rows();
}

void HnswIndex::pack_live_rows() {
  PackedRows& p = packed_;
  if (p.taken) {
    // The live entries moved down over the stale ones, in place.
    size_t kept = 0;
    for (size_t i = 0; i < p.slots.size(); ++i) {
      if (is_deleted(p.slots[i])) continue;
      if (kept != i) {
        p.slots[kept] = p.slots[i];
        std::copy_n(p.rows.begin() + static_cast<std::ptrdiff_t>(i * dim_), dim_,
                    p.rows.begin() + static_cast<std::ptrdiff_t>(kept * dim_));
        if (keeps_row_squares()) p.squares[kept] = p.squares[i];
      }
      ++kept;
    }
    p.slots.resize(kept);
    p.rows.resize(kept * dim_);
    if (keeps_row_squares()) p.squares.resize(kept);
    p.stale = 0;
    return;
  }
  const size_t n = store_.float_count() / dim_;
  LUMRA_CHECK(n <= kNoEntryPoint, "too many rows for u32 slots");
  try {
    // Room for an eighth more, so that the adds after a deletion do not
    // copy it again at once.
    const auto live = static_cast<size_t>(live_count());
    const size_t room = std::min(live + live / 8, most_entries(dim_));
    p.slots.reserve(room);
    p.rows.reserve(room * dim_);
    for (const uint32_t slot : deleted_.absent(static_cast<uint32_t>(n))) {
      p.slots.push_back(slot);
      const std::span<const float> row = get_vector(slot);
      p.rows.insert(p.rows.end(), row.begin(), row.end());
    }
    if (keeps_row_squares()) {
      const std::span<const RowSquare> squares = store_.row_squares();
      LUMRA_CHECK(squares.size() >= n, "row squares shorter than the rows");
      p.squares.reserve(room);
      for (const uint32_t slot : p.slots) p.squares.push_back(squares[slot]);
    }
  } catch (const std::bad_alloc&) {
    drop_packed_rows();
    return;
  }
  p.taken = true;
  p.rows_seen = n;
  p.stale = 0;
  p.rows_version = store_.rows_version();
}

void HnswIndex::drop_packed_rows() { packed_ = PackedRows(); }

const HnswIndex::PackedRows* HnswIndex::packed_rows() const {
  if (!packed_.taken) return nullptr;
  LUMRA_CHECK(packed_.rows_version == store_.rows_version(), "rows changed behind the packed copy");
  return &packed_;
}

}  // namespace lumra::index
