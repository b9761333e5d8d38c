#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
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

// The largest group of nodes that the repair tests for being cut off from
// the rest; a node named by this many lists or more is never in question.
size_t largest_group(const HnswGraph& graph) { return std::min<size_t>(graph.cap(0), 8); }

}  // namespace

// Whether a write of `written` nodes is large enough beside the graph for the
// repair to walk the whole of layer 0: at a sixteenth of the nodes or more,
// that walk costs a small share of the write's own linking.
bool HnswIndex::sweep_after(size_t written) const { return written >= node_count() / 16; }

namespace {

// Ascending by distance, NaN last; a stable sort keeps list order on ties.
void sort_ranked(Ranked& ranked) {
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return distance_less(a.first, b.first); });
}

// Chooses the neighbours of owner's list out of candidates ranked ascending
// by distance to it, up to cap.
// Nearest first, a candidate is kept when the owner is nearer to it than
// every candidate kept before it: keeping only the plain nearest lets the
// lists of a tight cluster point only into that cluster, so the clusters fall
// apart into islands no search can cross, and this rule keeps the edges that
// lead elsewhere. A candidate that is one point with a kept one (see
// Walk::SamePoint) leads nowhere that one does not, so it is passed over
// too. Copies of the owner's own point would all tie with one another and
// take every place, so that a walk that reached them could never leave: a
// list on a ring of copies keeps one of them, `first` (its next copy in the
// ring, see Walk::join_ring, or the copy a new node will join), first and
// outside the rule, and no other candidate one point with the owner.
// A row near everything (a huge row under the dot product is nearer than
// anything) would make the rule drop every later candidate, so a list it
// leaves short is filled with the nearest candidates it passed over up to a
// quarter of its cap (at least two), those unlike every kept row first. Not
// to the cap: a list kept full makes every later back-link into it a prune,
// and longer lists make every walk slower for little recall.
// An update asks for at least `keep` (its former list's length, within cap).
// With a `newcomer`, the other candidates are known to pass the rule among
// themselves (a marked list and the back-link just appended to it), so only
// the tests whose outcome is open are made: the newcomer against the kept
// ones before it, and, when it is kept, each later one against the newcomer
// alone. Every test weighs one pair, and the kept copy of the owner's row
// stands outside them, so the choice is the same; a prune costs about a
// list's length of distances instead of its square.
struct Choice {
  uint32_t twin = kNoEntryPoint;  // the copy kept first, or kNoEntryPoint
  bool by_rule = true;            // the rule alone chose the list, no place filled
};
template <class Dist, class Same>
Choice select_neighbors(const Ranked& ranked, size_t cap, const Dist& dist, const Same& same, const HnswGraph& graph,
                        uint32_t owner, uint32_t first, std::vector<uint32_t>& out,
                        std::vector<uint32_t>& passed_over, size_t keep = 0, uint32_t newcomer = kNoEntryPoint) {
  out.clear();
  passed_over.clear();
  Choice choice;
  if (cap == 0) return choice;
  if (first != kNoEntryPoint &&
      std::any_of(ranked.begin(), ranked.end(), [first](const auto& r) { return r.second == first; })) {
    choice.twin = first;
    out.push_back(first);
  }
  const uint32_t twin = choice.twin;
  // Members of one ring are copies of one point, whatever their distance,
  // and the list of a member (or of a node joining the ring) reaches the
  // other members through its first slot.
  const uint32_t* rings = graph.ring_of0_data();  // null before the first ring
  const uint32_t own_ring = twin == kNoEntryPoint || rings == nullptr ? HnswGraph::kNoRing : rings[twin];
  const auto one_point = [&](uint32_t u, uint32_t v) {
    return (rings != nullptr && rings[u] != HnswGraph::kNoRing && rings[u] == rings[v]) || same(u, v);
  };
  // A newcomer that is the kept copy would change what the others stand beside.
  if (newcomer == twin) newcomer = kNoEntryPoint;
  const auto rejects = [&](uint32_t u, float d, uint32_t kept) {
    return kept != twin && (dist.between(u, kept) < d || one_point(u, kept));  // the twin stands where the owner does
  };
  bool newcomer_kept = false;
  for (const auto& [d, u] : ranked) {
    if (out.size() >= cap) break;
    if (twin != kNoEntryPoint &&
        (u == twin || (own_ring != HnswGraph::kNoRing && rings[u] == own_ring) || same(u, owner))) {
      continue;
    }
    bool kept_it = true;
    if (newcomer == kNoEntryPoint || u == newcomer) {
      kept_it = std::none_of(out.begin(), out.end(), [&](uint32_t kept) { return rejects(u, d, kept); });
      newcomer_kept = kept_it;
    } else if (newcomer_kept) {
      kept_it = !rejects(u, d, newcomer);
    }
    (kept_it ? out : passed_over).push_back(u);
  }
  const size_t floor = std::max({cap / 4, std::min<size_t>(cap, 2), std::min(cap, keep)});
  if (out.size() >= floor || passed_over.empty()) return choice;
  choice.by_rule = false;
  const auto like_kept = [&](uint32_t u) {
    return std::any_of(out.begin(), out.end(), [&](uint32_t kept) { return one_point(u, kept); });
  };
  for (uint32_t& u : passed_over) {
    if (out.size() >= floor) return choice;
    if (like_kept(u)) continue;
    out.push_back(u);
    u = kNoEntryPoint;
  }
  for (uint32_t u : passed_over) {
    if (out.size() >= floor) return choice;
    if (u != kNoEntryPoint) out.push_back(u);
  }
  return choice;
}

// The mark of a layer-0 list the rule alone chose: its count and slots
// hashed with the graph's mark epoch, never 0, so that any later change to
// the list, or to any row, unmarks it.
uint32_t list_fingerprint(const HnswGraph& graph, const uint32_t* slots, size_t count) {
  uint64_t h = (0x9E3779B97F4A7C15ull ^ count) + graph.mark_epoch();
  for (size_t i = 0; i < count; ++i) h = (h ^ slots[i]) * 0x100000001B3ull;
  const auto f = static_cast<uint32_t>(h ^ (h >> 32));
  return f == 0 ? 1 : f;
}

std::atomic<bool> g_checked_prunes{false};

}  // namespace

