#pragma once

#include <Python.h>

#include <utility>

namespace lumra::py {

// Owns one strong reference to a Python object (or nothing). Move-only; the
// reference is dropped in the destructor, which must run with the GIL held.
class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference; p may be null.
  static PyRef steal(PyObject* p) { return PyRef(p); }
  // Adds a reference to a borrowed pointer; p may be null.
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }

  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(p_, std::exchange(other.p_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace lumra::py
