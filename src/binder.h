#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "src/errors.h"
#include "src/py_ref.h"

namespace lumra::py {

// One method's parameters: all positional-or-keyword, the first `required` of
// them mandatory. `function` names the method in messages, e.g. "Database.add()"
// ("Database.__new__()" for a constructor).
template <size_t N>
struct Signature {
  const char* function;
  std::array<const char*, N> names;
  size_t required;
};

// The bound arguments, one per parameter in order: a borrowed pointer, or null
// for a parameter left out. Valid for the duration of the call.
template <size_t N>
using BoundArgs = std::array<PyObject*, N>;

namespace detail {
void bind_vector(const char* function, const char* const* names, size_t count, size_t required,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void bind_tuple(const char* function, const char* const* names, size_t count, size_t required,
                PyObject* args, PyObject* kwargs, PyObject** out);
}  // namespace detail

// Binds a fast call (METH_FASTCALL | METH_KEYWORDS) to the signature. Raises
// (PyErrorSet) TypeError for too many positional arguments, an unknown or
// repeated keyword, or missing required arguments, with Python's wording.
template <size_t N>
BoundArgs<N> bind(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  BoundArgs<N> out{};
  detail::bind_vector(sig.function, sig.names.data(), N, sig.required, args, PyVectorcall_NARGS(nargsf),
                      kwnames, out.data());
  return out;
}

// Binds a tp_new / tp_init call (argument tuple, keyword dict or null) the same way.
template <size_t N>
BoundArgs<N> bind(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
  BoundArgs<N> out{};
  detail::bind_tuple(sig.function, sig.names.data(), N, sig.required, args, kwargs, out.data());
  return out;
}

// Rewrites a pending exception that is exactly TypeError into TypeError
// "argument '<name>': <message>", keeping its cause; any other exception stays.
void rewrite_argument_error(const char* name);

// Runs one argument's conversion; a failure passes through rewrite_argument_error.
template <class F>
auto convert_arg(const char* name, F&& convert) -> decltype(convert()) {
  try {
    return std::forward<F>(convert)();
  } catch (const PyErrorSet&) {
    rewrite_argument_error(name);
    throw;
  }
}

// The whole entry of a fast-call method: binds the arguments and runs
// body(bound) (which returns a PyRef) under the boundary guard.
template <size_t N, class F>
PyObject* method_entry(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
                       F&& body) noexcept {
  return guard<PyObject*>(nullptr, [&]() -> PyObject* {
    BoundArgs<N> bound = bind(sig, args, nargsf, kwnames);
    return body(bound).release();
  });
}

}  // namespace lumra::py