bool HnswIndex::Walk::SamePoint::near(uint32_t a, uint32_t b, double na, double nb) const {
  if (metric_ == Metric::Cosine) return dist_.between(a, b) <= kCosine;
  const double tolerance = kShare * std::max(na, nb);
  // The dot product's own distance says nothing of the difference.
  const float d = metric_ == Metric::Euclidean ? dist_.between(a, b) : l2_(dist_.row_data(a), dist_.row_data(b), dim_);
  return static_cast<double>(d) <= tolerance * tolerance;
}

template <bool kShared>
void HnswIndex::Walk::gain(HnswGraph& graph, uint32_t owner, uint32_t t) {
  if (t == owner) return;
  if constexpr (kShared) {
    std::atomic_ref<uint32_t>(graph.in_degree0(t)).fetch_add(1, std::memory_order_relaxed);
  } else {
    ++graph.in_degree0(t);
  }
}

template <bool kShared>
void HnswIndex::Walk::lose(HnswGraph& graph, uint32_t owner, uint32_t t, std::vector<uint32_t>& suspects) {
  if (t == owner) return;
  uint32_t before = 0;
  if constexpr (kShared) {
    before = std::atomic_ref<uint32_t>(graph.in_degree0(t)).fetch_sub(1, std::memory_order_relaxed);
  } else {
    before = graph.in_degree0(t)--;
  }
  LUMRA_CHECK(before > 0, "layer-0 in-degree below zero");
  if (before - 1 < largest_group(graph)) suspects.push_back(t);
}

template <bool kShared>
void HnswIndex::Walk::relist(HnswGraph& graph, uint32_t owner, size_t layer, const std::vector<uint32_t>& slots,
                             std::vector<uint32_t>& suspects) {
  uint32_t* block = graph.list(owner, layer);
  if (layer > 0) {
    write_list<kShared>(block, slots);
    return;
  }
  // Counts go up before they go down, so a slot the list keeps never looks
  // orphaned in between.
  thread_local std::vector<uint32_t> former;
  const size_t size = load<kShared>(block[0]);
  former.resize(size);
  for (size_t i = 0; i < size; ++i) former[i] = load<kShared>(block[1 + i]);
  for (const uint32_t t : slots) gain<kShared>(graph, owner, t);
  write_list<kShared>(block, slots);
  for (const uint32_t t : former) lose<kShared>(graph, owner, t, suspects);
}

template <bool kLocked>
uint32_t HnswIndex::Walk::link(HnswIndex& index, uint32_t slot, size_t level, uint32_t entry,
                               std::vector<uint32_t>& suspects, const std::vector<std::vector<uint32_t>>* former) {
  HnswGraph& graph = index.graph_;
  const size_t n = graph.node_count();
  LUMRA_CHECK(slot < n, "link: slot outside the graph");
  LUMRA_CHECK(level <= graph.level(slot), "link: level above the node's lists");
  const FullPrecision dist(index, index.get_vector(slot));
  const SamePoint same(index);

  // Linking measures at full precision even when codes are present. The walks
  // avoid the node itself: other lists may name it already (edges an update
  // left in place, back-links of workers beside this one), and a walk that
  // reached it would start the next layer from its own unfinished list and
  // end up listing only itself.
  uint32_t ep = entry;
  const size_t top = index.max_level_;
  for (size_t layer = top; layer > level; --layer) ep = greedy<kLocked>(index, dist, ep, layer, slot);

  thread_local std::vector<Candidate> found;
  thread_local Ranked ranked;
  thread_local std::vector<uint32_t> chosen;
  thread_local std::vector<uint32_t> pruned;
  thread_local std::vector<uint32_t> passed_over;
  // The copy of its point that a list keeps first, among the ranked
  // candidates: on layer 0 a member of a ring the node may join (or a node
  // it may start one with), above it any row one point with the owner.
  const auto twin_for = [&](uint32_t owner, size_t layer) {
    for (const auto& r : ranked) {
      if (layer == 0 ? joinable(index, same, owner, r.second) : r.second != owner && same(r.second, owner)) {
        return r.second;
      }
    }
    return kNoEntryPoint;
  };
  uint32_t twin0 = kNoEntryPoint;
  for (size_t layer = std::min(level, top) + 1; layer-- > 0;) {
    beam<kLocked>(index, dist, ep, index.ef_construction_, layer, found, slot);
    const size_t cap = graph.cap(layer);
    ranked.clear();
    for (const Candidate& c : found) {
      if (c.slot != slot) ranked.emplace_back(c.distance, c.slot);
    }
    // A relinked node competes its former neighbours with the beam's finds and
    // keeps as many edges as it had. Its list grew by back-links from the
    // nodes linked after it, which do not come again; a list cut to what the
    // rule keeps would cost it, and the neighbours that lose their edge to it,
    // a share of their ways through the graph.
    size_t keep = 0;
    if (former != nullptr && layer < former->size()) {
      const size_t beam_found = ranked.size();
      for (const uint32_t u : (*former)[layer]) {
        if (u >= n || u == slot) continue;
        const auto begin = ranked.begin(), end = ranked.begin() + static_cast<std::ptrdiff_t>(beam_found);
        if (std::find_if(begin, end, [u](const auto& r) { return r.second == u; }) != end) continue;
        ranked.emplace_back(dist(u), u);
      }
      sort_ranked(ranked);
      keep = (*former)[layer].size();
    }
    Choice choice = select_neighbors(ranked, cap, dist, same, graph, slot, twin_for(slot, layer), chosen, passed_over, keep);
    {
      ListGuard<kLocked> guard(graph, slot, layer);
      const uint32_t* block = graph.list(slot, layer);
      if (kLocked && load<kLocked>(block[0]) > 0) {
        // Workers linking beside this one may already have appended themselves
        // here; dropping those edges can leave their nodes with no way in, so
        // they compete for the list with the beam's choice.
        const size_t size = load<kLocked>(block[0]);
        for (size_t i = 0; i < size; ++i) {
          const uint32_t u = load<kLocked>(block[1 + i]);
          if (u >= n || u == slot || std::find(chosen.begin(), chosen.end(), u) != chosen.end()) continue;
          ranked.emplace_back(dist.between(slot, u), u);
        }
        sort_ranked(ranked);
        choice = select_neighbors(ranked, cap, dist, same, graph, slot, twin_for(slot, layer), chosen, passed_over);
      }
      // The chosen slots are distinct, so they fit the block.
      LUMRA_CHECK(chosen.size() <= graph.width(layer), "neighbour list wider than its block");
      relist<kLocked>(graph, slot, layer, chosen, suspects);
      if (layer == 0) {
        graph.rule_mark0(slot) = choice.by_rule ? list_fingerprint(graph, chosen.data(), chosen.size()) : 0;
      }
    }
    const uint32_t twin = choice.twin;
    if (layer == 0) twin0 = twin;
    // A copy of a stored row is reached through the ring of its copies on
    // layer 0 (above it, the copy its list keeps stands for it), and leads on
    // through the other slots it keeps. Its back-links would give those slots
    // nothing its copies do not, and each would make a full list re-chosen
    // around one more copy of a row near them all.
    const std::span<const uint32_t> back_links = twin == kNoEntryPoint ? std::span<const uint32_t>(chosen)
                                                                        : std::span<const uint32_t>();
    for (const uint32_t t : back_links) {  // below n: the beam checked it
      if (layer > graph.level(t)) continue;
      ListGuard<kLocked> guard(graph, t, layer);
      uint32_t* block = graph.list(t, layer);
      uint32_t* slots = block + 1;
      size_t size = load<kLocked>(block[0]);
      // A second edge to the same node only takes a place.
      if (std::find(slots, slots + size, slot) != slots + size) continue;
      LUMRA_CHECK(size < graph.width(layer), "neighbour list wider than its block");
      const bool marked = layer == 0 && graph.rule_mark0(t) == list_fingerprint(graph, slots, size);
      if (layer == 0) gain<kLocked>(graph, t, slot);
      store<kLocked>(slots[size++], slot);
      store<kLocked>(block[0], static_cast<uint32_t>(size));
      if (size <= cap) continue;
      // Re-choose t's list among its members; the stable sort makes the
      // newcomer, last in the list, lose a tie. An edge of t to itself (a
      // graph saved by an older build may hold one) leads nowhere and goes.
      ranked.clear();
      for (size_t i = 0; i < size; ++i) {
        LUMRA_CHECK(slots[i] < n, "neighbour slot outside the graph");
        if (slots[i] != t) ranked.emplace_back(dist.between(t, slots[i]), slots[i]);
      }
      sort_ranked(ranked);
      // A ring member keeps its next copy first.
      const uint32_t first = layer == 0 ? ring_next(graph, t) : twin_for(t, layer);
      const Choice prune = select_neighbors(ranked, cap, dist, same, graph, t, first, pruned, passed_over, 0,
                                            marked ? slot : kNoEntryPoint);
      if (marked && g_checked_prunes.load(std::memory_order_relaxed)) {
        thread_local std::vector<uint32_t> full, full_passed_over;
        const Choice whole = select_neighbors(ranked, cap, dist, same, graph, t, first, full, full_passed_over);
        LUMRA_CHECK(full == pruned && whole.by_rule == prune.by_rule && whole.twin == prune.twin,
                    "a marked list's prune chose differently");
      }
      if (layer == 0 && first == kNoEntryPoint) unlike_first(same, t, pruned.data(), pruned.size());
      relist<kLocked>(graph, t, layer, pruned, suspects);
      if (layer == 0) graph.rule_mark0(t) = prune.by_rule ? list_fingerprint(graph, pruned.data(), pruned.size()) : 0;
    }
    if (!found.empty() && found[0].slot != slot) ep = found[0].slot;
  }
  return twin0;
}

