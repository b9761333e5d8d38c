#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/index/hnsw_graph.h"
#include "core/index/distance.h"
#include "core/index/row_table.h"
#include "core/index/slot_bitmap.h"
#include "core/index/sq8_quantizer.h"
#include "core/index/vector_store.h"

namespace lumra::index {

inline constexpr uint32_t kNoEntryPoint = 0xFFFFFFFF;
// Below live_count * dim of this, searches score every live vector exactly.
inline constexpr uint64_t kExactScanThreshold = 10'000'000;

struct Candidate {
  uint32_t slot;
  float distance;
};

// The vector index of one collection: rows, norms, the HNSW graph, deletion
// marks and optional SQ8 codes. No lock of its own: the collection's index
// reader-writer lock guards it (mutations under the write lock, searches and
// readers under the read lock). Needs dim >= 1 and m >= 2.
class HnswIndex {
 public:
  HnswIndex(size_t dim, Metric metric, size_t m, size_t ef_construction);

  // What the loader reads from the collection's files; see assemble().
  struct Parts {
    size_t dim = 0;
    Metric metric = Metric::Cosine;
    size_t m = 0;
    size_t ef_construction = 0;
    uint32_t entry_point = kNoEntryPoint;
    size_t max_level = 0;
    VectorStore store;
    std::vector<float> norms;
    std::vector<uint32_t> deleted;  // may repeat; duplicates count once
    std::vector<uint32_t> levels;   // level of each node, in slot order
    // Neighbour count of each list, node-major: node 0 layers 0..level, then node 1, ...
    std::vector<uint32_t> list_sizes;
    // Every list's neighbour slots, concatenated in list_sizes' order.
    std::vector<uint32_t> list_slots;
    // Or every node's lists already in place, built with m and checked by the
    // loader; levels, list_sizes and list_slots then stay empty.
    std::optional<HnswGraph> graph;
  };
  // An index over loaded parts. The caller has checked that they agree (one
  // level, norm and row per node, counts within m0() on layer 0 and m() above,
  // slots below the node count, the entry point on the top level); a
  // disagreement is an internal failure.
  static HnswIndex assemble(Parts parts);

  HnswIndex(HnswIndex&&) noexcept;
  HnswIndex& operator=(HnswIndex&&) noexcept;
  ~HnswIndex();

  // Plain readers.
  size_t dim() const { return dim_; }
  Metric metric() const { return metric_; }
  size_t m() const { return m_; }
  size_t m0() const { return m0_; }
  size_t ef_construction() const { return ef_construction_; }
  double level_mult() const { return level_mult_; }
  uint32_t entry_point() const { return entry_point_; }
  size_t max_level() const { return max_level_; }
  size_t node_count() const { return graph_.node_count(); }
  size_t deleted_count() const { return deleted_.size(); }
  uint64_t live_count() const { return live_count_.load(std::memory_order_acquire); }
  bool is_deleted(uint32_t slot) const { return deleted_.contains(slot); }
  // The deleted slots; a range-for gives them ascending.
  const SlotBitmap& deleted() const { return deleted_; }
  const std::vector<float>& norms() const { return norms_; }
  // The level of slot's node; a slot outside the graph is an internal failure.
  size_t level(uint32_t slot) const;
  // slot's neighbours on layer (at most level(slot)), in list order. Valid until
  // the next change; the caller holds the index lock in a mode that excludes
  // writers.
  std::span<const uint32_t> neighbors(uint32_t slot, size_t layer) const;
  const VectorStore& vector_store() const { return store_; }
  // Bytes held by the graph's lists, their mutexes and per-node tables.
  size_t graph_memory_bytes() const { return graph_.memory_bytes(); }

  // The row of slot, in place; a row outside the store is an internal failure.
  std::span<const float> get_vector(uint32_t slot) const;

  // A level for a new node from the calling thread's generator.
  size_t random_level() const;

  // Marks slot deleted; nothing when it is out of range or already deleted.
  // A copy of a row stored more than once leaves its ring. The caller holds
  // the write lock.
  void mark_deleted(uint32_t slot);

