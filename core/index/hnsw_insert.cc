#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/index/hnsw_index.h"
#include "core/index/hnsw_walk.h"
#include "core/index/thread_pool.h"
#include "core/util/check.h"

namespace lumra::index {
namespace {

// The first nodes of a batch shape the graph the rest is linked into, so
// they are linked one by one; only the remainder is linked in parallel.
constexpr size_t kSequentialLinks = 128;

// Room for `extra` more elements, growing geometrically so that many small
// batches stay amortised.
template <class T>
void reserve_more(std::vector<T>& v, size_t extra) {
  const size_t need = v.size() + extra;
  if (need > v.capacity()) v.reserve(std::max(need, v.capacity() * 2));
}

// Chooses the neighbours a list keeps out of candidates ranked ascending by
// distance to the list's owner: nearest first, each candidate is kept only when
// the owner is nearer to it than every candidate kept before it, up to cap.
// Keeping only the plain nearest lets the lists of a tight cluster point only
// into that cluster, so the clusters fall apart into islands that no search
// can cross; this rule keeps the edges that lead elsewhere.
template <class Dist>
void select_neighbors(const std::vector<std::pair<float, uint32_t>>& ranked, size_t cap, const Dist& dist,
                      Metric metric, std::vector<uint32_t>& out) {
  out.clear();
  for (const auto& [d, u] : ranked) {
    if (out.size() >= cap) break;
    bool keep = true;
    for (uint32_t kept : out) {
      if (distance(dist.row(u), dist.row(kept), metric) < d) {
        keep = false;
        break;
      }
    }
    if (keep) out.push_back(u);
  }
}

}  // namespace

template <bool kLocked>
void HnswIndex::Walk::link(HnswIndex& index, uint32_t slot, size_t level, uint32_t entry) {
  const size_t n = index.nodes_.size();
  LUMRA_CHECK(slot < n, "link: slot outside the graph");
  HnswNode& self = index.nodes_[slot];
  LUMRA_CHECK(level < self.layers.size(), "link: level above the node's lists");
  const FullPrecision dist(index, index.get_vector(slot));

  // Linking measures at full precision even when codes are present.
  uint32_t ep = entry;
  const size_t top = index.max_level_;
  for (size_t layer = top; layer > level; --layer) ep = greedy<kLocked>(index, dist, ep, layer);

  thread_local std::vector<Candidate> found;
  thread_local std::vector<std::pair<float, uint32_t>> ranked;
  thread_local std::vector<uint32_t> chosen;
  thread_local std::vector<uint32_t> pruned;
  for (size_t layer = std::min(level, top) + 1; layer-- > 0;) {
    beam<kLocked>(index, dist, ep, index.ef_construction_, layer, found);
    const size_t cap = layer > 0 ? index.m_ : index.m0_;
    ranked.clear();
    for (const Candidate& c : found) ranked.emplace_back(c.distance, c.slot);
    select_neighbors(ranked, cap, dist, index.metric_, chosen);
    {
      NeighborList& own = self.layers[layer];
      ListGuard<kLocked> guard(own);
      std::vector<uint32_t>& slots = own.slots();
      if (kLocked && !slots.empty()) {
        // Workers linking beside this one may already have appended themselves
        // here; dropping those edges can leave their nodes with no way in, so
        // they compete for the list with the beam's choice.
        for (uint32_t u : slots) {
          if (u >= n || std::find(chosen.begin(), chosen.end(), u) != chosen.end()) continue;
          ranked.emplace_back(distance(dist.row(slot), dist.row(u), index.metric_), u);
        }
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& a, const auto& b) { return distance_less(a.first, b.first); });
        select_neighbors(ranked, cap, dist, index.metric_, chosen);
      }
      // Room for the back-link that overflows the list, so growing to the cap
      // and pruning never reallocate.
      slots.reserve(cap + 1);
      slots.assign(chosen.begin(), chosen.end());
    }
    for (const uint32_t t : chosen) {  // below n: the beam checked it
      HnswNode& other = index.nodes_[t];
      if (layer >= other.layers.size()) continue;
      NeighborList& list = other.layers[layer];
      ListGuard<kLocked> guard(list);
      std::vector<uint32_t>& slots = list.slots();
      slots.push_back(slot);
      if (slots.size() <= cap) continue;
      // Re-choose t's list among its members; the stable sort makes the
      // newcomer, last in the list, lose a tie.
      const std::span<const float> from = dist.row(t);
      ranked.clear();
      for (uint32_t u : slots) {
        LUMRA_CHECK(u < n, "neighbour slot outside the graph");
        ranked.emplace_back(distance(from, dist.row(u), index.metric_), u);
      }
      std::stable_sort(ranked.begin(), ranked.end(),
                       [](const auto& a, const auto& b) { return distance_less(a.first, b.first); });
      select_neighbors(ranked, cap, dist, index.metric_, pruned);
      slots.assign(pruned.begin(), pruned.end());
    }
    if (!found.empty()) ep = found[0].slot;
  }
}

