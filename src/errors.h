#pragma once

#include <Python.h>

#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/engine/db_error.h"
#include "src/gil.h"

namespace lumra::py {

// Thrown once a Python exception has been set, to unwind to the boundary of the
// current call. Deliberately not a std::exception.
struct PyErrorSet {};

// Throws PyErrorSet for the pending Python exception; when none is pending it
// sets SystemError "attempted to fetch exception but none was set" first.
[[noreturn]] void throw_pending();
// Sets an exception of the given type with the message and throws PyErrorSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
// A DbError becomes ValueError carrying exactly its message.
[[noreturn]] void raise_db_error(const engine::DbError& error);

// The internal-failure exception class, derived from BaseException and not
// from Exception. Created once; never added to the module. Null only when
// creating it failed, with a Python exception set.
PyObject* internal_failure_type();

// Turns the C++ exception being handled into the Python exception of the
// current call. Call only inside a catch block; noexcept, so nothing unwinds
// into CPython. PyErrorSet keeps the pending exception; InternalFailure and
// every other std::exception become the internal-failure exception (one line
// on standard error); std::bad_alloc becomes MemoryError, saying how many bytes
// were asked for when the allocation recorded it.
void translate_current_exception() noexcept;

// The boundary guard of every Python-facing entry: runs body and returns its
// result, or `failure` with a Python exception set when it threw anything.
template <class R, class F>
R guard(R failure, F&& body) noexcept {
  try {
    return std::forward<F>(body)();
  } catch (...) {
    translate_current_exception();
    return failure;
  }
}

// True when the pending exception must never be swallowed by a conversion
// that falls back on failure: anything not derived from Exception
// (KeyboardInterrupt, SystemExit, the internal failure).
bool pending_error_is_fatal();
// Clears the pending exception unless it is fatal, in which case it is thrown
// on (PyErrorSet). Used where a conversion discards a failed attempt.
void discard_pending_error();

// Renders an exception object as "<qualified type name>: <str(value)>", with
// "<exception str() failed>" when str() fails; lone surrogates become U+FFFD.
// Fails only when str() raises an exception not derived from Exception
// (KeyboardInterrupt, SystemExit), which is thrown on.
std::string render_exception(PyObject* exc);
// UTF-8 of a str with unencodable characters replaced; never fails.
std::string lossy_utf8(PyObject* str);

// Takes the pending exception (normalised) off the thread; null when none.
PyObject* fetch_error();
// Makes exc (a reference that is stolen) the pending exception.
void restore_error(PyObject* exc);

namespace detail {
template <class R>
struct ResultValue;
template <class T, class E>
struct ResultValue<lumra::Result<T, E>> {
  using type = T;
};
// Ends the process after writing what allocation failed to standard error.
[[noreturn]] void out_of_memory_in_engine(const std::bad_alloc& e) noexcept;
}  // namespace detail

// Runs an engine operation (returning engine::Result<T>) with the GIL
// released and returns its value with the GIL held again. A DbError's message
// is formatted while the GIL is still released and raised as ValueError once
// it is back. The operation must not touch any Python object.
template <class F>
auto call_released(F&& op) {
  using R = std::invoke_result_t<F&>;
  using T = typename detail::ResultValue<R>::type;
  std::string error;
  bool failed = false;
  if constexpr (std::is_void_v<T>) {
    {
      GilRelease nogil;
      try {
        R r = op();
        if (!r.ok()) {
          failed = true;
          error = r.error().message();
        }
      } catch (const std::bad_alloc& e) {
        detail::out_of_memory_in_engine(e);
      }
    }
    if (failed) raise_value_error(error);
  } else {
    std::optional<T> value;
    {
      GilRelease nogil;
      try {
        R r = op();
        if (r.ok()) {
          value.emplace(std::move(r).value());
        } else {
          failed = true;
          error = r.error().message();
        }
      } catch (const std::bad_alloc& e) {
        detail::out_of_memory_in_engine(e);
      }
    }
    if (failed) raise_value_error(error);
    return std::move(*value);
  }
}

// Runs an engine operation that changes the collection with the GIL held and
// returns what it returns. Running out of memory inside it ends the process, as
// in call_released: the engine does not roll back a change it has begun.
template <class F>
decltype(auto) call_held(F&& op) {
  try {
    return std::forward<F>(op)();
  } catch (const std::bad_alloc& e) {
    detail::out_of_memory_in_engine(e);
  }
}

// Runs an engine operation with the GIL held: its value, or its DbError as ValueError.
template <class T, class E>
T unwrap(lumra::Result<T, E>&& r) {
  if (!r.ok()) raise_db_error(r.error());
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

}  // namespace lumra::py