void HnswIndex::link_node(uint32_t slot, size_t level, uint32_t entry, std::vector<uint32_t>& suspects,
                          const std::vector<std::vector<uint32_t>>* former) {
  const uint32_t twin = Walk::link<false>(*this, slot, level, entry, suspects, former);
  Walk::settle_copy(*this, slot, {twin}, suspects, twin);
}

size_t HnswIndex::level_for(std::span<const float> row, uint64_t hash, size_t drawn) const {
  // A copy of a stored row is reached through its ring on layer 0; above it
  // the copy stored first stands for it. Copies on the upper layers only
  // lure the descent onto them: they are nearer every row of their cluster
  // than its other rows, so that the beam would start there instead of near
  // the query.
  const auto row_of = [this](uint32_t s) { return get_vector(s); };
  return rows_by_value_.find(hash, row, row_of) == RowTable::kNone ? drawn : 0;
}

void HnswIndex::ensure_row_table() {
  if (row_table_ready_) return;
  // Built on the first write after a load, so that opening and searching
  // never pay for it.
  rows_by_value_ = RowTable();
  const auto row_of = [this](uint32_t s) { return get_vector(s); };
  for (size_t i = 0; i < graph_.node_count(); ++i) {
    const auto slot = static_cast<uint32_t>(i);
    if (is_deleted(slot)) continue;  // a deleted row is no copy to join
    const std::span<const float> row = get_vector(slot);
    const uint64_t h = RowTable::hash(row);
    if (rows_by_value_.find(h, row, row_of) == RowTable::kNone) rows_by_value_.insert(h, slot);
  }
  row_table_ready_ = true;
}