void HnswIndex::link_node(uint32_t slot, size_t level, uint32_t entry) {
  Walk::link<false>(*this, slot, level, entry);
}

void HnswIndex::link_nodes_parallel(std::span<const std::pair<uint32_t, size_t>> pairs) {
  // Every row and node is stored already and entry_point_/max_level_ stay put,
  // so workers share nothing mutable but the lists, each under its mutex.
  const uint32_t entry = entry_point_;
  ThreadPool::global().parallel_for(pairs.size(), [this, pairs, entry](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) Walk::link<true>(*this, pairs[i].first, pairs[i].second, entry);
  });
}

uint32_t HnswIndex::add(std::span<const float> vector) {
  LUMRA_CHECK(vector.size() == dim_, "vector dimension mismatch");
  // Slot 0xFFFFFFFF marks the empty graph, so it is never handed out.
  LUMRA_CHECK(nodes_.size() < kNoEntryPoint, "index full: no u32 slot left");
  const auto slot = static_cast<uint32_t>(nodes_.size());
  const size_t level = random_level();

  if (quantized_) {
    const std::vector<uint8_t> codes = quantized_->quantizer.encode(vector);
    quantized_->codes.insert(quantized_->codes.end(), codes.begin(), codes.end());
  }
  norms_.push_back(vector_norm(vector));
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  floats.insert(floats.end(), vector.begin(), vector.end());
  nodes_.push_back(HnswNode{std::vector<NeighborList>(level + 1)});
  live_count_.fetch_add(1, std::memory_order_acq_rel);

  if (entry_point_ == kNoEntryPoint) {
    entry_point_ = slot;
    max_level_ = level;
    return slot;
  }
  link_node(slot, level, entry_point_);
  if (level > max_level_) {
    entry_point_ = slot;
    max_level_ = level;
  }
  return slot;
}

