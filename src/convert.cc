#include "src/convert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <tuple>
#include <unordered_set>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "core/engine/json_reader.h"
#include "core/engine/json_writer.h"
#include "core/util/check.h"
#include "src/binder.h"

namespace lumra::py {

void advise_huge_pages(void* p, size_t size_bytes) noexcept {
#ifdef MADV_HUGEPAGE
  // Only whole pages inside the block; a refusal costs nothing but the faults.
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(p) + size_bytes) / page * page;
  if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)size_bytes;
#endif
}

namespace {

using engine::DbError;
using engine::Filter;
using engine::JsonValue;

// Reservations taken from a length that a sequence reports about itself stop
// here; the vector grows past it only as real items arrive.
constexpr size_t kMaxTrustedReserve = 1 << 16;

constexpr const char* kStrTarget = "str";
constexpr const char* kBoolTarget = "bool";
constexpr const char* kDictTarget = "dict";
constexpr const char* kListTarget = "list";
constexpr const char* kSequenceTarget = "Sequence";
constexpr const char* kArray1Target = "ndarray[float32, 1-D]";
constexpr const char* kArray2Target = "ndarray[float32, 2-D]";

[[noreturn]] void raise_cannot_convert(PyObject* o, const char* target) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(o)));
  if (!name) throw_pending();
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
  throw PyErrorSet{};
}

[[noreturn]] void raise_str_as_sequence() {
  raise_type_error("a str is not accepted as a sequence of values");
}

std::string utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) throw_pending();
  return std::string(text, static_cast<size_t>(size));
}

static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

// The f32 nearest to d, ties to even, with an infinity of d's sign from halfway
// past the largest f32 on; NaN stays NaN. With IEEE 754 types every double lies
// between two adjacent f32 values (the largest finite one and infinity among
// them), so the conversion is defined and rounds as the current mode says.
inline float narrow_f32(double d) { return static_cast<float>(d); }

// Narrows n doubles that lie stride bytes apart into out.
void narrow_row(const char* src, Py_ssize_t stride, size_t n, float* out) {
  if (stride != static_cast<Py_ssize_t>(sizeof(double))) {
    for (size_t j = 0; j < n; ++j) {
      double d;
      std::memcpy(&d, src + static_cast<Py_ssize_t>(j) * stride, sizeof d);
      out[j] = narrow_f32(d);
    }
    return;
  }
  // Blocks of eight: a loop of fixed length the compiler turns into vector code.
  constexpr size_t kBlock = 8;
  size_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    double d[kBlock];
    std::memcpy(d, src + j * sizeof(double), sizeof d);
    for (size_t k = 0; k < kBlock; ++k) out[j + k] = narrow_f32(d[k]);
  }
  for (; j < n; ++j) {
    double d;
    std::memcpy(&d, src + j * sizeof(double), sizeof d);
    out[j] = narrow_f32(d);
  }
}

// Copies n floats that lie stride bytes apart into out.
void copy_row(const char* src, Py_ssize_t stride, size_t n, float* out) {
  if (stride == static_cast<Py_ssize_t>(sizeof(float))) {
    if (n != 0) std::memcpy(out, src, n * sizeof(float));
    return;
  }
  for (size_t j = 0; j < n; ++j) std::memcpy(out + j, src + static_cast<Py_ssize_t>(j) * stride, sizeof(float));
}

// Makes room for `extra` more values. Capacity at least doubles whenever it
// grows, so a batch read row by row into one block costs linear time.
void reserve_more(FloatBlock& out, size_t extra) {
  if (out.capacity() - out.size() >= extra) return;
  out.reserve(std::max(out.size() + extra, 2 * out.capacity()));
}

uint64_t size_from_py(PyObject* o) {
  if (PyLong_CheckExact(o)) {
    unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
    return v;
  }
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) throw_pending();
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_pending();
  return v;
}

// Length of a sequence for a reservation: capped, and a failure is dropped.
size_t reserve_hint(PyObject* o) {
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    discard_pending_error();
    return 0;
  }
  return std::min(static_cast<size_t>(n), kMaxTrustedReserve);
}