void HnswIndex::link_nodes_parallel(std::span<const std::pair<uint32_t, size_t>> pairs,
                                    std::vector<uint32_t>& suspects) {
  // Every row and node is stored already and entry_point_/max_level_ stay put,
  // so workers share nothing mutable but the lists, each under its mutex, and
  // the in-degree counts, changed atomically. Copies join their rings
  // afterwards, on this thread.
  if (pairs.empty()) return;
  const uint32_t entry = entry_point_;
  std::mutex mu;
  std::vector<uint32_t> twin_of(pairs.size(), kNoEntryPoint);  // the copy each new node's walk kept
  ThreadPool::global().parallel_for(pairs.size(), [&](size_t begin, size_t end) {
    std::vector<uint32_t> mine;
    for (size_t i = begin; i < end; ++i) {
      twin_of[i] = Walk::link<true>(*this, pairs[i].first, pairs[i].second, entry, mine, nullptr);
    }
    const std::lock_guard<std::mutex> lock(mu);
    suspects.insert(suspects.end(), mine.begin(), mine.end());
  });
  // Two copies linked side by side may each have missed the other, or kept
  // one that has not joined a ring yet, so the new nodes join their rings
  // here, in slot order: each joins the ring of the copy of its value that
  // the row table keeps (an older node or one settled before it), else of
  // the first settled node its walk's kept copies lead to among the new
  // nodes, or of an older node one of those kept, else of the copy it kept;
  // a node with none of these starts the ring of its group.
  // The pairs ascend by slot; index_of finds a new node among them.
  const auto index_of = [&](uint32_t s) -> uint32_t {
    const auto it = std::lower_bound(pairs.begin(), pairs.end(), s,
                                     [](const std::pair<uint32_t, size_t>& p, uint32_t v) { return p.first < v; });
    return it != pairs.end() && it->first == s ? static_cast<uint32_t>(it - pairs.begin()) : kNoEntryPoint;
  };
  std::vector<uint32_t> group(pairs.size());
  for (size_t i = 0; i < pairs.size(); ++i) {
    LUMRA_CHECK(i == 0 || pairs[i - 1].first < pairs[i].first, "parallel pairs out of slot order");
    group[i] = static_cast<uint32_t>(i);
  }
  const auto root = [&](uint32_t i) {
    while (group[i] != i) i = group[i] = group[group[i]];
    return i;
  };
  std::vector<uint32_t> twin_index(pairs.size(), kNoEntryPoint);
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (twin_of[i] == kNoEntryPoint) continue;
    twin_index[i] = index_of(twin_of[i]);
    if (twin_index[i] != kNoEntryPoint) group[root(static_cast<uint32_t>(i))] = root(twin_index[i]);
  }
  std::vector<uint32_t> anchor(pairs.size(), kNoEntryPoint);  // by group root: a node to join
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint32_t r = root(static_cast<uint32_t>(i));
    if (twin_of[i] != kNoEntryPoint && twin_index[i] == kNoEntryPoint && anchor[r] == kNoEntryPoint) {
      anchor[r] = twin_of[i];
    }
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    const uint32_t slot = pairs[i].first;
    const uint32_t r = root(static_cast<uint32_t>(i));
    Walk::settle_copy(*this, slot, {anchor[r], twin_of[i]}, suspects, twin_of[i]);
    if (anchor[r] == kNoEntryPoint) anchor[r] = slot;
  }
  // Lists the workers marked may hold nodes that have joined one ring since,
  // which the rule now takes for one point.
  if (std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return graph_.ring_of0(p.first) != HnswGraph::kNoRing; })) {
    graph_.forget_rule_marks();
  }
}

void HnswIndex::Walk::settle_copy(HnswIndex& index, uint32_t slot, std::initializer_list<uint32_t> anchors,
                                  std::vector<uint32_t>& suspects, uint32_t kept) {
  // A node a settled one took in as its ring's anchor is settled already;
  // a deleted one is on no ring and in no table.
  if (index.graph_.ring_of0(slot) != HnswGraph::kNoRing) return;
  if (!index.is_deleted(slot)) {
    const std::span<const float> row = index.get_vector(slot);
    const uint64_t h = RowTable::hash(row);
    const auto row_of = [&index](uint32_t s) { return index.get_vector(s); };
    const uint32_t stored = index.rows_by_value_.find(h, row, row_of);
    if (stored == RowTable::kNone) {
      index.rows_by_value_.insert(h, slot);
    } else if (join_ring(index, slot, stored, suspects, kept)) {
      return;
    }
    for (const uint32_t anchor : anchors) {
      if (anchor != kNoEntryPoint && anchor != slot && join_ring(index, slot, anchor, suspects, kept)) return;
    }
  }
  // On no ring, its list may not name a copy of its point first.
  keep_unlike_first(index, slot);
}

bool HnswIndex::Walk::join_ring(HnswIndex& index, uint32_t slot, uint32_t anchor, std::vector<uint32_t>& suspects,
                                uint32_t kept) {
  // The copies of one point form a ring on layer 0: each names the next
  // first, and no other copy. A walk that reaches one reaches them all, and
  // each has the rest of its list for ways out. The node goes in right after
  // anchor, whatever the ring's length.
  HnswGraph& graph = index.graph_;
  const size_t cap = graph.cap(0);
  if (cap == 0 || graph.ring_of0(slot) != HnswGraph::kNoRing) return false;
  const SamePoint same(index);
  if (!joinable(index, same, slot, anchor)) return false;
  uint32_t ring = graph.ring_of0(anchor);
  const uint32_t to = ring == HnswGraph::kNoRing ? anchor : ring_next(graph, anchor);
  // The node's list: its next first, then what it had, less the copy its
  // walk kept; a full list loses its last slot.
  std::vector<uint32_t> now{to};
  for (const uint32_t t : graph.neighbors(slot, 0)) {
    if (t != to && t != slot && t != kept) now.push_back(t);
  }
  if (now.size() > cap) now.resize(cap);
  relist<false>(graph, slot, 0, now, suspects);
  // anchor's list names the node first instead of its old next; alone so
  // far, anchor gains the node before the rest of its list.
  const std::span<const uint32_t> list = graph.neighbors(anchor, 0);
  now.assign(1, slot);
  for (size_t i = ring == HnswGraph::kNoRing ? 0 : 1; i < list.size(); ++i) {
    if (list[i] != slot && list[i] != anchor) now.push_back(list[i]);  // an older build's edge to itself goes
  }
  if (now.size() > cap) {
    const FullPrecision dist(index, index.get_vector(anchor));
    Ranked ranked;
    for (const uint32_t u : now) ranked.emplace_back(dist(u), u);
    sort_ranked(ranked);
    std::vector<uint32_t> passed_over;
    select_neighbors(ranked, cap, dist, same, graph, anchor, slot, now, passed_over);
  }
  LUMRA_CHECK(now.size() <= graph.width(0) && now[0] == slot, "ring list wider than its block");
  relist<false>(graph, anchor, 0, now, suspects);
  if (ring == HnswGraph::kNoRing) {
    ring = graph.new_ring(anchor);
    graph.set_ring0(anchor, ring, slot);
    graph.set_ring_tag0(anchor, value_tag(index.get_vector(anchor)));
  } else {
    graph.set_ring_prev0(to, slot);
  }
  graph.set_ring0(slot, ring, anchor);
  graph.set_ring_tag0(slot, value_tag(index.get_vector(slot)));
  return true;
}

uint32_t HnswIndex::Walk::equal_member(const HnswIndex& index, uint32_t slot) {
  const HnswGraph& graph = index.graph_;
  const uint32_t next = ring_next(graph, slot);
  if (next == kNoEntryPoint) return kNoEntryPoint;
  const std::span<const float> row = index.get_vector(slot);
  const uint32_t prev = graph.ring_prev0(slot);
  if (RowTable::equal(index.get_vector(prev), row)) return prev;
  for (uint32_t t = next; t != slot; t = ring_next(graph, t)) {
    if (RowTable::equal(index.get_vector(t), row)) return t;
  }
  return kNoEntryPoint;
}

