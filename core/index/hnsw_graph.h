#pragma once

// Layer 0: one array of blocks, one per node: count u32 | width0 slots u32.
// Upper layers: one array of blocks count u32 | width_up slots u32, a node's
// layers 1..level in consecutive blocks. One mutex byte per list beside each.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/index/byte_mutex.h"

namespace lumra::index {

// The neighbour lists of every node of one index, each list in a fixed-width
// block. A block is as wide as its layer's cap plus one (the back-link that
// overflows a list before it is pruned), or narrower while the graph is too
// small to fill that: a list holds distinct slots, so with n nodes it never
// needs more than n places (plus the longest list a loader handed in, which
// may repeat slots). Growing moves every list, so it happens only while the
// caller holds the index write lock and no list is in use; reading and
// changing a list needs its mutex, or the index lock in a mode that excludes
// writers.
class HnswGraph {
 public:
  HnswGraph() = default;
  // An empty graph whose lists hold up to 2m neighbours on layer 0, m above.
  explicit HnswGraph(size_t m);

  size_t node_count() const { return levels_.size(); }
  size_t m() const { return m_; }
  size_t m0() const { return m0_; }
  // The cap of a list on layer.
  size_t cap(size_t layer) const { return layer == 0 ? m0_ : m_; }
  // The places of a block on layer; a list's count never exceeds it.
  size_t width(size_t layer) const { return (layer == 0 ? stride0_ : stride_up_) - 1; }

  // The level of slot, which must be below node_count().
  size_t level(uint32_t slot) const { return levels_[slot]; }

  // Appends one node per entry of levels, every list empty. May move lists.
  void add_nodes(std::span<const size_t> levels);

  // Makes room for `longest` places in every block: a loaded list's length.
  void reserve_width(size_t longest);

  // The block of slot's list on layer (at most level(slot)): word 0 is the
  // count, the slots follow.
  uint32_t* list(uint32_t slot, size_t layer) {
    return layer == 0 ? layer0_.data() + static_cast<size_t>(slot) * stride0_
                      : upper_.data() + (upper_first_[slot] + layer - 1) * stride_up_;
  }
  const uint32_t* list(uint32_t slot, size_t layer) const {
    return const_cast<HnswGraph*>(this)->list(slot, layer);
  }

  // The mutex byte of slot's list on layer, for a ByteMutexRef. Lockers may hold
  // the graph const, so the bytes are mutable.
  uint8_t& mutex_byte(uint32_t slot, size_t layer) const {
    return layer == 0 ? mu0_[slot] : mu_up_[upper_first_[slot] + layer - 1];
  }

  // How many layer-0 lists of other nodes name slot (a node naming itself does
  // not count; a slot a list repeats counts each time). The index's writers
  // keep it as they change layer-0 lists.
  uint32_t& in_degree0(uint32_t slot) { return in0_[slot]; }
  uint32_t in_degree0(uint32_t slot) const { return in0_[slot]; }
  // Recounts in_degree0 of every node from the layer-0 lists, after lists were
  // written directly (a load).
  void count_in_degrees();

  // The mark of slot's layer-0 list: the list's fingerprint (list_fingerprint)
  // when its members, ranked by distance to slot, were last known to pass the
  // neighbour rule among themselves, else 0. A list changed since no longer
  // matches its mark. Guarded like the list.
  uint32_t& rule_mark0(uint32_t slot) { return marks0_[slot]; }
  // Seeds every fingerprint; forget_rule_marks() unmarks every list at once,
  // when a row changed and with it the distances the marks stand for.
  uint64_t mark_epoch() const { return mark_epoch_; }
  void forget_rule_marks() { ++mark_epoch_; }

  // The rings of copies on layer 0 (see HnswIndex::Walk::join_ring): the
  // members of a ring are one point with its centre, a member, and each
  // names the next first in its layer-0 list. ring_of0 is a node's ring, or
  // kNoRing; ring_prev0 the member before it, whose list names it first.
  // Kept in memory by the writers, alone under the index write lock, and
  // found again from the lists and rows when a graph is loaded; read by
  // walks, which never run beside a change to them. The per-node tables
  // are allocated with the first ring: a graph without copies pays nothing.
  static constexpr uint32_t kNoRing = 0xFFFFFFFF;
  uint32_t ring_of0(uint32_t slot) const { return ring_of0_.empty() ? kNoRing : ring_of0_[slot]; }
  // Null before the first ring.
  const uint32_t* ring_of0_data() const { return ring_of0_.empty() ? nullptr : ring_of0_.data(); }
  uint32_t ring_prev0(uint32_t slot) const { return ring_prev0_[slot]; }
  void set_ring0(uint32_t slot, uint32_t ring, uint32_t prev) {
    ring_of0_[slot] = ring;
    ring_prev0_[slot] = prev;
  }
  void set_ring_prev0(uint32_t slot, uint32_t prev) { ring_prev0_[slot] = prev; }
  // A member's value tag: 32 bits of its RowTable::hash, so that members
  // equal in value have equal tags. Set with its membership.
  const uint32_t* ring_tag0_data() const { return ring_tags0_.data(); }
  void set_ring_tag0(uint32_t slot, uint32_t tag) { ring_tags0_[slot] = tag; }
  uint32_t ring_centre(uint32_t ring) const { return centres_[ring]; }
  void set_ring_centre(uint32_t ring, uint32_t centre) { centres_[ring] = centre; }
  // A ring id for a new ring with that centre; free_ring gives one back.
  uint32_t new_ring(uint32_t centre);
  void free_ring(uint32_t ring);
  // 1 once any ring was made (and never 0 again), 0 before: walks of a
  // graph that never held copies need not read the rings.
  uint8_t rings_seen() const { return rings_seen_; }

  // slot's list on layer as a span of its neighbours.
  std::span<const uint32_t> neighbors(uint32_t slot, size_t layer) const {
    const uint32_t* block = list(slot, layer);
    return {block + 1, block[0]};
  }

  // Bytes held by the lists, their mutexes and the per-node tables.
  size_t memory_bytes() const;

 private:
  // Widens the blocks of one layer kind to at least `places`; moves lists.
  static void widen(std::vector<uint32_t>& blocks, size_t& stride, size_t places);
  // Sizes the ring tables to the node count.
  void size_ring_tables();
  // The places every block of that kind needs for the current node count.
  size_t places_needed(size_t layer) const;

  size_t m_ = 0;
  size_t m0_ = 0;
  size_t stride0_ = 1;  // words per layer-0 block
  size_t stride_up_ = 1;
  size_t loaded_longest_ = 0;
  std::vector<uint32_t> levels_;
  std::vector<uint32_t> layer0_;
  std::vector<uint32_t> upper_;
  std::vector<size_t> upper_first_;  // first upper block of each node
  std::vector<uint32_t> in0_;        // in_degree0 of each node
  std::vector<uint32_t> marks0_;     // rule_mark0 of each node
  std::vector<uint32_t> ring_of0_;    // ring_of0 of each node
  std::vector<uint32_t> ring_prev0_;  // ring_prev0 of each node
  std::vector<uint32_t> ring_tags0_;  // the value tag of each ring member
  std::vector<uint32_t> centres_;     // by ring: its centre, or kNoRing when the id is free
  std::vector<uint32_t> free_rings_;
  uint8_t rings_seen_ = 0;
  uint64_t mark_epoch_ = 0;
  mutable std::vector<uint8_t> mu0_;
  mutable std::vector<uint8_t> mu_up_;
};

}  // namespace lumra::index
