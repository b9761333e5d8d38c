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

using Ranked = std::vector<std::pair<float, uint32_t>>;

// Ascending by distance, NaN last; a stable sort keeps list order on ties.
void sort_ranked(Ranked& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return distance_less(a.first, b.first); });
}

// Chooses the neighbours a list keeps out of candidates ranked ascending by
// distance to the list's owner, up to cap. Nearest first, a candidate is kept
// when the owner is nearer to it than every candidate kept before it: keeping
// only the plain nearest lets the lists of a tight cluster point only into
// that cluster, so the clusters fall apart into islands no search can cross,
// and this rule keeps the edges that lead elsewhere. A row near everything
// (a NaN row is at cosine distance 0 from all, a huge row under the dot
// product nearer than anything) would make the rule drop every later
// candidate, so a list it leaves short is filled with the nearest candidates
// it passed over up to a quarter of its cap (at least two). Not to the cap: a
// list kept full makes every later back-link into it a prune, and longer lists
// make every walk slower for little recall.
template <class Dist>
void select_neighbors(const Ranked& ranked, size_t cap, const Dist& dist, std::vector<uint32_t>& out,
                      std::vector<uint32_t>& passed_over) {
  out.clear();
  passed_over.clear();
  for (const auto& [d, u] : ranked) {
    if (out.size() >= cap) break;
    bool keep = true;
    for (uint32_t kept : out) {
      if (dist.between(u, kept) < d) {
        keep = false;
        break;
      }
    }
    (keep ? out : passed_over).push_back(u);
  }
  const size_t floor = std::max(cap / 4, std::min<size_t>(cap, 2));
  for (uint32_t u : passed_over) {
    if (out.size() >= floor) break;
    out.push_back(u);
  }
}

}  // namespace