void HnswIndex::Walk::forget_row(HnswIndex& index, uint32_t slot, std::vector<uint32_t>& suspects) {
  if (index.row_table_ready_) {
    const std::span<const float> row = index.get_vector(slot);
    const uint64_t h = RowTable::hash(row);
    const auto row_of = [&index](uint32_t s) { return index.get_vector(s); };
    if (index.rows_by_value_.find(h, row, row_of) == slot) {
      const uint32_t other = equal_member(index, slot);
      index.rows_by_value_.replace(h, slot, other == kNoEntryPoint ? RowTable::kNone : other);
    }
  }
  leave_ring(index, slot, suspects);
}

void HnswIndex::Walk::forget_deleted(HnswIndex& index, uint32_t slot) {
  HnswGraph& graph = index.graph_;
  std::vector<uint32_t> suspects;
  const uint32_t next = ring_next(graph, slot);
  if (next == kNoEntryPoint) {
    forget_row(index, slot, suspects);
    return;
  }
  const uint32_t before = graph.ring_prev0(slot);
  const std::span<const uint32_t> own = graph.neighbors(slot, 0);
  const std::vector<uint32_t> named(own.begin() + 1, own.end());
  forget_row(index, slot, suspects);
  // The members nearest it on the ring, where they are still members.
  std::vector<uint32_t> heirs{before};
  for (uint32_t t = next; heirs.size() < 4 && t != kNoEntryPoint && t != before; t = ring_next(graph, t)) {
    heirs.push_back(t);
  }
  const size_t cap = graph.cap(0);
  const SamePoint same(index);
  for (const uint32_t x : named) {
    if (x == slot || index.is_deleted(x) || same(x, slot)) continue;
    for (const uint32_t to : heirs) {
      uint32_t* block = graph.list(to, 0);
      uint32_t* const end = block + 1 + block[0];
      if (to == x || std::find(block + 1, end, x) != end) break;  // named there already
      if (block[0] >= cap) continue;
      LUMRA_CHECK(block[0] < graph.width(0), "neighbour list wider than its block");
      block[1 + block[0]] = x;
      ++block[0];
      gain<false>(graph, to, x);
      keep_unlike_first(index, to);
      break;
    }
  }
  // Named by no list now, it carries no walk: its edges would only hide, from
  // the repair, rows that nothing reached else names.
  if (graph.in_degree0(slot) != 0) return;
  relist<false>(graph, slot, 0, {}, suspects);
  std::erase_if(suspects, [&](uint32_t s) { return index.is_deleted(s) || s == slot; });
  repair_reachability(index, suspects, false);
}

void HnswIndex::Walk::leave_ring(HnswIndex& index, uint32_t slot, std::vector<uint32_t>& suspects) {
  HnswGraph& graph = index.graph_;
  const uint32_t ring = graph.ring_of0(slot);
  if (ring == HnswGraph::kNoRing) return;
  // Lists chosen while it was a member took it for one point with the rest.
  graph.forget_rule_marks();
  const uint32_t next = ring_next(graph, slot);
  const uint32_t before = graph.ring_prev0(slot);
  graph.set_ring0(slot, HnswGraph::kNoRing, HnswGraph::kNoRing);
  keep_unlike_first(index, slot);
  const std::span<const uint32_t> list = graph.neighbors(before, 0);
  std::vector<uint32_t> now;
  if (before == next) {
    // A ring of two: next stays alone.
    for (const uint32_t t : list) {
      if (t != slot) now.push_back(t);
    }
    relist<false>(graph, before, 0, now, suspects);
    graph.set_ring0(before, HnswGraph::kNoRing, HnswGraph::kNoRing);
    graph.free_ring(ring);
    keep_unlike_first(index, before);
    return;
  }
  now.assign(1, next);
  for (size_t i = 1; i < list.size(); ++i) {
    if (list[i] != next && list[i] != slot) now.push_back(list[i]);
  }
  relist<false>(graph, before, 0, now, suspects);
  graph.set_ring_prev0(next, before);
  if (graph.ring_centre(ring) != slot) return;
  // The centre hands over to a member equal to it in value: every member is
  // one point with that one as with the centre. Else members not one point
  // with the next leave, and the next is the centre.
  const std::span<const float> row = index.get_vector(slot);
  uint32_t centre = kNoEntryPoint;
  for (uint32_t t = next;; t = ring_next(graph, t)) {
    if (RowTable::equal(index.get_vector(t), row)) {
      centre = t;
      break;
    }
    if (t == before) break;
  }
  if (centre != kNoEntryPoint) {
    graph.set_ring_centre(ring, centre);
    return;
  }
  graph.set_ring_centre(ring, next);
  const SamePoint same(index);
  std::vector<uint32_t> unlike;
  for (uint32_t t = ring_next(graph, next); t != next; t = ring_next(graph, t)) {
    if (!same(t, next)) unlike.push_back(t);
  }
  for (const uint32_t t : unlike) {
    suspects.push_back(t);
    leave_ring(index, t, suspects);
  }
}

namespace {
std::atomic<bool> g_repair_on{true};
std::atomic<uint64_t> g_repair_ns{0};
}  // namespace

void detail::set_reachability_repair(bool on) { g_repair_on.store(on, std::memory_order_relaxed); }
void detail::set_checked_prunes(bool on) { g_checked_prunes.store(on, std::memory_order_relaxed); }
double detail::reachability_repair_seconds() {
  return 1e-9 * static_cast<double>(g_repair_ns.load(std::memory_order_relaxed));
}

