#pragma once

#include <cstdint>

namespace lumra::engine {

// Slots run from 0 to 0xFFFFFFFE: 0xFFFFFFFF is the index's "no slot" marker
// and is never handed out. Whether `wanted` new slots after `node_count`
// existing ones stay within that range. Thread-safe.
bool new_slots_fit(uint64_t node_count, uint64_t wanted);

// Test seam: makes new_slots_fit allow only `limit` slots in all (0 restores
// the real limit). Process-wide; not for production use.
void set_slot_limit_for_testing(uint64_t limit);

}  // namespace lumra::engine
