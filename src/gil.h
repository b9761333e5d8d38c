#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "core/util/rw_lock.h"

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

// Runs op() with the GIL released and returns what it returns once the GIL is
// back; an exception passes on after the GIL is retaken. op must not touch a
// Python object.
template <class F>
std::invoke_result_t<F&> without_gil(F&& op) {
  GilRelease nogil;
  return op();
}

// Runs an engine reader, read(LockWait) -> optional (nullopt: busy), without
// ever waiting for an engine lock while holding the GIL: first with Try and the
// GIL held, which costs what a plain read does when the locks are free; when
// one is taken, again with Block and the GIL released, so a read behind a long
// write does not stop every Python thread. read must not touch a Python object.
template <class F>
auto read_engine(F&& read) {
  auto answer = read(LockWait::Try);
  if (!answer) answer = without_gil([&] { return read(LockWait::Block); });
  return std::move(answer).value();
}

}  // namespace lumra::py
