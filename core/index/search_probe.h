#pragma once

#include <cstdint>

namespace lumra::index::detail {

// How many exact scans (filtered or not) the calling thread has run; lets
// tests tell which path a search took.
uint64_t exact_scans_on_this_thread();

// How many graph-branch searches (filtered, or unfiltered with deleted slots)
// the calling thread answered by scoring the admitted live slots exactly
// rather than from a walk.
uint64_t graph_exact_passes_on_this_thread();

// How many exact scans the calling thread has run over the packed copy of
// the live rows rather than the store in place.
uint64_t packed_scans_on_this_thread();

}  // namespace lumra::index::detail