// numpy.ndarray, once NumPy has been imported by anyone; null before that.
PyTypeObject* ndarray_type() {
  static PyObject* cached = nullptr;
  if (cached != nullptr) return reinterpret_cast<PyTypeObject*>(cached);
  PyRef name = PyRef::steal(PyUnicode_FromString("numpy"));
  if (!name) throw_pending();
  PyRef numpy = PyRef::steal(PyImport_GetModule(name.get()));
  if (!numpy) {
    if (PyErr_Occurred()) discard_pending_error();
    return nullptr;
  }
  PyRef type = PyRef::steal(PyObject_GetAttrString(numpy.get(), "ndarray"));
  if (!type || !PyType_Check(type.get())) {
    if (PyErr_Occurred()) discard_pending_error();
    return nullptr;
  }
  cached = type.release();
  return reinterpret_cast<PyTypeObject*>(cached);
}

bool is_ndarray(PyObject* o, bool exact) {
  PyTypeObject* t = ndarray_type();
  if (t == nullptr) return false;
  return exact ? Py_IS_TYPE(o, t) : PyObject_TypeCheck(o, t);
}

// Element kinds of a buffer that are read directly.
enum class BufferKind { Other, Float32, Float64 };

BufferKind buffer_kind(const Py_buffer& view) {
  const char* f = view.format != nullptr ? view.format : "B";
  if (*f == '@' || *f == '=') ++f;
#if PY_LITTLE_ENDIAN
  if (*f == '<') ++f;
#else
  if (*f == '>') ++f;
#endif
  if (f[0] == 'f' && f[1] == '\0' && view.itemsize == 4) return BufferKind::Float32;
  if (f[0] == 'd' && f[1] == '\0' && view.itemsize == 8) return BufferKind::Float64;
  return BufferKind::Other;
}

// A read-only strided view of o, or false (no error pending) when o offers none.
bool get_view(PyObject* o, Py_buffer& view) {
  if (PyObject_GetBuffer(o, &view, PyBUF_RECORDS_RO) == 0) return true;
  discard_pending_error();
  return false;
}

// Releases a view taken by get_view on every path out of a scope.
class ViewRelease {
 public:
  explicit ViewRelease(Py_buffer& view) : view_(view) {}
  ~ViewRelease() { PyBuffer_Release(&view_); }
  ViewRelease(const ViewRelease&) = delete;
  ViewRelease& operator=(const ViewRelease&) = delete;

 private:
  Py_buffer& view_;
};

// Copies one row of a float view into out, narrowing doubles.
void read_view_row(BufferKind kind, const char* src, Py_ssize_t stride, size_t n, float* out) {
  if (kind == BufferKind::Float32) {
    copy_row(src, stride, n, out);
  } else {
    narrow_row(src, stride, n, out);
  }
}

// Appends the number items of a sequence, read by iteration, narrowing each to f32.
size_t append_float_sequence(PyObject* o, FloatBlock& out) {
  if (PyUnicode_Check(o)) raise_str_as_sequence();
  if (!PySequence_Check(o)) raise_cannot_convert(o, kSequenceTarget);
  size_t start = out.size();
  auto push = [&out](PyObject* item) {
    if (PyFloat_CheckExact(item)) {
      out.push_back(narrow_f32(PyFloat_AS_DOUBLE(item)));
      return;
    }
    double d = PyFloat_AsDouble(item);
    if (d == -1.0 && PyErr_Occurred()) throw_pending();
    out.push_back(narrow_f32(d));
  };
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    // By index, with the size read again each step: a float conversion may run
    // user code that changes the list, just as the list's own iterator allows.
    // An exact float runs no code, so it is read without holding a reference.
    bool list = PyList_CheckExact(o);
    reserve_more(out, static_cast<size_t>(Py_SIZE(o)));
    for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i) {
      PyObject* item = list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i);
      if (PyFloat_CheckExact(item)) {
        out.push_back(narrow_f32(PyFloat_AS_DOUBLE(item)));
        continue;
      }
      PyRef held = PyRef::borrow(item);
      push(held.get());
    }
    return out.size() - start;
  }
  if (is_ndarray(o, true)) {
    // An exact 1-D float array is read through its buffer: the same values its
    // element objects would give, without making them.
    Py_buffer view;
    if (get_view(o, view)) {
      ViewRelease release(view);
      BufferKind kind = view.ndim == 1 ? buffer_kind(view) : BufferKind::Other;
      if (kind != BufferKind::Other) {
        auto n = static_cast<size_t>(view.shape[0]);
        reserve_more(out, n);
        out.resize(start + n);
        read_view_row(kind, static_cast<const char*>(view.buf), view.strides[0], n, out.data() + start);
        return n;
      }
    }
  }
  reserve_more(out, reserve_hint(o));
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) throw_pending();
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) push(item.get());
  if (PyErr_Occurred()) throw_pending();
  return out.size() - start;
}