template <bool kLocked>
void HnswIndex::Walk::link(HnswIndex& index, uint32_t slot, size_t level, uint32_t entry) {
  HnswGraph& graph = index.graph_;
  const size_t n = graph.node_count();
  LUMRA_CHECK(slot < n, "link: slot outside the graph");
  LUMRA_CHECK(level <= graph.level(slot), "link: level above the node's lists");
  const FullPrecision dist(index, index.get_vector(slot));

  // Linking measures at full precision even when codes are present.
  uint32_t ep = entry;
  const size_t top = index.max_level_;
  for (size_t layer = top; layer > level; --layer) ep = greedy<kLocked>(index, dist, ep, layer);

  thread_local std::vector<Candidate> found;
  thread_local Ranked ranked;
  thread_local std::vector<uint32_t> chosen;
  thread_local std::vector<uint32_t> pruned;
  thread_local std::vector<uint32_t> passed_over;
  for (size_t layer = std::min(level, top) + 1; layer-- > 0;) {
    beam<kLocked>(index, dist, ep, index.ef_construction_, layer, found);
    const size_t cap = graph.cap(layer);
    ranked.clear();
    for (const Candidate& c : found) ranked.emplace_back(c.distance, c.slot);
    select_neighbors(ranked, cap, dist, chosen, passed_over);
    {
      ListGuard<kLocked> guard(graph, slot, layer);
      uint32_t* block = graph.list(slot, layer);
      const uint32_t* own = block + 1;
      if (kLocked && block[0] > 0) {
        // Workers linking beside this one may already have appended themselves
        // here; dropping those edges can leave their nodes with no way in, so
        // they compete for the list with the beam's choice.
        for (size_t i = 0; i < block[0]; ++i) {
          const uint32_t u = own[i];
          if (u >= n || std::find(chosen.begin(), chosen.end(), u) != chosen.end()) continue;
          ranked.emplace_back(dist.between(slot, u), u);
        }
        sort_ranked(ranked);
        select_neighbors(ranked, cap, dist, chosen, passed_over);
      }
      // The chosen slots are distinct, so they fit the block.
      LUMRA_CHECK(chosen.size() <= graph.width(layer), "neighbour list wider than its block");
      write_list<kLocked>(block, chosen);
    }
    for (const uint32_t t : chosen) {  // below n: the beam checked it
      if (layer > graph.level(t)) continue;
      ListGuard<kLocked> guard(graph, t, layer);
      uint32_t* block = graph.list(t, layer);
      uint32_t* slots = block + 1;
      size_t size = block[0];
      // A second edge to the same node only takes a place.
      if (std::find(slots, slots + size, slot) != slots + size) continue;
      LUMRA_CHECK(size < graph.width(layer), "neighbour list wider than its block");
      store<kLocked>(slots[size++], slot);
      store<kLocked>(block[0], static_cast<uint32_t>(size));
      if (size <= cap) continue;
      // Re-choose t's list among its members; the stable sort makes the
      // newcomer, last in the list, lose a tie.
      ranked.clear();
      for (size_t i = 0; i < size; ++i) {
        LUMRA_CHECK(slots[i] < n, "neighbour slot outside the graph");
        ranked.emplace_back(dist.between(t, slots[i]), slots[i]);
      }
      sort_ranked(ranked);
      select_neighbors(ranked, cap, dist, pruned, passed_over);
      write_list<kLocked>(block, pruned);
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

void HnswIndex::Walk::repair_reachability(HnswIndex& index) {
  // Workers that link side by side prune one another's back-links, and now and
  // then a node ends up with no way in from the entry point on layer 0: no
  // search can return it. Each such node gets an edge from the nearest node
  // that searches do reach, taking the place of an edge whose target other
  // lists also name; everything it leads to becomes reachable with it.
  HnswGraph& graph = index.graph_;
  const size_t n = graph.node_count();
  if (n < 2 || index.entry_point_ == kNoEntryPoint) return;
  std::vector<uint32_t> in_degree(n, 0);
  for (size_t s = 0; s < n; ++s) {
    for (uint32_t t : graph.neighbors(static_cast<uint32_t>(s), 0)) {
      if (t != s) ++in_degree[t];
    }
  }
  std::vector<uint8_t> seen(n, 0);
  std::vector<uint32_t> todo;
  const auto spread_from = [&](uint32_t start) {
    seen[start] = 1;
    todo.push_back(start);
    while (!todo.empty()) {
      const uint32_t s = todo.back();
      todo.pop_back();
      for (uint32_t t : graph.neighbors(s, 0)) {
        if (seen[t] == 0) {
          seen[t] = 1;
          todo.push_back(t);
        }
      }
    }
  };
  spread_from(index.entry_point_);

  const size_t cap = graph.cap(0);
  // Gives u an edge from a reachable node near it: the nearest with a free
  // place, else the nearest that can give up an edge. The descent may end in
  // a part the entry point does not reach, so a beam from the entry point
  // itself backs it up.
  std::vector<Candidate> found;
  std::vector<uint32_t> near;
  const auto link_in = [&](uint32_t u) {
    const FullPrecision dist(index, index.get_vector(u));
    uint32_t ep = index.entry_point_;
    for (size_t layer = index.max_level_; layer > 0; --layer) ep = greedy<false>(index, dist, ep, layer);
    const size_t ef = std::max<size_t>(index.ef_construction_, cap);
    near.clear();
    for (const uint32_t start : {ep, index.entry_point_}) {
      beam<false>(index, dist, start, ef, 0, found);
      for (const Candidate& c : found) {
        if (seen[c.slot] != 0) near.push_back(c.slot);
      }
      if (!near.empty()) break;
    }
    for (const uint32_t t : near) {
      uint32_t* block = graph.list(t, 0);
      if (block[0] >= cap) continue;
      block[1 + block[0]] = u;
      ++block[0];
      return true;
    }
    for (const uint32_t t : near) {
      uint32_t* slots = graph.list(t, 0) + 1;
      const size_t size = slots[-1];
      size_t worst = size;
      float worst_d = 0.0f;
      for (size_t k = 0; k < size; ++k) {
        if (in_degree[slots[k]] < 2) continue;
        const float d = dist.between(t, slots[k]);
        if (worst == size || distance_less(worst_d, d)) {
          worst = k;
          worst_d = d;
        }
      }
      if (worst == size) continue;
      --in_degree[slots[worst]];
      slots[worst] = u;
      return true;
    }
    return false;
  };
  // A replaced edge may cut off what only it led to, so the pass repeats
  // while it makes progress.
  for (int round = 0; round < 4; ++round) {
    bool changed = false;
    for (size_t i = 0; i < n; ++i) {
      const auto u = static_cast<uint32_t>(i);
      if (seen[u] != 0 || !link_in(u)) continue;
      ++in_degree[u];
      spread_from(u);
      changed = true;
    }
    if (!changed) break;
    std::fill(seen.begin(), seen.end(), uint8_t{0});
    spread_from(index.entry_point_);
    if (std::find(seen.begin(), seen.end(), uint8_t{0}) == seen.end()) break;
  }
}

uint32_t HnswIndex::add(std::span<const float> vector) {
  LUMRA_CHECK(vector.size() == dim_, "vector dimension mismatch");
  // Slot 0xFFFFFFFF marks the empty graph, so it is never handed out.
  LUMRA_CHECK(graph_.node_count() < kNoEntryPoint, "index full: no u32 slot left");
  const auto slot = static_cast<uint32_t>(graph_.node_count());
  const size_t level = random_level();

  if (quantized_) {
    const std::vector<uint8_t> codes = quantized_->quantizer.encode(vector);
    quantized_->codes.insert(quantized_->codes.end(), codes.begin(), codes.end());
  }
  norms_.push_back(vector_norm(vector));
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  floats.insert(floats.end(), vector.begin(), vector.end());
  square_new_rows();
  graph_.add_nodes(std::span<const size_t>(&level, 1));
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
  const size_t first_index = graph_.node_count();
  LUMRA_CHECK(first_index <= kNoEntryPoint && n <= kNoEntryPoint - first_index, "index full: no u32 slot left");
  const auto first = static_cast<uint32_t>(first_index);
  // The pool comes first: when it cannot be made, nothing is stored yet.
  ThreadPool* pool = n > kSequentialLinks ? &ThreadPool::global() : nullptr;

  // Everything is drawn and stored before the first link, so linking never
  // grows the storage or the node list.
  std::vector<size_t> levels(n);
  for (size_t& level : levels) level = random_level();
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  reserve_more(floats, rows.size());
  reserve_more(norms_, n);
  if (quantized_) reserve_more(quantized_->codes, rows.size());
  for (size_t i = 0; i < n; ++i) {
    const std::span<const float> v = rows.subspan(i * dim_, dim_);
    if (quantized_) {
      const std::vector<uint8_t> codes = quantized_->quantizer.encode(v);
      quantized_->codes.insert(quantized_->codes.end(), codes.begin(), codes.end());
    }
    norms_.push_back(vector_norm(v));
  }
  floats.insert(floats.end(), rows.begin(), rows.end());
  square_new_rows();
  graph_.add_nodes(levels);
  // The rows are stored and live from here on, whatever linking meets.
  struct CountLive {
    std::atomic<uint64_t>& live;
    size_t n;
    ~CountLive() { live.fetch_add(n, std::memory_order_acq_rel); }
  } count_live{live_count_, n};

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
  if (pool != nullptr) {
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
    Walk::repair_reachability(*this);
  }

  std::vector<uint32_t> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(first + i);
  return slots;
}

void HnswIndex::update_vector(uint32_t slot, std::span<const float> vector) {
  LUMRA_CHECK(vector.size() == dim_, "vector dimension mismatch");
  const size_t n = graph_.node_count();
  LUMRA_CHECK(slot < n && slot < norms_.size(), "update_vector: slice range");
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  const size_t begin = static_cast<size_t>(slot) * dim_;
  LUMRA_CHECK(begin <= floats.size() && floats.size() - begin >= dim_, "update_vector: slice range");
  std::copy(vector.begin(), vector.end(), floats.begin() + static_cast<std::ptrdiff_t>(begin));
  square_row(slot);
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
  const size_t level = graph_.level(slot);
  std::vector<uint32_t> former;
  for (size_t layer = 0; layer <= level; ++layer) {
    const std::span<const uint32_t> own = graph_.neighbors(slot, layer);
    former.assign(own.begin(), own.end());
    graph_.list(slot, layer)[0] = 0;
    for (uint32_t t : former) {
      LUMRA_CHECK(t < n, "neighbour slot outside the graph");
      if (layer > graph_.level(t)) continue;
      uint32_t* block = graph_.list(t, layer);
      uint32_t* end = std::remove(block + 1, block + 1 + block[0], slot);
      block[0] = static_cast<uint32_t>(end - (block + 1));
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
  link_node(slot, level, ep);
}

}  // namespace lumra::index