void HnswIndex::Walk::repair_reachability(HnswIndex& index, std::span<const uint32_t> touched, bool sweep,
                                          std::span<const uint32_t> left, std::span<const float> left_near) {
  // A level-0 node that no walk from the entry point can reach on layer 0 can
  // never be returned, whatever ef. A write leaves such nodes when the lists
  // it prunes or rewrites drop the last edges into a node or a small group of
  // nodes (copies of one row, a tight cluster, rows near everything under the
  // dot product), or when every back-link of a new node is pruned away. Only
  // the slots the write touched can have lost their way in, so only they are
  // looked at, and each test reads lists, no rows.
  if (!g_repair_on.load(std::memory_order_relaxed)) return;
  const auto started = std::chrono::steady_clock::now();
  struct AddTime {
    std::chrono::steady_clock::time_point started;
    ~AddTime() {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
      g_repair_ns.fetch_add(static_cast<uint64_t>(ns.count()), std::memory_order_relaxed);
    }
  } add_time{started};
  HnswGraph& graph = index.graph_;
  const size_t n = graph.node_count();
  if (n < 2 || index.entry_point_ == kNoEntryPoint) return;
  const size_t cap = graph.cap(0);
  if (cap == 0) return;
  const auto names = [&](uint32_t x, uint32_t y) {
    size_t times = 0;
    for (uint32_t v : graph.neighbors(x, 0)) times += v == y ? 1 : 0;
    return times;
  };

  // Whether u is proved cut off: the group of u and the nodes that lead to it
  // is closed, nothing outside it naming any member, and it holds no entry
  // point. The group grows through each member's own neighbours that name it
  // and through the next copy in its ring, whose ring runs back to the copy
  // that names it; a member named from elsewhere, or a group beyond kLargest,
  // ends the test unproved (nearly every node of a sound graph ends it at
  // once). group receives the members.
  const size_t kLargest = largest_group(graph);
  const auto cut_off = [&](uint32_t u, std::vector<uint32_t>& group) {
    group.assign(1, u);
    for (size_t i = 0; i < group.size(); ++i) {
      const uint32_t y = group[i];
      if (y == index.entry_point_) return false;
      // Each list y names can name y back once, and a copy is named once more
      // by its ring predecessor: a y named more often than that, or by more
      // than the lists still to be read, is named from outside them. These
      // bounds end most tests before reading many lists, which on a large
      // graph each cost a cache miss.
      const std::span<const uint32_t> out = graph.neighbors(y, 0);
      const size_t in = graph.in_degree0(y);
      if (in > out.size() + 1) return false;
      // The copy a list keeps of its owner's row stands first in it.
      const uint32_t next = ring_next(graph, y) == y ? kNoEntryPoint : ring_next(graph, y);  // never itself
      const size_t ring = next == kNoEntryPoint ? 0 : 1;
      if (in > out.size() + ring) return false;
      // The lists' loads overlap when asked for together.
      for (const uint32_t x : out) __builtin_prefetch(graph.list(x, 0));
      size_t named = 0;
      for (size_t k = 0; k < out.size(); ++k) {
        if (named + (out.size() - k) + ring < in) return false;
        const uint32_t x = out[k];
        if (x == y) continue;
        const size_t times = names(x, y);
        if (times == 0 && x != next) continue;
        named += times;
        if (std::find(group.begin(), group.end(), x) != group.end()) continue;
        if (group.size() == kLargest) return false;
        group.push_back(x);
      }
      if (named + ring < in) return false;
    }
    // The ring predecessors were counted on trust: every member must be
    // named by members alone.
    for (const uint32_t y : group) {
      size_t named = 0;
      for (const uint32_t x : group) named += x == y ? 0 : names(x, y);
      if (named != graph.in_degree0(y)) return false;
    }
    return true;
  };

  // Gives u an edge from a node near it that a walk from the entry point
  // finds: the nearest with a free place, else the nearest that can give up an
  // edge to a slot other lists also name; returns that slot, or u's own when
  // an edge was added without replacing one, or kNoEntryPoint when none can
  // (or, unless_reached, when a node the walk finds names u already).
  // An edge this repair added is never given up: the other list naming its
  // slot may be its own closed group's (a ring partner), and cut-off groups
  // near one full list would otherwise take its places from one another in
  // turn until each had used up its links.
  std::unordered_map<uint32_t, uint8_t> linked;  // times each slot was linked in
  std::vector<Candidate> found;
  const auto link_in = [&](uint32_t u, bool unless_reached) -> uint32_t {
    const FullPrecision dist(index, index.get_vector(u));
    uint32_t ep = index.entry_point_;
    for (size_t layer = index.max_level_; layer > 0; --layer) ep = greedy<false>(index, dist, ep, layer, u);
    // A beam that comes back short has seen every node it can reach; a full
    // one is widened until it has.
    for (size_t ef = std::max<size_t>(index.ef_construction_, cap);; ef = std::min(n, 2 * ef)) {
      beam<false>(index, dist, ep, ef, 0, found, u);
      if (unless_reached &&
          std::any_of(found.begin(), found.end(), [&](const Candidate& c) { return names(c.slot, u) != 0; })) {
        return kNoEntryPoint;
      }
      // A node the descent reached that lists u already would only repeat it.
      const auto eligible = [&](uint32_t t) { return t != u && names(t, u) == 0; };
      for (const Candidate& c : found) {
        if (!eligible(c.slot)) continue;
        uint32_t* block = graph.list(c.slot, 0);
        if (block[0] >= cap) continue;
        LUMRA_CHECK(block[0] < graph.width(0), "neighbour list wider than its block");
        block[1 + block[0]] = u;
        ++block[0];
        ++graph.in_degree0(u);
        keep_unlike_first(index, c.slot);
        return u;
      }
      for (const Candidate& c : found) {
        const uint32_t t = c.slot;
        if (!eligible(t)) continue;
        uint32_t* slots = graph.list(t, 0) + 1;
        const size_t size = slots[-1];
        size_t worst = size;
        float worst_d = 0.0f;
        // The first slot of a ring member is its next copy, the ring's way on.
        for (size_t k = graph.ring_of0(t) != HnswGraph::kNoRing ? 1 : 0; k < size; ++k) {
          if (slots[k] == t || graph.in_degree0(slots[k]) < 2 || linked.contains(slots[k])) continue;
          const float d = dist.between(t, slots[k]);
          if (worst == size || distance_less(worst_d, d)) {
            worst = k;
            worst_d = d;
          }
        }
        if (worst == size) continue;
        const uint32_t given_up = slots[worst];
        --graph.in_degree0(given_up);
        slots[worst] = u;
        ++graph.in_degree0(u);
        keep_unlike_first(index, t);
        return given_up;
      }
      if (found.size() < ef || ef >= n) return kNoEntryPoint;
    }
  };

  // Each node is linked in at most kTimes times, so the loops end; a node
  // linked in may leave members of its group, or the slot that gave up its
  // edge, still cut off, so they are tested again.
  constexpr uint8_t kTimes = 3;
  std::vector<uint32_t> todo(touched.begin(), touched.end());
  std::vector<uint32_t> group;
  const auto may_link = [&](uint32_t u) {
    const auto it = linked.find(u);
    return it == linked.end() || it->second < kTimes;
  };
  const auto mend = [&] {
    while (!todo.empty()) {
      const uint32_t u = todo.back();
      todo.pop_back();
      LUMRA_CHECK(u < n, "repair: slot outside the graph");
      if (graph.in_degree0(u) >= kLargest || !may_link(u) || !cut_off(u, group)) continue;
      const uint32_t given_up = link_in(u, false);
      if (given_up == kNoEntryPoint) continue;
      ++linked[u];
      if (given_up != u) todo.push_back(given_up);
      for (const uint32_t y : group) {
        if (y != u) todo.push_back(y);
      }
    }
  };
  mend();

  if (!sweep && !left.empty() && !left_near.empty()) {
    // A node rewritten in place may have been the one way into a group of
    // nodes that name one another, larger than kLargest or with members
    // named too often to be suspects, which list reads cannot prove cut off.
    // So each former neighbour it no longer names must be seen reached: found
    // by a walk from the entry point, or named by a node that is. One short
    // walk towards the former row (beam m) and the lists of what it sees show
    // nearly all of them; one it misses is looked for by a shorter walk
    // towards itself (whose finds show others), then by link_in's walk,
    // which links it in unless a node found names it.
    std::vector<uint32_t> unseen;
    for (const uint32_t t : left) {
      LUMRA_CHECK(t < n, "repair: slot outside the graph");
      if (t != index.entry_point_ && !index.is_deleted(t)) unseen.push_back(t);
    }
    std::sort(unseen.begin(), unseen.end());
    unseen.erase(std::unique(unseen.begin(), unseen.end()), unseen.end());
    if (!unseen.empty()) {
      const FullPrecision dist(index, left_near);
      uint32_t ep = index.entry_point_;
      for (size_t layer = index.max_level_; layer > 0; --layer) ep = greedy<false>(index, dist, ep, layer);
      std::vector<Candidate> near;
      beam<false>(index, dist, ep, std::max<size_t>(cap / 2, 1), 0, near);
      std::vector<uint8_t> seen_once(unseen.size(), 0);
      const auto shown_reached = [&](uint32_t u) {
        const FullPrecision to_u(index, index.get_vector(u));
        uint32_t from = index.entry_point_;
        for (size_t layer = index.max_level_; layer > 0; --layer) from = greedy<false>(index, to_u, from, layer, u);
        beam<false>(index, to_u, from, std::max<size_t>(cap / 4, 1), 0, found, u);
        return std::any_of(found.begin(), found.end(), [&](const Candidate& c) { return names(c.slot, u) != 0; });
      };
      std::vector<uint32_t> spread;  // former neighbours seen, whose lists show more of them
      const auto see = [&](uint32_t t) {
        const auto it = std::lower_bound(unseen.begin(), unseen.end(), t);
        if (it == unseen.end() || *it != t) return;
        const auto i = static_cast<size_t>(it - unseen.begin());
        if (seen_once[i] != 0) return;
        seen_once[i] = 1;
        spread.push_back(t);
      };
      const auto see_from = [&](const std::vector<Candidate>& walked) {
        for (const Candidate& c : walked) {
          see(c.slot);
          for (const uint32_t t : graph.neighbors(c.slot, 0)) see(t);
        }
        while (!spread.empty()) {
          const uint32_t x = spread.back();
          spread.pop_back();
          for (const uint32_t t : graph.neighbors(x, 0)) see(t);
        }
      };
      see_from(near);
      for (size_t i = 0; i < unseen.size(); ++i) {
        const uint32_t u = unseen[i];
        if (seen_once[i] != 0 || !may_link(u)) continue;
        const bool shown = shown_reached(u);
        see_from(found);
        if (shown) continue;
        const uint32_t given_up = link_in(u, true);
        if (given_up == kNoEntryPoint) continue;
        ++linked[u];
        if (given_up != u) todo.push_back(given_up);
      }
      mend();
    }
  }
  if (!sweep) return;

  // A write large beside the graph can cut off a whole cluster, beyond what
  // list reads prove; a walk over every layer-0 list costs little beside
  // linking such a write. Every node it misses is linked in and what it
  // leads to marked, and the walk repeats while that mended something, since
  // an edge given up may have been some node's only way in.
  std::vector<uint8_t> seen;
  std::vector<uint32_t> stack;
  const auto spread_from = [&](uint32_t start) {
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const uint32_t x = stack.back();
      stack.pop_back();
      for (const uint32_t t : graph.neighbors(x, 0)) {
        if (seen[t] == 0) {
          seen[t] = 1;
          stack.push_back(t);
        }
      }
    }
  };
  for (bool mended = true; mended;) {
    mended = false;
    seen.assign(n, 0);
    spread_from(index.entry_point_);
    for (size_t i = 0; i < n; ++i) {
      const auto u = static_cast<uint32_t>(i);
      if (seen[u] != 0 || !may_link(u) || link_in(u, false) == kNoEntryPoint) continue;
      ++linked[u];
      mended = true;
      spread_from(u);
    }
  }
}

