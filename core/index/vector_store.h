#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/index/distance.h"
#include "core/util/mmap_file.h"

namespace lumra::index {

// The float32 rows of an index, dim floats per slot in slot order: either a
// read-only view of the vectors file (Mapped) or an array of its own (Owned).
// Beside the rows it can keep each row's square and its root's reciprocal (CosineFromSquares::row_square),
// which cosine distances read instead of recomputing b·b; the column is
// derived from the rows and never stored in a file. Not synchronised; the
// collection's index lock guards it.
class VectorStore {
 public:
  VectorStore() = default;  // Owned, empty
  // A Mapped store over the first float_count floats of the mapping.
  static VectorStore mapped(std::unique_ptr<MmapFile> file, size_t float_count);

  bool is_mapped() const { return mapped_ != nullptr; }
  size_t float_count() const { return is_mapped() ? mapped_count_ : owned_.size(); }
  std::span<const float> floats() const;

  // Turns a Mapped store into an Owned copy of its floats (exact capacity)
  // and releases the mapping; nothing for an Owned store.
  void make_owned();
  // Owned only (call make_owned first): the growable array. Every change of
  // the rows goes through it, so each call counts as one in rows_version().
  std::vector<float>& owned();
  // Moves on whenever the rows may have changed: a copy of rows taken at one
  // version still holds them while the version stays.
  uint64_t rows_version() const { return rows_version_; }

  // The cosine terms of the first row_squares().size() rows, in row order.
  std::span<const RowSquare> row_squares() const { return squares_; }
  // Squares the rows past those already squared, for rows of dim floats.
  void square_new_rows(size_t dim);
  // Squares one row again after its floats changed; rows not yet squared
  // are left to square_new_rows.
  void square_row(size_t row, size_t dim);

 private:
  std::unique_ptr<MmapFile> mapped_;
  size_t mapped_count_ = 0;
  std::vector<float> owned_;
  std::vector<RowSquare> squares_;
  uint64_t rows_version_ = 0;
};

}  // namespace lumra::index
