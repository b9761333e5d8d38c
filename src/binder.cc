/*
 * Binds Python call arguments to a fixed list of named positional-or-keyword parameters, for two
 * calling conventions: an args array with a keyword-name tuple, and an argument tuple with a
 * keyword dict. Both fill the positional slots first, place each keyword by name, then check that
 * every required slot is set. Any fault sets a TypeError worded like Python's and throws
 * PyErrorSet. out must start all null, since a non-null slot marks a parameter already given.
 * rewrite_argument_error separately prefixes a pending plain TypeError with an argument's name.
 */
#include "src/binder.h"

#include <cstring>
#include <string>
#include <string_view>

namespace lumra::py {

namespace {

[[noreturn]] void too_many_positional(const char* function, size_t count, size_t required, Py_ssize_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // With no optional parameters the count is exact: required 2, count 2, given 3 gives "takes 2
  // positional arguments but 3 were given". Otherwise the range from required to count is shown.
  if (required == count) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given", function, count,
                 given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given", function,
                 required, count, given, verb);
  }
  throw PyErrorSet{};
}

// Index of the parameter called `name`, or count when there is none.
size_t find_parameter(PyObject* name, const char* const* names, size_t count) {
  Py_ssize_t size = 0;
  // A non-string key, or one that cannot be turned into UTF-8, matches no parameter. Its
  // conversion error is cleared so the unexpected-keyword TypeError takes its place.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return count;
  }
  std::string_view key(text, static_cast<size_t>(size));
  for (size_t i = 0; i < count; ++i) {
    if (key == names[i]) return i;
  }
  return count;
}

void bind_keyword(const char* function, const char* const* names, size_t count, PyObject* name,
                  PyObject* value, PyObject** out) {
  size_t i = find_parameter(name, names, count);
  if (i == count) {
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", function, name);
    throw PyErrorSet{};
  }
  // A slot already filled, by position or by an earlier keyword, means the same parameter was
  // given twice.
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", function, names[i]);
    throw PyErrorSet{};
  }
  out[i] = value;
}

void check_required(const char* function, const char* const* names, size_t required, PyObject** out) {
  size_t missing = 0;
  for (size_t i = 0; i < required; ++i) missing += out[i] == nullptr ? 1 : 0;
  if (missing == 0) return;
  std::string list;
  size_t seen = 0;
  for (size_t i = 0; i < required; ++i) {
    if (out[i] != nullptr) continue;
    if (seen > 0) {
      // Joins the names as Python does: two as 'a' and 'b', and three or more with commas and ',
      // and ' before the last, e.g. 'a', 'b', and 'c'.
      if (missing == 2) {
        list += " and ";
      } else if (seen + 1 == missing) {
        list += ", and ";
      } else {
        list += ", ";
      }
    }
    list += '\'';
    list += names[i];
    list += '\'';
    ++seen;
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", function, missing,
               missing == 1 ? "argument" : "arguments", list.c_str());
  throw PyErrorSet{};
}

}  // namespace

namespace detail {

void bind_vector(const char* function, const char* const* names, size_t count, size_t required,
                 PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  if (static_cast<size_t>(nargs) > count) too_many_positional(function, count, required, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      // In a fast call the keyword values follow the positional ones in args, so keyword k's value
      // is args[nargs + k].
      bind_keyword(function, names, count, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out);
    }
  }
  check_required(function, names, required, out);
}

void bind_tuple(const char* function, const char* const* names, size_t count, size_t required,
                PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (static_cast<size_t>(nargs) > count) too_many_positional(function, count, required, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    // The keyword dict is the call's own; nothing runs that could change it.
    while (PyDict_Next(kwargs, &pos, &key, &value)) bind_keyword(function, names, count, key, value, out);
  }
  check_required(function, names, required, out);
}

}  // namespace detail

void rewrite_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyRef value_ref = PyRef::steal(fetch_error());
  PyObject* value = value_ref.get();
  // Only an exception whose type is exactly TypeError is rewritten. A null value is restored as it
  // was, and so is a subclass instance.
  if (value == nullptr || !Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
    restore_error(value_ref.release());  // a subclass of TypeError passes unchanged
    return;
  }
  std::string message = "argument '";
  message += name;
  message += "': ";
  PyRef text = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  if (text) {
    message += lossy_utf8(text.get());
  } else {
    if (pending_error_is_fatal()) return;  // an interrupt replaces the error being reported
    PyErr_Clear();
    message += "<exception str() failed>";
  }
  PyRef text_ref = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                     "replace"));
  if (!text_ref) return;  // that error is the one to report
  PyRef replacement = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, text_ref.get()));
  if (!replacement) return;
  // The original's cause is carried over to the replacement, so a chain set with raise ... from
  // survives the rewrite.
  if (value != nullptr) {
    PyObject* cause = PyException_GetCause(value);  // new reference or null
    if (cause != nullptr) PyException_SetCause(replacement.get(), cause);  // steals cause
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace lumra::py
