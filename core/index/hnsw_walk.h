#pragma once

// Layer walks shared by the searches and by linking. Searches run under the
// collection's read lock, which excludes every writer, so they read neighbour
// lists without their mutexes (kLocked = false); only the parallel linking
// phase, where workers change lists under one another, reads and writes them
// under each list's mutex (kLocked = true), one list at a time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/visited_table.h"
#include "core/util/check.h"

namespace lumra::index {

// The order of candidates in heaps and sorts: ascending distance with NaN
// last, then ascending slot, so equal distances come out the same every time.
inline bool nearer(const Candidate& a, const Candidate& b) {
  if (distance_less(a.distance, b.distance)) return true;
  if (distance_less(b.distance, a.distance)) return false;
  return a.slot < b.slot;
}

// nearer as a function object, so that heaps and sorts inline it.
struct Nearer {
  bool operator()(const Candidate& a, const Candidate& b) const { return nearer(a, b); }
};
struct Farther {
  bool operator()(const Candidate& a, const Candidate& b) const { return nearer(b, a); }
};

struct HnswIndex::Walk {
  // Distance from a query to a slot's full-precision row. Slots passed in are
  // below the node count the object was made with.
  class FullPrecision {
   public:
    FullPrecision(const HnswIndex& index, std::span<const float> query)
        : query_(query), dim_(index.dim_), metric_(index.metric_) {
      const std::span<const float> floats = index.store_.floats();
      LUMRA_CHECK(index.nodes_.size() <= floats.size() / dim_, "vector store shorter than the graph");
      rows_ = floats.data();
    }
    float operator()(uint32_t slot) const { return distance(query_, row(slot), metric_); }
    void prefetch(uint32_t slot) const { __builtin_prefetch(rows_ + static_cast<size_t>(slot) * dim_); }
    std::span<const float> row(uint32_t slot) const { return {rows_ + static_cast<size_t>(slot) * dim_, dim_}; }

   private:
    std::span<const float> query_;
    const float* rows_ = nullptr;
    size_t dim_;
    Metric metric_;
  };

  // Distance from a query to a slot's decoded SQ8 row, decoded into one
  // scratch row per walk. Made only while codes are present.
  class Quantized {
   public:
    Quantized(const HnswIndex& index, std::span<const float> query)
        : query_(query), dim_(index.dim_), metric_(index.metric_) {
      LUMRA_CHECK(index.quantized_.has_value(), "SQ8 walk without codes");
      const QuantizedCodes& q = *index.quantized_;
      LUMRA_CHECK(index.nodes_.size() <= q.codes.size() / dim_, "SQ8 codes shorter than the graph");
      quantizer_ = &q.quantizer;
      codes_ = q.codes.data();
    }
    float operator()(uint32_t slot) const {
      quantizer_->decode(code_row(slot), scratch_);
      return distance(query_, scratch_, metric_);
    }
    void prefetch(uint32_t slot) const { __builtin_prefetch(codes_ + static_cast<size_t>(slot) * dim_); }

   private:
    std::span<const uint8_t> code_row(uint32_t slot) const {
      return {codes_ + static_cast<size_t>(slot) * dim_, dim_};
    }
    std::span<const float> query_;
    const Sq8Quantizer* quantizer_ = nullptr;
    const uint8_t* codes_ = nullptr;
    size_t dim_;
    mutable std::vector<float> scratch_ = std::vector<float>(dim_);
    Metric metric_;
  };

  // Holds a list's mutex only when the phase needs it.
  template <bool kLocked>
  class ListGuard {
   public:
    explicit ListGuard(const NeighborList& list) : mu_(list.mutex()) {
      if constexpr (kLocked) mu_.lock();
    }
    ~ListGuard() {
      if constexpr (kLocked) mu_.unlock();
    }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

   private:
    ByteMutex& mu_;
  };

