/*
 * Carries errors both ways across the module boundary, between C++ exceptions and the pending
 * Python exception. The raising helpers set a Python exception and throw PyErrorSet, so C++ code
 * unwinds to a guard. There, translate_current_exception maps whatever was caught back onto the
 * Python error indicator. The remaining functions read, take, restore or render the pending
 * exception. A build-time switch picks between the single-object exception API of newer CPython
 * and the older type, value and traceback triple. The only shared state is the internal-failure
 * class, created on first use.
 */
#include "src/errors.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "core/engine/json_reader.h"
#include "core/util/check.h"
#include "src/allocation.h"
#include "src/py_ref.h"

namespace lumra::py {

namespace {

// Filled by the first call of internal_failure_type and kept for the process. If creating the
// class fails it stays null, so the next call tries again.
PyObject* g_internal_failure = nullptr;

// The last resort when even raising the exception fails: nothing may unwind
// into CPython, so the process ends.
[[noreturn]] void boundary_escape(const char* what) noexcept {
  std::fprintf(stderr, "lumra: internal failure escaped the module boundary: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// The text goes to standard error before the exception is set, so it is seen even when Python code
// later catches the exception. If the class cannot be created, the process aborts rather than
// returning with no internal failure set.
void set_internal_failure(const char* text) noexcept {
  std::fprintf(stderr, "lumra: internal failure: %s\n", text);
  std::fflush(stderr);
  PyObject* type = internal_failure_type();
  if (type == nullptr) boundary_escape(text);
  PyErr_SetString(type, text);
}

}  // namespace

void throw_pending() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PyErrorSet{};
}

void raise(PyObject* type, std::string_view message) {
  // The "replace" handler turns invalid UTF-8 into U+FFFD instead of failing. If decoding still
  // fails, that error stays pending and is thrown in place of the requested type.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text == nullptr) throw PyErrorSet{};
  PyErr_SetObject(type, text);
  // PyErr_SetObject takes its own reference, so the local one is dropped.
  Py_DECREF(text);
  throw PyErrorSet{};
}

void raise_value_error(std::string_view message) { raise(PyExc_ValueError, message); }
void raise_type_error(std::string_view message) { raise(PyExc_TypeError, message); }
void raise_db_error(const engine::DbError& error) { raise_value_error(error.message()); }

PyObject* internal_failure_type() {
  if (g_internal_failure == nullptr) {
    // BaseException as the base makes pending_error_is_fatal true for this class, so
    // discard_pending_error never swallows it.
    g_internal_failure = PyErr_NewExceptionWithDoc(
        "_lumra.InternalFailure", "A broken internal invariant of lumra ended the call.",
        PyExc_BaseException, nullptr);
  }
  return g_internal_failure;
}

void translate_current_exception() noexcept {
  try {
    // Rethrows the exception in flight so the clauses below can dispatch on its type.
    // std::bad_alloc derives from std::exception, so its clause must come before the
    // std::exception clause, or it would become an internal failure.
    throw;
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const std::bad_alloc& e) {
    char text[64];
    // An AllocationFailure writes its own text into the 64-byte buffer. Any other bad_alloc gets
    // the plain MemoryError of PyErr_NoMemory.
    if (dynamic_cast<const AllocationFailure*>(&e) != nullptr) {
      PyErr_SetString(PyExc_MemoryError, allocation_failure_text(e, text, sizeof text));
    } else {
      PyErr_NoMemory();
    }
  } catch (const std::exception& e) {
    set_internal_failure(e.what());
  } catch (...) {
    set_internal_failure("an internal failure without a message");
  }
}

bool pending_error_is_fatal() {
  // With KeyboardInterrupt pending this gives true; with ValueError pending, or nothing pending,
  // it gives false.
  return PyErr_Occurred() != nullptr && !PyErr_ExceptionMatches(PyExc_Exception);
}

void discard_pending_error() {
  if (pending_error_is_fatal()) throw PyErrorSet{};
  PyErr_Clear();
}

std::string lossy_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  // The fast path; it fails only for strings that have no UTF-8 form.
  const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
  if (utf8 != nullptr) return std::string(utf8, static_cast<size_t>(size));
  PyErr_Clear();
  // Only lone surrogates have no UTF-8 form: each becomes one U+FFFD.
  const Py_ssize_t length = PyUnicode_GetLength(str);
  // -1 means str could not be measured (for example, it is not a str); the fallback text keeps the
  // promise never to fail.
  if (length < 0) {
    PyErr_Clear();
    return "<unencodable text>";
  }
  std::string out;
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(str, i);
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    engine::append_utf8(out, c);
  }
  return out;
}

std::string render_exception(PyObject* exc) {
  std::string out;
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(exc)));
  if (name) {
    out = lossy_utf8(name.get());
  } else {
    PyErr_Clear();
    out = "<unknown>";
  }
  out += ": ";
  PyRef text = PyRef::steal(PyObject_Str(exc));
  if (text) {
    out += lossy_utf8(text.get());
  } else {
    // This may throw PyErrorSet for a fatal error, which then leaves render_exception.
    discard_pending_error();
    out += "<exception str() failed>";
  }
  return out;
}

PyObject* fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  // Normalising makes value an exception instance, and the traceback is attached to it. The type
  // and traceback references are then dropped, so the caller owns only the instance.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
#endif
}

void restore_error(PyObject* exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc);
#else
  // PyErr_Restore steals all three references: the type gets an extra one here, and
  // PyException_GetTraceback already returns a new one.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Py_INCREF(type);
  PyErr_Restore(type, exc, PyException_GetTraceback(exc));
#endif
}

namespace detail {
// Aborts instead of unwinding, because the engine does not roll back a change it has begun.
void out_of_memory_in_engine(const std::bad_alloc& e) noexcept {
  char text[64];
  std::fprintf(stderr, "%s\n", allocation_failure_text(e, text, sizeof text));
  std::fflush(stderr);
  std::abort();
}
}  // namespace detail

}  // namespace lumra::py