// The failed attempt of one form: its exception, or a fatal one thrown on.
PyRef take_form_error() {
  if (pending_error_is_fatal()) throw PyErrorSet{};
  PyRef err = PyRef::steal(fetch_error());
  LUMRA_CHECK(err, "a failed conversion left no exception");
  return err;
}

// "TypeError: failed to extract field <field>.0" and the error's cause chain,
// stopping at the first error seen before (a chain may loop).
std::string render_wrapper(const char* field, PyObject* err) {
  std::string out = "TypeError: failed to extract field ";
  out += field;
  out += ".0";
  std::unordered_set<PyObject*> seen;
  PyRef current = PyRef::borrow(err);
  while (current && seen.insert(current.get()).second) {
    out += ", caused by ";
    out += render_exception(current.get());
    current = PyRef::steal(PyException_GetCause(current.get()));
  }
  return out;
}

[[noreturn]] void raise_combined(const char* type_name, const char* first, const char* first_field,
                                 PyObject* first_err, const char* second, const char* second_field,
                                 PyObject* second_err) {
  std::string message = "failed to extract enum ";
  message += type_name;
  message += " ('";
  message += first;
  message += " | ";
  message += second;
  message += "')";
  for (auto [form, field, err] : {std::tuple{first, first_field, first_err},
                                  std::tuple{second, second_field, second_err}}) {
    message += "\n- variant ";
    message += form;
    message += " (";
    message += form;
    message += "): ";
    message += render_wrapper(field, err);
  }
  raise_type_error(message);
}

// Takes a float32 array of ndim dimensions into view, or sets the form's TypeError.
bool take_float32_array(PyObject* o, int ndim, const char* target, Py_buffer& view) {
  if (is_ndarray(o, false) && get_view(o, view)) {
    if (view.ndim == ndim && buffer_kind(view) == BufferKind::Float32) return true;
    PyBuffer_Release(&view);
  }
  try {
    raise_cannot_convert(o, target);
  } catch (const PyErrorSet&) {
  }
  return false;
}

// NumPy's boolean scalar (numpy.bool_, called numpy.bool since NumPy 2), which is no int.
bool is_numpy_bool(PyObject* o) {
  const char* name = Py_TYPE(o)->tp_name;
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

bool contiguous(const Py_buffer& view, char order) { return PyBuffer_IsContiguous(&view, order) != 0; }

[[noreturn]] void raise_not_contiguous() { raise_type_error("The given array is not contiguous"); }

}  // namespace

std::string text_from_py(PyObject* o) {
  if (!PyUnicode_Check(o)) raise_cannot_convert(o, kStrTarget);
  return utf8_of(o);
}

std::string arg_text(PyObject* o, const char* name) {
  return convert_arg(name, [&] { return text_from_py(o); });
}

std::string arg_path(PyObject* o, const char* name) {
  std::string path = arg_text(o, name);
  if (path.find('\0') != std::string::npos) raise_value_error("embedded null byte");
  return path;
}

std::optional<std::string> arg_optional_text(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return arg_text(o, name);
}

uint64_t arg_size(PyObject* o, const char* name) {
  return convert_arg(name, [&] { return size_from_py(o); });
}

std::optional<uint64_t> arg_optional_size(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return arg_size(o, name);
}

bool arg_bool(PyObject* o, const char* name, bool absent_value) {
  if (o == nullptr) return absent_value;
  return convert_arg(name, [&] {
    if (PyBool_Check(o)) return o == Py_True;
    if (!is_numpy_bool(o)) raise_cannot_convert(o, kBoolTarget);
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw_pending();
    return truth == 1;
  });
}

std::optional<float> arg_optional_f32(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return convert_arg(name, [&] {
    if (PyFloat_CheckExact(o)) return narrow_f32(PyFloat_AS_DOUBLE(o));
    double d = PyFloat_AsDouble(o);
    if (d == -1.0 && PyErr_Occurred()) throw_pending();
    return narrow_f32(d);
  });
}

PyObject* arg_optional_dict(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return nullptr;
  return convert_arg(name, [&] {
    if (!PyDict_Check(o)) raise_cannot_convert(o, kDictTarget);
    return o;
  });
}

PyObject* arg_optional_list(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None) return nullptr;
  return convert_arg(name, [&] {
    if (!PyList_Check(o)) raise_cannot_convert(o, kListTarget);
    return o;
  });
}

// Vectors.

