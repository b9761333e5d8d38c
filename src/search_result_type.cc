/*
 * Defines the read-only SearchResult class, which holds one search hit. search_result_new boxes
 * the id, distance and optional metadata, and search_result_type builds the class once and caches
 * it in g_type. Values are read through the getters and through the mapping subscript, where 0 is
 * the id, 1 the distance and 2 the metadata. The sequence item slot forwards to that subscript.
 * repr shows the id and the distance to four decimals. Each entry point runs inside guard, so C++
 * errors reach Python as exceptions.
 */
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>

#include "src/binder.h"
#include "src/convert.h"
#include "src/types.h"

namespace lumra::py {

namespace {

// One search row, owned by its object; never changed after construction.
struct SearchResultContents {
  std::string id;
  std::optional<engine::JsonValue> metadata;
  float distance;
};

using Box = PyBox<SearchResultContents>;

constexpr const char* kClass = "SearchResult";

PyTypeObject* g_type = nullptr;

// id and distance only check the borrow count: Python calls them on instances alone.
const SearchResultContents& unchecked(PyObject* self) {
  // Unlike Borrowed, this takes no reference, leaves the count unchanged and checks no type.
  auto* box = reinterpret_cast<Box*>(self);
  if (box->borrow == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
  return box->contents;
}

PyObject* get_id(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] { return py_str(unchecked(self).id).release(); });
}

PyObject* get_distance(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] { return py_f32(unchecked(self).distance).release(); });
}

PyRef metadata_of(const SearchResultContents& r) {
  // A hit without metadata reads as None.
  return r.metadata ? metadata_to_py(*r.metadata) : py_none();
}

PyObject* get_metadata(PyObject* self, void*) {
  return guard<PyObject*>(nullptr, [&] {
    // Borrowed checks the class, so a foreign object raises TypeError instead of being
    // reinterpreted.
    Borrowed<SearchResultContents> r(self, require_type(search_result_type(), kClass), kClass);
    return metadata_of(*r).release();
  });
}

PyObject* subscript(PyObject* self, PyObject* key) {
  return guard<PyObject*>(nullptr, [&] {
    Borrowed<SearchResultContents> r(self, require_type(search_result_type(), kClass), kClass);
    // Any index arg_size yields beyond 2 raises ValueError "index out of range".
    switch (arg_size(key, "idx")) {
      case 0: return py_str(r->id).release();
      case 1: return py_f32(r->distance).release();
      case 2: return metadata_of(*r).release();
      default: raise_value_error("index out of range");
    }
  });
}

// Iteration, unpacking and `in` go through the sequence protocol, which hands
// over a machine integer; the subscript decides.
PyObject* sequence_item(PyObject* self, Py_ssize_t i) {
  // Wraps the machine integer in a Python int, so subscript is the single place that reads
  // indices.
  PyRef index = PyRef::steal(PyLong_FromSsize_t(i));
  if (!index) return nullptr;
  return subscript(self, index.get());
}

// Fixed-point with four decimals from the exact value of the f32, ties to
// even, independent of the C locale; "NaN", "inf" and "-inf" as words.
void append_distance(std::string& out, float distance) {
  if (std::isnan(distance)) {
    out += "NaN";
    return;
  }
  if (std::isinf(distance)) {
    out += distance < 0 ? "-inf" : "inf";
    return;
  }
  // 64 bytes is enough: the largest finite float needs 39 integer digits, and with sign, point and
  // four decimals that makes 45 characters.
  char buf[64];
  // Precision 4 in fixed form: 0.5f gives "0.5000".
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, static_cast<double>(distance), std::chars_format::fixed, 4);
  LUMRA_CHECK(ec == std::errc(), "distance does not fit its text buffer");
  out.append(buf, end);
}

PyObject* repr(PyObject* self) {
  return guard<PyObject*>(nullptr, [&] {
    Borrowed<SearchResultContents> r(self, require_type(search_result_type(), kClass), kClass);
    // The id is inserted as is, giving for example SearchResult(id='a', distance=0.5000).
    std::string text = "SearchResult(id='";
    text += r->id;
    text += "', distance=";
    append_distance(text, r->distance);
    text += ')';
    return py_str(text).release();
  });
}

// Every entry has a null setter, so assigning any attribute fails.
PyGetSetDef g_getset[] = {
    {"id", get_id, nullptr, nullptr, nullptr},
    {"distance", get_distance, nullptr, nullptr, nullptr},
    {"metadata", get_metadata, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* search_result_type() {
  if (g_type != nullptr) return g_type;
  PyType_Slot slots[] = {
      {Py_tp_getset, g_getset},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
      {Py_sq_item, reinterpret_cast<void*>(sequence_item)},
      {0, nullptr},
  };
  // The empty doc means make_type_from adds no doc slot, and without a tp_new in these slots,
  // no_constructor is installed.
  PyTypeObject* type = make_type<SearchResultContents>(kClass, "", slots);
  return store_type(g_type, type);
}

PyRef search_result_new(std::string id, float distance, std::optional<engine::JsonValue> metadata) {
  PyTypeObject* type = require_type(search_result_type(), kClass);
  // require_type turns a failed type build into an internal failure before anything is allocated.
  return box_new(type, SearchResultContents{std::move(id), std::move(metadata), distance});
}

}  // namespace lumra::py
