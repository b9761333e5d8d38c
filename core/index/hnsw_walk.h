#pragma once

// Layer walks shared by the searches and by linking. Searches run under the
// collection's read lock, which excludes every writer, so they read neighbour
// lists as plain memory (kShared = false). In the parallel linking phase
// workers change lists under one another (kShared = true): a writer holds the
// list's mutex, one list at a time, and every word of a list is read and
// written as a relaxed atomic, so a walk reads lists without waiting and sees
// each word either before or after a change. Every word a writer stores is a
// count within the block or a slot below the node count, so any mix of old
// and new words is a valid list.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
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
    FullPrecision(const HnswIndex& index, std::span<const float> query) : FullPrecision(index) {
      LUMRA_CHECK(query.size() == dim_, "query dimension mismatch");
      query_ = query.data();
      if (squares_ != nullptr) query_square_ = cos_.row_square(query_, dim_);
    }
    // Without a query: only between() may be asked.
    explicit FullPrecision(const HnswIndex& index) : dim_(index.dim_), kernel_(index.kernel_) {
      const std::span<const float> floats = index.store_.floats();
      LUMRA_CHECK(index.graph_.node_count() <= floats.size() / dim_, "vector store shorter than the graph");
      rows_ = floats.data();
      if (index.keeps_row_squares()) {
        const std::span<const RowSquare> squares = index.store_.row_squares();
        LUMRA_CHECK(squares.size() >= index.graph_.node_count(), "row squares shorter than the graph");
        cos_ = CosineFromSquares::picked();
        squares_ = squares.data();
      }
    }
    float operator()(uint32_t slot) const {
      if (squares_ != nullptr) return cos_(query_, query_square_, row_data(slot), squares_[slot], dim_);
      return kernel_(query_, row_data(slot), dim_);
    }
    // The distance between two stored rows.
    float between(uint32_t a, uint32_t b) const {
      if (squares_ != nullptr) return cos_(row_data(a), squares_[a], row_data(b), squares_[b], dim_);
      return kernel_(row_data(a), row_data(b), dim_);
    }
    void prefetch(uint32_t slot) const {
      const char* p = reinterpret_cast<const char*>(row_data(slot));
      // The first lines of the row; the hardware prefetcher follows the rest.
      for (size_t off = 0; off < row_bytes_; off += 64) __builtin_prefetch(p + off);
      if (squares_ != nullptr) __builtin_prefetch(squares_ + slot);
    }
    const float* row_data(uint32_t slot) const { return rows_ + static_cast<size_t>(slot) * dim_; }

   private:
    const float* query_ = nullptr;
    const float* rows_ = nullptr;
    size_t dim_;
    size_t row_bytes_ = std::min<size_t>(dim_ * sizeof(float), 256);
    DistanceKernel kernel_;
    // The cosine distance from the rows' squares; set under that metric.
    CosineFromSquares cos_;
    const RowSquare* squares_ = nullptr;
    RowSquare query_square_{};
  };

  // Whether two stored rows are one point: rows the metric cannot tell
  // apart, which the neighbour rule, the rings of copies and the walks treat
  // as one. Rows equal in value (RowTable::equal) always are. Beside them,
  // under cosine, rows at a distance no larger than the kernel's rounding
  // gives a row against itself (positive multiples of a row, or a row and
  // itself jittered by a millionth); under the euclidean distance and the
  // dot product, rows whose difference is within a few ulps of their length,
  // as one row computed twice (an embedding of one text in two batches) can
  // differ. Rows with a NaN or an infinity are one point only with rows
  // equal to them in value.
  class SamePoint {
   public:
    explicit SamePoint(const HnswIndex& index)
        : dist_(index), norms_(index.norms_.data()), dim_(index.dim_), metric_(index.metric_),
          l2_(Metric::Euclidean) {
      LUMRA_CHECK(index.norms_.size() >= index.graph_.node_count(), "norms shorter than the graph");
    }
    bool operator()(uint32_t a, uint32_t b) const {
      if (a == b) return true;
      const float* x = dist_.row_data(a);
      const float* y = dist_.row_data(b);
      const double na = norms_[a], nb = norms_[b];
      // Tests that one point passes settle nearly every pair of distinct
      // rows without a distance, inline: the neighbour rule asks this for
      // most pairs it weighs. Under cosine, the first components scaled to
      // unit length; else the lengths and three components, since rows of
      // one length (unit rows) all pass a test on the lengths. No component
      // of a difference is longer than the difference; the bounds leave room
      // for rounding. NaN fails every comparison.
      bool maybe = true;
      if (metric_ == Metric::Cosine) {
        maybe = std::fabs(static_cast<double>(x[0]) * nb - static_cast<double>(y[0]) * na) <= 0x1p-9 * na * nb;
      } else {
        const size_t probes[] = {0, dim_ / 2, dim_ - 1};
        const double tolerance = kShare * std::max(na, nb);
        const double bound = tolerance * (1.0 + 0x1p-8);
        maybe = std::isfinite(tolerance) && std::fabs(na - nb) <= bound;
        for (const size_t j : probes) {
          maybe = maybe && std::fabs(static_cast<double>(x[j]) - static_cast<double>(y[j])) <= bound;
        }
      }
      if (maybe && near(a, b, na, nb)) return true;
      return RowTable::equal({x, dim_}, {y, dim_});
    }

    // The largest cosine distance of one point, and the largest length of
    // a difference of one point as a share of the rows' length.
    static constexpr float kCosine = 0x1p-20f;
    static constexpr double kShare = 0x1p-20;

   private:
    // The metric's test for a pair whose lengths (or first values) allow it.
    bool near(uint32_t a, uint32_t b, double na, double nb) const;

    FullPrecision dist_;
    const float* norms_;
    size_t dim_;
    Metric metric_;
    DistanceKernel l2_;
  };

  // Distance from a query to a slot's decoded SQ8 row, decoded into one
  // scratch row per walk. Made only while codes are present.
  class Quantized {
   public:
    Quantized(const HnswIndex& index, std::span<const float> query)
        : query_(query.data()), dim_(index.dim_), kernel_(index.kernel_) {
      LUMRA_CHECK(query.size() == dim_, "query dimension mismatch");
      LUMRA_CHECK(index.quantized_.has_value(), "SQ8 walk without codes");
      const QuantizedCodes& q = *index.quantized_;
      LUMRA_CHECK(index.graph_.node_count() <= q.codes.size() / dim_, "SQ8 codes shorter than the graph");
      quantizer_ = &q.quantizer;
      codes_ = q.codes.data();
      thread_local std::vector<float> scratch;
      if (scratch.size() < dim_) scratch.resize(dim_);
      scratch_ = scratch.data();
    }
    float operator()(uint32_t slot) const {
      quantizer_->decode(code_row(slot), std::span<float>(scratch_, dim_));
      return kernel_(query_, scratch_, dim_);
    }
    void prefetch(uint32_t slot) const {
      const char* p = reinterpret_cast<const char*>(codes_ + static_cast<size_t>(slot) * dim_);
      for (size_t off = 0; off < row_bytes_; off += 64) __builtin_prefetch(p + off);
    }

   private:
    std::span<const uint8_t> code_row(uint32_t slot) const {
      return {codes_ + static_cast<size_t>(slot) * dim_, dim_};
    }
    const float* query_;
    const Sq8Quantizer* quantizer_ = nullptr;
    const uint8_t* codes_ = nullptr;
    size_t dim_;
    size_t row_bytes_ = std::min<size_t>(dim_, 1024);
    // The calling thread's decode row, reused across walks; one walk at a time per thread.
    float* scratch_ = nullptr;
    DistanceKernel kernel_;
  };

  // One word of a list (or one byte beside it), atomically when workers share the lists.
  template <bool kShared, class T>
  static T load(const T& word) {
    if constexpr (kShared) {
      return std::atomic_ref<T>(const_cast<T&>(word)).load(std::memory_order_relaxed);
    } else {
      return word;
    }
  }
  template <bool kShared, class T>
  static void store(T& word, std::type_identity_t<T> value) {
    if constexpr (kShared) {
      std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
    } else {
      word = value;
    }
  }

  // Replaces a list's contents, the slots before the count.
  template <bool kShared>
  static void write_list(uint32_t* block, const std::vector<uint32_t>& slots) {
    for (size_t i = 0; i < slots.size(); ++i) store<kShared>(block[1 + i], slots[i]);
    store<kShared>(block[0], static_cast<uint32_t>(slots.size()));
  }

  // A writer's hold on a list's mutex, taken only when workers share the lists.
  template <bool kLocked>
  class ListGuard {
   public:
    ListGuard(const HnswGraph& graph, uint32_t slot, size_t layer) {
      if constexpr (kLocked) {
        byte_ = &graph.mutex_byte(slot, layer);
        ByteMutexRef(*byte_).lock();
      }
    }
    ~ListGuard() {
      if constexpr (kLocked) ByteMutexRef(*byte_).unlock();
    }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;

   private:
    uint8_t* byte_ = nullptr;
  };

  // Greedy walk on one layer: moves to the strictly nearest neighbour until no
  // neighbour of the current node is nearer. It never moves onto `avoid` (a
  // node being relinked, whose lists are empty or half made), unless it starts
  // there.
  template <bool kShared, class Dist>
  static uint32_t greedy(const HnswIndex& index, const Dist& dist, uint32_t start, size_t layer,
                         uint32_t avoid = kNoEntryPoint) {
    const HnswGraph& graph = index.graph_;
    const size_t n = graph.node_count();
    LUMRA_CHECK(start < n, "greedy search start outside the graph");
    uint32_t cur = start;
    float best = dist(cur);
    for (;;) {
      if (layer > graph.level(cur)) return cur;
      const uint32_t* block = graph.list(cur, layer);
      const size_t size = load<kShared>(block[0]);
      const uint32_t* list = block + 1;
      bool moved = false;
      uint32_t next = size > 0 ? load<kShared>(list[0]) : 0;
      for (size_t i = 0; i < size; ++i) {
        const uint32_t t = next;
        LUMRA_CHECK(t < n, "neighbour slot outside the graph");
        if (i + 1 < size) {
          next = load<kShared>(list[i + 1]);
          if (next < n) dist.prefetch(next);
        }
        if (t == avoid) continue;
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

  // The distances of the copies of points stored more than once that a
  // beam holds, ascending. Copies of one point lie at one distance from the
  // query, within the rounding that tells such rows apart.
  class PointDistances {
   public:
    void clear() { d_.clear(); }
    // Whether a distance within `slack` of d is held.
    bool holds(float d, float slack) const {
      if (!std::isfinite(d) || !std::isfinite(slack)) return std::find(d_.begin(), d_.end(), d) != d_.end();
      const auto it = std::lower_bound(d_.begin(), d_.end(), d - slack);
      return it != d_.end() && *it <= d + slack;
    }
    void add(float d) {
      if (std::isnan(d)) return;
      d_.insert(std::upper_bound(d_.begin(), d_.end(), d), d);
    }

   private:
    std::vector<float> d_;
  };

  // How far from d the distance of the query to another copy of slot's
  // point can lie: the rounding of d, and what a difference of one point
  // (SamePoint) can change. That matters most for a query at the point
  // itself, where copies a few ulps apart lie at distances far apart in
  // proportion.
  static float one_point_slack(const HnswIndex& index, uint32_t slot, float d) {
    const double rounding = 0x1p-18 * std::fabs(static_cast<double>(d));
    if (index.metric_ == Metric::Cosine) return static_cast<float>(rounding + 2.0 * SamePoint::kCosine);
    // |d(q, a) - d(q, b)| <= (2 |q - a| + e) e for rows e apart; under the
    // dot product, |q| e, which the rounding's share covers but near 0.
    const double e = 2.0 * SamePoint::kShare * index.norms_[slot];
    const double reach = index.metric_ == Metric::Euclidean ? (2.0 * std::sqrt(std::max(0.0, static_cast<double>(d))) + e) * e : 0.0;
    return static_cast<float>(std::max(rounding, reach));
  }

  // The calling thread's beam scratch, reused across walks. Reached through a
  // call that is never inlined: in a shared library the compiler would
  // otherwise find a thread_local's address again (a call into the dynamic
  // loader) at each use inside the loop rather than keep it in a register.
  struct BeamScratch {
    std::vector<Candidate> frontier;
    std::vector<uint32_t> fresh;
    std::vector<Candidate> twins;
    PointDistances points;
    [[gnu::noinline]] static BeamScratch& for_this_thread() {
      thread_local BeamScratch scratch;
      return scratch;
    }
  };

  // Puts value in place of the top of a heap with the farthest on top and
  // sifts it down: one pass instead of a pop and a push. The heap then holds
  // the same candidates as after pop_heap and push_heap, and since nearer is a
  // total order its top is the same one.
  static void replace_top(std::vector<Candidate>& heap, const Candidate& value) {
    const size_t n = heap.size();
    size_t i = 0;
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && nearer(heap[child], heap[child + 1])) ++child;
      if (!nearer(value, heap[child])) break;
      heap[i] = heap[child];
      i = child;
    }
    heap[i] = value;
  }

  // Beam search on one layer from entry, keeping up to ef results (at least
  // the entry), and besides them on layer 0 up to ef ring copies it walked.
  // out receives the results ascending by distance. The walk neither enters
  // nor returns `avoid` unless it is the entry.
  template <bool kShared, class Dist>
  static void beam(const HnswIndex& index, const Dist& dist, uint32_t entry, size_t ef, size_t layer,
                   std::vector<Candidate>& out, uint32_t avoid = kNoEntryPoint) {
    // Copies are looked for only on layer 0 of a graph that ever held some;
    // the walk of any other is compiled without the tests.
    if (layer == 0 && load<kShared>(index.graph_.rings_seen()) != 0) {
      beam_walk<kShared, true>(index, dist, entry, ef, layer, out, avoid);
    } else {
      beam_walk<kShared, false>(index, dist, entry, ef, layer, out, avoid);
    }
  }
  template <bool kShared, bool kRings, class Dist>
  static void beam_walk(const HnswIndex& index, const Dist& dist, uint32_t entry, size_t ef, size_t layer,
                        std::vector<Candidate>& out, uint32_t avoid) {
    const HnswGraph& graph = index.graph_;
    const size_t n = graph.node_count();
    LUMRA_CHECK(entry < n, "layer search entry outside the graph");
    BeamScratch& scratch = BeamScratch::for_this_thread();
    std::vector<Candidate>& frontier = scratch.frontier;
    std::vector<uint32_t>& fresh = scratch.fresh;
    std::vector<Candidate>& twins = scratch.twins;
    twins.clear();
    PointDistances& points = scratch.points;  // of the copies of points the beam holds
    points.clear();
    if (fresh.size() < graph.width(layer)) fresh.resize(graph.width(layer));
    VisitedTable& visited = VisitedTable::for_this_thread();
    visited.begin(n);
    if (avoid < n) visited.test_and_mark(avoid);
    // frontier is a heap with the nearest on top, out one with the farthest
    // (NaN counting as the farthest) on top.
    frontier.clear();
    out.clear();
    out.reserve(std::min(std::max<size_t>(ef, 1), n));
    const Candidate first{entry, dist(entry)};
    frontier.push_back(first);
    out.push_back(first);
    visited.test_and_mark(entry);
    constexpr bool rings = kRings;
    if (rings && load<kShared>(graph.ring_head0(entry)) != 0) points.add(first.distance);

    while (!frontier.empty()) {
      std::pop_heap(frontier.begin(), frontier.end(), Farther());
      const Candidate c = frontier.back();
      frontier.pop_back();
      if (c.distance > out.front().distance) break;
      if (layer > 0 && layer > graph.level(c.slot)) continue;
      const uint32_t* block = graph.list(c.slot, layer);
      const size_t size = std::min<size_t>(load<kShared>(block[0]), fresh.size());
      const uint32_t* list = block + 1;
      // First the marks of the whole list, then the rows of the unmarked ones,
      // so that their loads overlap and no visited row is fetched.
      for (size_t i = 0; i < size; ++i) {
        const uint32_t t = load<kShared>(list[i]);
        if (t >= n) continue;
        visited.prefetch(t);
        if constexpr (rings) __builtin_prefetch(&graph.ring_head0(t));
      }
      size_t unvisited = 0;
      for (size_t i = 0; i < size; ++i) {
        const uint32_t t = load<kShared>(list[i]);
        LUMRA_CHECK(t < n, "neighbour slot outside the graph");
        if (!visited.test_and_mark(t)) fresh[unvisited++] = t;
      }
      // The copies of a point stored more than once form a ring, each naming
      // the next first in its list. The first copy of a point the beam
      // meets competes for a place like any row; its next copy, and any
      // other copy met at the distance of one the beam holds, are walked and
      // returned beside the ef, without a place, up to ef of them in all (as
      // many as the beam can return); past those, such a copy is one more of
      // a point the beam holds and is left. Else a crowd of copies nearer
      // than a cluster's rows would fill the beam, and a walk that met them
      // could never reach past them; and a ring of any length costs a walk
      // no more than a second beam.
      const bool head_is_next = rings && unvisited > 0 && fresh[0] == load<kShared>(list[0]) &&
                                load<kShared>(graph.ring_head0(c.slot)) != 0;
      constexpr size_t kAhead = 4;
      for (size_t i = 0; i < kAhead && i < unvisited; ++i) dist.prefetch(fresh[i]);
      for (size_t i = 0; i < unvisited; ++i) {
        if (i + kAhead < unvisited) dist.prefetch(fresh[i + kAhead]);
        const uint32_t t = fresh[i];
        const float d = dist(t);
        const bool copy = rings && load<kShared>(graph.ring_head0(t)) != 0;
        if (copy) [[unlikely]] {
          const bool held = points.holds(d, one_point_slack(index, t, d));
          if ((held || (i == 0 && head_is_next)) && twins.size() < ef) {
            if (!held) points.add(d);
            const Candidate twin{t, d};
            twins.push_back(twin);
            frontier.push_back(twin);
            std::push_heap(frontier.begin(), frontier.end(), Farther());
            continue;
          }
          if (held) continue;
        }
        const bool full = out.size() >= ef;
        // A NaN worst is the farthest, so any real distance replaces it; a NaN
        // d enters only while there is room.
        if (full && !distance_less(d, out.front().distance)) continue;
        const Candidate cand{t, d};
        if (copy) points.add(d);
        frontier.push_back(cand);
        std::push_heap(frontier.begin(), frontier.end(), Farther());
        if (full) {
          replace_top(out, cand);
        } else {
          out.push_back(cand);
          std::push_heap(out.begin(), out.end(), Nearer());
        }
      }
      // The next expansion most likely reads the top's list.
      if (!frontier.empty()) {
        const uint32_t next = frontier.front().slot;
        if (layer == 0 || layer <= graph.level(next)) {
          const char* p = reinterpret_cast<const char*>(graph.list(next, layer));
          const size_t bytes = (graph.width(layer) + 1) * sizeof(uint32_t);
          for (size_t off = 0; off < bytes && off < 256; off += 64) __builtin_prefetch(p + off);
        }
      }
    }
    out.insert(out.end(), twins.begin(), twins.end());
    std::sort(out.begin(), out.end(), Nearer());
  }

  // Connects a stored node into every layer up to its level; see link_node.
  // Returns the copy of the node's own row that its layer-0 list keeps (it
  // then sent no back-links), or kNoEntryPoint.
  template <bool kLocked>
  static uint32_t link(HnswIndex& index, uint32_t slot, size_t level, uint32_t entry,
                       std::vector<uint32_t>& suspects, const std::vector<std::vector<uint32_t>>* former);

  // The stored copies of one point form a ring on layer 0: each names the
  // next first in its list (HnswGraph::ring_head0), and no other copy.
  // ring_next is that next, or kNoEntryPoint. join_ring puts a linked node
  // that is one point with `anchor` into anchor's ring, right after it, in a
  // few list writes whatever the ring's length: the node's list drops the
  // copy its walk kept and names anchor's next first. leave_ring takes a
  // node out of its ring before its row changes, and returns another member
  // equal to it in value, or kNoEntryPoint. Alone, under the write lock;
  // slots that lose an edge go to suspects.
  static uint32_t ring_next(const HnswGraph& graph, uint32_t slot) {
    return graph.ring_head0(slot) != 0 && graph.neighbors(slot, 0).size() > 0 ? graph.neighbors(slot, 0)[0]
                                                                             : kNoEntryPoint;
  }
  // `kept`, when given, is the copy the node's walk kept, in place of its
  // ring next.
  static void join_ring(HnswIndex& index, uint32_t slot, uint32_t anchor, std::vector<uint32_t>& suspects,
                        uint32_t kept = kNoEntryPoint);
  static uint32_t leave_ring(HnswIndex& index, uint32_t slot, std::vector<uint32_t>& suspects);
  // Settles a node just linked: it joins the ring of the stored copy of its
  // value that the row table keeps, else the ring of `twin` (a copy of its
  // point, or kNoEntryPoint); a value the table has not seen is kept under
  // the node. `kept` as for join_ring. Alone, under the write lock.
  static void settle_copy(HnswIndex& index, uint32_t slot, uint32_t twin, std::vector<uint32_t>& suspects,
                          uint32_t kept = kNoEntryPoint);

  // The layer-0 in-degree kept beside the lists (HnswGraph::in_degree0): one
  // more, or one fewer, list of `owner` names t. A slot whose count falls low
  // enough to leave it cut off goes to suspects, for the repair to look at.
  template <bool kShared>
  static void gain(HnswGraph& graph, uint32_t owner, uint32_t t);
  template <bool kShared>
  static void lose(HnswGraph& graph, uint32_t owner, uint32_t t, std::vector<uint32_t>& suspects);
  // write_list for owner's list on layer, keeping the layer-0 in-degrees;
  // on layer 0 ring_head says whether the first slot is owner's next copy.
  template <bool kShared>
  static void relist(HnswGraph& graph, uint32_t owner, size_t layer, const std::vector<uint32_t>& slots,
                     std::vector<uint32_t>& suspects, bool ring_head = false);

  // Gives each touched node that walks from the entry point cannot reach on
  // layer 0 (named by no other list, or only from a small group that nothing
  // else names) an edge from a node near it that they do reach. Runs alone,
  // under the write lock; costs a few list reads per touched slot and a beam
  // per node linked in, whatever the graph's size.
  // With sweep, it then walks every layer-0 list from the entry point and
  // links in whatever that walk misses.
  static void repair_reachability(HnswIndex& index, std::span<const uint32_t> touched, bool sweep);
};

}  // namespace lumra::index