VectorInput::VectorInput(VectorInput&& other) noexcept
    : values_(std::move(other.values_)), array_(std::move(other.array_)), view_(other.view_),
      has_view_(std::exchange(other.has_view_, false)) {}

VectorInput::~VectorInput() {
  if (has_view_) PyBuffer_Release(&view_);
}

VectorInput VectorInput::extract(PyObject* o, const char* name) {
  return convert_arg(name, [&] {
    VectorInput in;
    try {
      append_float_sequence(o, in.values_);
      return in;
    } catch (const PyErrorSet&) {
    }
    PyRef list_err = take_form_error();
    in.values_.clear();
    if (take_float32_array(o, 1, kArray1Target, in.view_)) {
      in.has_view_ = true;
      in.array_ = PyRef::borrow(o);
      return in;
    }
    PyRef numpy_err = take_form_error();
    raise_combined("VectorInput", "List", "VectorInput::List", list_err.get(), "Numpy", "VectorInput::Numpy",
                   numpy_err.get());
  });
}

FloatBlock VectorInput::into_vector() && {
  if (!has_view_) return std::move(values_);
  VectorInput self = std::move(*this);  // releases the view on every path
  if (!contiguous(self.view_, 'C') && !contiguous(self.view_, 'F')) raise_not_contiguous();
  FloatBlock out(static_cast<size_t>(self.view_.shape[0]));
  if (!out.empty()) std::memcpy(out.data(), self.view_.buf, out.size() * sizeof(float));
  return out;
}

std::optional<DbError> VectorBatch::dimension_error(size_t dim) const {
  if (rows == 0) return std::nullopt;
  if (width != dim) return DbError::dimension_mismatch(dim, width);
  if (ragged_row) return DbError::dimension_mismatch(dim, ragged_length);
  return std::nullopt;
}

std::vector<size_t> VectorBatch::row_lengths(size_t dim) const {
  if (auto error = dimension_error(dim)) raise_db_error(*error);
  return std::vector<size_t>(rows, dim);
}

BatchVectorInput::BatchVectorInput(BatchVectorInput&& other) noexcept
    : lists_(std::move(other.lists_)), array_(std::move(other.array_)), view_(other.view_),
      has_view_(std::exchange(other.has_view_, false)) {}

BatchVectorInput::~BatchVectorInput() {
  if (has_view_) PyBuffer_Release(&view_);
}

namespace {

// An exact 2-D float array (float64, or float32 in a form the array path did not
// take) read straight from its buffer: the rows its iteration would give, each
// narrowed as its elements would be. The shape sizes the block: the buffer holds
// that many values, unless a stride is 0, when the block is what iteration would
// build anyway. False when o is no such array.
bool read_float_array_rows(PyObject* o, VectorBatch& batch) {
  if (!is_ndarray(o, true)) return false;
  Py_buffer view;
  if (!get_view(o, view)) return false;
  ViewRelease release(view);
  if (view.ndim != 2) return false;
  BufferKind kind = buffer_kind(view);
  if (kind == BufferKind::Other) return false;
  const auto rows = static_cast<size_t>(view.shape[0]);
  const auto width = static_cast<size_t>(view.shape[1]);
  if (rows == 0) return true;
  if (width != 0 && rows > batch.values.max_size() / width) {
    PyErr_NoMemory();
    throw PyErrorSet{};
  }
  batch.values.resize(rows * width);
  const char* base = static_cast<const char*>(view.buf);
  for (size_t i = 0; i < rows; ++i) {
    read_view_row(kind, base + static_cast<Py_ssize_t>(i) * view.strides[0], view.strides[1], width,
                  batch.values.data() + i * width);
  }
  batch.rows = rows;
  batch.width = width;
  return true;
}

void read_rows(PyObject* o, VectorBatch& batch) {
  if (PyUnicode_Check(o)) raise_str_as_sequence();
  if (!PySequence_Check(o)) raise_cannot_convert(o, kSequenceTarget);
  if (read_float_array_rows(o, batch)) return;
  FloatBlock spare;  // rows after a ragged one are read and dropped
  auto row = [&](PyObject* item) {
    if (batch.rows == 0) {
      batch.width = append_float_sequence(item, batch.values);
    } else if (batch.ragged_row) {
      spare.clear();
      append_float_sequence(item, spare);
    } else {
      size_t n = append_float_sequence(item, batch.values);
      if (n != batch.width) {
        batch.values.resize(batch.values.size() - n);
        batch.ragged_row = batch.rows;
        batch.ragged_length = n;
      }
    }
    ++batch.rows;
  };
  if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    bool list = PyList_CheckExact(o);
    for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i) {
      PyRef item = PyRef::borrow(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
      row(item.get());
    }
    return;
  }
  reserve_hint(o);  // asked as the protocol does; rows are not reserved from it
  PyRef iter = PyRef::steal(PyObject_GetIter(o));
  if (!iter) throw_pending();
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) row(item.get());
  if (PyErr_Occurred()) throw_pending();
}

}  // namespace