uint32_t HnswIndex::add(std::span<const float> vector) {
  LUMRA_CHECK(vector.size() == dim_, "vector dimension mismatch");
  // Slot 0xFFFFFFFF marks the empty graph, so it is never handed out.
  LUMRA_CHECK(graph_.node_count() < kNoEntryPoint, "index full: no u32 slot left");
  const auto slot = static_cast<uint32_t>(graph_.node_count());
  ensure_row_table();
  const size_t level = level_for(vector, RowTable::hash(vector), random_level());

  if (quantized_) {
    const std::vector<uint8_t> codes = quantized_->quantizer.encode(vector);
    quantized_->codes.insert(quantized_->codes.end(), codes.begin(), codes.end());
  }
  norms_.push_back(vector_norm(vector));
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  floats.insert(floats.end(), vector.begin(), vector.end());
  rows_appended();
  graph_.add_nodes(std::span<const size_t>(&level, 1));
  live_count_.fetch_add(1, std::memory_order_acq_rel);

  if (entry_point_ == kNoEntryPoint) {
    entry_point_ = slot;
    max_level_ = level;
    std::vector<uint32_t> none;
    Walk::settle_copy(*this, slot, {}, none, kNoEntryPoint);
    return slot;
  }
  std::vector<uint32_t> suspects{slot};
  link_node(slot, level, entry_point_, suspects);
  if (level > max_level_) {
    suspects.push_back(entry_point_);  // no longer exempt
    entry_point_ = slot;
    max_level_ = level;
  }
  Walk::repair_reachability(*this, suspects, sweep_after(1));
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
  ensure_row_table();
  {
    // A row repeated within the batch keeps its level on its first
    // occurrence only (see level_for): the rows are grouped by their hashes,
    // in slot order within a group.
    std::vector<std::pair<uint64_t, uint32_t>> hashed(n);
    for (size_t i = 0; i < n; ++i) hashed[i] = {RowTable::hash(rows.subspan(i * dim_, dim_)), static_cast<uint32_t>(i)};
    std::sort(hashed.begin(), hashed.end());
    const auto row = [&](size_t i) { return rows.subspan(i * dim_, dim_); };
    for (size_t b = 0, e = 0; b < n; b = e) {
      e = b + 1;
      while (e < n && hashed[e].first == hashed[b].first) ++e;
      for (size_t j = b; j < e; ++j) {
        const uint32_t i = hashed[j].second;
        const bool repeated = std::any_of(hashed.begin() + static_cast<std::ptrdiff_t>(b),
                                          hashed.begin() + static_cast<std::ptrdiff_t>(j),
                                          [&](const auto& h) { return RowTable::equal(row(h.second), row(i)); });
        levels[i] = repeated ? 0 : level_for(row(i), hashed[j].first, levels[i]);
      }
    }
  }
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
  rows_appended();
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
    std::vector<uint32_t> none;
    Walk::settle_copy(*this, first, {}, none, kNoEntryPoint);
  }
  // Every new node is a suspect for the repair, and so is each entry point
  // that a higher node replaces.
  std::vector<uint32_t> suspects;
  suspects.reserve(n);
  for (size_t i = 0; i < n; ++i) suspects.push_back(static_cast<uint32_t>(first + i));
  const auto move_entry = [&](uint32_t slot, size_t level) {
    suspects.push_back(entry_point_);
    entry_point_ = slot;
    max_level_ = level;
  };
  const size_t sequential_end = std::min(n, kSequentialLinks);
  for (size_t i = start; i < sequential_end; ++i) {
    const auto slot = static_cast<uint32_t>(first + i);
    link_node(slot, levels[i], entry_point_, suspects);
    if (levels[i] > max_level_) move_entry(slot, levels[i]);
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
        link_node(slot, levels[i], entry_point_, suspects);
        move_entry(slot, levels[i]);
      } else {
        pairs.emplace_back(slot, levels[i]);
      }
    }
    link_nodes_parallel(pairs, suspects);
  }
  Walk::repair_reachability(*this, suspects, sweep_after(n));

  std::vector<uint32_t> slots(n);
  for (size_t i = 0; i < n; ++i) slots[i] = static_cast<uint32_t>(first + i);
  return slots;
}

