#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <memory>
#include <vector>

#include "core/engine/filter.h"
#include "core/engine/json_value.h"
#include "core/index/distance.h"
#include "src/errors.h"
#include "src/py_ref.h"

// Conversions between Python arguments and results and the engine's values.
// Everything here runs with the GIL held; failures throw PyErrorSet with the
// Python exception set. The arg_* forms take the parameter name and rewrite an
// exact TypeError into "argument '<name>': <message>"; the others raise bare.
namespace lumra::py {

// Plain arguments. A null `o` stands for an argument left out.

// A str (or subclass) as UTF-8; otherwise TypeError "'<type>' object cannot be
// converted to 'str'". Lone surrogates raise Python's UnicodeEncodeError.
std::string text_from_py(PyObject* o);
std::string arg_text(PyObject* o, const char* name);
// As arg_text, and a text holding a NUL character is refused with ValueError
// "embedded null byte" (it would silently cut the path).
std::string arg_path(PyObject* o, const char* name);
// None or absent gives nullopt.
std::optional<std::string> arg_optional_text(PyObject* o, const char* name);
// An int or an object with __index__, as u64: a negative value raises
// OverflowError, a float or other non-integer TypeError.
uint64_t arg_size(PyObject* o, const char* name);
std::optional<uint64_t> arg_optional_size(PyObject* o, const char* name);
// A bool or NumPy bool scalar; absent gives absent_value; None and ints are refused.
bool arg_bool(PyObject* o, const char* name, bool absent_value);
// A number through float conversion, narrowed to f32; None or absent gives nullopt.
std::optional<float> arg_optional_f32(PyObject* o, const char* name);
// None or absent gives null; a dict (or subclass) is returned as it is;
// anything else is TypeError "'<type>' object cannot be converted to 'dict'".
PyObject* arg_optional_dict(PyObject* o, const char* name);
// None or absent gives null; a list (or subclass) is returned as it is;
// anything else is TypeError "... cannot be converted to 'list'".
PyObject* arg_optional_list(PyObject* o, const char* name);

// Asks the OS to back a large block with huge pages, as NumPy does for its
// arrays: a batch of vectors is then filled with a fraction of the page faults.
void advise_huge_pages(void* p, size_t size_bytes) noexcept;

// A growable block of floats whose new elements are left uninitialised: every
// conversion writes them right after the block grows, so nothing is filled twice.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  static constexpr size_t kHugePagesFrom = size_t{4} << 20;
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>::allocate(n);
    if (n >= kHugePagesFrom / sizeof(T)) advise_huge_pages(p, n * sizeof(T));
    return p;
  }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
using FloatBlock = std::vector<float, UninitializedAllocator<float>>;

// One vector argument (`vector`): a sequence of numbers that is not a str, or
// else a 1-D float32 NumPy array. Holds the array's buffer from extraction
// until into_vector, always with the GIL held.
class VectorInput {
 public:
  // Reads o; when neither form fits, raises the combined TypeError, rewritten
  // for the argument `name`.
  static VectorInput extract(PyObject* o, const char* name);
  // The values; an array that is neither C- nor Fortran-contiguous raises
  // TypeError "The given array is not contiguous". Releases the array.
  FloatBlock into_vector() &&;

  VectorInput(VectorInput&&) noexcept;
  VectorInput& operator=(VectorInput&&) = delete;
  ~VectorInput();

 private:
  VectorInput() = default;
  FloatBlock values_;
  PyRef array_;
  Py_buffer view_{};
  bool has_view_ = false;
};

// A batch of vectors as one block of floats: rows back to back.
struct VectorBatch {
  FloatBlock values;
  size_t rows = 0;
  // The length of every row, or of row 0 when the rows differ.
  size_t width = 0;
  // Nested sequences only: the first row whose length differs from row 0's,
  // and its length. Rows from there on are not stored in values.
  std::optional<size_t> ragged_row;
  size_t ragged_length = 0;

  // The error the engine gives these rows for a collection of dimension dim:
  // DimensionMismatch for the first row (in order) whose length is not dim.
  std::optional<engine::DbError> dimension_error(size_t dim) const;
  // The per-row lengths of engine::Rows {values, lengths}, once every row has
  // length dim; otherwise raises dimension_error(dim) as ValueError. Call it
  // after every other argument check, just before the engine.
  std::vector<size_t> row_lengths(size_t dim) const;
  std::span<const float> row(size_t i) const { return {values.data() + i * width, width}; }
};

// One batch argument (`vectors`): a 2-D float32 NumPy array, or else a
// sequence (not a str) of sequences of numbers.
class BatchVectorInput {
 public:
  // Reads o; when neither form fits, raises the combined TypeError, rewritten
  // for the argument `name`.
  static BatchVectorInput extract(PyObject* o, const char* name);
  // The rows; a non-contiguous array raises TypeError "The given array is not
  // contiguous". Releases the array.
  VectorBatch into_vectors() &&;

  BatchVectorInput(BatchVectorInput&&) noexcept;
  BatchVectorInput& operator=(BatchVectorInput&&) = delete;
  ~BatchVectorInput();

 private:
  BatchVectorInput() = default;
  VectorBatch lists_;
  PyRef array_;
  Py_buffer view_{};
  bool has_view_ = false;
};

// The `ids` argument: a sequence (not a str) of str, as UTF-8 texts in order.
std::vector<std::string> arg_ids(PyObject* o, const char* name);

// Metadata: a dict through json.dumps and the JSON reader. Errors of json
// pass unchanged; a reader fault is ValueError "invalid metadata: <fault>".
engine::JsonValue metadata_from_py(PyObject* dict);
// The optional `metadata` argument: None or absent gives nullopt, a dict its
// value, anything else TypeError for `name`.
std::optional<engine::JsonValue> arg_optional_metadata(PyObject* o, const char* name);
// The elements of a `metadatas` list (already checked to be a list): None gives
// no metadata, a dict its value, anything else ValueError "metadatas must be
// list of dicts or None". The caller checks the length first; a list that
// changes size during the walk raises RuntimeError "list changed size during iteration".
std::vector<std::optional<engine::JsonValue>> metadata_list_collect(PyObject* list);
// Stored metadata as a new Python object, as json.loads of its compact text
// gives it. A failure of json is an internal failure.
PyRef metadata_to_py(const engine::JsonValue& value);

// "cosine", "euclidean", "l2", "dot_product" or "dot", exactly; otherwise ValueError
// "metric must be 'cosine', 'euclidean'/'l2', or 'dot'/'dot_product'".
index::Metric metric_from_name(std::string_view name);
// The name given back to Python: "cosine", "euclidean" or "dot_product".
const char* metric_name(index::Metric metric);

// A where_filter dict as a Filter: one condition alone, otherwise And of all.
engine::Filter filter_from_py_dict(PyObject* dict);

// Results.
PyRef py_none();
PyRef py_bool(bool b);
PyRef py_u64(uint64_t n);
PyRef py_f32(float f);
PyRef py_str(std::string_view utf8);
PyRef py_str_list(std::span<const std::string> texts);
PyRef py_float_list(std::span<const float> values);

}  // namespace lumra::py
