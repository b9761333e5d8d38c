/*
 * Builds the _lumra extension module and the heap-type helpers that its classes share.
 * PyInit__lumra runs init_module inside guard. init_module binds the module to the first
 * interpreter that imports it, and caches the module object in g_module. It also makes sure the
 * internal-failure class exists, and adds the three classes through add_class, which records each
 * name in __all__. make_type_from turns a class's slot list into a type spec, adding a destructor
 * and, when the class has none, a constructor that refuses. require_type turns a failed type build
 * into an internal failure.
 */
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/util/check.h"
#include "src/errors.h"
#include "src/py_ref.h"
#include "src/types.h"

namespace lumra::py {

namespace detail {

void raise_not_instance(PyObject* self, const char* class_name) {
  // Produces, for example, "'int' object cannot be converted to 'Database'". If even the type name
  // cannot be read, that error is thrown instead.
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(self)));
  if (!name) throw_pending();
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), class_name);
  throw PyErrorSet{};
}

void raise_mutably_borrowed() { raise(PyExc_RuntimeError, "Already mutably borrowed"); }

namespace {

// The tp_new of classes with no constructor of their own: SearchResult() raises TypeError "No
// constructor defined for SearchResult".
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name.get());
  return nullptr;
}

}  // namespace

PyTypeObject* make_type_from(const char* name, const char* doc, int basicsize, PyType_Slot* slots,
                             destructor dealloc) {
  // The type keeps pointing at its spec's name on some versions, so the texts
  // live as long as the process, like the type itself.
  auto* full_name = new std::string(std::string("builtins.") + name);
  // Copies the caller's slots up to the {0, nullptr} terminator, so that the doc, dealloc and new
  // slots can be appended and one terminator closes the list.
  std::vector<PyType_Slot> all;
  bool has_new = false;
  for (PyType_Slot* s = slots; s->slot != 0; ++s) {
    all.push_back(*s);
    has_new = has_new || s->slot == Py_tp_new;
  }
  if (doc != nullptr && *doc != '\0') {
    // The doc text is copied to the heap and never freed, for the same lifetime reason as
    // full_name.
    all.push_back({Py_tp_doc, const_cast<char*>((new std::string(doc))->c_str())});
  }
  all.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (!has_new) all.push_back({Py_tp_new, reinterpret_cast<void*>(no_constructor)});
  all.push_back({0, nullptr});
  PyType_Spec spec{full_name->c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT, all.data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

}  // namespace detail

PyTypeObject* require_type(PyTypeObject* type, const char* name) {
  if (type != nullptr) return type;
  // Prints the pending exception, which also clears it, so its details are not lost when
  // translate_current_exception replaces it with the internal failure.
  PyErr_Print();
  throw InternalFailure(std::string("failed to create type object for ") + name);
}

namespace {

// The ID of the interpreter that imported first; -1 means no import yet. The compare-exchange lets
// two racing first imports agree on one owner.
std::atomic<int64_t> g_owner_interpreter{-1};
PyObject* g_module = nullptr;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_lumra",
    "",
    0,  // no per-module state: a second import in this interpreter gets the same module
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

void add_class(PyObject* module, PyTypeObject* type, const char* name) {
  if (type == nullptr) throw_pending();
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text) throw_pending();
  // The first class creates __all__ and later ones append to it. An __all__ that is not a list
  // raises TypeError.
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw_pending();
  }
  if (!PyList_Check(all.get())) detail::raise_not_instance(all.get(), "list");
  if (PyList_Append(all.get(), text.get()) < 0) throw InternalFailure("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, text.get(), reinterpret_cast<PyObject*>(type)) < 0) throw_pending();
}

void module_add_classes(PyObject* module) {
  add_class(module, database_type(), "Database");
  add_class(module, search_result_type(), "SearchResult");
  add_class(module, client_type(), "Client");
}

PyObject* init_module() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) throw_pending();
  int64_t expected = -1;
  // On failure, expected receives the owner's ID. With owner 0, a repeated import from interpreter
  // 0 goes on, while one from interpreter 3 raises ImportError.
  if (!g_owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    raise(PyExc_ImportError,
          "lumra's _lumra module does not support sub-interpreters: it can only be imported "
          "by the interpreter that imported it first");
  }
  // A repeated import in the owning interpreter returns the cached module with a new reference.
  if (g_module != nullptr) return Py_NewRef(g_module);
  if (internal_failure_type() == nullptr) throw_pending();
  PyRef module = PyRef::steal(PyModule_Create2(&g_module_def, 1013));
  if (!module) throw_pending();
  module_add_classes(module.get());
  // The module's only reference moves into g_module, which keeps it for the process, and the
  // caller gets a reference of its own.
  if (g_module == nullptr) g_module = module.release();
  return Py_NewRef(g_module);
}

}  // namespace

}  // namespace lumra::py

PyMODINIT_FUNC PyInit__lumra() {
  // guard returns nullptr with a Python exception set when anything throws, which is how a failed
  // import is reported.
  return lumra::py::guard<PyObject*>(nullptr, [] { return lumra::py::init_module(); });
}