BatchVectorInput BatchVectorInput::extract(PyObject* o, const char* name) {
  return convert_arg(name, [&] {
    BatchVectorInput in;
    if (take_float32_array(o, 2, kArray2Target, in.view_)) {
      in.has_view_ = true;
      in.array_ = PyRef::borrow(o);
      return in;
    }
    PyRef numpy_err = take_form_error();
    try {
      read_rows(o, in.lists_);
      return in;
    } catch (const PyErrorSet&) {
    }
    PyRef lists_err = take_form_error();
    raise_combined("BatchVectorInput", "Numpy", "BatchVectorInput::Numpy", numpy_err.get(), "Lists",
                   "BatchVectorInput::Lists", lists_err.get());
  });
}

VectorBatch BatchVectorInput::into_vectors() && {
  if (!has_view_) return std::move(lists_);
  BatchVectorInput self = std::move(*this);  // releases the view on every path
  const Py_buffer& v = self.view_;
  bool c_order = contiguous(v, 'C');
  if (!c_order && !contiguous(v, 'F')) raise_not_contiguous();
  VectorBatch batch;
  batch.rows = static_cast<size_t>(v.shape[0]);
  batch.width = static_cast<size_t>(v.shape[1]);
  // Both counts come from memory that exists, unless a row is empty, when nothing is copied.
  size_t total = batch.rows * batch.width;
  if (total == 0) return batch;
  batch.values.resize(total);
  const auto* src = static_cast<const float*>(v.buf);
  if (c_order) {
    std::memcpy(batch.values.data(), src, total * sizeof(float));
  } else {
    for (size_t i = 0; i < batch.rows; ++i) {
      float* dst = batch.values.data() + i * batch.width;
      for (size_t j = 0; j < batch.width; ++j) dst[j] = src[j * batch.rows + i];
    }
  }
  return batch;
}

std::vector<std::string> arg_ids(PyObject* o, const char* name) {
  return convert_arg(name, [&] {
    if (PyUnicode_Check(o)) raise_str_as_sequence();
    if (!PySequence_Check(o)) raise_cannot_convert(o, kSequenceTarget);
    std::vector<std::string> ids;
    auto push = [&ids](PyObject* item) { ids.push_back(text_from_py(item)); };
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
      bool list = PyList_CheckExact(o);
      ids.reserve(static_cast<size_t>(Py_SIZE(o)));
      for (Py_ssize_t i = 0; i < Py_SIZE(o); ++i) {
        PyRef item = PyRef::borrow(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i));
        push(item.get());
      }
      return ids;
    }
    ids.reserve(reserve_hint(o));
    PyRef iter = PyRef::steal(PyObject_GetIter(o));
    if (!iter) throw_pending();
    while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) push(item.get());
    if (PyErr_Occurred()) throw_pending();
    return ids;
  });
}

// Metadata.