  // Greedy walk on one layer: moves to the strictly nearest neighbour until no
  // neighbour of the current node is nearer.
  template <bool kLocked, class Dist>
  static uint32_t greedy(const HnswIndex& index, const Dist& dist, uint32_t start, size_t layer) {
    const size_t n = index.nodes_.size();
    LUMRA_CHECK(start < n, "greedy search start outside the graph");
    uint32_t cur = start;
    float best = dist(cur);
    for (;;) {
      const HnswNode& node = index.nodes_[cur];
      if (layer >= node.layers.size()) return cur;
      const NeighborList& neighbours = node.layers[layer];
      ListGuard<kLocked> guard(neighbours);
      const std::vector<uint32_t>& list = neighbours.slots();
      bool moved = false;
      for (size_t i = 0; i < list.size(); ++i) {
        const uint32_t t = list[i];
        LUMRA_CHECK(t < n, "neighbour slot outside the graph");
        if (i + 1 < list.size() && list[i + 1] < n) dist.prefetch(list[i + 1]);
        const float d = dist(t);
        if (d < best) {
          best = d;
          cur = t;
          moved = true;
        }
      }
      if (!moved) return cur;
    }
  }

  // Beam search on one layer from entry, keeping up to ef results (at least
  // the entry). out receives the results ascending by distance.
  template <bool kLocked, class Dist>
  static void beam(const HnswIndex& index, const Dist& dist, uint32_t entry, size_t ef, size_t layer,
                   std::vector<Candidate>& out) {
    const size_t n = index.nodes_.size();
    const HnswNode* nodes = index.nodes_.data();
    LUMRA_CHECK(entry < n, "layer search entry outside the graph");
    thread_local std::vector<Candidate> frontier;
    VisitedTable& visited = VisitedTable::for_this_thread();
    visited.begin(n);
    // frontier is a heap with the nearest on top, out one with the farthest on top.
    frontier.clear();
    out.clear();
    const Candidate first{entry, dist(entry)};
    frontier.push_back(first);
    out.push_back(first);
    visited.test_and_mark(entry);

    while (!frontier.empty()) {
      std::pop_heap(frontier.begin(), frontier.end(), Farther());
      const Candidate c = frontier.back();
      frontier.pop_back();
      if (c.distance > out.front().distance) break;
      // The graph is a chain of small allocations (node, its lists, a list's
      // slots), so the loads for the likely next expansion start early.
      if (!frontier.empty()) {
        const HnswNode& next = nodes[frontier.front().slot];
        if (layer < next.layers.size()) __builtin_prefetch(next.layers.data() + layer);
      }
      const HnswNode& node = nodes[c.slot];
      if (layer >= node.layers.size()) continue;
      const NeighborList& neighbours = node.layers[layer];
      ListGuard<kLocked> guard(neighbours);
      const std::vector<uint32_t>& list = neighbours.slots();
      const size_t size = list.size();
      if (size > 0 && list[0] < n) {
        visited.prefetch(list[0]);
        dist.prefetch(list[0]);
      }
      for (size_t i = 0; i < size; ++i) {
        const uint32_t t = list[i];
        LUMRA_CHECK(t < n, "neighbour slot outside the graph");
        if (i + 1 < size && list[i + 1] < n) {
          visited.prefetch(list[i + 1]);
          dist.prefetch(list[i + 1]);
        }
        if (visited.test_and_mark(t)) continue;
        const float d = dist(t);
        const bool full = out.size() >= ef;
        if (!(d < out.front().distance) && full) continue;
        const Candidate cand{t, d};
        __builtin_prefetch(nodes + t);
        frontier.push_back(cand);
        std::push_heap(frontier.begin(), frontier.end(), Farther());
        if (full) {
          // cand is strictly nearer than the top, so it replaces the farthest.
          std::pop_heap(out.begin(), out.end(), Nearer());
          out.back() = cand;
        } else {
          out.push_back(cand);
        }
        std::push_heap(out.begin(), out.end(), Nearer());
      }
      // The next expansion most likely reads the top's list: its header was
      // requested when c was taken, its slots are requested now. While other
      // workers change lists, a list is read only under its mutex.
      if (!kLocked && !frontier.empty()) {
        const HnswNode& next = nodes[frontier.front().slot];
        if (layer < next.layers.size()) __builtin_prefetch(next.layers[layer].slots().data());
      }
    }
    std::sort(out.begin(), out.end(), Nearer());
  }

  // Connects a stored node into every layer up to its level; see link_node.
  template <bool kLocked>
  static void link(HnswIndex& index, uint32_t slot, size_t level, uint32_t entry);
};

}  // namespace lumra::index
