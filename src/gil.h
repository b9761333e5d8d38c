#pragma once

#include <Python.h>

namespace lumra::py {

// Releases the GIL for the lifetime of the object and takes it back in the
// destructor, also while an exception unwinds. Nothing inside the scope may
// touch a Python object.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace lumra::py