std::vector<uint32_t> HnswIndex::insert_batch(std::span<const float> rows) {
  LUMRA_CHECK(rows.size() % dim_ == 0, "vector dimension mismatch");
  const size_t n = rows.size() / dim_;
  if (n == 0) return {};
  const size_t first_index = nodes_.size();
  LUMRA_CHECK(first_index <= kNoEntryPoint && n <= kNoEntryPoint - first_index, "index full: no u32 slot left");
  const auto first = static_cast<uint32_t>(first_index);

  // Everything is drawn and stored before the first link, so linking never
  // grows the storage or the node list.
  std::vector<size_t> levels(n);
  for (size_t& level : levels) level = random_level();
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  reserve_more(floats, n * dim_);
  reserve_more(norms_, n);
  reserve_more(nodes_, n);
  if (quantized_) reserve_more(quantized_->codes, n * dim_);
  for (size_t i = 0; i < n; ++i) {
    const std::span<const float> v = rows.subspan(i * dim_, dim_);
    if (quantized_) {
      const std::vector<uint8_t> codes = quantized_->quantizer.encode(v);
      quantized_->codes.insert(quantized_->codes.end(), codes.begin(), codes.end());
    }
    norms_.push_back(vector_norm(v));
    floats.insert(floats.end(), v.begin(), v.end());
    nodes_.push_back(HnswNode{std::vector<NeighborList>(levels[i] + 1)});
  }

  size_t start = 0;
  if (entry_point_ == kNoEntryPoint) {
    entry_point_ = first;
    max_level_ = levels[0];
    start = 1;
  }
  const size_t sequential_end = std::min(n, kSequentialLinks);
  for (size_t i = start; i < sequential_end; ++i) {
    const auto slot = static_cast<uint32_t>(first + i);
    link_node(slot, levels[i], entry_point_);
    if (levels[i] > max_level_) {
      entry_point_ = slot;
      max_level_ = levels[i];
    }
  }
  if (n > kSequentialLinks) {
    // A node whose level is above the graph's top would find no layer up there
    // to be linked into while the top stays fixed during the parallel part, and
    // the entry point would then move onto layers without edges. Such nodes are
    // linked one by one first, in slot order, with the entry-point rule after
    // each: the entry point and top level end as they would after the parallel
    // part, and every layer of every node is linked.
    std::vector<std::pair<uint32_t, size_t>> pairs;
    pairs.reserve(n - kSequentialLinks);
    for (size_t i = kSequentialLinks; i < n; ++i) {
      const auto slot = static_cast<uint32_t>(first + i);
      if (levels[i] > max_level_) {
        link_node(slot, levels[i], entry_point_);
        entry_point_ = slot;
        max_level_ = levels[i];
      } else {
        pairs.emplace_back(slot, levels[i]);
      }
    }
    link_nodes_parallel(pairs);
  }
  live_count_.fetch_add(n, std::memory_order_acq_rel);

  std::vector<uint32_t> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(first + i);
  return slots;
}

void HnswIndex::update_vector(uint32_t slot, std::span<const float> vector) {
  LUMRA_CHECK(vector.size() == dim_, "vector dimension mismatch");
  const size_t n = nodes_.size();
  LUMRA_CHECK(slot < n && slot < norms_.size(), "update_vector: slice range");
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  const size_t begin = static_cast<size_t>(slot) * dim_;
  LUMRA_CHECK(begin <= floats.size() && floats.size() - begin >= dim_, "update_vector: slice range");
  std::copy(vector.begin(), vector.end(), floats.begin() + static_cast<std::ptrdiff_t>(begin));
  norms_[slot] = vector_norm(vector);
  if (quantized_) {
    const std::vector<uint8_t> codes = quantized_->quantizer.encode(vector);
    std::vector<uint8_t>& all = quantized_->codes;
    LUMRA_CHECK(begin <= all.size() && all.size() - begin >= codes.size(), "update_vector: code row range");
    std::copy(codes.begin(), codes.end(), all.begin() + static_cast<std::ptrdiff_t>(begin));
  }
  if (n <= 1) return;

  // Unlink from the nodes it listed; edges into it from nodes it did not
  // list stay, and the relink may reach it through them.
  HnswNode& node = nodes_[slot];
  for (size_t layer = 0; layer < node.layers.size(); ++layer) {
    std::vector<uint32_t> former;
    former.swap(node.layers[layer].slots());
    for (uint32_t t : former) {
      LUMRA_CHECK(t < n, "neighbour slot outside the graph");
      HnswNode& other = nodes_[t];
      if (layer >= other.layers.size()) continue;
      std::erase(other.layers[layer].slots(), slot);
    }
  }

  // The entry node cannot start its own relink: begin at the lowest other
  // live slot, or at itself when no other slot is live.
  uint32_t ep = entry_point_;
  if (slot == entry_point_) {
    for (size_t i = 0; i < n; ++i) {
      const auto other = static_cast<uint32_t>(i);
      if (other != slot && !is_deleted(other)) {
        ep = other;
        break;
      }
    }
  }
  link_node(slot, node.level(), ep);
}

}  // namespace lumra::index