  // SQ8 codes for the graph walk.
  void enable_quantization();
  void set_quantized(Sq8Quantizer quantizer, std::vector<uint8_t> codes);
  void disable_quantization();
  bool is_quantized() const { return quantized_.has_value(); }
  const std::optional<QuantizedCodes>& quantized() const { return quantized_; }

  // Search: min(k, live slots) candidates, ascending by distance, never a
  // deleted slot, however many of the nodes near the query are deleted.
  std::vector<Candidate> search(std::span<const float> query, size_t k, size_t ef_search) const;

  // As search, restricted to slots that admit(slot) accepts: the nearest
  // min(k, admitted live slots) of them. admit is called on this thread, never
  // for a deleted slot, and must give the same answer each time for a slot.
  template <class Admit>
  std::vector<Candidate> search_filtered(std::span<const float> query, size_t k, size_t ef_search,
                                         Admit&& admit) const;
  // As above where every slot admit may accept is in `admitted` (a range of
  // u32 slots with size(), in any order, deleted slots allowed), so that a
  // small set is scored exactly instead of walked.
  template <class Slots, class Admit>
  std::vector<Candidate> search_filtered(std::span<const float> query, size_t k, size_t ef_search,
                                         const Slots& admitted, Admit&& admit) const;

  // Insertion and update copy the given floats; the caller holds the write
  // lock. A vector whose length is not dim() is an internal failure.
  // Stores and links one vector; returns its slot.
  uint32_t add(std::span<const float> vector);
  // Stores and links rows.size() / dim() vectors given as one block of rows;
  // returns their slots in row order. rows.size() must be a multiple of dim().
  std::vector<uint32_t> insert_batch(std::span<const float> rows);
  // Replaces slot's vector and relinks its node.
  void update_vector(uint32_t slot, std::span<const float> vector);

  // Layer searches (also used by linking and filtered search).
  uint32_t greedy_search_layer(std::span<const float> query, uint32_t start, size_t layer) const;
  uint32_t greedy_search_layer_sq8(std::span<const float> query, uint32_t start, size_t layer) const;
  std::vector<Candidate> search_layer(std::span<const float> query, uint32_t entry, size_t ef,
                                      size_t layer) const;
  std::vector<Candidate> search_layer0_sq8(std::span<const float> query, uint32_t entry, size_t ef) const;
  float distance_to_node_sq8(std::span<const float> query, uint32_t slot, std::span<float> scratch) const;

 private:
  // The graph of parts' flat lists, every size and slot checked.
  static HnswGraph graph_from_lists(const Parts& parts);
  HnswIndex() = default;

  // Link one node, or many on the worker pool; slots whose layer-0 in-degree
  // fell low on the way are appended to suspects, for the repair. A relinked
  // node passes its former lists, one per layer.
  void link_node(uint32_t slot, size_t level, uint32_t entry, std::vector<uint32_t>& suspects,
                 const std::vector<std::vector<uint32_t>>* former = nullptr);
  void link_nodes_parallel(std::span<const std::pair<uint32_t, size_t>> pairs, std::vector<uint32_t>& suspects);

  // The level of a new node with `row` (whose RowTable::hash is `hash`):
  // the drawn one, or 0 when the row table holds a copy of the row already.
  size_t level_for(std::span<const float> row, uint64_t hash, size_t drawn) const;
  // Finds the rings of copies of a loaded graph (see Walk::join_ring).
  void find_rings();
  // Builds the row table over every stored row unless it is built already.
  void ensure_row_table();

  // Whether the repair after a write of `written` nodes also walks all of layer 0.
  bool sweep_after(size_t written) const;

  // The layer walks and linking behind the public searches and insertion.
  struct Walk;

  // Cosine distances read each row's square from the store instead of
  // computing b·b every time.
  bool keeps_row_squares() const { return metric_ == Metric::Cosine; }
  // Every write of rows calls one of these once the floats are in the store,
  // under the write lock: they keep what is derived from the rows (the row
  // squares and the packed copy below) in step with the rows appended past
  // those already derived, or with the one row rewritten in place.
  void rows_appended();
  void row_rewritten(uint32_t slot);

  // Sets each candidate's distance to the walks' full-precision distance from
  // the query to its slot.
  void score_at_full_precision(std::span<const float> query, std::span<Candidate> candidates) const;

