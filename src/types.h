#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "core/engine/json_value.h"
#include "src/errors.h"
#include "src/py_ref.h"

namespace lumra::engine {
class Database;
}

namespace lumra::py {

// The layout of every object of the module: the header, the C++ contents and
// the borrow count (0 idle, n > 0 while n calls use the object).
template <class Contents>
struct PyBox {
  PyObject_HEAD
  Contents contents;
  int64_t borrow;
};

// The three classes' type objects, built on first use and cached for the
// life of the process. Null with a Python exception set when building failed.
PyTypeObject* database_type();       // database_type.cc
PyTypeObject* search_result_type();  // search_result_type.cc
PyTypeObject* client_type();         // client_type.cc

// The type object from an access above; a failure (outside import) prints the
// pending exception and ends the call with the internal failure
// "failed to create type object for <name>".
PyTypeObject* require_type(PyTypeObject* type, const char* name);

// Creates the heap type "builtins.<name>" with the given slots (ending in
// {0, nullptr}), the doc slot when doc is not empty, the destructor of
// Contents and, when the slots hold no constructor, one that raises
// TypeError "No constructor defined for <name>". No type flags beyond the
// default: no subclassing, no GC tracking, no weak references, no __dict__.
template <class Contents>
PyTypeObject* make_type(const char* name, const char* doc, PyType_Slot* slots);

// Stores a freshly built type in its cell unless the cell was filled
// meanwhile, in which case the new one is released; returns the cell's type
// (null with the build's exception when the build failed).
inline PyTypeObject* store_type(PyTypeObject*& cell, PyTypeObject* built) {
  if (cell == nullptr) {
    cell = built;
  } else {
    Py_XDECREF(built);
  }
  return cell;
}

// Allocates an object of `type` (its tp_alloc) and moves contents into it with
// borrow count 0. On failure the contents stay with the caller and PyErrorSet
// is thrown.
template <class Contents>
PyRef box_new(PyTypeObject* type, Contents&& contents);

// A shared borrow of an object's contents for the rest of a call: checks the
// class ("'<type>' object cannot be converted to '<class>'" otherwise), refuses
// an exclusive borrow, raises the count and holds a strong reference.
template <class Contents>
class Borrowed {
 public:
  Borrowed(PyObject* self, PyTypeObject* type, const char* class_name);
  ~Borrowed() {
    --box_->borrow;
    Py_DECREF(reinterpret_cast<PyObject*>(box_));
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  Contents& operator*() const { return box_->contents; }
  Contents* operator->() const { return &box_->contents; }
  PyObject* object() const { return reinterpret_cast<PyObject*>(box_); }

 private:
  PyBox<Contents>* box_;
};

// A new Python Database object that shares record (database_type.cc); a failed
// allocation lets go of it and is an internal failure.
PyRef database_object_new(std::shared_ptr<engine::Database> record);

// Refuses, with ValueError, creation parameters the collection files cannot hold
// or an index cannot work with: dim < 1, m < 2, and dim, m or ef_construction
// above 4294967295 (database_type.cc). Runs before anything on disk is touched.
void check_creation_parameters(uint64_t dim, uint64_t m, uint64_t ef_construction);

// A new SearchResult object owning the three values (search_result_type.cc).
PyRef search_result_new(std::string id, float distance, std::optional<engine::JsonValue> metadata);

// Moves every hit (fields id, distance, metadata) into a new SearchResult, in
// order, and returns the new list. A failed allocation raises MemoryError.
template <class Hits>
PyRef search_results_to_py_list(Hits&& hits);

// Implementation.

namespace detail {
[[noreturn]] void raise_not_instance(PyObject* self, const char* class_name);
[[noreturn]] void raise_mutably_borrowed();
PyTypeObject* make_type_from(const char* name, const char* doc, int basicsize, PyType_Slot* slots,
                             destructor dealloc);

template <class Contents>
void box_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<PyBox<Contents>*>(self)->contents.~Contents();
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}
}  // namespace detail

template <class Contents>
PyTypeObject* make_type(const char* name, const char* doc, PyType_Slot* slots) {
  return detail::make_type_from(name, doc, static_cast<int>(sizeof(PyBox<Contents>)), slots,
                                &detail::box_dealloc<Contents>);
}

template <class Contents>
PyRef box_new(PyTypeObject* type, Contents&& contents) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (obj == nullptr) throw_pending();
  auto* box = reinterpret_cast<PyBox<std::decay_t<Contents>>*>(obj);
  ::new (&box->contents) std::decay_t<Contents>(std::move(contents));
  box->borrow = 0;
  return PyRef::steal(obj);
}

template <class Contents>
Borrowed<Contents>::Borrowed(PyObject* self, PyTypeObject* type, const char* class_name) {
  if (!PyObject_TypeCheck(self, type)) detail::raise_not_instance(self, class_name);
  box_ = reinterpret_cast<PyBox<Contents>*>(self);
  if (box_->borrow == -1) detail::raise_mutably_borrowed();
  ++box_->borrow;
  Py_INCREF(self);
}

template <class Hits>
PyRef search_results_to_py_list(Hits&& hits) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(hits.size())));
  if (!list) throw_pending();
  Py_ssize_t i = 0;
  for (auto& hit : hits) {
    PyRef item = search_result_new(std::move(hit.id), hit.distance, std::move(hit.metadata));
    PyList_SET_ITEM(list.get(), i++, item.release());
  }
  return list;
}

}  // namespace lumra::py