void HnswIndex::update_vector(uint32_t slot, std::span<const float> vector) {
  LUMRA_CHECK(vector.size() == dim_, "vector dimension mismatch");
  const size_t n = graph_.node_count();
  LUMRA_CHECK(slot < n && slot < norms_.size(), "update_vector: slice range");
  // Whatever loses its last way in below is a suspect for the repair, the
  // node itself too.
  std::vector<uint32_t> suspects{slot};
  ensure_row_table();
  Walk::forget_row(*this, slot, suspects);
  store_.make_owned();
  std::vector<float>& floats = store_.owned();
  const size_t begin = static_cast<size_t>(slot) * dim_;
  LUMRA_CHECK(begin <= floats.size() && floats.size() - begin >= dim_, "update_vector: slice range");
  // The former row, for the repair to find the former neighbours by.
  const std::vector<float> former_row(floats.begin() + static_cast<std::ptrdiff_t>(begin),
                                      floats.begin() + static_cast<std::ptrdiff_t>(begin + dim_));
  std::copy(vector.begin(), vector.end(), floats.begin() + static_cast<std::ptrdiff_t>(begin));
  // Lists that name the slot were chosen with its old distances.
  graph_.forget_rule_marks();
  row_rewritten(slot);
  norms_[slot] = vector_norm(vector);
  if (quantized_) {
    const std::vector<uint8_t> codes = quantized_->quantizer.encode(vector);
    std::vector<uint8_t>& all = quantized_->codes;
    LUMRA_CHECK(begin <= all.size() && all.size() - begin >= codes.size(), "update_vector: code row range");
    std::copy(codes.begin(), codes.end(), all.begin() + static_cast<std::ptrdiff_t>(begin));
  }
  if (n <= 1) {
    Walk::settle_copy(*this, slot, {}, suspects, kNoEntryPoint);
    return;
  }

  // Unlink from the nodes it listed; edges into it from nodes it did not
  // list stay (the relink never walks onto it through them).
  const size_t level = graph_.level(slot);
  std::vector<std::vector<uint32_t>> former_lists(level + 1);
  for (size_t layer = 0; layer <= level; ++layer) {
    const std::span<const uint32_t> own = graph_.neighbors(slot, layer);
    std::vector<uint32_t>& former = former_lists[layer];
    former.assign(own.begin(), own.end());
    Walk::relist<false>(graph_, slot, layer, {}, suspects);
    for (uint32_t t : former) {
      LUMRA_CHECK(t < n, "neighbour slot outside the graph");
      if (t == slot || layer > graph_.level(t)) continue;
      uint32_t* block = graph_.list(t, layer);
      // It left its ring already: it is no member's next copy.
      LUMRA_CHECK(layer > 0 || Walk::ring_next(graph_, t) != slot, "a ring names a node that left it");
      uint32_t* end = std::remove(block + 1, block + 1 + block[0], slot);
      const size_t removed = static_cast<size_t>(block + 1 + block[0] - end);
      block[0] = static_cast<uint32_t>(end - (block + 1));
      if (layer == 0) {
        for (size_t i = 0; i < removed; ++i) Walk::lose<false>(graph_, t, slot, suspects);
        if (removed > 0) Walk::keep_unlike_first(*this, t);
      }
    }
  }

  // The entry node cannot start its own relink: begin at the lowest other
  // live slot, or the lowest other slot at all when no other slot is live (a
  // deleted node still carries walks).
  uint32_t ep = entry_point_;
  if (slot == entry_point_) {
    ep = slot == 0 ? 1 : 0;
    for (size_t i = 0; i < n; ++i) {
      const auto other = static_cast<uint32_t>(i);
      if (other != slot && !is_deleted(other)) {
        ep = other;
        break;
      }
    }
  }
  link_node(slot, level, ep, suspects, &former_lists);
  // The former layer-0 neighbours it no longer names may have lost their
  // one way in.
  std::vector<uint32_t> left;
  const std::span<const uint32_t> now = graph_.neighbors(slot, 0);
  for (const uint32_t t : former_lists[0]) {
    if (t != slot && std::find(now.begin(), now.end(), t) == now.end()) left.push_back(t);
  }
  Walk::repair_reachability(*this, suspects, sweep_after(1), left, former_row);
}

}  // namespace lumra::index