  // The live rows side by side in slot order, for the exact scan of an
  // index with deleted slots: deletions leave the live rows scattered
  // through the store, and reading them in place costs up to several times
  // what the same rows cost packed. Taken by the write that makes it due
  // (a deletion below the exact-scan threshold, or opening) and kept in step
  // by every write after it, so that a scan only reads it. Entries deleted
  // since they were packed stay, skipped by their slot, until the deletion
  // that makes them an eighth of the entries packs them out.
  struct PackedRows {
    bool taken = false;              // else the scans read the store in place
    uint64_t rows_version = 0;       // the store's rows_version() it holds
    size_t rows_seen = 0;            // the store's rows when it was last kept in step
    size_t stale = 0;                // entries deleted since they were packed
    std::vector<uint32_t> slots;     // ascending
    std::vector<float> rows;         // dim floats per entry
    std::vector<RowSquare> squares;  // cosine only: each entry's row square
  };
  // The packed rows, or null where the scan reads the store in place: above
  // the exact-scan threshold, without deleted slots, or where memory for the
  // copy ran out. Reads only, as the read lock allows.
  const PackedRows* packed_rows() const;
  // After a slot was marked deleted, or the deletions of loaded parts: takes
  // the copy when it is due, or packs out the stale entries when they are.
  void after_deletion();
  // Takes the copy from the store, or packs out the stale entries of the
  // one taken; a copy that cannot be had is dropped.
  void pack_live_rows();
  void drop_packed_rows();
  // The distance from a query to a packed entry's row: the walks'
  // full-precision distance, the same bits as for the slot's row in place.
  class PackedDistance;
  // Offers every packed entry not deleted since, in slot order, as
  // offer(slot, distance) where distance() scores it.
  template <class Offer>
  void scan_packed(const PackedRows& packed, std::span<const float> query, Offer&& offer) const;
  // Every admitted live slot scored exactly, ascending, cut to k (as
  // detail::keep_nearest), read from packed.
  template <class Admit>
  std::vector<Candidate> score_packed(const PackedRows& packed, std::span<const float> query, size_t k,
                                      Admit& admit) const;

  // The greedy descent from the entry point and the layer-0 beam of width ef,
  // on the codes when they are present, else at full precision.
  std::vector<Candidate> layer0_beam(std::span<const float> query, size_t ef) const;

  VectorStore store_;
  std::vector<float> norms_;
  HnswGraph graph_;
  std::optional<QuantizedCodes> quantized_;
  SlotBitmap deleted_;
  // A slot of each distinct stored row by value, for new copies to find
  // their ring by; built on the first write (ensure_row_table) and kept by
  // every write after it. It holds live slots only, as rings do.
  RowTable rows_by_value_;
  bool row_table_ready_ = false;
  size_t max_level_ = 0;
  size_t m_ = 0;
  size_t m0_ = 0;
  size_t ef_construction_ = 0;
  double level_mult_ = 0.0;
  size_t dim_ = 0;
  std::atomic<uint64_t> live_count_{0};
  uint32_t entry_point_ = kNoEntryPoint;
  Metric metric_ = Metric::Cosine;
  DistanceKernel kernel_{Metric::Cosine};
  PackedRows packed_;
};

namespace detail {
// For benchmarks: turns the reachability repair that ends every write off, or
// back on, to measure what it costs and what it mends. Process-wide; on by
// default.
void set_reachability_repair(bool on);
// Wall seconds spent in that repair so far, by every thread of the process.
double reachability_repair_seconds();
// For tests and benchmarks: the levels the calling thread draws from now on
// follow a fixed sequence given by seed, so that nodes added one by one on
// this thread give the same graph every time.
void seed_levels_on_this_thread(uint64_t seed);
// For tests: every prune of a marked list (see HnswGraph::rule_mark0) also
// runs the rule's every test and checks that both choose the same list.
// Process-wide; off by default.
void set_checked_prunes(bool on);
}  // namespace detail

// Prints the one-time exact-scan hint to standard error unless some exact
// scan in this process already did. Returns whether this call printed it.
bool print_exact_scan_hint_once();

}  // namespace lumra::index

#include "core/index/hnsw_filtered.inl"
