/*
 * Keeps the neighbour lists of a layered graph in flat arrays of fixed-stride blocks: one block
 * per node on layer 0 and one per upper level per node in a shared upper array. Each block holds a
 * count word followed by slots, and the stride grows as the lists need more room. add_nodes
 * appends per-node tables and blocks, and reserve_width widens every existing block when the
 * longest possible list grows. Ring ids come from new_ring and go back through free_ring for
 * reuse, with per-node ring tables allocated only once the first ring exists.
 */
#include "core/index/hnsw_graph.h"

#include <algorithm>
#include <limits>

#include "core/util/check.h"

namespace lumra::index {
namespace {

// Room for `extra` more elements, growing geometrically so that many small
// additions stay amortised.
template <class T>
void reserve_more(std::vector<T>& v, size_t extra) {
  const size_t need = v.size() + extra;
  // Doubling capacity means many one-node additions reallocate only a logarithmic number of times.
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
}

size_t saturating_add(size_t a, size_t b) {
  size_t sum = 0;
  // Clamps to SIZE_MAX instead of wrapping, so a huge cap still compares as large.
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<size_t>::max() : sum;
}

}  // namespace

HnswGraph::HnswGraph(size_t m) : m_(m), m0_(2 * m) {}

size_t HnswGraph::places_needed(size_t layer) const {
  // cap + 1 for the overflowing back-link; with few nodes, the distinct slots
  // there are (plus what a loaded list may repeat) bound every list sooner.
  const size_t full = saturating_add(cap(layer), 1);
  return std::min(full, saturating_add(node_count(), loaded_longest_));
}

void HnswGraph::widen(std::vector<uint32_t>& blocks, size_t& stride, size_t places) {
  const size_t old_stride = stride;
  // A block needs one word for its count plus `places` slots.
  if (places + 1 <= old_stride) return;
  LUMRA_CHECK(places < std::numeric_limits<uint32_t>::max(), "neighbour list wider than u32 counts");
  const size_t count = blocks.size() / old_stride;
  const size_t new_stride = places + 1;
  LUMRA_CHECK(count <= std::numeric_limits<size_t>::max() / new_stride, "neighbour lists too large");
  std::vector<uint32_t> wider(count * new_stride, 0);
  for (size_t b = 0; b < count; ++b) {
    const uint32_t* from = blocks.data() + b * old_stride;
    // Copies only the count word and the used slots; the rest of each wider block stays zero.
    std::copy(from, from + 1 + from[0], wider.data() + b * new_stride);
  }
  blocks.swap(wider);
  stride = new_stride;
}

void HnswGraph::reserve_width(size_t longest) {
  loaded_longest_ = std::max(loaded_longest_, longest);
  // Blocks widen geometrically up to the cap, so that adding nodes one by one
  // to a graph with a large m moves its lists only a logarithmic number of times.
  for (size_t layer : {size_t{0}, size_t{1}}) {
    std::vector<uint32_t>& blocks = layer == 0 ? layer0_ : upper_;
    size_t& stride = layer == 0 ? stride0_ : stride_up_;
    const size_t need = places_needed(layer);
    if (need + 1 <= stride) continue;
    const size_t full = saturating_add(cap(layer), 1);
    // For example, with stride 5 (4 places) and need 6, the new width is max(6, 8) = 8 places,
    // unless cap + 1 is smaller.
    widen(blocks, stride, std::min(full, std::max(need, 2 * (stride - 1))));
  }
}

void HnswGraph::add_nodes(std::span<const size_t> levels) {
  if (levels.empty()) return;
  size_t new_blocks = 0;
  for (size_t level : levels) {
    LUMRA_CHECK(level < std::numeric_limits<uint32_t>::max(), "node level beyond u32");
    // Each node owns `level` upper blocks, so their sum is the number of new upper blocks.
    new_blocks += level;
  }
  reserve_more(levels_, levels.size());
  reserve_more(upper_first_, levels.size());
  reserve_more(mu_up_, new_blocks);
  for (size_t level : levels) {
    // Records where this node's upper blocks begin in mu_up_, so its level-l block sits at that
    // index plus an offset.
    upper_first_.push_back(mu_up_.size());
    levels_.push_back(static_cast<uint32_t>(level));
    mu_up_.resize(mu_up_.size() + level, 0);
  }
  // Runs once the new levels are recorded, and before layer0_ and upper_ are resized, because
  // widen takes the block count as size / stride and the resizes use the final strides.
  reserve_width(loaded_longest_);
  reserve_more(layer0_, levels.size() * stride0_);
  layer0_.resize(node_count() * stride0_, 0);
  reserve_more(upper_, new_blocks * stride_up_);
  upper_.resize(mu_up_.size() * stride_up_, 0);
  mu0_.resize(node_count(), 0);
  in0_.resize(node_count(), 0);
  marks0_.resize(node_count(), 0);
  // Ring tables stay empty until new_ring first sizes them; after that they track every node.
  if (!ring_of0_.empty()) size_ring_tables();
}

void HnswGraph::size_ring_tables() {
  ring_of0_.resize(node_count(), kNoRing);
  ring_prev0_.resize(node_count(), kNoRing);
  ring_tags0_.resize(node_count(), 0);
}

uint32_t HnswGraph::new_ring(uint32_t centre) {
  if (ring_of0_.empty()) size_ring_tables();
  rings_seen_ = 1;
  if (!free_rings_.empty()) {
    const uint32_t ring = free_rings_.back();
    free_rings_.pop_back();
    centres_[ring] = centre;
    return ring;
  }
  LUMRA_CHECK(centres_.size() < kNoRing, "ring ids beyond u32");
  centres_.push_back(centre);
  return static_cast<uint32_t>(centres_.size() - 1);
}

void HnswGraph::free_ring(uint32_t ring) {
  // A ring already freed has kNoRing as its centre, so freeing it twice fails here.
  LUMRA_CHECK(ring < centres_.size() && centres_[ring] != kNoRing, "freeing a ring that is not in use");
  centres_[ring] = kNoRing;
  free_rings_.push_back(ring);
}

void HnswGraph::count_in_degrees() {
  in0_.assign(node_count(), 0);
  for (size_t s = 0; s < node_count(); ++s) {
    for (uint32_t t : neighbors(static_cast<uint32_t>(s), 0)) {
      LUMRA_CHECK(t < node_count(), "neighbour slot outside the graph");
      // Self-links are not counted as in-degree.
      if (t != s) ++in0_[t];
    }
  }
}

size_t HnswGraph::memory_bytes() const {
  size_t words = layer0_.capacity() + upper_.capacity() + levels_.capacity() + in0_.capacity() + marks0_.capacity();
  words += ring_of0_.capacity() + ring_prev0_.capacity() + ring_tags0_.capacity() + centres_.capacity() +
           free_rings_.capacity();
  // Counts capacity rather than size, so reserved slack is included; mu0_ and mu_up_ count one
  // byte per element.
  return words * sizeof(uint32_t) + upper_first_.capacity() * sizeof(size_t) + mu0_.capacity() + mu_up_.capacity();
}

}  // namespace lumra::index