namespace {

// json's functions as first seen; while the module still holds these, the
// direct conversions below give exactly what the json road gives.
struct JsonOriginals {
  PyObject* dumps = nullptr;
  PyObject* loads = nullptr;
  PyObject* encoder = nullptr;
  PyObject* decoder = nullptr;
};
JsonOriginals g_json;

PyRef json_module_import() {
  static PyObject* name = PyUnicode_InternFromString("json");
  if (name == nullptr) throw_pending();
  PyRef json = PyRef::steal(PyImport_Import(name));
  if (!json) throw_pending();
  return json;
}

PyRef attr(PyObject* o, const char* name) {
  PyRef v = PyRef::steal(PyObject_GetAttrString(o, name));
  if (!v) throw_pending();
  return v;
}

bool same_text(PyObject* a, PyObject* b) {
  return a != nullptr && b != nullptr && PyUnicode_Check(a) && PyUnicode_Check(b) &&
         PyUnicode_Compare(a, b) == 0;
}

// Whether fn is json's own function (its code lives in json's own file) and
// shared an instance of json's own class `class_name`: only then are they
// taken as the originals.
bool looks_original(PyObject* json, PyObject* fn, PyObject* shared, const char* class_name) {
  PyRef file = PyRef::steal(PyObject_GetAttrString(json, "__file__"));
  PyRef code = file ? PyRef::steal(PyObject_GetAttrString(fn, "__code__")) : PyRef();
  PyRef code_file = code ? PyRef::steal(PyObject_GetAttrString(code.get(), "co_filename")) : PyRef();
  PyRef cls = PyRef::steal(PyObject_GetAttrString(json, class_name));
  if (PyErr_Occurred()) discard_pending_error();
  return same_text(file.get(), code_file.get()) && cls &&
         reinterpret_cast<PyObject*>(Py_TYPE(shared)) == cls.get();
}

// Whether json.<fn_name> and json.<shared_name> (the encoder or decoder the
// function delegates to) are still the originals, recorded on first use.
bool json_is_original(PyObject* json, const char* fn_name, const char* shared_name, const char* class_name,
                      PyObject*& fn_cell, PyObject*& shared_cell, PyRef& fn) {
  fn = attr(json, fn_name);
  PyRef shared = PyRef::steal(PyObject_GetAttrString(json, shared_name));
  if (!shared) {
    discard_pending_error();
    return false;
  }
  if (fn_cell == nullptr) {
    if (!looks_original(json, fn.get(), shared.get(), class_name)) return false;
    fn_cell = Py_NewRef(fn.get());
    shared_cell = Py_NewRef(shared.get());
  }
  return fn.get() == fn_cell && shared.get() == shared_cell;
}

constexpr int kMaxJsonDepth = 127;

// What json.dumps and the reader make of o, for the plain types whose text
// form is fixed; false (nothing pending) for anything else, which then takes
// the json road with its own values and errors.
bool direct_json(PyObject* o, int depth, JsonValue& out) {
  if (o == Py_None) {
    out = JsonValue::null();
  } else if (o == Py_True || o == Py_False) {
    out = JsonValue::boolean(o == Py_True);
  } else if (PyUnicode_CheckExact(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    out = JsonValue::string(std::string(text, static_cast<size_t>(size)));
  } else if (PyLong_CheckExact(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out = JsonValue::integer(v);
    } else if (overflow > 0) {
      unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
      }
      out = JsonValue::unsigned_number(u);
    } else {
      return false;
    }
  } else if (PyFloat_CheckExact(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    if (!std::isfinite(d)) return false;
    out = JsonValue::float_number(d);
  } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
    if (depth > kMaxJsonDepth) return false;
    JsonValue::Array items;
    Py_ssize_t n = Py_SIZE(o);
    items.reserve(static_cast<size_t>(n));
    bool list = PyList_CheckExact(o);
    for (Py_ssize_t i = 0; i < n; ++i) {
      JsonValue item;
      if (!direct_json(list ? PyList_GET_ITEM(o, i) : PyTuple_GET_ITEM(o, i), depth + 1, item)) return false;
      items.push_back(std::move(item));
    }
    out = JsonValue::array(std::move(items));
  } else if (PyDict_CheckExact(o)) {
    if (depth > kMaxJsonDepth) return false;
    JsonValue::Object members;
    members.reserve(static_cast<size_t>(PyDict_GET_SIZE(o)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // Nothing in this walk runs Python code, so the dict cannot change under it.
    while (PyDict_Next(o, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(key, &size);
      if (text == nullptr) {
        PyErr_Clear();
        return false;
      }
      JsonValue v;
      if (!direct_json(value, depth + 1, v)) return false;
      members.emplace_back(std::string(text, static_cast<size_t>(size)), std::move(v));
    }
    out = JsonValue::object(std::move(members));
  } else {
    return false;
  }
  return true;
}

PyRef value_to_py(const JsonValue& v) {
  PyObject* o = nullptr;
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      return py_none();
    case JsonValue::Kind::Bool:
      return py_bool(v.as_bool());
    case JsonValue::Kind::Number:
      switch (v.number_kind()) {
        case JsonValue::NumberKind::Unsigned:
          o = PyLong_FromUnsignedLongLong(v.as_unsigned());
          break;
        case JsonValue::NumberKind::Negative:
          o = PyLong_FromLongLong(v.as_negative());
          break;
        case JsonValue::NumberKind::Float:
          // Non-finite floats are written as null.
          if (!std::isfinite(v.as_float())) return py_none();
          o = PyFloat_FromDouble(v.as_float());
          break;
      }
      break;
    case JsonValue::Kind::String:
      return py_str(v.as_string());
    case JsonValue::Kind::Array: {
      const auto& items = v.as_array();
      PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
      if (!list) throw_pending();
      for (size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_py(items[i]).release());
      }
      return list;
    }
    case JsonValue::Kind::Object: {
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) throw_pending();
      for (const auto& [key, member] : v.as_object()) {
        PyRef k = py_str(key);
        PyRef m = value_to_py(member);
        if (PyDict_SetItem(dict.get(), k.get(), m.get()) < 0) throw_pending();
      }
      return dict;
    }
  }
  if (o == nullptr) throw_pending();
  return PyRef::steal(o);
}

}  // namespace

