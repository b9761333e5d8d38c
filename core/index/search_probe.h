#pragma once

#include <cstdint>

namespace lumra::index::detail {

// How many exact scans (filtered or not) the calling thread has run; lets
// tests tell which path a search took.
uint64_t exact_scans_on_this_thread();

}  // namespace lumra::index::detail
