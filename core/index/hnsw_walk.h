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
#include <initializer_list>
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

  // A small set of u32 (ring ids, value tags), ascending.
  class SmallSet {
   public:
    void clear() { ids_.clear(); }
    bool holds(uint32_t id) const { return std::binary_search(ids_.begin(), ids_.end(), id); }
    void add(uint32_t id) {
      const auto it = std::lower_bound(ids_.begin(), ids_.end(), id);
      if (it == ids_.end() || *it != id) ids_.insert(it, id);
    }

   private:
    std::vector<uint32_t> ids_;
  };

  // A value tag of a row: rows equal in value have equal tags.
  static uint32_t value_tag(std::span<const float> row) {
    const uint64_t h = RowTable::hash(row);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

  // The calling thread's beam scratch, reused across walks. Reached through a
  // call that is never inlined: in a shared library the compiler would
  // otherwise find a thread_local's address again (a call into the dynamic
  // loader) at each use inside the loop rather than keep it in a register.
  struct BeamScratch {
    std::vector<Candidate> frontier;
    std::vector<uint32_t> fresh;
    std::vector<Candidate> twins;
    SmallSet rings;
    SmallSet values;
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
    if (layer == 0 && index.graph_.rings_seen() != 0) {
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
    SmallSet& held = scratch.rings;  // the rings of copies the beam holds
    held.clear();
    SmallSet& walked = scratch.values;  // the values of the members it walked
    walked.clear();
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
    // Rings change only while no walk runs, so they are read as plain memory.
    const uint32_t* ring_of = rings ? graph.ring_of0_data() : nullptr;
    const uint32_t* tags = rings ? graph.ring_tag0_data() : nullptr;
    if (rings && ring_of[entry] != HnswGraph::kNoRing) {
      held.add(ring_of[entry]);
      walked.add(tags[entry]);
    }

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
        if constexpr (rings) __builtin_prefetch(ring_of + t);
      }
      size_t unvisited = 0;
      for (size_t i = 0; i < size; ++i) {
        const uint32_t t = load<kShared>(list[i]);
        LUMRA_CHECK(t < n, "neighbour slot outside the graph");
        if (!visited.test_and_mark(t)) fresh[unvisited++] = t;
      }
      // The copies of a point stored more than once form a ring, each naming
      // the next first. The first member of a ring the beam meets competes
      // for a place like any row; the rest of a ring it holds are walked and
      // returned beside the ef, without a place. Members equal in value to
      // one walked count up to ef in all, as many as the beam can return;
      // past those, such a member is one more copy of a point the beam holds
      // and is left. Else a crowd of copies nearer than a cluster's rows would
      // fill the beam, and a walk that met them could never reach past
      // them; and a ring of copies of any length costs a walk no more than
      // a second beam. A member unlike every one walked (a row within one
      // point of the centre, not equal to it) is walked whatever the count,
      // so that each is found by its own row: a ring of such rows costs a
      // walk its length.
      constexpr size_t kAhead = 4;
      for (size_t i = 0; i < kAhead && i < unvisited; ++i) dist.prefetch(fresh[i]);
      for (size_t i = 0; i < unvisited; ++i) {
        if (i + kAhead < unvisited) dist.prefetch(fresh[i + kAhead]);
        const uint32_t t = fresh[i];
        const float d = dist(t);
        const uint32_t ring = rings ? ring_of[t] : HnswGraph::kNoRing;
        if (ring != HnswGraph::kNoRing && held.holds(ring)) [[unlikely]] {
          const bool apart = !walked.holds(tags[t]);
          if (apart || twins.size() < ef) {
            if (apart) walked.add(tags[t]);
            const Candidate twin{t, d};
            twins.push_back(twin);
            frontier.push_back(twin);
            std::push_heap(frontier.begin(), frontier.end(), Farther());
          }
          continue;
        }
        const bool full = out.size() >= ef;
        // A NaN worst is the farthest, so any real distance replaces it; a NaN
        // d enters only while there is room.
        if (full && !distance_less(d, out.front().distance)) continue;
        const Candidate cand{t, d};
        if (ring != HnswGraph::kNoRing) {
          held.add(ring);
          walked.add(tags[t]);
        }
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
  // next first in its list, and no other copy of its point. Whether a row
  // belongs to a ring is decided against one row of it, its centre: every
  // member is one point with the centre (SamePoint is not transitive, so
  // members may not be one point with one another). A ring is what the
  // lists and rows show, so a load finds each one again (find_rings).
  // ring_next is a member's next, or kNoEntryPoint off a ring.
  static uint32_t ring_next(const HnswGraph& graph, uint32_t slot) {
    return graph.ring_of0(slot) != HnswGraph::kNoRing ? graph.neighbors(slot, 0)[0] : kNoEntryPoint;
  }
  // Whether a node on no ring may join u's ring, or start one with u (which
  // would be its centre): it is one point with that centre. Deleted nodes
  // are never joined.
  static bool joinable(const HnswIndex& index, const SamePoint& same, uint32_t slot, uint32_t u) {
    if (u == slot || index.is_deleted(u)) return false;
    const uint32_t ring = index.graph_.ring_of0(u);
    return same(slot, ring == HnswGraph::kNoRing ? u : index.graph_.ring_centre(ring));
  }
  // Puts a linked node on no ring into anchor's ring right after anchor, or
  // starts a ring of the two with anchor its centre, in a few list writes
  // whatever the ring's length: the node's list drops `kept` (the copy its
  // walk kept, if any) and names anchor's next first. Nothing changes, and
  // false comes back, when the node may not join (joinable).
  static bool join_ring(HnswIndex& index, uint32_t slot, uint32_t anchor, std::vector<uint32_t>& suspects,
                        uint32_t kept);
  // Takes a member out of its ring, before its row changes or once it is
  // deleted: the member before it names its next instead, in a few list
  // writes. A centre that leaves hands over to a member equal to it in value
  // where there is one (found at the ring's ends first); else members not
  // one point with the new centre leave too.
  static void leave_ring(HnswIndex& index, uint32_t slot, std::vector<uint32_t>& suspects);
  // Another member of slot's ring equal to it in value, or kNoEntryPoint:
  // its neighbours on the ring first, so that a ring of one value never
  // walks further.
  static uint32_t equal_member(const HnswIndex& index, uint32_t slot);
  // Before slot's row changes or once it is deleted: the row table keeps
  // another live copy of its value, if there is one, instead of slot; then
  // slot leaves its ring.
  static void forget_row(HnswIndex& index, uint32_t slot, std::vector<uint32_t>& suspects);
  // Only a ring member names a row one point with it first (its next
  // copy): so every cycle of first slots whose members are all one point
  // with one of them is a ring, and a load finds exactly the rings the
  // writes left (find_rings). unlike_first moves the first slot that is not
  // one point with the owner to the front, keeping the others' order
  // (nothing when there is none); keep_unlike_first does so for a node on
  // no ring in its layer-0 list, alone under the write lock.
  static void unlike_first(const SamePoint& same, uint32_t owner, uint32_t* slots, size_t count) {
    if (count == 0 || !same(owner, slots[0])) return;
    for (size_t j = 1; j < count; ++j) {
      if (!same(owner, slots[j])) {
        std::rotate(slots, slots + j, slots + j + 1);
        return;
      }
    }
  }
  static void keep_unlike_first(HnswIndex& index, uint32_t owner) {
    if (index.graph_.ring_of0(owner) != HnswGraph::kNoRing) return;
    uint32_t* block = index.graph_.list(owner, 0);
    unlike_first(SamePoint(index), owner, block + 1, block[0]);
  }
  // forget_row for a node being deleted. A deleted copy is named by no
  // list once it left its ring (unless a row names it), so the rows it
  // names are handed to the members beside it in the ring, which are
  // reached whenever it was. A copy no list names then carries no walk and
  // keeps no layer-0 edges, and what lost its way in goes to the repair.
  static void forget_deleted(HnswIndex& index, uint32_t slot);
  // Settles a node just linked, on no ring: it joins the ring of the stored
  // copy of its value that the row table keeps, else the first of
  // `anchors` (copies of its point, kNoEntryPoint for none) it may join; a
  // value the table has not seen is kept under the node. `kept` as for
  // join_ring. Alone, under the write lock.
  static void settle_copy(HnswIndex& index, uint32_t slot, std::initializer_list<uint32_t> anchors,
                          std::vector<uint32_t>& suspects, uint32_t kept);

  // The layer-0 in-degree kept beside the lists (HnswGraph::in_degree0): one
  // more, or one fewer, list of `owner` names t. A slot whose count falls low
  // enough to leave it cut off goes to suspects, for the repair to look at.
  template <bool kShared>
  static void gain(HnswGraph& graph, uint32_t owner, uint32_t t);
  template <bool kShared>
  static void lose(HnswGraph& graph, uint32_t owner, uint32_t t, std::vector<uint32_t>& suspects);
  // write_list for owner's list on layer, keeping the layer-0 in-degrees.
  // A member's layer-0 list keeps its ring next first.
  template <bool kShared>
  static void relist(HnswGraph& graph, uint32_t owner, size_t layer, const std::vector<uint32_t>& slots,
                     std::vector<uint32_t>& suspects);

  // Gives each touched node that walks from the entry point cannot reach on
  // layer 0 (named by no other list, or only from a small group that nothing
  // else names) an edge from a node near it that they do reach. Runs alone,
  // under the write lock; costs a few list reads per touched slot and a beam
  // per node linked in, whatever the graph's size.
  // With sweep, it then walks every layer-0 list from the entry point and
  // links in whatever that walk misses. Without it, each slot of `left`
  // (the former neighbours a node rewritten in place no longer names, which
  // it may have been the only way into) must be shown reached: named by a
  // node that a walk from the entry point towards `left_near` (the node's
  // former row) finds, or else by one that a walk towards the slot itself
  // finds, or it is linked in.
  static void repair_reachability(HnswIndex& index, std::span<const uint32_t> touched, bool sweep,
                                  std::span<const uint32_t> left = {}, std::span<const float> left_near = {});
};

}  // namespace lumra::index