JsonValue metadata_from_py(PyObject* dict) {
  PyRef json = json_module_import();
  PyRef dumps;
  if (json_is_original(json.get(), "dumps", "_default_encoder", "JSONEncoder", g_json.dumps,
                       g_json.encoder, dumps)) {
    JsonValue direct;
    if (direct_json(dict, 1, direct)) return direct;
  }
  PyRef text = PyRef::steal(PyObject_CallOneArg(dumps.get(), dict));
  if (!text) throw_pending();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size);
  if (utf8 == nullptr) throw_pending();
  auto parsed =
      engine::parse_json(std::string_view(utf8, static_cast<size_t>(size)), engine::JsonColumns::Characters);
  if (!parsed.ok()) raise_value_error("invalid metadata: " + parsed.error().text());
  return std::move(parsed).value();
}

std::optional<JsonValue> arg_optional_metadata(PyObject* o, const char* name) {
  PyObject* dict = arg_optional_dict(o, name);
  if (dict == nullptr) return std::nullopt;
  return metadata_from_py(dict);
}

std::vector<std::optional<JsonValue>> metadata_list_collect(PyObject* list) {
  const Py_ssize_t size = PyList_GET_SIZE(list);
  std::vector<std::optional<JsonValue>> out;
  out.reserve(static_cast<size_t>(size));
  // json may run user code (a dict subclass's items(), a replaced dumps) that
  // changes the list; its length was checked against the ids, so a change ends the call.
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    if (item.get() == Py_None) {
      out.emplace_back();
    } else if (PyDict_Check(item.get())) {
      out.emplace_back(metadata_from_py(item.get()));
    } else {
      raise_value_error("metadatas must be list of dicts or None");
    }
    if (PyList_GET_SIZE(list) != size) raise(PyExc_RuntimeError, "list changed size during iteration");
  }
  return out;
}

PyRef metadata_to_py(const JsonValue& value) {
  try {
    PyRef json = json_module_import();
    PyRef loads;
    if (json_is_original(json.get(), "loads", "_default_decoder", "JSONDecoder", g_json.loads,
                         g_json.decoder, loads)) {
      return value_to_py(value);
    }
    std::string text = engine::to_json(value);
    PyRef str =
        PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!str) throw_pending();
    PyRef loaded = PyRef::steal(PyObject_CallOneArg(loads.get(), str.get()));
    if (!loaded) throw_pending();
    return loaded;
  } catch (const PyErrorSet&) {
    if (pending_error_is_fatal() || PyErr_ExceptionMatches(PyExc_MemoryError)) throw;
    PyRef err = PyRef::steal(fetch_error());
    throw InternalFailure("stored metadata could not be read back through json: " +
                          render_exception(err.get()));
  }
}

index::Metric metric_from_name(std::string_view name) {
  if (name == "cosine") return index::Metric::Cosine;
  if (name == "euclidean" || name == "l2") return index::Metric::Euclidean;
  if (name == "dot_product" || name == "dot") return index::Metric::DotProduct;
  raise_value_error("metric must be 'cosine', 'euclidean'/'l2', or 'dot'/'dot_product'");
}

const char* metric_name(index::Metric metric) {
  switch (metric) {
    case index::Metric::Cosine: return "cosine";
    case index::Metric::Euclidean: return "euclidean";
    case index::Metric::DotProduct: return "dot_product";
  }
  throw InternalFailure("unknown metric byte");
}

// Filters.

