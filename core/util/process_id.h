#pragma once

#include <sys/types.h>

namespace lumra {

// The calling process's id, as getpid() gives it, for the cost of a memory
// load: the id is kept in a page the kernel empties in the child of every
// fork, the bare fork and clone system calls included, and the first call
// there asks the system again. Where the kernel cannot empty a page on fork,
// every call asks the system. Thread-safe.
pid_t current_process_id();

}  // namespace lumra
