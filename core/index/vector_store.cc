/*
 * Gives the index's rows one floats() view, whether they are read from a mapped vectors file or
 * held in a vector the store owns. make_owned turns a mapping into an owned copy, which owned()
 * needs before any write; each owned() call bumps rows_version. square_new_rows extends the
 * squares column to new rows, and square_row refreshes one squared row after its floats change.
 */
#include "core/index/vector_store.h"

#include <algorithm>
#include <utility>

#include "core/util/check.h"

namespace lumra::index {

VectorStore VectorStore::mapped(std::unique_ptr<MmapFile> file, size_t float_count) {
  LUMRA_CHECK(file != nullptr, "mapped store without a mapping");
  // The count is measured in whole floats of the file, so floats stored after the rows (such as
  // trailing norms) can stay outside the store.
  LUMRA_CHECK(float_count <= file->size_bytes() / sizeof(float), "mapped store beyond its file");
  VectorStore store;
  store.mapped_ = std::move(file);
  store.mapped_count_ = float_count;
  return store;
}

std::span<const float> VectorStore::floats() const {
  if (!is_mapped()) return {owned_.data(), owned_.size()};
  // mmap views are page-aligned, so the view is a valid float array.
  return {static_cast<const float*>(mapped_->data()), mapped_count_};
}

void VectorStore::make_owned() {
  if (!is_mapped()) return;
  const std::span<const float> view = floats();
  // The copy is made before the mapping is released, because the view points into the mapped
  // pages.
  std::vector<float> copy(view.begin(), view.end());
  mapped_.reset();
  mapped_count_ = 0;
  owned_ = std::move(copy);
}

std::vector<float>& VectorStore::owned() {
  LUMRA_CHECK(!is_mapped(), "owned() of a mapped store");
  ++rows_version_;
  return owned_;
}

void VectorStore::square_new_rows(size_t dim) {
  LUMRA_CHECK(dim > 0, "row squares of zero-length rows");
  const std::span<const float> all = floats();
  const size_t rows = all.size() / dim;
  if (squares_.size() >= rows) return;
  const CosineFromSquares& cos = CosineFromSquares::picked();
  // Reserves at least rows entries, and grows by about half when the column was already long. With
  // 100 squared and 120 rows: max(120, min(200, 180)) = 180.
  squares_.reserve(std::max(rows, std::min(2 * squares_.size(), rows + rows / 2)));
  for (size_t i = squares_.size(); i < rows; ++i) squares_.push_back(cos.row_square(all.data() + i * dim, dim));
}

void VectorStore::square_row(size_t row, size_t dim) {
  if (row >= squares_.size()) return;
  const std::span<const float> all = floats();
  LUMRA_CHECK(dim > 0 && row < all.size() / dim, "row square outside the store");
  squares_[row] = CosineFromSquares::picked().row_square(all.data() + row * dim, dim);
}

}  // namespace lumra::index