namespace {

[[noreturn]] void raise_unsupported_value() { raise_value_error("unsupported filter value type"); }

JsonValue filter_value_from_py(PyObject* o) {
  if (PyUnicode_Check(o)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (text != nullptr) return JsonValue::string(std::string(text, static_cast<size_t>(size)));
    discard_pending_error();
  }
  if (PyBool_Check(o)) return JsonValue::boolean(o == Py_True);
  if (is_numpy_bool(o)) {
    int truth = PyObject_IsTrue(o);
    if (truth < 0) throw_pending();
    return JsonValue::boolean(truth == 1);
  }
  // None and exact floats fail the integer test without running any code.
  if (o == Py_None) return JsonValue::null();
  if (PyFloat_CheckExact(o)) {
    double d = PyFloat_AS_DOUBLE(o);
    return std::isfinite(d) ? JsonValue::float_number(d) : JsonValue::null();
  }
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (index) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow == 0 && !(v == -1 && PyErr_Occurred())) return JsonValue::integer(v);
    if (PyErr_Occurred()) discard_pending_error();
    if (overflow > 0) {
      // 2**63 up to 2**64 - 1 stays an unsigned integer, equal to such stored metadata.
      unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        return JsonValue::unsigned_number(u);
      }
      discard_pending_error();
    }
  } else {
    discard_pending_error();
  }
  double d = PyFloat_AsDouble(o);
  if (!(d == -1.0 && PyErr_Occurred())) {
    return std::isfinite(d) ? JsonValue::float_number(d) : JsonValue::null();
  }
  discard_pending_error();
  raise_unsupported_value();
}

double filter_bound(PyObject* o, const char* error) {
  double d = PyFloat_CheckExact(o) ? PyFloat_AS_DOUBLE(o) : PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) {
    discard_pending_error();
    raise_value_error(error);
  }
  return d;
}

std::string filter_key(PyObject* key) {
  if (!PyUnicode_Check(key)) raise_cannot_convert(key, kStrTarget);
  return utf8_of(key);
}

// Walks a dict with owned references to each key and value, since number
// conversions of the values run user code that may change the dict.
template <class F>
void walk_dict(PyObject* dict, F&& visit) {
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  Py_ssize_t pos = 0;
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    visit(key.get(), value.get());
    if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
  }
}

void operator_conditions(const std::string& field, PyObject* ops, std::vector<Filter>& out) {
  walk_dict(ops, [&](PyObject* op_key, PyObject* operand) {
    std::string op = filter_key(op_key);
    if (op == "$ne") {
      out.push_back(Filter::ne(field, filter_value_from_py(operand)));
    } else if (op == "$in") {
      if (!PyList_Check(operand)) raise_value_error("$in value must be a list");
      std::vector<JsonValue> values;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(operand, i));
        values.push_back(filter_value_from_py(item.get()));
      }
      out.push_back(Filter::in(field, std::move(values)));
    } else if (op == "$gt") {
      out.push_back(Filter::gt(field, filter_bound(operand, "$gt value must be a number")));
    } else if (op == "$gte") {
      out.push_back(Filter::gte(field, filter_bound(operand, "$gte value must be a number")));
    } else if (op == "$lt") {
      out.push_back(Filter::lt(field, filter_bound(operand, "$lt value must be a number")));
    } else if (op == "$lte") {
      out.push_back(Filter::lte(field, filter_bound(operand, "$lte value must be a number")));
    } else {
      raise_value_error("unknown operator: " + op);
    }
  });
}

}  // namespace

Filter filter_from_py_dict(PyObject* dict) {
  std::vector<Filter> conditions;
  walk_dict(dict, [&](PyObject* key, PyObject* value) {
    std::string field = filter_key(key);
    if (PyDict_Check(value)) {
      operator_conditions(field, value, conditions);
    } else {
      conditions.push_back(Filter::eq(std::move(field), filter_value_from_py(value)));
    }
  });
  if (conditions.size() == 1) return std::move(conditions.front());
  return Filter::all(std::move(conditions));
}

// Results.

PyRef py_none() { return PyRef::borrow(Py_None); }
PyRef py_bool(bool b) { return PyRef::borrow(b ? Py_True : Py_False); }

PyRef py_u64(uint64_t n) {
  PyRef r = PyRef::steal(PyLong_FromUnsignedLongLong(n));
  if (!r) throw_pending();
  return r;
}

PyRef py_f32(float f) {
  PyRef r = PyRef::steal(PyFloat_FromDouble(static_cast<double>(f)));
  if (!r) throw_pending();
  return r;
}

PyRef py_str(std::string_view utf8) {
  PyRef r = PyRef::steal(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
  if (!r) throw_pending();
  return r;
}

PyRef py_str_list(std::span<const std::string> texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) throw_pending();
  for (size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_str(texts[i]).release());
  }
  return list;
}

PyRef py_float_list(std::span<const float> values) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) throw_pending();
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py_f32(values[i]).release());
  }
  return list;
}

}  // namespace lumra::py
